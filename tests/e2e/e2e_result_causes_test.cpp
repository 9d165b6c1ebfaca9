// Each result line says what happened to its item, through the host program: a stubs-only job's
// skips name what is at the name, an index-free item cut by a missing or empty last chunk file
// names that file, and an overlay whose layers lie on two file systems is no mount below.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrTestUser.h"
#include "StreamBuilder.h"

namespace {

class ResultCauses : public E2eRestore {
protected:
    void file(const std::string& rel, const std::string& text) { std::ofstream(at(rel)) << text; }
    // The summary's line of the item at path ("failed:" or "skipped:"), "" when there is none.
    static std::string summaryLine(const std::string& out, const std::string& path) {
        for (const char* kind : {"failed:    ", "skipped:   "}) {
            const size_t p = out.find(kind + path + " ");
            if (p != std::string::npos) return out.substr(p, out.find('\n', p) - p);
        }
        return std::string();
    }
};

TEST_F(ResultCauses, EachLineSaysWhatHappened) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    file("src/plain", "archived plain\n");
    file("src/missing", "archived missing\n");
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("one").c_str(), 0755));
    {
        std::string big(3000000, '\0');
        uint32_t x = 12345;
        for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        std::ofstream(at("one/big"), std::ios::binary) << big;
    }
    makeTree("small", "two", {"--files", "20", "--size", "1000"});

    // The last chunk file of an interleaved stream of the two trees, damaged by damage.
    const auto cutLastChunk = [&](const std::function<void(const std::string&)>& damage) {
        std::error_code ec;
        std::filesystem::remove_all(at("ifstore"), ec);
        ASSERT_EQ(0, ::mkdir(at("ifstore").c_str(), 0700));
        ToolRun p = E2eRun("fsr-pack",
                           {"--store", at("ifstore"), "--archive-id", "1", "--interleave", "2", at("one"), at("two")});
        ASSERT_EQ(0, p.status) << p.out << p.err;
        const std::string id = E2eChunkFileId(E2eReadFile(at("ifstore/interleave.plan")), 2);
        ASSERT_FALSE(id.empty()) << p.out;
        damage(at("ifstore/afile_" + id + ".fsra"));
    };
    const auto indexFreeArgs = [&](const std::string& out) {
        return std::vector<std::string>{"--store",  at("ifstore"),    "--index-free", "--dest",        at(out),
                                        "--source", at("one") + ":2", "--source",     at("two") + ":2"};
    };

    struct Row {
        const char* what;
        std::function<std::vector<std::string>()> setUp;  // the job's arguments
        std::string item;                                 // the item whose line is read
        const char* cause;                                // in its line
        const char* notInLine;                            // never in its line
        int status;
    };
    const Row rows[] = {
        {"stubs only, a plain file there",
         [&] {
             std::filesystem::create_directories(at("out-stubs/src"));
             file("out-stubs/src/plain", "mine\n");
             return std::vector<std::string>{"--dest",         at("out-stubs"), "--source",
                                             at("src") + ":2", "--overwrite",   "stubs"};
         },
         at("out-stubs/src/plain"), "It is not a stub, and the job restores only over stubs", "not older", 0},
        {"stubs only, nothing there",
         [&] {
             std::filesystem::create_directories(at("out-stubs2/src"));
             return std::vector<std::string>{"--dest",         at("out-stubs2"), "--source",
                                             at("src") + ":2", "--overwrite",    "stubs"};
         },
         at("out-stubs2/src/missing"), "It is missing, and the job restores only over stubs", "not older", 0},
        {"index-free, the last chunk file removed",
         [&] {
             cutLastChunk([](const std::string& f) { ASSERT_EQ(0, ::unlink(f.c_str())); });
             return indexFreeArgs("out-removed");
         },
         at("out-removed/one/big"), "missing or empty", "Write error", 2},
        {"index-free, the last chunk file emptied",
         [&] {
             cutLastChunk([](const std::string& f) { ASSERT_EQ(0, ::truncate(f.c_str(), 0)); });
             return indexFreeArgs("out-emptied");
         },
         at("out-emptied/one/big"), "missing or empty", "Write error", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<std::string> args = row.setUp();
        if (HasFatalFailure()) return;
        // An index-free job names its own store (the last --store given counts).
        ToolRun r = restore(args);
        const std::string line = summaryLine(r.out, row.item);
        EXPECT_NE(std::string::npos, line.find(row.cause)) << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, line.find(row.notInLine)) << line;
        EXPECT_EQ(row.status, r.status) << E2E_EXPLAIN(r);
    }
}

