// Items cut by a fault while they are written: an archive file that ends in the middle of an item,
// a write that fails (EIO, a full disk), a job killed while it writes. Whatever the item, every
// name holds either what it held before or its whole restored file, an item reported restored is
// whole with its archived time, and a rerun with the default overwrite rule restores what the
// fault cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrFd.h"
#include "FsrTestWait.h"
#include "objects/FsrFolderJournal.h"
#include "PipelineBuffer.h"
#include "StreamBuilder.h"

namespace {

constexpr time_t kArchived = 1600000000;  // the source files' time
constexpr time_t kOlder = 1000;           // the older files' time at the destination

enum Fault { kArchiveCut, kWriteEio, kWriteEnospc, kKilled };
struct Case {
    const char* what;
    bool longPath;
    unsigned writers;
    bool smallOne;  // the fault meets a small file (else the big one)
    Fault fault;
    bool indexFree = false;  // through the index-free engine
};
// The cases in groups, each group its own ctest entry, so that the entries run side by side.
struct CaseGroup {
    const char* name;
    std::vector<Case> cases;
};
const CaseGroup kGroups[] = {
    {"IndexedArchiveCut",
     {{"short path, archive cut", false, 0, false, kArchiveCut},
      {"long path, archive cut", true, 0, false, kArchiveCut}}},
    {"IndexedWriteEio",
     {{"short path, write EIO", false, 0, false, kWriteEio}, {"long path, write EIO", true, 0, false, kWriteEio}}},
    {"IndexedFullDiskOrKilled",
     {{"long path, ENOSPC", true, 0, false, kWriteEnospc}, {"long path, killed", true, 0, false, kKilled}}},
    {"IndexedSmallFileFullDisk",
     {{"small file without writers, ENOSPC", false, 0, true, kWriteEnospc},
      {"small file with writers, ENOSPC", false, 3, true, kWriteEnospc}}},
    {"IndexedSmallFileEioOrKilled",
     {{"small file with writers, write EIO", false, 3, true, kWriteEio},
      {"small file with writers, killed", false, 3, true, kKilled}}},
    {"IndexFreeArchiveCutOrEio",
     {{"index-free, archive cut", false, 0, false, kArchiveCut, true},
      {"index-free, write EIO", false, 0, false, kWriteEio, true}}},
    {"IndexFreeFullDiskOrKilled",
     {{"index-free, ENOSPC", false, 0, false, kWriteEnospc, true},
      {"index-free, long path, killed", true, 0, false, kKilled, true}}},
};
// What ctest's list of entries shows for the parameter.
void PrintTo(const CaseGroup& g, std::ostream* os) { *os << g.name; }

// A job run with the preloaded injector: the nth write of data into a file below `under` fails with
// err, and every later one there too, as on a disk that stays bad or full; with hold set (a path
// whose FIFOs .at and .go the test makes) it waits at that write instead. The injector names the
// descriptor written through by the file it holds, wherever it was opened (an unnamed file in the
// folder, a staged name), so that the fault meets the items written there and no others. Another
// family of calls (call) and a fault that only the nth call meets (sticky false) are set the same way.
struct WriteFault {
    std::string under;
    long nth;
    int err;
    std::string report;  // gets "calls N injected M" when the job ends
    std::string hold;
    std::string call = "write";
    bool sticky = true;
};
std::vector<std::string> injectedJob(const std::vector<std::string>& job, const WriteFault& f) {
    std::vector<std::string> env = E2eWithInjector(
        {"FSR_FAULT_CALL=" + f.call, "FSR_FAULT_UNDER=" + f.under, "FSR_FAULT_NTH=" + std::to_string(f.nth),
         "FSR_FAULT_ERRNO=" + std::to_string(f.err),
         "FSR_FAULT_STICKY=" + std::string(f.hold.empty() && f.sticky ? "1" : "0"), "FSR_FAULT_REPORT=" + f.report});
    if (!f.hold.empty()) env.push_back("FSR_FAULT_HOLD=" + f.hold);
    env.push_back(E2eToolPath("fsr-restore"));
    env.insert(env.end(), job.begin(), job.end());
    return env;
}
// How many calls the injector failed (or held) in the job that wrote report; -1 without a report.
long injectedCalls(const std::string& report) {
    long calls = 0, injected = -1;
    return std::sscanf(E2eReadFile(report).c_str(), "calls %ld injected %ld", &calls, &injected) == 2 ? injected : -1;
}
// Starts the job (injectedJob's, with hold), kills it once the injector holds the write, and reaps
// it. False when the job ended before it came to that write.
bool killedAtHeldWrite(const std::vector<std::string>& env, const std::string& hold, const std::string& out) {
    const std::string heldAt = hold + ".at";
    if (::mkfifo(heldAt.c_str(), 0600) != 0 || ::mkfifo((hold + ".go").c_str(), 0600) != 0) return false;
    // Open before the job starts, so that neither side waits for the other's open.
    FsrFd held(::open(heldAt.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const pid_t pid = E2eStartProgram("/usr/bin/env", env, out);
    if (pid <= 0) return false;
    FsrFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool came = false;
    struct pollfd p[2] = {{held.fd, POLLIN, 0}, {ended.fd, POLLIN, 0}};
    int n = -1;
    if (held.fd >= 0 && ended.fd >= 0) {
        // The bound is a safety net against a hang, not the way the wait ends.
        do n = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kFsrHangBound).count()));
        while (n < 0 && errno == EINTR);
    }
    char b = 0;
    came = n > 0 && (p[0].revents & POLLIN) && ::read(held.fd, &b, 1) == 1;
    ::kill(pid, SIGKILL);
    E2eWait(pid, 300);
    return came;
}

class CutItems : public E2eRestore, public ::testing::WithParamInterface<CaseGroup> {
protected:
    std::vector<std::string> names;  // relative to src

    void writeFile(const std::string& rel, const std::string& content) {
        std::ofstream(at("src/" + rel), std::ios::binary) << content;
        const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/" + rel).c_str(), ts, 0));
        names.push_back(rel);
    }
    // One file of 2 MiB in b and a dozen small ones in s: a fault is aimed at the one or the others
    // by the folder their data is written in.
    void makeSource() {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("src/b").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("src/s").c_str(), 0755));
        std::string big(2u << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i / 4093) % 26);
        writeFile("b/big", big);
        for (int i = 0; i < 12; ++i)
            writeFile("s/f" + std::to_string(i), std::string(3000, static_cast<char>('A' + i)));
    }
    // Every name below dest/src holds an older file of the user's.
    void plantOlder(const std::string& dest) {
        std::error_code ec;
        for (const char* f : {"/src/b", "/src/s"}) std::filesystem::create_directories(dest + f, ec);
        for (const std::string& n : names) ASSERT_TRUE(E2eWriteWithTime(dest + "/src/" + n, "older " + n, kOlder));
    }
};

TEST_P(CutItems, EveryNameHoldsItsOlderOrItsWholeFileAndARerunRestoresWhatWasCut) {
    if (geteuid() != 0) GTEST_SKIP() << "the cases plant owners and need root";
    // A killed job's folders are known to the rerun through the agent's folder.
    useAgentFolder();
    const std::vector<Case>& cases = GetParam().cases;
    bool indexed = false, indexFree = false;
    for (const Case& c : cases) (c.indexFree ? indexFree : indexed) = true;
    makeSource();
    if (indexed) pack({at("src")});
    // The same tree interleaved in two chunks for the index-free engine, in a store of its own
    // that takes the store's place for the engine's rows; the big file's data spans both chunks.
    ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
    if (indexFree) {
        ToolRun packed =
            E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
    }
    const std::string afile = at("store/afile_1.fsra");
    const std::string whole = E2eReadFile(afile);
    const std::string chunk = at("store/afile_2.fsra");  // the first chunk, once the stores swapped
    const std::string wholeChunk = E2eReadFile(at("istore/afile_2.fsra"));
    // A destination whose items' paths are longer than 1,024 bytes.
    std::string longDest = at("long");
    for (int i = 0; i < 5; ++i) longDest += "/" + std::string(220, static_cast<char>('k' + i));

    // What the test itself changes between the jobs: the archive file, the settings, the
    // injector's reports and holds, the destinations and the long one's folders.
    ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
    jobAreas = {at("store"), at("istore"), at("plain"), at("settings"), at("reports"), at("long"), at("agent")};
    for (size_t i = 0; i < cases.size(); ++i) jobAreas.push_back(at("out") + std::to_string(i));
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useWriters(c.writers);
        const std::string dest = (c.longPath ? longDest : at("out")) + std::to_string(round++);
        std::vector<std::string> args = {"--dest", dest, "--source", at("src") + ":2", "--overwrite", "always"};
        const std::string& file = c.indexFree ? chunk : afile;
        const std::string& fileWhole = c.indexFree ? wholeChunk : whole;
        if (c.indexFree) {
            args.insert(args.begin(), "--index-free");
            ASSERT_EQ(0, ::rename(at("store").c_str(), at("plain").c_str()));
            ASSERT_EQ(0, ::rename(at("istore").c_str(), at("store").c_str()));
        }
        // The stores go back to their places whatever the row's outcome.
        struct StoresBack {
            bool swapped;
            std::string store, istore, plain;
            ~StoresBack() {
                if (!swapped) return;
                (void)::rename(store.c_str(), istore.c_str());
                (void)::rename(plain.c_str(), store.c_str());
            }
        } back{c.indexFree, at("store"), at("istore"), at("plain")};
        std::ofstream(file, std::ios::binary | std::ios::trunc) << fileWhole;
        ToolRun r;
        if (c.fault == kArchiveCut) {
            // The archive file ends in the middle of the big file's data.
            plantOlder(dest);
            ASSERT_EQ(0, ::truncate(file.c_str(), static_cast<off_t>(fileWhole.size() / 2)));
            r = restore(args);
        } else {
            // The fault meets the big file inside its data (at its third write, with some of it
            // written) or the small files once a few are whole (at the fourth write among them).
            plantOlder(dest);
            const std::string report = at("reports/" + std::to_string(round));
            WriteFault f{dest + (c.smallOne ? "/src/s" : "/src/b"), c.smallOne ? 4 : 3,
                         c.fault == kWriteEio ? EIO : ENOSPC, report, ""};
            if (c.fault == kKilled) {
                f.hold = at("reports/hold" + std::to_string(round));
                const std::string out = at("reports/out" + std::to_string(round));
                ASSERT_TRUE(killedAtHeldWrite(injectedJob(restoreArgs(args), f), f.hold, out))
                    << "the job never came to the write it is killed at\n"
                    << E2eReadFile(out) << E2eReadFile(out + ".err") << "\n--- engine log ---\n"
                    << lastLog();
                expectBystandersUnchanged();
            } else {
                r = E2eRunProgram("/usr/bin/env", injectedJob(restoreArgs(args), f), 600);
                expectBystandersUnchanged();
                EXPECT_GE(injectedCalls(report), 1) << "no write below " << f.under << " failed\n" << E2E_EXPLAIN(r);
            }
        }
        EXPECT_NE(0, r.status) << "the fault did not reach the job\n" << E2E_EXPLAIN(r);
        if (r.status == 0) continue;
        const auto lines = lastResults();
        size_t cut = 0;
        for (const std::string& n : names) {
            const std::string p = dest + "/src/" + n;
            const std::string now = E2eReadFile(p);
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                ADD_FAILURE() << n << " is gone: its older file was lost";
                ++cut;
                continue;
            }
            const bool isNew = now == E2eReadFile(at("src/" + n));
            const bool isOld = now == "older " + n;
            EXPECT_TRUE(isNew || isOld) << n << " holds neither its older nor its whole restored file (" << now.size()
                                        << " bytes)";
            if (isNew) {
                EXPECT_EQ(kArchived, st.st_mtime) << n;
            }
            if (isOld) {
                EXPECT_EQ(kOlder, st.st_mtime) << n << " keeps its older content under another time";
            }
            auto it = lines.find(p);
            const bool reported = it != lines.end() && E2eRestoredStatus(it->second);
            EXPECT_TRUE(isNew || !reported) << n << " reported restored";
            if (!isNew) ++cut;
        }
        EXPECT_GT(cut, 0u) << "the fault cut no item";
        // The rerun, with the default overwrite rule, finds every cut item older than its archived one.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << fileWhole;
        useWriters(c.writers);
        std::vector<std::string> again = {"--dest", dest, "--source", at("src") + ":2"};
        if (c.indexFree) again.insert(again.begin(), "--index-free");
        ToolRun rerun = restore(again, false);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        for (const std::string& n : names) {
            const std::string p = dest + "/src/" + n;
            EXPECT_TRUE(E2eReadFile(p) == E2eReadFile(at("src/" + n))) << n << " not restored by the rerun";
            struct stat st {};
            EXPECT_EQ(0, ::lstat(p.c_str(), &st));
            EXPECT_EQ(kArchived, st.st_mtime) << n;
        }
        // The folders a killed job took get their archived times from the rerun: src and the folder
        // it was killed in (the other only where the job got that far; else it is the user's, and
        // newer).
        for (const std::string f : {"", c.smallOne ? "/s" : "/b"}) {
            if (c.fault != kKilled) break;
            struct stat want {
            }, got{};
            EXPECT_EQ(0, ::lstat(at("src" + f).c_str(), &want));
            EXPECT_EQ(0, ::lstat((dest + "/src" + f).c_str(), &got));
            EXPECT_EQ(want.st_mtime, got.st_mtime) << "folder src" << f << E2E_EXPLAIN(rerun);
        }
    }
}

