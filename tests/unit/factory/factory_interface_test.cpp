#include <gtest/gtest.h>

#include <type_traits>

#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"

// Factory code fails one item by throwing the item's code by value; the catcher reads it back.
TEST(ClExceptError, CarriesCodeAndZeroSubcode) {
    try {
        throw ClExceptError(FSR_ERR_BAD_PATH);
    } catch (const ClExceptError& e) {
        EXPECT_EQ(e.getErrCode(), 0x1700002e);
        EXPECT_EQ(e.getErrSubcode(), 0);
    }
}

TEST(FsRestoreObjectsFactory, IsAbstract) {
    EXPECT_TRUE(std::is_abstract<FsRestoreObjectsFactory>::value);
    EXPECT_TRUE(std::has_virtual_destructor<FsRestoreObjectsFactory>::value);
}
