// Deep copies of controller and restore-head messages, one per message in the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fsrnet {

struct Payload {
    uint64_t type = 0;
    std::shared_ptr<void> record;                  // the typed copy; null for a message without payload
    size_t size = 0;                               // bytes of the record
    bool plain = true;                             // no C++ members: may be copied byte for byte
    std::vector<std::unique_ptr<char[]>> strings;  // strings the record points at
    std::vector<unsigned char> raw;                // storage of raw payloads and entry arrays
};

// Copies the record data (length bytes as the sender gave them) of a message of this type.
// Records of the known types are copied by their layout (length is then only checked where the
// record announces trailing data); other types copy length raw bytes.
std::unique_ptr<Payload> CopyMessage(uint64_t type, const void* data, uint32_t length);

// Duplicates s into p's storage; null stays null.
char* KeepString(Payload& p, const char* s);

}  // namespace fsrnet