// The first name of a hard-link group meets a full disk while its data is written: the job ends
// as a failure on its own (no signal), says the disk is full, and no name of the group is reported
// restored unless it holds the whole file; on both engines, with and without writers. The older
// file at the first name is kept.
class HardLinkGroupOnAFullDisk : public E2eRestore {};

TEST_F(HardLinkGroupOnAFullDisk, EndsTheJobAndReportsNoNameOfTheGroupRestored) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::string big(12u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i / 4093) % 26);
    std::ofstream(at("src/a"), std::ios::binary) << big;
    ASSERT_EQ(0, ::link(at("src/a").c_str(), at("src/b").c_str()));
    std::ofstream(at("src/c")) << "small";
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
    ToolRun packed = E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
    ASSERT_EQ(0, packed.status) << packed.out << packed.err;
    jobAreas = {at("store"), at("istore"), at("plain")};
    int round = 0;
    for (bool indexFree : {false, true}) {
        for (unsigned writers : kWriterCounts) {
            SCOPED_TRACE(std::string(indexFree ? "index-free" : "indexed") + ", " + writersTrace(writers));
            const std::string rel = "full" + std::to_string(round++);
            ASSERT_TRUE(mountTmpfs(rel, "7m")) << "cannot mount a tmpfs";
            ASSERT_EQ(0, ::mkdir(at(rel + "/src").c_str(), 0755));
            ASSERT_TRUE(E2eWriteWithTime(at(rel + "/src/a"), "older a", kOlder));
            useWriters(writers);
            std::vector<std::string> args = {"--dest", at(rel), "--source", at("src") + ":2", "--overwrite", "always"};
            if (indexFree) {
                args.insert(args.begin(), "--index-free");
                ASSERT_EQ(0, ::rename(at("store").c_str(), at("plain").c_str()));
                ASSERT_EQ(0, ::rename(at("istore").c_str(), at("store").c_str()));
            }
            ToolRun r = restore(args, false);
            if (indexFree) {
                ASSERT_EQ(0, ::rename(at("store").c_str(), at("istore").c_str()));
                ASSERT_EQ(0, ::rename(at("plain").c_str(), at("store").c_str()));
            }
            EXPECT_EQ(2, r.status) << "the job did not end as a failure by its own means\n" << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("The destination file system is full.")) << r.out;
            const auto lines = lastResults();
            for (const char* name : {"a", "b"}) {
                const std::string p = at(rel + "/src/" + name);
                auto it = lines.find(p);
                const bool reported = it != lines.end() && E2eRestoredStatus(it->second);
                EXPECT_TRUE(!reported || E2eReadFile(p) == big) << name << " reported restored without its file";
            }
            EXPECT_EQ("older a", E2eReadFile(at(rel + "/src/a"))) << "the older file at the first name was lost";
        }
    }
}

// The folders of a job that did not reach its end. A tree of three folders (a, b, c) whose
// destination already holds src and b, newer than the archive (kept); the job makes a and c.
// Whatever ended the job, a rerun with the default rule finishes every item, every folder the jobs
// made has its archived times, a kept folder has the times it had before the jobs wrote in it, the
// owner's changes to a folder stay, and nothing is left in the destination or the agent's folder
// but what is named.
class InterruptedJobFolders : public E2eRestore {
protected:
    static constexpr time_t kUser = kArchived + 5000;  // the kept folders' own time
    static constexpr int kFiles = 20;                  // in each folder
    static constexpr unsigned kHoldAfter = 50;         // items: a and b done, inside c

    enum End { kStopped, kFullDisk, kKilled };
    struct Row {
        const char* what;
        End end;
        unsigned writers;
        const char* rerunPolicy = nullptr;  // the rerun's --overwrite (default rule when null)
        bool ownerChanges = false;          // the owner's chmod and ACL entry on a before the rerun
        bool sharedAgentFolder = false;     // another job's records beside the killed one's
    };

