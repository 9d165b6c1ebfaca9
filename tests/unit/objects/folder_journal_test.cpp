// The on-disk record of a job's folders: a later job knows the folders of a run that never reached
// its end, as long as only that run's own writes moved their times, and keeps no record longer
// than it serves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#ifdef FSR_HAVE_LIBACL
#include <sys/acl.h>
#endif
#include <sys/xattr.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "FsrPrivateMounts.h"
#include "FsrScratch.h"
#include "events/CLogWriterInterface.h"
#include "objects/FsrFolderJournal.h"

namespace {

using Earlier = FsrFolderJournal::Earlier;

class FolderJournal : public FsrScratchTest {
protected:
    std::string agent() const { return scratch.path("agent"); }
    std::string records() const { return scratch.path("agent/RestoreRestart/Folders"); }

    struct stat statOf(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(scratch.path(rel).c_str(), &st)) << rel;
        return st;
    }
    void open(FsrFolderJournal& j) const {
        std::string why;
        ASSERT_TRUE(j.open(agent(), &why)) << why;
    }
    std::vector<std::string> recordFiles() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(records().c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    // The folder's modification time moved by somebody else, after every stamp of the run.
    void touchLater(const std::string& rel) const {
        const struct timespec t[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, scratch.path(rel).c_str(), t, 0));
    }
    // A rerun that ends as killed leaves its own record beside the one it read: gone, for the next.
    void removeRecordsBut(const std::string& kept) const {
        for (const std::string& f : recordFiles()) {
            if (f != kept) {
                ASSERT_EQ(0, ::unlink((records() + "/" + f).c_str()));
            }
        }
    }
    // An item written in the folder: entered, a file made, left.
    static void writeItemIn(FsrFolderJournal& j, const std::string& folder, const char* leaf, bool leave = true) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        FsrFolderJournal::Entered entered;
        j.enter(fd, entered);
        EXPECT_TRUE(entered.held);
        const int f = ::openat(fd, leaf, O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(f, 0);
        ::close(f);
        if (leave) j.leave(entered);
        ::close(fd);
    }
};

