#pragma once

#include <list>
#include <string>

#include "CTqError.h"
#include "util/HbMntTab.h"

// Folder-level queries of the utility library.
class FXFolder {
public:
    static constexpr const char* kMountTable = "/proc/self/mounts";

    // Fills `volumes` (cleared first) with the mounted file systems of the running system, in the
    // order of the mount table. `mountTable` null reads /proc/self/mounts; a path reads that file in
    // the same format instead. Octal escapes ("\040" for a space) are decoded; malformed lines are
    // skipped. An unreadable table is an errno error with an empty list.
    // textRead, when given, receives the table's text as read.
    static CTqError getLogicalVolumeList(std::list<HbMntTab::Entry>& volumes, const char* mountTable = nullptr,
                                         std::string* textRead = nullptr);
};
