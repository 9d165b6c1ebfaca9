// Each overwrite policy of the host program against a destination that already holds the tree:
// some files changed since (older or newer than the archived copy), one removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "E2eRestoreFixture.h"
#include "FsrTestUser.h"
#include "PipelineBuffer.h"
#include "StreamBuilder.h"

namespace {

const time_t kLongAgo = 946684800;  // 2000-01-01: older than the archived copies
const time_t kFuture = 4102444800;  // 2100-01-01: newer than the archived copies

class Overwrite : public E2eRestore {
protected:
    // An exact copy of the packed tree at out/src, then changed: docs/readme.txt older,
    // docs/script.sh newer than the archive, data/odd-size.bin removed.
    void prepareExistingTree() {
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
        ToolRun cp = E2eRunProgram("/bin/cp", {"-a", at("src"), at("out/src")});
        ASSERT_EQ(0, cp.status) << cp.err;
        ASSERT_TRUE(E2eWriteWithTime(at("out/src/docs/readme.txt"), "changed, older\n", kLongAgo));
        ASSERT_TRUE(E2eWriteWithTime(at("out/src/docs/script.sh"), "changed, newer\n", kFuture));
        ASSERT_EQ(0, ::unlink(at("out/src/data/odd-size.bin").c_str()));
    }
    std::string original(const std::string& rel) { return E2eReadFile(at("src/" + rel)); }
    std::string restored(const std::string& rel) { return E2eReadFile(at("out/src/" + rel)); }
    bool exists(const std::string& rel) { return ::access(at("out/src/" + rel).c_str(), F_OK) == 0; }
};
class OverwriteWriters : public E2eWithWriters<Overwrite> {};
E2E_WITH_AND_WITHOUT_WRITERS(OverwriteWriters);

TEST_P(OverwriteWriters, EachPolicyDecidesPerItem) {
    struct Case {
        const char* policy;
        bool olderReplaced;    // the file changed to an older time gets the archived copy
        bool newerReplaced;    // the file changed to a newer time gets the archived copy
        bool missingRestored;  // the removed file comes back
    } cases[] = {
        {"always", true, true, true},
        {"newer", true, false, true},
        {"never", false, false, true},
        {"existing", true, true, false},
    };
    makeTree("sample", "src");
    pack({at("src")});
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("policy ") + k.policy + ", " + writersTrace(writers()));
        prepareExistingTree();
        if (HasFatalFailure()) return;
        ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse", "--overwrite", k.policy});
        // Skipped items are not failures.
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(k.olderReplaced, restored("docs/readme.txt") == original("docs/readme.txt"));
        EXPECT_EQ(k.newerReplaced, restored("docs/script.sh") == original("docs/script.sh"));
        EXPECT_EQ(k.missingRestored, exists("data/odd-size.bin"));
        if (k.missingRestored) {
            EXPECT_EQ(original("data/odd-size.bin"), restored("data/odd-size.bin"));
        }
        // Untouched items are equal to the source whatever the policy.
        ToolRun c = compare(at("src"), at("out/src"), {"--only", "links", "--only", "meta", "--only", "special"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// Under "never" every item kept as it was says so in its result line, whoever wrote it: the
// pipeline thread or a small-file writer.
TEST_P(OverwriteWriters, EveryItemNeverOverwrittenSaysWhyItWasSkipped) {
    makeTree("small", "src", {"--files", "40", "--size", "512"});
    pack({at("src")});
    ASSERT_EQ(0, restore({"--dest", at("out"), "--source", at("src") + ":2"}).status);
    {
        ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "never"}, false);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        std::ifstream in(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
        size_t skipped = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 2, "4 ") != 0) continue;
            ++skipped;
            EXPECT_NE(std::string::npos, line.find("It exists there, and the job does not overwrite existing items."))
                << line;
        }
        EXPECT_EQ(42u, skipped) << r.out;  // the 40 files and the 2 folders the policy keeps
    }
}

