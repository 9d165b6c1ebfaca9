// Job parameters, source paths and the object factory, the results file and restore end, handed
// to the session's handlers as the process thread would.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "E2eTools.h"
#include "SessionHarness.h"
#include "session/clRestoreLibParams.h"
#include "CTimeStamp.h"
#include "FsrJobOptions.h"
#include "meta/CRestoreTimestampHandler.h"
#include "pipeline/FsRestoreArchive.h"
#include "SessionProbe.h"

using namespace harness;

namespace {

// Hands job messages to a session on the test's own thread and checks what they leave in the
// session, the log, the job file and the results folder. The order is fixed: one parameters
// message first, then source paths with indexes below the announced count, then restore end. A
// second parameters message is refused, so a test with several cases makes a new Session for each.
// The helpers build a message from plain values and return the handler's own answer.
class ParamsTest : public Fixture {
protected:
    // The destination is copied because the message takes a writable pointer. The copy dies when
    // the helper returns, so a later check of getDestPath can only hold if the session kept its
    // own text. An empty dest gives a pointer to the terminating null, not a null pointer.
    bool params(Session& s, uint64_t options, uint64_t numSrcPaths, const std::string& dest) {
        std::string text = dest;
        FSRSetParams p;
        p.options = options;
        p.numSrcPaths = numSrcPaths;
        p.destPath = &text[0];
        return s.OnMsgSetParams(&p);
    }
    // A null path is passed on as null rather than as an empty string, so that a test can check
    // how the handler refuses it. Other text is copied and lives only for the call.
    bool srcPath(Session& s, uint64_t index, const char* path, uint64_t strip = 0) {
        std::string text = path ? path : "";
        FSRSrcPath sp(index, strip, path ? &text[0] : nullptr);
        return s.OnMsgSrcPath(&sp);
    }
    // Reads the session's table in its present order, up to the count the parameters announced. An
    // entry whose path has not arrived holds null, which must not be turned into a string, so it
    // is shown as <empty>. With a count of zero the missing table is not touched.
    static std::vector<std::string> table(Session& s) {
        std::vector<std::string> out;
        const uint64_t n = SessionProbe::getSetParams(s)->numSrcPaths;
        for (uint64_t i = 0; i < n; ++i) out.push_back(s.getSrcPaths()[i].path ? s.getSrcPaths()[i].path : "<empty>");
        return out;
    }
};

TEST_F(ParamsTest, ParametersKeepTheDestinationAndAccumulateOptions) {
    writeSettings("[FileSystemAgent]\nisRestoreAsSparseFile=Yes\n");
    Session s;
    start(s);
    EXPECT_EQ("", s.getDestPath());
    SessionProbe::getSetParams(s)->options = 0x4000;  // a bit set before (version-2 init data) stays
    EXPECT_TRUE(params(s, 0x4000000 | FSR_OPT_RESULT_LINES, 0, "   /dest dir\\x "));
    EXPECT_EQ("/dest dir\\x ", s.getDestPath()) << "only the leading blanks go";
    EXPECT_EQ("/dest dir\\x ", s.destDirs().at(0));
    // Three sources add up here: 0x4000 was set beforehand, 0x4000000 and the result lines bit
    // came with the message, and 0x2000000 comes from the sparse file setting. The next test sets
    // that key to no and finds the last bit clear.
    EXPECT_EQ(0x4000u | 0x4000000u | FSR_OPT_RESULT_LINES | 0x2000000u, SessionProbe::getSetParams(s)->options);
    EXPECT_EQ(0, SessionProbe::getFailOnSeekFailure(s));
    EXPECT_EQ(nullptr, s.getSrcPaths()) << "no table for zero source paths";
    EXPECT_NE(nullptr, SessionProbe::getStoreResults(s));
    // The mask 0xfe leaves the lowest bit out of the comparison. Of the seven bits above it, 0x10
    // must be the only one set.
    EXPECT_EQ(0x10u, s.archive()->getOptions() & 0xfe) << "raw-device data is not asked for";
    std::string lg = log();
    EXPECT_TRUE(has(lg, "Index reconstruction option set, restore would continue if seek failures happen."));
    EXPECT_TRUE(has(lg, "Registry key isRestoreAsSparseFile set to 'y'."));
    // A second parameters message is refused; the first parameters stay.
    EXPECT_FALSE(params(s, 0x8, 4, "/elsewhere"));
    EXPECT_EQ("/dest dir\\x ", s.getDestPath());
    s.finalize();
}

TEST_F(ParamsTest, SyntheticFullHasNoResultsStoreAndFailsOnSeekFailures) {
    writeSettings("[FileSystemAgent]\nisRestoreAsSparseFile=no\n");
    Session s;
    start(s);
    EXPECT_TRUE(params(s, FSR_OPT_SYNTHETIC_FULL | FSR_OPT_ACL_ONLY, 1, "/d"));
    // The missing store is due to the synthetic full and not to the absent result lines option:
    // RestoreEndWithoutItemReportingOnlyStops gives no such option either and still finds a first
    // line in its results file.
    EXPECT_EQ(nullptr, SessionProbe::getStoreResults(s));
    EXPECT_EQ(1, SessionProbe::getFailOnSeekFailure(s));
    // Under the same mask this job has 0x92, where the job of the test above has 0x10 alone.
    EXPECT_EQ(0x2u | 0x10u | 0x80u, s.archive()->getOptions() & 0xfe);
    EXPECT_EQ(0u, SessionProbe::getSetParams(s)->options & 0x2000000);
    EXPECT_FALSE(s.IsTimestampRestoreEnabled());
    EXPECT_TRUE(has(log(), "Disabling folder timestamp restore for Synthfull restores"));
    s.finalize();
}

TEST_F(ParamsTest, FolderTimesAreDecidedOncePerJob) {
    // The setting counts as on when it is missing or not zero, as 5 shows, and only 0 turns folder
    // times off. Application type 22 and an index cache job turn them off with no setting at all.
    // A null line means that no log text is checked.
    struct Case {
        const char* settings;
        uint64_t appType;
        uint64_t options;
        bool enabled;
        const char* line;
    } cases[] = {
        {"", 29, 0, true, nullptr},
        {"[FileSystemAgent]\nnPreserveFolderTimestamp=5\n", 29, 0, true, nullptr},
        {"[FileSystemAgent]\nnPreserveFolderTimestamp=0\n", 29, 0, false,
         "Folder timestamp restore is disabled as 'nPreserveFolderTimestamp' set to 0"},
        {"", 22, 0, false, "Disabling folder timestamp restore as it is not a unix fs apptype 22"},
        {"", 29, FSR_OPT_INDEX_CACHE, false, "Disabling folder timestamp restore as it is an index cache restore"},
    };
    for (const Case& c : cases) {
        writeSettings(c.settings);
        Session s;
        start(s, c.appType);
        EXPECT_TRUE(params(s, c.options, 0, "/d"));
        EXPECT_EQ(c.enabled, s.IsTimestampRestoreEnabled()) << c.settings << c.appType;
        if (c.line) {
            EXPECT_TRUE(has(log(), c.line)) << c.line;
        }
        s.finalize();
    }
}

// Three sessions use the same destination and the same results folder one after another, and their
// order matters: the first is refused, the second leaves the hook file, and the third gets through
// because of it.
TEST_F(ParamsTest, PreventOverwriteFailsANonEmptyDestinationUnlessTheJobRestarted) {
    writeTask("option 0x1d4cd 0\n");
    const std::string dest = dir + "/dest";
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before the session looks into the folder.
    std::ofstream(dest + "/existing") << "x";
    {
        Session s;
        start(s);
        EXPECT_FALSE(params(s, FSR_OPT_DEST_GIVEN, 0, dest));
        EXPECT_EQ(1, s.isFatal());
        EXPECT_EQ("Restore: Destination directory is not empty.", s.getFailureText());
        // The whole reply list is compared, so the fatal error must be the one answer and no
        // success may come with it.
        EXPECT_EQ(std::vector<uint64_t>{FSR_MSG_FATAL_ERROR}, replies(20));
        s.finalize();
    }
    EXPECT_TRUE(has(readFile(dir + "/log/events.log"), "0x17000078"));
    {
        // An empty destination, a missing one, and an overwrite-allowed job go on.
        std::system(("rm -f " + dest + "/existing").c_str());
        Session s;
        start(s);
        EXPECT_TRUE(params(s, FSR_OPT_DEST_GIVEN, 0, dest));
        EXPECT_EQ(0, s.isFatal());
        // The first succeeded item leaves the restart hook in the results folder.
        FsrResetSkipPreventOverwriteOnce();
        // No item is restored in this test, so the call that belongs to the first succeeded item
        // is made by hand.
        s.CreateSkipPreventOverwriteOnRestartFile();
        EXPECT_EQ(0, access((resultsDir() + "/SkipPreventOverwriteOnRestart").c_str(), F_OK));
        s.finalize();
    }
    {
        // This puts the destination back in the state that failed the first session. The hook file
        // is what differs now, so a success here can be put down to it.
        std::ofstream(dest + "/existing") << "x";
        Session s;
        start(s);
        EXPECT_TRUE(params(s, FSR_OPT_DEST_GIVEN, 0, dest)) << "a restarted job finds the hook";
        EXPECT_TRUE(has(log(), "It is a restart job"));
        s.finalize();
    }
}

TEST_F(ParamsTest, ShareMountOptionsNeverReachTheLog) {
    writeTask("option 0x40c24f9b username=bob,password=Secr3t!\n");
    Session s;
    start(s);
    EXPECT_TRUE(params(s, 0, 0, "/d"));
    // The session must hold the options whole, password included, while the log must not show
    // them. The check for the MountOptions text proves that the log line was written at all;
    // without it, the absence of the password would prove nothing.
    EXPECT_EQ("username=bob,password=Secr3t!", SessionProbe::getInternal(s)->GetAutoMountOptions());
    std::string lg = log();
    EXPECT_TRUE(has(lg, "MountOptions=["));
    EXPECT_FALSE(has(lg, "Secr3t")) << "mount options may carry credentials";
    s.finalize();
}

// The run-time library of restores to a virtual machine, loaded from the build folder the way an
// administrator installs it (the engine asks the loader for it by name only).
class VmLibrary {
public:
    // The library is opened by its full path, and while this handle is held a later dlopen by bare
    // name can find it already loaded. RTLD_NOW resolves its symbols at once, so a missing one
    // shows here and not in the middle of a job. A failure leaves a null handle, which loaded()
    // reports.
    VmLibrary() : m_handle(dlopen(FSR_BINARY_DIR "/vsa/libHBVSAgentless.so", RTLD_NOW)) {}
    // Gives the handle back so that a later case can run as if the library were not installed;
    // expectSteps checks this before such a case.
    ~VmLibrary() {
        if (m_handle) dlclose(m_handle);
    }
    bool loaded() const { return m_handle != nullptr; }

private:
    void* m_handle;
};

bool isDir(const std::string& p) { return FsrHasKind(p, S_IFDIR); }

// The parameter steps (the ACL-only flag, the silo job, the personal workstation, the destination
// application type, the restore to a virtual machine), one job at a time, each checked for every
// outcome: those its case names, and a plain job's for the rest.
class ParameterStepsTest : public ParamsTest {
protected:
    // Plants a link inside the destination that leads to a folder beside it. A path such as
    // planted/stage looks as if it lay inside the destination but would be created in the other
    // folder. The base SetUp must run first, as it provides the scratch folder and dest.
    void SetUp() override {
        ParamsTest::SetUp();
        ASSERT_EQ(0, ::mkdir((dir + "/outside").c_str(), 0700));
        ASSERT_EQ(0, ::symlink((dir + "/outside").c_str(), (dir + "/dest/planted").c_str()));
    }

