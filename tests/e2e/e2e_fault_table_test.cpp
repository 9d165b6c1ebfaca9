// Every way an item is written, each failing in turn: the sample tree (every item kind) restored
// through the host program over older files of the user's, with the Nth call of one file-system call
// below the destination failing (a full disk that stays full, or one I/O error), on both engines,
// with and without the small-file writers. The fault comes from a preloaded library, not a tracer,
// so the sanitizers' leak check runs at the job's end. Each job must end by itself with an exit
// status and no sanitizer report; every name holds its older file or the whole archived one; a line
// that says restored is true; and a rerun with the default overwrite rule finishes the tree equal
// to its source (its files with their times).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

constexpr time_t kOlder = 1000;  // the user's older files' time
constexpr off_t kKeptBytes = 256 * 1024;

struct Call {
    const char* name;  // as the injector knows it
};
// The calls through which the engine changes the destination.
const Call kCalls[] = {{"write"},  {"open"},   {"fsetxattr"}, {"fchown"},  {"fchmod"}, {"utimens"},
                       {"linkat"}, {"rename"}, {"mkdir"},     {"symlink"}, {"mknod"}};
void PrintTo(const Call& c, std::ostream* os) { *os << c.name; }

struct Config {
    const char* what;
    const char* name;  // of the test entry
    bool indexFree;
    unsigned writers;
};
const Config kConfigs[] = {{"indexed", "Indexed", false, 0},
                           {"indexed with writers", "Writers", false, 3},
                           {"index-free", "IndexFree", true, 0}};
void PrintTo(const Config& c, std::ostream* os) { *os << c.what; }

struct Fault {
    const char* what;
    int err;
    bool sticky;
};
const Fault kFaults[] = {{"a full disk", ENOSPC, true}, {"an I/O error", EIO, false}};

class FaultTable : public E2eRestore, public ::testing::WithParamInterface<std::tuple<Call, Config>> {
protected:
    std::vector<std::string> files;    // the source's regular files, relative to src
    std::vector<std::string> folders;  // its folders, relative to src ("" for src itself)

    void SetUp() override {
        E2eRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        makeTree("sample", "src");
        ASSERT_FALSE(HasFatalFailure());
        // Every item kind stays, but the sample's large and sparse files are cut to 256 KiB: each of
        // the table's many jobs writes them out whole, and their size tells nothing here.
        for (const auto& e : std::filesystem::recursive_directory_iterator(at("src"))) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kKeptBytes) {
                ASSERT_EQ(0, ::truncate(e.path().c_str(), kKeptBytes)) << e.path();
            }
        }
        pack({at("src")});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
        ToolRun packed =
            E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        for (const auto& e : std::filesystem::recursive_directory_iterator(at("src"))) {
            if (e.is_regular_file(ec) && !e.is_symlink(ec))
                files.push_back(e.path().string().substr(at("src").size() + 1));
            if (e.is_directory(ec) && !e.is_symlink(ec)) folders.push_back(e.path().string().substr(at("src").size()));
        }
        folders.push_back("");
        ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
        jobAreas = {at("store"), at("istore"), at("reports"), at("settings")};
    }
    std::error_code ec;

    // Every regular file of the source has an older file of the user's at its name.
    void plantOlder(const std::string& dest) {
        for (const std::string& f : files) {
            const std::string p = dest + "/src/" + f;
            std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
            ASSERT_TRUE(E2eWriteWithTime(p, "older " + f, kOlder)) << p;
        }
        // The folders made for them are older too, so the job restores them as well.
        std::vector<std::string> planted{dest + "/src"};
        for (const auto& e : std::filesystem::recursive_directory_iterator(dest + "/src"))
            if (e.is_directory(ec) && !e.is_symlink(ec)) planted.push_back(e.path().string());
        const struct timespec ts[2] = {{kOlder, 0}, {kOlder, 0}};
        for (auto it = planted.rbegin(); it != planted.rend(); ++it)
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, it->c_str(), ts, AT_SYMLINK_NOFOLLOW)) << *it;
    }

    struct Injected {
        ToolRun run;
        long calls = 0;
        long injected = 0;
    };
    // One job with the fault (nth 0: none, only counted).
    Injected run(const Config& cfg, const std::string& dest, const char* call, const Fault& f, long nth) {
        useWriters(cfg.writers);
        std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
        if (cfg.indexFree) args.insert(args.begin(), "--index-free");
        std::vector<std::string> all = restoreArgs(args);
        for (size_t i = 0; i + 1 < all.size(); ++i)
            if (all[i] == "--store" && cfg.indexFree) all[i + 1] = at("istore");
        const std::string report = at("reports/" + std::to_string(jobId));
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env{
            "/usr/bin/env", "LD_PRELOAD=" + std::string(FSR_BINARY_DIR) + "/tests/libs/libfsr_fault_inject.so",
            // The injector comes before the sanitizer's runtime in the list of libraries.
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
            std::string("FSR_FAULT_CALL=") + call, "FSR_FAULT_UNDER=" + dest, "FSR_FAULT_NTH=" + std::to_string(nth),
            "FSR_FAULT_ERRNO=" + std::to_string(f.err), std::string("FSR_FAULT_STICKY=") + (f.sticky ? "1" : "0"),
            "FSR_FAULT_REPORT=" + report, E2eToolPath("fsr-restore")};
        env.insert(env.end(), all.begin(), all.end());
        Injected out;
        out.run = E2eRunProgram(env[0], {env.begin() + 1, env.end()}, 600);
        expectBystandersUnchanged();
        const std::string rep = E2eReadFile(report);
        if (sscanf(rep.c_str(), "calls %ld injected %ld", &out.calls, &out.injected) != 2) out.calls = -1;
        return out;
    }

    // What each name holds after a faulty job, and whether its line tells the truth.
    void expectWholeOrOlder(const std::string& dest) {
        std::map<std::string, int> lines = E2eResults(results, jobId);
        for (const std::string& f : files) {
            const std::string src = at("src/" + f), got = dest + "/src/" + f;
            const std::string content = E2eReadFile(got), whole = E2eReadFile(src);
            struct stat s {
            }, d{};
            ASSERT_EQ(0, ::lstat(src.c_str(), &s));
            const bool isWhole = ::lstat(got.c_str(), &d) == 0 && S_ISREG(d.st_mode) && content == whole;
            const struct stat restored = d;
            EXPECT_TRUE(isWhole || content == "older " + f)
                << got << " holds neither what it held before nor the whole file";
            auto line = lines.find(got);
            if (line != lines.end() && E2eRestoredStatus(line->second)) {
                EXPECT_TRUE(isWhole) << got << " is reported restored but is not whole";
                EXPECT_EQ(s.st_mtim.tv_sec, restored.st_mtim.tv_sec) << got << " is reported restored without its time";
            }
        }
    }
};

