// Reference-copy names in the buffer intake: the pre-header's link name, the file header's name and
// the index header's real path name their client by short name when the job has a destination.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "FsrTempTree.h"
#include "IntakeSession.h"
#include "ModesSession.h"
#include "RecorderFactory.h"
#include "StreamBuilder.h"
#include "meta/IndexMetaDataHelper.h"

namespace {

// Sends pre-header, file header and index header buffers through route() and checks the names that
// come out, in the session's pre-header and in the calls the recorder factory noted. The fixture's
// table gives this GUID the short name owner, and SetUp marks the job as a reference-copy restore
// with a destination. One test relies on all of this; the other uses an unknown client and then an
// empty destination.
const std::string kGuid = "6f1d2c3e-1111-4000-8000-00000000000a";

class RefCopyIntakeSession : public IntakeSession {
public:
    void destination(const char* dest) {
        if (!m_setParams) m_setParams = new FSRSetParams();
        // The old path is released with free, so the new one has to come from strdup.
        std::free(m_setParams->destPath);
        m_setParams->destPath = strdup(dest);
    }
};

std::vector<unsigned char> header(const std::string& name, uint32_t flags = 0) {
    RKFileHeader h = StreamBuilder::fileHeader(name, S_IFREG | 0644, 1);
    h.h_flags = flags;
    return BufferOf(HeaderPayload(h));
}

class RefCopyIntake : public ::testing::Test {
protected:
    FsrTempTree tree;
    ModesSettings settings{tree};
    // Declared before s, which is given its address, so that it is destroyed after the session.
    RecorderFactory f{0x28, "/r"};
    RefCopyIntakeSession s;
    void SetUp() override {
        tree.writeFile("config", "client owner guid=" + kGuid + " short=owner\n");
        settings.write("[ConfigDb]\nsTableFile=" + tree.path("config") + "\n");
        s.useFactory(&f);
        s.useInitData(29, 10);
        s.m_internal->m_isRefCopyRestore = true;
        s.destination("/r");
    }
};

TEST_F(RefCopyIntake, StreamNamesNameTheClientByShortName) {
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, "/" + kGuid + "/home/link")));
    EXPECT_STREQ("/owner/home/link", s.pre.name);
    s.route(PL_FS_HDR, header("/" + kGuid + "/home/f"));
    EXPECT_EQ("create /owner/home/f v0", f.calls.at(0));
    s.route(PL_FS_EOF, std::string());
    f.calls.clear();
    // With the long-path flag the header's name is provisional: the real one follows in the index
    // header, and the reset under it is the second call since the clear.
    s.route(PL_FS_HDR, header("/short", RKF_LONG_PATH));
    s.route(PL_FS_INDEX_HDR, BufferOf(EncodeIndexHeader({{INDEX_META_REAL_PATH, "/" + kGuid + "/very/long"}}, false)));
    EXPECT_EQ("reset /owner/very/long v0", f.calls.at(1));
}

TEST_F(RefCopyIntake, NamesStayWithoutADestinationOrAKnownClient) {
    s.route(PL_FS_HDR, header("/unknown-guid/home/f"));
    EXPECT_EQ("create /unknown-guid/home/f v0", f.calls.at(0));
    s.route(PL_FS_EOF, std::string());
    // An empty destination counts as none, although the set parameters exist, so even the known
    // GUID stays in the name.
    s.destination("");
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, "/" + kGuid + "/home/link")));
    EXPECT_EQ("/" + kGuid + "/home/link", std::string(s.pre.name));
}

}  // namespace
