#include <gtest/gtest.h>

#include <cstdint>

#include "FsrAppTypes.h"

namespace {

// Every rule that asks "a Unix file-system job?" (impersonation at start-up, the placeholder
// folder skip, folder times, stub probes and reports, item types of result lines, small-file
// writers, the silo check of a backup set), "a database job?" (raw results file, partial-restore
// counts, partial success only logged, header synthesis of the application-free engine), "raw-device
// data?" (start-up) or "a DB2 job?" (final file count, names without version) gets its answer here.
TEST(AppTypes, EachTestAnswersExactlyForItsListedTypes) {
    struct Case {
        unsigned long long type;
        bool unixFs;
        bool database;
        bool rawDevice;
        bool db2;
        bool unversioned;
        bool revert;
    } cases[] = {
        // type  unixFs database rawDevice db2 unversionedNames snapshotRevert
        {17, true, false, false, false, false, false},
        {18, true, false, false, false, false, false},
        {19, true, false, false, false, false, false},
        {20, true, false, false, false, false, false},
        {21, true, false, false, false, false, false},
        {29, true, false, false, false, false, false},
        {36, true, false, false, false, false, false},
        {40, true, false, false, false, false, false},
        {48, true, false, false, false, false, false},
        {63, true, false, false, false, false, false},
        {FSR_APP_GREENPLUM, true, false, false, false, false, false},
        {74, true, false, false, false, false, false},
        {FSR_APP_CLOUD_APPS, true, false, false, false, false, false},
        // The database types; MySQL has raw-device data but is not one of them.
        {FSR_APP_SYBASE, false, true, true, false, false, false},
        {FSR_APP_ORACLE, false, true, true, false, false, false},
        {FSR_APP_DB2_37, false, true, true, true, true, false},
        {FSR_APP_SAP_ORACLE, false, true, true, false, false, false},
        {FSR_APP_DB2_62, false, true, true, true, true, false},
        {FSR_APP_ORACLE_RAC, false, true, true, false, false, false},
        {FSR_APP_DB2_103, false, true, true, true, true, false},
        {FSR_APP_SAP_HANA, false, true, true, false, false, false},
        {FSR_APP_MYSQL, false, false, true, false, false, true},
        // Neighbours of the listed ones and other application types.
        {0, false, false, false, false, false, false},
        {4, false, false, false, false, false, false},
        {6, false, false, false, false, false, false},
        {16, false, false, false, false, false, false},
        {30, false, false, false, false, false, false},
        {73, false, false, false, false, false, false},
        {FSR_APP_FBR, false, false, false, false, false, false},
        {FSR_APP_POSTGRESQL, false, false, false, false, false, true},
        {FSR_APP_DOCUMENTUM, false, false, false, false, true, false},
        {133, false, false, false, false, false, false},
        {136, false, false, false, false, false, false},
        {FSR_APP_PROGRESS_1028, false, false, false, false, false, false},
        // The type is the init data's 64-bit word: high bits are not cut off.
        {(1ULL << 32) | 17, false, false, false, false, false, false},
        {(1ULL << 32) | FSR_APP_ORACLE, false, false, false, false, false, false},
        {(1ULL << 32) | FSR_APP_MYSQL, false, false, false, false, false, false},
        {(1ULL << 32) | FSR_APP_DB2_37, false, false, false, false, false, false},
        {UINT64_MAX, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(isUnixFileSystemAppType(c.type), c.unixFs);
        EXPECT_EQ(isDatabaseAppType(c.type), c.database);
        EXPECT_EQ(isRawDeviceDatabaseAppType(c.type), c.rawDevice);
        EXPECT_EQ(isDb2AppType(c.type), c.db2);
        EXPECT_EQ(isUnversionedNamesAppType(c.type), c.unversioned);
        EXPECT_EQ(isSnapshotRevertAppType(c.type), c.revert);
    }
}

}  // namespace
