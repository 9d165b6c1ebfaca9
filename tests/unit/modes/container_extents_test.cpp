// Container and extent bookkeeping of extent-based restores, the extent naming rule, and the
// collation of index metadata over several buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibContainer.h"
#include "session/clRestoreLib.h"
#include "meta/ExtentNameConverter.h"
#include "meta/IndexMetaDataHelper.h"
#include "util/FXErrorUtil.h"
#include "SessionProbe.h"

namespace {
CContainerConfig record(const std::string& path) { return CContainerConfig(path, "/dest" + path, 1, 2, 3, 3 * 1024); }

void setExtentCount(CContainerConfigInfo& t, const std::string& path, uint64_t n) {
    ASSERT_EQ(t.UpdateContainerItemWithIdxMeta(ExtentNameConverter::MakeExtentName(path, 0), n, 1024).GetCode(), 0);
}
}  // namespace

TEST(ExtentNames, SplitIntoContainerAndNumber) {
    std::string name;
    uint64_t n = 0;
    ASSERT_TRUE(ExtentNameConverter::GetFileNameAndExtentNumber("/big/file.img/12", name, n));
    EXPECT_EQ(name, "/big/file.img/");
    EXPECT_EQ(n, 12u);
    EXPECT_FALSE(ExtentNameConverter::GetFileNameAndExtentNumber("/big/file.img/x1", name, n));
    EXPECT_FALSE(ExtentNameConverter::GetFileNameAndExtentNumber("noslash", name, n));
    EXPECT_FALSE(ExtentNameConverter::GetFileNameAndExtentNumber("/big/", name, n));
    EXPECT_EQ(ExtentNameConverter::MakeExtentName("/big/file.img/", 3), "/big/file.img/3");
}

TEST(ContainerTable, ExtentsAreRestoredOnlyWhileTheirContainerIsClean) {
    CContainerConfigInfo t;
    bool restore = true;
    EXPECT_EQ(t.ShouldRestoreCurrFileExtent("/c/0", restore).GetCode(), 0);
    EXPECT_FALSE(restore);  // no record

    ASSERT_EQ(t.Insert(record("/c")).GetCode(), 0);
    t.ShouldRestoreCurrFileExtent("/c/0", restore);
    EXPECT_TRUE(restore);
    EXPECT_EQ(t.HandleRestoreExtentUpdate("/c/0", 0x17000012).GetCode(), 0);
    t.ShouldRestoreCurrFileExtent("/c/1", restore);
    EXPECT_FALSE(restore);
}

TEST(ContainerTable, CompletionRule) {
    struct Case {
        std::vector<int> codes;
        bool complete;
        bool failed;
        int rc;
    } cases[] = {
        {{0, 0, 0}, true, false, 0},
        {{0, 5, 0}, false, true, 5},
        {{0, 0}, false, false, 0},
    };
    for (const Case& c : cases) {
        CContainerConfigInfo t;
        t.Insert(record("/c"));
        setExtentCount(t, "/c", 3);
        for (size_t i = 0; i < c.codes.size(); ++i)
            ASSERT_EQ(t.HandleRestoreExtentUpdate(ExtentNameConverter::MakeExtentName("/c", i), c.codes[i]).GetCode(),
                      0);
        bool all = !c.complete;
        EXPECT_EQ(t.AreAllExtentsRestoredForContainerFile("/c", all).GetCode(), 0);
        EXPECT_EQ(all, c.complete);
        uint64_t processed = 0;
        bool failed = false;
        t.GetProcessedExtentsForExtentPath("/c/9", processed, failed);
        EXPECT_EQ(processed, c.codes.size());
        EXPECT_EQ(failed, c.failed);
        CContainerConfig out;
        t.Query("/c", out);
        EXPECT_EQ(out.GetResultCode(), c.rc);
    }
}

TEST(ContainerTable, ContainerCodesOnlyEverBecomeAnotherFailure) {
    CContainerConfigInfo t;
    t.Insert(record("/c"));
    t.HandleRestoreContainerUpdate("/c", 7);
    t.HandleRestoreContainerUpdate("/c", 0);
    CContainerConfig out;
    t.Query("/c", out);
    EXPECT_EQ(out.GetResultCode(), 7);
    EXPECT_FALSE(out.AnyExtentRestoreFailed());

    // Re-inserting replaces the whole record, counters included.
    t.HandleRestoreExtentUpdate("/c/0", 3);
    t.Insert(record("/c"));
    t.Query("/c", out);
    EXPECT_EQ(out.GetProcessedExtents(), 0u);
    EXPECT_FALSE(out.AnyExtentRestoreFailed());
    bool all = false;
    t.AreAllExtentsRestoredForContainerFile("/c", all);
    EXPECT_TRUE(all);  // extent count never set, nothing processed
}

