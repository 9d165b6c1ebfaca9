// The record of a run's folders as a later job reads it from the agent's folder: whatever the
// bytes, the reader answers records or a refusal, and what it answers is written back as itself;
// each tree read from them is written back as the same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objects/FsrFolderJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<FsrFolderJournal::Record> records;
    int64_t begun = 0, begunAgain = 0;
    if (!FsrFolderJournal::parse(bytes, records, &begun)) return 0;
    std::vector<FsrFolderJournal::Record> again;
    if (!FsrFolderJournal::parse(FsrFolderJournal::encode(records, begun), again, &begunAgain) ||
        again.size() != records.size() || begunAgain != begun)
        __builtin_trap();
    for (const FsrFolderJournal::Tree& t : FsrFolderJournal::treesOf(records)) {
        const std::vector<FsrFolderJournal::Tree> back = FsrFolderJournal::treesOf(FsrFolderJournal::treeRecords(t));
        if (back.size() != 1 || back[0].path != t.path || back[0].dev != t.dev || back[0].ino != t.ino)
            __builtin_trap();
    }
    for (size_t i = 0; i < records.size(); ++i)
        if (again[i].dev != records[i].dev || again[i].ino != records[i].ino ||
            again[i].stampNs != records[i].stampNs || again[i].flags != records[i].flags)
            __builtin_trap();
    return 0;
}
