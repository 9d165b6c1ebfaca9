// Where the destination path helpers meet the session: the job parameters tell GlusterFS
// destinations, and version-10 seeks settle smart-content folder entries without reading them.
#include <gtest/gtest.h>

#include <cstring>

#include "SessionHarness.h"
#include "StreamBuilder.h"
#include "modes/clRestoreLibDestPaths.h"
#include "SessionProbe.h"

namespace {

using namespace harness;

const uint32_t kAfile = 7;

class DestPathsWiring : public Fixture {
protected:
    void writeArchive() {
        StreamBuilder b(kAfile);
        b.regularFile("/data/a", "alpha");
        b.closeAfile();
        ASSERT_TRUE(b.writeTo(dir + "/store"));
    }
    void job(Session& s, uint64_t options, const char* dest) {
        FSRSetParams p;
        p.options = options;
        p.numSrcPaths = 1;
        p.destPath = const_cast<char*>(dest);
        ASSERT_TRUE(s.OnMsgSetParams(&p));
        char path[] = "/data";
        FSRSrcPath sp(0, 0, path);
        ASSERT_TRUE(s.OnMsgSrcPath(&sp));
    }
};

TEST_F(DestPathsWiring, JobParametersTellAGlusterDestination) {
    std::ofstream(dir + "/mounts") << "srv:/v " << dir << "/dest fuse.glusterfs rw 0 0\n";
    writeSettings("[Platform]\nsMountTable=" + dir + "/mounts\n");
    for (const std::string& dest : {dir + "/dest", dir + "/jr"}) {
        Session s;
        start(s);
        job(s, FSR_OPT_DEST_GIVEN, dest.c_str());
        EXPECT_EQ(dest == dir + "/dest", s.IsDestinationGluster()) << dest;
        s.finalize();
    }
}

TEST_F(DestPathsWiring, SmartContentFolderEntriesAreSettledWithoutReading) {
    writeArchive();
    Session s;
    start(s);
    job(s, 0, "");
    FSROpenArchive open;
    open.archiveFileId = kAfile;
    ASSERT_TRUE(s.OnMsgOpenArchive(&open));
    const std::string folder = std::string("/") + kSmartContentGuid + "/SmartContent/Lib/%Photo%/Album/2024";
    const std::string photo = folder + "/IMG_1.jpg";
    FSRSeekArchiveArray_10 req;
    req.entries.resize(3);
    const std::string paths[] = {folder, photo, "/data/a"};
    for (size_t i = 0; i < 3; ++i) {
        req.entries[i].path = strdup(paths[i].c_str());
        req.entries[i].size = 5;
    }
    EXPECT_TRUE(s.OnMsgSeekToOffset10(&req));
    // The folder entry is settled; the photo and the plain item go out in one request.
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{folder, 0x17000076}}), s.items());
    EXPECT_EQ(1, SessionProbe::getInternal(s)->m_seeksSent.load());
    s.openGate();
    s.OnMsgCloseArchive();
    s.OnMsgRestoreEnd();
    s.finalize();
}

}  // namespace
