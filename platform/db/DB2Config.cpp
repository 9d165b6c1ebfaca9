/*
 * Answers the look-ups of applications, instances, backup sets and backup jobs through one search
 * by kind and id. Each call reads the table anew, and GetApplicationInstance reads it twice, once
 * for the application and once for its instance. The int results pass on ENOENT or EIO from that
 * search, while the bool ones fold both into false.
 */
#include "db/DB2Config.h"

#include <cerrno>
#include <vector>

#include "db/ConfigTable.h"

namespace {
// The record of that kind whose id is the given one; EIO when the table cannot be read.
int findById(const char* kind, unsigned long long id, ConfigRecord& out) {
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) return EIO;
    for (ConfigRecord& r : records) {
        unsigned long long v = 0;
        if (r.kind == kind && r.number("id", v) && v == id) {
            out = std::move(r);
            return 0;
        }
    }
    return ENOENT;
}
}  // namespace

bool FindApplicationId(unsigned long long, unsigned long long appId, ApplicationId& app) {
    ConfigRecord r;
    if (findById("application", appId, r) != 0) return false;
    unsigned long long set = 0;
    // A missing field leaves set at 0, and the call still succeeds. Only the id and backup set are
    // filled in, so getAppType gives 0 on this object.
    r.number("backupset", set);
    app = ApplicationId(appId, set);
    return true;
}

bool GetApplicationInstance(const ApplicationId& app, Instance& instance) {
    ConfigRecord r;
    unsigned long long instanceId = 0;
    if (findById("application", app.getAppId(), r) != 0 || !r.number("instance", instanceId)) return false;
    ConfigRecord ir;
    std::string name;
    // The instance id alone is enough for success. If the instance has no record or no name, the
    // name stays empty.
    if (findById("instance", instanceId, ir) == 0) ir.field("name", name);
    instance = Instance(instanceId, name);
    return true;
}

int DB2Instance::getDB2Version(std::string& version) {
    ConfigRecord r;
    // A nonzero code is returned as it is, so EIO stays distinct from the ENOENT for a missing
    // field below.
    if (int rc = findById("instance", m_id, r)) return rc;
    return r.field("db2version", version) ? 0 : ENOENT;
}

int DB2DatabaseBackupSet::getCatalogPartitionNumber(uint32_t& partition) {
    ConfigRecord r;
    if (int rc = findById("backupset", m_id, r)) return rc;
    unsigned long long v = 0;
    // Values above 4294967295 are refused as not known, since the cast below would silently drop
    // their upper bits.
    if (!r.number("catalogpartition", v) || v > UINT32_MAX) return ENOENT;
    partition = static_cast<uint32_t>(v);
    return 0;
}

int DB2DatabaseBackupSet::getBackupSetName(std::string& name) {
    ConfigRecord r;
    if (int rc = findById("backupset", m_id, r)) return rc;
    return r.field("name", name) ? 0 : ENOENT;
}

int GetBackupJobAttributes(unsigned long long, unsigned long long backupJobId, uint64_t& attributes) {
    ConfigRecord r;
    if (int rc = findById("backupjob", backupJobId, r)) return rc;
    unsigned long long v = 0;
    if (!r.number("attrs", v)) return ENOENT;
    attributes = v;
    return 0;
}
