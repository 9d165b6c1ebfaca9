// Share jobs through the host program: a restore to a destination share and an in-place restore of
// source shares. The mount and unmount programs are recording scripts that bind a local folder
// (standing for the share) at the mount point and unmount it again; the engine only knows them as
// the programs of its settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "ShareMountRecorder.h"

namespace {

using Args = std::vector<std::string>;

class ShareJobs : public E2eRestore {
protected:
    void SetUp() override {
        E2eRestore::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) GTEST_SKIP() << "mounting a share needs root";
        ::mkdir(at("rec").c_str(), 0700);
        // The folders standing for the shares are written through their mounts, and the recording
        // mount programs write their records.
        jobAreas.insert(jobAreas.end(), {at("rec"), at("share"), at("shareB")});
        ::mkdir(at("tree").c_str(), 0755);
        ::mkdir(at("tree/sub").c_str(), 0750);
        std::ofstream(at("tree/a.txt")) << "alpha\n";
        std::ofstream(at("tree/sub/b.txt")) << "beta\n";
        std::ofstream(at("mountopts")) << "vers=3.0,username=bob,password=hunter2\n";
        pack({at("tree")});
    }
    // The job's mount settings through the host program's own options.
    Args shareArgs(const ShareMountRecorder& rec) const {
        return {"--mount-program", rec.mountProgram(), "--umount-program",     rec.umountProgram(),
                "--mount-folder",  at("automount"),    "--mount-options-file", at("mountopts")};
    }
    std::string mountPoint(const std::string& serverShare) const {
        return at("automount") + "/" + std::to_string(jobId) + serverShare;
    }
    static bool mounted(const std::string& path) {
        return E2eReadFile("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
    }
    // Nothing the job was given as a secret is left in its log or its kept folder.
    void expectNoSecretKept() {
        for (const auto& e : std::filesystem::recursive_directory_iterator(results)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(std::string::npos, E2eReadFile(e.path().string()).find("hunter2")) << e.path();
            }
        }
    }
    // The recorded mount: its options begin with these and end in the credentials file.
    void expectMountRun(const Args& run, const std::string& unc, const std::string& mp) {
        ASSERT_EQ(6u, run.size());
        EXPECT_EQ((Args{"-t", "cifs", "-o"}), Args(run.begin(), run.begin() + 3));
        EXPECT_EQ(0u, run[3].find("vers=3.0,nosuid,nodev,noexec,credentials=" + at("automount") + "/" +
                                  std::to_string(jobId) + "/.credentials-"))
            << run[3];
        EXPECT_EQ((Args{unc, mp}), Args(run.begin() + 4, run.end()));
    }
};

