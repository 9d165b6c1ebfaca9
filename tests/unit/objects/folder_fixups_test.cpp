// The folder fix-ups left for restore end: made only through a descriptor of the very folder the
// job recorded, and for a restore user only on a folder that user owns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "FsrScratch.h"
#include "objects/FsrFolderFixups.h"

namespace {

class FolderFixups : public FsrScratchTest {
protected:
    FsrFolderFixups fixups;

    struct stat statOf(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(scratch.path(rel).c_str(), &st)) << rel;
        return st;
    }
    static time_t mtimeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    }
    bool setTimes(const std::string& rel, time_t t) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
        return fixups.applyTimes(scratch.path(rel), times);
    }
};

TEST_F(FolderFixups, ModeAndTimesGoToTheRecordedFolder) {
    ASSERT_TRUE(scratch.mkdirs("d", 0700));
    fixups.deferMode(scratch.path("d/"), statOf("d"), 0555);
    EXPECT_EQ(1u, fixups.pendingModeCount());
    EXPECT_EQ(0, fixups.applyModes());
    EXPECT_TRUE(FsrHasMode(scratch.path("d"), 0555));
    EXPECT_EQ(0u, fixups.pendingModeCount()) << "a mode is applied once";
    EXPECT_TRUE(setTimes("d", 1500000000));
    EXPECT_EQ(1500000000, mtimeOf(scratch.path("d")));
}

// Whatever now sits at a recorded folder's name is left alone, and so is what a link leads to.
TEST_F(FolderFixups, ANameThatNowLeadsElsewhereIsLeftAlone) {
    struct Case {
        const char* what;
        bool (*replace)(const FsrTempTree&);
        const char* untouched;  // what must keep its mode and time
    };
    const Case cases[] = {
        {"another folder made at the name",
         [](const FsrTempTree& t) {
             return ::rename(t.path("d").c_str(), t.path("moved").c_str()) == 0 && t.mkdirs("d", 0750);
         },
         "d"},
        {"a link to a folder outside put at the name",
         [](const FsrTempTree& t) {
             return ::rename(t.path("d").c_str(), t.path("moved").c_str()) == 0 && t.symlink(t.path("outside"), "d");
         },
         "outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree t;  // a tree of its own per case
        FsrFolderFixups f;
        ASSERT_TRUE(t.mkdirs("d", 0700));
        ASSERT_TRUE(t.mkdirs("outside", 0750));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(t.path("d").c_str(), &st));
        f.deferMode(t.path("d"), st, 0555);
        ASSERT_TRUE(c.replace(t));
        const time_t before = mtimeOf(t.path(c.untouched));
        EXPECT_EQ(1, f.applyModes());
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
        EXPECT_FALSE(f.applyTimes(t.path("d"), times));
        EXPECT_TRUE(FsrHasMode(t.path(c.untouched), 0750));
        EXPECT_EQ(before, mtimeOf(t.path(c.untouched)));
        EXPECT_TRUE(FsrHasMode(t.path("moved"), 0700)) << "the recorded folder is not reached by its old name";
    }
}

// A restore user may set the mode and times of its own folders only; root's stay as they are.
// A folder the job kept gets back the times it had once the job's writes moved them; one that
// was replaced since, or that the job never wrote in, is left as it is.
TEST_F(FolderFixups, AKeptFolderGetsBackTheTimesItHadBeforeTheJobsWrites) {
    const struct timespec owners[2] = {{1400000000, 0}, {1400000000, 0}};
    for (const char* d : {"written", "replaced", "untouched"}) {
        ASSERT_TRUE(scratch.mkdirs(d, 0755));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, scratch.path(d).c_str(), owners, 0));
        fixups.noteKept(scratch.path(d), statOf(d));
    }
    // The job writes in two of them; another folder is put at one's name.
    ASSERT_TRUE(scratch.writeFile("written/f", "x"));
    ASSERT_TRUE(scratch.writeFile("replaced/f", "x"));
    ASSERT_EQ(0, ::rename(scratch.path("replaced").c_str(), scratch.path("moved").c_str()));
    ASSERT_TRUE(scratch.mkdirs("replaced", 0755));
    const struct stat before = statOf("untouched");
    const time_t replacedTime = mtimeOf(scratch.path("replaced"));
    EXPECT_EQ(0, fixups.restoreKeptTimes());
    EXPECT_EQ(1400000000, mtimeOf(scratch.path("written")));
    EXPECT_EQ(replacedTime, mtimeOf(scratch.path("replaced"))) << "another folder at the name was changed";
    EXPECT_NE(1400000000, mtimeOf(scratch.path("moved"))) << "the replaced folder was reached by its old name";
    const struct stat after = statOf("untouched");
    EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "a folder the job never wrote in was changed";
}

