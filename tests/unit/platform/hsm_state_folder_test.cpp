// The HSM stand-in's state folder (recall watches, migrated trees) is a configured folder: its
// records are written only through folders nobody else can change, never through a link, and only
// into regular files of ours, opened without blocking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <functional>
#include <string>

#include "FsrFd.h"
#include "FsrScratch.h"
#include "config/HBPlatformInfo.h"
#include "hsm/RKHSMLowLevel.h"

namespace {

constexpr uid_t kOther = 4321;

class HsmStateFolder : public FsrScratchTest {
protected:
    void SetUp() override { previous = HBPlatformInfo::getSettingsFile(); }
    void TearDown() override { HBPlatformInfo::setSettingsFile(previous); }
    void useStateDir(const std::string& dir) {
        std::ofstream(scratch.path("settings")) << "[HSM]\ndStateDir=" << dir << "\n";
        HBPlatformInfo::setSettingsFile(scratch.path("settings"));
    }
    std::string previous;
};

// Whatever the state folder or its files turn out to be, a watch that cannot be recorded safely
// fails (the stub item fails with it), and nothing is written outside or into what was planted.
TEST_F(HsmStateFolder, RecordsAreRefusedWhereTheyCannotBeWrittenSafely) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(FsrTempTree&)> plant;
        const char* stateDir;  // below the scratch folder
    } cases[] = {
        {"another user's link in a sticky folder, to a folder elsewhere", true,
         [](FsrTempTree& t) {
             t.mkdirs("sticky", 01777);
             ::chmod(t.path("sticky").c_str(), 01777);
             t.symlink(t.path("outside"), "sticky/state");
             ::lchown(t.path("sticky/state").c_str(), kOther, kOther);
         },
         "sticky/state"},
        {"another user's folder", true,
         [](FsrTempTree& t) {
             t.mkdirs("theirs", 0700);
             ::chown(t.path("theirs").c_str(), kOther, kOther);
         },
         "theirs"},
        {"a folder others may write", false, [](FsrTempTree& t) { ::chmod(t.path("outside").c_str(), 0777); },
         "outside"},
        {"a link at the record's own name, to a file elsewhere", false,
         [](FsrTempTree& t) {
             t.mkdirs("state", 0700);
             t.symlink(t.path("outside/victim"), "state/watches");
             t.symlink(t.path("outside/victim"), "state/trees-client1");
         },
         "state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.name << ": needs root to plant another user's items\n";
            continue;
        }
        ASSERT_TRUE(scratch.remove("outside") || FsrIsAbsent(scratch.path("outside")));
        for (const char* rel : {"sticky", "theirs", "state"}) scratch.remove(rel);
        ASSERT_TRUE(scratch.mkdirs("outside", 0700));
        ASSERT_TRUE(scratch.writeFile("outside/victim", "keep\n", 0600));
        ASSERT_TRUE(scratch.mkdirs("watched", 0700));
        c.plant(scratch);
        useStateDir(scratch.path(c.stateDir));

        RKHSMLowLevel hsm(scratch.path("watched"));
        EXPECT_EQ(-1, hsm.startWatch(scratch.path("watched").c_str()));
        EXPECT_NE("", hsm.getLastError());
        RKHSMMigratedDirTrees trees(true, "client1");
        EXPECT_FALSE(trees.addTree(scratch.path("watched")));

        EXPECT_EQ("keep\n", scratch.readFile("outside/victim"));
        EXPECT_TRUE(FsrIsAbsent(scratch.path("outside/watches")));
        EXPECT_TRUE(FsrIsAbsent(scratch.path("outside/trees-client1")));
    }
}

// A FIFO planted at a record's name is neither written into nor waited on: the watch fails at once.
// (The test holds the FIFO open for reading, so an open for writing would not block here: it
// shows what would have reached a reader.)
TEST_F(HsmStateFolder, AFifoAtARecordsNameIsNeverWrittenInto) {
    ASSERT_TRUE(scratch.mkdirs("state", 0700));
    ASSERT_TRUE(scratch.mkdirs("watched", 0700));
    for (const char* name : {"watches", "trees-client1"})
        ASSERT_EQ(0, ::mkfifo(scratch.path(std::string("state/") + name).c_str(), 0600));
    FsrFd watches(::open(scratch.path("state/watches").c_str(), O_RDONLY | O_NONBLOCK));
    FsrFd trees(::open(scratch.path("state/trees-client1").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(watches.fd, 0);
    ASSERT_GE(trees.fd, 0);
    useStateDir(scratch.path("state"));

    RKHSMLowLevel hsm(scratch.path("watched"));
    EXPECT_EQ(0, hsm.isWatched(scratch.path("watched").c_str()));
    EXPECT_EQ(-1, hsm.startWatch(scratch.path("watched").c_str()));
    RKHSMMigratedDirTrees migrated(true, "client1");
    EXPECT_FALSE(migrated.addTree(scratch.path("watched")));

    char buf[64];
    EXPECT_GE(0, ::read(watches.fd, buf, sizeof buf)) << "the watch was written into the FIFO";
    EXPECT_GE(0, ::read(trees.fd, buf, sizeof buf)) << "the tree was written into the FIFO";
}

// The default case: a missing state folder is made private to the agent, and a watch is recorded
// once.
TEST_F(HsmStateFolder, AMissingStateFolderIsMadePrivateAndWatchesAreRecordedOnce) {
    ASSERT_TRUE(scratch.mkdirs("watched", 0700));
    useStateDir(scratch.path("state"));
    RKHSMLowLevel hsm(scratch.path("watched"));
    EXPECT_EQ(0, hsm.startWatch(scratch.path("watched").c_str())) << hsm.getLastError();
    EXPECT_EQ(0, hsm.startWatch(scratch.path("watched").c_str())) << hsm.getLastError();
    EXPECT_EQ(1, hsm.isWatched(scratch.path("watched").c_str()));
    EXPECT_TRUE(FsrHasMode(scratch.path("state"), 0700));
    EXPECT_TRUE(FsrHasMode(scratch.path("state/watches"), 0600));
    EXPECT_EQ(scratch.path("watched") + "\n", scratch.readFile("state/watches"));
}

}  // namespace
