#include "mounts/HbMountTable.h"

#include <string>

#include "config/HBPlatformInfo.h"
#include "util/FXFolder.h"

CTqError HbReadMountTable(std::list<HbMntTab::Entry>& volumes) {
    HBPlatformInfo settings;
    std::string table;
    if (settings.getString("Platform", "sMountTable", table) != 0 && !table.empty())
        return FXFolder::getLogicalVolumeList(volumes, table.c_str());
    return FXFolder::getLogicalVolumeList(volumes, nullptr);
}
