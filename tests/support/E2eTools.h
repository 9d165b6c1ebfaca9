// Running the built tools (fsr-gentree, fsr-pack, fsr-restore, fsr-compare) as child processes
// for the end-to-end suites, and the results file those restores leave.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status; -1 when the program could not run or did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end (killed after timeoutSec).
ToolRun E2eRunProgram(const std::string& exe, const std::vector<std::string>& args, int timeoutSec = 300);
// Runs a program as E2eRunProgram does, with every call of the system call `call` failing with
// errno err (a seccomp filter the child sets before it starts the program, inherited by all its
// threads): a fault of the machine, such as a failed fsync, that a test cannot otherwise cause.
// status -1 when the filter cannot be set here.
ToolRun E2eRunProgramFailingCall(const std::string& exe, const std::vector<std::string>& args, long call, int err,
                                 int timeoutSec = 300);
// Starts a program, its standard output going to outFile and its errors to outFile + ".err"; its
// process id (-1 on failure).
pid_t E2eStartProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile);

// A pseudo-terminal whose other side is raw, so that what a program writes to it waits unchanged at
// the master; width columns where width is given. ok() is false when one cannot be opened.
class E2eTerminal {
public:
    explicit E2eTerminal(unsigned short width = 0);
    ~E2eTerminal();
    E2eTerminal(const E2eTerminal&) = delete;
    E2eTerminal& operator=(const E2eTerminal&) = delete;
    bool ok() const { return m_ok; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }
    // The terminal's path (/dev/pts/N).
    const std::string& name() const { return m_name; }
    // Closed once the program that writes to it has ended, so that the master reads to the end.
    void closeSlave();
    // What waits at the master now (without waiting).
    std::string read();

private:
    int m_master = -1;
    int m_slave = -1;
    bool m_ok = false;
    std::string m_name;
};
// Starts a program as E2eStartProgram does, its errors going to the terminal.
pid_t E2eStartOnTerminal(const std::string& exe, const std::vector<std::string>& args, const E2eTerminal& terminal,
                         const std::string& outFile);

// Whether the program starts from a test here (it answers --help with its usage); with the reason
// when it does not (the big-endian cross build runs its tests under user emulation, which does not
// start nested programs).
bool E2eProgramRunnable(const std::string& exe, std::string* why);

#ifdef FSR_BINARY_DIR
// The built tools, by name (test programs are compiled with the build folder).
inline std::string E2eToolPath(const std::string& name) { return std::string(FSR_BINARY_DIR) + "/" + name; }
inline ToolRun E2eRun(const std::string& tool, const std::vector<std::string>& args, int timeoutSec = 300) {
    return E2eRunProgram(E2eToolPath(tool), args, timeoutSec);
}
inline pid_t E2eStart(const std::string& tool, const std::vector<std::string>& args, const std::string& outFile) {
    return E2eStartProgram(E2eToolPath(tool), args, outFile);
}
inline bool E2eToolsRunnable(std::string* why) { return E2eProgramRunnable(E2eToolPath("fsr-compare"), why); }
// The arguments of /usr/bin/env that run a program with the test suite's preloaded fault injector:
// the preload and the sanitizer's options, then rest (the injector's settings, the program and its
// arguments). The injector comes before the sanitizer's runtime in the list of libraries.
std::vector<std::string> E2eWithInjector(const std::vector<std::string>& rest);
#endif
// Waits for a started tool; its exit status (-1 when it did not exit normally or after timeoutSec).
int E2eWait(pid_t pid, int timeoutSec = 300);

// The result lines of a job run with --results dir and --job-id jobId: status by translated path.
std::map<std::string, int> E2eResults(const std::string& resultsDir, long long jobId);

// Whether a status of a result line means the item was restored.
bool E2eRestoredStatus(int status);

std::string E2eReadFile(const std::string& path);
// The archive-file id of an interleaved stream's chunk, by the plan fsr-pack keeps ("chunk <id>
// <stream id> ..."); "" when the plan names no such chunk.
std::string E2eChunkFileId(const std::string& plan, int chunk);
// Writes text to path (replacing it) and gives it this modification and access time; false when
// it cannot.
bool E2eWriteWithTime(const std::string& path, const std::string& text, time_t mtime);

// Entries of a folder, "." and ".." included (0 when it cannot be read).
size_t E2eDirEntries(const std::string& path);
// Waits until the file at path holds text, woken by each change in its folder or, until that
// folder is made, in the one above it (which must exist). With a child's pid the wait also ends,
// false, when that child has ended without the text (it is not reaped); false after the hang bound.
bool E2eAwaitText(const std::string& path, const std::string& text, pid_t child = -1);

// The bystanders of a restore: what the job must leave exactly as it was. take() records every
// item below the scratch folder but the job's own areas: type, owner, mode, size, inode, link
// count, modification and change times (a write of content, owner, mode, ACLs or extended
// attributes moves the change time), link targets and folder entries; and, of the small trees
// named `digested` (the planted neighbour), the extended attributes with the ACLs and a digest of
// the content too. Of the folders above the scratch folder it records owner, mode and ACLs.
// changes() compares them with what is there now. The test's own source trees and stores are
// never read whole: their change times say enough. Left out, and why:
//  - the job's own areas with everything below them, but for the destination folder's own owner,
//    mode and ACLs (absolute paths given to take: the
//    destination, in-place source paths, the results and log folders and the agent's folders
//    the job's settings name, the harness's output files): the job writes there;
//  - access times everywhere: reading (the store, the settings) moves them;
//  - a folder's times and link count when the job made or removed an entry of its own areas in it
//    (the destination or a folder above it, the results folder): that alone moves them;
//  - a file's change time when it lost a link: the job replaced its other name in its own area;
//  - the times and entries of the folders above the scratch folder: other programs of the machine
//    change them while a job runs.
class E2eBystanders {
public:
    void take(const std::string& scratch, const std::vector<std::string>& own,
              const std::vector<std::string>& digested = {});
    // An own area's folder itself keeps its type, owner, mode and ACLs (the destination folder:
    // only its times move with what the job writes into it).
    void watchFolderItself(const std::string& path);
    // More areas of the job's own (a job started while the snapshot's job still runs).
    void addOwn(const std::vector<std::string>& own);
    bool taken() const { return m_taken; }
    // One line per difference since take(); the snapshot is dropped.
    std::vector<std::string> changes();

private:
    struct Item {
        bool isDir = false;
        bool full = false;  // times, content and entries too
        std::string meta, modified, changed, content;
        nlink_t links = 0;
        std::set<std::string> names;  // a folder's entries
    };
    bool isOwn(const std::string& path) const;
    bool isDigested(const std::string& path) const;
    // path is one of the own areas or a folder above one of them.
    bool leadsToOwn(const std::string& path) const;
    // An own area directly in the folder dir is not there now (a refused job made and removed it).
    bool ownEntryGone(const std::string& dir) const;
    Item look(const std::string& path, bool full) const;

    bool m_taken = false;
    std::string m_scratch;
    std::vector<std::string> m_own;
    std::vector<std::string> m_digested;
    std::map<std::string, Item> m_items;
};

// Plants a small neighbour tree at path (a folder that does not exist yet): files with content, an
// extended attribute and an ACL, a folder, a symbolic link, a FIFO and, as root, another user's
// file. A restore beside it must leave all of it as it was.
bool E2ePlantNeighbour(const std::string& path);
