// The application-free engine's made-up file headers: database backup pieces (data without file
// headers, as the archive writer makes them) restored through the engine's own pipeline reader by
// a small engine that names each file after its archive-manager record; the made-up buffer's
// layout; the announced archive files and the archive-manager cache.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "RestoreKindsFixture.h"
#include "StreamBuilder.h"
#include "events/CLogWriterInterface.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreLibResults.h"
#include "pipeline/PieceWriter.h"

namespace {

constexpr uint64_t kOracle = 22;
constexpr uint64_t kPostgres = 125;

// Names each made-up file "/src/<archive-file name>" when the name passes the name check, as the
// database engines do; counts the phases it was asked for.
class NamingSession : public AppFreeSession {
public:
    using AppFreeSession::AppFreeSession;
    std::function<void(RKFileHeader&)> fill;  // replaces the naming when set
    std::vector<uint32_t> phases;

    void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) override {
        phases.push_back(inp.phase);
        if (fill) return fill(hdr);
        GetAfileInfoRetFL_t info;
        if (getArchFileInfoObject(inp.pipelineBuffer, info) != 0) return;
        if (!AFIsValidNameComponent(info.afileName)) return;
        FillCommonHeader(hdr, "/src/" + info.afileName);
    }
};

std::string runningUser() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

struct Bench {
    FsrTempTree logs;
    FsrTempTree store;
    FsrTempTree pieces;
    RestoreKindsFixture kinds{0x20};
    NamingSession session{&kinds.factory()};

    explicit Bench(uint64_t appType) {
        CLogWriterInterface::setLogDirectory(logs.root());
        ArMgrClientAPI::SetDefaultStore(store.root());
        session.useStatistics(10);
        session.useInitData(10, 3, appType);
        session.useRawResults(logs.root() + "/results");
        session.ImpersonateUserAF(true, runningUser());
    }
    ~Bench() {
        ArMgrClientAPI::SetDefaultStore("");
        CLogWriterInterface::setLogDirectory("");
    }
    // Writes the piece as archive file id under the table name, then restores it.
    bool restorePiece(uint32_t id, const std::string& tableName, const std::string& content) {
        const std::string file = pieces.path("p" + std::to_string(id));
        if (!pieces.writeFile("p" + std::to_string(id), content)) return false;
        PieceOptions opt;
        opt.store = store.root();
        opt.archiveFileId = id;
        opt.dataBufferSize = 4096;
        DatabasePiece piece;
        piece.file = file;
        piece.name = tableName;
        std::string why;
        EXPECT_TRUE(WriteDatabasePiece(opt, piece, &why)) << why;
        return session.readStream(store.root(), id);
    }
    std::map<std::string, int> results() {
        session.closeRawResults();
        std::map<std::string, int> out;
        std::istringstream in(FsrReadFile(logs.root() + "/results"));
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.rfind(' ');
            if (blank == std::string::npos) continue;
            out[line.substr(0, std::min(blank, line.find("  ")))] = std::stoi(line.substr(blank + 1));
        }
        return out;
    }
    std::string log() const { return FsrReadFile(logs.root() + "/hbcl.log"); }
    // Announces archive files {id, fleet, storage policy} in a stream of its own and reads it.
    bool readAnnouncements(const std::vector<std::vector<uint32_t>>& announced) {
        StreamBuilder s(50);
        for (const auto& a : announced) {
            unsigned char words[12];
            store_be32(words, a[1]);
            store_be32(words + 4, a[2]);
            store_be32(words + 8, a[0]);
            s.as(a[0]).record(PL_FS_OPEN_AFILE, words, sizeof words);
        }
        s.as(50).closeAfile();
        return s.writeTo(store.root()) && session.readStream(store.root(), 50);
    }
};

// Every entry below root, as relative paths (links not followed).
std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(root).string());
    return out;
}

