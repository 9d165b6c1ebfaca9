// Every way an item is written, each failing in turn: the sample tree (every item kind, a folder
// with extended attributes and one with a default ACL) restored through the host program over an
// older item of the user's at every name (an older file at a file's name, an item of another kind
// at every link, FIFO, device and socket name), with the first, a middle or the last call of one
// family of file-system calls below the destination failing (a full disk that stays full, one I/O
// error, one refusal), or the first, a middle, the last or each thread start of the host program
// failing as at a thread limit, on both engines, with and without the small-file writers. The fault comes
// from a preloaded library, not a tracer, so the sanitizers' leak check runs at the job's end.
//
// The families come from what the engine does: the injector records which families a clean job
// calls below its destination, and a family recorded without rows here (nor a written reason it
// needs none) fails the table, so a new call of the engine brings its rows with it.
//
// Each job must end by itself with an exit status and no sanitizer report; every name holds its
// older item or the whole archived one; a line that says restored is true; and a rerun with the
// default overwrite rule finishes the tree equal to its source (owner, mode, times, xattrs, ACLs)
// with no hidden leftover: a name the engine makes for itself that stays below the destination or a
// results folder is named on a line of the rerun.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eRestoreFixture.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "StreamBuilder.h"
#include "pipeline/IndexHeader.h"

namespace {

constexpr time_t kOlder = 1000;  // the user's older items' time
constexpr off_t kKeptBytes = 256 * 1024;

// The families that have rows, as the injector names them (tests/libs/fault_inject.c).
struct Family {
    const char* name;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }
const Family kFamilies[] = {{"write"},
                            {"ftruncate"},
                            {"fallocate"},
                            {"fsync"},
                            {"syncfs"},
                            {"open-creat"},
                            {"open-tmpfile"},
                            {"xattr-user"},
                            {"xattr-acl-access"},
                            {"xattr-acl-default"},
                            {"xattr-remove"},
                            {"chown"},
                            {"chmod"},
                            {"utimens"},
                            {"link"},
                            {"rename-plain"},
                            {"rename-exchange"},
                            {"rename-noreplace"},
                            {"mkdir"},
                            {"symlink"},
                            {"mknod"},
                            {"unlink"},
                            {"rmdir"},
                            {"thread-start"}};
// Families a job may call below its destination that need no rows, each with its reason.
struct NoRows {
    const char* family;
    const char* why;
};
const NoRows kNoRows[] = {{"read",
                           "a read changes nothing at the destination; a source the pack cannot read is "
                           "the pack's own test (HostStore.ASourceFileThatCannotBeReadFailsThePack)"},
                          {"look",
                           "a look changes nothing at the destination; it is counted where a test bounds what a "
                           "job pays (SyncCost)"},
                          {"open-plain",
                           "an open that makes nothing fails here with every other open from some point on: "
                           "the end states' row of every open failing (EndStates)"}};

struct Config {
    const char* what;
    const char* name;  // of the test entry
    bool indexFree;
    unsigned writers;
    bool kinds;  // the kinds a tree here cannot hold, in place of the sample tree
};
// The kinds' archive is written by the stream builder, which makes no interleaved stream: they run
// on the indexed engine only.
const Config kConfigs[] = {{"indexed", "Indexed", false, 0, false},
                           {"indexed with writers", "Writers", false, 3, false},
                           {"index-free", "IndexFree", true, 0, false},
                           {"kinds", "Kinds", false, 0, true},
                           {"kinds with writers", "KindsWriters", false, 3, true}};
void PrintTo(const Config& c, std::ostream* os) { *os << c.what; }

struct Fault {
    const char* name;  // in row names
    int err;
    bool sticky;
    bool firstOnly = false;  // only from the first call on
};
const Fault kFaults[] = {{"ENOSPC", ENOSPC, true}, {"EIO", EIO, false}, {"EPERM", EPERM, false}};
// A thread start fails as at the process's or its user's thread limit: once, or at each start.
const Fault kThreadFaults[] = {{"EAGAIN", EAGAIN, false}, {"EAGAIN-each", EAGAIN, true, true}};

// Rows that fail through a fault of the engine that is being mended: they run, and what they find
// is printed, but they do not fail the table, as long as every line of what they find bears a sign
// of that fault (a line without one still fails); a known row that passes is printed too, so that
// it is taken off the list. Row names are "<family>_<configuration> <errno>@<first|middle|last>";
// an entry names every row its name begins with (the writers change which item a call belongs to).
struct KnownFault {
    const char* rows;
    std::vector<const char*> signs;  // a line bearing any of them is of this fault
    const char* fault;
};
// EPERM on an attribute is taken for the file system's lasting answer (the item fails and keeps its
// archived time, so a rerun does not try again); the table's injected EPERM comes once, and for
// folders the table does not yet tell that answer from a rerun that should have set it.
const char* const kFolderXattr =
    "a folder's attribute refused with EPERM is taken for the file system's lasting "
    "answer, so the rerun does not set it";
const KnownFault kKnownFaults[] = {
    {"xattr-user_Indexed EPERM", {"xattr: source user.folder"}, kFolderXattr},
    {"xattr-user_Writers EPERM", {"xattr: source user.folder"}, kFolderXattr},
    {"xattr-user_IndexFree EPERM", {"xattr: source user.folder"}, kFolderXattr},
    {"xattr-acl-access_Indexed EPERM", {"meta/acl-dir: acl:"}, kFolderXattr},
    {"xattr-acl-access_Writers EPERM", {"meta/acl-dir: acl:"}, kFolderXattr},
    {"xattr-acl-access_IndexFree EPERM", {"meta/acl-dir: acl:"}, kFolderXattr},
    {"xattr-acl-default_", {"meta/acl-dir"}, kFolderXattr},
    // The sample tree's folders are another user's: what stays at a staged name there is his to
    // leave (the job names it on the item's line), never removed as the job's own. (The sign is the
    // comparison's: a staged name no line names is not of this fault.)
    {"unlink_",
     {": presence: source missing, restored"},
     "the older item whose removal failed stays under a staged name in a folder another user owns (named)"},
};
// The known fault a row's problems are all of, or null.
const KnownFault* knownFault(const std::string& row, const std::vector<std::string>& problems) {
    for (const KnownFault& k : kKnownFaults) {
        if (row.compare(0, strlen(k.rows), k.rows) != 0) continue;
        bool all = true;
        for (const std::string& p : problems) {
            std::istringstream lines(p);
            for (std::string line; all && std::getline(lines, line);) {
                if (line.empty() || line.find(" items compared, ") != std::string::npos) continue;
                all = std::any_of(k.signs.begin(), k.signs.end(),
                                  [&](const char* sign) { return line.find(sign) != std::string::npos; });
            }
        }
        if (all) return &k;
    }
    return nullptr;
}
bool namedKnown(const std::string& row) {
    return std::any_of(std::begin(kKnownFaults), std::end(kKnownFaults),
                       [&](const KnownFault& k) { return row.compare(0, strlen(k.rows), k.rows) == 0; });
}

// What one name holds, enough to tell one item from another: its kind and its content, target or
// device number.
std::string held(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISREG(st.st_mode)) return "file " + E2eReadFile(path);
    if (S_ISLNK(st.st_mode)) {
        char t[4096];
        const ssize_t n = ::readlink(path.c_str(), t, sizeof t);
        return "link " + std::string(t, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string(S_ISCHR(st.st_mode) ? "char " : "block ") + std::to_string(major(st.st_rdev)) + ":" +
               std::to_string(minor(st.st_rdev));
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISDIR(st.st_mode)) return "folder";
    return "other";
}

class FaultTable : public E2eRestore {
protected:
    struct Item {
        std::string rel;  // below src
        mode_t kind;
        time_t mtime;
    };
    std::vector<Item> items;           // the source's items other than folders
    std::vector<std::string> folders;  // its folders, relative to src ("" for src itself)
    std::atomic<long long> nextJob{1000};
    std::error_code ec;

