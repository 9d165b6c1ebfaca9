// Damaged archive stores through the host program: an archive file or item index that cannot be
// used ends the job as a failure that names the archive file and the reason, promptly; it is never
// a "restore finished" with the items silently absent. An intact archive file of the same store is
// still restored whole. Damage inside an archive file fails the items it touches, each once, with
// the archive file and offset named; a store of the older format without checksums still restores.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

#include "E2eRestoreFixture.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/Crc32c.h"
#include "pipeline/RKFileHeaderOrder.h"

namespace {

// Overwrites bytes of a file at an offset.
void patch(const std::string& path, long offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

std::string be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Overwrites bytes of an archive file's header and writes the header's checksum again, so that
// only the changed field is wrong.
void patchHeader(const std::string& path, long offset, const std::string& bytes) {
    patch(path, offset, bytes);
    std::string hdr = E2eReadFile(path).substr(0, 24);
    patch(path, 24, be32(Crc32c(hdr.data(), hdr.size())));
}

std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

struct DamageCase {
    const char* what;
    const char* file;  // "fsra" or "fsri" of archive file 2
    std::function<void(const std::string& path)> damage;
    const char* reason;      // in the summary
    bool otherFileRestored;  // archive file 1 still restored (the damage is found per file)
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class DamagedStore : public E2eRestore, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStore, EndsAsAFailureThatNamesTheArchiveFile) {
    const DamageCase& c = GetParam();
    ASSERT_EQ(0, ::mkdir(at("one").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("two").c_str(), 0755));
    { std::ofstream(at("one/kept")) << "first archive file\n"; }
    { std::ofstream(at("two/lost")) << "second archive file\n"; }
    pack({at("one")}, 1);
    pack({at("two")}, 2);
    const std::string damaged = at(std::string("store/afile_2.") + c.file);
    c.damage(damaged);
    if (HasFatalFailure()) return;

    ToolRun r = E2eRun("fsr-restore", restoreArgs({"--dest", at("out"), "--source", dir + ":2"}));
    expectBystandersUnchanged();
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    // The job ended on its own: the host never gave up waiting for an answer.
    EXPECT_FALSE(hostGaveUp(r.out)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("restore finished")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("restore failed")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.reason)) << r.out;
    EXPECT_NE(0, ::access(at("out/two/lost").c_str(), F_OK));
    if (c.otherFileRestored) {
        EXPECT_NE(std::string::npos, r.out.find("archive file 2")) << r.out;
        EXPECT_EQ("first archive file\n", E2eReadFile(at("out/one/kept"))) << E2E_EXPLAIN(r);
    }
}

const DamageCase kCases[] = {
    {"MissingArchiveFile", "fsra", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); },
     "cannot open archive file", true},
    {"UnreadableArchiveFile", "fsra",
     [](const std::string& p) {
         ASSERT_EQ(0, ::unlink(p.c_str()));
         ASSERT_EQ(0, ::mkdir(p.c_str(), 0700));
     },
     "is not a regular file", true},
    {"UnknownVersion", "fsra", [](const std::string& p) { patch(p, 8, be32(99)); }, "unknown format version 99", true},
    {"AnotherArchiveId", "fsra", [](const std::string& p) { patchHeader(p, 12, be32(7)); }, "holds archive file 7",
     true},
    {"FlippedHeaderByte", "fsra", [](const std::string& p) { patch(p, 19, "\x01"); }, "has a damaged header", true},
    {"WrongMagic", "fsra", [](const std::string& p) { patch(p, 0, "XXXXXXXX"); }, "has no archive magic", true},
    // Damage anywhere in an item index is found by its checksum when it is opened, before the job
    // starts: the job fails at once. (The checks of the older, unchecked form's layout are the
    // store's own tests'.) The first entry's path length (after its 8-byte offset) runs far past
    // the entries; a header cut short; an entry count of 2^60.
    {"IndexEntryWithImpossiblePathLength", "fsri", [](const std::string& p) { patch(p, 40 + 8, be32(0xfffffff0)); },
     "is damaged (its checksum does not match)", false},
    {"TruncatedIndexHeader", "fsri", [](const std::string& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 20)); },
     "has no valid header", false},
    // What the header says it holds is checked against the file's size before the file is read.
    {"IndexEntryCountOf2To60", "fsri", [](const std::string& p) { patch(p, 16, be64(uint64_t(1) << 60)); },
     "is truncated or its tables do not fit the file", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.what); });

