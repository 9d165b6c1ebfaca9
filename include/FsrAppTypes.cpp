/*
 * Sorts application types into families by scanning two constant tables or comparing single ids.
 * The wider tests call the narrower ones, so a type added to the database table also counts as a
 * raw-device database type.
 */
#include "FsrAppTypes.h"

namespace {
// The Unix file-system application types.
constexpr uint64_t FSR_APPS_UNIX_FS[] = {
    17, 18, 19, 20, 21, 29, 36, 40, 48, 63, FSR_APP_GREENPLUM, 74, FSR_APP_CLOUD_APPS};
// The database application types.
constexpr uint64_t FSR_APPS_DATABASE[] = {FSR_APP_SYBASE, FSR_APP_ORACLE,     FSR_APP_DB2_37,  FSR_APP_SAP_ORACLE,
                                          FSR_APP_DB2_62, FSR_APP_ORACLE_RAC, FSR_APP_DB2_103, FSR_APP_SAP_HANA};
}  // namespace

bool isUnixFileSystemAppType(unsigned long long t) {
    for (uint64_t k : FSR_APPS_UNIX_FS)
        if (k == t) return true;
    return false;
}

bool isDatabaseAppType(unsigned long long t) {
    for (uint64_t k : FSR_APPS_DATABASE)
        if (k == t) return true;
    return false;
}

// MySQL (104) is not in the database table, so it passes here while isDatabaseAppType(104) is
// false.
bool isRawDeviceDatabaseAppType(unsigned long long t) { return isDatabaseAppType(t) || t == FSR_APP_MYSQL; }

bool isDb2AppType(unsigned long long t) { return t == FSR_APP_DB2_37 || t == FSR_APP_DB2_62 || t == FSR_APP_DB2_103; }

// Documentum (128) passes here without being a database type.
bool isUnversionedNamesAppType(unsigned long long t) { return isDb2AppType(t) || t == FSR_APP_DOCUMENTUM; }

bool isSnapshotRevertAppType(unsigned long long t) { return t == FSR_APP_MYSQL || t == FSR_APP_POSTGRESQL; }