TEST_F(ShareJobs, ARestoreToADestinationShareMountsWritesThroughAndUnmounts) {
    ::mkdir(at("share").c_str(), 0755);
    ShareMountRecorder rec(at("rec"), at("share"));
    Args args{"--dest", "//fileserver/projects/restored", "--source", at("tree") + ":2"};
    const Args mountArgs = shareArgs(rec);
    args.insert(args.end(), mountArgs.begin(), mountArgs.end());
    ToolRun r = restore(args, false);
    const std::string mp = mountPoint("/fileserver/projects");
    mounts.push_back(mp);  // detached at the end should the job have left it mounted
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);

    std::vector<Args> runs = rec.runs();
    ASSERT_EQ(2u, runs.size()) << E2E_EXPLAIN(r);
    expectMountRun(runs[0], "//fileserver/projects", mp);
    EXPECT_EQ(Args{mp}, runs[1]);
    EXPECT_EQ("600\nusername=bob\npassword=hunter2\n", E2eReadFile(rec.credLog()));
    EXPECT_FALSE(mounted(mp)) << lastLog();
    EXPECT_NE(0, ::access(at("automount/" + std::to_string(jobId)).c_str(), F_OK))
        << "mount point and credentials file are gone";

    // The data went through the mount point into the share.
    // Packing reads the source files, which may move their access times after they were archived.
    ToolRun c = compare(at("tree"), at("share/restored/tree"), {"--skip", "atime,linktime"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
    // Result lines name the items on the share, files and folders alike.
    size_t lines = 0;
    for (const auto& kv : lastResults()) {
        EXPECT_EQ(0u, kv.first.find("/fileserver/projects/restored/tree")) << kv.first;
        EXPECT_TRUE(E2eRestoredStatus(kv.second)) << kv.first;
        ++lines;
    }
    EXPECT_EQ(4u, lines);
    expectNoSecretKept();
}

TEST_F(ShareJobs, AnInPlaceRestoreOfSourceSharesMountsThem) {
    // The archived paths read as "/<server>/<share>/tree/...": the first two components of this
    // test's folder name the share.
    const std::string scan = at("tree");
    const size_t second = scan.find('/', 1);
    const size_t third = scan.find('/', second + 1);
    const std::string unc = "/" + scan.substr(0, third);
    ::mkdir(at("shareB").c_str(), 0755);
    ShareMountRecorder rec(at("rec"), at("shareB"));
    Args args{"--share-source", "--in-place", "--source", at("tree")};
    const Args mountArgs = shareArgs(rec);
    args.insert(args.end(), mountArgs.begin(), mountArgs.end());
    ToolRun r = restore(args, false);
    const std::string mp = mountPoint(scan.substr(0, third));
    mounts.push_back(mp);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);

    std::vector<Args> runs = rec.runs();
    ASSERT_EQ(2u, runs.size()) << E2E_EXPLAIN(r);
    expectMountRun(runs[0], unc, mp);
    EXPECT_EQ(Args{mp}, runs[1]);
    EXPECT_FALSE(mounted(mp));
    ToolRun c = compare(at("tree"), at("shareB/" + scan.substr(third + 1)), {"--skip", "atime,linktime"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
    for (const auto& kv : lastResults()) {
        EXPECT_EQ(0u, kv.first.find(scan)) << kv.first;
    }
    EXPECT_EQ(4u, lastResults().size());
    expectNoSecretKept();
}

// Mount options that would mount something other than the share, elsewhere or with more rights
// (a bind mount of the local folder named like the share, set-id files, devices, programs, root's
// ownership) fail the job before the mount program runs, with the refused option named; a
// password given as "user%password" is never shown.
TEST_F(ShareJobs, RefusedMountOptionsFailTheJobBeforeAnythingIsMounted) {
    ::mkdir(at("share").c_str(), 0755);
    // (every refused option is in the unit table; these go the whole way through a job)
    const char* refused[] = {"bind", "remount", "uid"};
    const char* options[] = {"vers=3.0,username=bob%hunter2,bind", "remount,vers=3.0", "uid=0"};
    for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
        SCOPED_TRACE(options[i]);
        std::ofstream(at("mountopts"), std::ios::trunc) << options[i] << "\n";
        ShareMountRecorder rec(at("rec"), at("share"));
        rec.clear();
        Args args{"--dest", "//etc/cron.d/restored", "--source", at("tree") + ":2"};
        const Args mountArgs = shareArgs(rec);
        args.insert(args.end(), mountArgs.begin(), mountArgs.end());
        ToolRun r = restore(args, false);
        mounts.push_back(mountPoint("/etc/cron.d"));
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find(std::string("mount option [") + refused[i] + "] is not allowed"))
            << E2E_EXPLAIN(r);
        EXPECT_TRUE(rec.runs().empty()) << "the mount program never ran";
        EXPECT_NE(0, ::access(at("share/restored").c_str(), F_OK)) << "nothing was written";
        expectNoSecretKept();
        EXPECT_EQ(std::string::npos, r.out.find("hunter2"));
        EXPECT_EQ(std::string::npos, r.err.find("hunter2"));
    }
}

}  // namespace
