// Job folders of the application-free engines: the folder each open-archive request gives the
// factory, by folder style and archive-manager answers, with its fallbacks; the PostgreSQL engine's
// one folder per restore job.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "RecorderFactory.h"
#include "events/CLogWriterInterface.h"

namespace {

// Archive files of the store's table: number, application, backup job (fleet 2, policy 1).
struct Row {
    uint32_t number;
    uint64_t appId;
    uint64_t job;
};

// Points the process-wide log directory and default archive store at temporary trees and fills the
// archive file table. It must exist before an engine is asked for a folder. The destructor body
// runs before the members are destroyed, so both settings are reset while the trees still exist.
struct Store {
    FsrTempTree logs;
    FsrTempTree store;
    explicit Store(const std::vector<Row>& rows) {
        CLogWriterInterface::setLogDirectory(logs.root());
        ArMgrClientAPI::SetDefaultStore(store.root());
        for (const Row& r : rows) {
            ArchiveFileTableRow row;
            row.number = r.number;
            row.appId = r.appId;
            row.backupJobId = r.job;
            row.name = "afile_" + std::to_string(r.number);
            std::string why;
            // ASSERT macros return from the function, which a constructor does not allow, so a
            // failed write is recorded with EXPECT and the loop goes on.
            EXPECT_TRUE(PutArchiveFileTableRow(ArchiveFileTablePath(store.root()), row, &why)) << why;
        }
    }
    ~Store() {
        ArMgrClientAPI::SetDefaultStore("");
        CLogWriterInterface::setLogDirectory("");
    }
    std::string log() const { return FsrReadFile(logs.root() + "/hbcl.log"); }
};

FSROpenArchive openOf(uint32_t afile) {
    // The braces zero the fields not set here; requests differ only in their archive file number.
    FSROpenArchive open = {};
    open.fleetNumber = 2;
    open.storagePolicyNumber = 1;
    open.archiveFileId = afile;
    return open;
}

constexpr int kOther = 7;  // a style of no meaning

// An engine of a given folder style, as a database engine's constructor sets it.
struct StyledSession : AppFreeSession {
    StyledSession(FsRestoreObjectsFactory* f, int style) : AppFreeSession(f) {
        // Runs after the base constructor, so it replaces whatever style that one chose. The cast
        // lets a test pass a number such as kOther that stands for no named style.
        m_destDirStyle = static_cast<AFR_RESTORE_DEST_DIR_STYLE>(style);
    }
};

struct Case {
    const char* what;
    int style;
    std::vector<Row> rows;
    uint32_t opened;      // 0: no request at all
    const char* folder;   // expected below the base; "" for the fallback
    const char* logLine;  // expected in the log ("" for none)
};

// The same rows separate the two styles. Archive file 7 belongs to application 5, whose first
// listed file is 3, so the application style gives job 900 while the archive-file style gives 7's
// own job, 4711. A job of 0 is accepted as a folder name by the first style but leads to the
// fallback in the second.
TEST(AfRestoreDestDir, JobFolderByStyleAndArchiveManagerAnswers) {
    const Case cases[] = {
        {"application job: the first listed archive file's job, not the opened one's",
         AFR_DEST_DIR_STYLE_APP_JOB,
         {{3, 5, 900}, {7, 5, 4711}, {9, 6, 1}},
         7,
         "900",
         ""},
        {"application job: a first listed job of 0 names the folder 0",
         AFR_DEST_DIR_STYLE_APP_JOB,
         {{3, 5, 0}, {7, 5, 4711}},
         7,
         "0",
         ""},
        {"archive-file job", AFR_DEST_DIR_STYLE_AFILE_JOB, {{3, 5, 900}, {7, 5, 4711}}, 7, "4711", ""},
        {"archive-file job 0 is unknown",
         AFR_DEST_DIR_STYLE_AFILE_JOB,
         {{7, 5, 0}},
         7,
         "",
         "Unknown backup job id for this afile [7]"},
        {"another style counts as the archive file's job",
         kOther,
         {{3, 5, 900}, {7, 5, 4711}},
         7,
         "4711",
         "Unknown restore dest dir type. Using current JID."},
        {"an archive file the archive manager does not know",
         AFR_DEST_DIR_STYLE_APP_JOB,
         {{3, 5, 900}},
         7,
         "",
         "Failed to get afile info for afile [7]"},
        {"no request", AFR_DEST_DIR_STYLE_AFILE_JOB, {{7, 5, 4711}}, 0, "", "Open archive file input is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store s(c.rows);
        // A base with or without its closing slash must give the same job folder.
        for (const char* base : {"/restore/db", "/restore/db/"}) {
            RecorderFactory factory(0x20, base);
            StyledSession engine(&factory, c.style);
            engine.useInitData(1);
            AppFreeSession* e = &engine;
            FSROpenArchive open = openOf(c.opened);
            // The fallback folder carries the current time in seconds, so the call is bracketed by
            // two clock readings and the number may lie anywhere between them, ends included.
            const unsigned long before = static_cast<unsigned long>(std::time(nullptr));
            // The call reports success for the fallback too, so only the folder and the log tell
            // the cases apart.
            ASSERT_TRUE(e->SetJobIDSpecificDestDir(c.opened ? &open : nullptr));
            const unsigned long after = static_cast<unsigned long>(std::time(nullptr));
            const std::string got = factory.getDestDir();
            EXPECT_EQ(got, e->GetJobDestDir());
            // The first 11 characters are "/restore/db", which leaves a closing slash out of the
            // comparison.
            EXPECT_EQ("/restore/db", std::string(e->GetDestDirBasePath()).substr(0, 11));
            if (*c.folder) {
                EXPECT_EQ(std::string("/restore/db/") + c.folder, got);
            } else {
                const std::string prefix = "/restore/db/UNKNOWN_JOBID_";
                ASSERT_EQ(prefix, got.substr(0, prefix.size()));
                ASSERT_EQ('/', got.back());
                // The fallback ends in a slash, unlike a job folder; stoul stops there and reads
                // just the digits after the prefix.
                const unsigned long t = std::stoul(got.substr(prefix.size()));
                EXPECT_LE(before, t);
                EXPECT_GE(after, t);
                EXPECT_NE(std::string::npos,
                          s.log().find("Unable to remap backup job specific dest dir for this archive file."));
            }
            if (*c.logLine) {
                EXPECT_NE(std::string::npos, s.log().find(c.logLine));
            }
        }
    }
}

// Archive files 3, 4 and 7 have jobs 31, 41 and 0, so one engine goes through two job folders and
// then the fallback. Taking the factory's current destination as the base would give
// /restore/db/31/41 on the second open.
TEST(AfRestoreDestDir, BaseStaysWhileTheFolderFollowsEachOpen) {
    Store s({{3, 5, 31}, {4, 6, 41}, {7, 5, 0}});
    RecorderFactory factory(0x20, "/restore/db");
    StyledSession engine(&factory, AFR_DEST_DIR_STYLE_AFILE_JOB);
    FSROpenArchive three = openOf(3), four = openOf(4), seven = openOf(7);
    engine.SetJobIDSpecificDestDir(&three);
    EXPECT_STREQ("/restore/db/31", factory.getDestDir());
    // The base was taken from the factory once; the factory's destination is not a new base.
    engine.SetJobIDSpecificDestDir(&four);
    EXPECT_STREQ("/restore/db/41", factory.getDestDir());
    EXPECT_STREQ("/restore/db", engine.GetDestDirBasePath());
    // Two fallbacks within one second use the same folder.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t t = std::time(nullptr);
        engine.SetJobIDSpecificDestDir(&seven);
        // Copied into a string, so the comparison does not depend on what the factory's pointer
        // shows after the second call.
        const std::string first = factory.getDestDir();
        engine.SetJobIDSpecificDestDir(&seven);
        // If the clock moved on during the pair, the two names may rightly differ, so the pair is
        // tried again, three times at most.
        if (std::time(nullptr) != t) continue;
        EXPECT_EQ(first, std::string(factory.getDestDir()));
        break;
    }
}

TEST(AfRestoreDestDir, BaseSetByTheHostWinsAndNoBaseKeepsTheDestination) {
    Store s({{3, 5, 31}});
    FSROpenArchive three = openOf(3);
    {
        RecorderFactory factory(0x20, "/factory/dest");
        AppFreeSession engine(&factory);
        char base[] = "/host/base/";
        engine.SaveDestDirBasePath(nullptr);
        char empty[] = "";
        engine.SaveDestDirBasePath(empty);
        // Neither null nor an empty string sets a base, and reading it back gives an empty string,
        // not null.
        EXPECT_STREQ("", engine.GetDestDirBasePath());
        engine.SaveDestDirBasePath(base);
        engine.SetJobIDSpecificDestDir(&three);
        // The host's base wins over /factory/dest. With a single archive file in the table both
        // styles lead to job 31, so the result does not hang on the engine's default style.
        EXPECT_STREQ("/host/base/31", factory.getDestDir());
    }
    {
        // Neither a base nor a factory destination: no folder at the root of the file system.
        RecorderFactory factory(0x20, "");
        AppFreeSession engine(&factory);
        // Having nowhere to put the folder still counts as success; the destination stays empty
        // and the log says why.
        EXPECT_TRUE(engine.SetJobIDSpecificDestDir(&three));
        const char* dest = factory.getDestDir();
        EXPECT_TRUE(dest == nullptr || std::string(dest).empty()) << dest;
        EXPECT_EQ("", engine.GetJobDestDir());
        EXPECT_NE(std::string::npos, s.log().find("No destination folder to make the job folder under"));
    }
}

// The table holds only jobs 31 and 41, so 4711 can come only from the restore job. The second open
// also shows that the job number is not appended twice.
TEST(AfRestoreDestDir, PostgresFolderIsTheRestoreJobWhateverTheArchiveFile) {
    Store s({{3, 5, 31}, {4, 6, 41}});
    for (const char* base : {"/restore/pg", "/restore/pg/"}) {
        RecorderFactory factory(0x20, base);
        PostgresSession engine(&factory);
        engine.useInitData(1);  // restore job 4711
        FSROpenArchive three = openOf(3), four = openOf(4);
        EXPECT_TRUE(engine.SetJobIDSpecificDestDir(&three));
        EXPECT_STREQ("/restore/pg/4711", factory.getDestDir());
        EXPECT_TRUE(engine.SetJobIDSpecificDestDir(&four));
        EXPECT_STREQ("/restore/pg/4711", factory.getDestDir());
    }
    RecorderFactory none(0x20, "");
    PostgresSession engine(&none);
    engine.useInitData(1);
    // This engine accepts a null request, and without a base it too leaves the destination empty
    // instead of making /4711.
    EXPECT_TRUE(engine.SetJobIDSpecificDestDir(nullptr));
    const char* dest = none.getDestDir();
    EXPECT_TRUE(dest == nullptr || std::string(dest).empty()) << dest;
}

}  // namespace
