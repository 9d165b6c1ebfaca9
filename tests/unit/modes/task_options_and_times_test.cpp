// The job's cached restore task, the Lustre copy-tool switch and the times of a restored container
// file: small services of the session and its companion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CTqError.h"
#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibContainer.h"
#include "objects/clRestorePathSafety.h"
#include "session/clRestoreLib.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "options/EvTask.h"
#include "util/FXErrorUtil.h"
#include "SessionProbe.h"

namespace {

// The current item is kept as a raw pointer that this class does not own. A test must clear it
// with setItem(nullptr) before the item object goes away.
class SessionWithItem : public FclRestore {
public:
    void setItem(FsRestoreObject* ro) { _ro = ro; }
};

class TaskAndTimes : public ::testing::Test {
protected:
    // The log folder must exist before the logger is pointed at it. The empty settings file makes
    // each test start without any option set.
    void SetUp() override {
        ASSERT_TRUE(tree.mkdirs("log"));
        ASSERT_TRUE(tree.mkdirs("dest"));
        CLogWriterInterface::setLogDirectory(tree.path("log"));
        settings("");
    }
    // Both calls are static and act on the whole process, so a creation failure still pending or
    // this fixture's settings path would otherwise reach the next test.
    void TearDown() override {
        EvRstTask::failNextCreations(0);
        HBPlatformInfo::setSettingsFile("");
    }
    // Replaces the whole file, so options from an earlier call are gone. The unnamed stream is
    // closed at the end of its statement, which puts the text in the file before the path is
    // handed over.
    void settings(const std::string& text) {
        std::ofstream(tree.path("settings")) << text;
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    // Counts occurrences of the text, not whole log lines. The search resumes one character after
    // each hit, so overlapping matches count too: "aa" is found twice in "aaa".
    size_t logCount(const std::string& line) {
        std::string log = tree.readFile("log/hbcl.log");
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    FsrTempTree tree;
};

}  // namespace

TEST_F(TaskAndTimes, RestoreTaskIsFetchedOnlyWhenTheCachedOneLacksWhatIsAsked) {
    FclRestore s;
    // All four pointers stay alive to the end. The first task is therefore not freed when the
    // second is fetched, and a new task cannot turn up at the old address and spoil the pointer
    // comparisons.
    boost::shared_ptr<EvRstTask> first, again, withContent, afterContent;
    ASSERT_FALSE(SessionProbe::getInternal(s)->getRestoreTaskObject(7, first, false).IsError());
    ASSERT_FALSE(SessionProbe::getInternal(s)->getRestoreTaskObject(7, again, false).IsError());
    EXPECT_EQ(first.get(), again.get());
    ASSERT_FALSE(SessionProbe::getInternal(s)->getRestoreTaskObject(7, withContent, true).IsError());
    EXPECT_NE(first.get(), withContent.get()) << "a task without content is fetched again with it";
    EXPECT_TRUE(withContent->hasContent());
    ASSERT_FALSE(SessionProbe::getInternal(s)->getRestoreTaskObject(7, afterContent, false).IsError());
    EXPECT_EQ(withContent.get(), afterContent.get()) << "a task with content serves requests without";
    EXPECT_EQ(logCount("Fetching EvRstTask with bFetchContent=false"), 1u);
    EXPECT_EQ(logCount("Fetching EvRstTask with bFetchContent=true"), 1u);
    // The word "done" stands inside this text, so the search for the plain fetching line above
    // does not count it as well.
    EXPECT_EQ(logCount("Fetching EvRstTask done with bFetchContent=true"), 1u);
    EXPECT_EQ(logCount("Reusing cached EvRstTask with m_bFetchContent=false"), 1u);
    // The last call asked for no content, yet the line says true: the logged flag is that of the
    // cached task, not of the request.
    EXPECT_EQ(logCount("Reusing cached EvRstTask with m_bFetchContent=true"), 1u);
}

TEST_F(TaskAndTimes, RestoreTaskThatCannotBeMadeIsErrorFourteenAndNothingIsCached) {
    FclRestore s;
    boost::shared_ptr<EvRstTask> task;
    // Only one creation fails, so the second request below can succeed with nothing reset in
    // between.
    EvRstTask::failNextCreations(1);
    CTqError err = SessionProbe::getInternal(s)->getRestoreTaskObject(7, task, false);
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("Allocation has failed for Restore Task object"), std::string::npos);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::HResultFromWin32(14));
    EXPECT_FALSE(task);
    EXPECT_FALSE(SessionProbe::getInternal(s)->getRestoreTaskObject(7, task, false).IsError())
        << "the next call tries again";
    EXPECT_TRUE(task);
}

TEST_F(TaskAndTimes, LustreCopyToolIsOnOnlyForExactlyOneAndReadOnce) {
    struct Case {
        const char* text;
        bool enabled;
    } cases[] = {
        {"", false},
        {"[FileSystemAgent]\nbEnableLustreCopyTool=1\n", true},
        {"[FileSystemAgent]\nbEnableLustreCopyTool=2\n", false},
        {"[FileSystemAgent]\nbEnableLustreCopyTool=0\n", false},
    };
    for (const Case& c : cases) {
        settings(c.text);
        FclRestore s;
        EXPECT_EQ(s.IsLustreCopyToolEnabled(), c.enabled) << c.text;
        // The file now says the opposite of the case: an enabled one loses the option, a disabled
        // one gets 1. A session that read it again would change its answer.
        settings(c.enabled ? "" : "[FileSystemAgent]\nbEnableLustreCopyTool=1\n");
        EXPECT_EQ(s.IsLustreCopyToolEnabled(), c.enabled) << "read once: " << c.text;
    }
}

