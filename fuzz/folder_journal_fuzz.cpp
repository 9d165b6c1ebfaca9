// The record of a run's folders as a later job reads it from the agent's folder: whatever the
// bytes, the reader answers records or a refusal, and what it answers is written back as itself;
// each tree read from them is written back as the same tree. What it answers is the file's layout
// read here apart from it: the whole 32-byte records after the 16-byte header, up to the first
// damaged one (flags or padding no job writes), records of all zeros (being written when a job was
// killed) left out. The same bytes torn where the last byte says (the file a power cut leaves) give
// the records of the whole records before the tear, no more and no fewer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "objects/FsrFolderJournal.h"

namespace {

using Journal = FsrFolderJournal;

// The records the layout gives, and the index of the damaged one (-1: none).
std::vector<Journal::Record> layoutRecords(const std::string& bytes, long* damagedAt) {
    std::vector<Journal::Record> out;
    *damagedAt = -1;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint32_t known = Journal::kMade | Journal::kBusy | Journal::kFoundWrittenIn | Journal::kFoundMtime |
                           Journal::kFoundCtime | Journal::kTree | Journal::kTreePath | Journal::kLeftOwner |
                           Journal::kLeftModeAcl | Journal::kRunOn;
    for (size_t at = Journal::kHeaderBytes, i = 0; at + Journal::kRecordBytes <= bytes.size();
         at += Journal::kRecordBytes, ++i) {
        Journal::Record r;
        r.dev = load_be64(p + at);
        r.ino = load_be64(p + at + 8);
        r.stampNs = static_cast<int64_t>(load_be64(p + at + 16));
        r.flags = load_be32(p + at + 24);
        if (r.dev == 0 && r.ino == 0) continue;
        if ((r.flags & ~known) != 0 || load_be32(p + at + 28) != 0) {
            *damagedAt = static_cast<long>(i);
            break;
        }
        out.push_back(r);
    }
    return out;
}

bool same(const Journal::Record& a, const Journal::Record& b) {
    return a.dev == b.dev && a.ino == b.ino && a.stampNs == b.stampNs && a.flags == b.flags;
}

// The reader's answer for bytes must be the layout's: a refusal exactly where the header is not
// whole or not the journal's, else its records and where the damage is.
void expectLayout(const std::string& bytes) {
    std::vector<Journal::Record> records;
    int64_t begun = 0;
    long damagedAt = -2;
    const bool read = Journal::parse(bytes, records, &begun, &damagedAt);
    const bool headed = bytes.size() >= Journal::kHeaderBytes && bytes.compare(0, 8, "FSRFOLD1") == 0;
    if (read != headed) __builtin_trap();
    if (!read) return;
    long expectedDamage = -1;
    const std::vector<Journal::Record> layout = layoutRecords(bytes, &expectedDamage);
    if (records.size() != layout.size() || damagedAt != expectedDamage ||
        begun != static_cast<int64_t>(load_be64(reinterpret_cast<const unsigned char*>(bytes.data()) + 8)))
        __builtin_trap();
    for (size_t i = 0; i < records.size(); ++i)
        if (!same(records[i], layout[i])) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    expectLayout(bytes);
    // Torn: the last byte says how many bytes of the file a cut took off (its last record's tail,
    // or more).
    if (size > 0) expectLayout(bytes.substr(0, size - 1 - data[size - 1] % (Journal::kRecordBytes * 2)));
    std::vector<Journal::Record> records;
    int64_t begun = 0, begunAgain = 0;
    if (!Journal::parse(bytes, records, &begun)) return 0;
    std::vector<Journal::Record> again;
    if (!Journal::parse(Journal::encode(records, begun), again, &begunAgain) || again.size() != records.size() ||
        begunAgain != begun)
        __builtin_trap();
    for (const Journal::Tree& t : Journal::treesOf(records)) {
        const std::vector<Journal::Tree> back = Journal::treesOf(Journal::treeRecords(t));
        if (back.size() != 1 || back[0].path != t.path || back[0].dev != t.dev || back[0].ino != t.ino)
            __builtin_trap();
    }
    for (size_t i = 0; i < records.size(); ++i)
        if (!same(again[i], records[i])) __builtin_trap();
    return 0;
}