    void makeSource() {
        for (const char* f : {"src", "src/a", "src/b", "src/c"}) ASSERT_EQ(0, ::mkdir(at(f).c_str(), 0755));
        for (const char* f : {"a", "b", "c"})
            for (int i = 0; i < kFiles; ++i)
                ASSERT_TRUE(
                    E2eWriteWithTime(at("src/") + f + "/f" + std::to_string(i), std::string(2000, *f), kArchived));
        for (const char* f : {"src/a", "src/b", "src/c", "src"}) setTime(at(f), kArchived);
    }
    static void setTime(const std::string& path, time_t t) {
        const struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
    }
    static time_t mtimeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : time_t(-1);
    }
    // The user's kept folders at dest: src and src/b, newer than the archive.
    void plantKept(const std::string& dest) {
        ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dest + "/src/b").c_str(), 0755));
        setTime(dest + "/src/b", kUser);
        setTime(dest + "/src", kUser);
    }
    // The folders the job made have their archived times, the kept ones their own.
    void expectFolderTimes(const std::string& dest, bool aIsTheOwners) {
        EXPECT_EQ(kUser, mtimeOf(dest + "/src")) << "the kept folder src";
        EXPECT_EQ(kUser, mtimeOf(dest + "/src/b")) << "the kept folder b";
        for (const char* f : {"a", "c"}) {
            if ((aIsTheOwners && *f == 'a') || ::access((dest + "/src/" + f).c_str(), F_OK) != 0) continue;
            EXPECT_EQ(kArchived, mtimeOf(dest + "/src/" + f)) << "the job's folder " << f;
        }
    }
    void expectEveryFileRestored(const std::string& dest) {
        for (const char* f : {"a", "b", "c"})
            for (int i = 0; i < kFiles; ++i) {
                const std::string rel = std::string("/src/") + f + "/f" + std::to_string(i);
                EXPECT_TRUE(E2eReadFile(dest + rel) == E2eReadFile(at(rel.substr(1)))) << rel << " not restored";
                EXPECT_EQ(kArchived, mtimeOf(dest + rel)) << rel;
            }
    }
    // Names below root that a job left behind (staged or set-aside files).
    static std::vector<std::string> leftoversBelow(const std::string& root) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
            if (e.path().filename().string().find(".fsr-") != std::string::npos) found.push_back(e.path().string());
        return found;
    }
    static std::vector<std::string> namesIn(const std::string& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The owner's own changes to folder a: no other access, and an ACL entry for another user.
    static void ownerChanges(const std::string& folder) {
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
        acl_t acl = acl_from_text("u::rwx,u:65534:r-x,g::---,m::r-x,o::---");
        ASSERT_NE(nullptr, acl);
        const int rc = acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl);
        acl_free(acl);
        ASSERT_EQ(0, rc) << "cannot set an ACL on " << folder;
    }
    static void expectOwnerChangesKept(const std::string& folder) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
        EXPECT_EQ(0u, st.st_mode & 007) << "the owner's mode of " << folder << " was reverted";
        acl_t acl = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
        ASSERT_NE(nullptr, acl);
        char* text = acl_to_text(acl, nullptr);
        const std::string got = text ? text : "";
        acl_free(text);
        acl_free(acl);
        EXPECT_TRUE(got.find("user:65534:r-x") != std::string::npos || got.find("user:nobody:r-x") != std::string::npos)
            << "the owner's ACL entry is gone: " << got;
    }
    // Waits until a change made now gets a change time past every time the killed job's records
    // vouch for. The file system stamps changes with a coarse clock and the record with a fine one,
    // so a change made within the same tick as the job's last write would pass for the job's own;
    // an owner comes later than that. The probe is the test's own file.
    void awaitClockPastRecords(const std::string& records) {
        int64_t last = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
            std::vector<FsrFolderJournal::Record> recs;
            if (!FsrFolderJournal::parse(E2eReadFile(e.path().string()), recs)) continue;
            for (const auto& r : recs)
                if (!(r.flags & (FsrFolderJournal::kTree | FsrFolderJournal::kTreePath)))
                    last = std::max(last, r.stampNs);
        }
        const std::string probe = at("clock.probe");
        for (long tries = 0; tries < 100000000L; ++tries) {
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, probe.c_str(), nullptr, AT_SYMLINK_NOFOLLOW)) << probe;
            struct stat st {};
            ASSERT_EQ(0, ::lstat(probe.c_str(), &st));
            if (static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec > last) return;
        }
        FAIL() << "the file system's clock never passed the killed job's records";
    }
    // The killed job's record of folder (none while false): its flags, or -1 when no record names it.
    static long recordFlagsOf(const std::string& records, const std::string& folder) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return -1;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
            std::vector<FsrFolderJournal::Record> recs;
            if (!FsrFolderJournal::parse(E2eReadFile(e.path().string()), recs)) continue;
            for (const auto& r : recs)
                if (!(r.flags & (FsrFolderJournal::kTree | FsrFolderJournal::kTreePath)) &&
                    r.dev == static_cast<uint64_t>(st.st_dev) && r.ino == static_cast<uint64_t>(st.st_ino))
                    return static_cast<long>(r.flags);
        }
        return -1;
    }
    // Waits until the held job has left folder for good (its record no longer marks it as being
    // written in: the files it held for a batch took their names), so that what the owner changes
    // there after the kill is his.
    void awaitFolderLeft(const std::string& records, const std::string& folder) {
        for (int i = 0; i < 6000; ++i) {
            const long flags = recordFlagsOf(records, folder);
            if (flags >= 0 && !(flags & FsrFolderJournal::kBusy)) return;
            struct pollfd none {};
            ::poll(&none, 0, 20);
        }
        FAIL() << "the held job never left " << folder;
    }
    // A job started in the background, held and then signalled; its exit status.
    int signalledJob(const std::vector<std::string>& args, int sig, const std::function<void()>& whileHeld = {}) {
        holdStreamAfter(kHoldAfter);
        const pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), restoreArgs(args), at("host.out"));
        EXPECT_GT(pid, 0);
        if (pid <= 0) return -1;
        EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
        holdStreamAfter(0);
        if (whileHeld) whileHeld();
        EXPECT_EQ(0, ::kill(pid, sig));
        const int status = E2eWait(pid, 300);
        expectBystandersUnchanged({at("host.out"), at("host.out.err")});
        return status;
    }

    void runRow(const Row& row) {
        // The test's own files: the settings it changes while a job holds, the held job's output,
        // the destination of a job beside it.
        for (const char* f : {"host.out", "host.out.err", "clock.probe"}) std::ofstream(at(f)).flush();
        ASSERT_EQ(0, ::mkdir(at("other").c_str(), 0755));
        jobAreas.insert(jobAreas.end(),
                        {at("settings"), at("host.out"), at("host.out.err"), at("other"), at("clock.probe")});
        useWriters(row.writers);
        if (row.end == kKilled) useAgentFolder();
        makeSource();
        pack({at("src")});
        std::string dest = at("out");
        std::string filler;
        if (row.end == kFullDisk) {
            ASSERT_TRUE(mountTmpfs("full", "1m")) << "cannot mount a tmpfs";
            dest = at("full");
            // Another program leaves room for about half the files.
            filler = dest + "/filler";
            struct statvfs vfs {};
            ASSERT_EQ(0, ::statvfs(dest.c_str(), &vfs));
            const unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
            std::ofstream(filler) << std::string(room - (30u << 12), 'x');
        } else {
            ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        }
        plantKept(dest);
        const std::string records = at("agent/RestoreRestart/Folders");
        std::string liveRecord;
        const std::vector<std::string> args = {"--dest", dest, "--source", at("src") + ":2"};
        if (row.end == kStopped) {
            EXPECT_EQ(2, signalledJob(args, SIGTERM)) << E2eReadFile(at("host.out")) << lastLog();
        } else if (row.end == kFullDisk) {
            ToolRun r = restore(args, false);
            EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("The destination file system is full.")) << r.out;
        } else {
            if (row.sharedAgentFolder) {
                ASSERT_EQ(0, ::mkdir(at("agent").c_str(), 0700));
                ASSERT_EQ(0, ::mkdir(at("agent/RestoreRestart").c_str(), 0700));
                ASSERT_EQ(0, ::mkdir(records.c_str(), 0700));
                // A job being started beside these: its record made, not yet locked (this
                // process lives, and stands for it).
                liveRecord = "folders." + std::to_string(::getpid()) + ".0123456789abcdef";
                ASSERT_EQ(0, ::close(::open((records + "/" + liveRecord).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)));
            }
            const auto besideIt = [&] {
                if (!row.sharedAgentFolder) return;
                // Another job runs whole beside the held one, into a tree of its own.
                ToolRun other = restore({"--dest", at("other"), "--source", at("src") + ":2"});
                EXPECT_EQ(0, other.status) << E2E_EXPLAIN(other);
            };
            signalledJob(args, SIGKILL, [&] {
                if (row.ownerChanges) awaitFolderLeft(records, dest + "/src/a");
                besideIt();
            });
            if (row.ownerChanges) {
                awaitClockPastRecords(records);
                ownerChanges(dest + "/src/a");
            }
        }
        if (row.end != kKilled) {
            // The job reached its end: its folders have their times, the kept ones their own.
            expectFolderTimes(dest, false);
        }
        if (!filler.empty()) {
            ASSERT_EQ(0, ::unlink(filler.c_str()));
        }
        std::vector<std::string> again = args;
        if (row.rerunPolicy) again.insert(again.end(), {"--overwrite", row.rerunPolicy});
        ToolRun rerun = restore(again, false);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        expectEveryFileRestored(dest);
        const bool overwritten = row.rerunPolicy && std::string(row.rerunPolicy) == "always";
        if (row.ownerChanges && !overwritten) expectOwnerChangesKept(dest + "/src/a");
        // A killed job's kept folders lost their own times with the process (nothing outlives it
        // to set them back): its own folders are checked then.
        if (row.end == kKilled) {
            EXPECT_EQ(kArchived, mtimeOf(dest + "/src/c")) << "the killed job's folder c";
            if (!row.ownerChanges) {
                EXPECT_EQ(kArchived, mtimeOf(dest + "/src/a")) << "the killed job's folder a";
            }
        } else {
            expectFolderTimes(dest, false);
        }
        EXPECT_EQ(std::vector<std::string>{}, leftoversBelow(dest));
        if (row.end == kKilled) {
            // The rerun settled the killed job's record: only the live job's is left.
            const std::vector<std::string> left = namesIn(records);
            EXPECT_EQ(liveRecord.empty() ? std::vector<std::string>{} : std::vector<std::string>{liveRecord}, left);
        }
    }
};

TEST_F(InterruptedJobFolders, AStoppedOrFailedJobGivesItsFoldersTheirTimesAndTheKeptOnesBackTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system in a namespace of its own needs root";
    const Row rows[] = {
        {"stopped by SIGTERM, without writers", kStopped, 0},
        {"stopped by SIGTERM, with writers", kStopped, 3},
        {"full disk, without writers", kFullDisk, 0},
        {"full disk, with writers", kFullDisk, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        inPrivateMounts([&] { runRow(row); });
    }
}

TEST_F(InterruptedJobFolders, AKilledJobsRerunKeepsTheOwnersChangesAndSettlesItsRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "the owner's ACL entry names another user; a namespace of its own needs root";
    const Row rows[] = {
        {"killed, owner's chmod and ACL, default rerun", kKilled, 0, nullptr, true},
        {"killed, owner's chmod and ACL, default rerun, with writers", kKilled, 3, nullptr, true},
        {"killed, owner's chmod and ACL, rerun never", kKilled, 0, "never", true},
        {"killed, rerun always", kKilled, 3, "always"},
        {"killed beside other jobs sharing the agent folder", kKilled, 0, nullptr, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        inPrivateMounts([&] { runRow(row); });
    }
}

// A folder the job writes in before its own item comes: the later name of a hard-link group
// (src/z/y, its first name src/a/x) is linked into src/z when the group is restored, and src/z's
// item comes only after the ten files of src/b. Whether the job made src/z or found it older than
// the archive, a job that reaches its end gives it its archived owner, mode and times; a job that
// ends before its item came (a stop, a kill with the agent's folder) leaves it so that a rerun
// with the default rule does.
class FolderWrittenBeforeItsItem : public E2eRestore {
protected:
    static constexpr uid_t kOwner = 4321;
    static constexpr mode_t kMode = 0751;

    enum End { kWhole, kStopped, kKilled };
    struct Row {
        const char* what;
        End end;
        bool found;  // src and src/z are at the destination, older than the archive
        unsigned writers;
    };

    void makeSource() {
        for (const char* f : {"src", "src/a", "src/b", "src/z"}) ASSERT_EQ(0, ::mkdir(at(f).c_str(), 0755));
        ASSERT_TRUE(E2eWriteWithTime(at("src/a/x"), "one file, two names", kArchived));
        ASSERT_EQ(0, ::link(at("src/a/x").c_str(), at("src/z/y").c_str()));
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(E2eWriteWithTime(at("src/b/f" + std::to_string(i)), std::string(3000, 'b'), kArchived));
        ASSERT_EQ(0, ::chown(at("src/z").c_str(), kOwner, kOwner));
        ASSERT_EQ(0, ::chmod(at("src/z").c_str(), kMode));
        for (const char* f : {"src/a", "src/b", "src/z", "src"}) {
            const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(f).c_str(), ts, AT_SYMLINK_NOFOLLOW)) << f;
        }
    }
    static struct stat statOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        return st;
    }
    void expectRestored(const std::string& dest) {
        const struct stat z = statOf(dest + "/src/z");
        EXPECT_EQ(kArchived, z.st_mtime) << "src/z has not its archived time";
        EXPECT_EQ(kOwner, z.st_uid) << "src/z has not its archived owner";
        EXPECT_EQ(kMode, z.st_mode & 07777) << "src/z has not its archived mode";
        const struct stat x = statOf(dest + "/src/a/x"), y = statOf(dest + "/src/z/y");
        EXPECT_TRUE(x.st_ino == y.st_ino && x.st_dev == y.st_dev) << "the group's names are not one file";
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(kArchived, statOf(dest + "/src/b/f" + std::to_string(i)).st_mtime) << "src/b/f" << i;
    }

    void runRow(const Row& row) {
        for (const char* f : {"host.out", "host.out.err"}) std::ofstream(at(f)).flush();
        jobAreas.insert(jobAreas.end(), {at("settings"), at("host.out"), at("host.out.err")});
        useWriters(row.writers);
        if (row.end == kKilled) useAgentFolder();
        makeSource();
        ASSERT_FALSE(HasFatalFailure());
        pack({at("src")});
        const std::string dest = at("out");
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        if (row.found) {
            for (const char* f : {"/src", "/src/z"}) ASSERT_EQ(0, ::mkdir((dest + f).c_str(), 0700));
            for (const char* f : {"/src/z", "/src"}) {
                const struct timespec ts[2] = {{kOlder, 0}, {kOlder, 0}};
                ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dest + f).c_str(), ts, AT_SYMLINK_NOFOLLOW)) << f;
            }
        }
        const std::vector<std::string> args = {"--dest", dest, "--source", at("src") + ":2"};
        if (row.end == kWhole) {
            ToolRun r = restore(args, false);
            ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
            expectRestored(dest);
            return;
        }
        // Held inside src/b, after the group (and src/z/y) but before src/z's item.
        holdStreamAfter(8);
        const pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), restoreArgs(args, false), at("host.out"));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(awaitHold(pid)) << "the job's stream never held";
        holdStreamAfter(0);
        ASSERT_EQ(0, ::access((dest + "/src/z/y").c_str(), F_OK)) << "the later name is not linked yet";
        ASSERT_EQ(0, ::kill(pid, row.end == kKilled ? SIGKILL : SIGTERM));
        const int status = E2eWait(pid, 300);
        expectBystandersUnchanged({at("host.out"), at("host.out.err")});
        if (row.end == kStopped) {
            EXPECT_EQ(2, status) << E2eReadFile(at("host.out")) << lastLog();
            // What the stopped job wrote src/z in does not make it the user's newer work.
            EXPECT_EQ(row.found ? kOlder : 0, statOf(dest + "/src/z").st_mtime) << "src/z after the stop";
        }
        ToolRun rerun = restore(args, false);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        expectRestored(dest);
    }
};

