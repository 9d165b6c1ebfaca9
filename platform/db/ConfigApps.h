// Configuration-database queries of applications, backup sets and subclients, answered from the
// configuration table (db/ConfigTable.h), and the demangling of network host names.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class BackupSet {
public:
    BackupSet() = default;
    explicit BackupSet(unsigned long long id, unsigned long long appType = 0) : m_id(id), m_appType(appType) {}
    unsigned long long getBackupSetId() const { return m_id; }
    // The application type of the backup set's application.
    unsigned long long getAppType() const { return m_appType; }
    // Whether the backup set keeps a single-instance silo: 0 with the answer, ENOENT when the
    // backup set or its answer is not known, EIO when the table cannot be read.
    int hasSingleInstanceSilo(bool& silo) const;
    // The backup set's name (its "backupset" record): 0, ENOENT when unknown, EIO when the table
    // cannot be read.
    int getBackupSetName(std::string& name) const;

private:
    unsigned long long m_id = 0;
    unsigned long long m_appType = 0;
};

// Whether a backup set of this application type is one of a Unix file system.
bool IsUnixFsBackupSetType(unsigned long long appType);

// The instance of an application (its "instance" record).
class AppInstance {
public:
    AppInstance(unsigned long long id, std::string name) : m_id(id), m_name(std::move(name)) {}
    unsigned long long getInstanceId() const { return m_id; }
    const std::string& getInstanceName() const { return m_name; }

private:
    unsigned long long m_id;
    std::string m_name;
};

class ApplicationId {
public:
    ApplicationId() = default;
    ApplicationId(unsigned long long appId, unsigned long long backupSetId) : m_id(appId), m_backupSet(backupSetId) {}
    // The application with this id (of the fleet): 0, ENOENT when it is not known, EIO when the
    // table cannot be read.
    static int find(unsigned long long fleet, unsigned long long appId, ApplicationId& out);
    // The application of that id as the configuration table knows it (instance and backup set);
    // an application the table does not list has neither. None only when memory ran out.
    static ApplicationId* create(unsigned long long fleetId, unsigned long long appId);
    unsigned long long getAppId() const { return m_id; }
    unsigned long long getAppType() const { return m_appType; }
    // The application's client id; false when it is not known.
    bool getClient(unsigned long long& clientId) const;
    // The application's backup set; false (with the last error set) when it has none.
    bool getBackupSet(BackupSet& out);
    // The application's instance; none when it has none or the table does not name it.
    std::shared_ptr<AppInstance> getInstance();
    int getLastError() const { return m_lastError; }
    const std::string& getLastErrorText() const { return m_lastErrorText; }

private:
    unsigned long long m_id = 0;
    unsigned long long m_backupSet = 0;
    unsigned long long m_appType = 0;
    unsigned long long m_clientId = 0;  // 0: not known
    unsigned long long m_instance = 0;
    int m_lastError = 0;
    std::string m_lastErrorText;
};

class ClientApplicationList {
public:
    // Applications of a client of one type and instance: 0 with at least one, ENOENT with none,
    // EIO when the table cannot be read.
    static int getApplications(unsigned long long fleet, unsigned long long clientId, unsigned long long appType,
                               unsigned long long instanceId, std::vector<ApplicationId>& apps);
    // Subclients of a backup set in table order: 0 (also with none), EIO when the table cannot be read.
    static int getSubclientList(unsigned long long backupSetId, std::vector<unsigned long long>& ids,
                                std::vector<std::string>& names, int kind);
};

class Subclient {
public:
    explicit Subclient(unsigned long long id) : m_id(id) {}
    // 0 with the answer; ENOENT when the subclient or its default flag is not known.
    int isDefaultSubclient(bool& isDefault);

private:
    unsigned long long m_id;
};

// A client's file-system application of one type.
class ApplicationTypeFS {
public:
    ApplicationTypeFS(unsigned long long clientId, unsigned long long appType)
        : m_clientId(clientId), m_appType(appType) {}
    // The CIFS path of a Celerra file server: 0 with the path (empty when it has none), ENOENT when
    // the client has no such application, EIO when the table cannot be read.
    int getCeleraCIFSpath(std::string& path);

private:
    unsigned long long m_clientId;
    unsigned long long m_appType;
};

// The directory of a subclient: 0 with the directory, -1 when the subclient has none.
int GetSubclientDirAndFiles(unsigned long long fleet, unsigned long long subclientId, std::string& dir);

// A mangled network host name "<client name>*<host name>" split into its two names; without a '*'
// both are the whole text.
void DemangleHostName(const std::string& mangled, std::string& clientName, std::string& hostName);
