// Extents follow their container: an extent is written only into the file this job made or
// replaced for its container's name; where the job kept the container (the overwrite rule) or
// found something there that it did not settle, the extent is skipped with that code and writes
// nothing. The container's file is written apart from its name and takes it only once its last
// extent is in (its count unknown: at the job's end); until then the name holds what it held,
// and no result of the container or its extents says restored. Driven through the buffer handlers
// against the real factory and objects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrTempTree.h"
#include "RealFactoryIntake.h"
#include "SessionProbe.h"
#include "StreamBuilder.h"
#include "pipeline/IndexHeader.h"

namespace {

std::vector<unsigned char> headerOf(const RKFileHeader& h) { return BufferOf(HeaderPayload(h)); }

class Extents : public RealFactoryIntake {
protected:
    // The container item "/src/big.img" with its own data; extents > 0: the count its index header
    // gives.
    void container(const std::string& data, int extents = 0) {
        RKFileHeader h = header("big.img", RKF_CONTAINER_FILE);
        h.h_size = data.size();
        s.route(PL_FS_HDR, headerOf(h));
        if (extents > 0)
            s.route(PL_FS_INDEX_HDR,
                    BufferOf(EncodeIndexHeader({{INDEX_META_EXTENT_COUNT, std::to_string(extents)}}, false)));
        s.route(PL_DATA, data);
        s.route(PL_FS_EOF, std::string());
    }
    // Names in the destination other than the container's and the planted link's.
    std::string strayNames() const {
        std::string stray;
        for (const auto& e : std::filesystem::directory_iterator(k->dest())) {
            const std::string n = e.path().filename().string();
            if (n != "big.img" && n != "other-name") stray += n + " ";
        }
        return stray;
    }
    // The job's end, as the restore end or a cut job settles it.
    void jobEnds(bool whole) { SessionProbe::settleContainersAtEnd(s, whole); }
    // Extent n of "/src/big.img" at offset; the code its item ended with.
    unsigned long extent(int n, uint64_t offset, const std::string& data) {
        RKFileHeader h = header("big.img-extent", RKF_LONG_PATH | RKF_EXTENT);
        h.h_offset = offset;
        h.h_size = data.size();
        s.route(PL_FS_HDR, headerOf(h));
        s.route(PL_FS_INDEX_HDR,
                BufferOf(EncodeIndexHeader({{INDEX_META_REAL_PATH, "/src/big.img/" + std::to_string(n)}}, false)));
        s.route(PL_DATA, data);
        s.route(PL_FS_EOF, std::string());
        return k->factory().getErrCode();
    }
};

enum There { kNothing, kUsersNewerFile, kHardLinkedName };
struct Case {
    const char* what;
    bool overwrite;  // the rule "always", else "newer"
    There there;
    bool containerItem;
    const char* after;  // what the name holds after both extents (and the job's end)
    bool extentsWritten;
    uint32_t cause = FSR_CAUSE_NONE;  // a skipped extent's cause, where the case decides it
};
// Shown by its words, never by its bytes (which hold addresses, so that each run would name the
// ctest entry anew).
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
const Case kCases[] = {
    {"newer, nothing there", false, kNothing, true, "xxxxyyyyCCCC", true},
    {"newer, the user's newer file: kept with the container", false, kUsersNewerFile, true, "user's newer", false},
    {"always, the user's newer file: replaced with the container", true, kUsersNewerFile, true, "xxxxyyyyCCCC", true},
    {"always, a hard-linked name: a file of its own", true, kHardLinkedName, true, "xxxxyyyyCCCC", true},
    {"newer, a hard-linked name newer: kept", false, kHardLinkedName, true, "user's newer", false},
    {"no container item, nothing there: the first extent makes it", true, kNothing, false, "xxxxyyyy", true},
    {"no container item, the user's file: left alone", true, kUsersNewerFile, false, "user's newer", false,
     FSR_CAUSE_CONTAINER_NOT_IN_JOB},
};

class ExtentCases : public Extents, public ::testing::WithParamInterface<Case> {};

TEST_P(ExtentCases, AreWrittenOnlyIntoTheContainerTheJobMadeOrReplaced) {
    const Case& c = GetParam();
    for (bool countKnown : {true, false}) {
        if (countKnown && !c.containerItem) continue;
        SCOPED_TRACE(countKnown ? "extent count given" : "extent count unknown");
        start(c.overwrite ? FSR_OPT_OVERWRITE : 0);
        const std::string name = k->destPath("big.img");
        const std::string other = k->dest() + "/other-name";
        const std::string before = c.there != kNothing ? "user's newer" : "";
        if (c.there != kNothing) {
            std::ofstream(name) << before;
            const struct timespec future[2] = {{2000000000, 0}, {2000000000, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, name.c_str(), future, 0));
        }
        if (c.there == kHardLinkedName) {
            ASSERT_EQ(0, ::link(name.c_str(), other.c_str()));
        }
        const uint64_t succeededBefore = succeeded();
        if (c.containerItem) container("CCCCCCCCCCCC", countKnown ? 2 : 0);
        const unsigned long first = extent(0, 0, "xxxx");
        // Until its last extent is in, the container's name holds what it held.
        EXPECT_EQ(before, FsrReadFile(name)) << "the container took its name before it was whole";
        const unsigned long second = extent(1, 4, "yyyy");
        if (c.cause != FSR_CAUSE_NONE) {
            EXPECT_EQ(c.cause, k->factory().getErrCause()) << "the skipped extent names its container's cause";
        }
        if (!countKnown) {
            EXPECT_EQ(before, FsrReadFile(name)) << "the container took its name before the job's end";
            jobEnds(true);
        }
        EXPECT_EQ(c.after, FsrReadFile(name));
        if (c.extentsWritten) {
            EXPECT_EQ(FSR_CODE_NOT_RECORDED, first) << "an extent's result waits for its container";
            // The container's result and its extents', once it is whole.
            EXPECT_EQ(succeededBefore + (c.containerItem ? 3 : 2), succeeded());
            struct stat st;
            ASSERT_EQ(0, ::lstat(name.c_str(), &st));
            if (c.containerItem) {
                EXPECT_EQ(header("big.img").h_mtime, static_cast<uint64_t>(st.st_mtime)) << "not the archived time";
            }
        } else {
            EXPECT_NE(0u, first) << "a skipped extent is not reported restored";
            EXPECT_NE(0u, second);
            EXPECT_EQ(succeededBefore, succeeded());
        }
        // The file's other name keeps what it held.
        if (c.there == kHardLinkedName) {
            EXPECT_EQ("user's newer", FsrReadFile(other));
        }
        // Nothing the job kept apart stays behind in the folder.
        EXPECT_EQ("", strayNames());
        TearDown();
    }
}

// A container cut short (fewer extents than its count when the job ends, or an extent that fails)
// never takes its name: the user's older file stays there, and no result of the container or of
// its extents says restored.
TEST_F(Extents, ACutContainerLeavesTheOlderFileAndIsReportedFailed) {
    enum Cut { kJobEnds, kJobStopped, kExtentCut };
    for (Cut cut : {kJobEnds, kJobStopped, kExtentCut}) {
        SCOPED_TRACE(cut == kJobEnds ? "the job ends" : cut == kJobStopped ? "the job is stopped" : "an extent is cut");
        start(FSR_OPT_OVERWRITE);
        const std::string name = k->destPath("big.img");
        std::ofstream(name) << "older";
        const uint64_t succeededBefore = succeeded(), failedBefore = failed();
        container("CCCCCCCCCCCC", 3);
        extent(0, 0, "xxxx");
        if (cut == kExtentCut) {
            // The end of the extent comes before its data: it fails, and its container with it.
            RKFileHeader h = header("big.img-extent", RKF_LONG_PATH | RKF_EXTENT);
            h.h_offset = 4;
            h.h_size = 4;
            s.route(PL_FS_HDR, headerOf(h));
            s.route(PL_FS_INDEX_HDR, BufferOf(EncodeIndexHeader({{INDEX_META_REAL_PATH, "/src/big.img/1"}}, false)));
            s.route(PL_DATA, std::string("yy"));
            s.route(PL_FS_EOF, std::string());
            EXPECT_NE(0u, extent(2, 8, "zzzz")) << "an extent of a failed container was written";
        } else {
            extent(1, 4, "yyyy");
        }
        jobEnds(cut == kJobEnds);
        EXPECT_EQ("older", FsrReadFile(name));
        EXPECT_EQ(succeededBefore, succeeded()) << "a result of the cut container says restored";
        EXPECT_LE(failedBefore + 3, failed());
        EXPECT_EQ("", strayNames()) << "the container's file was left in the folder";
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExtentCases, ::testing::ValuesIn(kCases));

}  // namespace
