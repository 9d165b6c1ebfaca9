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
