// Configuration-database client records: client names and their numeric ids.
//
// The table is process-wide; a job file or a test fills it (setClientId, or loadTable with lines of
// "<client name> <id>"). A name that is not in the table is not found.
#pragma once

#include <string>

class HBClient {
public:
    HBClient(const char* clientName, int lookup, int flags);

    // 0 with the id, ENOENT when the client is unknown.
    int getClientId(unsigned long long& id, void* reserved);

    static void setClientId(const std::string& clientName, unsigned long long id);
    static void clearTable();
    // Adds the entries of a table file; false when it cannot be read.
    static bool loadTable(const std::string& path);

private:
    std::string m_name;
};
