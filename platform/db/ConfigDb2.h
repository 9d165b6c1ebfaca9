// DB2 look-ups of the configuration database, answered from the configuration table
// (db/ConfigTable.h): an instance's DB2 version and a DB2 database backup set's catalog partition.
#pragma once

#include <cstdint>
#include <string>

#include "db/ConfigApps.h"

class DB2Instance {
public:
    explicit DB2Instance(unsigned long long instanceId) : m_id(instanceId) {}
    // The instance's DB2 version ("version" of its "instance" record): 0 with it, ENOENT when the
    // instance or its version is not known, EIO when the table cannot be read.
    int getDB2Version(std::string& version) const;

private:
    unsigned long long m_id;
};

class DB2DatabaseBackupSet : public BackupSet {
public:
    explicit DB2DatabaseBackupSet(unsigned long long backupSetId) : BackupSet(backupSetId) {}
    // The catalog partition ("catalog" of the "backupset" record): 0 with it; ENOENT, EIO as above
    // (number left as it was).
    int getCatalogPartitionNumber(uint32_t& number) const;
};
