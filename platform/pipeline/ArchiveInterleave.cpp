/*
 * Deals the records of several archive files onto one stream cut into chunk files, and reads back
 * the plan that describes it. WriteInterleavedStream opens a MemberCursor per member, counts the
 * units to fix the chunk size, then goes round the members, copying one unit at a time into the
 * current ChunkFile. A cursor holds one record of lookahead, so it knows it is done as soon as its
 * last unit is taken. The chunk files are published first and the plan is written after them;
 * ReadInterleavePlan parses that text strictly.
 */
#include "pipeline/ArchiveInterleave.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "fileio/HbConfigFile.h"
#include "PipelineBuffer.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/ArchiveFormat.h"

namespace {
// Records that belong to the header run of the item before them.
bool joinsHeaderRun(uint32_t type) {
    return type == PL_FS_HDR || type == PL_FS_OPT_HDR || type == PL_FS_OPT_HDR2 || type == PL_FS_INDEX_HDR;
}

// One member archive file read unit by unit.
class MemberCursor {
public:
    bool open(const std::string& store, uint32_t id, std::string* error) {
        m_id = id;
        if (!m_reader.open(ArchiveFilePath(store, id))) return fail(m_reader.error(), error);
        m_pos = ArchiveFileReader::firstRecordOffset();
        // Loads the first record at once, so done() and nextUnit() can rely on m_next; a member
        // holding nothing but its close record is done right here.
        return fetch(error);
    }
    bool done() const { return m_done; }
    uint32_t id() const { return m_id; }

    // The records of the next unit.
    bool nextUnit(std::vector<ArchiveRecord>* unit, std::string* error) {
        // Call while done() is false: m_next is then the unit's first record. With PREHDR, HDR,
        // OPT_HDR2, OPT_HDR2, DATA the first call returns four records and the second returns DATA
        // alone.
        unit->clear();
        const bool headerRun = m_next.type == PL_FS_PREHDR || m_next.type == PL_FS_HDR;
        unit->push_back(m_next);
        if (!fetch(error)) return false;
        // A file header joins only directly after a pre-header; after another record it starts the
        // next item, so two header runs in a row stay two units.
        while (headerRun && !m_done && joinsHeaderRun(m_next.type) &&
               !(m_next.type == PL_FS_HDR && unit->back().type != PL_FS_PREHDR)) {
            unit->push_back(m_next);
            if (!fetch(error)) return false;
        }
        return true;
    }
    // Units left, counted without keeping them.
    bool countUnits(const std::string& store, uint64_t* units, std::string* error) {
        // A second cursor does the counting, leaving this one at its first record. It reads the
        // member to its close record, so a member cut short is reported before a chunk file is
        // made.
        MemberCursor c;
        if (!c.open(store, m_id, error)) return false;
        std::vector<ArchiveRecord> unit;
        for (*units = 0; !c.done(); ++*units)
            if (!c.nextUnit(&unit, error)) return false;
        return true;
    }

private:
    bool fail(const std::string& text, std::string* error) {
        *error = "archive file " + std::to_string(m_id) + ": " + text;
        return false;
    }
    bool fetch(std::string* error) {
        ArchiveReadResult r = m_reader.read(m_pos, m_next);
        if (r == ArchiveReadResult::End) return fail("ends without its close record", error);
        if (r != ArchiveReadResult::Ok) return fail(m_reader.error(), error);
        m_pos = m_next.next;
        // The close record stays in m_next and is not dealt out; the chunk files get their own
        // when they are finished.
        if (m_next.type == PL_FS_CLOSE_AFILE) m_done = true;
        return true;
    }

    uint32_t m_id = 0;
    ArchiveFileReader m_reader;
    uint64_t m_pos = 0;
    ArchiveRecord m_next;
    bool m_done = false;
};

struct ChunkFile {
    ArchiveFileWriter file;
    ArchiveIndexWriter index;
};
}  // namespace

std::string InterleavePlanPath(const std::string& store) { return store + "/interleave.plan"; }

