// Interleaved streams: the buffers of several archive files alternating on one pipeline, as an
// index-free restore reads them.
//
// The member archive files are ordinary archive files of the store (written by ArchiveWriter).
// Their records are dealt out in turn, one unit of each member that still has some: a unit is one
// record, except that an item's header run (PL_FS_PREHDR, PL_FS_HDR and the optional and index
// headers right after it) stays together. Every record keeps its member's archive-file id at
// offset 44 of its buffer header; PL_FS_OPEN_AFILE (fleet, storage policy, archive-file id, three
// big-endian u32) announces each member before its first record. The stream is cut into chunks of
// about equal size; chunk k (chunk id k + 1) is written as archive file firstStreamId + k with an
// empty item index, ending in PL_FS_CLOSE_AFILE like any archive file.
//
// The plan "<store>/interleave.plan" tells a controller how to play the stream, one line per chunk:
//   chunk <chunk id> <stream archive-file id> [<id of a member whose last record is in it> ...]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InterleaveOptions {
    std::string store;
    std::vector<uint32_t> members;  // archive files of the store, in dealing order
    uint32_t firstStreamId = 100;
    size_t chunks = 1;
    uint32_t fleet = 2;
    uint32_t storagePolicy = 1;
};

struct InterleaveChunk {
    int64_t chunkId = 0;
    uint32_t streamId = 0;
    std::vector<uint32_t> endingHere;
};

// Writes the chunk files and the plan; false with a text in *error.
bool WriteInterleavedStream(const InterleaveOptions& options, std::vector<InterleaveChunk>* plan, std::string* error);

std::string InterleavePlanPath(const std::string& store);
bool ReadInterleavePlan(const std::string& path, std::vector<InterleaveChunk>* plan, std::string* error);
