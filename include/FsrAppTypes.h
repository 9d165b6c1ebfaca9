// Application types of the backed-up data (the init data's application type) that the engine tests.
#pragma once

#include <cstdint>

constexpr uint64_t FSR_APP_SYBASE = 5;
constexpr uint64_t FSR_APP_NO_HEAD_RESTORE_END = 11;  // the restore head gets no FSR_MSG_RESTORE_END
constexpr uint64_t FSR_APP_ORACLE = 22;
constexpr uint64_t FSR_APP_DB2_37 = 37;  // the three DB2 types: 37, 62, 103
constexpr uint64_t FSR_APP_SAP_ORACLE = 61;
constexpr uint64_t FSR_APP_DB2_62 = 62;
constexpr uint64_t FSR_APP_GREENPLUM = 64;         // a Unix file-system type too
constexpr uint64_t FSR_APP_PROGRESS_1028_AS = 75;  // type 1028 takes the progress interval of this type
constexpr uint64_t FSR_APP_PROGRESS_1028 = 1028;
constexpr uint64_t FSR_APP_ORACLE_RAC = 80;
constexpr uint64_t FSR_APP_DB2_103 = 103;
constexpr uint64_t FSR_APP_MYSQL = 104;
constexpr uint64_t FSR_APP_FBR = 106;  // the job's option word carries its backup type
constexpr uint64_t FSR_APP_POSTGRESQL = 125;
constexpr uint64_t FSR_APP_DOCUMENTUM = 128;
constexpr uint64_t FSR_APP_CLOUD_APPS = 134;  // Salesforce; a Unix file-system type too
constexpr uint64_t FSR_APP_SAP_HANA = 135;

// Destination-instance application type of a Spanner destination (a separate numbering).
constexpr uint64_t FSR_DEST_INSTANCE_SPANNER = 37;

// Application types of Unix file-system backups (the job's own and a backup set's alike; the
// list: FsrAppTypes.cpp).
bool isUnixFileSystemAppType(unsigned long long t);
// The database application types: Sybase, Oracle, the three DB2 types, SAP on Oracle, Oracle RAC
// and SAP HANA. Their jobs keep a raw results file and a partial-restore counts file, log
// partial success instead of reporting it, and their archive files may carry data without file
// headers.
bool isDatabaseAppType(unsigned long long t);
// The database types whose data may be raw-device data: the database types and MySQL.
bool isRawDeviceDatabaseAppType(unsigned long long t);
// The three DB2 types (37, 62, 103), one family among the database types.
bool isDb2AppType(unsigned long long t);
// The types whose item names never take a version suffix: the DB2 types and Documentum.
bool isUnversionedNamesAppType(unsigned long long t);
// The types whose point-in-time restores revert a snapshot: MySQL and PostgreSQL.
bool isSnapshotRevertAppType(unsigned long long t);