    std::string ref;     // the tree every name is checked against
    std::string source;  // the job's source argument

    void SetUp() override {
        E2eRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "the sample tree has devices and other owners, which need root";
        if (std::string(FSR_SANITIZE_BUILD) == "thread") GTEST_SKIP() << "the table runs in the other builds";
        for (const char* d : {"reports", "results", "rows", "istore"}) ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0700));
        jobAreas = {at("store"), at("istore"), at("reports"), at("results"), at("rows"), at("settings"), at("ref")};
    }

    void prepare(const Config& cfg) {
        useWriters(cfg.writers);
        if (cfg.kinds)
            prepareKinds(cfg);
        else
            prepareSample();
        if (HasFatalFailure()) return;
        for (const auto& e : std::filesystem::recursive_directory_iterator(ref)) {
            struct stat st {};
            ASSERT_EQ(0, ::lstat(e.path().c_str(), &st));
            const std::string rel = e.path().string().substr(ref.size());
            if (S_ISDIR(st.st_mode))
                folders.push_back(rel);
            else
                items.push_back({rel.substr(1), st.st_mode & S_IFMT, st.st_mtime});
        }
        folders.push_back("");
        bystanders.take(dir, jobAreas, {at("neighbour")});
    }

    void prepareSample() {
        makeTree("sample", "src");
        ASSERT_FALSE(HasFatalFailure());
        ref = at("src");
        source = at("src") + ":2";
        // Every item kind stays, but the sample's large and sparse files are cut to 256 KiB: each of
        // the table's many jobs writes them out whole, and their size tells nothing here.
        for (const auto& e : std::filesystem::recursive_directory_iterator(at("src"))) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kKeptBytes) {
                ASSERT_EQ(0, ::truncate(e.path().c_str(), kKeptBytes)) << e.path();
            }
        }
        // Every item of another owner than the one who runs the jobs, so that each owner change
        // the job makes matters (the sample's other owner stays).
        for (const auto& e : std::filesystem::recursive_directory_iterator(at("src"))) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == 0) {
                ASSERT_EQ(0, ::lchown(e.path().c_str(), 4321, 8765)) << e.path();
            }
        }
        // Folders with extended attributes of their own (the sample's ACL folder has a default ACL).
        for (const char* f : {"meta/acl-dir", "docs"}) {
            const std::string p = at("src/") + f, v = std::string("folder attribute of ") + f;
            ASSERT_EQ(0, ::lsetxattr(p.c_str(), "user.folder", v.data(), v.size(), 0)) << p;
            const struct timespec ts[2] = {{0, UTIME_OMIT}, {1609502400, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW));
        }
        pack({at("src")});
        ASSERT_FALSE(HasFatalFailure());
        ToolRun packed =
            E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, packed.status) << packed.out << packed.err;
    }

    // Stubs and a stub's copy, a hard-link group of pre-headers, a macOS pair, a container with its
    // extents and a Windows client's file, written into the store by the stream builder. What a clean job makes of them
    // (each kind's own suite checks it) is the tree the rows are checked against.
    void prepareKinds(const Config& cfg) {
        StreamBuilder s(1);
        s.item("/src").header(StreamBuilder::fileHeader("/src", S_IFDIR | 0755)).eof();
        s.item("/src/stub").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME, 0, "/src/stub");
        RKFileHeader stub = StreamBuilder::fileHeader("/src/stub", S_IFREG | 0644, 10);
        s.header(stub).data("stub data\n").eof();
        s.item("/src/next").preHeader(FSR_PREHDR_TAKE_NAME, 0, "/src/copy");
        s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
        s.item("/src/a").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a");
        RKFileHeader a = StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 7);
        a.h_nlink = 2;
        s.header(a).data("linked\n").eof();
        s.item("/src/last").preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/b");
        s.header(StreamBuilder::fileHeader("/src/last", S_IFREG | 0644, 5)).data("last\n").eof();
        RKFileHeader hsm = StreamBuilder::fileHeader("/src/stubbed", S_IFREG | 0644, 9);
        hsm.h_flags = RKF_HSM_STUB;
        s.item("/src/stubbed").header(hsm).data("stub-data").eof();
        const std::string fork(600, 'd'), rest = std::string(308, 'R') + std::string(60, 'e') + std::string(32, 'F');
        RKFileHeader mac = StreamBuilder::fileHeader("/src/mac", S_IFREG | 0640, fork.size() + rest.size());
        mac.h_hfsflags[0] = 0x2;
        mac.h_offset = fork.size();
        s.item("/src/mac").header(mac).data(fork + rest.substr(0, 100)).data(rest.substr(100)).eof();
        RKFileHeader c = StreamBuilder::fileHeader("/src/big.img", S_IFREG | 0644, 12);
        c.h_flags = RKF_CONTAINER_FILE;
        s.item("/src/big.img").header(c).indexHeader({{INDEX_META_EXTENT_COUNT, "2"}}).data("CCCCCCCCCCCC").eof();
        for (int n = 0; n < 2; ++n) {
            const std::string real = "/src/big.img/" + std::to_string(n);
            RKFileHeader e = StreamBuilder::fileHeader("/src/big.img-extent", S_IFREG | 0644, 4);
            e.h_flags = RKF_LONG_PATH | RKF_EXTENT;
            e.h_offset = 4u * n;
            s.item(real).header(e).indexHeader({{INDEX_META_REAL_PATH, real}}).data(n ? "yyyy" : "xxxx").eof();
        }
        // A Windows client's file: a security stream, the data stream over two records, an alternate
        // data stream.
        auto winStream = [](uint32_t id, const std::string& name, const std::string& payload) {
            std::string w(20, '\0');
            for (int b = 0; b < 4; ++b) w[b] = static_cast<char>(id >> (8 * b));
            for (int b = 0; b < 8; ++b) w[8 + b] = static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * b));
            for (int b = 0; b < 4; ++b) w[16 + b] = static_cast<char>(static_cast<uint32_t>(name.size()) >> (8 * b));
            return w + name + payload;
        };
        const std::string win = winStream(3, "", "SECURITY") + winStream(1, "", "windows data\n") +
                                winStream(4, std::string(":\0s\0", 4), "alternate");
        RKFileHeader w = StreamBuilder::fileHeader("\\src\\win.txt", S_IFREG | 0644, win.size());
        w.h_ostype = 2;  // a Windows client
        s.item("\\src\\win.txt").header(w).data(win.substr(0, 40)).data(win.substr(40)).eof();
        s.closeAfile();
        std::string why;
        ASSERT_TRUE(s.writeStore(at("store"), &why)) << why;
        source.clear();  // the whole archive, at its own paths below the destination
        Injected clean = run(cfg, at("ref"), "", kFaults[0], 0);
        ASSERT_EQ(0, clean.run.status) << explain(clean);
        for (const auto& kv : E2eResults(clean.results, clean.job))
            ASSERT_TRUE(E2eRestoredStatus(kv.second)) << kv.first << " is not restored by a clean job";
        ref = at("ref/src");
        madeAtJobTime = {"copy"};
    }

    // Every item of the source has an older item of the user's at its name: a file at a file's
    // name, an item of another kind at a link's, FIFO's, device's or socket's. The folders made for
    // them are older too, so the job restores them as well. Answers what each name holds.
    std::map<std::string, std::string> plantOlder(const std::string& dest, std::vector<std::string>* problems) {
        std::map<std::string, std::string> older;
        std::error_code err;
        for (const Item& i : items) {
            const std::string p = dest + "/src/" + i.rel;
            std::filesystem::create_directories(std::filesystem::path(p).parent_path(), err);
            int rc = 0;
            switch (i.kind) {
            case S_IFREG:
            case S_IFLNK:
            case S_IFBLK: rc = E2eWriteWithTime(p, "older " + i.rel, kOlder) ? 0 : -1; break;
            case S_IFIFO:
            case S_IFSOCK: rc = ::symlink("older-target", p.c_str()); break;
            default:  // a character device: an older FIFO
                rc = ::mkfifo(p.c_str(), 0600);
                break;
            }
            const struct timespec ts[2] = {{kOlder, 0}, {kOlder, 0}};
            if (rc != 0 || ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                problems->push_back("cannot plant the older item at " + p);
            older[i.rel] = held(p);
        }
        std::vector<std::string> planted{dest + "/src"};
        for (const auto& e : std::filesystem::recursive_directory_iterator(dest + "/src"))
            if (e.is_directory(err) && !e.is_symlink(err)) planted.push_back(e.path().string());
        const struct timespec ts[2] = {{kOlder, 0}, {kOlder, 0}};
        for (auto it = planted.rbegin(); it != planted.rend(); ++it)
            if (::utimensat(AT_FDCWD, it->c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                problems->push_back("cannot age " + *it);
        return older;
    }

    struct Injected {
        ToolRun run;
        std::string results;
        long long job = 0;
        long calls = 0;
        long injected = 0;
    };
    // One job with the fault (nth 0: none, only counted); with record, the families it called
    // below dest are written there. Safe to run side by side.
    Injected run(const Config& cfg, const std::string& dest, const std::string& family, const Fault& f, long nth,
                 const std::string& record = std::string()) {
        Injected out;
        const std::vector<std::string> env = jobEnv(cfg, dest, family, f, nth, out, record);
        out.run = E2eRunProgram("/usr/bin/env", env, 600);
        readReport(out);
        return out;
    }
    // The environment and arguments of such a job, as run gives them to /usr/bin/env.
    std::vector<std::string> jobEnv(const Config& cfg, const std::string& dest, const std::string& family,
                                    const Fault& f, long nth, Injected& out, const std::string& record,
                                    const std::vector<std::string>& extra = {}) {
        out.job = nextJob++;
        out.results = at("results/" + std::to_string(out.job));
        std::filesystem::create_directories(dest, ec);
        std::vector<std::string> args{"--store",
                                      cfg.indexFree ? at("istore") : at("store"),
                                      "--results",
                                      out.results,
                                      "--job-id",
                                      std::to_string(out.job),
                                      "--no-progress",
                                      "--timeout",
                                      std::to_string(kHostAnswerBoundSec),
                                      "--settings",
                                      at("settings"),
                                      "--dest",
                                      dest};
        if (!source.empty()) args.insert(args.end(), {"--source", source});
        if (cfg.indexFree) args.insert(args.begin(), "--index-free");
        std::vector<std::string> env = E2eWithInjector(
            {"FSR_FAULT_CALL=" + family, "FSR_FAULT_UNDER=" + dest, "FSR_FAULT_NTH=" + std::to_string(nth),
             "FSR_FAULT_ERRNO=" + std::to_string(f.err), std::string("FSR_FAULT_STICKY=") + (f.sticky ? "1" : "0"),
             "FSR_FAULT_REPORT=" + at("reports/" + std::to_string(out.job))});
        if (!record.empty()) env.insert(env.begin(), "FSR_FAULT_RECORD=" + record);
        env.insert(env.end(), extra.begin(), extra.end());  // later settings win
        env.push_back(E2eToolPath("fsr-restore"));
        env.insert(env.end(), args.begin(), args.end());
        return env;
    }
    void readReport(Injected& out) const {
        const std::string rep = E2eReadFile(at("reports/" + std::to_string(out.job)));
        if (sscanf(rep.c_str(), "calls %ld injected %ld", &out.calls, &out.injected) != 2) out.calls = -1;
    }
    std::string explain(const Injected& r) const {
        return r.run.out + r.run.err + "\n--- engine log ---\n" + E2eReadFile(r.results + "/hbcl.log");
    }

    // What each name holds after a faulty job, and whether its line tells the truth.
    void checkWholeOrOlder(const std::string& dest, const Injected& r, const std::map<std::string, std::string>& older,
                           std::vector<std::string>* problems) {
        std::map<std::string, int> lines = E2eResults(r.results, r.job);
        for (const Item& i : items) {
            const std::string got = dest + "/src/" + i.rel, now = held(got), whole = held(ref + "/" + i.rel);
            if (now != whole && now != older.at(i.rel))
                problems->push_back(got +
                                    " holds neither its older item nor the whole archived one: " + now.substr(0, 40));
            auto line = lines.find(got);
            if (line == lines.end() || !E2eRestoredStatus(line->second)) continue;
            struct stat d {};
            if (now != whole)
                problems->push_back(got + " is reported restored but is not whole");
            else if (i.kind != S_IFLNK && !madeAtJobTime.count(i.rel) &&
                     (::lstat(got.c_str(), &d) != 0 || d.st_mtime != i.mtime))
                problems->push_back(got + " is reported restored without its time");
        }
    }

    // The leftover column: a name the engine makes for itself (".fsr-") stays below the destination
    // or a results folder only where a line of the rerun names it.
    void checkLeftovers(const std::vector<std::string>& tops, const Injected& again,
                        std::vector<std::string>* problems) {
        const std::string lines =
            E2eReadFile(again.results + "/HB_JobResults/2/0/" + std::to_string(again.job) + "/RestoreResults.txt");
        for (const std::string& top : tops) {
            std::error_code err;
            for (auto e = std::filesystem::recursive_directory_iterator(top, err);
                 !err && e != std::filesystem::recursive_directory_iterator(); e.increment(err)) {
                const std::string name = e->path().filename().string(), path = e->path().string();
                if (name.rfind(".fsr-", 0) == 0 && lines.find(path) == std::string::npos)
                    problems->push_back("a leftover no line of the rerun names: " + path);
            }
        }
    }

    // The families a clean job calls below its destination, with how often; the job's own result
    // is checked too (the tree restored whole over the older items).
    std::map<std::string, long> recordFamilies(const Config& cfg) {
        std::map<std::string, long> calls;
        std::vector<std::string> problems;
        const std::string dest = at("rows/clean"), record = at("reports/families");
        plantOlder(dest, &problems);
        for (const std::string& p : problems) ADD_FAILURE() << p;
        Injected c = run(cfg, dest, "", kFaults[0], 0, record);
        EXPECT_EQ(0, c.run.status) << explain(c);
        ToolRun same = compare(ref, dest + "/src", {"--skip", "blocks", "--skip", "atime"});
        const std::string left = differences(same, [](const std::string&, const std::string&) { return false; });
        EXPECT_TRUE(left.empty()) << "a clean job over the older items: " << left << same.err;
        std::istringstream lines(E2eReadFile(record));
        std::string family;
        long n = 0;
        while (lines >> family >> n) calls[family] = n;
        EXPECT_FALSE(calls.empty()) << "the injector recorded nothing: was it loaded?";
        return calls;
    }

    // The differences fsr-compare found, but those `allowed` answers true for (path, aspect), and
    // the times of items the job makes at its own time (a stub's copy), which no record gives.
    template <class Allowed>
    std::string differences(const ToolRun& same, Allowed allowed) const {
        std::istringstream diffs(same.out);
        std::string left;
        for (std::string d; std::getline(diffs, d);) {
            const size_t colon = d.find(": ");
            if (colon == std::string::npos) continue;
            const std::string path = d.substr(0, colon),
                              aspect = d.substr(colon + 2, d.find(':', colon + 2) - colon - 2);
            if (!allowed(path, aspect) && !(aspect == "mtime" && madeAtJobTime.count(path))) left += d + "\n";
        }
        if (same.status != 0 && same.status != 1) left += "fsr-compare failed: " + same.out;
        return left;
    }
    std::set<std::string> madeAtJobTime;

    struct Row {
        std::string name;
        const Fault* fault;
        long nth;
        std::vector<std::string> problems;
    };
    // One row: the faulty job, what it left, and the rerun that finishes it.
    void runRow(const Config& cfg, const std::string& family, Row& row, const std::string& firstDest) {
        std::vector<std::string>& problems = row.problems;
        std::string dest = firstDest;
        std::map<std::string, std::string> older = plantOlder(dest, &problems);
        Injected r = run(cfg, dest, family, *row.fault, row.nth);
        // How many batches a job syncs depends on how the stream met the writers (a batch is also
        // due once its oldest item waited, or when the stream gave nothing for a while): a row past
        // this run's last call takes that last one, in a destination of its own.
        for (int again = 1; r.injected < 1 && r.calls > 0 && r.calls < row.nth && again <= 3; ++again) {
            dest = firstDest + "-" + std::to_string(again);
            older = plantOlder(dest, &problems);
            r = run(cfg, dest, family, *row.fault, r.calls);
        }
        if (r.injected < 1) problems.push_back("the fault never came: " + explain(r));
        // An exit status of its own (no signal, no hang), and no sanitizer report.
        if (r.run.status < 0 || r.run.status > 2) problems.push_back("exit status " + std::to_string(r.run.status));
        if (r.run.err.find("Sanitizer") != std::string::npos) problems.push_back("sanitizer: " + r.run.err);
        checkWholeOrOlder(dest, r, older, &problems);
        // The rerun with the default rule finishes what the fault left.
        Injected again = run(cfg, dest, family, *row.fault, 0);
        if (again.run.status != 0) problems.push_back("the rerun ended with " + std::to_string(again.run.status));
        // Sparse files are restored flat unless the job asks otherwise. A job whose every time
        // change fails can leave no mark on a folder or node it made, which the rerun then takes
        // for newer: only there are modification times left out.
        const bool noTimeAtAll = row.fault->sticky && family == "utimens";
        std::vector<std::string> skip{"--skip", "blocks", "--skip", "atime"};
        if (noTimeAtAll) skip.insert(skip.end(), {"--skip", "mtime"});
        ToolRun same = compare(ref, dest + "/src", skip);
        // A refused attribute (EPERM) is the file system's lasting answer, which a rerun would get
        // again: the item's line must say so, and the rerun need not set it. Any other difference,
        // or one on an item reported restored, is a fault.
        const std::map<std::string, int> lines = E2eResults(r.results, r.job);
        const bool refusal = row.fault->err == EPERM && family.compare(0, 6, "xattr-") == 0;
        const std::string left = differences(same, [&](const std::string& path, const std::string& aspect) {
            auto line = lines.find(dest + "/src/" + path);
            const bool reported = line != lines.end() && !E2eRestoredStatus(line->second);
            return refusal && reported && (aspect == "xattr" || aspect == "acl" || aspect == "mode");
        });
        if (!left.empty()) problems.push_back("after the rerun: " + left + same.err);
        checkLeftovers({dest, r.results, again.results}, again, &problems);
        for (const std::string& name : folders) {
            struct stat archived {
            }, now{};
            if (noTimeAtAll || ::lstat((ref + name).c_str(), &archived) != 0) continue;
            if (::lstat((dest + "/src" + name).c_str(), &now) != 0 || now.st_mtime != archived.st_mtime)
                problems.push_back(dest + "/src" + name + " (a folder) has not its archived time after the rerun");
        }
        for (const Item& i : items) {
            struct stat now {};
            if (i.kind == S_IFREG && !madeAtJobTime.count(i.rel) &&
                (::lstat((dest + "/src/" + i.rel).c_str(), &now) != 0 || now.st_mtime != i.mtime))
                problems.push_back(dest + "/src/" + i.rel + " has not its archived time after the rerun");
        }
    }
};

// A job cut while a folder is made: held at the first call of a family on the folder record that
// comes after the folder meta/acl-dir (a default ACL and an attribute of its own) reached its name,
// then stopped (SIGTERM, let go on once taken) or killed there. Into an empty destination and over
// older items. A line that says restored is true, and the default rerun finishes the tree.
struct Cut {
    const char* name;
    const char* family;  // on the folder record
    int sig;
};
void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }
// The record is written at once but synced only before the first name in a folder not covered yet,
// so both cuts come at a write of it.
const Cut kCuts[] = {{"StopAtTheRecordsEntry", "write", SIGTERM}, {"KillBeforeTheRecordsEntry", "write", SIGKILL}};

class FolderCuts : public FaultTable, public ::testing::WithParamInterface<std::tuple<Cut, Config>> {
protected:
    // The job into dest, cut as the parameter says; false when it ended before it got there.
    bool cutJob(const Config& cfg, const Cut& cut, const std::string& dest, Injected& out) {
        const std::string hold = at("reports/hold-" + std::to_string(nextJob.load()));
        for (const std::string& fifo : {hold + ".at", hold + ".go"})
            if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
        const std::vector<std::string> env =
            jobEnv(cfg, dest, cut.family, kFaults[1], 1, out, "",
                   {"FSR_FAULT_UNDER=" + at("agent/RestoreRestart/Folders"),
                    "FSR_FAULT_AFTER=" + dest + "/src/meta/acl-dir", "FSR_FAULT_HOLD=" + hold});
        const pid_t pid = E2eStartProgram("/usr/bin/env", env, hold + ".out");
        if (pid <= 0) return false;
        // Its word that it is there comes through the FIFO; the job ending first ends the wait.
        const int word = ::open((hold + ".at").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        bool held = false, ended = false;
        int status = 0;
        while (word >= 0 && !held && !(ended = ::waitpid(pid, &status, WNOHANG) == pid)) {
            struct pollfd p {
                word, POLLIN, 0
            };
            char b;
            if (::poll(&p, 1, 200) > 0 && ::read(word, &b, 1) == 1) held = true;
        }
        if (word >= 0) ::close(word);
        if (held) {
            ::kill(pid, cut.sig);
            // A stop is let go on once the job took it, so that it cuts the folder's item.
            if (cut.sig != SIGKILL &&
                E2eAwaitText(out.results + "/hbcl.log", "Removing messages from the queue", pid)) {
                const int go = ::open((hold + ".go").c_str(), O_WRONLY | O_CLOEXEC);
                if (go >= 0 && ::write(go, "g", 1) != 1) ADD_FAILURE() << "the held job was not let go on";
                if (go >= 0) ::close(go);
            }
            out.run.status = E2eWait(pid, 600);
        } else {
            if (!ended) ::waitpid(pid, &status, 0);
            out.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        out.run.out = E2eReadFile(hold + ".out");
        out.run.err = E2eReadFile(hold + ".out.err");
        readReport(out);
        return held;
    }
};

TEST_P(FolderCuts, AFolderCutAtItsRecordIsNotReportedRestoredAndTheRerunFinishesIt) {
    const Cut& cut = std::get<0>(GetParam());
    const Config& cfg = std::get<1>(GetParam());
    useAgentFolder();
    prepare(cfg);
    ASSERT_FALSE(HasFatalFailure());
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "over older items" : "into an empty destination");
        std::vector<std::string> problems;
        const std::string dest = at(older ? "rows/older" : "rows/empty");
        // Over older items, the folder cut is still made by the job.
        if (older) plantOlder(dest, &problems);
        std::filesystem::remove_all(dest + "/src/meta/acl-dir", ec);
        const struct timespec aged[2] = {{kOlder, 0}, {kOlder, 0}};
        if (older && ::utimensat(AT_FDCWD, (dest + "/src/meta").c_str(), aged, AT_SYMLINK_NOFOLLOW) != 0)
            problems.push_back("cannot age " + dest + "/src/meta");
        Injected r;
        if (!cutJob(cfg, cut, dest, r)) problems.push_back("the job never got to the cut: " + explain(r));
        if (cut.sig != SIGKILL && (r.run.status < 0 || r.run.status > 2))
            problems.push_back("exit status " + std::to_string(r.run.status));
        if (r.run.err.find("Sanitizer") != std::string::npos) problems.push_back("sanitizer: " + r.run.err);
        // Whatever its line calls restored is as archived (owner, mode, times, attributes, ACLs).
        const std::map<std::string, int> lines = E2eResults(r.results, r.job);
        const ToolRun cutShort = compare(ref, dest + "/src", {"--skip", "blocks", "--skip", "atime"});
        const std::string untrue = differences(cutShort, [&](const std::string& path, const std::string&) {
            auto line = lines.find(dest + "/src/" + path);
            return line == lines.end() || !E2eRestoredStatus(line->second);
        });
        if (!untrue.empty()) problems.push_back("reported restored but not as archived: " + untrue);
        Injected again = run(cfg, dest, "", kFaults[0], 0);
        if (again.run.status != 0) problems.push_back("the rerun ended with " + std::to_string(again.run.status));
        const ToolRun same = compare(ref, dest + "/src", {"--skip", "blocks", "--skip", "atime"});
        const std::string left = differences(same, [](const std::string&, const std::string&) { return false; });
        if (!left.empty()) problems.push_back("after the rerun: " + left + same.err);
        for (const std::string& name : folders) {
            struct stat archived {
            }, now{};
            if (::lstat((ref + name).c_str(), &archived) == 0 &&
                (::lstat((dest + "/src" + name).c_str(), &now) != 0 || now.st_mtime != archived.st_mtime))
                problems.push_back(dest + "/src" + name + " (a folder) has not its archived time after the rerun");
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(dest, ec))
            if (e.path().filename().string().compare(0, 5, ".fsr-") == 0)
                problems.push_back("left after the rerun: " + e.path().string());
        for (const std::string& p : problems) ADD_FAILURE() << p << "\n--- rerun ---\n" << explain(again);
    }
    expectBystandersUnchanged();
}

// A write of the folder record that fails once (the first after its header): the job goes on and
// its summary names it, and the record is written whole again at its next change.
TEST_F(FaultTable, AFolderRecordThatCannotBeWrittenIsNamedInTheSummary) {
    useAgentFolder();
    prepare(kConfigs[0]);
    ASSERT_FALSE(HasFatalFailure());
    Injected r;
    const std::string dest = at("rows/record");
    const std::vector<std::string> env = jobEnv(kConfigs[0], dest, "write", kFaults[1], 2, r, "",
                                                {"FSR_FAULT_UNDER=" + at("agent/RestoreRestart/Folders")});
    r.run = E2eRunProgram("/usr/bin/env", env, 600);
    readReport(r);
    EXPECT_EQ(1, r.injected) << explain(r);
    EXPECT_NE(std::string::npos, (r.run.out + r.run.err).find("reason:    the record of the job's folders"))
        << explain(r);
    EXPECT_NE(std::string::npos, E2eReadFile(r.results + "/hbcl.log").find("written whole again")) << explain(r);
    const ToolRun same = compare(ref, dest + "/src", {"--skip", "blocks", "--skip", "atime"});
    EXPECT_EQ("", differences(same, [](const std::string&, const std::string&) { return false; }));
    expectBystandersUnchanged();
}

INSTANTIATE_TEST_SUITE_P(EachCut, FolderCuts,
                         ::testing::Combine(::testing::ValuesIn(kCuts),
                                            ::testing::Values(kConfigs[0], kConfigs[1], kConfigs[2])),
                         [](const ::testing::TestParamInfo<std::tuple<Cut, Config>>& each) {
                             return std::string(std::get<0>(each.param).name) + "_" + std::get<1>(each.param).name;
                         });

// The ways a job ends short of its items without a stop: a read of the store that fails at a
// folder's record (the record damaged, so that it cannot be read whole), an archive file that cannot
// be opened (a folder at its name), every open below the destination failing from the middle one on,
// and a stream cut (an archive file that ends halfway). Each into an empty destination and over older
// items, with the agent's folder; the store is whole again for the default rerun, which must finish
// the tree: every folder the job made or wrote in without restoring it is left to the rerun.
struct EndState {
    const char* name;
    enum Kind { kStoreRead, kArchiveUnopened, kEveryOpen, kStreamCut } kind;
    bool indexFreeOnly;  // the indexed store holds one archive file: nothing of the job comes
};
const EndState kEndStates[] = {{"a failed read of the store at a folder's record", EndState::kStoreRead, false},
                               {"an archive file that cannot be opened", EndState::kArchiveUnopened, true},
                               {"every open failing from the middle one on", EndState::kEveryOpen, false},
                               {"a stream cut", EndState::kStreamCut, false}};
const Fault kEveryOpenFails{"EIO-from-then-on", EIO, true};

class EndStates : public FaultTable, public ::testing::WithParamInterface<Config> {
protected:
    // The archive files of the configuration's store, by path.
    std::vector<std::string> archiveFiles(const Config& cfg) const {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(at(cfg.indexFree ? "istore" : "store")))
            if (e.path().extension() == ".fsra") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // Damages the record of the folder at path (its header's name) in every archive file that
    // holds one (an interleaved store repeats a folder in the chunks below it), so that it cannot be
    // read whole; answers the files with what they held.
    std::vector<std::pair<std::string, std::string>> damageFolderRecords(const Config& cfg,
                                                                         const std::string& path) const {
        std::vector<std::pair<std::string, std::string>> changed;
        const std::string name = path + std::string(1, '\0');
        for (const std::string& f : archiveFiles(cfg)) {
            const std::string bytes = E2eReadFile(f);
            std::string damaged = bytes;
            for (size_t at = damaged.find(name); at != std::string::npos; at = damaged.find(name, at + 1))
                damaged[at + 1] ^= 0x20;
            if (damaged == bytes) continue;
            std::ofstream(f, std::ios::binary | std::ios::trunc) << damaged;
            changed.emplace_back(f, bytes);
        }
        return changed;
    }
};

TEST_P(EndStates, AJobThatEndsShortLeavesItsFoldersToTheRerunWhichFinishesTheTree) {
    const Config& cfg = GetParam();
    useAgentFolder();
    prepare(cfg);
    ASSERT_FALSE(HasFatalFailure());
    long opens = 0;
    for (const auto& kv : recordFamilies(cfg))
        if (kv.first.compare(0, 5, "open-") == 0) opens += kv.second;
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(opens, 1);
    const std::vector<std::string> files = archiveFiles(cfg);
    ASSERT_FALSE(files.empty());
    // The archive file an index-free job loses is one of its chunks; an indexed job has one.
    const std::string lost = files.size() > 1 ? files[1] : files[0];
    int round = 0;
    for (const EndState& state : kEndStates) {
        if (state.indexFreeOnly && !cfg.indexFree) continue;
        for (const bool older : {false, true}) {
            SCOPED_TRACE(std::string(state.name) + (older ? ", over older items" : ", into an empty destination"));
            std::vector<std::string> problems;
            const std::string dest = at("rows/end" + std::to_string(round++));
            if (older) plantOlder(dest, &problems);
            // What the row changes in the store, given back before the rerun.
            std::vector<std::pair<std::string, std::string>> changed;
            std::string family;
            long nth = 0;
            switch (state.kind) {
            case EndState::kStoreRead:
                changed = damageFolderRecords(cfg, source.substr(0, source.rfind(':')) + "/meta");
                ASSERT_FALSE(changed.empty()) << "no archive file holds the folder's record";
                break;
            case EndState::kArchiveUnopened:
                changed.emplace_back(lost, E2eReadFile(lost));
                ASSERT_EQ(0, ::unlink(lost.c_str()));
                ASSERT_EQ(0, ::mkdir(lost.c_str(), 0700));
                break;
            case EndState::kEveryOpen:
                family = "open";
                nth = (opens + 1) / 2;
                break;
            case EndState::kStreamCut:
                changed.emplace_back(lost, E2eReadFile(lost));
                ASSERT_EQ(0, ::truncate(lost.c_str(), static_cast<off_t>(changed.back().second.size() / 2)));
                break;
            }
            Injected r = run(cfg, dest, family, kEveryOpenFails, nth);
            for (const auto& c : changed) {
                ::rmdir(c.first.c_str());
                std::ofstream(c.first, std::ios::binary | std::ios::trunc) << c.second;
            }
            if (r.run.status < 1 || r.run.status > 2)
                problems.push_back("the job ended with " + std::to_string(r.run.status) + ", not as one cut short");
            if (nth > 0 && r.injected < 1) problems.push_back("no open failed");
            if (r.run.err.find("Sanitizer") != std::string::npos) problems.push_back("sanitizer: " + r.run.err);
            Injected again = run(cfg, dest, "", kFaults[0], 0);
            if (again.run.status != 0) problems.push_back("the rerun ended with " + std::to_string(again.run.status));
            const ToolRun same = compare(ref, dest + "/src", {"--skip", "blocks", "--skip", "atime"});
            const std::string left = differences(same, [](const std::string&, const std::string&) { return false; });
            if (!left.empty()) problems.push_back("after the rerun: " + left + same.err);
            checkLeftovers({dest, r.results, again.results}, again, &problems);
            // The rerun settled whatever the cut job's record held for it: nothing of it stays.
            std::error_code none;
            for (const auto& e : std::filesystem::directory_iterator(at("agent/RestoreRestart/Folders"), none))
                problems.push_back("a folder record stays after the rerun: " + e.path().string());
            for (const std::string& p : problems)
                ADD_FAILURE() << p << "\n--- cut job ---\n" << explain(r) << "\n--- rerun ---\n" << explain(again);
        }
    }
    expectBystandersUnchanged();
}

INSTANTIATE_TEST_SUITE_P(EachConfig, EndStates, ::testing::Values(kConfigs[0], kConfigs[1], kConfigs[2]),
                         [](const ::testing::TestParamInfo<Config>& each) { return std::string(each.param.name); });

// What a clean job of a configuration calls, as its families entry recorded it, kept beside the
// build so that a row entry of a family no clean job calls skips before it makes its trees. The
// record holds the engine's and the injector's identities (size and time of each file), so that
// one of another build is not taken; without a record a row entry finds out itself.
std::string familiesRecordPath(const Config& cfg) {
    return std::string(FSR_BINARY_DIR) + "/tests/fault-table-families-" + cfg.name;
}
std::string engineStamp() {
    std::string stamp;
    for (const std::string& f : {E2eToolPath("fsr-restore"), std::string(FSR_BINARY_DIR) + "/libclRestore.so",
                                 std::string(FSR_BINARY_DIR) + "/tests/libs/libfsr_fault_inject.so"}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) return std::string();
        stamp += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + " ";
    }
    return stamp;
}
void keepFamilies(const Config& cfg, const std::map<std::string, long>& calls) {
    const std::string stamp = engineStamp();
    if (stamp.empty()) return;
    std::string text = stamp + "\n";
    for (const auto& kv : calls) text += kv.first + "\n";
    const std::string path = familiesRecordPath(cfg), tmp = path + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    ::rename(tmp.c_str(), path.c_str());
}
// Whether the record of this build says a clean job never calls the family (false: it does, or
// there is no such record).
bool recordedAsNotCalled(const Config& cfg, const std::string& family) {
    std::istringstream in(E2eReadFile(familiesRecordPath(cfg)));
    std::string stamp;
    if (!std::getline(in, stamp) || stamp.empty() || stamp != engineStamp()) return false;
    for (std::string f; std::getline(in, f);)
        if (f == family) return false;
    return true;
}

