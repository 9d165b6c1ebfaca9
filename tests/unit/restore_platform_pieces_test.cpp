// Platform pieces the session leans on at restore end and on the seek path: the deferred folder
// times, the seek-decision objects and the share auto-mount manager.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "meta/RestoreTimestampHandler.h"
#include "optimize/SeekDecisionFactoryObj.h"
#include "shares/FileShareAutoMount.h"

namespace {

// Checks three pieces on their own: a handler that keeps folder times and sets them later, objects
// that decide whether a path is restored, and a manager that turns share paths into local mount
// paths. The handler test runs in a fresh temporary folder, made by the fixture before the test
// and removed after it. Times are gathered with Add, written by Apply and dropped by Close, after
// which the handler takes no more work. Decision objects come from the static allocateObj and are
// given back through destroyObj.
class TempDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/fsr-pieces-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
};

using TimestampHandlerTest = TempDir;

TEST_F(TimestampHandlerTest, AppliesKeptTimesAndNeverFollowsALink) {
    const std::string a = dir + "/a", target = dir + "/target", link = dir + "/link";
    ASSERT_EQ(0, ::mkdir(a.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    struct stat before;
    ASSERT_EQ(0, ::stat(target.c_str(), &before));

    CRestoreTimestampHandler h(2, 7, nullptr, nullptr);
    EXPECT_FALSE(h.Add(CTimestampData(a, 100, 200)).IsError());
    EXPECT_FALSE(h.Add(CTimestampData(a, 300, 400)).IsError()) << "a later entry replaces the first";
    EXPECT_FALSE(h.Add(CTimestampData(link, 500, 600)).IsError());
    EXPECT_TRUE(h.Add(CTimestampData("relative", 1, 1)).IsError());
    // The second entry for a replaced the first and the relative path was refused, which leaves a
    // and link.
    EXPECT_EQ(2u, h.size());

    CTqError err = h.Apply();
    EXPECT_TRUE(err.IsError()) << "the link is reported, not followed";
    struct stat st;
    // The error for link does not stop the other entry: a has its later pair, 300 as access time
    // and 400 as modification time.
    ASSERT_EQ(0, ::stat(a.c_str(), &st));
    EXPECT_EQ(400, st.st_mtime);
    EXPECT_EQ(300, st.st_atime);
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(before.st_mtime, st.st_mtime);

    EXPECT_FALSE(h.Close().IsError());
    EXPECT_FALSE(h.Close().IsError());
    EXPECT_TRUE(h.isClosed());
    EXPECT_EQ(0u, h.size());
    EXPECT_TRUE(h.Add(CTimestampData(a, 1, 1)).IsError());
    EXPECT_TRUE(h.Apply().IsError());
}

TEST(SeekDecisionTest, ThisClientMakesOnlyObjectsThatDecideNothing) {
    for (SeekDecisionFactoryObj* o : {SeekDecisionFactoryObj::allocateObj(0),
                                      SeekDecisionFactoryObj::allocateObj(nullptr, nullptr)}) {
        ASSERT_NE(nullptr, o);
        EXPECT_FALSE(o->isEnabled());
        EXPECT_NE(0, o->initialize(nullptr, nullptr, nullptr, false, nullptr));
        EXPECT_NE(0, o->shouldRestore("/x", 0, 0, 0));
        // Starting from a non-empty string shows that the call clears it when there is no
        // destination name.
        std::string name = "stale";
        o->getDestinationName(name);
        EXPECT_EQ("", name);
        o->destroyObj();
    }
}

TEST(SeekDecisionTest, ScriptedObjectDecidesByItsTable) {
    SeekDecisionScripted::Shared shared;
    shared.skip["/skip"] = {0x17000099, "/dest/skip"};
    SeekDecisionFactoryObj::setDecidingMaker(
        [&](FsRestoreObjectsFactory*, FclRestore*) { return new SeekDecisionScripted(&shared); });
    SeekDecisionFactoryObj* o = SeekDecisionFactoryObj::allocateObj(nullptr, nullptr);
    // The maker outlives this test unless removed, and its lambda refers to the local shared, so
    // it is taken out as soon as the object exists.
    SeekDecisionFactoryObj::setDecidingMaker(nullptr);
    ASSERT_NE(nullptr, o);
    EXPECT_TRUE(o->isEnabled());
    EXPECT_EQ(0, o->shouldRestoreEx("/skip", 1, 0, 0, 9));
    EXPECT_EQ(0x17000099, o->getErrorCode());
    std::string name;
    o->getDestinationName(name);
    EXPECT_EQ("/dest/skip", name);
    EXPECT_NE(0, o->shouldRestore("/read", 1, 0, 0));
    o->getDestinationName(name);
    EXPECT_EQ("", name);
    o->destroyObj();
    // The counts are kept in shared because the object itself is gone after destroyObj.
    EXPECT_EQ(1, shared.made);
    EXPECT_EQ(1, shared.destroyed);
}

TEST(ShareMountTest, MountsAreRefusedAndOptionsAreNeverShown) {
    std::string scan;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"//srv/share/dir", "/srv/share/dir"}, {"\\\\srv\\share", "/srv/share"}, {"/local", nullptr},
                 {"//srv/../etc", nullptr}};
    for (const Case& c : cases) {
        CTqError e = FileShareAutoMount::convertMountToScanFormat(c.in, scan);
        EXPECT_EQ(c.out == nullptr, e.IsError()) << c.in;
        if (c.out) {
            EXPECT_EQ(c.out, scan);
        }
    }
    FileShareAutoMountManager m(2, 3, 77, "/mnt/auto/");
    std::string mounted;
    EXPECT_FALSE(m.translatePath(mounted, "/srv/share/dir").IsError());
    // The constructor's 77 becomes a folder between base and path, and the slash ending one and
    // starting the other become one.
    EXPECT_EQ("/mnt/auto/77/srv/share/dir", mounted);
    EXPECT_TRUE(m.MountShares(nullptr, 0, "//srv/share", nullptr).IsError());
    m.SetAutoMountOptions("password=hunter2");
    EXPECT_TRUE(m.HasAutoMountOptions());
    EXPECT_EQ(std::string::npos, FileShareAutoMountManager::RedactedOptions("password=hunter2").find("hunter2"));
}

}  // namespace
