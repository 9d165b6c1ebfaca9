/*
 * Answers questions about applications, backup sets and subclients from the configuration table.
 * The look-ups keep no cache: each call reads the table again and takes the first matching record,
 * or every one for the list calls, so two calls can see different contents. ApplicationId::find
 * copies a record's ids into an object, and getClient, getBackupSet and getInstance then work from
 * those stored ids, where 0 means not known.
 */
#include "db/ConfigApps.h"

#include <cerrno>
#include <new>

#include "FsrAppTypes.h"
#include "db/ConfigTable.h"

namespace {
// The field has to parse before it is compared, so an absent or malformed one matches nothing, not
// even a wanted 0. A record without "instance" is therefore not selected by instance id 0; one
// with instance=0 is.
bool numberIs(const ConfigRecord& r, const char* key, unsigned long long want) {
    unsigned long long v = 0;
    return r.number(key, v) && v == want;
}
}  // namespace

int BackupSet::getBackupSetName(std::string& name) const {
    ConfigRecord r;
    int err = 0;
    if (!ConfigTableFind("backupset", m_id, r, err)) return err;
    // field leaves its output alone when the key is absent, so clearing first makes a nameless
    // record give ENOENT with an empty name. When the record itself is not found, the return above
    // leaves the caller's text as it was.
    name.clear();
    return r.field("name", name) ? 0 : ENOENT;
}

// The caller owns the returned object and has to delete it. The result of find is not passed on:
// an unreadable table gives the same bare application, with only its id set, as an id that is not
// listed.
ApplicationId* ApplicationId::create(unsigned long long fleetId, unsigned long long appId) {
    ApplicationId* app = new (std::nothrow) ApplicationId(appId, 0);
    if (!app) return nullptr;
    // An application the table does not list keeps no instance and no backup set.
    find(fleetId, appId, *app);
    return app;
}

std::shared_ptr<AppInstance> ApplicationId::getInstance() {
    ConfigRecord r;
    int err = 0;
    if (m_instance == 0 || !ConfigTableFind("instance", m_instance, r, err)) {
        // With instance 0 the condition stops before the look-up and err is still 0, so ENOENT is
        // given here; otherwise err is the ENOENT or EIO of ConfigTableFind.
        m_lastError = m_instance == 0 ? ENOENT : err;
        m_lastErrorText = "the application's instance is not known";
        return nullptr;
    }
    std::string name;
    // An instance record without a name still yields an instance, with an empty name.
    r.field("name", name);
    return std::make_shared<AppInstance>(m_instance, name);
}

// The last error is written on failure only and not reset on success, so it means something only
// right after a call that failed.
bool ApplicationId::getBackupSet(BackupSet& out) {
    if (m_backupSet == 0) {
        m_lastError = ENOENT;
        m_lastErrorText = "the application has no backup set";
        return false;
    }
    out = BackupSet(m_backupSet, m_appType);
    return true;
}

int ApplicationId::find(unsigned long long, unsigned long long appId, ApplicationId& out) {
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return EIO;
    for (const ConfigRecord& r : records) {
        if (r.kind != "application" || !numberIs(r, "id", appId)) continue;
        // Resetting the whole object drops ids and error text of an earlier use. The number calls
        // below leave a member untouched when its field is absent, so it stays 0. Nothing is
        // written before a match, which is what lets create keep its id when the application is
        // not listed.
        out = ApplicationId();
        out.m_id = appId;
        r.number("backupset", out.m_backupSet);
        r.number("type", out.m_appType);
        r.number("client", out.m_clientId);
        r.number("instance", out.m_instance);
        return 0;
    }
    return ENOENT;
}

bool ApplicationId::getClient(unsigned long long& clientId) const {
    if (m_clientId == 0) return false;
    clientId = m_clientId;
    return true;
}

