// The one check for a name from outside input (an archive, the archive manager, the configuration
// database) that is about to become a single component of a file name: a log-file name, a folder
// made from a name token, an image or archive-file name. Every application-free engine calls it
// before such a name reaches the file system; a name that fails is treated like a failed look-up.
#pragma once

#include <cstddef>
#include <string>

// Longest accepted component, in bytes (the usual file-system limit).
constexpr size_t AF_NAME_COMPONENT_MAX = 255;

// True for a usable single path component: not empty, at most 255 bytes, no "/", no control
// character (bytes below 0x20 and 0x7f), neither "." nor "..", and no name the engine makes for
// its own work beside an item (FsrEngineNameIn). When why is given, a refusal names its reason
// there.
bool AFIsValidNameComponent(const std::string& name, std::string* why = nullptr);

// The same for a name held in a fixed-size field of a record: the name is the bytes up to the
// first NUL or the field's end, so a field filled to its last byte still yields its whole name
// (never more). The name is given in out whether or not it passes.
bool AFNameFromField(const char* field, size_t fieldLen, std::string& out, std::string* why = nullptr);
