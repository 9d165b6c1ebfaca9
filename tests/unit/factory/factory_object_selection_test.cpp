// The restore object chosen for each item header; item types outside the known file types fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "objects/clRestoreUnixDir.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestoreUnixLink.h"
#include "objects/clRestoreUnixSpecial.h"
#include "objects/clRestoreUnixWinStream.h"
#include "db/HBClient.h"

namespace {

// Feeds hand-made item headers to createRestoreObject and checks the class of the object that
// comes back, or the code of the ClExceptError thrown instead. The factory has the single source
// "/" and an empty destination, so items keep their archived paths. Later tests use the same
// factory for rules that need no restore object: how a destination directory is stored, when
// validation is skipped and what a silo path yields. Each test builds its own factory, as calls
// leave state such as version, error code and file name in it.
std::unique_ptr<FsRestoreUnixObjectsFactory> inPlaceFactory() {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup("/");
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(""), 0, nullptr));
}

// strncpy never writes the last byte of h_filename, so a name that fills the field depends on
// clearAll for its terminator.
RKFileHeader header(const char* name, uint64_t mode) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = mode;
    strncpy(h.h_filename, name, sizeof(h.h_filename) - 1);
    return h;
}

int codeOf(FsRestoreUnixObjectsFactory& f, RKFileHeader& h, unsigned long version = 0) {
    try {
        // The caller owns the returned object. Only the outcome matters here, so it is deleted at
        // once, and 0 stands for "nothing thrown".
        delete f.createRestoreObject(&h, version);
        return 0;
    } catch (const ClExceptError& e) {
        return e.getErrCode();
    }
}

}  // namespace

TEST(ObjectSelection, EveryFileTypeYieldsItsClass) {
    auto f = inPlaceFactory();
    enum Kind { File, WinFile, Dir, Link, Special, Invalid };
    // The type bits choose the class and h_ostype splits only the 0x8000 case: 0 gives File, 2
    // gives WinFile. Types 0x0000 and 0xe000 must be refused.
    struct {
        uint64_t type;
        uint32_t osType;
        Kind kind;
    } cases[] = {
        {0x8000, 0, File},    {0x8000, 2, WinFile}, {0x4000, 0, Dir},     {0xa000, 0, Link},    {0x2000, 0, Special},
        {0x6000, 0, Special}, {0x1000, 0, Special}, {0xc000, 0, Special}, {0x0000, 0, Invalid}, {0xe000, 0, Invalid},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        RKFileHeader h = header("/data/item", c.type | 0644);
        h.h_ostype = c.osType;
        // A stale error code is planted so that the zero expected after a successful creation
        // proves that createRestoreObject resets it.
        f->setErrCode(0x17000012);
        if (c.kind == Invalid) {
            EXPECT_EQ(codeOf(*f, h, 9), FSR_ERR_INVALID_MODE);
        } else {
            std::unique_ptr<FsRestoreObject> obj(f->createRestoreObject(&h, 9));
            ASSERT_TRUE(obj);
            EXPECT_EQ(f->getErrCode(), 0u);
            auto* win = dynamic_cast<FsRestoreWindowsFile*>(obj.get());
            EXPECT_EQ(win != nullptr, c.kind == WinFile);
            // FsRestoreWindowsFile derives from FsRestoreFile, so this cast succeeds for both
            // kinds; the check on win above is what tells them apart.
            EXPECT_EQ(dynamic_cast<FsRestoreFile*>(obj.get()) != nullptr, c.kind == File || c.kind == WinFile);
            EXPECT_EQ(dynamic_cast<FsRestoreDirectory*>(obj.get()) != nullptr, c.kind == Dir);
            EXPECT_EQ(dynamic_cast<FsRestoreSymlink*>(obj.get()) != nullptr, c.kind == Link);
            EXPECT_EQ(dynamic_cast<FsRestoreSpecial*>(obj.get()) != nullptr, c.kind == Special);
        }
        // These hold for refused types as well: version and file name are already stored when the
        // exception leaves.
        EXPECT_EQ(f->getVersion(), 9u);
        EXPECT_EQ(f->getOpenSpecialFileFlag(), false);
        EXPECT_EQ(f->getFilename(), "/data/item");  // the destination is computed before the choice
    }
}

// Both headers carry a valid file type, so the error can only come from the name: one contains
// "..", the other lacks the leading slash.
TEST(ObjectSelection, UnsafeNamesFailBeforeAnyChoice) {
    auto f = inPlaceFactory();
    RKFileHeader dotdot = header("/data/../etc/x", 0x8000 | 0644);
    EXPECT_EQ(codeOf(*f, dotdot), FSR_ERR_BAD_PATH);
    RKFileHeader relative = header("data/x", 0x8000 | 0644);
    EXPECT_EQ(codeOf(*f, relative), FSR_ERR_BAD_PATH);
}

TEST(ObjectSelection, DataHandlerItemsTakeTheHandlersName) {
    auto f = inPlaceFactory();
    RKFileHeader h = header("/db/datafile", 0x8000 | 0644);
    h.h_xflags = RKXF_ORACLE_HANDLER;
    EXPECT_EQ(codeOf(*f, h), 0);
    EXPECT_STREQ(h.h_filename, "/db/datafile");
    // finalizeFile hands back the success flag it is given, also after an item with the handler
    // flag.
    EXPECT_TRUE(f->finalizeFile(true));
    EXPECT_FALSE(f->finalizeFile(false));
    EXPECT_FALSE(f->isSpecialHandlingRequired());
}

TEST(FactoryInputs, DestinationDirectoryAndValidationRules) {
    auto f = inPlaceFactory();
    // A double leading backslash is kept whole, while a single one is cut: "\dir" is stored as
    // "dir".
    f->setDestDir(const_cast<char*>("\\\\srv\\share"));
    EXPECT_STREQ(f->getDestDir(), "\\\\srv\\share");
    f->setDestDir(const_cast<char*>("\\dir"));
    EXPECT_STREQ(f->getDestDir(), "dir");
    // Empty and null are ignored, so the earlier "dir" survives both calls.
    f->setDestDir(const_cast<char*>(""));
    f->setDestDir(nullptr);
    EXPECT_STREQ(f->getDestDir(), "dir");
    EXPECT_EQ(f->isReboot(), 0);
    EXPECT_TRUE(f->initializeThread());
    EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(nullptr));
    RKFileHeader h = header("/x", 0x8000);
    // Bit 0x4000 of h_flags turns validation off; another bit such as 0x1, or a null header,
    // leaves it on.
    h.h_flags = 0x4000;
    EXPECT_TRUE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&h));
    h.h_flags = 0x1;
    EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&h));
}

// Without the storage-manager library installed, silo items have no destination.
TEST(SiloPaths, LibraryAbsentByDefault) {
    HBClient::setClientId("", 5);
    auto f = inPlaceFactory();
    // Preset so the test can show that a failed translation leaves the output string untouched.
    std::string out = "unchanged";
    EXPECT_FALSE(f->translateSiloPathname(out, "/lib/FLEET_abc/V_12/MPATHID_7/x/y"));
    EXPECT_EQ(out, "unchanged");
}