int BackupSet::hasSingleInstanceSilo(bool& silo) const {
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return EIO;
    for (const ConfigRecord& r : records) {
        unsigned long long v = 0;
        if (r.kind != "backupset" || !numberIs(r, "id", m_id)) continue;
        // The first record with this id decides, and silo is written only when the answer is 0.
        if (!r.number("sis", v)) return ENOENT;
        silo = v != 0;
        return 0;
    }
    return ENOENT;
}

// The backup set's own check answers by the one list of Unix file-system types.
bool IsUnixFsBackupSetType(unsigned long long appType) { return isUnixFileSystemAppType(appType); }

int ClientApplicationList::getApplications(unsigned long long, unsigned long long clientId, unsigned long long appType,
                                           unsigned long long instanceId, std::vector<ApplicationId>& apps) {
    apps.clear();
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return EIO;
    for (const ConfigRecord& r : records) {
        if (r.kind != "application" || !numberIs(r, "client", clientId) || !numberIs(r, "type", appType) ||
            !numberIs(r, "instance", instanceId))
            continue;
        unsigned long long id = 0, set = 0;
        r.number("id", id);
        r.number("backupset", set);
        // The entries carry only the id and the backup set. Their type, client and instance stay
        // 0, so getClient and getInstance report not known on them; find fills those in.
        apps.emplace_back(id, set);
    }
    return apps.empty() ? ENOENT : 0;
}

int ApplicationTypeFS::getCeleraCIFSpath(std::string& path) {
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return EIO;
    for (const ConfigRecord& r : records) {
        if (r.kind != "application" || !numberIs(r, "client", m_clientId) || !numberIs(r, "type", m_appType)) continue;
        path.clear();
        // The first application of this client and type settles the answer. Without a "cifspath"
        // field the path stays empty and the result is still 0.
        r.field("cifspath", path);
        return 0;
    }
    return ENOENT;
}

int ClientApplicationList::getSubclientList(unsigned long long backupSetId, std::vector<unsigned long long>& ids,
                                            std::vector<std::string>& names, int) {
    ids.clear();
    names.clear();
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return EIO;
    for (const ConfigRecord& r : records) {
        unsigned long long id = 0;
        // A subclient without a usable id is skipped, whereas one without a name is kept with an
        // empty name. Both lists grow together, so ids[i] and names[i] describe the same
        // subclient.
        if (r.kind != "subclient" || !numberIs(r, "backupset", backupSetId) || !r.number("id", id)) continue;
        std::string name;
        r.field("name", name);
        ids.push_back(id);
        names.push_back(name);
    }
    return 0;
}

namespace {
// Gives false both for an unreadable table and for an unknown subclient, so the callers below
// report the two cases alike.
bool subclientRecord(unsigned long long id, ConfigRecord& out) {
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return false;
    for (const ConfigRecord& r : records)
        if (r.kind == "subclient" && numberIs(r, "id", id)) {
            out = r;
            return true;
        }
    return false;
}
}  // namespace

int Subclient::isDefaultSubclient(bool& isDefault) {
    ConfigRecord r;
    unsigned long long v = 0;
    if (!subclientRecord(m_id, r) || !r.number("default", v)) return ENOENT;
    isDefault = v != 0;
    return 0;
}

int GetSubclientDirAndFiles(unsigned long long, unsigned long long subclientId, std::string& dir) {
    ConfigRecord r;
    if (!subclientRecord(subclientId, r) || !r.field("dir", dir)) return -1;
    return 0;
}

// Splits at the first '*': "a*b*c" gives client "a" and host "b*c", and "a*" gives an empty host.
// The outputs must not be the same string as mangled, which is read again after clientName has
// been assigned.
void DemangleHostName(const std::string& mangled, std::string& clientName, std::string& hostName) {
    const size_t star = mangled.find('*');
    if (star == std::string::npos) {
        clientName = hostName = mangled;
        return;
    }
    clientName = mangled.substr(0, star);
    hostName = mangled.substr(star + 1);
}
