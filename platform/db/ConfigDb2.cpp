/*
 * Looks up an instance's version and a backup set's catalog partition by id, passing on the error
 * of ConfigTableFind and writing the output only on success.
 */
#include "db/ConfigDb2.h"

#include <cerrno>

#include "db/ConfigTable.h"

int DB2Instance::getDB2Version(std::string& version) const {
    ConfigRecord r;
    int err = 0;
    if (!ConfigTableFind("instance", m_id, r, err)) return err;
    std::string v;
    if (!r.field("version", v)) return ENOENT;
    version = v;
    return 0;
}

int DB2DatabaseBackupSet::getCatalogPartitionNumber(uint32_t& number) const {
    ConfigRecord r;
    int err = 0;
    if (!ConfigTableFind("backupset", getBackupSetId(), r, err)) return err;
    unsigned long long v = 0;
    // The range test comes before the narrowing cast, which would turn 4294967296 into partition
    // 0; such a value counts as not known.
    if (!r.number("catalog", v) || v > UINT32_MAX) return ENOENT;
    number = static_cast<uint32_t>(v);
    return 0;
}
