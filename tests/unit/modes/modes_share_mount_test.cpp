// Share auto-mount in a session: which shares a job mounts and when, the texts of failed mounts,
// the job's mount options reaching the first mount (and never the log), and the paths of items
// and result lines on mounted shares.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "ModesSession.h"
#include "SessionHarness.h"
#include "ShareMountRecorder.h"
#include "factory/clRestoreUnixFactory.h"
#include "shares/FileShareAutoMount.h"
#include "SessionProbe.h"

using namespace harness;

namespace {

using Args = std::vector<std::string>;

// Covers both spellings of a share, with forward slashes and with backslashes, and shows that a
// drive letter, a local path, a null destination or a missing destination flag each leave the
// decision at false.
TEST(ShareDecision, OnlyAGivenShareDestinationIsMounted) {
    struct Case {
        uint64_t options;
        const char* dest;
        bool mount;
    } cases[] = {
        {FSR_OPT_DEST_GIVEN, "//srv/share/out", true},
        {FSR_OPT_DEST_GIVEN, "\\\\srv\\share", true},
        {0, "//srv/share/out", false},  // no destination given: the text is not read
        {FSR_OPT_DEST_GIVEN, "C:", false},
        {FSR_OPT_DEST_GIVEN, "D:\\folder", false},
        {FSR_OPT_DEST_GIVEN, "/local/dir", false},
        {FSR_OPT_DEST_GIVEN, nullptr, false},
    };
    for (const Case& c : cases) {
        ModesSession s;
        // The parameter record takes a writable char pointer, so the literal is copied into a
        // string that lives through the call. A null case keeps the pointer null instead of
        // passing an empty text.
        std::string text = c.dest ? c.dest : "";
        FSRSetParams p;
        p.options = c.options;
        p.destPath = c.dest ? &text[0] : nullptr;
        // Starts from the opposite of the expected answer, so a call that leaves the field
        // untouched fails in every row. For "C:" it starts true and has to become false.
        s.c().m_autoMountDestShare = !c.mount;  // decided anew every time
        s.c().SetAutoMountDestShare(&p);
        EXPECT_EQ(c.mount, s.ShouldAutoMountDestShare()) << (c.dest ? c.dest : "(none)") << " " << c.options;
    }
}

class ShareJob : public Fixture {
protected:
    std::unique_ptr<ShareMountRecorder> rec;
    std::string folder;

    void SetUp() override {
        Fixture::SetUp();
        folder = dir + "/automount";
        // The recorder works under the test directory, so the base set-up has to run first, and
        // the settings written next are built from the recorder.
        rec.reset(new ShareMountRecorder(dir));
        // At the test clock's scale the default two-minute time-out of a mount program would be a
        // second of real time: only a hang may reach this one.
        writeSettings(rec->settings(folder) + "nAutoMountTimeout=30000\n");
        writeTask("option 0x40c24f9b vers=3.0,username=bob,password=hunter2\n");
    }
    // Builds the path under which a share item appears locally. The argument brings its own single
    // leading slash: "/srv/a/x" becomes folder, slash, job id, then "/srv/a/x".
    std::string mp(const std::string& serverShare) const { return folder + "/" + std::to_string(kJobId) + serverShare; }
    // Sends the job parameters as one message. A null destination goes out as an empty string, and
    // the caller must pass FSR_OPT_DEST_GIVEN itself for the text to count. The buffer ends with
    // this call, so the session cannot rely on the pointer afterwards.
    bool params(Session& s, uint64_t options, uint64_t numSrcPaths, const char* dest) {
        std::string text = dest ? dest : "";
        FSRSetParams p;
        p.options = options | FSR_OPT_RESULT_LINES;
        p.numSrcPaths = numSrcPaths;
        p.destPath = &text[0];
        return s.OnMsgSetParams(&p);
    }
    // Sends the paths in order with their position as index, and returns true only if every one
    // was accepted. The count given to params beforehand should match the number sent here.
    bool srcPaths(Session& s, const std::vector<const char*>& paths) {
        bool ok = true;
        for (size_t i = 0; i < paths.size(); ++i) {
            std::string text = paths[i];
            FSRSrcPath sp(i, 0, &text[0]);
            // The call stands left of the && so that later paths are still sent after one has
            // failed; swapped, the first failure would silence the rest.
            ok = s.OnMsgSrcPath(&sp) && ok;
        }
        return ok;
    }
    // The recorded runs: a mount as "mount //server/share", an unmount as "umount <mount point>".
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        // A run with a single argument is an unmount of that mount point. In a longer run the
        // share is the last argument but one, so with six arguments it is the one at index 4.
        for (const Args& a : rec->runs())
            out.push_back(a.size() == 1 ? "umount " + a[0] : "mount " + (a.size() >= 2 ? a[a.size() - 2] : ""));
        return out;
    }
};

