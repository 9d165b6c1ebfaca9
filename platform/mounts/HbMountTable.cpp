#include "mounts/HbMountTable.h"

#include <string>

#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "util/FXFolder.h"

CTqError HbReadMountTable(std::list<HbMntTab::Entry>& volumes) {
    HBPlatformInfo settings;
    std::string table;
    if (settings.getString("Platform", "sMountTable", table) != 0 && !table.empty())
        return FXFolder::getLogicalVolumeList(volumes, table.c_str());
    return FXFolder::getLogicalVolumeList(volumes, nullptr);
}

std::shared_ptr<const HbJobMountTable::Table> HbJobMountTable::get() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_table) return m_table;
    auto table = std::make_shared<Table>();
    HBPlatformInfo settings;
    std::string named;
    if (settings.getString("Platform", "sMountTable", named) != 0 && !named.empty()) {
        if (FXFolder::getLogicalVolumeList(table->volumes, named.c_str()).IsError()) return table;
    } else {
        if (!HbReadRegularFile(FXFolder::kMountTable, table->hostText)) return table;
        FXFolder::parseMountTable(table->hostText, table->volumes);
        table->hostTable = true;
    }
    m_table = table;
    return m_table;
}

void HbJobMountTable::forget() {
    std::lock_guard<std::mutex> g(m_lock);
    m_table.reset();
}
