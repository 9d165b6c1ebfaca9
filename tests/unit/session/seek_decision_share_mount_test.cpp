// Platform services the session leans on on the seek path: the seek-decision objects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "optimize/SeekDecisionFactoryObj.h"

namespace {

// Checks both kinds of object that SeekDecisionFactoryObj::allocateObj hands out: with no maker
// set, one that is disabled and answers non-zero, and with a maker set, one that decides by a
// table. The maker is static state, so the test clears it straight after allocating.
TEST(SeekDecisionTest, ThisClientMakesOnlyObjectsThatDecideNothing) {
    for (SeekDecisionFactoryObj* o :
         {SeekDecisionFactoryObj::allocateObj(0), SeekDecisionFactoryObj::allocateObj(nullptr, nullptr)}) {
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
    // 0 means the path is in the skip table, and the code and destination then come from its
    // entry. The later non-zero answer for /read must also empty the name, which still holds
    // /dest/skip.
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

}  // namespace