TEST_F(FolderWrittenBeforeItsItem, GetsItsArchivedOwnerModeAndTimesFromTheJobOrItsRerun) {
    if (geteuid() != 0) GTEST_SKIP() << "the folder's archived owner is another user";
    const Row rows[] = {
        {"whole job, found older", kWhole, true, 0},
        {"whole job, found older, with writers", kWhole, true, 3},
        {"stopped, made by the job", kStopped, false, 0},
        {"stopped, found older", kStopped, true, 0},
        {"stopped, found older, with writers", kStopped, true, 3},
        {"killed, made by the job", kKilled, false, 0},
        {"killed, made by the job, with writers", kKilled, false, 3},
        {"killed, found older", kKilled, true, 0},
        {"killed, found older, with writers", kKilled, true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        inPrivateMounts([&] { runRow(row); });
    }
}

// A FIFO whose item is cut (its archive file ends inside it) makes nothing: the user's older file
// at its name stays as it was, the item has one line, which does not say restored, and a rerun
// with the default rule makes the FIFO whole (its owner, mode and time) with nothing beside it.
class CutNodeItem : public E2eRestore {
protected:
    static constexpr uid_t kOwner = 4321;
    static std::vector<std::string> hiddenIn(const std::string& folder) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind(".fsr-", 0) == 0) found.push_back(e.path().filename().string());
        return found;
    }
    // How many lines of the last job's results name path.
    size_t linesOf(const std::string& path) const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(results, ec)) {
            if (e.path().filename() != "RestoreResults.txt") continue;
            std::istringstream in(E2eReadFile(e.path().string()));
            for (std::string line; std::getline(in, line);)
                if (line.find(" " + path + "  ") != std::string::npos) ++n;
        }
        return n;
    }
};

TEST_F(CutNodeItem, LeavesTheOlderFileAtItsNameAndTheRerunMakesItWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "the FIFO is another user's";
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_TRUE(E2eWriteWithTime(at("src/a"), "before the FIFO", kArchived));
    ASSERT_EQ(0, ::mkfifo(at("src/z").c_str(), 0600));
    ASSERT_EQ(0, ::chown(at("src/z").c_str(), kOwner, kOwner));
    const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/z").c_str(), ts, 0));
    pack({at("src")});
    const std::string afile = at("store/afile_1.fsra");
    const std::string whole = E2eReadFile(afile);
    jobAreas = {at("store")};
    // The archive file cut ever shorter from its end until the FIFO's item is cut: the FIFO is
    // its last item.
    bool reached = false;
    for (size_t cut = 16; cut < 1024 && !reached; cut += 16) {
        SCOPED_TRACE("the archive file cut by " + std::to_string(cut) + " bytes");
        const std::string dest = at("out" + std::to_string(cut));
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
        const std::string z = dest + "/src/z";
        ASSERT_TRUE(E2eWriteWithTime(z, "the user's older file", kOlder));
        struct stat older {};
        ASSERT_EQ(0, ::lstat(z.c_str(), &older));
        std::ofstream(afile, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - cut);
        const std::vector<std::string> args = {"--dest", dest, "--source", at("src") + ":2"};
        const ToolRun r = restore(args, false);
        const auto lines = lastResults();
        if (lines.count(z) && E2eRestoredStatus(lines.at(z))) continue;  // not cut yet
        reached = true;
        EXPECT_NE(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(1u, linesOf(z)) << E2E_EXPLAIN(r);
        struct stat now {};
        ASSERT_EQ(0, ::lstat(z.c_str(), &now)) << "the user's older file is gone\n" << E2E_EXPLAIN(r);
        ASSERT_TRUE(S_ISREG(now.st_mode)) << "the cut item replaced the user's older file\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(older.st_ino, now.st_ino);
        EXPECT_EQ("the user's older file", E2eReadFile(z));
        EXPECT_EQ(kOlder, now.st_mtime);
        EXPECT_EQ(std::vector<std::string>{}, hiddenIn(dest + "/src"));

        std::ofstream(afile, std::ios::binary | std::ios::trunc) << whole;
        const ToolRun rerun = restore(args, false);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        ASSERT_EQ(0, ::lstat(z.c_str(), &now));
        EXPECT_TRUE(S_ISFIFO(now.st_mode)) << E2E_EXPLAIN(rerun);
        EXPECT_EQ(kOwner, now.st_uid);
        EXPECT_EQ(0600u, now.st_mode & 07777);
        EXPECT_EQ(kArchived, now.st_mtime);
        EXPECT_EQ(1u, linesOf(z));
        EXPECT_EQ("before the FIFO", E2eReadFile(dest + "/src/a"));
        EXPECT_EQ(std::vector<std::string>{}, hiddenIn(dest + "/src"));
    }
    EXPECT_TRUE(reached) << "no cut reached the FIFO's item";
}

// A FIFO whose end never came, where it replaces the user's older file, and an older file after
// it: the stream of the FIFO's item ends where the next item begins, so that item comes once, by
// its own seek. It has one line and is counted once; the FIFO's line says it failed.
TEST_F(CutNodeItem, TheItemAfterACutFifoHasOneLineAndIsCountedOnce) {
    StreamBuilder s(1);
    s.item("/src").header(StreamBuilder::fileHeader("/src", S_IFDIR | 0755)).eof();
    s.item("/src/m").header(StreamBuilder::fileHeader("/src/m", S_IFIFO | 0640));
    s.regularFile("/src/z", "archived z\n");
    s.closeAfile();
    std::string why;
    ASSERT_TRUE(s.writeStore(at("store"), &why)) << why;
    const std::string dest = at("dest");
    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
    ASSERT_TRUE(E2eWriteWithTime(dest + "/src/m", "the user's older file", kOlder));
    ASSERT_TRUE(E2eWriteWithTime(dest + "/src/z", "the user's older z", kOlder));
    const ToolRun r = restore({"--dest", dest, "--source", "/src:0"}, false);
    EXPECT_NE(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(1u, linesOf(dest + "/src/z")) << E2E_EXPLAIN(r);
    EXPECT_EQ(1u, linesOf(dest + "/src/m")) << E2E_EXPLAIN(r);
    const auto lines = lastResults();
    ASSERT_TRUE(lines.count(dest + "/src/z")) << E2E_EXPLAIN(r);
    EXPECT_TRUE(E2eRestoredStatus(lines.at(dest + "/src/z"))) << E2E_EXPLAIN(r);
    EXPECT_EQ("archived z\n", E2eReadFile(dest + "/src/z"));
    EXPECT_EQ("the user's older file", E2eReadFile(dest + "/src/m"));
    // The folder there is newer than the archived one: skipped.
    EXPECT_NE(std::string::npos, r.out.find("  items:     1 restored, 1 skipped, 1 failed")) << E2E_EXPLAIN(r);
}

// A container of an extent-based restore, cut while its extents are written (a full disk or an
// I/O error at an extent's write, a kill while the stream holds inside the second extent), on
// both engines: the container's name keeps the user's older file with its own time (the container
// takes its name only once its last extent is in), no line says the container or an extent of it
// restored, the job ends on its own means (but the killed one), and a rerun with the default
// policy restores the whole container with its archived time.
class CutContainers : public E2eRestore {
protected:
    static constexpr uint32_t kExtent = 65536;
    static constexpr int kExtents = 3;
    static constexpr uint32_t kChunkFile = 100;
    static constexpr uint32_t kMember = 7;
    static std::string extentData(int i) { return std::string(kExtent, static_cast<char>('a' + i)); }
    static std::string whole() {
        std::string all;
        for (int i = 0; i < kExtents; ++i) all += extentData(i);
        return all;
    }
    // The container /src/big.img (its extent count in its index header, its data in its three
    // extents) after a small file, as one archive file of the store (indexFree: as a chunk of an
    // interleaved stream, with its plan).
    static bool writeStore(const std::string& store, bool indexFree) {
        StreamBuilder s(indexFree ? kChunkFile : 1);
        if (indexFree) s.as(kMember);
        s.regularFile("/src/small", "small\n");
        RKFileHeader c = StreamBuilder::fileHeader("/src/big.img", S_IFREG | 0644, uint64_t(kExtent) * kExtents);
        c.h_flags = RKF_CONTAINER_FILE;
        c.h_mtime = kArchived;
        c.h_atime = kArchived;
        s.item("/src/big.img").header(c).indexHeader({{INDEX_META_EXTENT_COUNT, std::to_string(kExtents)}}).eof();
        for (int i = 0; i < kExtents; ++i) {
            const std::string real = "/src/big.img/" + std::to_string(i);
            RKFileHeader e = StreamBuilder::fileHeader("/src/big.img-extent", S_IFREG | 0644, kExtent);
            e.h_flags = RKF_LONG_PATH | RKF_EXTENT;
            e.h_offset = uint64_t(kExtent) * i;
            s.item(real).header(e).indexHeader({{INDEX_META_REAL_PATH, real}}).data(extentData(i)).eof();
        }
        s.as(s.archiveFileId()).closeAfile();
        if (!s.writeTo(store)) return false;
        if (indexFree) std::ofstream(store + "/interleave.plan") << "chunk 1 " << kChunkFile << " " << kMember << "\n";
        return true;
    }
    std::vector<std::string> jobArgs(const std::string& store, const std::string& dest, bool indexFree, bool always) {
        std::vector<std::string> extra{"--dest", dest, "--source", "/src:0"};
        if (always) extra.insert(extra.end(), {"--overwrite", "always"});
        std::vector<std::string> args = restoreArgs(extra);
        args[1] = store;
        if (indexFree) args.push_back("--index-free");
        return args;
    }
};

TEST_F(CutContainers, KeepTheOlderFileAtTheNameAndARerunRestoresThemWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "the cases mount a small file system of their own";
    enum ContainerFault { kFullDisk, kContainerEio, kContainerKilled };
    struct Row {
        const char* what;
        ContainerFault fault;
        bool indexFree;
    } rows[] = {
        {"a full disk at the second extent", kFullDisk, false},
        {"index-free, a full disk at the second extent", kFullDisk, true},
        {"an I/O error at every write of data, the extents' among them", kContainerEio, false},
        {"index-free, an I/O error at every write of data, the extents' among them", kContainerEio, true},
        {"killed inside the second extent", kContainerKilled, false},
        {"index-free, killed inside the second extent", kContainerKilled, true},
    };
    inPrivateMounts([&] {
        useAgentFolder();
        for (bool indexFree : {false, true}) {
            const std::string store = at(indexFree ? "istore" : "mstore");
            ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
            ASSERT_TRUE(writeStore(store, indexFree));
        }
        ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
        // What the jobs and the test change: the stores, the injector's reports, the settings, the
        // destinations.
        jobAreas.insert(jobAreas.end(), {at("mstore"), at("istore"), at("reports"), at("settings")});
        for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) jobAreas.push_back(at("d" + std::to_string(i)));
        int n = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            const std::string rel = "d" + std::to_string(n++);
            // Room for the older file, the small one and one extent, not two.
            if (row.fault == kFullDisk) {
                ASSERT_TRUE(mountTmpfs(rel, "100k")) << "cannot mount a tmpfs";
            } else {
                ASSERT_EQ(0, ::mkdir(at(rel).c_str(), 0755));
            }
            const std::string dest = at(rel), name = dest + "/src/big.img";
            const std::string store = at(row.indexFree ? "istore" : "mstore");
            ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
            ASSERT_TRUE(E2eWriteWithTime(name, "older big", kOlder));
            ToolRun r;
            holdStreamAfter(row.fault == kContainerKilled ? 3 : 0);
            if (row.fault == kFullDisk) {
                r = E2eRunProgram(E2eToolPath("fsr-restore"), jobArgs(store, dest, row.indexFree, true), 600);
            } else if (row.fault == kContainerEio) {
                // Every write of data below the folder fails from the first, the extents' among them.
                const std::string report = at("reports/" + rel);
                r = E2eRunProgram(
                    "/usr/bin/env",
                    injectedJob(jobArgs(store, dest, row.indexFree, true), {dest + "/src", 1, EIO, report, ""}), 600);
                EXPECT_GE(injectedCalls(report), 1) << "no write below the destination failed\n" << E2E_EXPLAIN(r);
            } else {
                const pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), jobArgs(store, dest, row.indexFree, true),
                                                  at(rel + ".out"));
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(awaitHold(pid)) << "the job's stream never held\n" << lastLog();
                ASSERT_EQ(0, ::kill(pid, SIGKILL));
                r.status = E2eWait(pid, 300);
            }
            holdStreamAfter(0);
            expectBystandersUnchanged({at(rel + ".out"), at(rel + ".out.err")});
            if (row.fault == kContainerKilled) {
                EXPECT_EQ(-1, r.status) << "the killed job ended by itself";
            } else {
                EXPECT_NE(-1, r.status) << "the job died by a signal\n" << E2E_EXPLAIN(r);
                EXPECT_NE(0, r.status) << "the fault did not reach the job\n" << E2E_EXPLAIN(r);
            }
            EXPECT_EQ("older big", E2eReadFile(name)) << "the container's name lost the older file\n" << E2E_EXPLAIN(r);
            struct stat st {};
            EXPECT_EQ(0, ::lstat(name.c_str(), &st));
            EXPECT_EQ(kOlder, st.st_mtime) << "the older file's time changed";
            const auto lines = lastResults();
            auto it = lines.find(name);
            EXPECT_TRUE(it == lines.end() || !E2eRestoredStatus(it->second))
                << "a line says the cut container restored\n"
                << E2E_EXPLAIN(r);
            // The rerun, with the default policy, finds the older file and restores the container.
            if (row.fault == kFullDisk) {
                ASSERT_EQ(0, ::mount("tmpfs", dest.c_str(), "tmpfs", MS_REMOUNT, "size=4m"));
            }
            ToolRun again = E2eRunProgram(E2eToolPath("fsr-restore"), jobArgs(store, dest, row.indexFree, false), 600);
            EXPECT_EQ(0, again.status) << E2E_EXPLAIN(again);
            EXPECT_TRUE(E2eReadFile(name) == whole()) << "the rerun did not restore the container whole";
            EXPECT_EQ(0, ::lstat(name.c_str(), &st));
            EXPECT_EQ(kArchived, st.st_mtime);
            EXPECT_EQ("small\n", E2eReadFile(dest + "/src/small"));
            // Nothing the jobs kept apart stays in the folder.
            std::vector<std::string> stray;
            for (const auto& e : std::filesystem::directory_iterator(dest + "/src")) {
                const std::string f = e.path().filename().string();
                if (f != "big.img" && f != "small") stray.push_back(f);
            }
            EXPECT_EQ(std::vector<std::string>{}, stray);
        }
    });
}

