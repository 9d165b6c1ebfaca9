/*
 * Checks what a sync restore decides about an item's target path: keep it, move to a conflict name
 * beside it, or leave the item out. The first two tests cover building and recognising conflict
 * names as plain string work. The SyncRules tests put real files, folders, links and a lock on
 * disk, build an object from a header and a path, and read the decision from return values and
 * from _filename, which ShouldRestoreSyncItem may rewrite.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "objects/clRestorePathSafety.h"

// The marker goes before the last extension, so a.tar.gz keeps only .gz behind it; a dot in a
// folder name or at the start of .profile begins no extension. Slashes in the machine name become
// underscores, so it cannot add path components.
TEST(SyncConflictName, ExtensionFromTheLastComponentOnly) {
    struct {
        const char* path;
        const char* machine;
        const char* expect;
    } cases[] = {
        {"/data/report.txt", "m1", "/data/report.[m1].hbconflict.txt"},
        {"/data/README", "m1", "/data/README.[m1].hbconflict"},
        {"/data/release-4.2/README", "m1", "/data/release-4.2/README.[m1].hbconflict"},
        {"/data/a.tar.gz", "m1", "/data/a.tar.[m1].hbconflict.gz"},
        {"/data/.profile", "m1", "/data/.profile.[m1].hbconflict"},
        {"/data/x.txt", "evil/../../etc", "/data/x.[evil_.._.._etc].hbconflict.txt"},
        {"/data/x.txt", "", "/data/x.[].hbconflict.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(FsRestoreUnixObject::MakeConflictName(c.path, c.machine), c.expect) << c.path;
    EXPECT_EQ(FsRestoreUnixObject::MakeConflictName("/" + std::string(199, 'a'), "m"),
              "/" + std::string(199, 'a') + ".[m].hbconflict");
    // The limit is 200 characters: the path above has exactly 200 and gets a name, this one has
    // 201 and gets an empty string.
    EXPECT_EQ(FsRestoreUnixObject::MakeConflictName("/" + std::string(200, 'a'), "m"), "");
}

// A name counts when MakeConflictName could have built it for this machine. For a.b it builds
// a.[m1].hbconflict.b, so a.b.[m1].hbconflict is refused.
TEST(SyncConflictName, OnlyTheFormTheEngineMakesInTheLastNameCounts) {
    struct {
        const char* path;
        bool conflict;
    } cases[] = {
        {"/data/report.[m1].hbconflict.txt", true},
        {"/data/README.[m1].hbconflict", true},
        {"/data/.profile.[m1].hbconflict", true},
        {"/data/a.tar.[m1].hbconflict.gz", true},
        {"/data/x.[evil_.._etc].hbconflict.txt", false},  // another machine's
        {"/data/report.txt", false},
        {"/data/hbconflict-notes/plan.txt", false},
        {"/data/notes.[m1].hbconflict/plan.txt", false},  // the form in a folder's name only
        {"/data/draft.hbconflict.txt", false},
        {"/data/report.[m2].hbconflict.txt", false},
        {"/data/a.b.[m1].hbconflict", false},  // the engine would have put the marker before ".b"
        {"/data/report.[m1].hbconflict.t.xt", false},
        {"/data/[m1].hbconflict", false},
        {"/data/.[m1].hbconflict", false},  // no name before the marker
    };
    for (const auto& c : cases) EXPECT_EQ(FsRestoreUnixObject::IsConflictName(c.path, "m1"), c.conflict) << c.path;
    EXPECT_TRUE(FsRestoreUnixObject::IsConflictName("/d/x.[evil_.._etc].hbconflict.txt", "evil/../etc"));
}

namespace {
class SyncRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        ASSERT_TRUE(tree.mkdirs("d"));
        // The path guard is one instance shared by the whole process, so each test begins a job
        // here and TearDown ends it, even after a failed assertion in the test body.
        FsrRestorePathGuard::instance().beginJob("");
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }
    FsrTempTree tree;
};
}  // namespace

// 1 means the item is restored, at whatever path _filename then holds; 0 means it is left out, as
// happens to a folder that meets a plain file.
TEST_F(SyncRules, ClashesOfKindAndLocksGoToConflictNames) {
    FsrTestFactory factory(0x4);
    RKFileHeader file = FsrMakeHeader(S_IFREG | 0644, 1, 1);
    RKFileHeader dir = FsrMakeHeader(S_IFDIR | 0755, 1, 1);

    FsrTestObject missing(&file, &factory, tree.path("d/missing.txt"));
    EXPECT_EQ(missing.ShouldRestoreSyncItem(false), 1);
    EXPECT_EQ(missing._filename, tree.path("d/missing.txt"));

    ASSERT_TRUE(tree.mkdirs("d/clash.txt"));
    FsrTestObject fileOnDir(&file, &factory, tree.path("d/clash.txt"));
    EXPECT_EQ(fileOnDir.ShouldRestoreSyncItem(false), 1);
    EXPECT_EQ(fileOnDir._filename, tree.path("d/clash.[].hbconflict.txt"));

    ASSERT_TRUE(tree.writeFile("d/plain", "x"));
    FsrTestObject dirOnFile(&dir, &factory, tree.path("d/plain"));
    EXPECT_EQ(dirOnFile.ShouldRestoreSyncItem(true), 0);

    FsrTestObject unlocked(&file, &factory, tree.path("d/plain"));
    EXPECT_EQ(unlocked.ShouldRestoreSyncItem(false), 1);
    EXPECT_EQ(unlocked._filename, tree.path("d/plain"));

    // Another process holds a lock on the file.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    std::string lockedPath = tree.path("d/locked");
    ASSERT_TRUE(tree.writeFile("d/locked", "x"));
    // lockf locks belong to a process and do not block their owner, so a child has to hold this
    // one. It reports L once the lock is taken, then waits on the other pipe to keep it; _exit
    // ends the child without running on into the parent's test code.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(lockedPath.c_str(), O_RDWR);
        char c = (fd >= 0 && lockf(fd, F_LOCK, 0) == 0) ? 'L' : 'E';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    FsrTestObject locked(&file, &factory, lockedPath);
    EXPECT_EQ(locked.IsFileLocked(), 1);
    EXPECT_EQ(locked.ShouldRestoreSyncItem(false), 1);
    EXPECT_EQ(locked._filename, tree.path("d/locked.[].hbconflict"));
    // The child still holds the lock here, so the 0 below comes from the link and not from a
    // released file.
    ASSERT_EQ(::symlink(lockedPath.c_str(), tree.path("d/link-to-locked").c_str()), 0);
    FsrTestObject viaLink(&file, &factory, tree.path("d/link-to-locked"));
    EXPECT_EQ(viaLink.IsFileLocked(), 0);  // the lock test opens regular files only, never a link
    (void)!write(toChild[1], "x", 1);
    waitpid(pid, nullptr, 0);

    // A path too long for a conflict name is not restored at all.
    std::string longName = tree.path("d/") + std::string(201 - tree.path("d/").size(), 'n');
    // Padding to 201 characters puts the whole path one past the limit, and the folder created
    // there forces a conflict name that cannot be made.
    ASSERT_EQ(longName.size(), 201u);
    ASSERT_EQ(::mkdir(longName.c_str(), 0755), 0);
    FsrTestObject tooLong(&file, &factory, longName);
    EXPECT_EQ(tooLong.ShouldRestoreSyncItem(false), 0);
}

TEST_F(SyncRules, ArchiveOlderMeansNotNewerOnBothTimes) {
    FsrTestFactory factory(0x4);
    ASSERT_TRUE(tree.writeFile("d/f", "x"));
    struct stat st;
    ASSERT_EQ(::stat(tree.path("d/f").c_str(), &st), 0);
    struct {
        long dm, dc;
        int older;
    } cases[] = {{0, 0, 1}, {-1, -1, 1}, {1, 0, 0}, {0, 1, 0}};
    for (const auto& c : cases) {
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, st.st_mtime + c.dm, st.st_ctime + c.dc);
        // Equal sizes leave the decision to the two times; an archive one second newer on either
        // of them is enough for 0.
        h.h_size = static_cast<uint64_t>(st.st_size);
        FsrTestObject o(&h, &factory, tree.path("d/f"));
        EXPECT_EQ(o.isArchiveOlder(), c.older);
    }
    // The archived time on a file of another length: a cut file, never taken for the archived one
    // (a newer file of another length is the owner's newer work).
    for (const long dm : {0L, 1L}) {
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, st.st_mtime - dm, st.st_ctime);
        h.h_size = static_cast<uint64_t>(st.st_size) + 4096;
        FsrTestObject o(&h, &factory, tree.path("d/f"));
        // With equal modification times the 4096 extra bytes give 0; with the archive one second
        // older the size no longer matters and the result is 1.
        EXPECT_EQ(o.isArchiveOlder(), dm == 0 ? 0 : 1) << "archived " << dm << " s before the file";
    }
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, 1, 1);
    FsrTestObject none(&h, &factory, tree.path("d/none"));
    EXPECT_EQ(none.isArchiveOlder(), 0);
}

TEST_F(SyncRules, ModifiedSinceTheLastSyncBackupComparesTheDiskTime) {
    // Without a session the last sync backup time is 0xffff seconds.
    FsrTestFactory factory(0x4);
    ASSERT_TRUE(tree.writeFile("d/recent", "x"));
    ASSERT_TRUE(tree.writeFile("d/ancient", "x"));
    // One second before the threshold of 0xffff. The header times are 1 for all three objects, so
    // the different answers come from the disk alone.
    struct utimbuf old = {0xfffe, 0xfffe};
    ASSERT_EQ(::utime(tree.path("d/ancient").c_str(), &old), 0);
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, 1, 1);
    FsrTestObject recent(&h, &factory, tree.path("d/recent"));
    EXPECT_TRUE(recent.isSyncObjectOlder());
    FsrTestObject ancient(&h, &factory, tree.path("d/ancient"));
    EXPECT_FALSE(ancient.isSyncObjectOlder());
    FsrTestObject missing(&h, &factory, tree.path("d/missing"));
    EXPECT_FALSE(missing.isSyncObjectOlder());
}
