// Two jobs at once into one destination: the second is refused before it touches anything there,
// its reason naming the running job; the running job (or its rerun) ends with every folder at its
// archived time and no name of the engine's own left; a job beside the running one is not held up,
// and a job after a killed job is not blocked by what the killed job left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

class OneDestination : public E2eRestore {
protected:
    // Names the engine makes for its own work, left below root.
    static std::vector<std::string> ownNamesLeft(const std::string& root) {
        std::vector<std::string> left;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().compare(0, 5, ".fsr-") == 0) left.push_back(it->path().string());
        return left;
    }
    std::vector<std::string> claims() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(at("agent/RestoreRestart/Running").c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    void makeSource() {
        makeTree("small", "src", {"--files", "300"});
        ASSERT_FALSE(HasFatalFailure());
        pack({at("src")});
    }
    // The restored tree is the source's: content, modes, owners and every folder's times.
    void expectWhole(const std::string& restored) {
        ToolRun c = compare(at("src"), restored);
        EXPECT_EQ(0, c.status) << c.out << c.err;
        EXPECT_TRUE(ownNamesLeft(restored).empty()) << ownNamesLeft(restored).front();
    }
    // Starts a job whose stream holds after a few items; its pid once it holds.
    pid_t startHeld(const std::vector<std::string>& args, const std::string& out) {
        for (const std::string& f : {out, out + ".err"}) std::ofstream(f).flush();
        jobAreas.insert(jobAreas.end(), {at("settings"), out, out + ".err"});
        holdStreamAfter(20);
        const pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), restoreArgs(args), out);
        EXPECT_GT(pid, 0);
        if (pid > 0) {
            EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held\n" << lastLog();
        }
        // The jobs after it read the whole stream.
        holdStreamAfter(0);
        return pid;
    }
};

TEST_F(OneDestination, ASecondJobIntoTheTreeARunningJobWritesIsRefusedBeforeItTouchesAnything) {
    struct Row {
        const char* what;
        std::vector<std::string> first, second;  // rel destinations; empty: in place of src
        const char* held;                        // the running job's tree named in the reason; null: not refused
    };
    const Row rows[] = {
        {"the same destination", {"out"}, {"out"}, "out"},
        {"a destination below the running job's", {"out"}, {"out/src/sub"}, "out"},
        {"a destination above the running job's", {"out/a"}, {"out"}, "out/a"},
        {"in place over the running job's source path", {}, {}, "src"},
        {"a destination beside the running job's", {"out/a"}, {"out/ab"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        inPrivateMounts(
            [&] {
                useAgentFolder();
                makeSource();
                ASSERT_FALSE(HasFatalFailure());
                // The second job restores a later backup with one more file, d0/zz: had it touched
                // anything, that name would be there.
                struct stat d0;
                ASSERT_EQ(0, ::lstat(at("src/d0").c_str(), &d0));
                ASSERT_TRUE(E2eWriteWithTime(at("src/d0/zz"), "later", ::time(nullptr)));
                pack({at("src")}, 2);
                ASSERT_EQ(0, ::unlink(at("src/d0/zz").c_str()));
                const struct timespec times[2] = {d0.st_atim, d0.st_mtim};
                ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/d0").c_str(), times, AT_SYMLINK_NOFOLLOW));
                auto args = [&](const std::vector<std::string>& dest, const char* archive) {
                    std::vector<std::string> a{"--archive-id", archive, "--source", at("src")};
                    if (dest.empty()) a.insert(a.end(), {"--in-place", "--overwrite", "always"});
                    if (!dest.empty()) a.insert(a.end(), {"--dest", at(dest[0])});
                    return a;
                };
                const std::string secondTree = row.second.empty() ? at("src") : at(row.second[0]) + at("src");
                const long long firstJob = jobId + 1;
                const pid_t first = startHeld(args(row.first, "1"), at("first.out"));
                ASSERT_GT(first, 0);
                ASSERT_FALSE(HasFatalFailure());
                // Its destination is left as it is (or missing): the job makes what it needs.
                ToolRun second = E2eRun("fsr-restore", restoreArgs(args(row.second, "2"), false), 600);
                if (row.held) {
                    EXPECT_EQ(2, second.status) << E2E_EXPLAIN(second);
                    const std::string reason = "job " + std::to_string(firstJob) + " (process " +
                                               std::to_string(first) + ") is restoring into " + at(row.held);
                    EXPECT_NE(std::string::npos, second.out.find("  reason:    Restore: " + reason))
                        << E2E_EXPLAIN(second);
                    EXPECT_TRUE(lastResults().empty()) << "the refused job has lines of items";
                    EXPECT_NE(0, ::access((secondTree + "/d0/zz").c_str(), F_OK)) << "the refused job wrote";
                } else {
                    EXPECT_EQ(0, second.status) << E2E_EXPLAIN(second);
                    EXPECT_EQ("later", E2eReadFile(secondTree + "/d0/zz"));
                }
                // The running job is stopped; its rerun finishes what it began.
                ASSERT_EQ(0, ::kill(first, SIGTERM));
                EXPECT_EQ(2, E2eWait(first, 300)) << E2eReadFile(at("first.out"));
                expectBystandersUnchanged({at("first.out"), at("first.out.err")});
                ToolRun rerun = restore(args(row.first, "1"));
                EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
                expectWhole(row.first.empty() ? at("src") : at(row.first[0]) + at("src"));
                EXPECT_TRUE(claims().empty()) << "a job's record stays after its end: " << claims().front();
            },
            "/tmp");
    }
}

TEST_F(OneDestination, AJobAfterAKilledJobIntoTheSameDestinationRuns) {
    for (unsigned writers : kWriterCounts) {
        SCOPED_TRACE(writersTrace(writers));
        inPrivateMounts([&] {
            useAgentFolder();
            useWriters(writers);
            makeSource();
            ASSERT_FALSE(HasFatalFailure());
            const std::vector<std::string> args{"--dest", at("out"), "--source", at("src")};
            const pid_t killed = startHeld(args, at("killed.out"));
            ASSERT_GT(killed, 0);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(0, ::kill(killed, SIGKILL));
            E2eWait(killed, 300);
            expectBystandersUnchanged({at("killed.out"), at("killed.out.err")});
            EXPECT_EQ(1u, claims().size()) << "the killed job's record of its destination is not there";
            ToolRun rerun = restore(args);
            EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
            expectWhole(at("out") + at("src"));
            EXPECT_TRUE(claims().empty()) << "the killed job's record stays: " << claims().front();
        });
    }
}

}  // namespace
