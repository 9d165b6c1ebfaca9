// The controller's requests beside the items, through the controller channel: the second init
// record and the option bits it sets, the metadata-folder question, and the job's start and end.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "SessionHarness.h"
#include "SessionProbe.h"

using namespace harness;

namespace {

constexpr uint64_t kBackupTypeBits = FSR_OPT_BACKUP_TYPE_0 | FSR_OPT_BACKUP_TYPE_1 | FSR_OPT_BACKUP_TYPE_2;
const char kSnapLine[] = "This is file level snap restore from disk backup.";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

struct FolderReply {
    uint64_t id1 = 0, id2 = 0;
    std::string folder;
};

class SmallHandlers : public Fixture {
protected:
    // A fresh controller channel for the next session of the test.
    void freshChannel() {
        auto pair = CHbNetwork::CreatePair("controller");
        sessionEnd = pair.first;
        controller = pair.second;
        sessionEnd->SetTimeUnitMs(5);
        controller->SetTimeUnitMs(5);
    }
    // Runs one job of appType: its parameters, the requests `between` sends, and its end.
    template <class F>
    void runJob(Session& s, uint64_t appType, F between) {
        start(s, appType);
        std::thread host([&] { s.receiveRestoreMsgs(); });
        sendParams(FSR_OPT_RESULT_LINES, 0, "");
        between();
        send(FSR_MSG_RESTORE_END);
        host.join();
        s.finalize();
    }
    // The metadata-folder replies among the replies the ended session left on the channel.
    std::vector<FolderReply> folderReplies() {
        std::vector<FolderReply> out;
        for (;;) {
            char block[256] = {};
            hbsDatabuf_v2 buf(block, sizeof(block));
            uint64_t t = 0;
            bool to = false;
            if (controller->ReceiveXDRMessage(nullptr, &t, &buf, 0, 0, &to) != 0) break;
            if (t == FSR_MSG_METADATA_FOLDER && buf.data && buf.length >= sizeof(FSRMetaDataFolder)) {
                const auto* f = static_cast<const FSRMetaDataFolder*>(buf.data);
                out.push_back({f->id1, f->id2, f->folder ? f->folder : "(null)"});
            }
            controller->FreeReceivedMessage(t, &buf);
        }
        return out;
    }
};

// The backup type of the second init record becomes an option bit for application type 106 only;
// a later record replaces the earlier one and the bit it set stays; a message without its record
// changes nothing; the snap-restore line needs the flag, backup type 2 and restore type 0.
TEST_F(SmallHandlers, TheSecondInitRecordSetsTheBackupTypeBitOfItsApplicationTypeAndIsKept) {
    struct Record {
        uint64_t backupType, restoreType, snap;
        bool whole;
    };
    struct Case {
        const char* what;
        uint64_t appType;
        std::vector<Record> records;
        uint64_t bits;           // of kBackupTypeBits, after the job
        int64_t keptBackupType;  // -1: no record kept
        bool snapLine;
    } cases[] = {
        {"106, type 0", FSR_APP_FBR, {{0, 0, 0, true}}, FSR_OPT_BACKUP_TYPE_0, 0, false},
        {"106, type 1", FSR_APP_FBR, {{1, 0, 0, true}}, FSR_OPT_BACKUP_TYPE_1, 1, false},
        {"106, type 2, snap", FSR_APP_FBR, {{2, 0, 1, true}}, FSR_OPT_BACKUP_TYPE_2, 2, true},
        {"106, type 3", FSR_APP_FBR, {{3, 0, 0, true}}, 0, 3, false},
        {"file system, type 1", 29, {{1, 0, 0, true}}, 0, 1, false},
        {"file system, type 2, snap", 29, {{2, 0, 1, true}}, 0, 2, true},
        {"snap of restore type 1", 29, {{2, 1, 1, true}}, 0, 2, false},
        {"a second record", FSR_APP_FBR, {{1, 0, 0, true}, {3, 0, 0, true}}, FSR_OPT_BACKUP_TYPE_1, 3, false},
        {"no record after a whole one",
         FSR_APP_FBR,
         {{0, 0, 0, true}, {2, 0, 1, false}},
         FSR_OPT_BACKUP_TYPE_0,
         0,
         false},
        {"only a message without its record", FSR_APP_FBR, {{1, 0, 0, false}}, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshChannel();
        const size_t snapLinesBefore = occurrences(log(), kSnapLine);
        Session s;
        runJob(s, c.appType, [&] {
            for (const Record& r : c.records) {
                FSRInitDataVer2 v2;
                v2.srcClientId = 5;
                v2.destClientId = 6;
                v2.backupType = r.backupType;
                v2.restoreType = r.restoreType;
                v2.snapRestore = r.snap;
                if (r.whole)
                    send(FSR_MSG_INIT_DATA_VER2, &v2, sizeof v2);
                else
                    send(FSR_MSG_INIT_DATA_VER2);
            }
        });
        ASSERT_NE(nullptr, SessionProbe::getSetParams(s));
        EXPECT_EQ(c.bits, SessionProbe::getSetParams(s)->options & kBackupTypeBits);
        EXPECT_EQ(FSR_OPT_RESULT_LINES, SessionProbe::getSetParams(s)->options & ~kBackupTypeBits);
        const FSRInitDataVer2* kept = s.getInitDataVer2();
        if (c.keptBackupType < 0) {
            EXPECT_EQ(nullptr, kept);
        } else {
            ASSERT_NE(nullptr, kept);
            EXPECT_EQ(uint64_t(c.keptBackupType), kept->backupType);
            EXPECT_EQ(5u, kept->srcClientId);
            EXPECT_EQ(6u, kept->destClientId);
        }
        EXPECT_EQ(snapLinesBefore + (c.snapLine ? 1 : 0), occurrences(log(), kSnapLine));
    }
    EXPECT_TRUE(has(log(), "FSR_MSG_INIT_DATA_VER2 without a whole record: ignored"));
}

// Every metadata-folder question is answered with its two ids and an empty folder (the engine
// has none to offer), in the order asked; a question without its record gets no answer and the job
// goes on; an answer that cannot be sent says so to the caller.
TEST_F(SmallHandlers, TheMetadataFolderQuestionIsAnsweredWithItsIdsAndAnEmptyFolder) {
    Session s;
    runJob(s, 29, [&] {
        FSRMetaDataFolder req;
        req.id1 = 7;
        req.id2 = 9;
        send(FSR_GET_META_DATA_FOLDER, &req, sizeof req);
        send(FSR_GET_META_DATA_FOLDER);
        req.id1 = 1;
        req.id2 = 0xffffffffffffffffULL;
        send(FSR_GET_META_DATA_FOLDER, &req, sizeof req);
    });
    const std::vector<FolderReply> got = folderReplies();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(7u, got[0].id1);
    EXPECT_EQ(9u, got[0].id2);
    EXPECT_EQ("", got[0].folder);
    EXPECT_EQ(1u, got[1].id1);
    EXPECT_EQ(0xffffffffffffffffULL, got[1].id2);
    EXPECT_EQ("", got[1].folder);
    EXPECT_EQ(0, s.isFatal());

    controller->Close();
    FSRMetaDataFolder req;
    req.id1 = 7;
    req.id2 = 9;
    EXPECT_FALSE(s.OnMsgGetMetaDataFolder(&req));
    EXPECT_FALSE(s.OnMsgGetMetaDataFolder(nullptr));
}

// A job's start and end change nothing; a job of any application type but MySQL says once for each
// that there is nothing to do.
TEST_F(SmallHandlers, JobStartAndEndSayThereIsNothingToDoExceptForMySql) {
    const char kLine[] = "nothing to be done here.";
    struct Case {
        uint64_t appType;
        size_t lines;
    } cases[] = {{29, 2}, {FSR_APP_POSTGRESQL, 2}, {FSR_APP_MYSQL, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appType);
        freshChannel();
        const size_t before = occurrences(log(), kLine);
        Session s;
        runJob(s, c.appType, [&] {
            send(FSR_JOB_START);
            const char payload[] = "opaque";
            send(FSR_JOB_END, payload, sizeof payload);
        });
        EXPECT_EQ(before + c.lines, occurrences(log(), kLine));
        EXPECT_EQ(0, s.isFatal());
        EXPECT_EQ(FSR_OPT_RESULT_LINES, SessionProbe::getSetParams(s)->options);
    }
}

// The job init data knows the sibling restore tool by the name its process was started under:
// a name of at most 10 characters that is the start of "hyprec.exe".
TEST_F(SmallHandlers, TheInitDataKnowsTheSiblingRestoreToolByItsProcessName) {
    const struct {
        const char* name;
        bool tool;
    } cases[] = {{"hyprec.exe", true}, {"hyprec", true}, {"hyprec.exe2", false}, {"hyprec.bin", false}};
    char* const own = program_invocation_short_name;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshChannel();
        std::string name = c.name;
        program_invocation_short_name = &name[0];
        bool tool = false;
        {
            Session s;
            runJob(s, 29, [&] { tool = SessionProbe::getInternal(s)->m_isHyprecProcess; });
        }
        program_invocation_short_name = own;
        EXPECT_EQ(c.tool, tool);
    }
}

}  // namespace
