// The HSM context hands out one stub object per path; a restore asks for one per item, so the
// context must not hold them all for the whole job.
#include <gtest/gtest.h>

#include <string>

#include "hsm/RKHSMLowLevel.h"

TEST(HsmContext, ObjectsPerItemStayBoundedWhileTheDestinationsIsKept) {
    RKHSMLowLevelCtx ctx(2);
    RKHSMLowLevel* dest = ctx.getByFileName("/restore/dest", true);
    ASSERT_NE(nullptr, dest);
    const size_t items = 3 * RKHSMLowLevelCtx::kMaxObjects;
    for (size_t i = 0; i < items; ++i) {
        const std::string path = "/restore/dest/item" + std::to_string(i);
        RKHSMLowLevel* o = ctx.getByFileName(path.c_str());
        ASSERT_NE(nullptr, o);
        // The same path answers the same object while it is held.
        ASSERT_EQ(o, ctx.getByFileName(path.c_str()));
    }
    EXPECT_LE(ctx.objectCount(), RKHSMLowLevelCtx::kMaxObjects + 1);
    EXPECT_EQ(dest, ctx.getByFileName("/restore/dest"));
    EXPECT_EQ(nullptr, ctx.getByFileName(""));
}

// Objects are handed out again once their path has left the window: such an object answers its new
// path and carries nothing of the old one's errors.
TEST(HsmContext, AnObjectHandedOutAgainStartsCleanForItsNewPath) {
    RKHSMLowLevelCtx ctx(2);
    RKHSMLowLevel* first = ctx.getByFileName("/restore/dest/first");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(0, first->openTransparent("/restore/dest/first", 0, 0));
    ASSERT_NE(0, first->getLastErrno());
    std::string last;
    for (size_t i = 0; i < RKHSMLowLevelCtx::kMaxObjects; ++i) {
        last = "/restore/dest/next" + std::to_string(i);
        RKHSMLowLevel* o = ctx.getByFileName(last.c_str());
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(last, o->getPath());
        EXPECT_EQ(0, o->getLastErrno());
        EXPECT_EQ("", o->getLastError());
    }
    EXPECT_EQ(last, ctx.getByFileName(last.c_str())->getPath());
    EXPECT_EQ("/restore/dest/first", ctx.getByFileName("/restore/dest/first")->getPath());
}

// A path first asked for without keep and then with it keeps its object for good.
TEST(HsmContext, AnObjectKeptLaterOutlivesTheWindow) {
    RKHSMLowLevelCtx ctx(1);
    RKHSMLowLevel* dest = ctx.getByFileName("/restore/dest");
    ASSERT_EQ(dest, ctx.getByFileName("/restore/dest", true));
    for (size_t i = 0; i < 2 * RKHSMLowLevelCtx::kMaxObjects; ++i)
        ASSERT_NE(dest, ctx.getByFileName(("/restore/dest/item" + std::to_string(i)).c_str()));
    EXPECT_EQ(dest, ctx.getByFileName("/restore/dest"));
    EXPECT_EQ("/restore/dest", dest->getPath());
    EXPECT_LE(ctx.objectCount(), RKHSMLowLevelCtx::kMaxObjects + 1);
}