// A container killed while its extents are written in another user's folder leaves its staged
// file there, which the rerun (restoring the container from its own header) cannot tell for the
// killed job's and leaves: the container's line names it, as the log does.
TEST_F(CutContainers, AKilledContainersStagedFileInAnotherUsersFolderIsNamedOnTheContainersLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the folder is another user's";
    ASSERT_TRUE(writeStore(at("store"), false));
    jobAreas.push_back(at("settings"));
    const std::string dest = at("out"), name = dest + "/src/big.img";
    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
    ASSERT_EQ(0, ::chown((dest + "/src").c_str(), 4321, 4321));
    ASSERT_TRUE(E2eWriteWithTime(name, "older big", kOlder));
    holdStreamAfter(3);
    const pid_t pid =
        E2eStartProgram(E2eToolPath("fsr-restore"), jobArgs(at("store"), dest, false, true), at("out.killed"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(awaitHold(pid)) << "the job's stream never held\n" << lastLog();
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    E2eWait(pid, 300);
    holdStreamAfter(0);
    expectBystandersUnchanged({at("out.killed"), at("out.killed.err")});
    std::vector<std::string> staged;
    for (const auto& e : std::filesystem::directory_iterator(dest + "/src")) {
        const std::string f = e.path().filename().string();
        if (f.compare(0, 5, ".fsr-") == 0) staged.push_back(dest + "/src/" + f);
    }
    ASSERT_EQ(1u, staged.size()) << "the kill left no staged container";

    ToolRun again = E2eRunProgram(E2eToolPath("fsr-restore"), jobArgs(at("store"), dest, false, false), 600);
    expectBystandersUnchanged();
    EXPECT_TRUE(E2eReadFile(name) == whole()) << "the rerun did not restore the container whole\n"
                                              << E2E_EXPLAIN(again);
    EXPECT_NE(std::string::npos, lastLog().find(staged[0])) << "the log does not name " << staged[0];
    const std::string text =
        E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
    bool named = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t sp = line.find(' ');
        // "<status> <path>[  DATA][  [ why ]]": an extent's line carries its container's path too.
        if (sp == std::string::npos || line.substr(sp + 1, line.find("  ", sp + 1) - sp - 1) != name) continue;
        named = named || line.find(staged[0]) != std::string::npos;
    }
    EXPECT_TRUE(named) << "the container's line does not name " << staged[0] << "\n" << text;
}

// A small container whose owner step fails at a free name (every owner change below the
// destination refused, from the preloaded injector), with and without the small-file writers: it
// takes no name, neither its line nor an extent's says restored, nothing of it stays in its folder,
// and a rerun restores it whole with its owner.
class FailedContainer : public E2eRestore {};
class FailedContainerWriters : public E2eWithWriters<FailedContainer> {};

TEST_P(FailedContainerWriters, TakesNoNameAndNoExtentOfItIsReportedRestored) {
    if (geteuid() != 0) GTEST_SKIP() << "the owner changes are root's";
    constexpr uid_t kOwner = 4321;
    StreamBuilder s(1);
    s.item("/src").header(StreamBuilder::fileHeader("/src", S_IFDIR | 0755)).eof();
    RKFileHeader c = StreamBuilder::fileHeader("/src/big.img", S_IFREG | 0644, 12);
    c.h_flags = RKF_CONTAINER_FILE;
    c.h_uid = kOwner;
    c.h_mtime = kArchived;
    s.item("/src/big.img").header(c).indexHeader({{INDEX_META_EXTENT_COUNT, "3"}}).data("CCCCCCCCCCCC").eof();
    for (int n = 0; n < 3; ++n) {
        const std::string real = "/src/big.img/" + std::to_string(n);
        RKFileHeader e = StreamBuilder::fileHeader("/src/big.img-extent", S_IFREG | 0644, 4);
        e.h_flags = RKF_LONG_PATH | RKF_EXTENT;
        e.h_offset = 4u * n;
        s.item(real).header(e).indexHeader({{INDEX_META_REAL_PATH, real}}).data(std::string(4, char('x' + n))).eof();
    }
    s.closeAfile();
    std::string why;
    ASSERT_TRUE(s.writeStore(at("store"), &why)) << why;
    const std::string dest = at("dest"), name = dest + "/src/big.img";
    std::vector<std::string> env =
        E2eWithInjector({"FSR_FAULT_CALL=chown", "FSR_FAULT_UNDER=" + dest, "FSR_FAULT_NTH=1",
                         "FSR_FAULT_ERRNO=" + std::to_string(EPERM), "FSR_FAULT_STICKY=1", E2eToolPath("fsr-restore")});
    const std::vector<std::string> job = restoreArgs({"--dest", dest});
    env.insert(env.end(), job.begin(), job.end());
    const ToolRun r = E2eRunProgram("/usr/bin/env", env, 600);
    expectBystandersUnchanged();
    EXPECT_TRUE(r.status == 1 || r.status == 2) << E2E_EXPLAIN(r);
    struct stat st {};
    EXPECT_NE(0, ::lstat(name.c_str(), &st)) << "the failed container took its name\n" << E2E_EXPLAIN(r);
    unsigned lines = 0, restored = 0;
    const std::string text =
        E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t sp = line.find(' ');
        // "<status> <path>[  DATA][  [ why ]]": an extent's line carries its container's path.
        if (sp == std::string::npos || line.substr(sp + 1, line.find("  ", sp + 1) - sp - 1) != name) continue;
        ++lines;
        if (E2eRestoredStatus(std::atoi(line.c_str()))) ++restored;
    }
    EXPECT_EQ(4u, lines) << "the container's line and its three extents'\n" << text;
    EXPECT_EQ(0u, restored) << "a line of the failed container or of an extent says restored\n" << text;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dest + "/src")) left.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{}, left);

    const ToolRun rerun = restore({"--dest", dest});
    EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
    EXPECT_EQ("xxxxyyyyzzzz", E2eReadFile(name));
    ASSERT_EQ(0, ::lstat(name.c_str(), &st));
    EXPECT_EQ(kOwner, st.st_uid);
    EXPECT_EQ(kArchived, st.st_mtime);
}
E2E_WITH_AND_WITHOUT_WRITERS(FailedContainerWriters);

INSTANTIATE_TEST_SUITE_P(Groups, CutItems, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<CaseGroup>& i) { return std::string(i.param.name); });

// Items a job could not finish: metadata it could not set (an extended attribute, a folder's
// owner), a later hard-link name it could not link, a file cut after it got its archived time, a
// hard-link group an earlier run split. A rerun under the default rule finishes every one of them.
class UnfinishedItems : public E2eRestore {
protected:
    static constexpr uid_t kOwner = 4321;
    static constexpr gid_t kGroup = 4322;

