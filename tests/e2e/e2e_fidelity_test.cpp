// Whole restores through the host program: a tree with every item kind packed into an archive
// file comes back item by item equal to its source, out of place (at several strip levels), in
// place and through a mapping file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#ifdef FSR_HAVE_LIBACL
#include <sys/acl.h>
#endif

#include "E2eRestoreFixture.h"

namespace {

class Fidelity : public E2eRestore {};
class FidelityWriters : public E2eWithWriters<Fidelity> {};
E2E_WITH_AND_WITHOUT_WRITERS(FidelityWriters);

TEST_F(Fidelity, SampleTreeRestoredOutOfPlaceEqualsItsSource) {
    makeTree("sample", "src");
    pack({at("src")});
    // The scratch folder is two components deep: strip level 2 puts the tree at <dest>/src.
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    ToolRun c = compare(at("src"), at("out/src"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
    EXPECT_NE(std::string::npos, r.out.find("restore finished")) << r.out;
}

// A chain of folders deeper than the job keeps folders for, whose paths grow past 1,024 bytes
// towards the system's limit: every item and every folder's times come back as they were.
TEST_F(Fidelity, DeepChainRestoredOutOfPlaceEqualsItsSource) {
    makeTree("deep", "src", {"--files", "200", "--size", "2048"});
    pack({at("src")});
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    ToolRun c = compare(at("src"), at("out/src"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
}

TEST_F(Fidelity, DestinationThatDoesNotExistYetIsMade) {
    makeTree("small", "src", {"--files", "20"});
    pack({at("src")});
    ToolRun r = restore({"--dest", at("new/dest"), "--source", at("src") + ":2"}, false);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    ToolRun c = compare(at("src"), at("new/dest/src"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
    // The folders made above the tree take the mode and owner of the tree's top directory.
    struct stat top, made;
    ASSERT_EQ(0, ::stat(at("src").c_str(), &top));
    for (const char* d : {"new", "new/dest"}) {
        ASSERT_EQ(0, ::lstat(at(d).c_str(), &made)) << d;
        EXPECT_TRUE(S_ISDIR(made.st_mode)) << d;
        EXPECT_EQ(top.st_mode & 07777, made.st_mode & 07777) << d;
        EXPECT_EQ(top.st_uid, made.st_uid) << d;
    }
}

TEST_F(Fidelity, StripLevelsPlaceTheTreeBelowTheDestination) {
    makeTree("small", "src", {"--files", "150", "--size", "3000"});
    pack({at("src")});
    struct Case {
        int strip;
        std::string restoredRoot;  // relative to the destination
    } cases[] = {
        {0, dir.substr(1) + "/src"},  // the whole archived path
        {1, dir.substr(dir.rfind('/') + 1) + "/src"},
        {2, "src"},
        {3, ""},  // the tree's own entries right in the destination, which the job makes
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("strip level " + std::to_string(k.strip));
        const std::string dest = at("out" + std::to_string(k.strip));
        // A destination that is there already keeps its own times where the archived top folder
        // lands on it (newer policy): at strip level 3 the job makes it, so it takes the tree's.
        ToolRun r = restore({"--dest", dest, "--source", at("src") + ":" + std::to_string(k.strip)}, k.strip != 3);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ToolRun c = compare(at("src"), k.restoredRoot.empty() ? dest : dest + "/" + k.restoredRoot);
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// The folders above the in-place path (the scratch folder, the temporary folder) keep their owner
// and mode (the bystander check): the job runs where a fault could change them only in private.
TEST_F(Fidelity, InPlaceRestoreRecreatesTheTreeWhereItWas) {
    inPrivateMounts(
        [&] {
            makeTree("sample", "src");
            pack({at("src")});
            // Keep the source aside as the reference; the restore recreates it at its own path.
            ASSERT_EQ(0, ::rename(at("src").c_str(), at("reference").c_str()));
            ToolRun r = restore({"--in-place", "--source", at("src"), "--sparse"});
            ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
            ToolRun c = compare(at("reference"), at("src"));
            EXPECT_EQ(0, c.status) << c.out << c.err;
        },
        "/tmp");
}

TEST_P(FidelityWriters, MappingFileSendsTheTreeToItsMappedDestination) {
    makeTree("sample", "src");
    pack({at("src")});
    {
        std::ofstream map(at("map"));
        map << "\"" << at("src") << "\",\"" << at("mapped") << "\"\n";
    }
    {
        std::error_code ec;
        std::filesystem::remove_all(at("mapped"), ec);
        ToolRun r = restore({"--dest", at("out"), "--map", at("map"), "--sparse"});
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ToolRun c = compare(at("src"), at("mapped"));
        EXPECT_EQ(0, c.status) << c.out << c.err;
        // Nothing lands at the destination's ordinary place.
        EXPECT_NE(0, ::access(at("out/src").c_str(), F_OK));
    }
}

TEST_F(Fidelity, WithoutSparseRestoreTheContentsStillMatch) {
    makeTree("sparse", "src", {"--files", "2", "--size", "20000000"});  // data, hole, data, hole
    pack({at("src")});
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    ToolRun c = compare(at("src"), at("out/src"), {"--skip", "blocks"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
    // Restored sparse, the files allocate no more than the source.
    r = restore({"--dest", at("sparse"), "--source", at("src") + ":2", "--sparse"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    c = compare(at("src"), at("sparse/src"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
}

// One symbolic link under several names (ln -s f a; ln a b; ln a c/d): every name comes back as
// a name of the one restored link, and each is reported restored.
TEST_P(FidelityWriters, HardLinkedSymbolicLinkKeepsEveryName) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/c").c_str(), 0755));
    { std::ofstream(at("src/f")) << "target\n"; }
    ASSERT_EQ(0, ::symlink("f", at("src/a").c_str()));
    ASSERT_EQ(0, ::link(at("src/a").c_str(), at("src/b").c_str()));
    ASSERT_EQ(0, ::link(at("src/a").c_str(), at("src/c/d").c_str()));
    pack({at("src")});
    {
        const std::string out = "out" + std::to_string(writers());
        ToolRun r = restore({"--dest", at(out), "--source", at("src") + ":2"});
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ToolRun c = compare(at("src"), at(out + "/src"));
        EXPECT_EQ(0, c.status) << c.out << c.err;
        struct stat a, b, d;
        ASSERT_EQ(0, ::lstat(at(out + "/src/a").c_str(), &a));
        ASSERT_EQ(0, ::lstat(at(out + "/src/b").c_str(), &b)) << E2E_EXPLAIN(r);
        ASSERT_EQ(0, ::lstat(at(out + "/src/c/d").c_str(), &d)) << E2E_EXPLAIN(r);
        EXPECT_TRUE(S_ISLNK(a.st_mode));
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(a.st_ino, d.st_ino);
        const std::map<std::string, int> lines = lastResults();
        for (const char* name : {"/src/a", "/src/b", "/src/c/d"}) {
            auto it = lines.find(at(out + name));
            ASSERT_NE(it, lines.end()) << name;
            EXPECT_TRUE(E2eRestoredStatus(it->second)) << name << " status " << it->second;
        }
    }
}

#ifdef FSR_HAVE_LIBACL
// Below folders with default ACLs (one restored, one the destination's own) every file gets
// exactly the ACL it was archived with, and a file archived without one gets none, whether the
// job's writers made it or not.
TEST_P(FidelityWriters, FilesGetExactlyTheirOwnAclsBelowFoldersWithDefaultAcls) {
    auto setAcl = [this](const std::string& rel, acl_type_t type, const char* text) {
        acl_t acl = acl_from_text(text);
        ASSERT_NE(nullptr, acl) << text;
        EXPECT_EQ(0, acl_set_file(at(rel).c_str(), type, acl)) << rel;
        acl_free(acl);
    };
    for (const char* d : {"src", "src/plain", "src/inherits"}) ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0750)) << d;
    // Files made before their folder's default ACL came: they carry none, as archived.
    for (const char* d : {"src/plain/", "src/inherits/"})
        for (int i = 0; i < 30; ++i) {
            const std::string rel = d + std::string("f") + std::to_string(i);
            std::ofstream(at(rel)) << "file " << i << "\n";
            ASSERT_EQ(0, ::chmod(at(rel).c_str(), i % 2 ? 0640 : 0604)) << rel;
        }
    for (const char* rel : {"src/plain/own", "src/inherits/own"}) {
        std::ofstream(at(rel)) << "with an ACL of its own\n";
        setAcl(rel, ACL_TYPE_ACCESS, "u::rw-,u:65533:rw-,g::r--,m::rw-,o::---");
    }
    setAcl("src/inherits", ACL_TYPE_DEFAULT, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
    pack({at("src")});

    {
        const std::string out = "out" + std::to_string(writers());
        ASSERT_EQ(0, ::mkdir(at(out).c_str(), 0755));
        setAcl(out, ACL_TYPE_DEFAULT, "u::rwx,g::rwx,g:65532:rwx,m::rwx,o::r-x");
        ToolRun r = restore({"--dest", at(out), "--source", at("src") + ":2"});
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ToolRun c = compare(at("src"), at(out + "/src"));
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}
#endif

}  // namespace
