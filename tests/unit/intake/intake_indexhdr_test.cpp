// Optional headers and the index header: a delayed open completed by the item's real path, the
// saved optional header applied after it, metadata split over buffers, and length checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ByteOrder.h"
#include "IntakeSession.h"
#include "RecorderFactory.h"
#include "StreamBuilder.h"
#include "intake/clRestoreGen.h"
#include "modes/clRestoreLibCompanion.h"
#include "meta/IndexMetaDataHelper.h"

namespace {
// Encodes a regular file's header (mode 0644) as the buffer the session expects for PL_FS_HDR. The
// flags are set after the builder has filled the struct, so they replace whatever it put there.
std::vector<unsigned char> header(const std::string& name, uint32_t flags) {
    RKFileHeader h = StreamBuilder::fileHeader(name, S_IFREG | 0644, 1);
    h.h_flags = flags;
    return BufferOf(HeaderPayload(h));
}

// With continues set, the buffer announces that more metadata follows, and the session acts on the
// entries only once a buffer without it arrives.
std::vector<unsigned char> index(const std::vector<IndexMetaEntry>& e, bool continues = false) {
    return BufferOf(EncodeIndexHeader(e, continues));
}

// The factory is declared before the session, so it is destroyed after it and the pointer given to
// useFactory stays valid for the session's whole life.
class IndexHdr : public ::testing::Test {
protected:
    void SetUp() override {
        s.useFactory(&f);
        s.useInitData(29, 10);
    }
    RecorderFactory f{0x20};
    IntakeSession s;
};
}  // namespace

TEST_F(IndexHdr, DelayedOpenIsCompletedByTheRealPath) {
    // The pre-header has to come before the item's header: its version 4 is carried into the
    // create and reset calls as "v4". Items routed without a pre-header show "v0".
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_VERSION_VALID, 4, "")));
    s.route(PL_FS_HDR, header("/short", RKF_LONG_PATH));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"create /short v4"}));
    EXPECT_TRUE(s.m_item.m_delayedOpen);

    // Neither optional header can be applied while the object is unopened. The later one replaces
    // the earlier, so only "second" appears in the calls expected below.
    s.route(PL_FS_OPT_HDR, std::string("first"));
    s.route(PL_FS_OPT_HDR, std::string("second"));
    s.route(PL_DATA, std::string("dropped"));  // the path has not come yet
    EXPECT_EQ(f.calls.size(), 1u);

    s.route(PL_FS_INDEX_HDR, index({{INDEX_META_REAL_PATH, "/very/long/name"}}, true));
    EXPECT_EQ(f.calls.size(), 1u);  // metadata continues: nothing yet
    // This buffer holds only an owner, so the open it triggers has to use the path from the
    // previous buffer: entries add up across buffers until the last one.
    s.route(PL_FS_INDEX_HDR, index({{INDEX_META_OWNER, "u"}}));
    // The order matters: the object takes its real path before it is opened, and the saved
    // optional header is applied only to the opened object, under the new name.
    std::vector<std::string> expected = {"create /short v4", "reset /very/long/name v4", "open /very/long/name",
                                         "opthdr /very/long/name second"};
    EXPECT_EQ(f.calls, expected);
    EXPECT_EQ(s.m_internal->getEBLongRealPath(), "/very/long/name");

    s.route(PL_DATA, std::string("abc"));
    s.route(PL_FS_EOF, std::string());
    // An exact match also shows that the data sent before the open was discarded, not held back
    // and written later.
    EXPECT_EQ(f.written["/very/long/name"], "abc");
}

TEST_F(IndexHdr, ItemWhosePathNeverCameIsRecordedWithoutClose) {
    s.useStatistics(10);
    s.route(PL_FS_HDR, header("/short", RKF_LONG_PATH));
    s.route(PL_FS_OPT_HDR, std::string("acl"));
    s.route(PL_FS_EOF, std::string());
    // The end of the item deletes the created object without opening it, and the saved "acl" is
    // never applied. The item still counts in the statistics.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"create /short v0", "delete /short"}));
    EXPECT_EQ(s.m_stats->getNumFiles(), 1u);
}

TEST_F(IndexHdr, LengthWordLargerThanThePayloadIsRejected) {
    s.route(PL_FS_HDR, header("/short", RKF_LONG_PATH));
    std::vector<unsigned char> b = index({{INDEX_META_REAL_PATH, "/x"}});
    // The buffer's full size also counts the bytes in front of the payload, so as a payload length
    // it is too large by that much.
    store_be32(b.data() + PL_HDR_PAYLOAD_LENGTH_OFFSET, static_cast<uint32_t>(b.size()));  // past the end
    s.route(PL_FS_INDEX_HDR, b);
    EXPECT_EQ(f.calls.size(), 1u);
    EXPECT_TRUE(s.m_item.m_delayedOpen);
    // Unparseable metadata leaves the object unopened too.
    s.route(PL_FS_INDEX_HDR, std::string("not an index header"));
    EXPECT_EQ(f.calls.size(), 1u);
}

TEST_F(IndexHdr, OptionalHeadersFollowTheItemsCode) {
    s.route(PL_FS_HDR, header("/o", 0));
    s.route(PL_FS_OPT_HDR, std::string("now"));
    // With this code set, the optional header still reaches the object; with 0x17000012 below it
    // does not. The result depends on which code is set, not merely on one being set.
    f.setErrCode(99999);
    s.route(PL_FS_OPT_HDR, std::string("still"));
    f.setErrCode(0x17000012);
    s.route(PL_FS_OPT_HDR, std::string("ignored"));
    std::vector<std::string> expected = {"create /o v0", "open /o", "opthdr /o now", "opthdr /o still"};
    EXPECT_EQ(f.calls, expected);
}

