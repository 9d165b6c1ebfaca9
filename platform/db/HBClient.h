// Configuration-database client records: client names and their numeric ids.
//
// The table is process-wide; a job file or a test fills it (setClientId, or loadTable with lines of
// "<client name> <id>"). A name that is not in the table is not found. The other questions (and ids
// of clients not set here) are answered from the configuration table (db/ConfigTable.h); the
// constructor's second argument says what the first names: 0 the client name, 1 a host name (a
// client's name or host), 2 a client id (decimal), 3 a client GUID.
#pragma once

#include <string>

struct ConfigRecord;

class HBClient {
public:
    HBClient(const char* clientName, int lookup, int flags);

    static constexpr int kByName = 0;
    static constexpr int kByHostName = 1;
    static constexpr int kById = 2;
    static constexpr int kByGuid = 3;

    // 0 with the id, ENOENT when the client is unknown.
    int getClientId(unsigned long long& id, void* reserved);
    // The client's short name; 0, or ENOENT when the client or its short name is unknown.
    int getShortName(std::string& shortName);
    // Whether the client keeps reference copies of other clients; 0, or ENOENT when unknown.
    int isReferenceCopyClient(bool& isRefCopy);
    // The client's network host name in its mangled form; 0, or ENOENT when unknown.
    int getNetworkHostnameMangled(std::string& mangled);
    // The client's operating-system id; 0, or ENOENT with "unknown" when it cannot be had.
    int getOSId(std::string& osId);
    // The client's numeric operating-system id; 0, or ENOENT when it cannot be had.
    int getOperatingSystemId(int& osId);
    // Whether the client is a NAS client; 0, or ENOENT when unknown.
    int isNASClient(bool& isNas);
    // Whether the client is a personal workstation (a laptop); 0, or ENOENT when unknown.
    int isPersonalWorkstationEnabled(bool& enabled);

    static void setClientId(const std::string& clientName, unsigned long long id);
    static void clearTable();
    // Adds the entries of a table file; false when it cannot be read.
    static bool loadTable(const std::string& path);

private:
    // The client's record of the configuration table; false when it has none.
    bool record(ConfigRecord& out) const;
    // A 0|1 field of the client's record; 0, or ENOENT when unknown.
    int flagField(const char* key, bool& out) const;

    std::string m_name;
    int m_lookup;
};
