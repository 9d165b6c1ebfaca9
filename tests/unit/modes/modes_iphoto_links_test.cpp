// iPhoto smart-content links in the pre-header: a link pre-header marks the next item as a link, a
// photo pre-header copies the previous image to a free name below the destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "FsrTempTree.h"
#include "IntakeSession.h"
#include "ModesSession.h"
#include "RecorderFactory.h"
#include "modes/clRestoreLibDestPaths.h"
#include "objects/clRestorePathSafety.h"

namespace {

class IphotoIntakeSession : public IntakeSession {
public:
    void destination(const std::string& dest) {
        if (!m_setParams) m_setParams = new FSRSetParams();
        std::free(m_setParams->destPath);
        m_setParams->destPath = strdup(dest.c_str());
    }
};

class IphotoLinks : public ::testing::Test {
protected:
    FsrTempTree tree;
    std::string prefix = std::string("/") + kSmartContentGuid + "/SmartContent/Lib/%Photo%";
    void start(IphotoIntakeSession& s, RecorderFactory& f) {
        s.useFactory(&f);
        s.useInitData(29, 10);
        s.useRawResults(tree.path("results"));
        s.destination(tree.path("r"));
        tree.mkdirs("r");
        FsrRestorePathGuard::instance().beginJob(tree.path("r"));
        tree.writeFile("r/image.jpg", "pixels");
        s.m_internal->m_iphotoPreviousImagePath = tree.path("r/image.jpg");
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }
    std::string results(IphotoIntakeSession& s) {
        s.closeRawResults();
        return tree.readFile("results");
    }
};

TEST_F(IphotoLinks, PhotosAreCopiedToAFreeNameAndRecorded) {
    RecorderFactory f{0x28, ""};
    IphotoIntakeSession s;
    start(s, f);
    tree.mkdirs("r/Lib/Album/2024");
    tree.writeFile("r/Lib/Album/2024/IMG_1.jpg", "older");
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, prefix + "/Album/2024/IMG_1.jpg")));
    EXPECT_EQ("older", tree.readFile("r/Lib/Album/2024/IMG_1.jpg"));
    EXPECT_EQ("pixels", tree.readFile("r/Lib/Album/2024/IMG_1 (1).jpg"));
    // A photo in a folder not restored yet gets its folder.
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, prefix + "/New/IMG_9.jpg")));
    EXPECT_EQ("pixels", tree.readFile("r/Lib/New/IMG_9.jpg"));
    EXPECT_NE(std::string::npos, results(s).find(tree.path("r/Lib/Album/2024/IMG_1 (1).jpg")));
    EXPECT_FALSE(s.IsIphotoFileRestore());
}

TEST_F(IphotoLinks, LinkPreHeadersMarkTheNextItemAndBadNamesAreRefused) {
    struct Case {
        uint64_t options;
        uint32_t flags;
        std::string name;
        bool marked;
        std::string link;
        bool copied;
    } cases[] = {
        {0x28, FSR_PREHDR_FIRST, prefix + "/Album/IMG_2.jpg", true, "Lib/Album/IMG_2.jpg", false},
        {0x20, 0, prefix + "/Album/IMG_2.jpg", false, "", false},  // in place: ignored
        {0x28, 0, prefix + "/../../../etc/IMG_3.jpg", false, "Lib/../../../etc/IMG_3.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderFactory f{c.options, ""};
        IphotoIntakeSession s;
        start(s, f);
        s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(c.flags, 0, c.name)));
        EXPECT_EQ(c.marked, s.IsIphotoFileRestore());
        EXPECT_EQ(c.link, s.m_internal->m_iphotoLinkPath);
        EXPECT_NE(0, access((tree.root() + "/../etc/IMG_3.jpg").c_str(), F_OK));
        EXPECT_NE(0, access(tree.path("etc/IMG_3.jpg").c_str(), F_OK));
    }
}