    struct Job {
        uint64_t options = 0;
        const char* dest = "dest";  // below the scratch folder; null: none (in place)
        std::string task;           // the job's task options
        std::string config;         // the configuration table
        bool vmLibrary = false;     // the restore-to-VM library is installed
    };
    struct Outcome {
        const char* failure = nullptr;  // null: the handler succeeds
        bool aclOnly = false, silo = false, workstation = false;
        uint64_t destAppType = 0;
        const char* line = nullptr;  // a log line the step writes
    };

    // Runs one job through the parameters handler in a new session and compares each outcome. An
    // ASSERT in here returns from this function only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their loop as well. The table, the settings and the task
    // file must be written before the session starts.
    void expectSteps(const Job& job, const Outcome& want) {
        // Folders left by an earlier case would make the folder checks at the end pass or fail for
        // the wrong job.
        ASSERT_TRUE(scratch.remove("dest/vm"));
        ASSERT_TRUE(scratch.remove("dest/stage"));
        std::ofstream(dir + "/config") << job.config;
        writeSettings("[ConfigDb]\nsTableFile=" + dir + "/config\n");
        writeTask(job.task);
        if (!job.vmLibrary) {
            // With RTLD_NOLOAD the loader returns a handle only for a library that is already in
            // the process and loads nothing itself. A handle here would mean that an earlier case
            // still holds the library, and the case without it would test nothing.
            ASSERT_EQ(nullptr, dlopen("libHBVSAgentless.so", RTLD_LAZY | RTLD_NOLOAD)) << "loaded before";
        }
        // Declared before the session and so destroyed after it: the library's code stays loaded
        // for as long as the session lives.
        std::unique_ptr<VmLibrary> library(job.vmLibrary ? new VmLibrary : nullptr);
        if (library) {
            ASSERT_TRUE(library->loaded()) << dlerror();
        }
        Session s;
        start(s);
        // A job without a destination passes an empty string, which stands for a restore in place.
        // Otherwise the name is taken below the scratch folder, so dest becomes the scratch
        // folder's own dest.
        EXPECT_EQ(want.failure == nullptr, params(s, job.options, 0, job.dest ? dir + "/" + job.dest : ""));
        EXPECT_EQ(want.failure ? 1 : 0, s.isFatal());
        EXPECT_EQ(want.failure ? want.failure : "", s.getFailureText());
        EXPECT_EQ(want.aclOnly, s.IsDontRestoreData());
        EXPECT_EQ(want.silo, s.GetSiloJobFlag());
        EXPECT_EQ(want.workstation, s.isRunningOnPersonalWorstationClient());
        EXPECT_EQ(want.destAppType, s.getDestAppType());
        if (want.line) {
            EXPECT_TRUE(has(log(), want.line)) << want.line;
        }
        // The machine is ready once its options are taken; its folders are made after that.
        const bool ready = job.vmLibrary && (!want.failure || has(want.failure, "folders"));
        // The text of the expected failure decides what is checked. A failure that contains the
        // word folders comes after the machine is ready, so the flag is set and vm/disks exists.
        // The one that ends in refused comes before that, so neither is there. A new case must
        // word its failure with this in mind.
        EXPECT_EQ(ready, SessionProbe::getInternal(s)->m_agentlessRestoreToVMReady);
        EXPECT_EQ(ready, isDir(dir + "/dest/vm/disks"));
        // The staging folder is made after the disk folder. The case of the planted link therefore
        // leaves vm/disks behind but no stage.
        EXPECT_EQ(ready && !want.failure, isDir(dir + "/dest/stage"));
        // The folder was made empty in SetUp, so the two entries are its own . and .. names.
        EXPECT_EQ(2u, E2eDirEntries(dir + "/outside")) << "nothing is made outside the destination";
        s.finalize();
    }
};

TEST_F(ParameterStepsTest, TheAclOnlyOptionRestoresNoData) {
    struct Case {
        const char* what;
        uint64_t options;
        bool aclOnly;
    } cases[] = {
        {"plain job", FSR_OPT_DEST_GIVEN, false},
        {"acl-only job", FSR_OPT_DEST_GIVEN | FSR_OPT_ACL_ONLY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        job.options = c.options;
        Outcome want;
        want.aclOnly = c.aclOnly;
        ASSERT_NO_FATAL_FAILURE(expectSteps(job, want));
    }
}

// A silo job is told by the task options or by the backup set in the configuration table; only a
// file-system backup set is asked, and an index cache job asks neither.
TEST_F(ParameterStepsTest, ASiloJobIsToldByItsTaskOrItsBackupSet) {
    // The application row leads to the backup set: backupset=5 selects the row with id=5, and its
    // sis=1 makes the job a silo job. With no such row the check returns error 2, which is logged,
    // and the job goes on as a plain one. The index cache case turns on both the task option and
    // the workstation mark and must still report neither.
    struct Case {
        const char* what;
        uint64_t options;
        const char* task;
        const char* config;
        bool silo;
        const char* line;
    } cases[] = {
        {"silo by the task option", 0, "schedule 7 63 true\n", "", true, "Restore is SILO"},
        {"silo by the backup set", 0, "",
         "application client=10 type=29 instance=0 id=0 backupset=5\nbackupset id=5 sis=1\n", true, nullptr},
        {"a database backup set is not asked", 0, "",
         "application client=10 type=22 instance=0 id=0 backupset=5\nbackupset id=5 sis=1\n", false, nullptr},
        {"a backup set without an answer", 0, "", "application client=10 type=29 instance=0 id=0 backupset=5\n", false,
         "Error [2] returned for check hasSingleInstanceSilo."},
        {"index cache asks neither", FSR_OPT_INDEX_CACHE, "schedule 7 63 true\n",
         "client me id=10 workstation=1\napplication client=10 type=29 instance=0 id=0 backupset=0\n", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        job.options = c.options;
        job.task = c.task;
        job.config = c.config;
        Outcome want;
        want.silo = c.silo;
        want.line = c.line;
        ASSERT_NO_FATAL_FAILURE(expectSteps(job, want));
    }
}

// The configuration table tells a personal workstation; an index cache job does not ask.
TEST_F(ParameterStepsTest, APersonalWorkstationIsToldByTheConfigurationTable) {
    // Both cases use the same table and differ in the index cache option alone, so the second
    // shows that the option stops the question and not that the table lacks the answer.
    struct Case {
        const char* what;
        uint64_t options;
        const char* config;
        bool workstation;
        const char* line;
    } cases[] = {
        {"personal workstation", 0,
         "client me id=10 workstation=1\napplication client=10 type=29 instance=0 id=0 backupset=0\n", true,
         "This is restore to personal workstation."},
        {"index cache asks neither", FSR_OPT_INDEX_CACHE,
         "client me id=10 workstation=1\napplication client=10 type=29 instance=0 id=0 backupset=0\n", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        job.options = c.options;
        job.config = c.config;
        Outcome want;
        want.workstation = c.workstation;
        want.line = c.line;
        ASSERT_NO_FATAL_FAILURE(expectSteps(job, want));
    }
}

TEST_F(ParameterStepsTest, TheDestinationApplicationTypeComesFromTheTaskOptions) {
    // A type given outright wins: 61 stays although the other option is 3 as well. With 3 alone
    // the type becomes 134, and with 2 it stays 0.
    struct Case {
        const char* what;
        const char* task;
        uint64_t destAppType;
        const char* line;
    } cases[] = {
        {"destination application type", "option 0x2a1e0002 61\noption 0x2a1e0003 3\n", 61, nullptr},
        {"Salesforce restore", "option 0x2a1e0003 3\n", 134,
         "Set destination apptype to CLOUD_APPS for Salesforce restore"},
        {"another cloud application", "option 0x2a1e0003 2\n", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        job.task = c.task;
        Outcome want;
        want.destAppType = c.destAppType;
        want.line = c.line;
        ASSERT_NO_FATAL_FAILURE(expectSteps(job, want));
    }
}

// A restore to a virtual machine needs its run-time library and a destination; its disk and
// staging folders are made only inside the destination.
TEST_F(ParameterStepsTest, ARestoreToAVirtualMachineNeedsItsLibraryAndFoldersInsideTheDestination) {
    // These options are the same for each case, and the staging folder is added in the loop. The
    // disk folder vm/disks is relative to the destination, which is why expectSteps looks for it
    // under dest/vm/disks.
    const std::string vmTask = "option 0x2a1e0004 true\noption 0x2a1e0005 vm1\noption 0x2a1e0006 vm/disks\n";
    // The two bad staging folders fail at different steps. The path ../outside/stage is refused
    // along with the options, before the machine is ready. The path planted/stage gets past that
    // step and fails only when the folder is to be made, because planted is a link out of the
    // destination.
    struct Case {
        const char* what;
        uint64_t options;
        const char* dest;
        const char* stage;  // the staging folder option
        bool vmLibrary;
        const char* failure;
    } cases[] = {
        {"virtual machine, no library", FSR_OPT_DEST_GIVEN, "dest", "stage", false,
         "Restore: libHBVSAgentless.so is not installed."},
        {"virtual machine", FSR_OPT_DEST_GIVEN, "dest", "stage", true, nullptr},
        {"virtual machine of an in-place job", 0, nullptr, "stage", true,
         "Restore: Can't initialize VSAAgentlessRestoreToVM."},
        {"virtual machine folder outside the destination", FSR_OPT_DEST_GIVEN, "dest", "../outside/stage", true,
         "Restore: The restore options of the restore to virtual machine [vm1] were refused."},
        {"virtual machine folder through a link", FSR_OPT_DEST_GIVEN, "dest", "planted/stage", true,
         "Restore: Can't create destination and staging folders for VSA agentless RestoreToVM."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        job.options = c.options;
        job.dest = c.dest;
        job.task = vmTask + "option 0x2a1e0007 " + c.stage + "\n";
        job.vmLibrary = c.vmLibrary;
        Outcome want;
        want.failure = c.failure;
        ASSERT_NO_FATAL_FAILURE(expectSteps(job, want));
    }
}

TEST_F(ParamsTest, DestinationShareMountFailsTheJobClearly) {
    Session s;
    start(s);
    // The parameters handler acts on this flag, so it has to be set before the message is handed
    // over.
    SessionProbe::getInternal(s)->m_autoMountDestShare = true;
    EXPECT_FALSE(params(s, FSR_OPT_DEST_GIVEN, 0, "//server/share/dir"));
    EXPECT_EQ(1, s.isFatal());
    EXPECT_TRUE(has(log(), " [Destination] ["));
    EXPECT_TRUE(has(jobFile(), "0x170000b7"));
    s.finalize();
}

TEST_F(ParamsTest, SourcePathsAreCheckedAndTheLastIndexBuildsOneFactory) {
    Session s;
    start(s);
    EXPECT_FALSE(srcPath(s, 0, "/early")) << "before the parameters";
    EXPECT_TRUE(has(log(), "arrived before the job parameters"));
    ASSERT_TRUE(params(s, 0, 3, ""));
    // With three paths announced the valid indexes are 0 to 2, so 3 is the first one outside.
    EXPECT_FALSE(srcPath(s, 3, "/beyond"));
    // This is 2 to the power 32. Cut to 32 bits it would become 0 and pass as a valid index, so
    // the range check has to use the full 64-bit value.
    EXPECT_FALSE(srcPath(s, 0x100000000ULL, "/wraps-to-zero"));
    // The index is in range and only the path is missing. The refusal must not use up the entry,
    // since index 1 is sent again below and accepted.
    EXPECT_FALSE(srcPath(s, 1, nullptr));
    EXPECT_TRUE(has(log(), "beyond the announced 3 source paths"));

    // Indexes 2, 0, 1: the factory is made at the first, with two entries still empty.
    EXPECT_TRUE(srcPath(s, 2, "/a/b"));
    // The last index, 2, triggers the factory even though it arrives first. The pointer is kept so
    // that the check further down can tell whether a later path replaced it.
    FsRestoreObjectsFactory* factory = SessionProbe::getFactory(s);
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ((std::vector<std::string>{"<empty>", "<empty>", "/a/b"}), table(s));
    EXPECT_TRUE(srcPath(s, 0, "/a-c"));
    EXPECT_TRUE(srcPath(s, 1, "/a"));
    // This is neither index order nor plain byte order. The character '-' is 0x2d and '/' is 0x2f,
    // so byte order would put /a-c before /a/b, as sortPathnames does in the sort test. Here /a/b
    // comes directly after its parent /a. Once all paths are in, an entry's position no longer
    // tells its index.
    EXPECT_EQ((std::vector<std::string>{"/a", "/a/b", "/a-c"}), table(s)) << "one consistent order";
    EXPECT_FALSE(srcPath(s, 2, "/again")) << "a repeated last index";
    EXPECT_EQ(factory, SessionProbe::getFactory(s)) << "no second factory";
    EXPECT_TRUE(s.isCaseSensitive());
    s.finalize();
}

TEST_F(ParamsTest, SourcePathsAreStoredInTheirJobsForm) {
    // A drive path gets a leading slash and forward slashes. Application type 125 raises the strip
    // level by one, here from 2 to 3, while type 29 keeps it. The cache marker counts in either
    // letter case, but only as the first part of the path: below /data it is an ordinary name.
    struct Case {
        uint64_t appType;
        const char* path;
        uint64_t strip;
        const char* stored;
        uint64_t storedStrip;
        bool cacheDb;
    } cases[] = {
        {29, "/data/x", 2, "/data/x", 2, false},
        {29, "D:\\Users\\me", 0, "/D:/Users/me", 0, false},
        {125, "/pg/data", 2, "/pg/data", 3, false},
        {29, "/%CACHEDB%", 0, "/%CACHEDB%", 0, true},
        {29, "/%cachedb%/sub/dir", 0, "/%cachedb%/sub/dir", 0, true},
        {29, "/data/%CACHEDB%", 0, "/data/%CACHEDB%", 0, false},
    };
    for (const Case& c : cases) {
        Session s;
        start(s, c.appType);
        // Two paths are announced and only index 0 is sent, so the last index never arrives and no
        // factory is made. Entry 0 can then be read just as the handler stored it.
        ASSERT_TRUE(params(s, 0, 2, ""));
        ASSERT_TRUE(srcPath(s, 0, c.path, c.strip));
        EXPECT_STREQ(c.stored, s.getSrcPaths()[0].path) << c.path;
        EXPECT_EQ(c.storedStrip, s.getSrcPaths()[0].stripLevel) << c.path;
        EXPECT_EQ(0u, s.getSrcPaths()[0].index);
        EXPECT_EQ(c.cacheDb, s.IsCacheDBRestore()) << c.path;
        s.finalize();  // the table of a job without a factory is freed by the session
    }
}

TEST_F(ParamsTest, SortOrdersAndTheCoveringSourcePath) {
    Session s;
    start(s);
    // sortPathnames is given no length, so the number of entries has to come from the session. The
    // 4 announced here must match the size of the array below.
    ASSERT_TRUE(params(s, 0, 4, ""));
    FSRSrcPath t[4];
    char a[] = "/a/b", b[] = "/a-c", c[] = "/A/b";
    t[0].path = a;
    t[1].path = nullptr;
    t[2].path = b;
    t[3].path = c;
    s.sortPathnames(t);
    // An entry without a path sorts to the front. The rest follow byte order: 'A' is 0x41 and
    // comes before 'a' at 0x61.
    EXPECT_EQ(nullptr, t[0].path);
    EXPECT_STREQ("/A/b", t[1].path);
    EXPECT_STREQ("/a-c", t[2].path) << "'-' is below '/'";
    EXPECT_STREQ("/a/b", t[3].path);
    EXPECT_TRUE(s.isCaseSensitive());
    // Besides sorting, this call switches the session to comparing names without regard to case,
    // as the next line shows.
    s.sortPathnamesCase(t);
    EXPECT_FALSE(s.isCaseSensitive());
    EXPECT_EQ(0, FclRestore::cmpFuncCase(&t[2], &t[2]));

    char p1[] = "/data", p2[] = "/data/deep", p3[] = "/dat", p4[] = "/";
    // The paths nest on purpose, and /dat is a prefix of /data without being its parent. A source
    // path covers a name only when the match ends at a whole path component.
    FSRSrcPath list[] = {FSRSrcPath(0, 1, p2), FSRSrcPath(1, 2, p1), FSRSrcPath(2, 3, p3), FSRSrcPath(3, 4, p4)};
    EXPECT_EQ(&list[0], FsrFindCoveringSrcPath(list, 4, "/data/deep/x", true));
    // The text /data/deeper begins with /data/deep but is not below it, so the answer falls back
    // to /data.
    EXPECT_EQ(&list[1], FsrFindCoveringSrcPath(list, 4, "/data/deeper", true));
    EXPECT_EQ(&list[1], FsrFindCoveringSrcPath(list, 4, "/data", true));
    EXPECT_EQ(&list[3], FsrFindCoveringSrcPath(list, 4, "/other", true));
    // The last argument chooses whether case matters; with false, the upper-case name still finds
    // /data/deep.
    EXPECT_EQ(&list[0], FsrFindCoveringSrcPath(list, 4, "/DATA/Deep/x", false));
    // A count of 3 leaves out the root entry, the one that covered /other two lines above, so
    // nothing is found.
    EXPECT_EQ(nullptr, FsrFindCoveringSrcPath(list, 3, "/other", true));
    // A long entry is matched whole, never as its parent.
    std::string longPath = "/data/" + std::string(960, 'x');
    FSRSrcPath longList[] = {FSRSrcPath(0, 1, &longPath[0])};
    EXPECT_EQ(&longList[0], FsrFindCoveringSrcPath(longList, 1, longPath + "/f", true));
    EXPECT_EQ(nullptr, FsrFindCoveringSrcPath(longList, 1, "/data/other", true));
    EXPECT_EQ(nullptr, FsrFindCoveringSrcPath(longList, 1, "/data", true));
    s.finalize();
}

// A job whose object factory cannot be made ends at once with the cause, and no item of it can be
// recorded restored.
TEST_F(ParamsTest, AJobWhoseFactoryCannotBeMadeEndsWithItsCause) {
    // Three bytes of drive prefix and 1100 more make the 1103 that the expected log text names,
    // which is over the 1024 the conversion takes.
    const std::string longWindowsPath = "C:\\" + std::string(1100, 'w');
    struct Case {
        const char* name;
        uint64_t appType;
        bool virtualServer;
        std::string path;
        std::string logged;
    } cases[] = {
        {"virtual-server factory missing", 106, true, "/vm", "Could not locate symbol getVSRSTFactory"},
        {"Windows source path too long to convert", 29, false, longWindowsPath,
         "Job Failure reason is Restore: A source path of 1103 bytes is longer than the 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        start(s, c.appType);
        SessionProbe::getInternal(s)->m_isHyprecProcess = c.virtualServer;
        // With one path announced, index 0 is also the last, so the single srcPath call below is
        // the one that tries to make the factory. The parameters themselves are accepted in both
        // cases.
        ASSERT_TRUE(params(s, 0, 1, ""));
        EXPECT_FALSE(srcPath(s, 0, c.path.c_str()));
        EXPECT_EQ(nullptr, SessionProbe::getFactory(s));
        EXPECT_EQ(1, s.isFatal());
        EXPECT_TRUE(has(log(), c.logged)) << log();
        s.finalize();
    }
}

// A Unix source path needs no Windows conversion: one of 4095 bytes builds the job's factory.
TEST_F(ParamsTest, AUnixSourcePathOfAnyLengthTheSystemTakesBuildsTheFactory) {
    // One slash and 4094 letters make 4095 bytes, the longest path that fits Linux's limit of 4096
    // with its terminating null, and well over the 1024 bytes that stop a Windows path.
    const std::string longPath = "/" + std::string(4094, 'u');
    Session s;
    start(s);
    ASSERT_TRUE(params(s, 0, 1, ""));
    EXPECT_TRUE(srcPath(s, 0, longPath.c_str()));
    EXPECT_NE(nullptr, SessionProbe::getFactory(s));
    EXPECT_EQ(0, s.isFatal());
    ASSERT_NE(nullptr, s.getSrcPaths());
    EXPECT_EQ(longPath, s.getSrcPaths()[0].path);
    s.finalize();
}

TEST_F(ParamsTest, RestartInformationSetsTheRestartFileNumber) {
    Session s;
    start(s);
    ASSERT_TRUE(params(s, 0x1, 1, ""));
    // No agent directory is configured: the restart information cannot be kept, which is logged.
    EXPECT_FALSE(srcPath(s, 0, "/data"));
    // The false answer above does not mean that there is no factory: it is made all the same, and
    // the restart information is what failed. The restart number then stays 0.
    EXPECT_NE(nullptr, SessionProbe::getFactory(s));
    EXPECT_TRUE(has(log(), "Could not initialize FsRestoreRestart object"));
    EXPECT_EQ(0, SessionProbe::getRestartFileNumber(s));
    s.finalize();
}

// ---- Results file and restore end. ----

TEST_F(ParamsTest, DatabaseBackupsUseTheRawFileAndLeaveThePartialRestoreCounts) {
    // The first and last texts serve as snprintf formats for the process id, so each needs exactly
    // one %d and must fit in 64 characters. A database job keeps the indexed first line even when
    // distributed, and only its last line changes; type 29 changes both.
    struct Case {
        uint64_t appType;
        const char* options;
        const char* first;
        const char* last;
    } cases[] = {
        {22, nullptr, "BeginIndexedRestore pid:%d", "EndRestoreByJob pid:%d MediaGrpId"},
        {22, ";#DistributedRestore=\"1\"", "BeginIndexedRestore pid:%d", "EndDistributedRestore pid:%d"},
        {29, ";#DistributedRestore=\"1\"", "BeginDistributedRestore pid:%d", "EndDistributedRestore pid:%d"},
    };
    for (const Case& c : cases) {
        // The folder is emptied for each case because a results file that is already there is
        // never reused, as the next test shows.
        ASSERT_TRUE(scratch.remove("jr"));
        ASSERT_TRUE(scratch.mkdirs("jr", 0700));
        Session s;
        start(s, c.appType, c.options);
        ASSERT_TRUE(params(s, FSR_OPT_RESULT_LINES, 1, ""));
        ASSERT_TRUE(srcPath(s, 0, "/db"));
        EXPECT_EQ(1, s.rawMode());
        FsRestoreStatistics* st = s.getStatistics();
        // These numbers come back in PartialRestore.txt in the same order: bytes, compressed
        // bytes, then the 7 succeeded files. The 2 skipped files and the failed one are left out
        // there, but the logged total of 10 includes them.
        st->bytesSucceeded(1048576);
        st->bytesCompressedSucceeded(524288);
        for (int i = 0; i < 7; ++i) st->fileSucceeded();
        for (int i = 0; i < 2; ++i) st->fileSkipped();
        st->fileFailed();
        EXPECT_TRUE(s.OnMsgRestoreEnd());
        // Restore end must have closed the raw file, or lines still in its buffer could be missing
        // when the file is read below.
        EXPECT_EQ(nullptr, s.rawResultsFile());
        char first[64], last[64];
        std::snprintf(first, sizeof first, c.first, static_cast<int>(getpid()));
        std::snprintf(last, sizeof last, c.last, static_cast<int>(getpid()));
        std::vector<std::string> l = lines(readFile(resultsDir() + "/RestoreResultsRaw.txt"));
        ASSERT_EQ(2u, l.size()) << c.appType;
        EXPECT_EQ(first, l[0]);
        EXPECT_EQ(last, l[1]);
        std::string counts = readFile(resultsDir() + "/PartialRestore.txt");
        if (c.appType == 22)
            EXPECT_EQ("1048576 524288 7\n", counts);
        else
            EXPECT_EQ("", counts) << "only database backups leave the counts";
        if (c.options) {
            EXPECT_TRUE(has(log(), "File Statistics: Total [10], Succeeded [7], Skipped [2] Failed [1]"));
        }
        // Both flags have to be set, one to end the receive loop and one to end the process
        // thread.
        EXPECT_EQ(1, s.receiveStopFlag());
        EXPECT_EQ(1, s.processStopFlag());
        s.finalize();
    }
}

// An earlier job's results file of the same job id is never emptied: the job's file is made new,
// and where one is there already the job goes on without result lines and says why.
TEST_F(ParamsTest, AnEarlierJobsResultsFileIsNeverEmptied) {
    struct Case {
        const char* name;
        uint64_t appType;
        const char* file;
    } cases[] = {
        {"the results store's own file", 29, "RestoreResults.txt"},
        {"the raw file of a database backup", 22, "RestoreResultsRaw.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(scratch.remove("jr"));
        ASSERT_TRUE(scratch.mkdirs("jr", 0700));
        Session s;
        start(s, c.appType);
        // The results folder is made here by hand so that the earlier file is in it before the
        // parameters handler tries to create its own.
        ASSERT_EQ(0, std::system(("mkdir -p " + resultsDir()).c_str()));
        const std::string earlier = resultsDir() + "/" + c.file;
        {
            // The inner block closes the stream, so the earlier line is on disk before the session
            // meets the file.
            std::ofstream out(earlier);
            out << "5 /an/earlier/item DATA \n";
        }
        ASSERT_TRUE(params(s, FSR_OPT_RESULT_LINES, 1, ""));
        EXPECT_EQ("5 /an/earlier/item DATA \n", readFile(earlier));
        EXPECT_EQ(nullptr, SessionProbe::getStoreResults(s)) << "the job writes no lines into the earlier file";
        EXPECT_TRUE(has(log(), "Could not open file for restore results"));
        s.finalize();
    }
}

TEST_F(ParamsTest, RestoreEndWithoutItemReportingOnlyStops) {
    Session s;
    // For this application type restore end sends no final progress and passes nothing on to the
    // restore head. It must still set both stop flags.
    start(s, 11);
    ASSERT_TRUE(params(s, 0, 1, ""));
    ASSERT_TRUE(srcPath(s, 0, "/data"));
    EXPECT_TRUE(s.OnMsgRestoreEnd());
    EXPECT_EQ(0, s.finalProgress.load());
    std::vector<std::string> l = lines(readFile(resultsDir() + "/RestoreResults.txt"));
    ASSERT_EQ(1u, l.size()) << "no last line without option 0x20";
    EXPECT_EQ(1, s.receiveStopFlag());
    EXPECT_EQ(1, s.processStopFlag());
    EXPECT_EQ(0u, s.archive()->headRequests(FSR_MSG_RESTORE_END)) << "application type 11";
    s.finalize();
}

TEST_F(ParamsTest, AFileSystemJobWithOnlyFailuresGetsItsFailureCause) {
    // The first pass has one failed file and nothing else, so the cause is written. The second
    // adds one succeeded file, and that alone is enough to keep the cause out.
    for (int succeeded = 0; succeeded < 2; ++succeeded) {
        // Both passes use the same job id and so the same job file. Without the removal, the cause
        // written by the first pass would still be found in the second.
        std::system(("rm -f " + FsrJobFilePath(kJobId)).c_str());
        Session s;
        start(s, 17);
        ASSERT_TRUE(params(s, 0, 0, ""));
        s.getStatistics()->fileFailed();
        if (succeeded) s.getStatistics()->fileSucceeded();
        s.OnMsgRestoreEnd();
        EXPECT_EQ(!succeeded, has(jobFile(), "0x17000074")) << succeeded;
        s.finalize();
    }
}

TEST_F(ParamsTest, RestoreEndAppliesTheDeferredFolderTimes) {
    const std::string d1 = dir + "/dest/a", d2 = dir + "/dest/a/b";
    ::mkdir(d1.c_str(), 0755);
    ::mkdir(d2.c_str(), 0755);
    Session s;
    start(s);
    ASSERT_TRUE(params(s, 0, 0, ""));
    ASSERT_TRUE(s.IsTimestampRestoreEnabled());
    ASSERT_TRUE(s.InitializeRestoreTimestampHandler());
    boost::shared_ptr<CRestoreTimestampHandler> h = s.GetRestoreTimestampHandler();
    // The parent folder is added before its child. Both get times far in the past, so a folder
    // touched during the test and not set back would show a present-day time.
    for (const auto& d : {std::make_pair(d1, 2000000), std::make_pair(d2, 4000000)}) {
        boost::shared_ptr<CTimestampData> rec(new CTimestampData);
        rec->SetFileName(d.first);
        rec->SetModifiedTime(CTimeStamp::FromUnixTime(d.second));
        rec->SetAccessTime(CTimeStamp::FromUnixTime(d.second - 1000));
        ASSERT_FALSE(h->Add(rec).IsError());
    }
    // Creating a file changes the modification time of the folder that holds it, so d2 now carries
    // the present time. Only applying the recorded times at restore end, after the last item,
    // brings back 4000000.
    std::ofstream(d2 + "/late-item") << "written after the directory closed";
    s.OnMsgRestoreEnd();
    struct stat st;
    ASSERT_EQ(0, ::stat(d1.c_str(), &st));
    EXPECT_EQ(2000000, st.st_mtime);
    ASSERT_EQ(0, ::stat(d2.c_str(), &st));
    EXPECT_EQ(4000000, st.st_mtime) << "an item written below the directory later does not spoil its time";
    // The handler gives up its records once they are applied, so none is left to be applied again.
    EXPECT_EQ(0u, h->size());
    EXPECT_TRUE(has(log(), "Successfully applied folder timestamps"));
    s.finalize();
}

}  // namespace