TEST(ContainerTable, MissingEntriesAreErrno2AndChangeNothing) {
    CContainerConfigInfo t;
    uint64_t size = 99;
    CTqError e = t.GetContainerFileSizeForExtentPath("/none/1", size);
    EXPECT_LT(e.GetCode(), 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, 2));
    EXPECT_NE(e.AsString().find("An entry does not exists for container file=/none"), std::string::npos);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(t.Delete("/none"), 2));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(t.HandleRestoreContainerUpdate("/none", 1), 2));
    std::string mapped = "kept";
    EXPECT_TRUE(FXErrorUtil::IsErrNo(t.GetMappedPathForHdrPath("/none", mapped), 2));
    EXPECT_EQ(mapped, "kept");
}

TEST(ContainerTable, RecordFromHeaderKeepsLow32BitsOfTimes) {
    RKFileHeader h;
    h.clearAll();
    strcpy(h.h_filename, "/c");
    h.h_mtime = 0x100000005ULL;
    h.h_atime = 9;
    h.h_size = 77;
    CContainerConfig r(h, "/d/c");
    EXPECT_EQ(r.GetMTime(), 5u);
    EXPECT_EQ(r.GetATime(), 9u);
    EXPECT_EQ(r.GetFileSize(), 77u);
    std::string mapped;
    r.GetMappedPath(mapped);
    EXPECT_EQ(mapped, "/d/c");
    EXPECT_EQ(r.GetContainerPath(), "/c");
}

TEST(IndexMetaCollation, ThreeBuffersYieldOneItem) {
    IndexMetaDataHelper h;
    IdxMetadata::IdxMetaData msg;
    auto parse = [&](const std::vector<unsigned char>& payload) {
        ParseBufferParams p;
        p.buffer = payload.data();
        p.length = static_cast<uint32_t>(payload.size());
        return h.parseBuffer(p, msg);
    };
    ASSERT_EQ(parse(EncodeIndexHeader({{INDEX_META_REAL_PATH, "/long/a"}}, true)), 0);
    EXPECT_TRUE(h.isMultiBuffer());
    ASSERT_EQ(parse(EncodeIndexHeader({{INDEX_META_EXTENT_COUNT, "3"}}, true)), 0);
    EXPECT_TRUE(msg.entries.empty());
    ASSERT_EQ(parse(EncodeIndexHeader({{INDEX_META_EXTENT_SIZE, "1024"}}, false)), 0);
    EXPECT_FALSE(h.isMultiBuffer());
    ASSERT_EQ(msg.entries.size(), 3u);
    EXPECT_EQ(msg.realPath(), "/long/a");

    // A value running past the payload is refused whole.
    std::vector<unsigned char> bad = EncodeIndexHeader({{INDEX_META_REAL_PATH, "/x"}}, false);
    bad.pop_back();
    EXPECT_EQ(parse(bad), -1);
}

// What the results recorder is told of each recorded item of an extent-based restore: whether to
// record it now, with which code, and how many extents the job has processed, step by step over
// one job (the table carries its state from row to row).
TEST(ContainerTable, ExtentItemsAreRecordedWhenTheirContainerIsSettled) {
    FclRestore s;
    FclRestoreUNIX& u = *SessionProbe::getInternal(s);
    for (const char* c : {"/c", "/e", "/f"}) {
        ASSERT_EQ(u.AddContainerItem(record(c)).GetCode(), 0);
        setExtentCount(u.containerTable(), c, 2);
    }
    struct Step {
        const char* what;
        uint32_t flags;
        const char* real;
        int code;
        bool last;
        int codeAfter;
        bool skip;
        unsigned long long total;
    } steps[] = {
        {"a container item that succeeded", RKF_CONTAINER_FILE, "/c", 0, false, 0, true, 0},
        {"an item that is neither", 0, "/c/0", 5, false, 5, true, 0},
        {"an extent of an unknown container", RKF_EXTENT, "/none/0", 0, true, 0, true, 0},
        {"an extent that is not the last", RKF_EXTENT, "/c/0", 0, false, 0, true, 0},
        {"the last extent of a whole container", RKF_EXTENT, "/c/1", 0, true, 0, false, 1},
        {"the last extent of a container missing one", RKF_EXTENT, "/e/1", 0, true, FSR_ERR_RESTORE_FAILED, false, 1},
        {"the first failed extent", RKF_EXTENT, "/f/0", FSR_ERR_WRITE, false, FSR_ERR_WRITE, false, 1},
        {"a further failed extent of that container", RKF_EXTENT, "/f/1", FSR_ERR_WRITE, false, FSR_ERR_WRITE, true, 2},
        {"a container item that failed", RKF_CONTAINER_FILE, "/c", FSR_ERR_WRITE, false, FSR_ERR_WRITE, false, 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        RKFileHeader h;
        h.clearAll();
        h.h_flags = st.flags;
        u.setEBLongRealPath(st.real);
        u.SetContainerFileLastExtent(st.last);
        int code = st.code;
        bool skip = !st.skip;
        s.HandleRestoreFileUpdateForExtentBasedRestore("/shown", code, "", nullptr, "", &h, skip);
        EXPECT_EQ(code, st.codeAfter);
        EXPECT_EQ(skip, st.skip);
        EXPECT_EQ(u.m_totalProcExtents, st.total);
    }
    CContainerConfig out;
    ASSERT_EQ(u.containerTable().Query("/c", out).GetCode(), 0);
    EXPECT_NE(out.GetResultCode(), 0);
}
