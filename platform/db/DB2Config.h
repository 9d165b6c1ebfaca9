// Configuration-database look-ups of the DB2 engine: an application's instance and backup set, the
// instance's DB2 version, the backup set's name and catalog partition, and the backup attributes
// of a backup job. Answered from the configuration table (db/ConfigTable.h) with these records:
//   application ... id=<app id> instance=<instance id> backupset=<backup-set id>
//   instance id=<instance id> name=<instance name> [db2version=<version text>]
//   backupset id=<backup-set id> name=<database name> [catalogpartition=<n>]
//   backupjob id=<backup job id> attrs=<attribute bits, decimal>
// A record or field that is absent is not known: the look-up that needs it fails.
#pragma once

#include <cstdint>
#include <string>

#include "db/ConfigApps.h"

class Instance {
public:
    Instance() = default;
    Instance(unsigned long long id, std::string name) : m_id(id), m_name(std::move(name)) {}
    unsigned long long getInstanceId() const { return m_id; }
    const std::string& getInstanceName() const { return m_name; }

private:
    unsigned long long m_id = 0;
    std::string m_name;
};

// The application of that id (fleet carried, one configuration database here): true with its
// backup set filled in; false when the table does not list it.
bool FindApplicationId(unsigned long long fleet, unsigned long long appId, ApplicationId& app);
// The application's instance; false when the application or its instance is not listed.
bool GetApplicationInstance(const ApplicationId& app, Instance& instance);

class DB2Instance {
public:
    explicit DB2Instance(unsigned long long instanceId) : m_id(instanceId) {}
    // 0 with the version text; ENOENT when not known, EIO when the table cannot be read.
    int getDB2Version(std::string& version);

private:
    unsigned long long m_id;
};

class DB2DatabaseBackupSet {
public:
    explicit DB2DatabaseBackupSet(unsigned long long backupSetId) : m_id(backupSetId) {}
    // 0 with the number; ENOENT when not known (partition unchanged), EIO when unreadable.
    int getCatalogPartitionNumber(uint32_t& partition);
    // 0 with the database name; ENOENT / EIO as above.
    int getBackupSetName(std::string& name);

private:
    unsigned long long m_id;
};

// The job manager's backup attributes of a backup job: 0 with the bits; ENOENT / EIO as above.
int GetBackupJobAttributes(unsigned long long fleet, unsigned long long backupJobId, uint64_t& attributes);