TEST_F(FolderJournal, ARerunKnowsTheFoldersOfARunThatNeverEndedUnlessSomebodyElseChangedThem) {
    // Somebody else's later work: a later modification time, the owner's chmod, an ACL entry.
    enum Change { kNone, kTouched, kChmod, kAcl };
    struct Case {
        const char* folder;
        bool made;
        bool busyAtTheEnd;  // an item was being written in it when the run ended
        Change changedSince;
        bool replacedSince;  // another folder at the name now
        Earlier expected;
        bool knownWithoutAcl = false;  // recorded as having no ACL without reading it (one the job made)
    } cases[] = {
        {"made", true, false, kNone, false, Earlier::Made},
        {"taken", false, false, kNone, false, Earlier::Taken},
        {"made-changed", true, false, kTouched, false, Earlier::Changed},
        {"taken-changed", false, false, kTouched, false, Earlier::None},
        {"made-chmod", true, false, kChmod, false, Earlier::Changed},
        {"taken-chmod", false, false, kChmod, false, Earlier::None},
        {"made-acl", true, false, kAcl, false, Earlier::Changed},
        {"busy", true, true, kNone, false, Earlier::Made},
        // Its last write has no time on record, but its owner, mode and ACL do: what the run left.
        {"busy-chmod", true, true, kChmod, false, Earlier::Changed},
        {"busy-acl", true, true, kAcl, false, Earlier::Changed},
        {"busy-taken-chmod", false, true, kChmod, false, Earlier::Changed},
        {"replaced", true, false, kNone, true, Earlier::None},
        // Its ACL known to be none: the record tells it as a read of none would, and a later one.
        {"made-known", true, false, kNone, false, Earlier::Made, true},
        {"made-known-acl", true, false, kAcl, false, Earlier::Changed, true},
    };
    {
        FsrFolderJournal run;
        open(run);
        for (const Case& c : cases) {
            ASSERT_TRUE(scratch.mkdirs(c.folder, 0755));
            const int fd = ::open(scratch.path(c.folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            run.noteFolder(statOf(c.folder), c.made, fd, nullptr, c.knownWithoutAcl);
            ::close(fd);
            writeItemIn(run, scratch.path(c.folder), "f1");
            if (c.busyAtTheEnd) writeItemIn(run, scratch.path(c.folder), "f2", false);
        }
        // A folder the run never recorded is none of its business.
        ASSERT_TRUE(scratch.mkdirs("other", 0755));
        run.close();  // ends as a killed run does: no restore end
    }
    for (const Case& c : cases) {
        if (c.changedSince == kTouched) touchLater(c.folder);
        if (c.changedSince == kChmod) {
            ASSERT_EQ(0, ::chmod(scratch.path(c.folder).c_str(), 0700));
        }
        if (c.changedSince == kAcl) {
#ifdef FSR_HAVE_LIBACL
            acl_t acl = acl_from_text("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x");
            ASSERT_NE(nullptr, acl);
            EXPECT_EQ(0, acl_set_file(scratch.path(c.folder).c_str(), ACL_TYPE_ACCESS, acl));
            acl_free(acl);
#else
            // No libacl on this build: the kernel's own little-endian form of the same entries.
            const unsigned char raw[] = {2,    0, 0, 0,                           // version
                                         1,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,   // u::rwx
                                         2,    0, 5, 0, 0xfe, 0xff, 0,    0,      // u:65534:r-x
                                         4,    0, 5, 0, 0xff, 0xff, 0xff, 0xff,   // g::r-x
                                         0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,   // m::r-x
                                         0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};  // o::r-x
            EXPECT_EQ(0, ::setxattr(scratch.path(c.folder).c_str(), "system.posix_acl_access", raw, sizeof raw, 0));
#endif
        }
        if (c.replacedSince) {
            ASSERT_EQ(0,
                      ::rename(scratch.path(c.folder).c_str(), scratch.path(std::string(c.folder) + ".old").c_str()));
            ASSERT_TRUE(scratch.mkdirs(c.folder, 0755));
        }
    }
    FsrFolderJournal rerun;
    open(rerun);
    for (const Case& c : cases) {
        const int fd = ::open(scratch.path(c.folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.expected, rerun.earlierRun(statOf(c.folder), nullptr, fd)) << c.folder;
        ::close(fd);
    }
    EXPECT_EQ(Earlier::None, rerun.earlierRun(statOf("other")));
}

// A folder a run found and wrote in before its item came (a later hard-link name linked into it):
// a rerun judges it by the times that run found it with, not by that run's writes. One that run
// went on to restore as an item is its own; one somebody else changed since is neither; of two
// runs that wrote in it, the earlier's times are the owner's.
TEST_F(FolderJournal, ARerunKnowsTheTimesAFolderHadBeforeARunWroteInItBeforeItsItem) {
    struct Case {
        const char* folder;
        bool restoredAsItem;
        bool changedSince;
        bool writtenAgain;  // a second killed run wrote in it too
        Earlier expected;
    } cases[] = {
        {"found", false, false, false, Earlier::Found},
        {"found-restored", true, false, false, Earlier::Taken},
        {"found-changed", false, true, false, Earlier::None},
        {"found-twice", false, false, true, Earlier::Found},
    };
    const struct timespec owners[2] = {{0, UTIME_OMIT}, {1000, 500}};
    for (const Case& c : cases) {
        ASSERT_TRUE(scratch.mkdirs(c.folder, 0755));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, scratch.path(c.folder).c_str(), owners, 0));
    }
    std::vector<struct stat> asFound;
    for (const Case& c : cases) asFound.push_back(statOf(c.folder));
    for (int run = 0; run < 2; ++run) {
        FsrFolderJournal killed;
        open(killed);
        for (const Case& c : cases) {
            if (run == 1 && !c.writtenAgain) continue;
            const uint64_t writes = killed.written().upTo;
            killed.noteFoundEarly(statOf(c.folder));
            // Its times as found, its record and what it is left as go to the file in one write.
            EXPECT_EQ(writes + 1, killed.written().upTo) << c.folder;
            writeItemIn(killed, scratch.path(c.folder), run == 0 ? "f1" : "f2");
            if (c.restoredAsItem) killed.noteFolder(statOf(c.folder), false);
        }
        // The run leaves the folder it wrote in last: its record is settled once it enters another.
        ASSERT_TRUE(scratch.mkdirs("last", 0755));
        killed.noteFolder(statOf("last"), true);
        writeItemIn(killed, scratch.path("last"), run == 0 ? "f1" : "f2");
        killed.close();  // ends as a killed run does
    }
    for (const Case& c : cases)
        if (c.changedSince) touchLater(c.folder);
    FsrFolderJournal rerun;
    open(rerun);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        FsrFolderJournal::FoundTimes found;
        EXPECT_EQ(c.expected, rerun.earlierRun(statOf(c.folder), &found)) << c.folder;
        if (c.expected != Earlier::Found) continue;
        EXPECT_EQ(1000, found.mtime.tv_sec) << c.folder;
        EXPECT_EQ(500, found.mtime.tv_nsec) << c.folder;
        EXPECT_EQ(asFound[i].st_ctim.tv_sec, found.ctime.tv_sec) << c.folder;
        EXPECT_EQ(asFound[i].st_ctim.tv_nsec, found.ctime.tv_nsec) << c.folder;
    }
    rerun.complete();
}

