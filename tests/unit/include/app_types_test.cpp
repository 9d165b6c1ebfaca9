#include <gtest/gtest.h>

#include <cstdint>

#include "FsrAppTypes.h"

namespace {

// Every rule that asks "a Unix file-system job?" (impersonation at start-up, the placeholder
// folder skip, folder times, stub probes and reports, item types of result lines, small-file
// writers, the silo check of a backup set) gets its answer here.
TEST(AppTypes, UnixFileSystemTypesAreExactlyTheListedOnes) {
    struct Case {
        unsigned long long type;
        bool unixFs;
    } cases[] = {
        {17, true},
        {18, true},
        {19, true},
        {20, true},
        {21, true},
        {29, true},
        {36, true},
        {40, true},
        {48, true},
        {63, true},
        {FSR_APP_GREENPLUM, true},
        {74, true},
        {FSR_APP_CLOUD_APPS, true},
        // Neighbours of the listed ones and the database and other application types.
        {0, false},
        {16, false},
        {22, false},
        {30, false},
        {73, false},
        {133, false},
        {FSR_APP_SYBASE, false},
        {FSR_APP_DB2_37, false},
        {FSR_APP_DB2_62, false},
        {FSR_APP_DB2_103, false},
        {FSR_APP_MYSQL, false},
        {FSR_APP_FBR, false},
        {FSR_APP_POSTGRESQL, false},
        {FSR_APP_SAP_HANA, false},
        {FSR_APP_PROGRESS_1028, false},
        // The type is the init data's 64-bit word: high bits are not cut off.
        {(1ULL << 32) | 17, false},
        {UINT64_MAX, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isUnixFileSystemAppType(c.type), c.unixFs) << c.type;
}

}  // namespace
