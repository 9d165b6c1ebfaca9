// Configuration-database queries of applications, backup sets and subclients, answered from the
// configuration table (db/ConfigTable.h), and the demangling of network host names.
#pragma once

#include <string>
#include <vector>

class BackupSet {
public:
    BackupSet() = default;
    explicit BackupSet(unsigned long long id) : m_id(id) {}
    unsigned long long getBackupSetId() const { return m_id; }

private:
    unsigned long long m_id = 0;
};

class ApplicationId {
public:
    ApplicationId() = default;
    ApplicationId(unsigned long long appId, unsigned long long backupSetId) : m_id(appId), m_backupSet(backupSetId) {}
    unsigned long long getAppId() const { return m_id; }
    // The application's backup set; false (with the last error set) when it has none.
    bool getBackupSet(BackupSet& out);
    int getLastError() const { return m_lastError; }
    const std::string& getLastErrorText() const { return m_lastErrorText; }

private:
    unsigned long long m_id = 0;
    unsigned long long m_backupSet = 0;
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
