// The cross-platform stub check: which kind of stub the source client made, decided once per
// session from the clients' operating-system ids, and when the check is off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FsrRecords.h"
#include "FsrTempTree.h"
#include "ModesSession.h"
#include "RestoreKindsFixture.h"
#include "objects/clRestoreUnixWinStream.h"

namespace {

const unsigned long long kDest = 1;  // this machine's client id in every case

class StubCheck : public ::testing::Test {
protected:
    FsrTempTree tree;
    ModesSettings settings{tree};
    void SetUp() override {
        ASSERT_TRUE(tree.mkdirs("jobs"));
        useSettings("");
    }
    void useSettings(const std::string& extra) {
        settings.write("[ConfigDb]\nsTableFile=" + tree.path("config") + "\n[Job]\ndJobFilesDir=" + tree.path("jobs") +
                       "\n" + extra);
    }
    void table(const std::string& text) { tree.writeFile("config", text); }
    // A session whose init data names these clients.
    static void clients(ModesSession& s, unsigned long long src, unsigned long long dest = kDest) {
        s.setInitVer2(dest);
        s.getInitDataVer2()->srcClientId = src;
    }
};

// Each source client: its id, the table's answers about it, and the decision against a
// destination with operating-system id 1.
TEST_F(StubCheck, SourceOperatingSystemPicksTheStubKind) {
    struct Case {
        const char* what;
        const char* client;  // the source's table record, id 2
        bool on;
        int type;
    } cases[] = {
        {"Unix", "osid=20", true, 6},
        {"first Unix id", "osid=6", true, 6},
        {"Unix range end", "osid=44", true, 6},
        {"after a Unix range", "osid=45", true, 1},
        {"between Unix ranges", "osid=84", true, 1},
        {"last Unix id", "osid=207", true, 6},
        {"after the last Unix id", "osid=208", true, 1},
        {"Bluearc", "osid=29", true, 4},
        {"NAS filer", "osid=16", true, 4},
        {"Celerra with a CIFS path", "osid=17 cifs=\\\\srv\\share", true, 3},
        {"Celerra without a CIFS path", "osid=17 cifs=", true, 4},
        {"Celerra without a file-system application", "osid=17", true, 4},
        {"other system, NAS client", "osid=9 nas=1", true, 4},
        {"other system", "osid=9 nas=0", true, 1},
        {"other system, NAS unknown", "osid=9", true, 1},
        {"same system as the destination", "osid=1", false, 0},
        {"unknown system", "", false, 0},
        {"system id not a number", "osid=linux", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string record = c.client;
        std::string app;
        const size_t cifs = record.find(" cifs=");
        if (cifs != std::string::npos) {
            const std::string path = record.substr(cifs + 6);
            app = "application client=2 type=33 instance=1 id=5 backupset=0" +
                  (path.empty() ? std::string() : " cifspath=" + path) + "\n";
            record.resize(cifs);
        }
        table("client dest id=1 osid=1\nclient src id=2 " + record + "\n" + app);
        ModesSession s;
        clients(s, 2);
        EXPECT_EQ(c.type, s.GetSourceStubType());
        EXPECT_EQ(c.on, s.IsDoCrossPlatformStubCheck());
    }
}

TEST_F(StubCheck, MissingOrEqualInputsTurnTheCheckOff) {
    table("client dest id=1 osid=1\nclient unix id=2 osid=20\n");
    struct Case {
        const char* what;
        const char* settings;
        bool v2;
        unsigned long long src, dest;
        bool initData;
        const char* task;  // the job's task file; null: none
        bool on;
        int type;
    } cases[] = {
        {"switched off by the setting", "[FileSystemAgent]\nnDisableCrossPlatformStubRestoreCheck=1\n", true, 2, kDest,
         false, nullptr, false, 0},
        {"setting present but 0", "[FileSystemAgent]\nnDisableCrossPlatformStubRestoreCheck=0\n", true, 2, kDest, false,
         nullptr, true, 6},
        {"no init data v2", "", false, 2, kDest, false, nullptr, false, 0},
        {"same client", "", true, 2, 2, false, nullptr, false, 0},
        {"no source id and no init data", "", true, 0, kDest, false, nullptr, false, 0},
        {"source id from the restore task", "", true, 0, kDest, true, "srcclient 2\n", true, 6},
        {"restore task without a source", "", true, 0, kDest, true, "", false, 0},
        {"restore task naming this client", "", true, 0, kDest, true, "srcclient 1\n", false, 0},
        {"destination system unknown", "", true, 2, 7, false, nullptr, true, 6},
        {"neither system known", "", true, 8, 7, false, nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useSettings(c.settings);
        ModesSession s;
        if (c.v2) clients(s, c.src, c.dest);
        if (c.initData) s.setInit(29, 4321);
        if (c.task) tree.writeFile("jobs/4321.task", c.task);
        EXPECT_EQ(c.on, s.IsDoCrossPlatformStubCheck());
        EXPECT_EQ(c.type, s.GetSourceStubType());
    }
}

TEST_F(StubCheck, DecidedOnceAtTheFirstQuestion) {
    table("client dest id=1 osid=1\nclient unix id=2 osid=20\n");
    ModesSession s;
    clients(s, 2);
    EXPECT_EQ(6, s.GetSourceStubType());
    // Later answers of the configuration database do not change the session's decision...
    table("client dest id=1 osid=1\nclient unix id=2 osid=1\n");
    EXPECT_TRUE(s.IsDoCrossPlatformStubCheck());
    // ...but a restore object may change the kind.
    s.SetSourceStubType(2);
    EXPECT_EQ(2, s.GetSourceStubType());

    // An ACL-only restore writes no data, so there is no stub to convert.
    ModesSession aclOnly;
    clients(aclOnly, 2);
    aclOnly.c().m_dontRestoreData = true;
    EXPECT_FALSE(aclOnly.IsDoCrossPlatformStubCheck());
    EXPECT_EQ(0, aclOnly.GetSourceStubType());
}

// A Windows stub restored through a session: the decision picks the stream that carries the stub.
TEST_F(StubCheck, WindowsStubTakesItsStreamOnlyWhenTheCheckIsOn) {
    table("client dest id=1 osid=20\nclient win id=2 osid=9\nclient nas id=3 osid=16\n");
    struct Case {
        const char* what;
        const char* settings;
        unsigned long long src;
        unsigned stubStream;
        int typeAfter;
    } cases[] = {
        {"Windows source", "", 2, BACKUP_DATA, 2},
        {"NAS source", "", 3, BACKUP_DATA, 4},
        {"same machine", "", 1, 0, 0},
        {"check switched off", "[FileSystemAgent]\nnDisableCrossPlatformStubRestoreCheck=1\n", 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useSettings(c.settings);
        ModesSession s;
        clients(s, c.src);
        RestoreKindsFixture fx(0, &s);
        KindsItem item;
        item.name = "stub.doc";
        item.osType = 2;
        item.flags = 0x4;  // an HSM stub
        item.dev = 0x20;   // stub data in the data stream, not a reparse point
        RKFileHeader hdr;
        unsigned long err = 0;
        std::unique_ptr<FsRestoreObject> obj = fx.create(item, hdr, err);
        ASSERT_TRUE(obj);
        auto* win = dynamic_cast<FsRestoreWindowsFile*>(obj.get());
        ASSERT_NE(win, nullptr);
        if (c.stubStream) {
            EXPECT_EQ(c.stubStream, win->streamRestore().getStubdataStreamId());
        } else {
            EXPECT_NE(BACKUP_DATA, win->streamRestore().getStubdataStreamId());
            EXPECT_NE(BACKUP_REPARSE_DATA, win->streamRestore().getStubdataStreamId());
        }
        EXPECT_EQ(c.typeAfter, s.GetSourceStubType());
    }
}

}  // namespace