TEST_F(ShareJob, SourceAndDestinationSharesAreMountedAndUnmountedIndependently) {
    struct Case {
        const char* what;
        const char* initOptions;
        const char* dest;  // null: in place
        std::vector<const char*> sources;
        // Each list holds only the runs that are new at its step. In the "both" row the
        // destination is mounted at the parameters and the source at its path, and at the end the
        // source is unmounted before the destination.
        std::vector<std::string> atParams, atSources, atEnd;  // runs after each step
    };
    // Source shares are mounted only when the job start carries this option. The first row has
    // none and still mounts its destination, so the two sides are decided separately.
    const std::string src = ";#OPT:automountshare=\"1\"";
    const std::string keep = src + ";#OPT:donotunmountshares=\"1\"";
    Case cases[] = {
        {"destination share",
         nullptr,
         "//srv/dst/out",
         {"/data"},
         {"mount //srv/dst"},
         {},
         {"umount " + mp("/srv/dst")}},
        {"source shares, two paths on one share",
         src.c_str(),
         nullptr,
         {"/srv/a/x", "/srv/a/y", "/srv/b"},
         {},
         {"mount //srv/a", "mount //srv/b"},
         {"umount " + mp("/srv/a"), "umount " + mp("/srv/b")}},
        {"both",
         src.c_str(),
         "//srv/dst/out",
         {"/srv/src/x"},
         {"mount //srv/dst"},
         {"mount //srv/src"},
         {"umount " + mp("/srv/src"), "umount " + mp("/srv/dst")}},
        {"both, kept mounted",
         keep.c_str(),
         "//srv/dst/out",
         {"/srv/src/x"},
         {"mount //srv/dst"},
         {"mount //srv/src"},
         {}},
        {"a drive-letter destination is no share", nullptr, "C:\\out", {"/data"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One recorder serves all rows, so runs left by the row before would break the comparison.
        rec->clear();
        Session s;
        start(s, 29, c.initOptions);
        ASSERT_TRUE(params(s, c.dest ? FSR_OPT_DEST_GIVEN : 0, c.sources.size(), c.dest ? c.dest : ""));
        // The recorder accumulates, so the expectation grows with it. Comparing the whole list
        // each time also catches a repeated mount, a wrong order or an early unmount.
        std::vector<std::string> expected = c.atParams;
        EXPECT_EQ(expected, runs());
        // Every row that mounts at the parameters uses //srv/dst/out, which is why the paths below
        // are fixed. A row with another destination share would need them derived from the row.
        if (!c.atParams.empty()) {
            EXPECT_EQ(mp("/srv/dst/out"), s.getDestPath()) << "the job writes to the mounted location";
            EXPECT_EQ(c.dest, SessionProbe::getInternal(s)->GetDestDirOrig());
            EXPECT_TRUE(has(log(), "Automounted destDir='" + mp("/srv/dst/out") + "'"));
        }
        ASSERT_TRUE(srcPaths(s, c.sources));
        expected.insert(expected.end(), c.atSources.begin(), c.atSources.end());
        EXPECT_EQ(expected, runs());
        s.finalize();
        expected.insert(expected.end(), c.atEnd.begin(), c.atEnd.end());
        EXPECT_EQ(expected, runs());
        EXPECT_EQ(0, s.isFatal());
    }
}

TEST_F(ShareJob, TheFirstMountHasTheJobsOptionsAndTheLogHasNoSecret) {
    Session s;
    start(s);
    ASSERT_TRUE(params(s, FSR_OPT_DEST_GIVEN, 0, "//srv/dst"));
    std::vector<Args> r = rec->runs();
    ASSERT_EQ(1u, r.size());
    ASSERT_EQ(6u, r[0].size());
    // Only the start of the option text is compared, since a file path follows "credentials=". The
    // job's vers=3.0 stays, the three restrictions are added, and the user name and password move
    // to the credentials checked next.
    EXPECT_EQ(0u, r[0][3].find("vers=3.0,nosuid,nodev,noexec,credentials="))
        << "options read before the destination is mounted";
    EXPECT_EQ("600\nusername=bob\npassword=hunter2\n", readFile(rec->credLog()));
    // Finalizing first lets the search for the password cover the closing log lines too.
    s.finalize();
    const std::string lg = log();
    EXPECT_TRUE(has(lg, "MountOptions=[vers=3.0,username=bob,password=***]"));
    EXPECT_TRUE(has(lg, "sAutoMountOptions [vers=3.0,username=bob,password=***]"));
    EXPECT_FALSE(has(lg, "hunter2"));
    EXPECT_FALSE(has(readFile(dir + "/log/events.log") + jobFile(), "hunter2"));
}

TEST_F(ShareJob, PreventOverwriteLooksAtTheMountedDestination) {
    // What the share already holds, as the mount will show it.
    const std::string out = mp("/srv/dst/out");
    // mkdir creates one level per call, so the parents are listed from the outermost inwards.
    for (const std::string& d : {folder, folder + "/" + std::to_string(kJobId), mp("/srv"), mp("/srv/dst")})
        ASSERT_EQ(0, ::mkdir(d.c_str(), 0700)) << d;
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
    for (const char* name : {"/a", "/b", "/c"}) std::ofstream(out + name) << "kept";
    // The mount options are given again here, this time without a user name and password.
    writeTask("option 0x1d4cd 0\noption 0x40c24f9b vers=3.0\n");
    Session s;
    start(s);
    EXPECT_FALSE(params(s, FSR_OPT_DEST_GIVEN, 0, "//srv/dst/out"));
    EXPECT_EQ(1, s.isFatal());
    EXPECT_EQ("Restore: Destination directory is not empty.", s.getFailureText());
    s.finalize();
    // The refusal comes after the mount, because the check needs the mounted content; the failed
    // job must still unmount at the end.
    EXPECT_EQ((std::vector<std::string>{"mount //srv/dst", "umount " + mp("/srv/dst")}), runs());
}

TEST_F(ShareJob, FailedMountsFailTheJobWithTheirTexts) {
    struct Case {
        const char* what;
        const char* initOptions;
        const char* dest;
        std::vector<const char*> sources;
        // sourcesOk counts only when paramsOk is true, as the source paths are not sent after
        // refused parameters.
        bool paramsOk, sourcesOk;
        std::vector<std::string> logged;
        const char* event;
    };
    const std::string src = ";#OPT:automountshare=\"1\"";
    Case cases[] = {
        {"destination not mounted",
         nullptr,
         "//srv/dst/out",
         {},
         false,
         true,
         {"Error in mounting the destDir [/srv/dst/out]", " [Destination] ["},
         "0x170000b7"},
        {"no source path mounted",
         src.c_str(),
         nullptr,
         {"/srv/a", "/srv/b"},
         true,
         false,
         {"Error in mounting the srcPath [/srv/a]", "AutoMount Manager failed to mount all source paths",
          " [Source] ["},
         "0x170000b6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec->setMountStatus(32);
        Session s;
        start(s, 29, c.initOptions);
        EXPECT_EQ(c.paramsOk, params(s, c.dest ? FSR_OPT_DEST_GIVEN : 0, c.sources.size(), c.dest ? c.dest : ""));
        if (c.paramsOk) {
            EXPECT_EQ(c.sourcesOk, srcPaths(s, c.sources));
        }
        EXPECT_EQ(1, s.isFatal());
        s.finalize();
        const std::string lg = log();
        for (const std::string& l : c.logged) EXPECT_TRUE(has(lg, l)) << l;
        EXPECT_TRUE(has(readFile(dir + "/log/events.log"), c.event));
        // The event code differs between destination and source, while the job file is expected to
        // hold the same code in both rows.
        EXPECT_TRUE(has(jobFile(), "0x170000b7"));
    }
    // One source path that cannot be mounted does not fail the job when another is.
    rec->setMountStatus(0);
    Session s;
    start(s, 29, src.c_str());
    ASSERT_TRUE(params(s, 0, 2, ""));
    // Mount runs succeed again here, so the first path fails on its own account: its share name
    // begins with a dash. The call still returns true, because sources fail the job only when none
    // could be mounted.
    EXPECT_TRUE(srcPaths(s, {"/srv/-bad", "/srv/good"}));
    EXPECT_EQ(0, s.isFatal());
    EXPECT_TRUE(has(log(), "Successfully Mounted srcPath [/srv/good] using share [//srv/good]"));
    s.finalize();
}

// Uses a bare session that is never started, so no manager exists when the operations are called
// directly.
TEST_F(ShareJob, WithoutAManagerEveryOperationWithWorkSaysSo) {
    ModesSession s;
    FclRestoreUNIX& c = s.c();
    char path[] = "/srv/a";
    FSRSrcPath sp(0, 0, path);
    // This check has to come before the two flags are set: with both off there is nothing to
    // mount, and the missing manager is no error even though a share is named.
    EXPECT_FALSE(c.MountShares(&sp, 1, "//srv/d", nullptr).IsError()) << "no share asked for";
    c.m_autoMountShare = true;
    for (const CTqError& e : {c.MountShares(&sp, 1, nullptr, nullptr), c.UnmountShares(&sp, 1),
                              c.MountSrcPaths(&sp, 1, nullptr), c.UnmountSrcPaths(&sp, 1)})
        EXPECT_TRUE(has(e.AsString(), "AutoMount Manager has not been instantiated")) << e.AsString();
    c.m_autoMountDestShare = true;
    // The unmount goes by the original destination, so it is set here to give that call a share to
    // work on.
    c.SetDestDirOrig("//srv/d");
    EXPECT_TRUE(has(c.MountDestPath("//srv/d").AsString(), "AutoMount Manager has not been instantiated"));
    EXPECT_TRUE(has(c.UnmountDestPath().AsString(), "AutoMount Manager has not been instantiated"));
}

TEST_F(ShareJob, ItemsAndResultsOnASourceShareAreNamedAsOnTheShare) {
    {
        Session s;
        start(s, 29, ";#OPT:automountshare=\"1\"");
        ASSERT_TRUE(params(s, 0, 1, ""));
        ASSERT_TRUE(srcPaths(s, {"/srv/a/x"}));
        auto* f = dynamic_cast<FsRestoreUnixObjectsFactory*>(SessionProbe::getFactory(s));
        ASSERT_NE(nullptr, f);
        std::string to, toA;
        f->preapreFileName("/srv/a/x/f", to, toA, nullptr);
        EXPECT_EQ(mp("/srv/a/x/f"), to) << "in place on the share: below its mount point";
        try {
            // Must throw; the next line is reached only if the call returns normally, and then
            // marks the test as failed.
            f->preapreFileName("/srv/other/f", to, toA, nullptr);
            ADD_FAILURE() << "an item under no source path (on no mounted share) has no destination";
        } catch (const ClExceptError& e) {
            EXPECT_EQ(static_cast<int>(FSR_ERR_NOT_ASKED_FOR), e.getErrCode());
        }
        // The session's own recorder names the item as the user knows it.
        s.FclRestore::HandleRestoreFileUpdate(mp("/srv/a/x/f").c_str(), 0, nullptr, "");
        // A path outside the mount folder has to reach the results unchanged.
        s.FclRestore::HandleRestoreFileUpdate("/not/on/a/share", 0, nullptr, "");
        s.finalize();
    }  // the results file is complete once the session is gone
    const std::string results = readFile(resultsDir() + "/RestoreResults.txt");
    EXPECT_TRUE(has(results, "5 /srv/a/x/f")) << results;
    EXPECT_TRUE(has(results, "5 /not/on/a/share")) << results;
    // Searches the whole file for the mount folder, so a local path leaking into any line is
    // caught, not just in the two items above.
    EXPECT_FALSE(has(results, folder)) << results;
}

}  // namespace
