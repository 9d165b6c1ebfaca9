// The application-free engines' tables: which application types need made-up headers, which engine
// the factory makes for a type, and which names the one name check refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "FsrTempTree.h"
#include "events/CLogWriterInterface.h"
#include "sdmrestore/AFNameCheck.h"
#include "sdmrestore/AFRestoreFactory.h"
#include "sdmrestore/PostgreSQLAFRestoreLib.h"

namespace {

// Each case pairs an application type with the two answers expected for it: whether file headers
// must be made up, and which engine kind serves it. The cases are compared with the lookups and
// then with the factory's own rows. Later tests build engines through the factory to check
// ownership and log lines, and pass names to the check as strings and as fixed-size fields.
struct TypeCase {
    unsigned int appType;
    bool needsHeaders;
    AFEngineKind engine;
};

// Neither column follows from the other: 125 has its own engine yet needs no made-up headers. The
// last entry is the largest 32-bit unsigned value and must also come out as Plain.
const TypeCase kTypes[] = {
    {5, true, AFEngineKind::Sybase},
    {22, true, AFEngineKind::Oracle},
    {37, true, AFEngineKind::DB2},
    {61, true, AFEngineKind::Oracle},
    {62, true, AFEngineKind::DB2},
    {80, true, AFEngineKind::Oracle},
    {103, true, AFEngineKind::DB2},
    {135, true, AFEngineKind::Oracle},
    // PostgreSQL brings its own file headers but has an engine of its own.
    {125, false, AFEngineKind::PostgreSQL},
    {0, false, AFEngineKind::Plain},
    {29, false, AFEngineKind::Plain},
    {104, false, AFEngineKind::Plain},
    {36, false, AFEngineKind::Plain},
    {4294967295u, false, AFEngineKind::Plain},
};

TEST(AfRestoreTables, HeaderSynthesisAndEngineByApplicationType) {
    AFRestoreLib engine;
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.appType);
        EXPECT_EQ(c.needsHeaders, engine.RequireProcessing(c.appType));
        EXPECT_EQ(c.engine, AFRestoreFactory::EngineKindFor(c.appType));
    }
    // Every listed type of the factory's table is one of the cases above, with the same engine.
    size_t rows = 0;
    const AFEngineChoice* table = AFRestoreFactory::Table(rows);
    // The eight types that need headers plus 125 make nine, so a new row in the table needs a
    // higher count here and a case above.
    EXPECT_EQ(9u, rows);
    for (size_t i = 0; i < rows; ++i) {
        bool known = false;
        for (const TypeCase& c : kTypes) known = known || (c.appType == table[i].appType && c.engine == table[i].kind);
        EXPECT_TRUE(known) << table[i].appType;
    }
}

