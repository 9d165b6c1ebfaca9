// Damaged archive stores through the host program: an archive file or item index that cannot be
// used ends the job as a failure that names the archive file and the reason, promptly; it is never
// a "restore finished" with the items silently absent. An intact archive file of the same store is
// still restored whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "E2eRestoreFixture.h"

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

    const auto t0 = std::chrono::steady_clock::now();
    ToolRun r = E2eRun("fsr-restore", restoreArgs({"--dest", at("out"), "--source", dir + ":2"}));
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    // Well below the 120 s the host would wait for an answer that never comes.
    EXPECT_LT(secs, 100) << "the job did not end promptly";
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
    {"AnotherArchiveId", "fsra", [](const std::string& p) { patch(p, 12, be32(7)); }, "holds archive file 7", true},
    {"WrongMagic", "fsra", [](const std::string& p) { patch(p, 0, "XXXXXXXX"); }, "has no archive magic", true},
    // The first entry's path length (after its 8-byte offset) runs far past the entries.
    {"IndexEntryWithImpossiblePathLength", "fsri", [](const std::string& p) { patch(p, 40 + 8, be32(0xfffffff0)); },
     "runs past the entries", true},
    // Damage in an item index's header is found before the job starts: the job fails at once.
    {"TruncatedIndexHeader", "fsri", [](const std::string& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 20)); },
     "has no valid header", false},
    {"IndexEntryCountOf2To60", "fsri", [](const std::string& p) { patch(p, 16, be64(uint64_t(1) << 60)); },
     "tables do not fit the file", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.what); });

}  // namespace
