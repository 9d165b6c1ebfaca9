// Interleaved streams made from archive files: every member's records arrive whole and in order,
// each buffer carries its member's archive-file id, members are announced before their first
// buffer, and the plan names the chunk where each member ends.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "FsrTempTree.h"
#include "PipelineBuffer.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/ArchiveInterleave.h"
#include "pipeline/ArchiveWriter.h"

namespace {
// One archive record as the tests compare it, with the id taken from the buffer header and the
// payload holding only the bytes behind that header.
struct Rec {
    uint32_t type;
    uint32_t id;
    std::vector<unsigned char> payload;
};

// Walks the file by following each record's next offset until a read gives anything but Ok. A file
// that cannot be opened gives an empty list, so callers that need records must check for that.
std::vector<Rec> readRecords(const std::string& path) {
    std::vector<Rec> out;
    ArchiveFileReader r;
    if (!r.open(path)) return out;
    uint64_t pos = ArchiveFileReader::firstRecordOffset();
    ArchiveRecord rec;
    while (r.read(pos, rec) == ArchiveReadResult::Ok) {
        pos = rec.next;
        out.push_back(
            Rec{rec.type, PipelineBufferArchiveFileId(rec.buffer.data()),
                std::vector<unsigned char>(rec.buffer.begin() + ARCHIVE_BUFFER_HEADER_SIZE, rec.buffer.end())});
    }
    return out;
}

// Packs one tree as one member. The 100-byte data buffers force many records: the 1000-byte file
// alone needs at least ten, which gives the interleaver something to deal out.
void pack(const std::string& store, uint32_t id, const std::string& tree) {
    ArchiveWriterOptions opt;
    opt.store = store;
    opt.archiveFileId = id;
    opt.dataBufferSize = 100;
    ArchiveWriter w(opt);
    ASSERT_TRUE(w.begin() && w.addTree(tree) && w.finish()) << w.error();
}
}  // namespace

TEST(ArchiveInterleave, MembersArriveWholeInOrderAndAnnounced) {
    FsrTempTree store, big, small;
    ASSERT_TRUE(big.writeFile("f", std::string(1000, 'b')));
    ASSERT_TRUE(big.writeFile("g", std::string(700, 'g')));
    ASSERT_TRUE(small.writeFile("s", "tiny"));
    pack(store.root(), 1, big.root());
    pack(store.root(), 2, small.root());

    InterleaveOptions opt;
    opt.store = store.root();
    opt.members = {1, 2};
    // Streams and members share one store and are both found by id, so streams 10 to 12 stay clear
    // of members 1 and 2.
    opt.firstStreamId = 10;
    opt.chunks = 3;
    std::vector<InterleaveChunk> plan;
    std::string why;
    ASSERT_TRUE(WriteInterleavedStream(opt, &plan, &why)) << why;
    ASSERT_EQ(plan.size(), 3u);

    std::vector<InterleaveChunk> read;
    ASSERT_TRUE(ReadInterleavePlan(InterleavePlanPath(store.root()), &read, &why)) << why;
    ASSERT_EQ(read.size(), plan.size());

    std::map<uint32_t, std::vector<Rec>> seen;  // by member, without announcements
    std::map<uint32_t, int> announced;
    std::map<uint32_t, size_t> endsIn;
    for (size_t c = 0; c < plan.size(); ++c) {
        // Chunk ids count from 1 and stream ids from firstStreamId: index 0 is chunk 1 in stream
        // 10, index 2 is chunk 3 in stream 12.
        EXPECT_EQ(read[c].chunkId, static_cast<int64_t>(c + 1));
        EXPECT_EQ(read[c].streamId, 10 + c);
        EXPECT_EQ(read[c].endingHere, plan[c].endingHere);
        for (uint32_t id : plan[c].endingHere) endsIn[id] = c;
        std::vector<Rec> recs = readRecords(ArchiveFilePath(store.root(), plan[c].streamId));
        ASSERT_FALSE(recs.empty());
        // Each stream ends with its own close record, which belongs to no member and is dropped
        // before sorting records by member.
        EXPECT_EQ(recs.back().type, static_cast<uint32_t>(PL_FS_CLOSE_AFILE));
        recs.pop_back();
        for (const Rec& r : recs) {
            if (r.type == PL_FS_OPEN_AFILE) {
                // An announcement is three big-endian 32-bit words, and the last one, at offset 8,
                // must repeat the id in the buffer header.
                ASSERT_EQ(r.payload.size(), 12u);
                EXPECT_EQ(load_be32(r.payload.data()), 2u);
                EXPECT_EQ(load_be32(r.payload.data() + 8), r.id);
                EXPECT_EQ(seen[r.id].size(), 0u) << "announced before its first buffer";
                ++announced[r.id];
                continue;
            }
            // The map outlives the chunk loop, so a member spread over several streams is joined
            // again in stream order.
            seen[r.id].push_back(r);
        }
    }
    bool alternated = false;
    for (uint32_t id : {1u, 2u}) {
        // Counted over all chunks: a member that continues in a later chunk is not announced
        // again.
        EXPECT_EQ(announced[id], 1);
        std::vector<Rec> member = readRecords(ArchiveFilePath(store.root(), id));
        member.pop_back();  // its own close record is not part of the stream
        ASSERT_EQ(seen[id].size(), member.size());
        for (size_t i = 0; i < member.size(); ++i) {
            EXPECT_EQ(seen[id][i].type, member[i].type);
            EXPECT_EQ(seen[id][i].payload, member[i].payload);
        }
    }
    // The small member is dealt out alongside the big one and ends before it.
    EXPECT_LT(endsIn.at(2), endsIn.at(1));
    std::vector<Rec> first = readRecords(ArchiveFilePath(store.root(), 10));
    for (size_t i = 1; i < first.size(); ++i) alternated |= first[i].id != first[i - 1].id;
    EXPECT_TRUE(alternated);
}