// A file written in place: a run that ended while it wrote it leaves it known as cut, whatever
// time the cut left on it; one it finished, and one it never recorded, are none of a rerun's
// business.
TEST_F(FolderJournal, ARerunKnowsAFileARunWasWritingInPlaceWhenItEnded) {
    struct Case {
        const char* file;
        bool noted;
        bool finished;
        Earlier expected;
    } cases[] = {
        {"cut", true, false, Earlier::Made},
        {"whole", true, true, Earlier::None},
        {"never-noted", false, false, Earlier::None},
    };
    {
        FsrFolderJournal run;
        open(run);
        for (const Case& c : cases) {
            std::ofstream(scratch.path(c.file)) << "older";
            if (c.noted) run.noteFileInPlace(statOf(c.file));
            std::ofstream(scratch.path(c.file)) << "written later than any stamp";
            if (c.finished) run.fileWritten(statOf(c.file));
        }
        run.close();  // ends as a killed run does
    }
    for (const Case& c : cases) touchLater(c.file);
    FsrFolderJournal rerun;
    open(rerun);
    for (const Case& c : cases) EXPECT_EQ(c.expected, rerun.earlierRun(statOf(c.file))) << c.file;
    rerun.complete();
    EXPECT_TRUE(recordFiles().empty()) << "the record of the met file outlived the rerun";
}

TEST_F(FolderJournal, ARunningJobsRecordIsNotTakenOverAndASettledOneKeepsOnlyWhatWasNotMet) {
    ASSERT_TRUE(scratch.mkdirs("a", 0755));
    ASSERT_TRUE(scratch.mkdirs("b", 0755));
    FsrFolderJournal first;
    open(first);
    first.noteFolder(statOf("a"), true);
    first.noteFolder(statOf("b"), false);
    {
        FsrFolderJournal beside;  // a job that runs beside the first one
        open(beside);
        EXPECT_EQ(Earlier::None, beside.earlierRun(statOf("a")));
        beside.complete();
    }
    first.close();
    EXPECT_EQ(1u, recordFiles().size());
    {
        FsrFolderJournal second;
        open(second);
        EXPECT_EQ(Earlier::Made, second.earlierRun(statOf("a")));
        second.complete();
    }
    // The second job met a, not b: the first run's record keeps b alone.
    EXPECT_EQ(1u, recordFiles().size());
    {
        FsrFolderJournal third;
        open(third);
        EXPECT_EQ(Earlier::None, third.earlierRun(statOf("a")));
        EXPECT_EQ(Earlier::Taken, third.earlierRun(statOf("b")));
        third.complete();
    }
    EXPECT_TRUE(recordFiles().empty());
    // A job killed while it used an earlier run's record leaves it for the next one.
    {
        FsrFolderJournal killed;
        open(killed);
        killed.noteFolder(statOf("a"), true);
        killed.close();
    }
    {
        FsrFolderJournal next;
        open(next);
        EXPECT_EQ(Earlier::Made, next.earlierRun(statOf("a")));
        next.close();
    }
    EXPECT_EQ(2u, recordFiles().size()) << "the killed job's record and the one that took it over";
}

// A folder an earlier run made and the rerun removed (one left at a staged name) has served: the
// record goes with the rerun's end. A folder that run found is not its own to remove.
TEST_F(FolderJournal, AFolderOfAnEarlierRunThatTheRerunRemovedSettlesItsRecord) {
    ASSERT_TRUE(scratch.mkdirs("staged", 0700));
    ASSERT_TRUE(scratch.mkdirs("found", 0755));
    const struct stat staged = statOf("staged");
    {
        FsrFolderJournal killed;
        open(killed);
        killed.noteMadeEarly(staged);
        killed.noteFoundEarly(statOf("found"));
        killed.close();
    }
    FsrFolderJournal rerun;
    open(rerun);
    EXPECT_TRUE(rerun.madeByEarlierRun(staged));
    EXPECT_FALSE(rerun.madeByEarlierRun(statOf("found")));
    EXPECT_EQ(Earlier::Found, rerun.earlierRun(statOf("found")));
    ASSERT_EQ(0, ::rmdir(scratch.path("staged").c_str()));
    rerun.gone(staged);
    rerun.complete();
    EXPECT_EQ(std::vector<std::string>{}, recordFiles());
}

// The mark of a folder being written in, as beforeNameIn takes it before a name is given there.
FsrFolderJournal::Entered markOf(const struct stat& st) {
    FsrFolderJournal::Entered e;
    e.held = true;
    e.dev = static_cast<uint64_t>(st.st_dev);
    e.ino = static_cast<uint64_t>(st.st_ino);
    return e;
}

