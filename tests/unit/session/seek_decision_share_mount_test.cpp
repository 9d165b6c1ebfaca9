// Platform services the session leans on on the seek path and for share mounts: the seek-decision
// objects and the share auto-mount manager.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "optimize/SeekDecisionFactoryObj.h"
#include "shares/FileShareAutoMount.h"

namespace {

TEST(SeekDecisionTest, ThisClientMakesOnlyObjectsThatDecideNothing) {
    for (SeekDecisionFactoryObj* o : {SeekDecisionFactoryObj::allocateObj(0),
                                      SeekDecisionFactoryObj::allocateObj(nullptr, nullptr)}) {
        ASSERT_NE(nullptr, o);
        EXPECT_FALSE(o->isEnabled());
        EXPECT_NE(0, o->initialize(nullptr, nullptr, nullptr, false, nullptr));
        EXPECT_NE(0, o->shouldRestore("/x", 0, 0, 0));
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
    EXPECT_EQ("/mnt/auto/77/srv/share/dir", mounted);
    EXPECT_TRUE(m.MountShares(nullptr, 0, "//srv/share", nullptr).IsError());
    m.SetAutoMountOptions("password=hunter2");
    EXPECT_TRUE(m.HasAutoMountOptions());
    EXPECT_EQ(std::string::npos, FileShareAutoMountManager::RedactedOptions("password=hunter2").find("hunter2"));
}

}  // namespace
