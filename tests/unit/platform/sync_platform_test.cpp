// The sync platform stand-ins: the sync job table read by the path mapper, and the lock folder of
// the named (cross-process) lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "sync/CSyncRestorePathMapper.h"
#include "sync/SXSyncMisc.h"
#include "threads/HbNamedMutex.h"

namespace {

// Each test builds a settings file whose [Sync] sJobTable names sync.tab in a scratch tree, writes
// that table, then has a CSyncRestorePathMapper for job 42 read it in InitSyncRestore(). SetUp()
// only names the table, so a test must call writeTable() before it initialises a mapper. The
// settings file is set process-wide, which is why TearDown() clears it for the tests that follow.
// InitSyncRestore() answers 0 for a listed job, 1 for one the table does not list and -1 for a
// refusal.
class SyncTable : public ::testing::Test {
protected:
    void SetUp() override { useTable(tree.path("sync.tab")); }
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }

    // Settings naming the table at path ("" names none).
    void useTable(const std::string& path) {
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
        ASSERT_TRUE(tree.writeFile("settings", path.empty() ? "" : "[Sync]\nsJobTable=" + path + "\n", 0600));
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    void writeTable(const std::string& text, unsigned mode = 0600) {
        ASSERT_TRUE(tree.writeFile("sync.tab", text, mode));
        // Sets the exact mode whatever the umask or an earlier sync.tab left, since the refusal
        // tests depend on bits such as 0620.
        ASSERT_EQ(::chmod(tree.path("sync.tab").c_str(), mode), 0);
    }
    FsrTempTree tree;
};

const char* kJob = "job 42 \"/srv/sync\" 1700000000 1 1000 100\n";

}  // namespace

TEST_F(SyncTable, MappedJobAnswersItsPathsOwnersAndFlags) {
    writeTable(std::string("# sync jobs\n\n") + kJob +
               "map 42 \"/home/u/sync/\" \"/srv/sync/u\"\n"
               "map 42 \"/home/u/skip\" \"\"\n"
               "owner 42 \"/srv/sync/u/shared\" 2000 200\n"
               "job 7 \"/elsewhere\" 0 0 0 0\n"
               "map 7 \"/x\" \"/etc\"\n"  // another job's records are not this job's concern
               "some line that is no record\n");
    CSyncRestorePathMapper m(42);
    ASSERT_EQ(m.InitSyncRestore(), 0) << m.getLastError();
    EXPECT_TRUE(m.ShouldPreserveModifiedFiles());
    EXPECT_EQ(m.GetLastSyncBackupTime(), 1700000000UL);
    EXPECT_EQ(m.GetSyncFolder(), "/srv/sync");
    EXPECT_EQ(m.InitMappedFileRestore(), 0);
    ASSERT_EQ(m.GetMappedPaths().size(), 2u);
    // The table has "/home/u/sync/"; the trailing slash is dropped when the record is read.
    EXPECT_EQ(m.GetMappedPaths()[0].source, "/home/u/sync");
    EXPECT_EQ(m.GetMappedPaths()[0].destination, "/srv/sync/u");
    // An empty destination is accepted and kept as a mapping, unlike an empty source, which
    // refuses the job.
    EXPECT_EQ(m.GetMappedPaths()[1].destination, "");
    EXPECT_EQ(m.InitSrcPath("/home/u/sync/"), "/home/u/sync");

    // An owner record covers its path and what lies below it, matched by whole path components:
    // "/srv/sync/u/sharedother" begins with the same characters as "/srv/sync/u/shared" but still
    // gets the job's 1000/100.
    struct {
        const char* path;
        uint32_t uid, gid;
    } owners[] = {
        {"/srv/sync/u/shared", 2000, 200},
        {"/srv/sync/u/shared/deeper/x", 2000, 200},
        {"/srv/sync/u/sharedother", 1000, 100},
        {"/srv/sync/u", 1000, 100},
        {"", 1000, 100},
    };
    for (const auto& o : owners) {
        UserGroupID ids;
        ASSERT_TRUE(m.GetUserAndGroupIDForPath(o.path, ids)) << o.path;
        EXPECT_EQ(ids.getUID(), o.uid) << o.path;
        EXPECT_EQ(ids.getGID(), o.gid) << o.path;
    }
}