    // src/f (an extended attribute), src/s (a folder of another owner, 2750) holding s/g, and a
    // hard-link group: src/a and src/l/b (the later name alone in its folder).
    void makeSource() {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("src/s").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("src/l").c_str(), 0755));
        std::ofstream(at("src/f")) << std::string(5000, 'f');
        ASSERT_EQ(0, ::setxattr(at("src/f").c_str(), "user.note", "kept", 4, 0));
        std::ofstream(at("src/s/g")) << std::string(3000, 'g');
        std::ofstream(at("src/a")) << std::string(70000, 'a');
        ASSERT_EQ(0, ::link(at("src/a").c_str(), at("src/l/b").c_str()));
        ASSERT_EQ(0, ::chown(at("src/s").c_str(), kOwner, kGroup));
        ASSERT_EQ(0, ::chmod(at("src/s").c_str(), 02750));
        const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
        for (const char* n : {"src/f", "src/s/g", "src/a", "src/s", "src/l", "src"})
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(n).c_str(), ts, AT_SYMLINK_NOFOLLOW)) << n;
    }
    // Both engines read the same tree: the indexed one from the store, the index-free one from an
    // interleaved store of its own, swapped into the store's place for its jobs.
    void packBoth() {
        pack({at("src")});
        ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
        ToolRun packed =
            E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        jobAreas = {at("store"), at("istore"), at("plain")};
    }
    struct IndexFreeStore {
        UnfinishedItems& t;
        bool on;
        IndexFreeStore(UnfinishedItems& test, bool indexFree) : t(test), on(indexFree) {
            if (!on) return;
            EXPECT_EQ(0, ::rename(t.at("store").c_str(), t.at("plain").c_str()));
            EXPECT_EQ(0, ::rename(t.at("istore").c_str(), t.at("store").c_str()));
        }
        ~IndexFreeStore() {
            if (!on) return;
            (void)::rename(t.at("store").c_str(), t.at("istore").c_str());
            (void)::rename(t.at("plain").c_str(), t.at("store").c_str());
        }
    };
    // A restore whose system calls strace tampers with (inject: strace's own arguments).
    ToolRun restoreTampered(const std::vector<std::string>& args, const std::vector<std::string>& inject) {
        std::vector<std::string> all{"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
        all.insert(all.end(), inject.begin(), inject.end());
        all.push_back(E2eToolPath("fsr-restore"));
        const std::vector<std::string> job = restoreArgs(args);
        all.insert(all.end(), job.begin(), job.end());
        ToolRun r = E2eRunProgram("/usr/bin/strace", all, 600);
        expectBystandersUnchanged();
        return r;
    }
    static time_t mtimeOf(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
    }
    // Every item of the tree below dest/src is whole, with its archived time, owner, mode and
    // attribute, and the group is one file again.
    void expectFinished(const std::string& dest) {
        const std::string r = dest + "/src";
        for (const char* n : {"f", "s/g", "a", "l/b"}) {
            EXPECT_TRUE(E2eReadFile(r + "/" + n) == E2eReadFile(at("src/") + n)) << n << " is not whole";
            EXPECT_EQ(kArchived, mtimeOf(r + "/" + n)) << n;
        }
        char value[16] = {};
        EXPECT_EQ(4, ::getxattr((r + "/f").c_str(), "user.note", value, sizeof value)) << "f has no attribute";
        EXPECT_STREQ("kept", value);
        struct stat st {};
        ASSERT_EQ(0, ::lstat((r + "/s").c_str(), &st));
        EXPECT_EQ(kOwner, st.st_uid) << "folder s has not its owner";
        EXPECT_EQ(kGroup, st.st_gid);
        EXPECT_TRUE(FsrHasMode(r + "/s", 02750));
        EXPECT_EQ(kArchived, st.st_mtime) << "folder s has not its time";
        EXPECT_TRUE(FsrAreHardLinked(r + "/a", r + "/l/b"));
    }
};
class UnfinishedItemsWriters : public E2eWithWriters<UnfinishedItems> {};

enum class Unfinished { kAttributeEio, kFolderOwnerEio, kLaterLinkEio, kCutWithItsTime, kSplitGroup };
struct UnfinishedCase {
    const char* what;
    Unfinished fault;
};
const UnfinishedCase kUnfinishedCases[] = {
    {"fsetxattr fails with EIO", Unfinished::kAttributeEio},
    {"the folders' fchownat fails with EIO", Unfinished::kFolderOwnerEio},
    {"the later name's linkat fails with EIO", Unfinished::kLaterLinkEio},
    {"files cut to another length keep their archived time", Unfinished::kCutWithItsTime},
    {"an earlier run left the later name a copy of its own", Unfinished::kSplitGroup},
};

TEST_P(UnfinishedItemsWriters, ARerunWithTheDefaultRuleFinishesWhatTheJobCouldNot) {
    if (geteuid() != 0) GTEST_SKIP() << "the tree has another owner's folder and needs root";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    makeSource();
    packBoth();
    int round = 0;
    for (bool indexFree : {false, true}) {
        for (const UnfinishedCase& c : kUnfinishedCases) {
            SCOPED_TRACE(std::string(indexFree ? "index-free: " : "indexed: ") + c.what);
            IndexFreeStore swapped(*this, indexFree);
            const std::string dest = at("out" + std::to_string(round++));
            std::vector<std::string> args = {"--dest", dest, "--source", at("src") + ":2"};
            if (indexFree) args.insert(args.begin(), "--index-free");
            const std::string r = dest + "/src";
            ToolRun first;
            switch (c.fault) {
            case Unfinished::kAttributeEio:
                first = restoreTampered(args, {"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EIO"});
                break;
            case Unfinished::kFolderOwnerEio:
                // A folder's owner is set through the folder held at its name (the files here are
                // root's, as the job's).
                first = restoreTampered(
                    args, {"-P", r + "/s", "-e", "trace=fchown,fchownat", "-e", "inject=fchown,fchownat:error=EIO"});
                break;
            case Unfinished::kLaterLinkEio:
                first = restoreTampered(
                    args, {"-P", r + "/l", "-e", "trace=linkat,link", "-e", "inject=linkat,link:error=EIO"});
                break;
            default:
                first = restore(args);
                ASSERT_EQ(0, first.status) << E2E_EXPLAIN(first);
                break;
            }
            const struct timespec archived[2] = {{kArchived, 0}, {kArchived, 0}};
            switch (c.fault) {
            case Unfinished::kAttributeEio:
                EXPECT_EQ(1, first.status) << E2E_EXPLAIN(first);
                EXPECT_TRUE(E2eReadFile(r + "/f") == E2eReadFile(at("src/f"))) << "f's data is not kept";
                EXPECT_LT(mtimeOf(r + "/f"), kArchived) << "f without its attribute looks finished";
                break;
            case Unfinished::kFolderOwnerEio:
                EXPECT_EQ(1, first.status) << E2E_EXPLAIN(first);
                EXPECT_LT(mtimeOf(r + "/s"), kArchived) << "folder s without its owner looks finished";
                break;
            case Unfinished::kLaterLinkEio:
                EXPECT_EQ(1, first.status) << E2E_EXPLAIN(first);
                EXPECT_TRUE(FsrIsAbsent(r + "/l/b"));
                break;
            case Unfinished::kCutWithItsTime:
                // As a power cut leaves them: another length under the archived time.
                for (const char* n : {"f", "a"}) {
                    ASSERT_EQ(0, ::truncate((r + "/" + n).c_str(), 100));
                    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (r + "/" + n).c_str(), archived, 0));
                }
                break;
            case Unfinished::kSplitGroup: {
                // The later name made a file of its own, with the group's content and time.
                ASSERT_EQ(0, ::unlink((r + "/l/b").c_str()));
                ASSERT_TRUE(E2eWriteWithTime(r + "/l/b", E2eReadFile(at("src/a")), kArchived));
                ASSERT_FALSE(FsrAreHardLinked(r + "/a", r + "/l/b"));
                break;
            }
            }
            ToolRun rerun = restore(args);
            EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
            expectFinished(dest);
        }
    }
}
E2E_WITH_AND_WITHOUT_WRITERS(UnfinishedItemsWriters);

// A power cut right after a job reported its end: the machine stops before the file system wrote
// out what it held in memory (an ext4 shut down without flushing its log, then mounted again).
// Every file the job reported restored is whole, and a rerun under the default rule changes
// nothing and ends as a success.
class PowerCut : public E2eRestore {
protected:
    // An ext4 file system of 64 MiB on a loop device at rel; false (why) when the machine cannot
    // make or mount one.
    bool mountExt4(const std::string& image, const std::string& rel, std::string* why) {
        ToolRun made = E2eRunProgram("/usr/sbin/mkfs.ext4", {"-q", "-F", image});
        if (made.status != 0) {
            *why = "mkfs.ext4 failed: " + made.err;
            return false;
        }
        return mountImage(image, rel, why);
    }
    bool mountImage(const std::string& image, const std::string& rel, std::string* why) {
        ::mkdir(at(rel).c_str(), 0755);
        ToolRun m = E2eRunProgram("/usr/bin/mount", {"-o", "loop", image, at(rel)});
        if (m.status != 0) {
            *why = "mount -o loop failed: " + m.out + m.err;
            return false;
        }
        return true;
    }
    // Runs the host with hostArgs untraced (a tracer slows a job until its batches keep up), the
    // preloaded injector counting every sync below the test's folder (the destination's files and
    // folders, the results file) into syncs; nothing fails. descriptors: prlimit's --nofile, or null.
    ToolRun runCountingSyncs(const std::vector<std::string>& hostArgs, const char* descriptors,
                             const std::string& record, size_t* syncs, const std::string& under = "") {
        std::vector<std::string> all =
            E2eWithInjector({"FSR_FAULT_UNDER=" + (under.empty() ? dir : under), "FSR_FAULT_RECORD=" + record});
        if (descriptors) all.insert(all.end(), {"/usr/bin/prlimit", descriptors, "--"});
        all.push_back(E2eToolPath("fsr-restore"));
        const std::vector<std::string> args = restoreArgs(hostArgs);
        all.insert(all.end(), args.begin(), args.end());
        ToolRun r = E2eRunProgram("/usr/bin/env", all, 600);
        *syncs = 0;
        std::istringstream in(E2eReadFile(record));
        for (std::string family; in >> family;) {
            size_t calls = 0;
            in >> calls;
            if (family == "syncfs" || family == "fsync") *syncs += calls;  // fsync: fdatasync too
        }
        return r;
    }
    // The power cut: the file system stops at once, without writing out its log.
    static bool cutPower(const std::string& mountPoint) {
        constexpr unsigned long kExt4IocShutdown = _IOR('X', 125, uint32_t);
        constexpr uint32_t kNoLogFlush = 2;
        FsrFd fd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        uint32_t how = kNoLogFlush;
        return fd.fd >= 0 && ::ioctl(fd.fd, kExt4IocShutdown, &how) == 0;
    }
};
class PowerCutWriters : public E2eWithWriters<PowerCut> {};

TEST_P(PowerCutWriters, AJobThatReportedItsEndHasItsDataOnDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mount", "/dev/loop-control"})
        if (::access(tool, F_OK) != 0) GTEST_SKIP() << tool << " is not on this machine";
    inPrivateMounts([&] {
        // Small files and one large one, with their archived times.
        makeTree("small", "src", {"--files", "60"});
        std::ofstream(at("src/large"), std::ios::binary) << std::string(3u << 20, 'L');
        const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/large").c_str(), ts, 0));
        pack({at("src")});
        ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
        ToolRun packed =
            E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        // The images take the file systems' writes.
        jobAreas = {at("store"), at("istore"), at("plain"), at("ext4-0"), at("ext4-1")};
        int round = 0;
        for (bool indexFree : {false, true}) {
            SCOPED_TRACE(indexFree ? "index-free" : "indexed");
            const std::string image = at("ext4-" + std::to_string(round));
            const std::string rel = "disk" + std::to_string(round++);
            std::ofstream(image, std::ios::binary).close();
            ASSERT_EQ(0, ::truncate(image.c_str(), 64 << 20));
            std::string why;
            ASSERT_TRUE(mountExt4(image, rel, &why)) << why;
            std::vector<std::string> args = {"--dest", at(rel), "--source", at("src") + ":2"};
            if (indexFree) {
                args.insert(args.begin(), "--index-free");
                ASSERT_EQ(0, ::rename(at("store").c_str(), at("plain").c_str()));
                ASSERT_EQ(0, ::rename(at("istore").c_str(), at("store").c_str()));
            }
            ToolRun r = restore(args);
            ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
            ASSERT_TRUE(cutPower(at(rel))) << "EXT4_IOC_SHUTDOWN: " << std::strerror(errno);
            ASSERT_EQ(0, ::umount(at(rel).c_str())) << std::strerror(errno);
            ASSERT_TRUE(mountImage(image, rel, &why)) << why;
            mounts.push_back(at(rel));
            EXPECT_GT(expectRestoredFilesIntact(at(rel) + "/src", at("src")), 60u);
            // Packing read the large file: its access time is the pack's.
            ToolRun c = compare(at("src"), at(rel) + "/src", {"--skip", "blocks,atime"});
            EXPECT_EQ(0, c.status) << c.out << c.err;
            ToolRun rerun = restore(args);
            EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
            if (indexFree) {
                ASSERT_EQ(0, ::rename(at("store").c_str(), at("istore").c_str()));
                ASSERT_EQ(0, ::rename(at("plain").c_str(), at("store").c_str()));
            }
        }
    });
}
E2E_WITH_AND_WITHOUT_WRITERS(PowerCutWriters);