TEST(ArchiveInterleave, DamagedPlansAreRefused) {
    FsrTempTree dir;
    std::string why;
    std::vector<InterleaveChunk> plan;
    // In turn: a stream id that is no number, an unknown keyword, a stream id beyond 32 bits, and
    // a stray word after valid ending ids.
    for (const char* text : {"chunk x 1\n", "slice 1 2\n", "chunk 1 99999999999\n", "chunk 1 2 3 y\n"}) {
        ASSERT_TRUE(dir.writeFile("interleave.plan", text));
        EXPECT_FALSE(ReadInterleavePlan(dir.path("interleave.plan"), &plan, &why)) << text;
    }
    EXPECT_FALSE(ReadInterleavePlan(dir.path("absent.plan"), &plan, &why));
    // Archive-file ids are read to the last one 32 bits hold; one more is refused, not taken as 0.
    ASSERT_TRUE(dir.writeFile("interleave.plan", "chunk 3 4294967295 4294967295 7\n"));
    ASSERT_TRUE(ReadInterleavePlan(dir.path("interleave.plan"), &plan, &why)) << why;
    ASSERT_EQ(1u, plan.size());
    EXPECT_EQ(3, plan[0].chunkId);
    EXPECT_EQ(4294967295u, plan[0].streamId);
    // After the chunk id and stream id, the rest of the line lists the members ending there, kept
    // in written order.
    EXPECT_EQ((std::vector<uint32_t>{4294967295u, 7}), plan[0].endingHere);
    // 4294967296 is 2^32 and would wrap to 0 in 32 bits, while -1 would turn into 4294967295. Both
    // are tried as stream id and as ending member.
    for (const char* text : {"chunk 3 4294967296\n", "chunk 3 1 4294967296\n", "chunk 3 -1\n", "chunk 3 1 -1\n"}) {
        ASSERT_TRUE(dir.writeFile("interleave.plan", text));
        EXPECT_FALSE(ReadInterleavePlan(dir.path("interleave.plan"), &plan, &why)) << text;
        EXPECT_NE(std::string::npos, why.find("damaged")) << text;
    }
}