// A chain of folders the job makes, each in the one before, below a folder it found (as a deep tree
// is restored): the record is synced before the first name in the found folder, not once a level.
// A power cut and restart then keep the record as that sync left it: the later levels have no
// record, and the rerun takes them for the cut run's own all the same, as they stand in a folder it
// judged that run's. A folder somebody else made in the found folder is not that run's; nor, after
// a kill (every record there), a folder without a record in one of the run's.
TEST_F(FolderJournal, AChainOfNewFoldersCostsOneSyncAndTheRerunAfterARestartTakesItWhole) {
    ASSERT_TRUE(scratch.mkdirs("found", 0755));
    std::vector<std::string> chain;
    std::string durable;  // the record as its last sync left it
    {
        FsrFolderJournal killed;
        open(killed);
        killed.noteFoundEarly(statOf("found"));
        std::string above = "found";
        int syncs = 0;
        for (int level = 0; level < 12; ++level) {
            const std::string rel = above + "/l" + std::to_string(level);
            ASSERT_EQ(0, ::mkdir(scratch.path(rel).c_str(), 0700));
            const struct stat aboveSt = statOf(above);
            killed.noteMadeEarly(statOf(rel), &aboveSt);
            killed.beforeNameIn(markOf(aboveSt));
            if (!killed.written().pending) {
                ++syncs;
                ASSERT_EQ(1u, recordFiles().size());
                durable = FsrReadFile(records() + "/" + recordFiles()[0]);
            }
            chain.push_back(rel);
            above = rel;
        }
        EXPECT_EQ(1, syncs) << "the record was synced level by level";
        killed.close();
    }
    ASSERT_EQ(1u, recordFiles().size());
    const std::string killedName = recordFiles()[0];
    ASSERT_TRUE(scratch.mkdirs("found/other", 0755));
    std::vector<FsrFolderJournal::Record> recs;
    int64_t begun = 0;
    ASSERT_TRUE(FsrFolderJournal::parse(durable, recs, &begun));
    ASSERT_FALSE(recs.empty());
    ASSERT_EQ(FsrFolderJournal::kRunOn, recs[0].flags);
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "after a kill");
        // What the cut left: the record as its sync made it durable, written in another boot.
        if (restart) recs[0].dev ^= 1;
        {
            std::ofstream cut(records() + "/" + killedName, std::ios::binary | std::ios::trunc);
            cut << FsrFolderJournal::encode(recs, begun);
        }
        FsrFolderJournal rerun;
        open(rerun);
        EXPECT_EQ(Earlier::Found, rerun.earlierRun(statOf("found")));
        std::string above = "found";
        for (const std::string& rel : chain) {
            const struct stat aboveSt = statOf(above);
            const Earlier expected = restart || rel == chain.front() ? Earlier::Made : Earlier::None;
            EXPECT_EQ(expected, rerun.earlierRun(statOf(rel), nullptr, -1, &aboveSt)) << rel;
            above = rel;
        }
        const struct stat found = statOf("found");
        EXPECT_EQ(Earlier::None, rerun.earlierRun(statOf("found/other"), nullptr, -1, &found));
        rerun.close();
        removeRecordsBut(killedName);
    }
}

// A folder the job comes back to (its next subfolder, after the items of the one before) is marked
// as being written in again without a sync: its first record was synced, and a rerun after a
// restart takes it as being written in anyway. A rerun after a kill reads every write: the folder
// the job left is settled there, so that somebody else's later change to it still tells. After a
// restart (another boot, or the record's disk mounted again), a folder the run settled and somebody
// changed since is taken as that run's: its mark again may not have reached the disk.
TEST_F(FolderJournal, AFolderTheJobComesBackToCostsNoSyncAgainAndARerunTellsAKillFromARestart) {
    for (const char* f : {"found", "found/p", "found/side"}) ASSERT_TRUE(scratch.mkdirs(f, 0755));
    {
        FsrFolderJournal killed;
        open(killed);
        const struct stat found = statOf("found");
        killed.noteFoundEarly(found);
        // The stream's order: side's items, then p's, then p's subfolders' one after the other.
        for (const char* f : {"found/side", "found/p"}) {
            killed.noteMadeEarly(statOf(f), &found);
            killed.beforeNameIn(markOf(found));
            writeItemIn(killed, scratch.path(f), "f");
        }
        const struct stat p = statOf("found/p");
        for (const char* f : {"found/p/c1", "found/p/c2", "found/p/c3"}) {
            ASSERT_TRUE(scratch.mkdirs(f, 0755));
            killed.noteMadeEarly(statOf(f), &p);
            ASSERT_TRUE(killed.written().pending);
            killed.beforeNameIn(markOf(p));
            // The first name in p makes its record durable.
            if (std::string(f) != "found/p/c1") {
                EXPECT_TRUE(killed.written().pending) << f << ": the record was synced again for a name in found/p";
            }
            writeItemIn(killed, scratch.path(f), "g");
        }
        killed.close();
    }
    ASSERT_EQ(1u, recordFiles().size());
    const std::string killedName = recordFiles()[0], file = records() + "/" + killedName;
    touchLater("found/side");
    touchLater("found/p");
    // Where the run ran: its boot's id, then the mount of the record's folder.
    std::vector<FsrFolderJournal::Record> recs;
    ASSERT_TRUE(FsrFolderJournal::parse(FsrReadFile(file), recs));
    ASSERT_FALSE(recs.empty());
    ASSERT_EQ(FsrFolderJournal::kRunOn, recs[0].flags);
    const struct {
        const char* what;
        uint64_t bootBit, mountBit;
        Earlier expected;
    } rows[] = {{"after a kill", 0, 0, Earlier::Changed},
                {"after a restart", 1, 0, Earlier::Made},
                {"with the disk mounted again", 0, 1, Earlier::Made}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<FsrFolderJournal::Record> moved = recs;
        moved[0].dev ^= row.bootBit;
        moved[0].stampNs ^= static_cast<int64_t>(row.mountBit);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << FsrFolderJournal::encode(moved, 0);
        }
        FsrFolderJournal rerun;
        open(rerun);
        EXPECT_EQ(row.expected, rerun.earlierRun(statOf("found/side")));
        EXPECT_EQ(row.expected, rerun.earlierRun(statOf("found/p")));
        rerun.close();
        removeRecordsBut(killedName);
    }
}