// A power cut in the middle of a job, after the file system committed its journal (as ext4 does every
// few seconds; here an fsync of a file of the test's commits it, and nothing of the job's data with
// it): every name holds its older file or the whole new one, none holds the archived time over data
// that is not there, and a rerun with the default rule gives every file and folder its archived
// content and times (the folder record, in the agent folder on the same file system, tells the
// rerun which folders the killed job wrote in). Over older files and into free names; plain files, a
// file that ends in a hole restored with --sparse, a large file, a hard-link group; both engines.
class PowerCutInAJob : public E2eWithWriters<PowerCut> {
protected:
    std::vector<std::string> files;  // relative to src

    void writeSource(const std::string& rel, const std::string& content) {
        ASSERT_TRUE(E2eWriteWithTime(at("src/" + rel), content, kArchived));
        files.push_back(rel);
    }
    static std::string olderContent(const std::string& rel) { return "older " + rel; }
    void makeSource() {
        for (const char* f : {"src", "src/a", "src/z"}) ASSERT_EQ(0, ::mkdir(at(f).c_str(), 0755));
        for (int i = 0; i < 40; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "a/f%02d", i);
            writeSource(name, std::string(3000 + i, static_cast<char>('A' + i)));
        }
        writeSource("a/link1", "one file, two names");
        ASSERT_EQ(0, ::link(at("src/a/link1").c_str(), at("src/a/link2").c_str()));
        files.push_back("a/link2");
        // 64 KiB of data, then a hole to the end.
        {
            FsrFd fd(::open(at("src/a/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            ASSERT_GE(fd.fd, 0);
            const std::string data(64u << 10, 'S');
            ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(fd.fd, data.data(), data.size()));
            ASSERT_EQ(0, ::ftruncate(fd.fd, 1u << 20));
            const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
            ASSERT_EQ(0, ::futimens(fd.fd, ts));
        }
        files.push_back("a/sparse");
        // Larger than a small-file writer's item, written by the pipeline thread: its name waits
        // for a batch's sync as a small file's does.
        writeSource("a/zlarge", std::string(2u << 20, 'Z'));
        // The stream holds inside these (the last items), the earlier ones ended.
        writeSource("z/held1", std::string(3u << 20, 'H'));
        writeSource("z/held2", std::string(3u << 20, 'I'));
        for (const char* f : {"src/a", "src/z", "src"}) {
            const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(f).c_str(), ts, 0)) << f;
        }
    }
    // The journal committed with what the job did to names, lengths and times, and nothing of its
    // data that was not on disk yet.
    bool commitJournal(const std::string& mountPoint) {
        FsrFd fd(::open((mountPoint + "/commit").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return fd.fd >= 0 && ::write(fd.fd, "c", 1) == 1 && ::fsync(fd.fd) == 0;
    }
    void expectOlderOrWhole(const std::string& dest, bool overOlder) {
        for (const std::string& rel : files) {
            const std::string p = dest + "/src/" + rel;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                EXPECT_FALSE(overOlder) << rel << ": the older file is gone";
                continue;
            }
            const std::string got = E2eReadFile(p);
            const bool whole = got == E2eReadFile(at("src/" + rel));
            EXPECT_TRUE(whole || (overOlder && got == olderContent(rel)))
                << rel << " holds neither its older file nor the whole new one (" << got.size() << " bytes)";
            if (st.st_mtime == kArchived) {
                EXPECT_TRUE(whole) << rel << " has the archived time over data that is not there";
            }
        }
    }
};

TEST_P(PowerCutInAJob, EveryNameHoldsItsOlderOrItsWholeFileAndARerunFinishesTheTree) {
    if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mount", "/dev/loop-control"})
        if (::access(tool, F_OK) != 0) GTEST_SKIP() << tool << " is not on this machine (no loop device)";
    inPrivateMounts([&] {
        makeSource();
        ASSERT_FALSE(HasFatalFailure());
        pack({at("src")});
        ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
        ToolRun packed =
            E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        for (const char* f : {"host.out", "host.out.err"}) std::ofstream(at(f)).flush();
        jobAreas = {at("store"), at("istore"), at("plain"), at("settings"), at("host.out"), at("host.out.err")};
        int round = 0;
        for (bool indexFree : {false, true}) {
            if (indexFree) {
                ASSERT_EQ(0, ::rename(at("store").c_str(), at("plain").c_str()));
                ASSERT_EQ(0, ::rename(at("istore").c_str(), at("store").c_str()));
            }
            for (bool overOlder : {true, false}) {
                SCOPED_TRACE(std::string(indexFree ? "index-free" : "indexed") +
                             (overOlder ? ", over older files" : ", into free names"));
                const std::string image = at("ext4-" + std::to_string(round));
                const std::string rel = "disk" + std::to_string(round++);
                // The test's file system: the job's destination and agent folder, the test's commit.
                jobAreas.insert(jobAreas.end(), {image, at(rel)});
                std::ofstream(image, std::ios::binary).close();
                ASSERT_EQ(0, ::truncate(image.c_str(), 64 << 20));
                std::string why;
                ASSERT_TRUE(mountExt4(image, rel, &why)) << why;
                const std::string dest = at(rel) + "/dest";
                ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
                useAgentFolderAt(at(rel) + "/agent");
                if (overOlder) {
                    for (const char* f : {"/src", "/src/a", "/src/z"}) ASSERT_EQ(0, ::mkdir((dest + f).c_str(), 0755));
                    for (const std::string& f : files)
                        ASSERT_TRUE(E2eWriteWithTime(dest + "/src/" + f, olderContent(f), kOlder));
                    for (const char* f : {"/src/a", "/src/z", "/src"}) {
                        const struct timespec ts[2] = {{kOlder, 0}, {kOlder, 0}};
                        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dest + f).c_str(), ts, 0));
                    }
                    ::sync();
                }
                std::vector<std::string> args = {"--dest", dest, "--source", at("src") + ":2", "--sparse"};
                if (indexFree) args.insert(args.begin(), "--index-free");
                // Held in the first data after the items of src/a (and the folders) ended: inside
                // src/z/held1 or held2, depending on how the engine's stream counts the group's names.
                holdStreamAfter(static_cast<unsigned>(files.size()));
                // Few descriptors: the writers hold at most 64 items, and batches of src/a are made
                // durable beside the writing of the next (the cut finds some named, some waiting).
                std::vector<std::string> limited{"--nofile=128", "--", E2eToolPath("fsr-restore")};
                const std::vector<std::string> job = restoreArgs(args, false);
                limited.insert(limited.end(), job.begin(), job.end());
                const pid_t pid = E2eStartProgram("/usr/bin/prlimit", limited, at("host.out"));
                ASSERT_GT(pid, 0);
                const bool held = awaitHold(pid);
                holdStreamAfter(0);
                EXPECT_TRUE(held) << "the job's stream never held\n" << E2eReadFile(at("host.out")) << lastLog();
                ASSERT_TRUE(commitJournal(at(rel))) << std::strerror(errno);
                ASSERT_TRUE(cutPower(at(rel))) << "EXT4_IOC_SHUTDOWN: " << std::strerror(errno);
                EXPECT_EQ(0, ::kill(pid, SIGKILL));
                E2eWait(pid, 300);
                expectBystandersUnchanged({at("host.out"), at("host.out.err")});
                ASSERT_EQ(0, ::umount(at(rel).c_str())) << std::strerror(errno);
                // Mounted again as after a restart, on another device (a loop device held meanwhile
                // takes the one it had): the file system's device number is, as a rule, not the
                // cut job's.
                const std::string holder = at("holder-" + rel);
                std::ofstream(holder, std::ios::binary).close();
                ASSERT_EQ(0, ::truncate(holder.c_str(), 1 << 20));
                ToolRun holding = E2eRunProgram("/usr/sbin/losetup", {"-f", "--show", holder});
                ASSERT_EQ(0, holding.status) << holding.err;
                const bool mounted = mountImage(image, rel, &why);
                E2eRunProgram("/usr/sbin/losetup", {"-d", holding.out.substr(0, holding.out.find('\n'))});
                ASSERT_TRUE(mounted) << why;
                mounts.push_back(at(rel));
                expectOlderOrWhole(dest, overOlder);
                ToolRun rerun = restore(args, false);
                EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
                // Packing read the files: their access times are the pack's.
                ToolRun c = compare(at("src"), dest + "/src", {"--skip", "blocks,atime"});
                EXPECT_EQ(0, c.status) << c.out << c.err << lastLog();
            }
        }
    });
}
E2E_WITH_AND_WITHOUT_WRITERS(PowerCutInAJob);