bool WriteInterleavedStream(const InterleaveOptions& opt, std::vector<InterleaveChunk>* plan, std::string* error) {
    plan->clear();
    if (opt.members.empty() || opt.chunks == 0) {
        *error = "an interleaved stream needs members and at least one chunk";
        return false;
    }
    std::vector<std::unique_ptr<MemberCursor>> members;
    uint64_t totalUnits = 0;
    for (uint32_t id : opt.members) {
        members.emplace_back(new MemberCursor());
        uint64_t units = 0;
        if (!members.back()->open(opt.store, id, error) || !members.back()->countUnits(opt.store, &units, error))
            return false;
        totalUnits += units;
    }
    // Rounded up, so the chunks asked for are enough: 10 units in 3 chunks gives 4 per chunk, cut
    // as 4, 4 and 2. Rounding can also leave fewer chunks: 4 units in 3 chunks gives 2 per chunk
    // and just two files.
    const uint64_t perChunk = (totalUnits + opt.chunks - 1) / opt.chunks;

    std::unique_ptr<ChunkFile> chunk;
    // The chunks are written under temporary names and named only once the stream is whole.
    std::vector<std::unique_ptr<ArchiveNewFiles>> made;
    uint64_t unitsInChunk = 0;
    auto startChunk = [&]() {
        InterleaveChunk c;
        // The plan's size before the push numbers the chunk: with firstStreamId 100 the second
        // chunk gets chunk id 2 and stream id 101.
        c.chunkId = static_cast<int64_t>(plan->size()) + 1;
        c.streamId = opt.firstStreamId + static_cast<uint32_t>(plan->size());
        chunk.reset(new ChunkFile());
        made.emplace_back(new ArchiveNewFiles(opt.store, c.streamId));
        if (!made.back()->claim(error)) return false;
        if (!chunk->file.createOn(made.back()->filePartFd(), c.streamId) ||
            !chunk->index.createOn(made.back()->indexPartFd(), c.streamId)) {
            *error = "cannot create the stream's archive file " + std::to_string(c.streamId) + ": " + strerror(errno);
            return false;
        }
        plan->push_back(c);
        unitsInChunk = 0;
        return true;
    };
    auto endChunk = [&]() {
        if (!chunk->file.finish() || !chunk->index.finish()) {
            *error = std::string("cannot finish the stream's archive file: ") + strerror(errno);
            return false;
        }
        chunk.reset();
        return true;
    };

    // Kept for the whole stream rather than per chunk, so a member that runs on into a later chunk
    // is not announced again there.
    std::vector<bool> announced(members.size(), false);
    std::vector<ArchiveRecord> unit;
    bool any = true;
    if (!startChunk()) return false;
    while (any) {
        any = false;
        for (size_t m = 0; m < members.size(); ++m) {
            MemberCursor& c = *members[m];
            if (c.done()) continue;
            any = true;
            // The cut falls between units, so a header run is not split over two files. The last
            // permitted chunk takes whatever is left.
            if (unitsInChunk >= perChunk && plan->size() < opt.chunks) {
                if (!endChunk() || !startChunk()) return false;
            }
            bool ok = true;
            if (!announced[m]) {
                ok = chunk->file.appendOpenArchiveFile(c.id(), opt.fleet, opt.storagePolicy);
                announced[m] = true;
            }
            ok = ok && c.nextUnit(&unit, error);
            for (const ArchiveRecord& r : unit)
                ok = ok && chunk->file.appendFor(c.id(), r.type, r.buffer.data() + ARCHIVE_BUFFER_HEADER_SIZE, r.length,
                                                 PipelineBufferStoredBytes(r.buffer.data()));
            if (!ok) {
                if (error->empty()) *error = std::string("cannot write the stream: ") + strerror(errno);
                return false;
            }
            ++unitsInChunk;
            // The lookahead makes done() true right after the last unit, so the member is listed
            // in the chunk that received it.
            if (c.done()) plan->back().endingHere.push_back(c.id());
        }
    }
    if (!endChunk()) return false;

    std::ostringstream out;
    for (const InterleaveChunk& c : *plan) {
        out << "chunk " << c.chunkId << ' ' << c.streamId;
        for (uint32_t id : c.endingHere) out << ' ' << id;
        out << '\n';
    }
    for (auto& m : made)
        if (!m->publish(error)) return false;
    // The plan last, under a temporary name first: a plan names only chunks that are whole.
    return ReplaceStoreTextFile(InterleavePlanPath(opt.store), out.str(), error);
}

bool ReadInterleavePlan(const std::string& path, std::vector<InterleaveChunk>* plan, std::string* error) {
    std::string text, why;
    if (!HbReadRegularFile(path, text, true, &why)) {
        *error = why;
        return false;
    }
    std::istringstream in(text);
    // An unreadable file leaves *plan as it was; a damaged line leaves the chunks read before it,
    // so use *plan only after true.
    plan->clear();
    std::string line;
    // An archive-file id is a word of plain digits that 32 bits hold (a sign or another character
    // inside the word would let the stream read one word as two numbers).
    const auto readId = [](const std::string& w, uint32_t* id) {
        // Ten digits are enough for 4294967295, and the length limit keeps stoull from throwing on
        // overflow. 4294967296 passes this test and is refused by the range check.
        if (w.empty() || w.size() > 10 ||
            !std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return false;
        const unsigned long long v = std::stoull(w);
        if (v > UINT32_MAX) return false;
        *id = static_cast<uint32_t>(v);
        return true;
    };
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string tag, word;
        InterleaveChunk c;
        long long chunkId = 0;
        uint32_t id = 0;
        if (!(words >> tag >> chunkId >> word) || tag != "chunk" || !readId(word, &id)) {
            *error = path + " line " + std::to_string(n) + " is damaged";
            return false;
        }
        c.chunkId = chunkId;
        c.streamId = id;
        while (words >> word) {
            if (!readId(word, &id)) {
                *error = path + " line " + std::to_string(n) + " is damaged";
                return false;
            }
            c.endingHere.push_back(id);
        }
        if (!words.eof()) {
            *error = path + " line " + std::to_string(n) + " is damaged";
            return false;
        }
        plan->push_back(c);
    }
    return true;
}