TEST_F(TaskAndTimes, ContainerFileGetsItsRecordedTimes) {
    // The path guard is one shared instance, so the job begun here is ended at the bottom of the
    // test.
    FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
    ASSERT_TRUE(tree.writeFile("dest/big.img", "data"));
    SessionWithItem s;
    // The record is looked up by the source path, while the times go to the destination path.
    // Access and modification time differ, so swapping them would show.
    SessionProbe::getInternal(s)->AddContainerItem(
        CContainerConfig("/src/big.img", tree.path("dest/big.img"), 1000, 1200000000, 1300000000, 4));

    // Without a current item nothing is looked up.
    EXPECT_FALSE(s.UpdateFileTimes("/src/unknown").IsError());

    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, 1, 1);
    FsrTestObject item(&h, &factory, tree.path("dest/big.img"));
    s.setItem(&item);
    // The same unknown path passed a moment ago; setting a current item is what makes the missing
    // record an error.
    EXPECT_TRUE(s.UpdateFileTimes("/src/unknown").IsError()) << "no record for the path";
    ASSERT_FALSE(s.UpdateFileTimes("/src/big.img").IsError());
    struct stat st;
    ASSERT_EQ(lstat(tree.path("dest/big.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1200000000);
    EXPECT_EQ(st.st_mtime, 1300000000);

    // A time update that fails is reported with its cause.
    SessionProbe::getInternal(s)->AddContainerItem(
        CContainerConfig("/src/gone.img", tree.path("dest/gone.img"), 1, 2, 3, 4));
    // The destination gone.img was never created, so the record is found but setting its times
    // fails. The log line names the destination, not the source path asked for.
    CTqError err = s.UpdateFileTimes("/src/gone.img");
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(logCount("while updating file times for item=" + tree.path("dest/gone.img")), 1u);
    // The item is declared after the session and so destroyed first; clearing the pointer keeps
    // the session from holding a dead object.
    s.setItem(nullptr);
    FsrRestorePathGuard::instance().endJob();
}

// The task file is kept between task objects; a rewrite (here the same size, at once) is still seen
// by the next object, while an object keeps answering from its own read.
TEST_F(TaskAndTimes, TaskFileChangesAreSeenByTheNextTaskObject) {
    ASSERT_TRUE(tree.mkdirs("jobs"));
    settings("[Job]\ndJobFilesDir=" + tree.path("jobs") + "\n");
    const std::string task = tree.path("jobs/77.task");
    // The one return code is expected from both queries. With the empty file both give ENOENT and
    // leave the caller's 0 and empty string as they were.
    struct Case {
        const char* text;
        int rc;
        long long toTime;
        const char* option;
    } cases[] = {
        {"totime 5\noption 0x10 a\n", 0, 5, "a"},
        {"totime 7\noption 0x10 b\n", 0, 7, "b"},
        {"", ENOENT, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(task, std::ios::trunc) << c.text;
        EvRstTask t(77);
        long long toTime = 0;
        std::string option;
        EXPECT_EQ(t.getToTime(toTime), c.rc);
        EXPECT_EQ(toTime, c.toTime);
        EXPECT_EQ(t.getOptionString(0x10, option), c.rc);
        EXPECT_EQ(option, c.option);
        // An object answers from its own read, its options and its numbers alike.
        std::ofstream(task, std::ios::trunc) << "totime 9\noption 0x10 z\n";
        // Reset so that a 5 or 7 seen below must come from the second call and not be left over
        // from the first. The file says 9 by now, and in the empty case the object must still
        // answer ENOENT.
        toTime = 0;
        EXPECT_EQ(t.getToTime(toTime), c.rc);
        EXPECT_EQ(toTime, c.toTime);
    }
    ASSERT_EQ(::unlink(task.c_str()), 0);
    // The text kept from earlier objects must not stand in for a file that has been deleted.
    EXPECT_FALSE(EvRstTask(77).isLoaded());
}

// A whole-number option is read to the last value its type holds and no further: one past either
// end is refused, not wrapped.
TEST_F(TaskAndTimes, IntegerOptionsAreReadToTheirTypesEndsAndRefusedPastThem) {
    ASSERT_TRUE(tree.mkdirs("jobs"));
    settings("[Job]\ndJobFilesDir=" + tree.path("jobs") + "\n");
    struct Case {
        const char* value;
        int rc;
        // A refused value leaves the caller's 0 in place. 4294967296 would also give 0 if cut to
        // 32 bits, so there only the return code tells refusal from wrapping. The lowest int is
        // written as a subtraction because 2147483648 by itself does not fit an int.
        int number;
    } cases[] = {{"2147483647", 0, 2147483647},       {"2147483648", EINVAL, 0},
                 {"-2147483648", 0, -2147483647 - 1}, {"-2147483649", EINVAL, 0},
                 {"0x7fffffff", 0, 0x7fffffff},       {"0x80000000", EINVAL, 0},
                 {"4294967296", EINVAL, 0},           {"12x", EINVAL, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::ofstream(tree.path("jobs/78.task"), std::ios::trunc) << "option 0x10 " << c.value << "\n";
        // A new object for each value, since one that has already read the file would keep
        // answering from that read.
        EvTask t(78);
        int number = 0;
        EXPECT_EQ(t.getOptionInt(0x10, number), c.rc);
        EXPECT_EQ(number, c.number);
    }
}