// A job that ends before its restore end: a folder it made but did not restore as an item gets a
// time before any archived one; a folder it found and wrote in gets back the times it had, and is
// judged and kept by those while the job runs; a folder it restored keeps its archived times; the
// destination itself (outside the trees) is left alone.
TEST_F(FolderFixups, AJobCutShortLeavesItsFoldersForARerun) {
    const std::string root = scratch.root();
    fixups.beginTrees({root}, true);
    const struct timespec owners[2] = {{1400000000, 0}, {1400000000, 0}};
    for (const char* d : {"found", "restored", "kept"}) {
        ASSERT_TRUE(scratch.mkdirs(d, 0755));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, scratch.path(d).c_str(), owners, 0));
    }
    ASSERT_TRUE(scratch.mkdirs("made", 0755));
    fixups.noteMadeFolder(scratch.path("made"), statOf("made"));
    // Each is about to be written in: the job walked to it.
    for (const char* d : {"made", "found", "restored", "kept", "."}) {
        const std::string path = std::string(d) == "." ? root : scratch.path(d);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        fixups.noteParentFolder(fd, path);
        ::close(fd);
        ASSERT_TRUE(scratch.writeFile((std::string(d) + "/f").c_str(), "x"));
    }
    const time_t rootTime = mtimeOf(root);
    EXPECT_EQ(1400000000, fixups.asFound(statOf("kept")).st_mtim.tv_sec) << "judged by the job's own write";
    EXPECT_EQ(statOf("made").st_mtim.tv_sec, fixups.asFound(statOf("made")).st_mtim.tv_sec);
    // Its item came after the write: kept, or restored with its archived times.
    fixups.noteKept(scratch.path("kept"), statOf("kept"));
    fixups.noteFolder(scratch.path("restored"), statOf("restored"));
    EXPECT_TRUE(setTimes("restored", 1500000000));
    EXPECT_EQ(0, fixups.settleUnrestored());
    EXPECT_EQ(0, fixups.restoreKeptTimes());
    EXPECT_EQ(0, mtimeOf(scratch.path("made")));
    EXPECT_EQ(1400000000, mtimeOf(scratch.path("found")));
    EXPECT_EQ(1500000000, mtimeOf(scratch.path("restored")));
    EXPECT_EQ(1400000000, mtimeOf(scratch.path("kept")));
    EXPECT_EQ(rootTime, mtimeOf(root)) << "the destination itself is not the job's";
}

// A job that reaches its restore end: a folder whose own item failed but which a later item made
// (a missing parent) or wrote in is left for a rerun as a cut job leaves it; a folder whose item
// never came (a parent of what was asked for) keeps what the job's writes gave it.
TEST_F(FolderFixups, AtTheRestoreEndOnlyFoldersWhoseItemFailedAreLeftForARerun) {
    fixups.beginTrees({scratch.root()}, true);
    const struct timespec owners[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_TRUE(scratch.mkdirs("found-failed", 0755));
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, scratch.path("found-failed").c_str(), owners, 0));
    for (const char* d : {"made-failed", "made-no-item"}) {
        ASSERT_TRUE(scratch.mkdirs(d, 0755));
        fixups.noteMadeFolder(scratch.path(d), statOf(d));
    }
    for (const char* d : {"made-failed", "made-no-item", "found-failed"}) {
        const int fd = ::open(scratch.path(d).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        fixups.noteParentFolder(fd, scratch.path(d));
        ::close(fd);
        ASSERT_TRUE(scratch.writeFile((std::string(d) + "/f").c_str(), "x"));
    }
    fixups.noteFailedItem(scratch.path("made-failed") + "/");
    fixups.noteFailedItem(scratch.path("found-failed"));
    const time_t written = mtimeOf(scratch.path("made-no-item"));
    EXPECT_EQ(0, fixups.settleUnrestored(FsrFolderFixups::Unrestored::FailedItems));
    EXPECT_EQ(0, mtimeOf(scratch.path("made-failed")));
    EXPECT_EQ(1400000000, mtimeOf(scratch.path("found-failed")));
    EXPECT_EQ(written, mtimeOf(scratch.path("made-no-item")));
}

// The job's trees go into its folder record with its first folder: a record a killed job leaves
// is removed by the next job once its tree is gone.
TEST_F(FolderFixups, AKilledJobsRecordGoesWithItsTree) {
    const std::string agent = scratch.path("agent"), tree = scratch.path("dest");
    std::string why;
    ASSERT_TRUE(fixups.journal().open(agent, &why)) << why;
    fixups.beginTrees({tree}, true);
    ASSERT_TRUE(scratch.mkdirs("dest/made", 0755));
    fixups.noteMadeFolder(scratch.path("dest/made"), statOf("dest/made"));
    fixups.journal().close();  // killed: no end
    const std::string folders = agent + "/RestoreRestart/Folders";
    auto count = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folders)) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    ASSERT_EQ(1u, count());
    ASSERT_EQ(0, ::rename(tree.c_str(), scratch.path("dest.aside").c_str()));
    FsrFolderJournal next;
    ASSERT_TRUE(next.open(agent, &why)) << why;
    next.complete();
    EXPECT_EQ(0u, count()) << "the killed job's record outlived its tree";
}

TEST_F(FolderFixups, ARestoreUserChangesOnlyItsOwnFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another owner";
    const uid_t user = 54321;
    ASSERT_TRUE(scratch.mkdirs("users", 0700));
    ASSERT_TRUE(scratch.mkdirs("roots", 0750));
    ASSERT_EQ(0, ::chown(scratch.path("users").c_str(), user, user));
    fixups.setRestoreUser(user);
    fixups.deferMode(scratch.path("users"), statOf("users"), 0555);
    fixups.deferMode(scratch.path("roots"), statOf("roots"), 0555);
    EXPECT_EQ(1, fixups.applyModes());
    EXPECT_TRUE(FsrHasMode(scratch.path("users"), 0555));
    EXPECT_TRUE(FsrHasMode(scratch.path("roots"), 0750));

    const time_t rootsBefore = mtimeOf(scratch.path("roots"));
    EXPECT_TRUE(setTimes("users", 1500000000));
    errno = 0;
    EXPECT_FALSE(setTimes("roots", 1500000000));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(1500000000, mtimeOf(scratch.path("users")));
    EXPECT_EQ(rootsBefore, mtimeOf(scratch.path("roots")));

    // The job's own identity again: no such limit.
    fixups.clearRestoreUser();
    EXPECT_TRUE(setTimes("roots", 1500000000));
}

}  // namespace