TEST_F(IndexHdr, IndexHeaderWithoutObjectChangesNothing) {
    // Must be set before the header is routed, because an item without RKF_LONG_PATH is opened as
    // soon as its header arrives.
    f.failOpenWith = 0x17000017;
    s.route(PL_FS_HDR, header("/gone", 0));
    // Drops the calls made by the header itself, so that anything recorded afterwards comes from
    // the index header.
    f.calls.clear();
    s.route(PL_FS_INDEX_HDR, index({{INDEX_META_REAL_PATH, "/x"}}));
    EXPECT_TRUE(f.calls.empty());
}

TEST_F(IndexHdr, ContentIndexingPathIsPlacedUnderTheDestinationOnly) {
    RecorderFactory ci(0x20 | 0x8, "/dest");
    s.useFactory(&ci);
    s.m_internal->m_isContentIndexingRestore = true;
    s.route(PL_FS_HDR, header("/ci", 0));
    s.route(PL_FS_INDEX_HDR, index({{INDEX_META_CI_PATH, "docs/a.txt"}}));
    // The relative path is joined to the factory's destination: "/dest" and "docs/a.txt" give
    // "/dest/docs/a.txt". A search is used because the item's other calls are recorded too.
    EXPECT_TRUE(std::find(ci.calls.begin(), ci.calls.end(), "reset /dest/docs/a.txt v0") != ci.calls.end());
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_HDR, header("/ci2", 0));
    // Two steps up from "/dest" would leave the destination, so the session drops the object and
    // the factory keeps the error code.
    s.route(PL_FS_INDEX_HDR, index({{INDEX_META_CI_PATH, "../../etc/x"}}));
    EXPECT_EQ(s._ro, nullptr);
    EXPECT_EQ(ci.getErrCode(), 0x1700002eu);
}

// Impersonated restore without ACL pass-through: the open waits for the item's optional header.
TEST_F(IndexHdr, AclPassthroughOffOpensAtTheOptionalHeader) {
    // The flag is global to the test process, so its old value is put back at the end. The checks
    // in between are all EXPECT, which do not return early and skip that.
    const bool wasImpersonated = g_impersonated;
    g_impersonated = true;
    s.m_internal->DisableACLPassthrough();
    s.route(PL_FS_HDR, header("/acl", 0));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"create /acl v0"}));
    s.route(PL_FS_OPT_HDR, std::string("blob"));
    std::vector<std::string> expected = {"create /acl v0", "open /acl", "opthdr /acl blob"};
    EXPECT_EQ(f.calls, expected);

    // Set only after the first item has opened. The second item therefore fails when its optional
    // header triggers the open, and the session lets go of its object there.
    f.failOpenWith = 0x17000017;
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_HDR, header("/refused", 0));
    s.route(PL_FS_OPT_HDR, std::string("blob"));
    EXPECT_EQ(s._ro, nullptr);
    g_impersonated = wasImpersonated;
}

// A delayed item whose real path never arrives (no index header, one that does not decode, or one
// announcing more that never comes) has nowhere to put its data: it fails, nothing is written into
// the unopened object and it is not closed as if restored. The next item is not affected.
TEST_F(IndexHdr, ItemWhoseRealPathNeverArrivesFails) {
    // One way for the real path to stay away: the index headers are routed in order, after an
    // optional header if the case asks for one.
    struct Case {
        const char* what;
        std::vector<std::vector<unsigned char>> indexHeaders;
        bool optionalHeader;
    };
    const Case cases[] = {
        {"no index header", {}, false},
        {"no index header, optional header saved", {}, true},
        {"index header that does not decode", {BufferOf(std::string("not an index header"))}, false},
        {"index header that never ends", {index({{INDEX_META_REAL_PATH, "/very/long"}}, true)}, false},
        {"index header that never ends, optional header saved",
         {index({{INDEX_META_REAL_PATH, "/very/long"}}, true)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh factory and session per case start the statistics at zero, so the checks can
        // expect exactly one failure and no success.
        RecorderFactory rf{0x20};
        IntakeSession is;
        is.useFactory(&rf);
        is.useInitData(29, 10);
        is.useStatistics(10);
        is.route(PL_FS_HDR, header("/short", RKF_LONG_PATH));
        if (c.optionalHeader) is.route(PL_FS_OPT_HDR, std::string("acl"));
        for (const auto& b : c.indexHeaders) is.route(PL_FS_INDEX_HDR, b);
        is.route(PL_DATA, std::string("lost"));
        is.route(PL_FS_EOF, std::string());
        // The search covers the whole recorded text, names included, so the names used in these
        // cases must not contain "write" or "close".
        for (const std::string& call : rf.calls) {
            EXPECT_EQ(std::string::npos, call.find("write")) << call;
            EXPECT_EQ(std::string::npos, call.find("close")) << call;
        }
        EXPECT_EQ(is.m_stats->getNumFilesFailed(), 1u);
        EXPECT_EQ(is.m_stats->getNumFilesSucceeded(), 0u);

        // The next long-path item gets its own real path, whatever the previous one left.
        rf.calls.clear();
        // The same session carries on, so a path left over from an unfinished index header, such
        // as "/very/long", would send "kept" to the wrong name.
        is.route(PL_FS_HDR, header("/next", RKF_LONG_PATH));
        is.route(PL_FS_INDEX_HDR, index({{INDEX_META_REAL_PATH, "/next/real"}}));
        is.route(PL_DATA, std::string("kept"));
        is.route(PL_FS_EOF, std::string());
        EXPECT_EQ(rf.written["/next/real"], "kept");
        EXPECT_EQ(is.m_stats->getNumFilesSucceeded(), 1u);
    }
}
