// Destination path helpers: GlusterFS destinations from the mount table, free names for iPhoto
// links, smart-content pseudo paths, the restore suffix and version, and the skipped stat.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "CTqError.h"
#include "FsrTempTree.h"
#include "ModesSession.h"
#include "modes/clRestoreLibDestPaths.h"

namespace {

TEST(DestPaths, GlusterDestinationsAreFoundByTheNearestGlusterAncestor) {
    struct Case {
        const char* table;
        const char* dest;
        bool gluster;
    } cases[] = {
        {"srv:/a /gl fuse.glusterfs rw 0 0\nsrv:/b /gl/sub fuse.glusterfs rw 0 0\n", "/gl/sub/x", true},
        // An ext4 mount nested inside a GlusterFS mount is passed over.
        {"srv:/a /gl fuse.glusterfs rw 0 0\n/dev/sda1 /gl/ext ext4 rw 0 0\n", "/gl/ext/x", true},
        {"srv:/a /gl fuse.glusterfs rw 0 0\n", "/gl", true},
        // Ancestors by whole components only.
        {"srv:/a /glx fuse.glusterfs rw 0 0\n", "/gl/a", false},
        {"srv:/a /gl glusterfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n", "/gl/a", false},
        {"", "/gl/a", false},
    };
    for (const Case& c : cases) {
        FsrTempTree tree;
        ModesSettings settings(tree);
        tree.writeFile("mounts", c.table);
        settings.write("[Platform]\nsMountTable=" + tree.path("mounts") + "\n");
        ModesSession s;
        s.c().CheckIfDestinationIsGluster(c.dest);
        EXPECT_EQ(c.gluster, s.IsDestinationGluster()) << c.table << c.dest;
    }
    // An unreadable table: not on GlusterFS.
    FsrTempTree tree;
    ModesSettings settings(tree);
    settings.write("[Platform]\nsMountTable=" + tree.path("missing") + "\n");
    ModesSession s;
    s.c().CheckIfDestinationIsGluster("/gl/a");
    EXPECT_FALSE(s.IsDestinationGluster());
}

TEST(DestPaths, IphotoLinksGetTheFirstFreeName) {
    struct Case {
        const char* link;
        std::vector<std::string> existing;
        const char* expected;
    } cases[] = {
        {"Album/IMG_1.jpg", {}, "Album/IMG_1.jpg"},
        {"Album/IMG_1.jpg", {"Album/IMG_1.jpg"}, "Album/IMG_1 (1).jpg"},
        {"Album/IMG_1.jpg", {"Album/IMG_1.jpg", "Album/IMG_1 (1).jpg"}, "Album/IMG_1 (2).jpg"},
        {"Album/Photo", {"Album/Photo"}, "Album/Photo (1)"},
        {"a.b.c", {"a.b.c"}, "a.b (1).c"},
    };
    for (const Case& c : cases) {
        FsrTempTree tree;
        tree.mkdirs("r/Album");
        for (const auto& e : c.existing) tree.writeFile("r/" + e, "x");
        ModesSession s;
        s.c().m_iphotoLinkPath = c.link;
        std::string out;
        CTqError err = s.TranslateIphotoPath(out, "/src/name", tree.path("r"));
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(tree.path("r/") + c.expected, out) << c.link;
    }
}

TEST(DestPaths, IphotoLinkNamesThatCannotBePlacedAreRefused) {
    struct Case {
        const char* link;
        const char* text;
    } cases[] = {
        {"", "IphotoCurrentLinkName not set"},
        {"../outside.jpg", "leaves the destination"},
        {"Album/../../outside.jpg", "leaves the destination"},
        {"/etc/passwd", "leaves the destination"},
    };
    FsrTempTree tree;
    for (const Case& c : cases) {
        ModesSession s;
        s.c().m_iphotoLinkPath = c.link;
        std::string out = "unchanged";
        CTqError err = s.TranslateIphotoPath(out, "/src", tree.root());
        ASSERT_TRUE(err.IsError()) << c.link;
        EXPECT_NE(std::string::npos, err.AsString().find(c.text)) << err.AsString();
        EXPECT_EQ("unchanged", out);
    }
}

TEST(DestPaths, IphotoCandidateSearchEndsWithAnError) {
    FsrTempTree tree;
    tree.writeFile("p.jpg", "");
    for (int n = 1; n <= kIphotoMaxCandidates; ++n) tree.writeFile("p (" + std::to_string(n) + ").jpg", "");
    ModesSession s;
    s.c().m_iphotoLinkPath = "p.jpg";
    std::string out = "unchanged";
    CTqError err = s.TranslateIphotoPath(out, "/src", tree.root());
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ("unchanged", out);
}

TEST(DestPaths, SmartContentPseudoPaths) {
    const std::string p = std::string("/") + kSmartContentGuid + "/SmartContent";
    struct Case {
        std::string path;
        bool smart;
        std::string real;
        bool complete;
    } cases[] = {
        {"", false, "keep", false},
        {"/home/a/%Photo%/b/c/d", false, "keep", false},
        {p + "/A/%Photo%/B/C/D", true, "/A/B/C/D", true},
        {p + "/A/%Photo%/B/C", true, "/A/B/C", false},
        {p + "//A//%Photo%/B/C/D/", true, "/A/B/C/D", true},
        {p + "/A/B/C/D/E", false, "keep", false},
        {p + "/%Photo%/A/B/C/D", false, "keep", false},
    };
    for (const Case& c : cases) {
        ModesSession s;
        std::string real = "keep";
        bool complete = false;
        EXPECT_EQ(c.smart, s.c().IsIphotoSmartContent(c.path, real, complete)) << c.path;
        EXPECT_EQ(c.real, real) << c.path;
        EXPECT_EQ(c.complete, complete) << c.path;
    }
}

TEST(DestPaths, SuffixAndVersionAreAppendedOnlyWhenAsked) {
    struct Case {
        uint64_t appType;
        unsigned version;
        const char* key;
        const char* path;
        const char* expected;
    } cases[] = {
        {0, 7, nullptr, "/r/f", "/r/f,7"},
        {0, 0, nullptr, "/r/f", "/r/f"},
        {0, 7, nullptr, "", ""},
        {62, 7, nullptr, "/r/f", "/r/f"},
        {128, 7, nullptr, "/r/f", "/r/f"},
        {0, 0, "for clrestore file extension", "/r/f", "/r/f.bak"},
        {0, 0, "another key", "/r/f", "/r/f"},
    };
    for (const Case& c : cases) {
        ModesSession s;
        s.setInit(c.appType, 77, "client", c.key, c.key ? ".bak" : nullptr);
        std::string path = c.path;
        if (c.key)
            s.UpdatePathBasedOnRestoreSuffix(path);
        else
            s.UpdatePathBasedOnFileVersion(c.version, path);
        EXPECT_EQ(c.expected, path) << c.appType << " " << c.version;
    }
}

TEST(DestPaths, StatIsSkippedForHadoopRestores) {
    FsrTempTree tree;
    ModesSession s;
    struct stat st;
    EXPECT_EQ(-1, s.GetStatResult(nullptr, &st));
    EXPECT_EQ(0, s.GetStatResult(tree.root().c_str(), &st));
    EXPECT_EQ(-1, s.GetStatResult(tree.path("missing").c_str(), &st));
    s.c().m_isHadoopRestore = true;
    EXPECT_EQ(-1, s.GetStatResult(tree.root().c_str(), &st));
}

}  // namespace
