// The host program and the store as a user meets them: in place only when asked for, a source
// path with nothing under it named, store files that are not regular files refused at once, and
// a pack that failed or was stopped leaving nothing a restore would take for an archive file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "E2eRestoreFixture.h"
#include "FsrTestWait.h"
#include "pipeline/ArchiveFormat.h"

extern char** environ;

namespace {

class HostStore : public E2eRestore {
protected:
    // Two small trees: one packed as archive file 1 (plain), or both interleaved (index-free).
    void makeTrees() {
        makeTree("small", "one", {"--files", "3"});
        makeTree("small", "two", {"--files", "2"});
    }
    void packInterleaved() {
        ToolRun r = E2eRun("fsr-pack",
                           {"--store", at("store"), "--archive-id", "1", "--interleave", "2", at("one"), at("two")});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    static bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
    // Starts a restore with hostArgs that draws its progress line on the terminal; the child's pid
    // (or -1) and, in outFile, the file its summary goes to (beside the job's results folder).
    pid_t startOnTerminal(const std::vector<std::string>& hostArgs, const E2eTerminal& terminal, std::string& outFile) {
        std::vector<std::string> args = restoreArgs(hostArgs);
        args.erase(std::find(args.begin(), args.end(), "--no-progress"));
        outFile = results + ".out";
        return E2eStartOnTerminal(E2eToolPath("fsr-restore"), args, terminal, outFile);
    }
};

// A file edited since the backup, with an older time than its archived copy's: a job that forgets
// --dest must not replace it. In place is a choice stated with --in-place; --dest beside it is a
// contradiction; --dest alone leaves the original tree alone.
TEST_F(HostStore, InPlaceIsAChoiceTheUserStates) {
    makeTree("small", "src", {"--files", "2"});
    pack({at("src")});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* told;   // on standard error ("" none)
        bool originalKept;  // the edited file still holds the user's edit
    } cases[] = {
        {"neither --dest nor --in-place", {"--source", at("src") + ":2"}, 3, "give --dest DIR", true},
        {"--dest and --in-place",
         {"--dest", at("out"), "--in-place", "--source", at("src") + ":2"},
         3,
         "--in-place and --dest exclude each other",
         true},
        {"--dest", {"--dest", at("out"), "--source", at("src") + ":2"}, 0, "", true},
        {"--in-place", {"--in-place", "--source", at("src")}, 0, "", false},
    };
    std::string edited;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at("src")))
        if (e.is_regular_file()) {
            edited = e.path().string();
            break;
        }
    ASSERT_FALSE(edited.empty());
    const std::string rel = edited.substr(at("src").size());
    const std::string archived = E2eReadFile(edited);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(E2eWriteWithTime(edited, "edited since the backup\n", 1000000000));
        ToolRun r = restore(c.args);
        EXPECT_EQ(c.status, r.status) << E2E_EXPLAIN(r);
        if (*c.told) {
            EXPECT_TRUE(has(r.err, c.told)) << r.err;
        }
        EXPECT_EQ(c.originalKept ? "edited since the backup\n" : archived, E2eReadFile(edited));
        if (c.status == 0 && c.originalKept) {
            EXPECT_EQ(archived, E2eReadFile(at("out/src") + rel));
        }
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
    }
}

// A mistyped source path beside a good one: the good one's items are restored, the mistyped one
// is named and the job is a partial success, on both engines.
TEST_F(HostStore, ASourcePathWithNothingUnderItIsNamed) {
    makeTrees();
    for (bool indexFree : {false, true}) {
        SCOPED_TRACE(indexFree ? "index-free" : "indexed");
        std::error_code ec;
        std::filesystem::remove_all(at("store"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        // (The index-free stream is read whole: a tree in it that no source path covers would
        // fail item by item, so it holds the one tree asked for.)
        if (indexFree) {
            ToolRun p =
                E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "2", at("one")});
            ASSERT_EQ(0, p.status) << p.out << p.err;
        } else {
            pack({at("one"), at("two")});
        }
        std::filesystem::remove_all(at("out"), ec);
        std::vector<std::string> args{"--dest", at("out"), "--source", at("one") + ":2", "--source", at("tow") + ":2"};
        if (indexFree) args.push_back("--index-free");
        ToolRun r = restore(args);
        EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, "restore finished with failures")) << r.out;
        EXPECT_TRUE(has(r.out, "  not found: " + at("tow") + " (no item of the store lies under this source path"))
            << r.out;
        EXPECT_TRUE(has(r.out, " 0 failed")) << r.out;
        EXPECT_EQ(0, compare(at("one"), at("out/one")).status);
        // The mistyped one alone: the job cannot work, and no item is touched or failed.
        std::filesystem::remove_all(at("out"), ec);
        std::vector<std::string> alone{"--dest", at("out"), "--source", at("tow") + ":2"};
        if (indexFree) alone.push_back("--index-free");
        ToolRun a = restore(alone);
        EXPECT_EQ(2, a.status) << E2E_EXPLAIN(a);
        EXPECT_TRUE(has(a.out, "  reason:    nothing in the archive store lies under the source path " + at("tow")))
            << a.out;
        EXPECT_FALSE(has(a.out, "  failed:")) << a.out;
        EXPECT_TRUE(std::filesystem::is_empty(at("out"), ec)) << "the job made something";
    }
}