TEST_F(FolderJournal, ARunThatRestoresAnEarlierRunsFolderSettlesItsRecord) {
    ASSERT_TRUE(scratch.mkdirs("a", 0755));
    {
        FsrFolderJournal killed;
        open(killed);
        killed.noteFolder(statOf("a"), true);
        killed.close();
    }
    ASSERT_EQ(1u, recordFiles().size());
    // An overwriting rerun restores the folder without asking what the earlier run left.
    FsrFolderJournal rerun;
    open(rerun);
    rerun.noteFolder(statOf("a"), false);
    rerun.complete();
    EXPECT_EQ(std::vector<std::string>{}, recordFiles());
}

TEST_F(FolderJournal, FilesOfTheRecordsFolderThatAreNoRecordsAreRemovedAndOthersLeftAlone) {
    ASSERT_TRUE(scratch.mkdirs("agent/RestoreRestart/Folders", 0700));
    // The pid of a process that is gone.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(gone, ::waitpid(gone, nullptr, 0));
    const std::string beingMade = "folders." + std::to_string(::getpid()) + ".made";
    { std::ofstream(records() + "/folders." + std::to_string(gone) + ".garbage") << "not a record"; }
    { std::ofstream(records() + "/folders." + std::to_string(gone) + ".empty"); }
    // Empty, unlocked, of a process that lives: a job's record before its lock (left alone).
    { std::ofstream(records() + "/" + beingMade); }
    { std::ofstream(records() + "/notes") << "somebody's"; }
    FsrFolderJournal j;
    open(j);
    j.complete();
    std::vector<std::string> left = recordFiles();
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{beingMade, "notes"}), left);
}

