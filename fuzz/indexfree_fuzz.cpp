// Interleaved streams through the index-free engine: the buffers of two archive files (7 and 9,
// named in each buffer header) dealt out into the chunks of one stream, with the chunk ends that
// close them. The input is a flags byte (bit 0: archive file 7 ends in the first chunk, bit 1:
// archive file 9 does), a big-endian 16-bit split and the records of the stream in the archive
// format without checksums (as in stream_fuzz). The bytes before the split are the first chunk
// (archive file 100), those after it the second (archive file 101), in which every member that
// has not ended yet ends; a split of 0 (or past the end) makes one chunk, and a member whose end
// never comes is abandoned at the restore end. The job runs and is watched as in stream_fuzz, and
// what it reports restored is checked against the members' items (FuzzReportCheck.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzReportCheck.h"
#include "FuzzStreamJob.h"
#include "pipeline/ArchiveFormat.h"
#include "sdmrestore/cIFRestorelib.h"

namespace {
constexpr uint32_t kMembers[] = {7, 9};
constexpr uint32_t kFirstChunkFile = 100;
constexpr size_t kPrefix = 3;  // flags and split
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix) return 0;
    const FuzzJobFolders& s = FuzzJobScratch();
    FuzzFreshRun(s, size);
    const uint8_t flags = data[0];
    size_t split = (static_cast<size_t>(data[1]) << 8) | data[2];
    const uint8_t* records = data + kPrefix;
    const size_t length = size - kPrefix;
    if (split == 0 || split >= length) split = length;

    ControllerScript script = FuzzJobScript(s, data, size);
    std::vector<uint32_t> endedFirst, endedSecond;
    for (size_t i = 0; i < 2; ++i) (flags & (1u << i) ? endedFirst : endedSecond).push_back(kMembers[i]);
    ControllerArchive first;
    first.archiveFileId = kFirstChunkFile;
    first.readAll = true;
    first.chunkId = 1;
    first.endingInChunk = endedFirst;
    if (!FuzzWriteArchiveFile(s, kFirstChunkFile, records, split)) return 0;
    script.archives = {first};
    if (split < length) {
        ControllerArchive second = first;
        second.archiveFileId = kFirstChunkFile + 1;
        second.chunkId = 2;
        second.endingInChunk = endedSecond;
        if (!FuzzWriteArchiveFile(s, second.archiveFileId, records + split, length - split)) return 0;
        script.archives.push_back(second);
    }
    std::vector<std::string> chunks;
    for (const ControllerArchive& a : script.archives) chunks.push_back(ArchiveFilePath(s.store, a.archiveFileId));
    const auto expected =
        FuzzExpectedInterleavedItems(chunks, std::vector<uint32_t>(std::begin(kMembers), std::end(kMembers)),
                                     split < length ? endedFirst : std::vector<uint32_t>());
    std::unique_ptr<cIFRestore> session(new cIFRestore());
    FuzzRunWatchedJob("indexfree_fuzz", s, script, session.get(), [&] { session.reset(); });
    FuzzCheckReportedItems("indexfree_fuzz", s, script, expected);
    return 0;
}