TEST(AfRestoreTables, FactoryMakesAndOwnsTheEngine) {
    FsrTempTree logs;
    CLogWriterInterface::setLogDirectory(logs.root());
    static_assert(!std::is_copy_constructible<AFRestoreFactory>::value, "the factory owns its engine alone");
    static_assert(!std::is_copy_assignable<AFRestoreFactory>::value, "the factory owns its engine alone");
    {
        // The inner scope destroys this factory before the log is read below, where a destruction
        // line is expected.
        AFRestoreFactory postgres(125);
        AFRestoreLib* engine = postgres.getRestoreObject();
        ASSERT_NE(nullptr, engine);
        EXPECT_NE(nullptr, dynamic_cast<PostgreSQLAFRestoreLib*>(engine));
        EXPECT_EQ(125u, engine->GetAfAppType());
        EXPECT_EQ(AFR_DEST_DIR_STYLE_APP_JOB, engine->GetDestDirStyle());
        EXPECT_EQ(engine, postgres.getRestoreObject());
    }
    for (int type : {0, 104, 7777}) {
        SCOPED_TRACE(type);
        AFRestoreFactory plain(type);
        AFRestoreLib* engine = plain.getRestoreObject();
        ASSERT_NE(nullptr, engine);
        EXPECT_EQ(nullptr, dynamic_cast<PostgreSQLAFRestoreLib*>(engine));
        EXPECT_EQ(AFR_DEST_DIR_STYLE_APP_JOB, engine->GetDestDirStyle());
        // A plain engine reports type 0 whatever was asked for, so a requested number such as 7777
        // cannot be read back from it.
        EXPECT_EQ(0u, engine->GetAfAppType());
    }
    // The static form hands over an engine that the caller must delete, which the unique_ptr takes
    // care of here.
    std::unique_ptr<AFRestoreLib> taken(AFRestoreFactory::GetRestoreObject(125));
    EXPECT_NE(nullptr, dynamic_cast<PostgreSQLAFRestoreLib*>(taken.get()));
    const std::string log = FsrReadFile(logs.root() + "/hbcl.log");
    EXPECT_NE(std::string::npos, log.find("Instantiating handler for PostgreSQL"));
    EXPECT_NE(std::string::npos, log.find("Unknown vendor class type [7777], running in standard index free mode."));
    EXPECT_NE(std::string::npos, log.find("Destructing restore object"));
    CLogWriterInterface::setLogDirectory("");
}

struct NameCase {
    std::string name;
    bool valid;
};

// The length limit lies between 255 bytes, accepted, and 256, refused. A name starting with
// .fsr-staged is refused when a dot follows, but the last case, where S follows directly, passes.
TEST(AfRestoreTables, NameCheckRefusesWhatIsNoSingleSafeComponent) {
    const NameCase cases[] = {
        {"S0000001.LOG", true},
        {"db2inst1.0.DB2.DBPART000.20240101120000.001", true},
        {"arch_1_42_1122.dbf", true},
        {"name with blanks", true},
        {std::string(255, 'a'), true},
        {"\xc3\xa9t\xc3\xa9", true},  // UTF-8 is no control character
        {"", false},
        {".", false},
        {"..", false},
        {std::string(256, 'a'), false},
        {"../../etc/passwd", false},
        {"a/b", false},
        {"/abs", false},
        {"tail/", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {"esc\x1b", false},
        {"del\x7f", false},
        {".fsr-staged.k0123456789abcdef", false},
        {".fsr-replaced.0123456789abcdef", false},
        {"S0000001.LOG.fsr-not-removed", false},
        {".fsr-stagedS0000001.LOG", true},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(c.valid, AFIsValidNameComponent(c.name, &why));
        EXPECT_EQ(c.valid, why.empty());
    }
}

TEST(AfRestoreTables, NameCheckOfFixedFieldsReadsNoFurtherThanTheField) {
    // A 16-byte log-file name field filled to its last byte: no NUL, the whole field is the name.
    const char field[16] = {'.', '.', '/', '.', '.', '/', 'e', 't', 'c', '/', 'p', 'a', 's', 's', 'w', 'd'};
    std::string name;
    EXPECT_FALSE(AFNameFromField(field, sizeof field, name));
    // The name is filled in even when it is refused, so callers must go by the return value.
    EXPECT_EQ("../../etc/passwd", name);

    // The NUL at index 12 ends the name, so the x, y and z behind it must not show up.
    const char good[16] = {'S', '0', '0', '0', '0', '0', '0', '1', '.', 'L', 'O', 'G', 0, 'x', 'y', 'z'};
    EXPECT_TRUE(AFNameFromField(good, sizeof good, name));
    EXPECT_EQ("S0000001.LOG", name);

    // A NUL in the first byte gives an empty name, which is refused like the empty string in the
    // cases above.
    const char empty[16] = {};
    EXPECT_FALSE(AFNameFromField(empty, sizeof empty, name));
    EXPECT_FALSE(AFNameFromField(nullptr, 16, name));
}

}  // namespace