// A file of another file system mounted at a record's name (one that reads as a record naming a
// folder) is neither believed, nor emptied, nor removed.
TEST_F(FolderJournal, ARecordMountedFromAnotherFileSystemIsLeftAlone) {
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        scratch.root(),
        [&] {
            if (!scratch.mkdirs("folder", 0755) || !scratch.mkdirs("agent/RestoreRestart/Folders", 0700) ||
                !scratch.mkdirs("outside", 0700) ||
                ::mount("tmpfs", scratch.path("outside").c_str(), "tmpfs", 0, nullptr) != 0)
                return 2;
            const struct stat folder = statOf("folder");
            FsrFolderJournal::Record rec;
            rec.dev = folder.st_dev;
            rec.ino = folder.st_ino;
            rec.flags = FsrFolderJournal::kMade | FsrFolderJournal::kBusy;
            const std::string bytes = FsrFolderJournal::encode({rec});
            const std::string mounted = records() + "/folders.9.mounted";
            if (!scratch.writeFile("outside/record", bytes) ||
                !scratch.writeFile("agent/RestoreRestart/Folders/folders.9.mounted", "") ||
                ::mount(scratch.path("outside/record").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 2;
            int failed = 0;
            {
                FsrFolderJournal j;
                std::string openWhy;
                if (!j.open(agent(), &openWhy)) return 3;
                if (j.earlierRun(folder) != Earlier::None) failed |= 4;
                j.complete();
            }
            if (scratch.readFile("outside/record") != bytes) failed |= 8;
            if (FsrReadFile(mounted) != bytes) failed |= 16;
            return failed;
        },
        &why);
    if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
    EXPECT_EQ(0, rc) << "2: set-up failed; 3: no record opened; 4: the mounted record was believed; 8, 16: it "
                        "was changed or removed";
}

// A killed run's record serves only while a later job could use it: the next job that opens the
// records' folder removes it once every tree it restored into is gone (nothing at the path, or
// another folder there) or once it is older than the bound; a record whose tree stands, or that a
// live job holds, stays.
TEST_F(FolderJournal, AKilledRunsRecordIsRemovedOnceNoLaterJobCouldUseIt) {
    // kLive: removed while the run still lives.
    // kFileThere: the tree moved away and a file put at its name.
    enum Then { kStands, kRemoved, kReplaced, kLive, kFileThere };
    struct Case {
        const char* name;
        Then then;
        int64_t begunNs;  // a record written by hand with this header time; -1: by a run
        bool kept;
    } cases[] = {
        {"stands", kStands, -1, true},
        {"removed", kRemoved, -1, false},
        {"replaced", kReplaced, -1, false},
        {"live", kLive, -1, true},
        {"file-there", kFileThere, -1, true},
        {"old", kStands, 1000000000, false},
        // A record of an older run has no header time: the file's own time stands in.
        {"old-format", kStands, 0, false},
    };
    const struct timespec longAgo[2] = {{1000, 0}, {1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string agentDir = scratch.path(std::string("agent-") + c.name);
        const std::string folders = agentDir + "/RestoreRestart/Folders";
        // A tree whose path takes several records, and a folder the run made in it.
        const std::string tree = std::string("tree-") + c.name + "-with-a-name-longer-than-one-record";
        ASSERT_TRUE(scratch.mkdirs(tree + "/made", 0755));
        const struct stat made = statOf(tree + "/made");
        FsrFolderJournal killed;
        std::string why;
        if (c.begunNs < 0) {
            ASSERT_TRUE(killed.open(agentDir, &why)) << why;
            ASSERT_TRUE(killed.noteTree(scratch.path(tree), statOf(tree)));
            killed.noteFolder(made, true);
            if (c.then != kLive) killed.close();  // ends as a killed run does
        } else {
            FsrFolderJournal::Tree t;
            t.dev = statOf(tree).st_dev;
            t.ino = statOf(tree).st_ino;
            t.path = scratch.path(tree);
            std::vector<FsrFolderJournal::Record> records = FsrFolderJournal::treeRecords(t);
            records.push_back({static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino),
                               FsrFolderJournal::nowNs(), FsrFolderJournal::kMade});
            ASSERT_TRUE(scratch.mkdirs((std::string("agent-") + c.name + "/RestoreRestart/Folders").c_str(), 0700));
            const std::string file = folders + "/folders.1.byhand";
            { std::ofstream(file) << FsrFolderJournal::encode(records, c.begunNs); }
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), longAgo, 0));
        }
        std::vector<std::string> before;
        if (DIR* d = ::opendir(folders.c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') before.push_back(e->d_name);
            ::closedir(d);
        }
        ASSERT_EQ(1u, before.size());
        if (c.then != kStands) {
            ASSERT_EQ(0, ::rename(scratch.path(tree).c_str(), scratch.path(tree + ".aside").c_str()));
            if (c.then == kReplaced) {
                ASSERT_TRUE(scratch.mkdirs(tree, 0755));
            }
            if (c.then == kFileThere) {
                ASSERT_TRUE(scratch.writeFile(tree, "a file"));
            }
        }
        FsrFolderJournal next;
        ASSERT_TRUE(next.open(agentDir, &why)) << why;
        EXPECT_EQ(c.kept, ::access((folders + "/" + before[0]).c_str(), F_OK) == 0);
        if (c.then == kStands && c.kept) {
            EXPECT_EQ(Earlier::Made, next.earlierRun(made));
        }
        next.close();
        killed.close();
    }
}

