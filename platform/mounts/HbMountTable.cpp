#include "mounts/HbMountTable.h"

#include <string>

#include "config/HBPlatformInfo.h"
#include "util/FXFolder.h"

CTqError HbReadMountTable(std::list<HbMntTab::Entry>& volumes, std::string* hostText) {
    HBPlatformInfo settings;
    std::string table;
    if (settings.getString("Platform", "sMountTable", table) != 0 && !table.empty())
        return FXFolder::getLogicalVolumeList(volumes, table.c_str());
    return FXFolder::getLogicalVolumeList(volumes, nullptr, hostText);
}

std::shared_ptr<const HbJobMountTable::Table> HbJobMountTable::get() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_table) return m_table;
    auto table = std::make_shared<Table>();
    if (HbReadMountTable(table->volumes, &table->hostText).IsError()) return table;
    table->hostTable = !table->hostText.empty();
    m_table = table;
    return m_table;
}

void HbJobMountTable::forget() {
    std::lock_guard<std::mutex> g(m_lock);
    m_table.reset();
}
