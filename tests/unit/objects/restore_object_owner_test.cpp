/*
 * Checks which owner, group, mode and times a restored item ends up with, and that steps working
 * by name touch only what the item's own check found there. Most cases run openObject,
 * OpenRestoreFile and postOpenObject in that order and then read the result back from the disk. A
 * descriptor stored in _handle gives the post-open step an open file to work on; closing it
 * instead leaves that step only the name. Tests that switch user, set process globals or inject
 * failures run in a child process, so that state ends with it. The static
 * _preventStickyBeforeWrite is set in the test process itself and is put back by hand.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "FsrScratch.h"
#include "FsrChildProcess.h"
#include "FsrMessageIds.h"
#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "objects/clRestorePathSafety.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLib.h"
#include "fileio/HbUtf8Calls.h"
#include "SessionProbe.h"

namespace {
// Archive time put into most headers. The by-name test dates its files 1000000000, well before
// this, so a time that was changed can be told from one left alone.
const uint64_t kT = 1500000000;

// Every test gets its own tree, with the path guard's job rooted at "dest". The guard is one
// instance for the whole process, so beginJob in SetUp needs the endJob in TearDown, or the root
// of a finished test would still be in force for the next one.
class ObjectOwner : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        ASSERT_EQ(::chmod(tree.root().c_str(), 0777), 0);  // an ordinary user works in it too
        ASSERT_TRUE(tree.mkdirs("dest"));
        // The child that gives up root creates its files in here, so others need write and search
        // permission. A chmod is not reduced by the umask, so the mode really is 0777.
        ASSERT_EQ(::chmod(tree.path("dest").c_str(), 0777), 0);
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }
    FsrTempTree tree;
};
}  // namespace

// On Linux a change of owner clears the set-id bits of an executable file, even for root. The rows
// that expect 04755 and 02750 therefore pass only if the mode is set after the owner. When the
// bits are held back, the permission bits alone remain: 04755 becomes 0755 and 01777 becomes 0777.
TEST_F(ObjectOwner, AsRootOwnerAndModeComeFromTheArchive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* name;
        unsigned mode;
        bool preventSticky;
        bool byDescriptor;
        unsigned expectMode;
    } cases[] = {
        {"plain", S_IFREG | 0640, false, true, 0640},         {"setuid", S_IFREG | 04755, false, true, 04755},
        {"setuid-held", S_IFREG | 04755, true, true, 0755},   {"by-path", S_IFREG | 02750, false, false, 02750},
        {"by-path-held", S_IFREG | 01777, true, false, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
        RKFileHeader h = FsrMakeHeader(c.mode, kT, 0);
        h.h_uid = 1234;
        h.h_gid = 4321;
        FsRestoreUnixObject::_preventStickyBeforeWrite = c.preventSticky;
        FsrTestObject o(&h, &factory, tree.path(std::string("dest/") + c.name));
        ASSERT_EQ(o.openObject(), 1);
        int fd = -1;
        ASSERT_TRUE(o.OpenRestoreFile(o._filename, fd));
        // Both branches end in the same postOpenObject call; only the way it reaches the file
        // differs, through the descriptor or through the name.
        if (c.byDescriptor)
            o._handle = fd;
        else
            ::close(fd);
        EXPECT_EQ(o.postOpenObject(IMPERSONATION_NONE), 1);
        struct stat st;
        ASSERT_EQ(::lstat(o._filename.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
        EXPECT_TRUE(FsrHasMode(o._filename, c.expectMode));
    }
    // The flag is static and the last row leaves it true; without this line later tests in the
    // process would find their set-id bits held back.
    FsRestoreUnixObject::_preventStickyBeforeWrite = false;
}

// A change of owner, mode or times by name (an item without a descriptor of its own, such as
// one of an ACL-only job) acts only on what the item's check found at its name: a file another
// user swaps in after the check (his own, to have it made root's with the set-user-id bit) is
// left as it is and the item fails, in the short and the long path form alike.
TEST_F(ObjectOwner, AChangeByNameActsOnlyOnWhatTheCheckFound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* name;
        bool swap;
        bool longPath;
    } cases[] = {
        {"kept", false, false}, {"swapped", true, false}, {"kept-long", false, true}, {"swapped-long", true, true}};
    // The user's file and the one swapped in get the same old times, so the modification time
    // alone cannot tell them apart. It also gives an exact value to compare with at the end.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tree.path(std::string("dest/") + c.name);
        // The temporary stream is destroyed at the end of this statement, so the file is closed
        // before its owner, mode and times are set; a later write would move the modification time
        // again.
        ASSERT_TRUE(static_cast<bool>(std::ofstream(path) << "the user's"));
        ASSERT_EQ(0, ::chown(path.c_str(), 1000, 1000));
        ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW));
        FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
        RKFileHeader h = FsrMakeHeader(S_IFREG | 04755, kT, 0);
        h.h_uid = 0;
        h.h_gid = 0;
        FsrTestObject o(&h, &factory, path);
        // Puts a short name into the long-path form, so that form is covered without building a
        // path of several thousand bytes.
        if (c.longPath) o.SetLongPathRestore();
        ASSERT_EQ(o.openObject(), 1);
        // What is found here is what the later steps are held to, so the swap below has to come
        // after this call and before postOpenObject.
        ASSERT_EQ(o.StatFile(path), 0);  // the check
        if (c.swap) {
            // The checked file is moved aside rather than deleted. As it still exists, its inode
            // number cannot be handed to the new file, which keeps the two distinguishable.
            ASSERT_EQ(0, ::rename(path.c_str(), (path + ".moved").c_str()));
            ASSERT_TRUE(static_cast<bool>(std::ofstream(path) << "payload"));
            ASSERT_EQ(0, ::chown(path.c_str(), 2000, 2000));
            ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW));
        }
        // Cleared so that the code read further down can only come from the steps that follow.
        factory.setErrCode(0);
        const int answer = o.postOpenObject(IMPERSONATION_NONE);
        struct utimbuf times;
        times.actime = times.modtime = static_cast<time_t>(kT);
        // Tried even when postOpenObject has already failed: the times are a separate change by
        // name and have to be refused on their own account.
        const int timed = o.Utime(path, &times);
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // Without a swap the file goes from 1000:1000 with 0644 to root's with 04755 and the
        // archive time. This is the result the swapped-in file must not get, and it shows that the
        // refusal is not simply a failure of every change by name.
        if (!c.swap) {
            EXPECT_EQ(answer, 1);
            EXPECT_EQ(timed, 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 04755u);
            EXPECT_EQ(st.st_mtime, static_cast<time_t>(kT));
            continue;
        }
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(factory.getErrCode(), FSR_ERR_CLOSE_STEP);
        EXPECT_NE(timed, 0);
        EXPECT_EQ(st.st_uid, 2000u) << "the swapped-in file was given away";
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the swapped-in file's mode was changed";
        EXPECT_EQ(st.st_mtime, 1000000000) << "the swapped-in file's times were changed";
    }
}

// The open that writes a file in place takes only what the item's check found at its name: a
// file another user swaps in after the check, or plants where the check found nothing, is
// neither truncated nor written and the open fails; the unswapped file is written in place.
TEST_F(ObjectOwner, TheOpenWritesOnlyIntoWhatTheCheckFound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    // The two flags span four situations: a file that stays, a file that is replaced, a name that
    // was empty and gets a file, and a name that stays empty.
    struct Case {
        const char* name;
        bool before;  // a file is there at the check
        bool plant;   // another user's file is at the name after the check
        bool longPath;
    } cases[] = {{"kept", true, false, false},       {"swapped", true, true, false},
                 {"planted", false, true, false},    {"kept-long", true, false, true},
                 {"swapped-long", true, true, true}, {"planted-long", false, true, true},
                 {"new", false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tree.path(std::string("dest/open-") + c.name);
        if (c.before) {
            ASSERT_TRUE(static_cast<bool>(std::ofstream(path) << "the user's"));
        }
        FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kT, 0);
        FsrTestObject o(&h, &factory, path);
        if (c.longPath) o.SetLongPathRestore();
        ASSERT_EQ(o.openObject(), 1);
        // Finding nothing (-1) binds the later open just as finding a file does: whatever turns up
        // afterwards at the empty name is refused.
        ASSERT_EQ(o.StatFile(path), c.before ? 0 : -1);  // the check
        struct stat checked {};
        if (c.before) {
            ASSERT_EQ(::lstat(path.c_str(), &checked), 0);
        }
        if (c.plant) {
            if (c.before) {
                ASSERT_EQ(0, ::rename(path.c_str(), (path + ".moved").c_str()));
            }
            ASSERT_TRUE(static_cast<bool>(std::ofstream(path) << "payload"));
            ASSERT_EQ(0, ::chown(path.c_str(), 2000, 2000));
        }
        int fd = -1;
        const bool opened = o.OpenRestoreFile(path, fd);
        // Saved at once, because the lstat and the assertions below may change errno before it is
        // compared.
        const int err = errno;
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (!c.plant) {
            ASSERT_TRUE(opened);
            struct stat held;
            ASSERT_EQ(::fstat(fd, &held), 0);
            // The descriptor must lead to the file that now has the name. Where one existed
            // before, it must also be the very inode that was checked, so a file that was removed
            // and created anew would fail here.
            EXPECT_EQ(held.st_ino, st.st_ino);
            if (c.before) {
                EXPECT_EQ(held.st_ino, checked.st_ino) << "the checked file is written in place";
            }
            // In the rows that began with a file, its 10 bytes are gone by now: the open itself
            // truncates, before any data of the item is written.
            EXPECT_EQ(st.st_size, 0) << "truncated for the item's data";
            ::close(fd);
            continue;
        }
        EXPECT_FALSE(opened);
        if (opened) ::close(fd);
        // ESTALE sets this refusal apart from an ordinary failure to open, such as a missing file
        // or a denied permission.
        EXPECT_EQ(err, ESTALE);
        EXPECT_EQ(st.st_uid, 2000u);
        // "payload" is 7 bytes long. An open that truncated first and compared the file afterwards
        // would leave 0, so the comparison has to come before the truncation.
        EXPECT_EQ(st.st_size, 7) << "the file that came after the check was truncated";
    }
}

TEST_F(ObjectOwner, AsOrdinaryUserAForeignOwnerFailsTheItemButTheModeIsSet) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
    std::string dest = tree.path("dest");
    // Root given up cannot be assumed to come back, so the body runs in a child. Its assertions
    // would not reach the parent's test result; each step that fails returns a number of its own
    // instead, and 90 means the switch of user failed.
    int rc = FsrRunInChild([&]() {
        if (FsrBecomeNobody() != 0) return 90;
        FsrTestFactory factory(0x8 | 0x4, dest.c_str());
        // 0604 gives others a right the group lacks, which no usual umask produces from a default
        // mode, so finding it on disk shows that the mode was set explicitly.
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0604, kT, 0);
        h.h_uid = 65534;  // own files: accepted
        h.h_gid = 65534;
        {
            FsrTestObject own(&h, &factory, dest + "/own");
            if (own.openAsFile() != 1) return 1;
            struct stat st;
            if (::stat((dest + "/own").c_str(), &st) != 0 || (st.st_mode & 07777) != 0604) return 2;
        }
        h.h_uid = 0;  // somebody else's: the change of owner fails and so does the item
        FsrTestObject foreign(&h, &factory, dest + "/foreign");
        if (foreign.openObject() != 1) return 3;
        int fd = -1;
        if (!foreign.OpenRestoreFile(foreign._filename, fd)) return 4;
        ::close(fd);
        factory.setErrCode(0);
        // The refused change of owner makes the answer 0, but it must not end the step early: the
        // mode is still expected to be 0604 afterwards.
        if (foreign.postOpenObject(IMPERSONATION_NONE) != 0) return 5;
        if (factory.getErrCode() != FSR_ERR_CLOSE_STEP) return 6;
        struct stat st;
        if (::stat((dest + "/foreign").c_str(), &st) != 0 || (st.st_mode & 07777) != 0604) return 7;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Each row makes the restore user, 4242, either the chosen owner or the archived one, never both.
// With mode 0600 only the owner may read, so the first row succeeds and the second is refused. A
// check that looked at the archived uid would turn both results round.
TEST_F(ObjectOwner, TheReadCheckOfARestoreUserLooksAtTheOwnerTheRulesChose) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    std::string dest = tree.path("dest");
    // A Skiff download gives every item the destination's owner instead of the archived one.
    struct Case {
        const char* name;
        uint64_t archivedUid;
        unsigned long long chosenUid;
        int result;
    } cases[] = {
        {"chosen-is-user", 0, 4242, 1},
        {"archived-is-user", 4242, 0, 0},
    };
    for (const Case& c : cases) {
        int rc = FsrRunInChild([&]() {
            FclRestore session;
            SessionProbe::getInternal(session)->m_isSkiffDownload = true;
            SessionProbe::getInternal(session)->m_destUid = c.chosenUid;
            SessionProbe::getInternal(session)->m_destGid = 4343;
            // The impersonation flag and the user's entry are process globals; setting them in a
            // child keeps them away from the other tests.
            g_impersonated = true;
            uPwd.pw_uid = 4242;
            uPwd.pw_gid = 4343;
            FsrTestFactory factory(0x8 | 0x4, dest.c_str(), &session);
            RKFileHeader h = FsrMakeHeader(S_IFREG | 0600, kT, 0);  // readable by its owner alone
            h.h_uid = c.archivedUid;
            h.h_gid = 4343;
            FsrTestObject o(&h, &factory, dest + "/" + c.name);
            if (o.openObject() != 1) return 10;
            int fd = -1;
            if (!o.OpenRestoreFile(o._filename, fd)) return 11;
            o._handle = fd;
            if (o.postOpenObject(IMPERSONATION_NONE) != c.result) return 12;
            // A refusal needs the right code as well as the right answer: 12 reports a wrong
            // answer, 13 a right answer with another error code.
            if (c.result == 0) return factory.getErrCode() == FSR_ERR_NO_READ_PERMISSION ? 0 : 13;
            struct stat st;
            // A successful item must also belong to the chosen owner on disk, so a passed read
            // check alone is not enough.
            if (::fstat(fd, &st) != 0 || st.st_uid != c.chosenUid) return 14;
            return 0;
        });
        EXPECT_EQ(rc, 0) << c.name;
    }
}

TEST_F(ObjectOwner, NoFollowLchownMissingSwitchesTheProcessToChown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    std::string dest = tree.path("dest");
    // The switch to chown lasts for the rest of the process, which is why it happens in a child:
    // later tests would otherwise run without lchown too.
    int rc = FsrRunInChild([&]() {
        FsrTestFactory factory(0x8 | 0x4, dest.c_str());
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0600, kT, 0);
        h.h_uid = 11;
        h.h_gid = 12;
        // ENOSYS says that the system lacks the call, not that this file was refused, so the item
        // gets a second try with chown. The two differ on a symbolic link, which chown follows and
        // lchown does not.
        HbUtf8InjectFailure("lchown_utf", ENOSYS, 1);
        for (const char* name : {"/a", "/b"}) {
            FsrTestObject o(&h, &factory, dest + name);
            if (o.openObject() != 1) return 1;
            int fd = -1;
            if (!o.OpenRestoreFile(o._filename, fd)) return 2;
            ::close(fd);
            if (o.postOpenObject(IMPERSONATION_NONE) != 1) return 3;
            struct stat st;
            // The owner is read back because an answer of 1 could also come from a step that
            // merely ignored the missing call.
            if (::stat((dest + name).c_str(), &st) != 0 || st.st_uid != 11) return 4;
        }
        // Later items go straight to chown: a failure planted there shows it.
        HbUtf8InjectFailure("chown_utf", EPERM, 1);
        FsrTestObject third(&h, &factory, dest + "/c");
        if (third.openObject() != 1) return 5;
        int fd = -1;
        if (!third.OpenRestoreFile(third._filename, fd)) return 6;
        ::close(fd);
        if (third.postOpenObject(IMPERSONATION_NONE) != 0) return 7;  // the planted chown failure
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A mode change by name that fails (an I/O error, a full disk, a file system that refuses it)
// fails the item, for a folder as for a file; only a missing call is tried again the other way.
TEST_F(ObjectOwner, AModeThatCannotBeSetByNameFailsTheItem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    std::string dest = tree.path("dest");
    // The child returns a bit mask of the rows that went wrong: a mistake in the EPERM row alone
    // gives 4, in all four rows 15. The 100 for a failed setup lies above that and cannot be
    // mistaken for a mask.
    const int rc = FsrRunInChild([&]() {
        FsrTestFactory factory(0x8 | 0x4, dest.c_str());
        struct Case {
            const char* name;
            unsigned mode;
            int err;
            int answer;  // of the post-open step
        } cases[] = {{"/folder-eio", S_IFDIR | 02775, EIO, 0},
                     {"/folder-enospc", S_IFDIR | 0755, ENOSPC, 0},
                     {"/file-eperm", S_IFREG | 0640, EPERM, 0},
                     {"/file-enosys", S_IFREG | 0640, ENOSYS, 1}};
        int failed = 0, bit = 1;
        for (const Case& c : cases) {
            // The items are made by hand and openObject is not called, so postOpenObject has no
            // descriptor and must set the mode by name, where the failure is planted.
            if (S_ISDIR(c.mode) ? ::mkdir((dest + c.name).c_str(), 0700) != 0
                                : !(std::ofstream(dest + c.name) << "data"))
                return 100;
            RKFileHeader h = FsrMakeHeader(c.mode, kT, 0);
            FsrTestObject o(&h, &factory, dest + c.name);
            factory.setErrCode(0);
            HbUtf8InjectFailure("lchmod_utf", c.err, 1);
            const int answer = o.postOpenObject(IMPERSONATION_NONE);
            // An injected failure that was not used up must not hit the next row, which plants one
            // of its own.
            HbUtf8ClearInjectedFailures();
            const bool itemFailed = factory.getErrCode() == FSR_ERR_CLOSE_STEP;
            // The answer and the error code have to agree. For the row that succeeds the mode is
            // read as well: with a umask of 022 the file starts at 0644, so 0640 proves that the
            // second way took effect.
            if (answer != c.answer || itemFailed != (c.answer == 0) ||
                (c.answer == 1 && !FsrHasMode(dest + c.name, c.mode & 07777)))
                failed |= bit;
            bit <<= 1;
        }
        return failed;
    });
    EXPECT_EQ(rc, 0) << "bit n: case n (EIO, ENOSPC, EPERM, ENOSYS) was not handled as it should be";
}

TEST_F(ObjectOwner, HardLinkedAndSkippedItemsAreLeftAlone) {
    FsrTestFactory factory(0x8, tree.path("dest").c_str());
    ASSERT_TRUE(tree.writeFile("dest/newer", "x"));
    ASSERT_EQ(::chmod(tree.path("dest/newer").c_str(), 0600), 0);
    // Archive time 1 is older than the file just written and the options lack 0x4, so openObject
    // skips the item.
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0777, 1, 0);  // archive copy older than the disk
    FsrTestObject o(&h, &factory, tree.path("dest/newer"));
    ASSERT_EQ(o.openObject(), 1);
    ASSERT_TRUE(o.dontRestore());
    // A skip counts as success, so the answer is 1; the archived 0777 must still not replace the
    // 0600 on disk.
    EXPECT_EQ(o.postOpenObject(IMPERSONATION_NONE), 1);
    EXPECT_TRUE(FsrHasMode(tree.path("dest/newer"), 0600u));
}

// Several extents write into one container file, so a single extent may not give it the mode or
// owner of its own header, nor cut off what is already there. Setting the times does go through.
TEST_F(ObjectOwner, ExtentItemsNeverChangeTheSharedFile) {
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    ASSERT_TRUE(tree.writeFile("dest/container", "0123456789"));
    ASSERT_EQ(::chmod(tree.path("dest/container").c_str(), 0600), 0);
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0777, kT, 0);
    h.h_flags = 0x4000;
    FsrTestObject o(&h, &factory, tree.path("dest/container"));
    // The job made the container: its extents write into that file.
    struct stat made;
    ASSERT_EQ(::stat(tree.path("dest/container").c_str(), &made), 0);
    // The outcome names the container by device and inode. It has to be noted before the item is
    // asked whether to restore, since the extent belongs in that file and no other.
    FsRestoreUnixObjectsFactory::ContainerOutcome outcome;
    outcome.made = true;
    outcome.dev = made.st_dev;
    outcome.ino = made.st_ino;
    factory.noteContainerOutcome(tree.path("dest/container"), outcome);
    EXPECT_TRUE(o.ShouldRestoreFile());
    // Answers 0 although nothing is changed, so the caller sees no error; the 0600 read below
    // shows that 0777 was not applied.
    EXPECT_EQ(o.ChmodFile(o._filename, 0777), 0);
    EXPECT_EQ(o.lChownFile(o._filename, 5, 5), 0);
    struct stat st;
    ASSERT_EQ(::stat(tree.path("dest/container").c_str(), &st), 0);
    EXPECT_TRUE(FsrHasMode(tree.path("dest/container"), 0600u));
    int fd = -1;
    ASSERT_TRUE(o.OpenRestoreFile(o._filename, fd));  // never truncated
    ::close(fd);
    // All ten bytes survive the open. An ordinary file would be empty at this point, which here
    // would lose the data of extents written earlier.
    EXPECT_EQ(tree.readFile("dest/container"), "0123456789");
    EXPECT_EQ(o.StatFile(o._filename), 0);
    struct utimbuf ut = {1000, 2000};
    // The second field is the modification time, so 2000 is expected on disk.
    EXPECT_EQ(o.Utime(o._filename, &ut), 0);
    ASSERT_EQ(::stat(tree.path("dest/container").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000);
}

namespace {
// A session on a personal workstation, restoring from this machine's backup or another's.
class LaptopSession : public FclRestore {
public:
    explicit LaptopSession(bool crossMachine) {
        m_personalWorkstation = true;
        m_crossMachine = crossMachine;
    }
};

// A factory with the job's source paths (borrowed: handed back before the factory frees them).
class LaptopFactory : public FsrTestFactory {
public:
    LaptopFactory(unsigned long options, const char* dest, FclRestore* session, FSRSrcPath* paths, int n)
        : FsrTestFactory(options, dest, session) {
        m_srcPaths = paths;
        m_numSrcPaths = n;
    }
    // A derived destructor runs before its base's, so the base finds a null pointer and a count of
    // 0 instead of an array on the test's stack.
    ~LaptopFactory() override {
        m_srcPaths = nullptr;
        m_numSrcPaths = 0;
    }
};
}  // namespace

// On a personal workstation restored items take the owner of where they go: out of place the
// destination's, in place on a cross-machine restore that of the source path they lie below. A
// set-id bit stays only with the archived owner (group): it would lend another's rights, also where
// the settings hold the bits back until the data is written and the close sets them.
TEST_F(ObjectOwner, PersonalWorkstationItemsTakeTheOwnerOfTheirDestination) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_TRUE(tree.mkdirs("dest/home/ann"));
    ASSERT_TRUE(tree.mkdirs("dest/home/bob"));
    ASSERT_EQ(::chown(tree.path("dest/home/ann").c_str(), 5001, 5002), 0);
    ASSERT_EQ(::chown(tree.path("dest/home/bob").c_str(), 6001, 6002), 0);
    std::string ann = tree.path("dest/home/ann"), bob = tree.path("dest/home/bob");
    // The paths are given pointers into ann and bob, so both strings have to stay unchanged and
    // outlive every factory made below.
    FSRSrcPath paths[2] = {FSRSrcPath(0, 0, &ann[0]), FSRSrcPath(1, 0, &bob[0])};
    // Every possible source has ids of its own: 7001 for the destination, 5001 and 6001 for the
    // two source paths, 11 for the archive. The uid found on disk thus tells which rule chose it.
    // The first item lies below bob's folder yet expects 7001, so out of place the source paths
    // play no part.
    struct Case {
        const char* what;
        unsigned long options;
        bool crossMachine;
        const char* item;
        uid_t uid;
        gid_t gid;
        // The archive holds 06755. With owner 5001 instead of 11 and group 5002 instead of 12 both
        // set-id bits go, leaving 0755. In the last row the archived uid is 5001 as well, so
        // set-user-id stays and only the group's bit goes: 04755.
        unsigned mode;
        uid_t archivedUid = 11;  // the archived group is 12
    } cases[] = {
        {"out of place: the destination's owner", 0x8 | 0x4, false, "dest/home/bob/o1", 7001, 7002, 0755},
        {"in place, another machine: below the first path", 0x4, true, "dest/home/ann/i1", 5001, 5002, 0755},
        {"in place, another machine: below the second path", 0x4, true, "dest/home/bob/i2", 6001, 6002, 0755},
        {"in place, another machine: below no path", 0x4, true, "dest/elsewhere", 11, 12, 06755},
        {"in place, this machine: the archived owner", 0x4, false, "dest/home/ann/i3", 11, 12, 06755},
        {"the archived owner, another group", 0x4, true, "dest/home/ann/i4", 5001, 5002, 04755, 5001},
    };
    for (const bool held : {false, true}) {
        FsRestoreUnixObject::_preventStickyBeforeWrite = held;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", bits held back until the close" : ""));
            LaptopSession session(c.crossMachine);
            SessionProbe::getInternal(session)->m_destUid = 7001;
            SessionProbe::getInternal(session)->m_destGid = 7002;
            LaptopFactory factory(c.options, tree.path("dest").c_str(), &session, paths, 2);
            RKFileHeader h = FsrMakeHeader(S_IFREG | 06755, kT, 0);
            h.h_uid = c.archivedUid;
            h.h_gid = 12;
            // The second pass uses names of its own, so it creates new files and does not
            // overwrite those of the first.
            const std::string item = tree.path(c.item) + (held ? "-held" : "");
            FsrTestObject o(&h, &factory, item);
            ASSERT_EQ(o.openObject(), 1);
            int fd = -1;
            ASSERT_TRUE(o.OpenRestoreFile(o._filename, fd));
            o._handle = fd;
            EXPECT_EQ(o.postOpenObject(IMPERSONATION_NONE), 1);
            struct stat st;
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
            // While the bits are held back only the permission bits may show, so a row that ends
            // with 04755 must read 0755 here.
            EXPECT_EQ(st.st_mode & 07777, held ? c.mode & 0777 : c.mode);
            if (!held) continue;
            ASSERT_EQ(o.closeObject(), 1);
            // Read by name, since the descriptor was handed to the object and closeObject has run.
            // The close may bring back only the bits this owner and group are entitled to, not the
            // full 06755 of the archive.
            ASSERT_EQ(::lstat(item.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        }
    }
    // The second pass leaves the static flag true, and later tests in this process would inherit
    // it.
    FsRestoreUnixObject::_preventStickyBeforeWrite = false;
}