TEST_F(FolderJournal, RecordsAreReadBackAsWrittenAndAnythingElseIsRefused) {
    std::vector<FsrFolderJournal::Record> in(2);
    in[0] = {0x0102030405060708ULL, 42, 1700000000123456789LL, FsrFolderJournal::kMade};
    in[1] = {7, 0xfffffffffffffff0ULL, 5, FsrFolderJournal::kBusy};
    const std::string bytes = FsrFolderJournal::encode(in, 1700000000000000007LL);
    ASSERT_EQ(FsrFolderJournal::kHeaderBytes + 2 * FsrFolderJournal::kRecordBytes, bytes.size());
    EXPECT_EQ('\x01', bytes[FsrFolderJournal::kHeaderBytes]) << "big-endian on every host";
    std::vector<FsrFolderJournal::Record> out;
    int64_t begun = 0;
    ASSERT_TRUE(FsrFolderJournal::parse(bytes, out, &begun));
    EXPECT_EQ(1700000000000000007LL, begun);
    ASSERT_EQ(2u, out.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(in[i].dev, out[i].dev);
        EXPECT_EQ(in[i].ino, out[i].ino);
        EXPECT_EQ(in[i].stampNs, out[i].stampNs);
        EXPECT_EQ(in[i].flags, out[i].flags);
    }
    std::string zeroRecord = FsrFolderJournal::encode(in);
    zeroRecord.replace(FsrFolderJournal::kHeaderBytes, FsrFolderJournal::kRecordBytes,
                       std::string(FsrFolderJournal::kRecordBytes, '\0'));
    ASSERT_TRUE(FsrFolderJournal::parse(zeroRecord, out));
    EXPECT_EQ(1u, out.size()) << "a record never written is no folder";
    std::string badMagic = bytes;
    badMagic[0] = 'X';
    for (const std::string& bad : {bytes.substr(0, 10), badMagic}) EXPECT_FALSE(FsrFolderJournal::parse(bad, out));
    // One damaged byte (flags or padding no job writes): the records before it still serve.
    struct Damage {
        size_t at;  // the byte after the header
        long record;
    };
    for (const Damage& d : {Damage{26, 0}, Damage{FsrFolderJournal::kRecordBytes + 26, 1},
                            Damage{FsrFolderJournal::kRecordBytes + 30, 1}}) {
        std::string damaged = bytes;
        damaged[FsrFolderJournal::kHeaderBytes + d.at] = static_cast<char>(128);
        long at = -1;
        ASSERT_TRUE(FsrFolderJournal::parse(damaged, out, nullptr, &at)) << d.at;
        EXPECT_EQ(d.record, at) << d.at;
        ASSERT_EQ(static_cast<size_t>(d.record), out.size()) << d.at;
        if (d.record > 0) {
            EXPECT_EQ(in[0].ino, out[0].ino);
        }
    }
    // A record a cut left short is read as far as its records are whole.
    ASSERT_TRUE(FsrFolderJournal::parse(bytes.substr(0, bytes.size() - 1), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(in[0].ino, out[0].ino);
    ASSERT_TRUE(FsrFolderJournal::parse(bytes.substr(0, FsrFolderJournal::kHeaderBytes + 5), out));
    EXPECT_TRUE(out.empty());
}

// A power cut leaves a record as far as it reached the disk: its whole records serve the rerun,
// and one with no whole header (nothing of it reached the disk) is removed and said so.
TEST_F(FolderJournal, ARecordACutLeftShortServesAsFarAsItIsWholeAndAnEmptyOneIsRemovedAndSaid) {
    ASSERT_TRUE(scratch.mkdirs("agent/RestoreRestart/Folders", 0700));
    ASSERT_TRUE(scratch.mkdirs("log", 0755));
    ASSERT_TRUE(scratch.mkdirs("made", 0755));
    const struct stat made = statOf("made");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(gone, ::waitpid(gone, nullptr, 0));
    const std::string prefix = records() + "/folders." + std::to_string(gone);
    FsrFolderJournal::Record rec{static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino),
                                 FsrFolderJournal::nowNs(), FsrFolderJournal::kMade | FsrFolderJournal::kBusy};
    const std::string whole = FsrFolderJournal::encode({rec, rec});
    { std::ofstream(prefix + ".short") << whole.substr(0, whole.size() - 7); }
    { std::ofstream(prefix + ".empty"); }
    { std::ofstream(prefix + ".torn") << whole.substr(0, 9); }
    // A record damaged in its second entry: the first still serves, and the damage is said.
    ASSERT_TRUE(scratch.mkdirs("made2", 0755));
    const struct stat made2 = statOf("made2");
    FsrFolderJournal::Record rec2 = rec;
    rec2.dev = static_cast<uint64_t>(made2.st_dev);
    rec2.ino = static_cast<uint64_t>(made2.st_ino);
    std::string damaged = FsrFolderJournal::encode({rec2, rec});
    damaged[FsrFolderJournal::kHeaderBytes + FsrFolderJournal::kRecordBytes + 29] = 'x';
    { std::ofstream(prefix + ".damaged") << damaged; }
    CLogWriterInterface::setLogDirectory(scratch.path("log"));
    {
        FsrFolderJournal j;
        open(j);
        EXPECT_EQ(Earlier::Made, j.earlierRun(made));
        EXPECT_EQ(Earlier::Made, j.earlierRun(made2));
        j.close();
    }
    CLogWriterInterface::setLogDirectory("");
    std::vector<std::string> left = recordFiles();
    EXPECT_EQ(1, std::count(left.begin(), left.end(), "folders." + std::to_string(gone) + ".short"));
    EXPECT_EQ(1, std::count(left.begin(), left.end(), "folders." + std::to_string(gone) + ".damaged"));
    EXPECT_EQ(0, std::count(left.begin(), left.end(), "folders." + std::to_string(gone) + ".empty"));
    EXPECT_EQ(0, std::count(left.begin(), left.end(), "folders." + std::to_string(gone) + ".torn"));
    const std::string log = FsrReadFile(scratch.path("log/hbcl.log"));
    for (const char* name : {".empty]", ".torn]"})
        EXPECT_NE(std::string::npos, log.find(std::string("folders.") + std::to_string(gone) + name +
                                              " of a run that did not end removed: empty or cut short"))
            << name << "\n"
            << log;
    EXPECT_NE(std::string::npos, log.find(".damaged] of a run that did not end is damaged at entry 1: the 1 entries "
                                          "before it serve"))
        << log;
}

// A write of the record that fails is kept for the job's summary, and what the job notes meanwhile
// is recorded as soon as the file can be written again: a rerun after a kill knows those folders.
TEST_F(FolderJournal, FoldersNotedWhileTheRecordCannotBeWrittenAreRecordedOnceItCan) {
    for (const char* f : {"a", "b", "c"}) ASSERT_TRUE(scratch.mkdirs(f, 0755));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct stat st;
        FsrFolderJournal j;
        std::string why;
        if (!j.open(agent(), &why) || ::lstat(scratch.path("a").c_str(), &st) != 0) ::_exit(1);
        j.noteMadeEarly(st);
        // The record's file may grow no further: the next entry cannot be written.
        struct stat rec;
        const std::vector<std::string> files = recordFiles();
        if (files.size() != 1 || ::stat((records() + "/" + files[0]).c_str(), &rec) != 0) ::_exit(2);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
        const rlim_t was = lim.rlim_cur;
        lim.rlim_cur = static_cast<rlim_t>(rec.st_size);
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0 || ::lstat(scratch.path("b").c_str(), &st) != 0) ::_exit(4);
        j.noteMadeEarly(st);
        lim.rlim_cur = was;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(5);
        if (j.writeFailure().find("cannot be written") == std::string::npos) ::_exit(6);
        if (::lstat(scratch.path("c").c_str(), &st) != 0) ::_exit(7);
        j.noteMadeEarly(st);
        ::_exit(0);  // killed: its record stays as the disk has it
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the step of the child that failed";
    FsrFolderJournal rerun;
    open(rerun);
    for (const char* f : {"a", "b", "c"}) EXPECT_EQ(Earlier::Made, rerun.earlierRun(statOf(f))) << f;
    rerun.complete();
}