// An overlay whose layers lie on two file systems is one mount: a folder in it whose files come
// from the lower layer is replaced by the archived link under "always", never refused as a folder
// with another file system mounted in it.
TEST_F(ResultCauses, AnOverlayOfTwoFileSystemsIsNoMountBelow) {
    inPrivateMounts([&] {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("elsewhere", at("src/dir").c_str()));
        pack({at("src")});
        ASSERT_TRUE(mountTmpfs("lower", "4m"));
        ASSERT_TRUE(mountTmpfs("upper", "4m"));
        std::filesystem::create_directories(at("lower/l/src/dir"));
        file("lower/l/src/dir/file", "lower layer\n");
        std::filesystem::create_directories(at("upper/u"));
        std::filesystem::create_directories(at("upper/w"));
        ASSERT_EQ(0, ::mkdir(at("ov").c_str(), 0755));
        const std::string options =
            "lowerdir=" + at("lower/l") + ",upperdir=" + at("upper/u") + ",workdir=" + at("upper/w");
        if (::mount("overlay", at("ov").c_str(), "overlay", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "no overlay file system here";
        }
        // What the overlay writes lands in its upper layer.
        jobAreas = {at("upper"), at("lower")};
        ToolRun r = restore({"--dest", at("ov"), "--source", at("src") + ":2", "--overwrite", "always"}, false);
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(FsrIsLinkTo(at("ov/src/dir"), "elsewhere")) << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.out.find("Another file system is mounted")) << r.out;
    });
}

// A user other than root restoring root's files: the change of owner is the refused step, and
// the line says that setting other owners needs root or --restore-as, not that the destination
// refused the item.
TEST_F(ResultCauses, AnotherUsersRestoreSaysThatOnlyRootSetsOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    FsrTestUser account("fsrcause", {"-M", "-s", "/usr/sbin/nologin"});
    ASSERT_TRUE(account.made()) << account.error();
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    file("src/roots", "root's file\n");
    ASSERT_EQ(0, ::chmod(at("src/roots").c_str(), 0644));
    pack({at("src")});
    // The user reaches its own folder, the store and the settings.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("user").c_str(), 0700));
    for (const std::string& p : {at("user"), at("settings")})
        ASSERT_EQ(0, ::chown(p.c_str(), account.uid(), account.gid()));
    for (const auto& e : std::filesystem::recursive_directory_iterator(at("store")))
        ASSERT_EQ(0, ::chown(e.path().c_str(), account.uid(), account.gid()));
    ASSERT_EQ(0, ::chown(at("store").c_str(), account.uid(), account.gid()));
    jobAreas = {at("user"), at("store")};
    std::vector<std::string> args{"--reuid",        std::to_string(account.uid()),
                                  "--regid",        std::to_string(account.gid()),
                                  "--clear-groups", E2eToolPath("fsr-restore")};
    // A build in a folder only root may enter (a clone in a private temporary folder) cannot be
    // started by another user at all.
    std::vector<std::string> probe = args;
    probe.push_back("--help");
    const ToolRun started = E2eRunProgram("/usr/bin/setpriv", probe, 60);
    if (started.status != 0) GTEST_SKIP() << "the user cannot start the build's host program: " << started.err;
    for (const std::string& a : restoreArgs({"--dest", at("user/out"), "--source", at("src") + ":2"}, false))
        args.push_back(a);
    // Its own results folder, below its own folder.
    args.insert(args.end(), {"--results", at("user/results")});
    ToolRun r = E2eRunProgram("/usr/bin/setpriv", args, 600);
    const std::string line = summaryLine(r.out, at("user/out/src/roots"));
    EXPECT_NE(std::string::npos, line.find("Only root may give an item another user's owner")) << r.out << r.err;
    EXPECT_NE(std::string::npos, line.find("--restore-as")) << line;
    EXPECT_EQ(std::string::npos, line.find("Permission denied")) << line;
    // Every item of the job failed: a failed job.
    EXPECT_EQ(2, r.status) << r.out << r.err;
}

}  // namespace

// The archive's root item is named "/" on its line, in whichever form its name comes: "/" itself,
// or a Windows item's empty name or lone backslash, which the job reads as "/". A line never
// names nothing; the items below it are restored as ever.
TEST_F(ResultCauses, TheArchivesRootIsNamedSlashOnItsLine) {
    const struct {
        const char* what;
        const char* name;
        uint32_t osType;  // 0: the header's own (a Unix item)
    } cases[] = {
        {"a Unix root", "/", 0},
        {"a Windows item's empty name", "", 2},
        {"a Windows item's lone backslash", "\\", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBuilder s(1);
        RKFileHeader root = StreamBuilder::fileHeader("/", S_IFDIR | 0755);
        std::memset(root.h_filename, 0, sizeof root.h_filename);
        std::strcpy(root.h_filename, c.name);
        root.h_namesize = static_cast<uint32_t>(std::strlen(c.name) + 1);
        if (c.osType) root.h_ostype = c.osType;
        s.item("/").header(root).eof();
        s.item("/src").header(StreamBuilder::fileHeader("/src", S_IFDIR | 0755)).eof();
        s.item("/src/f").header(StreamBuilder::fileHeader("/src/f", S_IFREG | 0644, 5)).data("data\n").eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("store")));
        const std::string out = at("out-" + std::to_string(jobId + 1));
        ToolRun r = restore({"--dest", out, "--source", "/"});
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ("data\n", E2eReadFile(out + "/src/f"));
        const auto lines = lastResults();
        EXPECT_EQ(0u, lines.count("")) << "a line names nothing\n" << E2E_EXPLAIN(r);
        ASSERT_EQ(1u, lines.count("/")) << E2E_EXPLAIN(r);
        EXPECT_TRUE(E2eRestoredStatus(lines.at("/"))) << lines.at("/");
    }
}
