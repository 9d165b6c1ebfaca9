// The record of a run's folders as a later job reads it from the agent's folder: whatever the
// bytes, the reader answers records or a refusal, and what it answers is written back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objects/FsrFolderJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<FsrFolderJournal::Record> records;
    if (!FsrFolderJournal::parse(bytes, records)) return 0;
    std::vector<FsrFolderJournal::Record> again;
    if (!FsrFolderJournal::parse(FsrFolderJournal::encode(records), again) || again.size() != records.size())
        __builtin_trap();
    for (size_t i = 0; i < records.size(); ++i)
        if (again[i].dev != records[i].dev || again[i].ino != records[i].ino ||
            again[i].stampNs != records[i].stampNs || again[i].flags != records[i].flags)
            __builtin_trap();
    return 0;
}