// The cost of the promise: a job of many small files makes their data durable a batch at a time,
// not one file at a time, and each still takes its name only once its batch is on disk. Over an
// older tree too: no file is made twice (once for a free name, again when its name was found
// taken), each paying a sync of its own the second time. Without writer threads (the pipeline
// thread writes every file) a batch is made durable together all the same. With few descriptors
// (files of another user, whose folders the job does not keep open for later items: each held
// item keeps its file and its folder) the batches are smaller, and no item fails for the
// descriptors the job holds itself. The job runs untraced (a tracer slows it until the batches
// keep up); the preloaded injector counts its syncs. The index-free engine's files join the same
// batches: its items interleave (two archive files dealt out in turn), each written where its
// buffers come, and still a batch's data is made durable together before its files take their names.
// With the agent's folder set, as a deployed agent runs, the job keeps its folder record there (on
// the same file system): what the record must hold before the batch's names are given (the folders
// made, found and written in) is made durable by the batch's own sync, not by syncs of its own per
// folder or file.
TEST_F(PowerCut, ManySmallFilesPayOneSyncPerBatchNotOnePerFile) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    makeTree("small", "src", {"--files", "1000"});
    ASSERT_EQ(0, E2eRunProgram("/bin/chown", {"-R", "4321:4321", at("src")}).status);
    pack({at("src")});
    // The index-free engine's store: the same tree as two archive files dealt out in turn, its
    // items interleaving; it takes the store's place for the index-free rows (the last ones).
    ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
    ToolRun packed = E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
    ASSERT_EQ(0, packed.status) << packed.out << packed.err;
    jobAreas.insert(jobAreas.end(), {at("istore"), at("plain")});
    struct Row {
        const char* what;
        bool overOlder;
        const char* descriptors;  // prlimit's --nofile, or null: as the test runs
        unsigned writers;
        bool indexFree = false;
        bool agentFolder = false;  // the job keeps its folder record in the agent's folder
    } rows[] = {
        {"into free names", false, nullptr, 3},
        {"over older files", true, nullptr, 3},
        {"into free names, no writer threads", false, nullptr, 0},
        {"over older files, no writer threads", true, nullptr, 0},
        {"into free names, 128 descriptors", false, "--nofile=128", 3},
        {"over older files, 128 descriptors", true, "--nofile=128", 3},
        {"into free names, 128 descriptors, no writer threads", false, "--nofile=128", 0},
        {"over older files, 128 descriptors, no writer threads", true, "--nofile=128", 0},
        {"into free names, 96 descriptors", false, "--nofile=96", 3},
        {"over older files, 96 descriptors", true, "--nofile=96", 3},
        {"into free names, 96 descriptors, no writer threads", false, "--nofile=96", 0},
        {"over older files, 96 descriptors, no writer threads", true, "--nofile=96", 0},
        {"agent's folder set, into free names", false, nullptr, 3, false, true},
        {"agent's folder set, over older files", true, nullptr, 3, false, true},
        {"agent's folder set, into free names, no writer threads", false, nullptr, 0, false, true},
        {"agent's folder set, over older files, no writer threads", true, nullptr, 0, false, true},
        {"agent's folder set, over older files, 96 descriptors", true, "--nofile=96", 3, false, true},
        {"index-free, into free names", false, nullptr, 3, true},
        {"index-free, over older files", true, nullptr, 3, true},
        {"index-free, into free names, no writer threads", false, nullptr, 0, true},
        {"index-free, over older files, no writer threads", true, nullptr, 0, true},
        {"index-free, into free names, 96 descriptors", false, "--nofile=96", 3, true},
        {"index-free, over older files, 96 descriptors, no writer threads", true, "--nofile=96", 0, true},
        {"agent's folder set, index-free, into free names", false, nullptr, 3, true, true},
        {"agent's folder set, index-free, over older files, no writer threads", true, nullptr, 0, true, true},
    };
    bool indexFreeStore = false;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.indexFree && !indexFreeStore) {
            ASSERT_EQ(0, ::rename(at("store").c_str(), at("plain").c_str()));
            ASSERT_EQ(0, ::rename(at("istore").c_str(), at("store").c_str()));
            indexFreeStore = true;
        }
        useWriters(row.writers);
        if (row.agentFolder) useAgentFolder();
        m_agentFolder = row.agentFolder;
        writeSettings();
        const std::string out = at("out" + std::to_string(n)), record = at("record" + std::to_string(n++));
        jobAreas.insert(jobAreas.end(), {out, record});
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        if (row.overOlder) {
            ASSERT_EQ(0, E2eRunProgram("/bin/cp", {"-a", at("src"), out + "/src"}).status);
            ASSERT_EQ(0,
                      E2eRunProgram("/usr/bin/find", {out + "/src", "-exec", "touch", "-h", "-d", "@1000", "{}", "+"})
                          .status);
        }
        size_t syncs = 0;
        std::vector<std::string> args{"--dest", out, "--source", at("src") + ":2"};
        if (row.indexFree) args.insert(args.begin(), "--index-free");
        ToolRun r = runCountingSyncs(args, row.descriptors, record, &syncs);
        expectBystandersUnchanged();
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r) << lastLog();
        // At least one batch before the files take their names (how many depends on how many items
        // the descriptors let the writers hold); the end's flush and the results file's are two more.
        EXPECT_GE(syncs, 3u) << "the files' data was not made durable before they took their names";
        EXPECT_LE(syncs, 1000u / 16) << "about one sync a file"
                                     << (row.agentFolder ? " (with the folder record's)" : "");
        // The job kept its record there (and removed it at its end).
        if (row.agentFolder) {
            struct stat st;
            EXPECT_EQ(0, ::stat(at("agent/RestoreRestart/Folders").c_str(), &st)) << "the job kept no folder record";
        }
        ToolRun c = compare(at("src"), out + "/src", {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// The folder record's own syncs, as a deployed agent keeps the record (the agent's folder set, on the
// destination's file system): a few a job, never one a folder. Many small files in many folders, and
// a deep chain of folders each made in the one before; with and without writers, both engines.
// What the record must hold before a name is given goes with the batches' syncs, the first record
// of a folder the job found or made below a found one with a sync of its own, and a folder made in
// one of the job's made folders with none (see the folder record).
TEST_F(PowerCut, TheFolderRecordCostsAFewSyncsAJobNotOneAFolder) {
    makeTree("small", "small", {"--files", "2000", "--size", "512"});
    makeTree("deep", "deep", {"--files", "100"});
    for (const char* tree : {"small", "deep"}) {
        const std::string store = at(std::string("store-") + tree), istore = at(std::string("istore-") + tree);
        for (const std::string& s : {store, istore}) ASSERT_EQ(0, ::mkdir(s.c_str(), 0700));
        ToolRun packed = E2eRun("fsr-pack", {"--store", store, at(tree)});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        packed = E2eRun("fsr-pack", {"--store", istore, "--archive-id", "1", "--interleave", "2", at(tree)});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        jobAreas.insert(jobAreas.end(), {store, istore});
    }
    useAgentFolder();
    jobAreas.push_back(at("agent"));
    const struct Row {
        const char* tree;
        unsigned writers;
        bool indexFree;
    } rows[] = {{"small", 3, false}, {"small", 0, false}, {"small", 3, true},
                {"deep", 3, false},  {"deep", 0, false},  {"deep", 3, true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.tree) + (row.writers ? ", writers" : ", no writers") +
                     (row.indexFree ? ", index-free" : ""));
        useWriters(row.writers);
        writeSettings();
        const std::string out = at("out" + std::to_string(n)), record = at("record" + std::to_string(n++));
        jobAreas.insert(jobAreas.end(), {out, record});
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        // The row's store takes the store's place for its job.
        const std::string rowStore = at((row.indexFree ? "istore-" : "store-") + std::string(row.tree));
        ASSERT_EQ(0, ::rename(rowStore.c_str(), at("store").c_str()));
        std::vector<std::string> args{"--dest", out, "--source", at(row.tree) + ":2"};
        if (row.indexFree) args.insert(args.begin(), "--index-free");
        size_t syncs = 0;
        ToolRun r = runCountingSyncs(args, nullptr, record, &syncs, at("agent/RestoreRestart/Folders"));
        expectBystandersUnchanged();
        ASSERT_EQ(0, ::rename(at("store").c_str(), rowStore.c_str()));
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r) << lastLog();
        EXPECT_LE(syncs, 3u) << "the folder record was synced folder by folder";
        ToolRun c = compare(at(row.tree), out + "/" + row.tree, {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// A create that finds no descriptor (the process at its limit) fails no item: the items held for
// their batch take their names and give theirs back, and the create is made again; a writer's
// create is made again in its turn by the thread that holds the items. One create of a small file
// in the middle of the job fails so, with and without writers, into free names and over older
// files of another owner; and the create of a job's only file, where no item is held to give
// anything back (the shortage was another's, gone by the next try).
TEST_F(PowerCut, ACreateThatFindsNoDescriptorFailsNoItem) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    makeTree("small", "src", {"--files", "300"});
    ASSERT_EQ(0, ::mkdir(at("lone").c_str(), 0755));
    std::ofstream(at("lone/file")) << "the job's only file\n";
    ASSERT_EQ(0, E2eRunProgram("/bin/chown", {"-R", "4321:4321", at("src"), at("lone")}).status);
    pack({at("src"), at("lone")});
    int n = 0;
    for (const auto& [tree, nth] : {std::pair<const char*, long>{"src", 150}, {"lone", 1}})
        for (unsigned writers : {3u, 0u}) {
            for (bool overOlder : {false, true}) {
                SCOPED_TRACE(std::string(tree) + ", " + writersTrace(writers) +
                             (overOlder ? ", over older files" : ", into free names"));
                useWriters(writers);
                const std::string out = at("nofd" + std::to_string(n)),
                                  report = at("nofd-report" + std::to_string(n++));
                jobAreas.insert(jobAreas.end(), {out, report});
                ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
                const std::string source = at(tree), restored = out + "/" + tree;
                if (overOlder) {
                    ASSERT_EQ(0, E2eRunProgram("/bin/cp", {"-a", source, restored}).status);
                    ASSERT_EQ(
                        0, E2eRunProgram("/usr/bin/find", {restored, "-exec", "touch", "-h", "-d", "@1000", "{}", "+"})
                               .status);
                }
                const WriteFault once{out, nth, EMFILE, report, "", "open-tmpfile", false};
                ToolRun r = E2eRunProgram(
                    "/usr/bin/env", injectedJob(restoreArgs({"--dest", out, "--source", source + ":2"}), once), 600);
                expectBystandersUnchanged();
                ASSERT_EQ(1, injectedCalls(report)) << "the fault did not reach the job";
                EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r) << lastLog();
                ToolRun c = compare(source, restored, {"--skip", "blocks,atime"});
                EXPECT_EQ(0, c.status) << c.out << c.err;
            }
        }
}

// A create below the destination that finds no descriptor from some point on, for good: the items
// held for their batch take their names to give theirs back, inside the create of the item that
// found none, and that item and every later one fail on their own lines. No line says restored
// where its name holds nothing: the item whose create ran the relief keeps its failure. Without
// writers, where the thread that holds the items makes each create itself.
TEST_F(PowerCut, EveryRestoredLineHasItsFileWhenCreatesFindNoDescriptorForGood) {
    makeTree("small", "src", {"--files", "300"});
    pack({at("src")});
    int n = 0;
    for (const int err : {EMFILE, ENFILE}) {
        SCOPED_TRACE(err == EMFILE ? "EMFILE" : "ENFILE");
        useWriters(0);
        const std::string out = at("nofd-held" + std::to_string(n)),
                          report = at("nofd-held-report" + std::to_string(n++));
        jobAreas.insert(jobAreas.end(), {out, report});
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        const WriteFault forGood{out, 150, err, report, "", "open-tmpfile"};
        ToolRun r = E2eRunProgram(
            "/usr/bin/env", injectedJob(restoreArgs({"--dest", out, "--source", at("src") + ":2"}), forGood), 600);
        expectBystandersUnchanged();
        ASSERT_GT(injectedCalls(report), 1) << "the fault did not stay";
        EXPECT_NE(0, r.status) << "items that could not be made left the job a full success\n" << E2E_EXPLAIN(r);
        const size_t restored = expectRestoredFilesIntact(out + "/src", at("src"));
        EXPECT_GT(restored, 0u) << "nothing before the fault was restored\n" << E2E_EXPLAIN(r);
        size_t failed = 0;
        for (const auto& kv : lastResults()) failed += E2eRestoredStatus(kv.second) ? 0 : 1;
        EXPECT_GT(failed, 0u) << "no item failed\n" << E2E_EXPLAIN(r);
    }
}

}  // namespace