TEST(AfRestoreSynthesis, PiecesWithoutHeadersRestoreUnderTheirArchiveFileNames) {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";  // several data buffers
    Bench b(kOracle);
    ASSERT_TRUE(b.restorePiece(7, "arch_1_42_1122.dbf", big));
    ASSERT_TRUE(b.restorePiece(8, "small.dbf", "x"));
    EXPECT_EQ(big, FsrReadFile(b.kinds.dest() + "/arch_1_42_1122.dbf"));
    EXPECT_EQ("x", FsrReadFile(b.kinds.dest() + "/small.dbf"));
    struct stat st;
    ASSERT_EQ(0, lstat((b.kinds.dest() + "/small.dbf").c_str(), &st));
    EXPECT_EQ(0100755u, st.st_mode);
    EXPECT_EQ(geteuid(), st.st_uid);
    // One header per piece at its first data buffer, and one for its end.
    EXPECT_EQ(
        (std::vector<uint32_t>{AFR_PHASE_DATA_FILE, AFR_PHASE_DATA_FILE, AFR_PHASE_DATA_FILE, AFR_PHASE_DATA_FILE}),
        b.session.phases);
    const std::map<std::string, int> expected = {{b.kinds.dest() + "/arch_1_42_1122.dbf", RESTORE_STATUS_SUCCEEDED},
                                                 {b.kinds.dest() + "/small.dbf", RESTORE_STATUS_SUCCEEDED}};
    EXPECT_EQ(expected, b.results());
}

TEST(AfRestoreSynthesis, TypesWithTheirOwnHeadersGetNoneMadeUp) {
    Bench b(kPostgres);
    ASSERT_TRUE(b.restorePiece(7, "piece.dbf", "data"));
    EXPECT_TRUE(b.session.phases.empty());
    EXPECT_TRUE(listTree(b.kinds.dest()).empty());
    EXPECT_TRUE(b.results().empty());
}