// Offset of the first data record of the item whose archived name ends in name; 0 when none.
uint64_t firstDataRecordOf(const std::string& archiveFile, const std::string& name) {
    ArchiveFileReader r;
    if (!r.open(archiveFile)) return 0;
    ArchiveRecord rec;
    bool inItem = false;
    for (uint64_t at = ArchiveFileReader::firstRecordOffset(); r.read(at, rec) == ArchiveReadResult::Ok;
         at = rec.next) {
        if (rec.type == PL_FS_HDR) {
            RKFileHeader net, h;
            memset(static_cast<void*>(&net), 0, sizeof net);
            memcpy(static_cast<void*>(&net), PipelineBufferPayload(rec.buffer.data()),
                   std::min<size_t>(sizeof net, rec.length));
            ConvertRKFileHeaderByteOrder(&net, &h);
            const std::string n(h.h_filename, strnlen(h.h_filename, sizeof h.h_filename));
            inItem = n.size() >= name.size() && n.compare(n.size() - name.size(), name.size(), name) == 0;
        } else if (inItem && rec.type == PL_DATA) {
            return rec.offset;
        }
    }
    return 0;
}

struct InsideCase {
    const char* what;
    // Damages the archive file; answers the offset the read error names.
    std::function<uint64_t(const std::string& path, uint64_t f2Data)> damage;
    size_t failed;  // of the 5 items (the folder and f1 to f4)
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.what; }

class DamageInsideAnArchiveFile : public E2eRestore, public ::testing::WithParamInterface<InsideCase> {};

// Every item is counted once, a failed one with the archive's cause (archive file and offset), never
// as a write error at the destination; the job fails with the reason and the archive's read errors
// on the summary; what is reported restored is intact and what failed is not left behind.
TEST_P(DamageInsideAnArchiveFile, FailsTheItemsItTouchesOnceWithTheArchivePlace) {
    const InsideCase& c = GetParam();
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    for (int i = 1; i <= 4; ++i) {
        std::string bytes(100000, '\0');
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char((k * 7 + i * 31) & 0xff);
        std::ofstream(at("src/f" + std::to_string(i))) << bytes;
    }
    pack({at("src")});
    const std::string afile = at("store/afile_1.fsra");
    const uint64_t f2Data = firstDataRecordOf(afile, "/f2");
    ASSERT_NE(0u, f2Data);
    const uint64_t where = c.damage(afile, f2Data);
    if (HasFatalFailure()) return;

    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore failed")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  reason:    the archive could not be read whole")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  archive:   " + afile + ": ")) << r.out;
    const std::string counts = "  items:     " + std::to_string(5 - c.failed) + " restored, 0 skipped, " +
                               std::to_string(c.failed) + " failed";
    EXPECT_NE(std::string::npos, r.out.find(counts)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Write error")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Failed to get messages")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The item could not be read from the archive. (archive file 1, offset " +
                                            std::to_string(where) + ")"))
        << r.out;
    const std::map<std::string, int> byName = lastResults();
    EXPECT_EQ(0u, byName.count("")) << "a result line without a name";
    EXPECT_EQ(5u, byName.size()) << r.out;
    // Every line names its item where the job puts it, those the archive could not deliver too.
    for (const auto& line : byName)
        EXPECT_EQ(0u, line.first.rfind(at("out/src"), 0)) << line.first << " is not named at the destination\n"
                                                          << r.out;
    EXPECT_EQ(4 - std::min<size_t>(c.failed, 4), expectRestoredFilesIntact(at("out/src"), at("src")));
    EXPECT_NE(0, ::access(at("out/src/f2").c_str(), F_OK)) << "the cut-off item was left behind";
}

const InsideCase kInside[] = {
    // A flipped byte in the middle of f2's first data buffer: its checksum no longer matches.
    {"FlippedDataByte",
     [](const std::string& p, uint64_t f2Data) {
         patch(p, long(f2Data + ArchiveRecordOverhead(ARCHIVE_FORMAT_VERSION) + 500), "\x5a\xa5");
         return f2Data;
     },
     1},
    // Cut inside f2's data: f2 fails where the cut is, f3 and f4 are never there.
    {"CutInsideAnItem",
     [](const std::string& p, uint64_t f2Data) {
         EXPECT_EQ(0, ::truncate(p.c_str(), off_t(f2Data + 5000)));
         return f2Data;
     },
     3},
    // Nothing but the file header is left: every item fails, the folder too.
    {"CutRightAfterTheHeader",
     [](const std::string& p, uint64_t) {
         EXPECT_EQ(0, ::truncate(p.c_str(), off_t(ARCHIVE_FILE_HEADER_SIZE)));
         return uint64_t(ARCHIVE_FILE_HEADER_SIZE);
     },
     5},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamageInsideAnArchiveFile, ::testing::ValuesIn(kInside),
                         [](const ::testing::TestParamInfo<InsideCase>& i) { return std::string(i.param.what); });

// A store written in the older format, without checksums, restores whole.
TEST_F(E2eRestore, StoreOfTheOlderFormatWithoutChecksumsRestoresWhole) {
    makeTree("sample", "src");
    ToolRun p = E2eRun("fsr-pack", {"--store", at("store"), "--format", "1", at("src")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    ArchiveFileReader reader;
    ASSERT_TRUE(reader.open(at("store/afile_1.fsra"))) << reader.error();
    EXPECT_EQ(ARCHIVE_FORMAT_VERSION_UNCHECKED, reader.formatVersion());
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse"});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    ToolRun c = compare(at("src"), at("out/src"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
}

}  // namespace
