// DB2 archive-file names: the kind of archive file a name stands for, its log-chain folder, the
// backup type from the job's attributes and the backup-image name in both version forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdmrestore/DB2AFNames.h"

namespace {
struct ClassCase {
    const char* name;
    DB2ArchiveFileKind kind;
    std::vector<std::string> chain;
};

TEST(DB2Classification, KindAndLogChainByName) {
    const ClassCase cases[] = {
        {"INST_DB_NODE0000_C0000001_S0000005.LOG",
         DB2ArchiveFileKind::LogWithChain,
         {"INST", "DB", "NODE0000", "C0000001"}},
        {"INST_DB_NODE0000_N0000001_S0000005.LOG",
         DB2ArchiveFileKind::LogWithoutChain,
         {"INST", "DB", "NODE0000", "N0000001"}},
        // ".LOG" in any case drops the last token.
        {"INST_DB_NODE0000_C0000002_S0000005.log",
         DB2ArchiveFileKind::LogWithChain,
         {"INST", "DB", "NODE0000", "C0000002"}},
        // Without ".LOG" the last token itself is the kind code.
        {"INST_DB_C0000003", DB2ArchiveFileKind::LogWithChain, {"INST", "DB", "C0000003"}},
        // Data images: the kind code is the catalog node.
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1", DB2ArchiveFileKind::Data, {}},
        // Two tokens or fewer: no kind code, a data archive file.
        {"CINST_C0000001", DB2ArchiveFileKind::Data, {}},
        {"C0000001", DB2ArchiveFileKind::Data, {}},
        {"", DB2ArchiveFileKind::Data, {}},
        // Empty tokens are kept (the caller refuses them as folder names).
        {"INST__C1_S1.LOG", DB2ArchiveFileKind::LogWithChain, {"INST", "", "C1"}},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DB2ArchiveFileClass got = ClassifyDB2ArchiveFileName(c.name);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.chainTokens, c.chain);
    }
}

TEST(DB2Classification, BackupTypeFromAttributes) {
    struct {
        uint64_t attrs;
        bool known;
        uint64_t type;
    } cases[] = {
        {1ULL << 2, true, 0},
        {1ULL << 3, true, 3},
        {1ULL << 51, true, 4},
        {(1ULL << 2) | (1ULL << 3), true, 0},  // first match wins
        {(1ULL << 3) | (1ULL << 51), true, 3},
        {0, false, 0},
        {0xffULL & ~0x0cULL, false, 0},  // other bits only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs);
        uint64_t type = 99;
        EXPECT_EQ(DB2BackupTypeFromAttributes(c.attrs, type), c.known);
        EXPECT_EQ(type, c.type);
    }
}

TEST(DB2Classification, CatalogSuffix) {
    EXPECT_EQ(DB2CatalogSuffix(37, 12), "_0000");
    EXPECT_EQ(DB2CatalogSuffix(62, 0), "_0000");
    EXPECT_EQ(DB2CatalogSuffix(103, 12), "_12");
    EXPECT_EQ(DB2CatalogSuffix(103, 0), "_0");
}

struct ImageCase {
    const char* archName;  // catalog suffix included
    uint64_t backupType;
    const char* version;
    const char* instance;  // configuration database's names, "" when not known
    const char* database;
    bool ok;
    const char* image;
};

TEST(DB2ImageName, GrammarAndBothVersionForms) {
    const ImageCase cases[] = {
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1_0000", 0, "SQL09074", "", "", true,
         "SAMPLE.0.DB2INST1.NODE0000.CATN0000.20240101120000.001"},
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1_0000", 0, "SQL10050", "", "", true,
         "SAMPLE.0.db2inst1.DBPART000.20240101120000.001"},
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1_0000", 3, "SQL09010", "", "", true,
         "SAMPLE.3.DB2INST1.NODE0000.CATN0000.20240101120000.001"},
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1_0000", 4, "SQL09050", "", "", true,
         "SAMPLE.4.DB2INST1.NODE0000.CATN0000.20240101120000.001"},
        // Surplus fields belong to the database name.
        {"DB2INST1_MY_DB_NODE0000_20240101120000_12_0000", 0, "SQL11010", "", "", true,
         "MY_DB.0.db2inst1.DBPART000.20240101120000.012"},
        {"I_A_B_C_NODE0001_20240101120000_7_0000", 0, "SQL09074", "", "", true,
         "A_B_C.0.I.NODE0001.CATN0000.20240101120000.007"},
        // Catalog partitions of a partitioned database; long numbers kept whole.
        {"I_D_NODE0000_20240101120000_1_7", 0, "SQL09074", "", "", true, "D.0.I.NODE0000.CATN0007.20240101120000.001"},
        {"I_D_NODE0000_20240101120000_1_12345", 0, "SQL09074", "", "", true,
         "D.0.I.NODE0000.CATN12345.20240101120000.001"},
        {"I_D_NODE0000_20240101120000_1234_0000", 0, "SQL09074", "", "", true,
         "D.0.I.NODE0000.CATN0000.20240101120000.1234"},
        // Adjacent "_" count as one.
        {"I__D__NODE0000_20240101120000_1_0000", 0, "SQL09074", "", "", true,
         "D.0.I.NODE0000.CATN0000.20240101120000.001"},
        // Names from the configuration database replace the archive file's.
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1_0000", 0, "SQL10050", "PRODINST", "PRODDB", true,
         "PRODDB.0.prodinst.DBPART000.20240101120000.001"},
        // Too few fields.
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_0000", 0, "SQL09074", "", "", false, ""},
        {"DB2INST1__SAMPLE", 0, "SQL09074", "", "", false, ""},
        {"", 0, "SQL09074", "", "", false, ""},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(std::string(c.archName) + " " + c.version);
        DB2ImageNameInput in;
        in.archFileName = c.archName;
        in.backupType = c.backupType;
        in.db2Version = c.version;
        in.instanceName = c.instance;
        in.databaseName = c.database;
        std::string out = "untouched";
        EXPECT_EQ(DB2ImageNameFromArchFileName(in, out), c.ok);
        EXPECT_EQ(out, c.ok ? std::string(c.image) : std::string("untouched"));
    }
}

TEST(DB2ImageName, OnlyTheFirst256CharactersCount) {
    // A sixth field beyond character 256 is not seen.
    std::string db(240, 'D');
    DB2ImageNameInput in;
    in.archFileName = "I_" + db + "_NODE0000_20240101120000_1_0000";
    in.db2Version = "SQL09074";
    std::string out;
    EXPECT_FALSE(DB2ImageNameFromArchFileName(in, out));
    in.archFileName = "I_" + std::string(200, 'D') + "_NODE0000_20240101120000_1_0000";
    ASSERT_TRUE(DB2ImageNameFromArchFileName(in, out));
    EXPECT_EQ(out, std::string(200, 'D') + ".0.I.NODE0000.CATN0000.20240101120000.001");
}
}  // namespace