// An item of an engine with its own headers whose data comes short of its header's size (a data
// record of another archive file goes to that file's item) is failed, never restored, whatever the
// database type; a made-up header gives no size to fall short of (the pieces above restore).
TEST(AfRestoreSynthesis, AnItemShortOfItsOwnHeadersSizeFails) {
    struct Case {
        const char* what;
        uint64_t appType;
        std::function<void(StreamBuilder&)> body;  // the item's records after its header of 3 bytes
        bool restored;
    };
    const Case cases[] = {
        {"whole", kPostgres, [](StreamBuilder& s) { s.data("abc").eof(); }, true},
        {"its data in another archive file", kPostgres, [](StreamBuilder& s) { s.as(8).data("abc").as(7).eof(); },
         false},
        {"cut", kPostgres, [](StreamBuilder& s) { s.data("a").eof(); }, false},
        {"no data at all", kPostgres, [](StreamBuilder& s) { s.eof(); }, false},
        {"an Oracle item cut", kOracle, [](StreamBuilder& s) { s.data("a").eof(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(c.appType);
        StreamBuilder s(7);
        s.header(IndexFreeItemHeader("PG_VERSION", S_IFREG | 0600, 3));
        c.body(s);
        s.as(7).closeAfile();
        ASSERT_TRUE(s.writeTo(b.store.root()));
        ASSERT_TRUE(b.session.readStream(b.store.root(), 7));
        const std::string path = b.kinds.dest() + "/PG_VERSION";
        const std::map<std::string, int> res = b.results();
        ASSERT_EQ(1u, res.count(path)) << ::testing::PrintToString(res);
        // Failed as not read from the archive, the cause the log gives.
        EXPECT_EQ(c.restored ? RESTORE_STATUS_SUCCEEDED : RESTORE_STATUS_FAILED_10, res.at(path));
        EXPECT_EQ(!c.restored, b.log().find("came before all of its data") != std::string::npos);
        if (c.restored)
            EXPECT_EQ("abc", FsrReadFile(path));
        else
            EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(AfRestoreSynthesis, RefusedArchiveFileNamesWriteNothing) {
    for (const std::string& hostile :
         {std::string("../escaped"), std::string(".."), std::string("a/../../b"), std::string(300, 'n')}) {
        SCOPED_TRACE(hostile.substr(0, 20));
        FsrTempTree outer;
        Bench b(kOracle);
        ASSERT_TRUE(b.restorePiece(7, hostile, "secret"));
        EXPECT_TRUE(listTree(b.kinds.dest()).empty()) << ::testing::PrintToString(listTree(b.kinds.dest()));
        EXPECT_EQ(std::string::npos, FsrReadFile(b.kinds.dest() + "/../escaped").find("secret"));
        // The piece is counted failed under its empty name.
        EXPECT_EQ((std::map<std::string, int>{{"", RESTORE_STATUS_FAILED}}), b.results());
    }
}

TEST(AfRestoreSynthesis, MadeUpBufferCarriesTheWholeZeroedHeaderInNetworkOrder) {
    Bench b(kOracle);
    const std::vector<unsigned char> trigger = StreamBuilder::pipelineBuffer("payload", 7, 7, 0x01020304);
    GetRKFileHeaderInp inp;
    inp.pipelineBuffer = const_cast<unsigned char*>(trigger.data());

    char* out = nullptr;
    b.session.fill = [&](RKFileHeader& hdr) {
        // Stale bytes behind the name must not reach the buffer.
        std::memset(hdr.h_filename, 'Z', sizeof hdr.h_filename);
        ASSERT_TRUE(b.session.FillCommonHeader(hdr, "/src/name.dbf"));
    };
    ASSERT_EQ(0, b.session.GenerateFileHdr(out, inp));
    ASSERT_NE(nullptr, out);
    const unsigned char* u = reinterpret_cast<const unsigned char*>(out);
    EXPECT_EQ(0x01020304u, load_be32(u + PL_HDR_ARCHIVE_FILE_ID_OFFSET));
    EXPECT_EQ(1160u, load_be32(u + PL_HDR_PAYLOAD_LENGTH_OFFSET));
    EXPECT_EQ(0, std::memcmp(u, trigger.data(), PL_HDR_PAYLOAD_LENGTH_OFFSET));
    const unsigned char* p = u + PL_BUFFER_HEADER_SIZE;
    EXPECT_EQ(0u, load_be32(p));               // version word
    EXPECT_EQ(14u, load_be32(p + 0x0C));       // name size
    EXPECT_EQ(0100755u, load_be64(p + 0x10));  // mode
    EXPECT_EQ(uint64_t(geteuid()), load_be64(p + 0x18));
    EXPECT_EQ(0x80u, load_be32(p + 0x2C));  // device word
    EXPECT_NE(0u, load_be64(p + 0x40));     // mtime
    EXPECT_STREQ("/src/name.dbf", reinterpret_cast<const char*>(p + 0x84));
    for (size_t i = 0x84 + 14; i < 1160; ++i) ASSERT_EQ(0, p[i]) << "byte " << i;
    std::free(out);

    struct Case {
        const char* what;
        std::function<void(RKFileHeader&)> fill;
        int rc;
        const char* name;
    } cases[] = {
        {"no name", [](RKFileHeader&) {}, 0, ""},
        {"longest name", [&](RKFileHeader& h) { ASSERT_TRUE(b.session.FillCommonHeader(h, std::string(1027, 'l'))); },
         0, nullptr},
        {"a name one byte too long is refused, not cut",
         [&](RKFileHeader& h) { EXPECT_FALSE(b.session.FillCommonHeader(h, std::string(1028, 'l'))); }, 0, ""},
        {"a name field without its end fails the item",
         [](RKFileHeader& h) {
             std::memset(h.h_filename, 'q', sizeof h.h_filename);
             h.h_namesize = 1029;
         },
         -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b.session.fill = c.fill;
        out = nullptr;
        ASSERT_EQ(c.rc, b.session.GenerateFileHdr(out, inp));
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, out);
            continue;
        }
        RKFileHeader back;
        ASSERT_TRUE(DecodeRKFileHeader(out + PL_BUFFER_HEADER_SIZE, sizeof(RKFileHeader), &back));
        if (c.name) {
            EXPECT_STREQ(c.name, back.h_filename);
            EXPECT_EQ(std::strlen(c.name) + 1, back.h_namesize);
        } else {
            EXPECT_EQ(1027u, std::strlen(back.h_filename));
        }
        std::free(out);
    }

    // Without a triggering buffer nothing is made.
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(-1, b.session.GenerateFileHdr(out, GetRKFileHeaderInp()));
    EXPECT_EQ(nullptr, out);
}

TEST(AfRestoreSynthesis, AnnouncedArchiveFilesAndTheirArchiveManagerRecordsAreKeptOnce) {
    Bench b(kOracle);
    // Fleet 0 is read as 2; a second announcement keeps the first.
    ASSERT_TRUE(b.readAnnouncements({{7, 0, 1}, {7, 9, 9}, {8, 3, 4}}));
    uint32_t fleet = 0, policy = 0;
    ASSERT_TRUE(b.session.GetAnnouncedArchiveFile(7, fleet, policy));
    EXPECT_EQ(2u, fleet);
    EXPECT_EQ(1u, policy);
    ASSERT_TRUE(b.session.GetAnnouncedArchiveFile(8, fleet, policy));
    EXPECT_EQ(3u, fleet);
    EXPECT_EQ(4u, policy);
    EXPECT_FALSE(b.session.GetAnnouncedArchiveFile(50, fleet, policy));

    ArchiveFileTableRow row;
    row.number = 7;
    row.name = "first.dbf";
    std::string why;
    ASSERT_TRUE(PutArchiveFileTableRow(ArchiveFileTablePath(b.store.root()), row, &why)) << why;
    const std::vector<unsigned char> buf7 = StreamBuilder::pipelineBuffer("", 0, 0, 7);
    GetAfileInfoRetFL_t info;
    ASSERT_EQ(0, b.session.getArchFileInfoObject(const_cast<unsigned char*>(buf7.data()), info));
    EXPECT_EQ("first.dbf", info.afileName);
    // The archive manager is asked once per archive file.
    row.name = "second.dbf";
    ASSERT_TRUE(PutArchiveFileTableRow(ArchiveFileTablePath(b.store.root()), row, &why)) << why;
    ASSERT_EQ(0, b.session.getArchFileInfoObject(const_cast<unsigned char*>(buf7.data()), info));
    EXPECT_EQ("first.dbf", info.afileName);

    // Announced but unknown to the archive manager; never announced; no buffer.
    const std::vector<unsigned char> buf8 = StreamBuilder::pipelineBuffer("", 0, 0, 8);
    EXPECT_EQ(-1, b.session.getArchFileInfoObject(const_cast<unsigned char*>(buf8.data()), info));
    const std::vector<unsigned char> buf9 = StreamBuilder::pipelineBuffer("", 0, 0, 9);
    EXPECT_EQ(-1, b.session.getArchFileInfoObject(const_cast<unsigned char*>(buf9.data()), info));
    EXPECT_EQ(-1, b.session.getArchFileInfoObject(nullptr, info));
    EXPECT_NE(std::string::npos, b.log().find("Failed to get afile info for afile [8]"));
    EXPECT_NE(std::string::npos,
              b.log().find("Unable to find Fleet ID and Storage policy number for arch file number 9"));
}

TEST(AfRestoreSynthesis, AnnouncementsOfTypesWithTheirOwnHeadersAreNotKept) {
    Bench b(kPostgres);
    ASSERT_TRUE(b.readAnnouncements({{7, 2, 1}}));
    uint32_t fleet = 0, policy = 0;
    EXPECT_FALSE(b.session.GetAnnouncedArchiveFile(7, fleet, policy));
}

}  // namespace
