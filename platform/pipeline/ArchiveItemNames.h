// The names an item's records carry, read from its archive file: what a lookup through the item
// index is checked against, so that an index entry pointing at another item's record is found out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The names the item whose first record is at offset carries: its file header's name, the whole
// path of a long-path item, and every name of a hard-link group. False with a text when the
// records there cannot be read or hold no file header.
bool ArchiveItemNamesAt(const std::string& archivePath, uint64_t offset, std::vector<std::string>* names,
                        std::string* error);