// A FIFO in the place of any file of the store ends the job at once with the reason; nothing
// waits on it for ever.
TEST_F(HostStore, AStoreFileThatIsNotARegularFileIsRefusedAtOnce) {
    makeTrees();
    struct Case {
        const char* what;
        bool indexFree;
        const char* file;  // in the store, replaced by a FIFO
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"item index, subtree", false, "afile_1.fsri", {"--source", at("one") + ":2"}, "is not a regular file"},
        {"item index, selected item", false, "afile_1.fsri", {"--item", at("one")}, "is not a regular file"},
        {"item index, whole store", false, "afile_1.fsri", {}, "is not a regular file"},
        {"archive file", false, "afile_1.fsra", {"--source", at("one") + ":2"}, "is not a regular file"},
        {"table of archive files", false, "afiles.tab", {}, "is not a regular file"},
        {"member's item index, index-free", true, "afile_1.fsri", {}, "is not a regular file"},
        {"chunk file, index-free", true, "afile_3.fsra", {}, "is not a regular file"},
        {"interleave plan", true, "interleave.plan", {}, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(at("store"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        if (c.indexFree)
            packInterleaved();
        else
            pack({at("one")});
        ASSERT_EQ(0, ::unlink(at(std::string("store/") + c.file).c_str()));
        ASSERT_EQ(0, ::mkfifo(at(std::string("store/") + c.file).c_str(), 0600));
        std::vector<std::string> args{"--dest", at("out")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.indexFree) args.push_back("--index-free");
        ToolRun r = E2eRun("fsr-restore", restoreArgs(args), 60);
        expectBystandersUnchanged();
        ASSERT_NE(-1, r.status) << "the job waited on the FIFO\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, c.reason) || has(r.err, c.reason)) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out + r.err, c.file)) << E2E_EXPLAIN(r);
        // Standard output is a pipe here: the failure reaches standard error too.
        EXPECT_TRUE(has(r.err, "restore failed\n  reason:    ")) << r.err;
    }
}

// The summary as a user reads it: a job that cannot work says so on standard error as well when
// standard output is not a terminal; a name that is not UTF-8 is shown escaped; a failed item's
// line says its status in words. A job that only partly failed writes no failure to standard
// error.
TEST_F(HostStore, TheSummarySpeaksInWordsAndText) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/caf\xe9")) << "latin-1 name\n";
    std::ofstream(at("src/plain")) << "plain\n";
    pack({at("src")});
    std::ofstream(at("a-file")) << "a file\n";
    // A folder that is not empty where the archive has a file: that item fails.
    ASSERT_TRUE(std::filesystem::create_directories(at("out/src/caf\xe9/inside")));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;  // a line of the summary
        const char* err;  // on standard error ("" nothing of the summary)
    } cases[] = {
        {"a job that cannot work",
         {"--dest", at("a-file"), "--source", at("src") + ":2"},
         2,
         "restore failed\n  reason:    the destination ",
         "restore failed\n  reason:    the destination "},
        {"a partial success",
         {"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "always"},
         1,
         "  failed:    " + at("out/src/caf\\351") + " (failed) [ ",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = restore(c.args, false);
        EXPECT_EQ(c.status, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, c.out)) << r.out;
        if (*c.err) {
            EXPECT_TRUE(has(r.err, c.err)) << r.err;
        } else {
            EXPECT_FALSE(has(r.err, "restore ")) << r.err;
        }
        EXPECT_FALSE(has(r.out, "\xe9")) << r.out;
        EXPECT_FALSE(has(r.out, " DATA")) << r.out;
    }
    EXPECT_EQ("plain\n", E2eReadFile(at("out/src/plain")));
}

// A pack that fails leaves nothing in the store; what a stopped pack leaves (its temporary names)
// and an archive file not entered in the table are left alone and named, and the whole store's
// restore reads the archive files the table names.
TEST_F(HostStore, APackThatFailedOrStoppedBreaksNoLaterRestore) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    ToolRun failed = E2eRun("fsr-pack", {"--store", at("store"), at("no-such-tree")});
    EXPECT_EQ(1, failed.status) << failed.out << failed.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(at("store"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Only the store's lock, which every pack takes, is added to what the first pack made.
    EXPECT_EQ((std::vector<std::string>{"afile_1.fsra", "afile_1.fsri", "afiles.lock", "afiles.tab"}), names);

    // What a pack stopped part-way leaves, and an archive file that no table entry names.
    std::ofstream(at("store/afile_2.fsra.part")) << "cut";
    std::ofstream(at("store/afile_2.fsri.part")) << "cut";
    std::ofstream(at("store/afile_3.fsri")) << "cut";
    ToolRun r = restore({"--dest", at("out")});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    for (const char* left : {"afile_2.fsra.part", "afile_2.fsri.part", "afile_3.fsri"})
        EXPECT_TRUE(has(r.out, "  left alone: " + at(std::string("store/") + left))) << r.out;
    EXPECT_EQ(0, compare(at("src"), at("out") + at("src")).status);

    // A store whose table would refuse the entry (read only where it is no link: one put at its
    // name) is refused before anything is written in it: no archive file is named that the
    // table never lists.
    ASSERT_EQ(0, ::rename(at("store/afiles.tab").c_str(), at("table").c_str()));
    ASSERT_EQ(0, ::symlink(at("table").c_str(), at("store/afiles.tab").c_str()));
    ToolRun refused = E2eRun("fsr-pack", {"--store", at("store"), at("src")});
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    EXPECT_TRUE(has(refused.err, at("store/afiles.tab"))) << refused.err;
    ASSERT_EQ(0, ::rename(at("table").c_str(), at("store/afiles.tab").c_str()));
    for (const char* made : {"afile_4.fsra", "afile_4.fsri", "afile_4.fsra.part", "afile_4.fsri.part"})
        EXPECT_FALSE(std::filesystem::exists(at(std::string("store/") + made))) << made;

    // A pack stopped between naming its files and entering them: its files are whole and named
    // but not entered, and a restore reads the store as before and names them.
    std::filesystem::copy_file(at("store/afile_1.fsra"), at("store/afile_4.fsra"));
    std::filesystem::copy_file(at("store/afile_1.fsri"), at("store/afile_4.fsri"));
    std::error_code ec;
    std::filesystem::remove_all(at("out"), ec);
    ToolRun again = restore({"--dest", at("out")});
    EXPECT_EQ(0, again.status) << E2E_EXPLAIN(again);
    for (const char* left : {"afile_4.fsra", "afile_4.fsri"})
        EXPECT_TRUE(has(again.out, "  left alone: " + at(std::string("store/") + left))) << again.out;
    EXPECT_EQ(0, compare(at("src"), at("out") + at("src")).status);
}

// A source file that cannot be read fails the pack, named (a read error of the disk, which root
// meets too), and nothing is named or entered in the store; the same tree read well packs.
TEST_F(HostStore, ASourceFileThatCannotBeReadFailsThePack) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/file")) << "data\n";
    // The injector makes the first read below the source fail, as a bad block would.
    ToolRun unread =
        E2eRunProgram("/usr/bin/env", E2eWithInjector({"FSR_FAULT_CALL=read", "FSR_FAULT_UNDER=" + at("src"),
                                                       "FSR_FAULT_NTH=1", "FSR_FAULT_ERRNO=" + std::to_string(EIO),
                                                       E2eToolPath("fsr-pack"), "--store", at("store"), at("src")}));
    EXPECT_EQ(1, unread.status) << unread.out << unread.err;
    EXPECT_TRUE(has(unread.err, at("src/file") + ": read short at offset 0")) << unread.err;
    EXPECT_TRUE(has(unread.err, "1 source item could not be read")) << unread.err;
    for (const auto& e : std::filesystem::directory_iterator(at("store")))
        EXPECT_EQ("afiles.lock", e.path().filename().string()) << "the failed pack left it in the store";

    ToolRun packed = E2eRun("fsr-pack", {"--store", at("store"), at("src")});
    EXPECT_EQ(0, packed.status) << packed.out << packed.err;
    EXPECT_TRUE(std::filesystem::exists(at("store/afile_1.fsri")));
}

// An index entry that points at another item's record (the index itself whole): the item asked
// for fails with the cause that names both, and the other item is not restored in its place.
TEST_F(HostStore, AnIndexEntryPointingAtAnotherItemsRecordFailsThatItem) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    for (const char* n : {"a", "b", "c"}) std::ofstream(at(std::string("src/") + n)) << n << " content\n";
    pack({at("src")});
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchiveIndex(at("store/afile_1.fsri"), &id, &entries, &why)) << why;
    uint64_t bOffset = 0;
    for (const auto& e : entries)
        if (e.path == at("src/b")) bOffset = e.offset;
    ASSERT_NE(0u, bOffset);
    ArchiveIndexWriter w;
    ASSERT_TRUE(w.create(at("store/afile_1.fsri"), id));
    for (const auto& e : entries) ASSERT_TRUE(w.add(e.path == at("src/a") ? bOffset : e.offset, e.path));
    ASSERT_TRUE(w.finish());

    struct Case {
        const char* what;
        std::vector<std::string> items;
        int status;
        const char* line;
        bool cRestored;
    } cases[] = {
        {"the one item asked for",
         {at("src/a")},
         2,
         "  reason:    the item index points at other items' records: ",
         false},
        {"beside a sound item", {at("src/a"), at("src/c")}, 1, "  failed:    ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        std::vector<std::string> args{"--dest", at("out")};
        for (const auto& i : c.items) args.insert(args.end(), {"--item", i});
        ToolRun r = restore(args);
        EXPECT_EQ(c.status, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, std::string(c.line) + at("src/a") +
                                   ": the item index of archive file 1 points at the "
                                   "record of " +
                                   at("src/b")))
            << r.out;
        EXPECT_FALSE(std::filesystem::exists(at("out") + at("src/a")));
        EXPECT_FALSE(std::filesystem::exists(at("out") + at("src/b")));
        EXPECT_EQ(c.cRestored, std::filesystem::exists(at("out") + at("src/c")));
    }
}