TEST_F(SyncTable, JobsTheTableDoesNotListAreNoSyncRestores) {
    struct {
        const char* name;
        bool setting;
        bool file;
        const char* text;
    } cases[] = {
        {"no setting", false, false, ""},
        {"no table file yet", true, false, ""},
        {"other jobs only", true, true, "job 7 \"/srv\" 0 0 0 0\nmap 7 \"/a\" \"/srv/a\"\n"},
        {"empty table", true, true, "# nothing\n"},
    };
    // The table is unlinked at the start of each round, so a case without a file does not depend
    // on what ran before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(tree.path("sync.tab").c_str());
        useTable(c.setting ? tree.path("sync.tab") : "");
        if (c.file) writeTable(c.text);
        CSyncRestorePathMapper m(42);
        // 1 rather than -1: an unlisted job is an ordinary restore, not an error, even when the
        // setting or the file is absent.
        EXPECT_EQ(m.InitSyncRestore(), 1);
        EXPECT_FALSE(m.ShouldPreserveModifiedFiles());
        UserGroupID ids;
        EXPECT_FALSE(m.GetUserAndGroupIDForPath("/srv/sync/x", ids));
        EXPECT_EQ(m.InitMappedFileRestore(), -1);
    }
}

// A record of the job that could send data, or owners, outside its sync folder refuses the job.
TEST_F(SyncTable, HostileRecordsRefuseTheJob) {
    // Each record breaks one rule. "/srv/syncX/u" passes a plain prefix test against "/srv/sync"
    // but is a sibling folder; 4294967295 is the 32-bit form of -1, which chown() takes as "leave
    // unchanged"; 0x10 shows that ids must be decimal.
    const char* records[] = {
        "map 42 \"/home/u\" \"/etc\"\n",
        "map 42 \"/home/u\" \"/srv/syncX/u\"\n",
        "map 42 \"/home/u\" \"/srv/sync/../../etc\"\n",
        "map 42 \"/home/u\" \"/srv/sync/./u\"\n",
        "map 42 \"/home/u\" \"/srv/sync//u\"\n",
        "map 42 \"/home/u\" \"srv/sync/u\"\n",
        "map 42 \"/home/../u\" \"/srv/sync/u\"\n",
        "map 42 \"\" \"/srv/sync/u\"\n",
        "map 42 \"/home/u\"\n",
        "owner 42 \"/etc\" 0 0\n",
        "owner 42 \"/srv/sync/u\" 4294967295 0\n",
        "owner 42 \"/srv/sync/u\" -1 0\n",
        "owner 42 \"/srv/sync/u\" 0x10 0\n",
        "job 42 \"/other\" 0 0 0 0\n",  // a second job record
    };
    for (const char* r : records) {
        SCOPED_TRACE(r);
        writeTable(std::string(kJob) + r);
        CSyncRestorePathMapper m(42);
        EXPECT_EQ(m.InitSyncRestore(), -1);
        EXPECT_NE(m.getLastError().find("line 2"), std::string::npos) << m.getLastError();
        EXPECT_TRUE(m.GetMappedPaths().empty());
    }
    // In order: a relative folder, one with "..", a time that is no number, a flag other than 0 or
    // 1, and a missing gid.
    const char* jobs[] = {
        "job 42 \"srv/sync\" 0 1 0 0\n",   "job 42 \"/srv/../etc\" 0 1 0 0\n", "job 42 \"/srv/sync\" soon 1 0 0\n",
        "job 42 \"/srv/sync\" 0 2 0 0\n",  "job 42 \"/srv/sync\" 0 1 0\n",
        "map 42 \"/a\" \"/srv/sync/a\"\n",  // records of a job without its job record
    };
    for (const char* j : jobs) {
        SCOPED_TRACE(j);
        writeTable(j);
        CSyncRestorePathMapper m(42);
        EXPECT_EQ(m.InitSyncRestore(), -1);
    }
    // Control characters cannot hide in a path; the line is not read as a record at all.
    writeTable(std::string(kJob) + "map 42 \"/home/u\" \"/srv/sync/\x1b[2Ju\"\n");
    CSyncRestorePathMapper m(42);
    EXPECT_EQ(m.InitSyncRestore(), 0);
    EXPECT_TRUE(m.GetMappedPaths().empty());
}