// The copy goes through the path-safety layer on both ends: a link among its folders (planted by a
// local user or restored by the job) is not followed out, a copy from anything but a regular file
// is not made, and a copy or folder that could not be made fails the item with its code.
TEST_F(IphotoLinks, CopiesThroughLinksOrFromNonFilesFailTheirItem) {
    struct Case {
        const char* what;
        std::function<void(FsrTempTree&)> plant;
        const char* photo;  // below the smart-content prefix
        bool imageIsFifo;
    } cases[] = {
        {"a link planted among the folders",
         [](FsrTempTree& t) {
             t.mkdirs("r/Lib");
             t.symlink(t.path("outside"), "r/Lib/Planted");
         },
         "/Planted/IMG_1.jpg", false},
        {"a link the job restored among the folders",
         [](FsrTempTree& t) {
             t.mkdirs("r/Lib");
             t.mkdirs("r/inside");
             t.symlink(t.path("r/inside"), "r/Lib/Restored");
             FsrRestorePathGuard::instance().noteRestoredLink(t.path("r/Lib/Restored"));
         },
         "/Restored/IMG_2.jpg", false},
        {"a file where a folder goes",
         [](FsrTempTree& t) {
             t.mkdirs("r/Lib");
             t.writeFile("r/Lib/File", "x");
         },
         "/File/IMG_3.jpg", false},
        {"an image that is a FIFO", [](FsrTempTree&) {}, "/Album/IMG_4.jpg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.mkdirs("outside");
        RecorderFactory f{0x28, ""};
        IphotoIntakeSession s;
        start(s, f);
        c.plant(tree);
        if (c.imageIsFifo) {
            ::unlink(tree.path("r/image.jpg").c_str());
            ASSERT_EQ(0, ::mkfifo(tree.path("r/image.jpg").c_str(), 0600));
        }
        s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, prefix + c.photo)));
        const std::string name = std::string(c.photo).substr(std::string(c.photo).rfind('/') + 1);
        EXPECT_NE(0, ::access(tree.path("outside/" + name).c_str(), F_OK)) << "written outside the destination";
        EXPECT_NE(0, ::access(tree.path("r/inside/" + name).c_str(), F_OK)) << "written through a restored link";
        const std::string lines = results(s);
        const std::string dest = tree.path("r/Lib") + c.photo;
        EXPECT_NE(std::string::npos, lines.find(dest)) << lines;
        EXPECT_NE(std::string::npos, lines.find("Not restored:  Failed to create the item at the destination."))
            << lines;
        FsrRestorePathGuard::instance().endJob();
        std::filesystem::remove_all(tree.path("r"));
        std::filesystem::remove_all(tree.path("outside"));
    }
}

// A photo whose name (or a folder above it) is one the engine makes beside items for its own work is
// skipped on its line with that cause and no copy is made there: a later item would take it for a
// killed job's leftover. A photo beside it, at a name that only looks alike, is copied.
TEST_F(IphotoLinks, APhotoAtANameTheEngineMakesForItselfIsSkipped) {
    RecorderFactory f{0x28, ""};
    IphotoIntakeSession s;
    start(s, f);
    const char* const skipped[] = {"/Album/.fsr-staged.k0123456789abcdef", "/.fsr-replaced.0123456789abcdef/IMG_1.jpg",
                                   "/Album/IMG_2.jpg.fsr-not-removed"};
    for (const char* photo : skipped) s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, prefix + photo)));
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 0, prefix + "/Album/.fsr-stagedx.jpg")));
    EXPECT_EQ("pixels", tree.readFile("r/Lib/Album/.fsr-stagedx.jpg"));
    const std::string lines = results(s);
    for (const char* photo : skipped) {
        SCOPED_TRACE(photo);
        const std::string dest = tree.path("r/Lib") + photo;
        EXPECT_NE(0, ::access(dest.c_str(), F_OK)) << "a copy was made at the engine's name";
        const size_t at = lines.find(dest);
        ASSERT_NE(std::string::npos, at) << lines;
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find("the restore makes for its own work")) << line;
    }
    EXPECT_NE(0, ::access(tree.path("r/Lib/.fsr-replaced.0123456789abcdef").c_str(), F_OK))
        << "a folder was made at the engine's name";
}

}  // namespace
