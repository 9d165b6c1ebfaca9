// The folders above a restored tree through the host program: an in-place restore gives its owner
// and mode only to the folders the job made above its source path, never to folders it found
// there (/tmp itself included), whatever the strip level and also for an ACL-only job; and an
// ACL-only job makes no folder for an item that is not there. The in-place cases play with /tmp:
// they run in a private mount namespace on a tmpfs of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

// Owner, group and mode of a folder.
using Meta = std::tuple<uid_t, gid_t, mode_t>;

Meta metaOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Meta{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    return Meta{st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string show(const Meta& m) {
    char text[64];
    std::snprintf(text, sizeof text, "%u:%u 0%o", static_cast<unsigned>(std::get<0>(m)),
                  static_cast<unsigned>(std::get<1>(m)), static_cast<unsigned>(std::get<2>(m)));
    return text;
}

class ParentFolders : public E2eRestore {
protected:
    // The in-place source: /tmp/ip/a/b/docs, a folder of uid 4321 with mode 0700 and a file below,
    // under folders of other owners and modes.
    const std::string kDocs = "/tmp/ip/a/b/docs";
    const std::map<std::string, Meta> kAbove{
        {"/tmp/ip", Meta{0, 0, 0755}}, {"/tmp/ip/a", Meta{1111, 1111, 0751}}, {"/tmp/ip/a/b", Meta{2222, 2222, 0750}}};

    bool plantFolder(const std::string& path, const Meta& m) {
        return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), std::get<0>(m), std::get<1>(m)) == 0 &&
               ::chmod(path.c_str(), std::get<2>(m)) == 0;
    }
    // The folders above the source as kAbove says, and the source tree itself.
    void plantSourceTree() {
        std::error_code ec;
        std::filesystem::remove_all("/tmp/ip", ec);
        for (const auto& f : kAbove) ASSERT_TRUE(plantFolder(f.first, f.second)) << f.first;
        ASSERT_TRUE(plantFolder(kDocs, Meta{4321, 4321, 0700}));
        std::ofstream(kDocs + "/note") << "restored note\n";
        ASSERT_EQ(0, ::chown((kDocs + "/note").c_str(), 4321, 4321));
    }
};

TEST_F(ParentFolders, AnInPlaceRestoreChangesOnlyTheFoldersItMadeAboveItsSource) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of other owners and a private mount namespace need root";
    struct Case {
        const char* what;
        int strip;
        bool aclOnly;
        const char* removed;  // what is gone before the job: the source, or a folder above it too
    } cases[] = {
        {"strip level 0", 0, false, "/tmp/ip/a/b/docs"},
        {"strip level 1", 1, false, "/tmp/ip/a/b/docs"},
        {"strip level 2", 2, false, "/tmp/ip/a/b/docs"},
        {"strip level 3", 3, false, "/tmp/ip/a/b/docs"},
        {"ACL-only job", 0, true, nullptr},
        {"the job makes b", 0, false, "/tmp/ip/a/b"},
    };
    inPrivateMounts(
        [&]() {
            plantSourceTree();
            if (HasFatalFailure()) return;
            pack({kDocs});
            for (const Case& k : cases) {
                SCOPED_TRACE(k.what);
                plantSourceTree();
                if (HasFatalFailure()) return;
                std::error_code ec;
                if (k.removed) std::filesystem::remove_all(k.removed, ec);
                const Meta tmpBefore = metaOf("/tmp");
                std::vector<std::string> args{"--in-place", "--source", kDocs + ":" + std::to_string(k.strip)};
                if (k.aclOnly) {
                    ::chmod(kDocs.c_str(), 0755);
                    args.insert(args.end(), {"--acl-only", "--overwrite", "always"});
                }
                ToolRun r = restore(args);
                EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
                // The item itself is restored with its own owner and mode.
                EXPECT_EQ(show(Meta{4321, 4321, 0700}), show(metaOf(kDocs)));
                EXPECT_EQ("restored note\n", E2eReadFile(kDocs + "/note"));
                // Every folder found above it is as it was; a folder the job made takes after the item.
                EXPECT_EQ(show(tmpBefore), show(metaOf("/tmp")));
                for (const auto& f : kAbove) {
                    const bool made = k.removed && f.first.compare(0, std::strlen(k.removed), k.removed) == 0;
                    EXPECT_EQ(show(made ? Meta{4321, 4321, 0700} : f.second), show(metaOf(f.first))) << f.first;
                }
            }
            // What failed in the child goes out before it leaves.
            std::fflush(stdout);
        },
        "/tmp");
}

