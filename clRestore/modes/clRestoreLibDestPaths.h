// Shared pieces of the destination path helpers (the session and companion operations themselves
// are declared with their classes).
#ifndef CLRESTORE_CLRESTORELIBDESTPATHS_H
#define CLRESTORE_CLRESTORELIBDESTPATHS_H

#include <string>

#include "util/HbMntTab.h"

// The folder GUID of iPhoto smart-content pseudo paths ("/<GUID>/SmartContent/...").
extern const char kSmartContentGuid[];

// Free names tried for one iPhoto link ("name (1).ext", "name (2).ext", ...) before giving up.
constexpr int kIphotoMaxCandidates = 10000;

// Mount-table order with a longer mount point before its own prefix.
bool SortMntListInDescending(const HbMntTab::Entry& a, const HbMntTab::Entry& b);

// An iPhoto link name is a path relative to the destination: not absolute, no ".." component.
bool IphotoLinkNameIsSafe(const std::string& link);

#endif