// On a terminal the progress line says done of total, the percentage, the rate and the time left,
// and never runs wider than the terminal (its last column kept free, so that it never wraps).
TEST_F(HostStore, TheProgressLineOnATerminalFitsItsWidth) {
    makeTree("small", "src", {"--files", "30"});
    pack({at("src")});
    for (unsigned short width : {48, 100}) {
        SCOPED_TRACE(width);
        E2eTerminal terminal(width);
        ASSERT_TRUE(terminal.ok());
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        std::string outFile;
        const pid_t pid = startOnTerminal({"--dest", at("out"), "--source", at("src") + ":2"}, terminal, outFile);
        ASSERT_GT(pid, 0);
        const int status = E2eWait(pid, 300);
        terminal.closeSlave();
        const std::string shown = terminal.read();
        expectBystandersUnchanged();
        const std::string summary = E2eReadFile(outFile);
        ASSERT_EQ(0, status) << summary << shown;

        // Every line drawn fits; the last one is the job as it ended.
        std::vector<std::string> lines;
        std::string line;
        for (char ch : shown) {
            if (ch == '\r' || ch == '\n') {
                if (!line.empty()) lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        ASSERT_FALSE(lines.empty()) << shown;
        for (const std::string& l : lines) EXPECT_LT(l.size(), size_t(width)) << l;
        const size_t pos = summary.find("  items:     ");
        ASSERT_NE(std::string::npos, pos) << summary;
        const std::string items = summary.substr(pos + 13, summary.find(' ', pos + 13) - pos - 13);
        const std::string last = lines.back();
        EXPECT_EQ(0u, last.find(items + " of " + items + " items (100%), ")) << last;
        if (width >= 80) {
            EXPECT_NE(std::string::npos, last.find("/s, 0:00 left")) << last;
        }
    }
}

// While a large file is written, the progress line counts its bytes as they are written (the file
// is apart from its name until it is whole) and says no time is left only when nothing is: the
// job is held inside the file, after its first data, and the line drawn there is read.
TEST_F(HostStore, TheProgressLineCountsALargeFileAsItIsWritten) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::string big(4 << 20, '\0');
    uint32_t x = 7;
    for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::ofstream(at("src/large"), std::ios::binary) << big;
    pack({at("src")});
    holdStreamAfter(1);  // the folder; the stream holds inside the file
    E2eTerminal terminal(200);
    ASSERT_TRUE(terminal.ok());
    std::string outFile;
    const pid_t pid = startOnTerminal({"--dest", at("out"), "--source", at("src") + ":2"}, terminal, outFile);
    ASSERT_GT(pid, 0);
    const bool held = awaitHold(pid);
    // The lines drawn while the job holds inside the file; read until one counts some of its bytes
    // (or the hang bound, where the fault shows: the bytes stay at 0 B until the file is whole).
    std::string shown;
    auto drawnWithBytes = [&] {
        shown += terminal.read();
        return shown.find(" KiB, ") != std::string::npos || shown.find(" MiB, ") != std::string::npos;
    };
    // Each wait ends as the host draws its next line.
    bool counted = false;
    for (const auto end = std::chrono::steady_clock::now() + kFsrHangBound;
         held && !(counted = drawnWithBytes()) && std::chrono::steady_clock::now() < end;) {
        struct pollfd p = {terminal.master(), POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const int status = E2eWait(pid, 300);
    terminal.closeSlave();
    drawnWithBytes();
    expectBystandersUnchanged({outFile});
    EXPECT_TRUE(held) << "the job's stream never held\n" << E2eReadFile(outFile) << lastLog();
    EXPECT_EQ(2, status) << E2eReadFile(outFile);
    EXPECT_TRUE(counted) << "no line counted the bytes of the file being written:\n" << shown;
    // Items remain: no line drawn while the job held says no time is left, and once a line has
    // counted some of the file's bytes, none drawn later takes them back (a line drawn before the
    // file's first data rightly says 0 B).
    const std::string whileHeld = shown.substr(0, shown.find("stopping the job"));
    const size_t firstCounted = std::min(whileHeld.find(" KiB, "), whileHeld.find(" MiB, "));
    if (firstCounted != std::string::npos) {
        EXPECT_EQ(std::string::npos, whileHeld.find("1 of 2 items (50%), 0 B", firstCounted)) << whileHeld;
    }
    EXPECT_EQ(std::string::npos, whileHeld.find("0:00 left")) << whileHeld;
}

}  // namespace

namespace {

// A store of several backups of one tree, and another tree packed apart: without --archive-id each
// item comes from the newest archive file whose trees hold it, so an older backup's file never
// replaces the newest one's (not even with a later time) and a file deleted before the newest
// backup does not come back; the other tree is restored whole. --archive-id still picks a backup.
TEST_F(HostStore, AStoreOfSeveralBackupsRestoresTheNewestOfEachTree) {
    ASSERT_TRUE(std::filesystem::create_directories(at("tree/sub")));
    ASSERT_TRUE(std::filesystem::create_directories(at("other")));
    ASSERT_TRUE(E2eWriteWithTime(at("tree/a"), "first backup, dated later\n", 1900000000));
    std::ofstream(at("tree/gone")) << "deleted before the second backup\n";
    std::ofstream(at("tree/sub/c")) << "in both\n";
    std::ofstream(at("other/x")) << "another tree\n";
    pack({at("tree")}, 1);
    ASSERT_TRUE(E2eWriteWithTime(at("tree/a"), "second backup\n", 1600000000));
    ASSERT_EQ(0, ::unlink(at("tree/gone").c_str()));
    pack({at("tree")}, 2);
    pack({at("other")}, 3);
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* a;  // what tree/a holds after the job
        bool gone;      // tree/gone is restored
        std::vector<const char*> told;
    } cases[] = {
        {"the whole store",
         {},
         "second backup\n",
         false,
         {"  archives:  2, 3 restored whole", "  archives:  1 left out (newer archive files hold all its trees"}},
        {"a subtree", {"--source", at("tree") + ":2"}, "second backup\n", false, {"  archives:  1 left out"}},
        {"a selected item", {"--item", at("tree/a"), "--source", at("tree") + ":2"}, "second backup\n", false, {}},
        {"an older backup asked for",
         {"--archive-id", "1", "--source", at("tree") + ":2"},
         "first backup, dated later\n",
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        std::vector<std::string> args{"--dest", at("out")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.empty()) args.insert(args.end(), {"--strip", "2"});
        ToolRun r = restore(args);
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(c.a, E2eReadFile(at("out/tree/a"))) << r.out;
        EXPECT_EQ(c.gone, ::access(at("out/tree/gone").c_str(), F_OK) == 0) << r.out;
        for (const char* t : c.told) EXPECT_TRUE(has(r.out, t)) << r.out;
        if (c.args.empty()) {
            EXPECT_EQ("another tree\n", E2eReadFile(at("out/other/x")));
            EXPECT_TRUE(has(r.out, "  items:     6 restored, 0 skipped, 0 failed")) << r.out;
        }
    }
    // A damaged item index: which backup is the newest of an item cannot be told; the job says so
    // and how to go on.
    {
        std::ofstream(at("store/afile_1.fsri"), std::ios::trunc) << "not an index";
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        ToolRun r = restore({"--dest", at("out"), "--strip", "2"});
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, "  reason:    cannot read the item index of archive file 1")) << r.out;
        EXPECT_TRUE(has(r.out, "--archive-id")) << r.out;
    }
}

}  // namespace