TEST_F(SyncTable, UntrustedTableFileIsRefused) {
    writeTable(kJob, 0620);
    CSyncRestorePathMapper groupWritable(42);
    EXPECT_EQ(groupWritable.InitSyncRestore(), -1);

    writeTable(kJob, 0602);
    CSyncRestorePathMapper otherWritable(42);
    EXPECT_EQ(otherWritable.InitSyncRestore(), -1);

    // This user's own link in its own folder leads to its table; one in a folder anybody may write
    // could be anybody's.
    writeTable(kJob, 0600);
    ASSERT_TRUE(tree.symlink(tree.path("sync.tab"), "link.tab"));
    useTable(tree.path("link.tab"));
    CSyncRestorePathMapper viaOwnLink(42);
    EXPECT_EQ(viaOwnLink.InitSyncRestore(), 0);
    ASSERT_EQ(::mkdir(tree.path("open").c_str(), 0777), 0);
    // mkdir() is subject to the umask: under 022 the folder would end up 0755, and the link in it
    // would no longer be in a folder others can write.
    ASSERT_EQ(::chmod(tree.path("open").c_str(), 0777), 0);
    ASSERT_TRUE(tree.symlink(tree.path("sync.tab"), "open/link.tab"));
    useTable(tree.path("open/link.tab"));
    CSyncRestorePathMapper viaLink(42);
    // The target is the same 0600 table that was accepted through link.tab, so only the folder
    // holding the link can cause this refusal.
    EXPECT_EQ(viaLink.InitSyncRestore(), -1);

    // The skip comes last so that the mode and link checks above run for every user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the table to another user";
    useTable(tree.path("sync.tab"));
    ASSERT_EQ(::chown(tree.path("sync.tab").c_str(), 65534, 65534), 0);
    CSyncRestorePathMapper foreign(42);
    EXPECT_EQ(foreign.InitSyncRestore(), -1);
}

TEST(SyncLockFolder, MissingFolderIsMadePrivateAndUntrustedOnesAreRefused) {
    FsrTempTree tree;
    const std::string made = tree.path("locks");
    {
        HbNamedMutex m(SXSyncMisc::syncSubClientMutexName(0).c_str(), made.c_str());
        ASSERT_TRUE(m.isValid()) << m.getLastError();
        EXPECT_TRUE(FsrHasKind(made, S_IFDIR));
        EXPECT_TRUE(FsrHasMode(made, 0700u));
        // The lock file is the mutex name plus ".lock" inside the folder.
        EXPECT_EQ(m.path(), made + "/fsrSyncScan_0.lock");
    }
    ASSERT_TRUE(tree.mkdirs("open", 0777));
    ASSERT_TRUE(tree.mkdirs("groupw", 0770));
    // The link leads to the 0700 folder accepted above, so it is refused for being a link, not for
    // its target.
    ASSERT_TRUE(tree.symlink(made, "linked"));
    ASSERT_TRUE(tree.writeFile("plainfile", "x"));
    // Only the last component of a lock folder is created: "missing/parent" fails because
    // "missing" does not exist.
    for (const char* dir : {"open", "groupw", "linked", "plainfile", "missing/parent"}) {
        SCOPED_TRACE(dir);
        HbNamedMutex m("x", tree.path(dir).c_str());
        EXPECT_FALSE(m.isValid());
        EXPECT_FALSE(m.lock(0));
        ASSERT_NE(m.getLastError(), nullptr);
    }
    // lstat() would also find a dangling link left under that name.
    struct stat st;
    EXPECT_NE(::lstat(tree.path("open/x.lock").c_str(), &st), 0);  // nothing made in a refused folder

    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    ASSERT_TRUE(tree.mkdirs("foreign", 0700));
    // The mode stays 0700, leaving the owner as the only reason to refuse.
    ASSERT_EQ(::chown(tree.path("foreign").c_str(), 65534, 65534), 0);
    HbNamedMutex foreign("x", tree.path("foreign").c_str());
    EXPECT_FALSE(foreign.isValid());
}
