// Scratch folders and files of the fuzz targets: one folder per process (on a memory file system
// where there is one that takes extended attributes and ACLs, else under /tmp; FSR_FUZZ_SCRATCH
// names another parent), removed when the process ends, and helpers to write an input to a file
// and compare folder contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

// The process's scratch folder (made on first use).
const std::string& FuzzScratchRoot();
// Writes the bytes to path (replacing it); false when it cannot.
bool FuzzWriteFile(const std::string& path, const void* data, size_t size);
// Removes a folder and everything below it (no link is followed).
void FuzzRemoveTree(const std::string& path);
// Every name below dir (links not followed) with what a change would show in: type and mode, size,
// owner and group, modification and change times, and every extended attribute (ACLs included)
// with its value, for checking that nothing changed there. A name (as in the map: "/a/b") that skip
// answers true for is left out with everything below it, so that what a check drops is not read.
using FuzzSnapshotSkip = std::function<bool(const std::string&)>;
std::map<std::string, std::string> FuzzSnapshot(const std::string& dir, const FuzzSnapshotSkip& skip = nullptr);
// Points the engine's log at the scratch folder (first call) and empties it once it has grown
// past a few MiB, so that long runs neither flood standard error nor fill the disk. Call once per
// input.
void FuzzBoundedLog();