TEST_P(FaultTable, EachFailingCallLeavesEveryNameWholeOrOlderTellsTheTruthAndARerunFinishes) {
    if (geteuid() != 0) GTEST_SKIP() << "the sample tree has devices and other owners, which need root";
    if (std::string(FSR_SANITIZE_BUILD) == "thread") GTEST_SKIP() << "the table runs in the other builds";
    // One entry a call and a configuration, so that each stays short on a busy machine.
    const char* call = std::get<0>(GetParam()).name;
    const Config& cfg = std::get<1>(GetParam());
    int round = 0;
    {
        // How many such calls a whole job makes below its destination.
        const std::string counted = at("count") + std::to_string(round++);
        jobAreas.push_back(counted);
        plantOlder(counted);
        Injected c = run(cfg, counted, call, kFaults[0], 0);
        ASSERT_EQ(0, c.run.status) << E2E_EXPLAIN(c.run);
        ASSERT_GE(c.calls, 0) << "the injector was not loaded";
        ASSERT_GT(c.calls, 0) << call << " is never called below the destination";
        for (const Fault& f : kFaults) {
            std::set<long> nths{1, (c.calls + 1) / 2, c.calls};
            for (long nth : nths) {
                SCOPED_TRACE(std::string(f.what) + " at " + call + " " + std::to_string(nth) + " of " +
                             std::to_string(c.calls));
                const std::string dest = at("out") + std::to_string(round++);
                jobAreas.push_back(dest);
                plantOlder(dest);
                Injected r = run(cfg, dest, call, f, nth);
                EXPECT_GE(r.injected, 1) << "the fault never came: " << E2E_EXPLAIN(r.run);
                // An exit status of its own (no signal, no hang), and no sanitizer report.
                EXPECT_TRUE(r.run.status >= 0 && r.run.status <= 2) << E2E_EXPLAIN(r.run);
                EXPECT_EQ(std::string::npos, r.run.err.find("Sanitizer")) << r.run.err;
                expectWholeOrOlder(dest);
                // The rerun with the default rule finishes what the fault left.
                Injected again = run(cfg, dest, call, f, 0);
                EXPECT_TRUE(again.run.status == 0) << E2E_EXPLAIN(again.run);
                // Sparse files are restored flat unless the job asks otherwise. A job whose every
                // time change fails can leave no mark on a folder or node it made, which the rerun
                // then takes for newer: only there are modification times left out.
                const bool noTimeAtAll = f.sticky && std::string(call) == "utimens";
                std::vector<std::string> skip{"--skip", "blocks", "--skip", "atime"};
                if (noTimeAtAll) skip.insert(skip.end(), {"--skip", "mtime"});
                ToolRun same = compare(at("src"), dest + "/src", skip);
                EXPECT_EQ(0, same.status) << "after the rerun: " << same.out << same.err;
                for (const std::string& name : folders) {
                    if (noTimeAtAll) continue;
                    struct stat archived {};
                    struct stat now {};
                    ASSERT_EQ(0, ::lstat((at("src") + name).c_str(), &archived));
                    EXPECT_TRUE(::lstat((dest + "/src" + name).c_str(), &now) == 0 && now.st_mtime == archived.st_mtime)
                        << dest << "/src" << name << " (a folder) has not its archived time after the rerun";
                }
                for (const std::string& name : files) {
                    struct stat archived {};
                    struct stat now {};
                    ASSERT_EQ(0, ::lstat(at("src/" + name).c_str(), &archived));
                    EXPECT_TRUE(::lstat((dest + "/src/" + name).c_str(), &now) == 0 &&
                                now.st_mtime == archived.st_mtime)
                        << dest << "/src/" << name << " has not its archived time after the rerun";
                }
                if (HasFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachCall, FaultTable,
                         ::testing::Combine(::testing::ValuesIn(kCalls), ::testing::ValuesIn(kConfigs)),
                         [](const ::testing::TestParamInfo<std::tuple<Call, Config>>& each) {
                             return std::string(std::get<0>(each.param).name) + "_" + std::get<1>(each.param).name;
                         });

}  // namespace
