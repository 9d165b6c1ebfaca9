/*
 * Calls the interface's operations on an object that overrides none of them and pins each default
 * answer, so a changed default shows up here first.
 */
#include <gtest/gtest.h>

#include "objects/FsRestoreObject.h"
#include "objects/clRestoreUnixObject.h"

namespace {
// The session may call any operation on any object; the interface answers harmlessly.
struct PlainObject : FsRestoreObject {};
}  // namespace

TEST(RestoreObjectInterface, DefaultsAreHarmless) {
    PlainObject o;
    FsRestoreObject& r = o;
    EXPECT_EQ(r.openObject(), 1);
    char buf[4] = {0};
    EXPECT_EQ(r.writeData(buf, 4), 1);
    EXPECT_EQ(r.makeHole(4096), 1);
    EXPECT_EQ(r.writeOptHeader(buf, 4), 1);
    EXPECT_EQ(r.writeOptHeader2(buf, 4), 1);
    EXPECT_EQ(r.writeOptHeader3(buf, 4), 1);
    EXPECT_EQ(r.writeOptHeaderHLs(buf, 4), 1);
    EXPECT_EQ(r.writeOptHeaderSparseAllocRanges(buf, 4), 1);
    EXPECT_EQ(r.closeObject(), 1);
    EXPECT_EQ(r.getTranslatedPathname(), "");
    // The two raw paths default to null, unlike the empty translated name, so a caller has to test
    // them before using them as strings.
    EXPECT_EQ(r.getOrigPathname(), nullptr);
    EXPECT_EQ(r.getDependantPath(), nullptr);
    EXPECT_EQ(r.setFileTimes(1, 2), 0);  // not supported
    EXPECT_TRUE(r.isFileProcessed());
    EXPECT_EQ(r.GetRestoredItemType(), "");
}