// Every name of a hard-linked file is an item of its own and the job's policy decides for each:
// a name holding the user's own file keeps it under "never" (the name is skipped), and a name that
// is missing under "existing" is neither restored nor left behind, whichever form the archive gives
// the group in (one carrier item listing every name, or a first member whose later names follow).
// No name is linked to the user's file: where the first member of a group is kept, the content has
// no place of the job's own, and the later names are skipped.
TEST_P(OverwriteWriters, EachNameOfAHardLinkedFileFollowsThePolicy) {
    struct Case {
        const char* policy;
        const char* planted;  // the name that holds the user's own older file
        const char* missing;  // the name that is missing at the destination
        bool plantedKept;     // the user's file is left as it was
        bool missingMade;     // the missing name is restored (carrier form)
        bool groupMissingMade;
    } cases[] = {
        {"never", "b", "a", true, true, true},       {"never", "a", "b", true, true, false},
        {"existing", "b", "a", false, false, false}, {"existing", "a", "b", false, false, false},
        {"newer", "b", "a", false, true, true},
    };
    // The carrier form, as the archive writer packs a linked file.
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    { std::ofstream(at("src/a")) << "archived\n"; }
    ASSERT_EQ(0, ::link(at("src/a").c_str(), at("src/b").c_str()));
    pack({at("src")});
    // The group form: the first member carries the data, the later name follows in a pre-header.
    ASSERT_EQ(0, ::mkdir(at("groupstore").c_str(), 0700));
    {
        StreamBuilder s(1);
        s.item("/src/a").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a");
        RKFileHeader h = StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 9);
        h.h_nlink = 2;
        s.header(h).data("archived\n").eof();
        s.item("/src/next").preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/b");
        s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("groupstore")));
    }
    const std::pair<std::string, std::string> stores[] = {{"store", at("src") + ":2"}, {"groupstore", "/src:0"}};
    for (const auto& store : stores)
        for (const auto& k : cases) {
            SCOPED_TRACE(store.first + ", policy " + k.policy + ", planted " + k.planted + ", " +
                         writersTrace(writers()));
            const bool missingMade = store.first == "store" ? k.missingMade : k.groupMissingMade;
            const std::string out = at("out");
            std::error_code ec;
            std::filesystem::remove_all(out, ec);
            ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
            ASSERT_EQ(0, ::mkdir((out + "/src").c_str(), 0755));
            const std::string planted = out + "/src/" + k.planted;
            const std::string missing = out + "/src/" + k.missing;
            ASSERT_TRUE(E2eWriteWithTime(planted, "mine\n", kLongAgo));
            std::vector<std::string> args =
                restoreArgs({"--dest", out, "--source", store.second, "--overwrite", k.policy});
            args[1] = at(store.first);
            ToolRun r = E2eRun("fsr-restore", args);
            expectBystandersUnchanged();
            ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);
            const auto lines = lastResults();
            auto restoredName = [&](const std::string& p) {
                auto it = lines.find(p);
                return it != lines.end() && E2eRestoredStatus(it->second);
            };
            EXPECT_EQ(k.plantedKept, E2eReadFile(planted) == "mine\n") << E2E_EXPLAIN(r);
            EXPECT_EQ(!k.plantedKept, restoredName(planted)) << E2E_EXPLAIN(r);
            EXPECT_EQ(missingMade, ::access(missing.c_str(), F_OK) == 0) << E2E_EXPLAIN(r);
            EXPECT_EQ(missingMade, restoredName(missing)) << E2E_EXPLAIN(r);
            if (missingMade) {
                EXPECT_EQ("archived\n", E2eReadFile(missing));
            }
            if (!k.plantedKept) {
                EXPECT_EQ("archived\n", E2eReadFile(planted));
            }
            struct stat p, m;
            if (k.plantedKept && ::lstat(planted.c_str(), &p) == 0 && ::lstat(missing.c_str(), &m) == 0) {
                EXPECT_NE(p.st_ino, m.st_ino) << "the user's file was linked into the group";
            }
        }
}