// A killed run's record stays while the disk its tree is on is not mounted (the folder above the
// tree is then on another file system), and serves the rerun once the disk is back.
TEST_F(FolderJournal, AKilledRunsRecordIsKeptWhileItsTreesDiskIsNotMounted) {
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        scratch.root(),
        [&] {
            // The disk: a file system of its own, mounted at media (a bind of it, so that it can
            // be taken away and brought back with the same folders).
            if (!scratch.mkdirs("disk", 0755) || !scratch.mkdirs("media", 0755) ||
                ::mount("tmpfs", scratch.path("disk").c_str(), "tmpfs", 0, nullptr) != 0 ||
                !scratch.mkdirs("disk/tree/made", 0755) ||
                ::mount(scratch.path("disk").c_str(), scratch.path("media").c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 2;
            const struct stat made = statOf("media/tree/made");
            {
                FsrFolderJournal killed;
                std::string openWhy;
                if (!killed.open(agent(), &openWhy) ||
                    !killed.noteTree(scratch.path("media/tree"), statOf("media/tree")))
                    return 3;
                killed.noteFolder(made, true);
                killed.close();  // ends as a killed run does
            }
            if (recordFiles().size() != 1) return 3;
            const std::string record = recordFiles()[0];
            if (::umount(scratch.path("media").c_str()) != 0) return 2;
            int failed = 0;
            {
                FsrFolderJournal meanwhile;
                std::string openWhy;
                if (!meanwhile.open(agent(), &openWhy)) return 3;
                meanwhile.complete();
            }
            if (::access((records() + "/" + record).c_str(), F_OK) != 0) failed |= 4;
            if (::mount(scratch.path("disk").c_str(), scratch.path("media").c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 2;
            {
                FsrFolderJournal rerun;
                std::string openWhy;
                if (!rerun.open(agent(), &openWhy)) return 3;
                if (rerun.earlierRun(made) != Earlier::Made) failed |= 8;
                rerun.close();
            }
            return failed;
        },
        &why);
    if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
    EXPECT_EQ(0, rc) << "2: set-up failed; 3: no record made; 4: the record was removed while the disk was away; 8: "
                        "the rerun did not know the folder";
}

}  // namespace