class FaultRows : public FaultTable, public ::testing::WithParamInterface<std::tuple<Family, Config>> {};
class FaultFamilies : public FaultTable, public ::testing::WithParamInterface<Config> {};

// Every family a clean job calls below its destination has rows, or a written reason it needs none.
TEST_P(FaultFamilies, EveryFamilyTheEngineCallsHasRows) {
    const Config& cfg = GetParam();
    prepare(cfg);
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, long> calls = recordFamilies(cfg);
    if (!HasFailure()) keepFamilies(cfg, calls);
    for (const auto& kv : calls) {
        std::cout << cfg.what << ": " << kv.first << " " << kv.second << "\n";
        const bool rows = std::find_if(std::begin(kFamilies), std::end(kFamilies),
                                       [&](const Family& f) { return kv.first == f.name; }) != std::end(kFamilies);
        const bool reason = std::find_if(std::begin(kNoRows), std::end(kNoRows),
                                         [&](const NoRows& n) { return kv.first == n.family; }) != std::end(kNoRows);
        EXPECT_TRUE(rows || reason) << "a " << cfg.what << " job calls " << kv.first << " " << kv.second
                                    << " times below its destination, and the table has no rows for it";
    }
    expectBystandersUnchanged();
}

TEST_P(FaultRows, EachFailingCallLeavesEveryNameWholeOrOlderTellsTheTruthAndARerunFinishes) {
    // One entry a family and a configuration, so that each stays short on a busy machine.
    const std::string family = std::get<0>(GetParam()).name;
    const Config& cfg = std::get<1>(GetParam());
    if (recordedAsNotCalled(cfg, family))
        GTEST_SKIP() << "a clean " << cfg.what << " job of this build makes no " << family
                     << " call below its destination (recorded by its families entry)";
    prepare(cfg);
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, long> calls = recordFamilies(cfg);
    ASSERT_FALSE(HasFailure());
    auto it = calls.find(family);
    if (it == calls.end()) {
        expectBystandersUnchanged();
        GTEST_SKIP() << "a clean " << cfg.what << " job makes no " << family << " call below its destination";
    }
    const long n = it->second;
    std::vector<Row> rows;
    const bool threads = family == "thread-start";
    for (const Fault* fp = threads ? kThreadFaults : kFaults;
         fp != (threads ? std::end(kThreadFaults) : std::end(kFaults)); ++fp) {
        const Fault& f = *fp;
        const std::pair<long, const char*> nths[] = {{1, "first"}, {(n + 1) / 2, "middle"}, {n, "last"}};
        std::set<long> done;
        for (const auto& nth : nths)
            if ((!f.firstOnly || nth.first == 1) && done.insert(nth.first).second)
                rows.push_back({family + "_" + cfg.name + " " + f.name + "@" + nth.second, &f, nth.first, {}});
    }
    // The rows run side by side, each into a destination of its own.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < rows.size();) runRow(cfg, family, rows[i], at("rows/" + std::to_string(i)));
    };
    std::thread side(worker);
    worker();
    side.join();
    for (const Row& row : rows) {
        const KnownFault* known = knownFault(row.name, row.problems);
        std::string all;
        for (const std::string& p : row.problems) all += "\n  " + p;
        if (!row.problems.empty() && !known) ADD_FAILURE() << row.name << " of " << n << ":" << all;
        if (!row.problems.empty() && known)
            std::cout << "[ KNOWN FAULT ] " << row.name << " (" << known->fault << "):" << all << "\n";
        if (row.problems.empty() && namedKnown(row.name))
            std::cout << "[ KNOWN FAULT PASSES ] " << row.name
                      << ": take it off the list of known faults when no row of it fails\n";
    }
    expectBystandersUnchanged();
}

INSTANTIATE_TEST_SUITE_P(EachConfig, FaultFamilies, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& each) { return std::string(each.param.name); });

INSTANTIATE_TEST_SUITE_P(EachFamily, FaultRows,
                         ::testing::Combine(::testing::ValuesIn(kFamilies), ::testing::ValuesIn(kConfigs)),
                         [](const ::testing::TestParamInfo<std::tuple<Family, Config>>& each) {
                             std::string name =
                                 std::string(std::get<0>(each.param).name) + "_" + std::get<1>(each.param).name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