// A stub's copy (named by a pre-header after the stub) settles its name as a further name of a
// hard-link group does: the policy of the copy's name decides, and it is made only from the stub
// this job put in place; the stub itself follows the policy as any file does.
TEST_P(OverwriteWriters, AStubCopyFollowsThePolicyOfItsNameAndCopiesOnlyTheStubTheJobRestored) {
    enum There { kNothing, kOlder, kNewer };
    struct Case {
        const char* what;
        const char* policy;
        There stub, copy;  // what the user has at the stub's and at the copy's name
        bool stubRestored, copyRestored;
    } cases[] = {
        {"never: the user's stub and the user's own file at the copy", "never", kNewer, kNewer, false, false},
        {"never: the user's stub, nothing at the copy", "never", kNewer, kNothing, false, false},
        {"newer: the user's newer stub, nothing at the copy", "newer", kNewer, kNothing, false, false},
        {"newer: the user's newer stub, an older file at the copy", "newer", kNewer, kOlder, false, false},
        {"newer: an older stub, a newer file at the copy", "newer", kOlder, kNewer, true, false},
        {"newer: an older stub, an older file at the copy", "newer", kOlder, kOlder, true, true},
        {"newer: nothing at either name", "newer", kNothing, kNothing, true, true},
        {"always: the user's newer stub and newer file at the copy", "always", kNewer, kNewer, true, true},
    };
    const std::string archived = "archived stub\n";
    {
        StreamBuilder s(1);
        s.item("/src/stub").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME, 0, "/src/stub");
        s.header(StreamBuilder::fileHeader("/src/stub", S_IFREG | 0644, archived.size())).data(archived).eof();
        s.item("/src/next").preHeader(FSR_PREHDR_TAKE_NAME, 0, "/src/copy");
        s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("store")));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + writersTrace(writers()));
        const std::string out = at("out");
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        ASSERT_TRUE(std::filesystem::create_directories(out + "/src", ec));
        const std::string stub = out + "/src/stub", copy = out + "/src/copy";
        const auto plant = [](const std::string& p, There t, const char* text) {
            return t == kNothing || E2eWriteWithTime(p, text, t == kOlder ? kLongAgo : kFuture);
        };
        ASSERT_TRUE(plant(stub, c.stub, "user's stub\n"));
        ASSERT_TRUE(plant(copy, c.copy, "user's own file\n"));
        ToolRun r = restore({"--dest", out, "--source", "/src:0", "--overwrite", c.policy});
        ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);
        const auto lines = lastResults();
        const auto reported = [&](const std::string& p) {
            auto it = lines.find(p);
            if (it == lines.end()) it = lines.find(p + " DATA");
            return it != lines.end() && E2eRestoredStatus(it->second);
        };
        EXPECT_EQ(c.stubRestored, reported(stub)) << E2E_EXPLAIN(r);
        EXPECT_EQ(c.copyRestored, reported(copy)) << E2E_EXPLAIN(r);
        if (c.stubRestored) {
            EXPECT_EQ(archived, E2eReadFile(stub));
        } else if (c.stub != kNothing) {
            EXPECT_EQ("user's stub\n", E2eReadFile(stub)) << "the user's stub was replaced";
        }
        if (c.copyRestored) {
            EXPECT_EQ(archived, E2eReadFile(copy));
        } else if (c.copy != kNothing) {
            EXPECT_EQ("user's own file\n", E2eReadFile(copy)) << "the copy's name lost the user's file";
        } else {
            EXPECT_NE(0, ::access(copy.c_str(), F_OK)) << "a copy was made of a stub the job did not restore";
        }
    }
}

