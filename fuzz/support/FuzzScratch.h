// Scratch folders and files of the fuzz targets: one folder per process under /tmp, removed when
// the process ends, and helpers to write an input to a file and compare folder contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The process's scratch folder (made on first use).
const std::string& FuzzScratchRoot();
// Writes the bytes to path (replacing it); false when it cannot.
bool FuzzWriteFile(const std::string& path, const void* data, size_t size);
// Removes a folder and everything below it (no link is followed).
void FuzzRemoveTree(const std::string& path);
// Every name below dir (links not followed) with its type, size and modification time, for
// checking that nothing changed there.
std::map<std::string, std::string> FuzzSnapshot(const std::string& dir);
