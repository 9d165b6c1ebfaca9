// The host's mount table as the restore engine reads it: the file named by the setting
// [Platform] sMountTable when it is set (a table in /proc/self/mounts form, for hosts whose mounts
// are described elsewhere and for tests), otherwise /proc/self/mounts.
#pragma once

#include <list>

#include "CTqError.h"
#include "util/HbMntTab.h"

CTqError HbReadMountTable(std::list<HbMntTab::Entry>& volumes);