// A FIFO or device item takes over a node of its own kind (a device: of the same number) at its
// name as it stands; anything else there follows the job's policy as a file would: an older item
// is replaced under "newer" and anything under "always", while an item not older under "newer",
// and every item under "never", is skipped with its cause and left exactly as it was (owner, mode,
// kind, device number, contents).
TEST_P(OverwriteWriters, AFifoOrDeviceFollowsThePolicyOverAnItemOfAnotherKind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes and to give a file to another user";
    FsrTestUser account("fsrnode", {});
    ASSERT_TRUE(account.made()) << account.error();
    const dev_t null = makedev(1, 3), zero = makedev(1, 5);
    enum Planted { DEVICE_SAME, DEVICE_OTHER, USER_FILE };
    struct Case {
        const char* what;
        const char* policy;
        const char* item;  // "fifo" or "dev" (a character device of the null device's number); "old-"
                           // before it: archived long before anything planted
        Planted planted;
        bool restored;  // the item is at the name as archived and reported restored; else skipped
    } cases[] = {
        {"a FIFO over an older device node, newer", "newer", "fifo", DEVICE_OTHER, true},
        {"a device over an older device of another number, newer", "newer", "dev", DEVICE_OTHER, true},
        {"a device over the same device, newer", "newer", "dev", DEVICE_SAME, true},
        {"a FIFO over a user's older file, newer", "newer", "fifo", USER_FILE, true},
        {"an old FIFO over a user's file, newer", "newer", "old-fifo", USER_FILE, false},
        {"an old device over a device of another number, newer", "newer", "old-dev", DEVICE_OTHER, false},
        {"a FIFO over a user's file, never", "never", "fifo", USER_FILE, false},
        {"a FIFO over a user's file, always", "always", "fifo", USER_FILE, true},
        {"a device over a user's file, always", "always", "dev", USER_FILE, true},
        {"a device over a device of another number, always", "always", "dev", DEVICE_OTHER, true},
    };
    ASSERT_EQ(0, ::mkdir(at("nodestore").c_str(), 0700));
    {
        StreamBuilder s(1);
        for (const char* prefix : {"", "old-"}) {
            RKFileHeader fifo = StreamBuilder::fileHeader("/src/" + std::string(prefix) + "fifo", S_IFIFO | 0640);
            RKFileHeader dev = StreamBuilder::fileHeader("/src/" + std::string(prefix) + "dev", S_IFCHR | 0640);
            dev.h_rdev = static_cast<uint32_t>(null);
            // Newer than anything planted, or older than all of it.
            fifo.h_mtime = dev.h_mtime = fifo.h_ctime = dev.h_ctime = *prefix ? 1000 : 4102444800;
            s.item(fifo.h_filename).header(fifo).eof();
            s.item(dev.h_filename).header(dev).eof();
        }
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("nodestore")));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + writersTrace(writers()));
        const std::string out = at("nodes");
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        ASSERT_TRUE(std::filesystem::create_directories(out + "/src"));
        const std::string name = out + "/src/" + c.item;
        if (c.planted == USER_FILE) {
            ASSERT_TRUE(E2eWriteWithTime(name, "the user's own\n", kLongAgo));
            ASSERT_EQ(0, ::chown(name.c_str(), account.uid(), account.gid()));
            ASSERT_EQ(0, ::chmod(name.c_str(), 0600));
        } else {
            ASSERT_EQ(0, ::mknod(name.c_str(), S_IFCHR | 0600, c.planted == DEVICE_SAME ? null : zero));
        }
        struct stat before;
        ASSERT_EQ(0, ::lstat(name.c_str(), &before));
        std::vector<std::string> args = restoreArgs(
            {"--dest", out, "--source", "/src:0", "--overwrite", c.policy, "--item", "/src/" + std::string(c.item)});
        args[1] = at("nodestore");
        ToolRun r = E2eRun("fsr-restore", args);
        expectBystandersUnchanged();
        ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);
        // Restored or skipped, the job is a success.
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        const auto lines = lastResults();
        auto it = lines.find(name);
        ASSERT_NE(it, lines.end()) << E2E_EXPLAIN(r);
        EXPECT_EQ(c.restored, E2eRestoredStatus(it->second)) << E2E_EXPLAIN(r);
        struct stat after;
        ASSERT_EQ(0, ::lstat(name.c_str(), &after));
        if (c.restored) {
            const bool fifo = std::string(c.item).find("fifo") != std::string::npos;
            EXPECT_EQ(fifo ? S_IFIFO : S_IFCHR, after.st_mode & S_IFMT);
            if (!fifo) {
                EXPECT_EQ(null, after.st_rdev);
            }
            EXPECT_EQ(0640u, after.st_mode & 07777);
            EXPECT_EQ(1000u, after.st_uid);
        } else {
            EXPECT_EQ(4, it->second) << "not reported as skipped\n" << r.out;
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(before.st_uid, after.st_uid);
            EXPECT_EQ(before.st_rdev, after.st_rdev);
            EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
            if (c.planted == USER_FILE) {
                EXPECT_EQ("the user's own\n", E2eReadFile(name));
            }
        }
    }
}
}  // namespace

