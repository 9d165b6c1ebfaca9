/*
 * Answers questions about a client from two sources: a process-wide map of names to ids, and the
 * configuration table. getClientId asks the map first and falls back to the client's record; the
 * other questions use the record alone, chosen by the lookup kind given to the constructor. The
 * map is shared by all objects and guarded by one mutex.
 */
#include "db/HBClient.h"

#include "fileio/HbConfigFile.h"
#include "db/ConfigTable.h"

#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {
// Held for each access to the map. It is not recursive, so code that holds it must not call
// setClientId or clearTable.
std::mutex g_lock;
// A local static is built on first use, so the map exists even when it is filled during the
// start-up of other static objects.
std::map<std::string, unsigned long long>& table() {
    static std::map<std::string, unsigned long long> t;
    return t;
}
}  // namespace

HBClient::HBClient(const char* clientName, int lookup, int) : m_name(clientName ? clientName : ""), m_lookup(lookup) {}

bool HBClient::record(ConfigRecord& out) const {
    std::vector<ConfigRecord> records;
    // A null or empty client name ends here; otherwise it could match a record whose name or
    // "guid" is empty.
    if (m_name.empty() || !ConfigTableRead(records)) return false;
    for (const ConfigRecord& r : records) {
        if (r.kind != "client") continue;
        std::string v;
        bool match = false;
        unsigned long long id = 0;
        if (m_lookup == kByGuid)
            match = r.field("guid", v) && v == m_name;
        else if (m_lookup == kById)
            match = r.number("id", id) && std::to_string(id) == m_name;
        else if (m_lookup == kByHostName)
            match = r.name == m_name || (r.field("host", v) && v == m_name);
        else
            match = r.name == m_name;
        if (match) {
            out = r;
            return true;
        }
    }
    return false;
}

int HBClient::getClientId(unsigned long long& id, void*) {
    {
        // The map is searched by the given text whatever the lookup kind, and an entry there wins
        // over the configuration table. The lock ends with this block, so it is not held while the
        // table file is read.
        std::lock_guard<std::mutex> g(g_lock);
        auto it = table().find(m_name);
        if (it != table().end()) {
            id = it->second;
            return 0;
        }
    }
    ConfigRecord r;
    return record(r) && r.number("id", id) ? 0 : ENOENT;
}

int HBClient::getShortName(std::string& shortName) {
    ConfigRecord r;
    return record(r) && r.field("short", shortName) ? 0 : ENOENT;
}

int HBClient::flagField(const char* key, bool& out) const {
    ConfigRecord r;
    unsigned long long v = 0;
    if (!record(r) || !r.number(key, v)) return ENOENT;
    out = v != 0;
    return 0;
}

int HBClient::isReferenceCopyClient(bool& isRefCopy) { return flagField("refcopy", isRefCopy); }

int HBClient::getNetworkHostnameMangled(std::string& mangled) {
    ConfigRecord r;
    return record(r) && r.field("mangled", mangled) ? 0 : ENOENT;
}

int HBClient::getOSId(std::string& osId) {
    ConfigRecord r;
    if (record(r) && r.field("os", osId)) return 0;
    // Unlike the other getters, this one overwrites its output on failure.
    osId = "unknown";
    return ENOENT;
}

int HBClient::getOperatingSystemId(int& osId) {
    ConfigRecord r;
    unsigned long long v = 0;
    // A value above INT_MAX would not fit the int result and counts as not known.
    if (!record(r) || !r.number("osid", v) || v > static_cast<unsigned long long>(INT_MAX)) return ENOENT;
    osId = static_cast<int>(v);
    return 0;
}

int HBClient::isNASClient(bool& isNas) { return flagField("nas", isNas); }

int HBClient::isPersonalWorkstationEnabled(bool& enabled) { return flagField("workstation", enabled); }

void HBClient::setClientId(const std::string& clientName, unsigned long long id) {
    std::lock_guard<std::mutex> g(g_lock);
    table()[clientName] = id;
}

void HBClient::clearTable() {
    std::lock_guard<std::mutex> g(g_lock);
    table().clear();
}

bool HBClient::loadTable(const std::string& path) {
    std::string text;
    if (!HbReadConfiguredFile(path, text, nullptr)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long long id = 0;
        // "alpha 12" maps alpha to 12; a line without a readable number is skipped. The lock is
        // taken anew for each entry, so other threads may see a partly loaded table. Earlier
        // entries stay unless the same name occurs again.
        if (fields >> name >> id) setClientId(name, id);
    }
    return true;
}