// Source paths that nest or sit side by side, into an empty destination: a folder the archive
// restores keeps its archived owner and mode though another source path's item lies directly
// below it, and a folder made only to reach the items of several source paths is the restoring
// user's with a mode that lets each owner reach his tree, whatever the order the source paths are
// given in.
TEST_F(ParentFolders, NestedAndSiblingSourcePathsGiveEachFolderTheSameOwnerInAnyOrder) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of other owners need root";
    ASSERT_TRUE(plantFolder(at("X"), Meta{0, 0, 0755}));
    ASSERT_TRUE(plantFolder(at("X/home"), Meta{0, 0, 0755}));
    ASSERT_TRUE(plantFolder(at("X/home/alice"), Meta{4321, 4321, 0700}));
    ASSERT_TRUE(plantFolder(at("X/home/bob"), Meta{4322, 4322, 0700}));
    std::ofstream(at("X/home/alice/a")) << "a\n";
    std::ofstream(at("X/home/bob/b")) << "b\n";
    pack({at("X")});
    const std::string home = at("X/home") + ":3", alice = at("X/home/alice") + ":3", bob = at("X/home/bob") + ":3";
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        Meta outHome;  // what the folder home at the destination gets
    } cases[] = {
        {"home and alice", {home, alice}, Meta{0, 0, 0755}},
        {"alice and home", {alice, home}, Meta{0, 0, 0755}},
        // Made only to reach both: the restoring user's, and passable for each.
        {"alice and bob", {alice, bob}, Meta{0, 0, 0755}},
        {"bob and alice", {bob, alice}, Meta{0, 0, 0755}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string out = at("out" + std::to_string(++n));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        std::vector<std::string> args{"--dest", out};
        for (const std::string& s : k.sources) args.insert(args.end(), {"--source", s});
        ToolRun r = restore(args);
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(show(k.outHome), show(metaOf(out + "/home")));
        EXPECT_EQ(show(Meta{4321, 4321, 0700}), show(metaOf(out + "/home/alice")));
        EXPECT_EQ("a\n", E2eReadFile(out + "/home/alice/a"));
        if (std::find(k.sources.begin(), k.sources.end(), bob) != k.sources.end()) {
            EXPECT_EQ(show(Meta{4322, 4322, 0700}), show(metaOf(out + "/home/bob")));
            EXPECT_EQ("b\n", E2eReadFile(out + "/home/bob/b"));
        }
        EXPECT_EQ(show(Meta{0, 0, 0755}), show(metaOf(out))) << "the destination changed";
    }
}

// An ACL-only job restores the metadata of items that are there; for one that is not, it makes
// nothing at all, not even the folders above it, and reports it skipped.
TEST_F(ParentFolders, AnAclOnlyJobMakesNoFolderForAMissingItem) {
    makeTree("sample", "src");
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--acl-only", "--overwrite", "always"});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(2u, E2eDirEntries(at("out"))) << "nothing is made below the destination";
    size_t skipped = 0;
    for (const auto& kv : lastResults()) {
        EXPECT_FALSE(E2eRestoredStatus(kv.second)) << kv.first;
        ++skipped;
    }
    EXPECT_LT(0u, skipped);
    EXPECT_NE(std::string::npos, r.out.find("does not exist at the destination")) << r.out;
}

}  // namespace