namespace {

// An item that cannot be restored makes the job a partial success: exit status 1, the item named
// in the summary, every other item restored.
TEST_F(Overwrite, AnItemThatFailsMakesThePartialSuccessStatus) {
    makeTree("sample", "src");
    pack({at("src")});
    // A folder that is not empty where the archive has a regular file: it cannot be replaced.
    ASSERT_TRUE(std::filesystem::create_directories(at("out/src/docs/readme.txt/inside")));
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse", "--overwrite", "always"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore finished with failures")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("docs/readme.txt")) << r.out;
    ToolRun c = compare(at("src"), at("out/src"), {"--only", "data", "--only", "links", "--only", "meta"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
}

// A symbolic link that replaces a folder under unconditional overwrite takes the folder with
// everything below it, but never what another file system mounted there holds: the item fails
// with that cause and the folder keeps everything.
TEST_F(Overwrite, ALinkReplacingAFolderNeverEmptiesAFileSystemMountedInIt) {
    inPrivateMounts([&] {
        StreamBuilder s(1);
        s.item("/src/name").header(StreamBuilder::fileHeader("/src/name", S_IFLNK | 0777, 6)).data("target").eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("store")));
        struct Case {
            const char* mountAt;  // below the destination; "" for none
        } cases[] = {{""}, {"name"}, {"name/deep"}};
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("mount at ") + c.mountAt);
            const std::string dest = "out" + std::to_string(++n);
            ASSERT_EQ(0, ::mkdir(at(dest).c_str(), 0755));
            const std::string mountAt = dest + "/" + c.mountAt;
            if (*c.mountAt) {
                std::error_code ec;
                std::filesystem::create_directories(std::filesystem::path(at(mountAt)).parent_path(), ec);
                ASSERT_FALSE(ec) << ec.message();
                ASSERT_TRUE(mountTmpfs(mountAt, "1m"));
            }
            ASSERT_TRUE(std::filesystem::create_directories(at(dest + "/name/deep/inner")));
            std::ofstream(at(dest + "/name/own.txt")) << "own\n";
            std::ofstream(at(dest + "/name/deep/inner/mounted.txt")) << "mounted\n";

            ToolRun r = restore({"--dest", at(dest), "--source", "/src:1", "--overwrite", "always"});
            if (!*c.mountAt) {
                EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
                EXPECT_TRUE(FsrIsLinkTo(at(dest + "/name"), "target"));
                continue;
            }
            // The job's one item failed: a failed job.
            EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("Another file system is mounted in the folder at its name"))
                << r.out;
            EXPECT_TRUE(FsrHasKind(at(dest + "/name"), S_IFDIR));
            EXPECT_EQ("mounted\n", E2eReadFile(at(dest + "/name/deep/inner/mounted.txt")));
            EXPECT_EQ("own\n", E2eReadFile(at(dest + "/name/own.txt")));
        }
    });
}

// A folder already at an item's name is its owner's: under a policy that keeps what it finds
// (never; newer where the folder is not older than the archived one) the restore descends into it
// but leaves its owner, mode and times as they were; a policy that replaces gives it the archive's.
TEST_F(Overwrite, AFolderThePolicyKeepsKeepsItsOwnerModeAndTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of another owner need root";
    const time_t kArchived = 1500000000;
    ASSERT_TRUE(std::filesystem::create_directories(at("src/docs/sub")));
    std::ofstream(at("src/docs/a.txt")) << "archived a\n";
    std::ofstream(at("src/docs/sub/b.txt")) << "archived b\n";
    ASSERT_EQ(0, ::chmod(at("src/docs").c_str(), 0755));
    const struct timespec archivedTimes[2] = {{kArchived, 0}, {kArchived, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/docs/a.txt").c_str(), archivedTimes, 0));
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/docs").c_str(), archivedTimes, 0));
    pack({at("src")});
    struct Case {
        const char* policy;
        time_t folderTime;  // of the folder found at docs
        bool kept;
    } cases[] = {
        {"never", kLongAgo, true},
        {"newer", kFuture, true},
        {"newer", kLongAgo, false},
        {"always", kFuture, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.policy) + (k.folderTime == kFuture ? ", folder newer" : ", folder older"));
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        // The folder as its owner has it: another user's, private, with a.txt and an empty sub.
        ASSERT_TRUE(std::filesystem::create_directories(at("out/src/docs/sub")));
        // As new as the archived a.txt and of its length, whatever second the test runs in.
        std::ofstream(at("out/src/docs/a.txt")) << "local aaaa\n";
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("out/src/docs/a.txt").c_str(), archivedTimes, 0));
        ASSERT_EQ(0, ::chown(at("out/src/docs").c_str(), 4321, 4321));
        ASSERT_EQ(0, ::chmod(at("out/src/docs").c_str(), 0700));
        const struct timespec found[2] = {{k.folderTime, 0}, {k.folderTime, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("out/src/docs").c_str(), found, 0));

        ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", k.policy});
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at("out/src/docs").c_str(), &st));
        EXPECT_EQ(k.kept ? 4321u : 0u, st.st_uid);
        EXPECT_EQ(k.kept ? 4321u : 0u, st.st_gid);
        EXPECT_TRUE(FsrHasMode(at("out/src/docs"), k.kept ? 0700u : 0755u));
        EXPECT_EQ(k.kept ? k.folderTime : kArchived, st.st_mtime);
        // The restore went on below it as the policy says.
        EXPECT_EQ("archived b\n", E2eReadFile(at("out/src/docs/sub/b.txt")));
        // a.txt on disk is as new as the archived one: only "always" replaces it.
        EXPECT_EQ(std::string(std::string(k.policy) == "always" ? "archived a\n" : "local aaaa\n"),
                  E2eReadFile(at("out/src/docs/a.txt")));
    }
}

TEST(HostProgram, WrongArgumentsAndAMissingStoreAreTold) {
    std::string why;
    if (!E2eToolsRunnable(&why)) GTEST_SKIP() << why;
    EXPECT_EQ(0, E2eRun("fsr-restore", {"--help"}).status);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                                {"--store"},
                                                {"--store", "/tmp", "--overwrite", "sometimes"},
                                                {"--store", "/tmp", "--dest", "relative"},
                                                {"--store", "/tmp", "--strip", "x"},
                                                {"--colour"}}) {
        ToolRun r = E2eRun("fsr-restore", bad);
        EXPECT_EQ(3, r.status) << r.err;
    }
    ToolRun r = E2eRun("fsr-restore",
                       {"--store", "/nonexistent/store", "--in-place", "--results", "/tmp/fsr-no-store-results"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.out.find("  reason:    cannot read the archive store")) << r.out << r.err;
    std::error_code ec;
    std::filesystem::remove_all("/tmp/fsr-no-store-results", ec);
}

}  // namespace
