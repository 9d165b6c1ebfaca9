/*
 * Starts programs as child processes with input from /dev/null and output in files, waits for
 * them, and turns what they leave behind into values a test can check. A run to the end uses a
 * fresh folder under /tmp: start, wait in E2eWait, read both output files, then delete them. The
 * calls that only start a program hand back a process id, which the caller later gives to E2eWait.
 * The remaining helpers parse result lines and plans, drive a pseudo-terminal and wait for text to
 * appear in a file.
 */
#include "E2eTools.h"

#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FsrTestWait.h"

extern char** environ;

namespace {

// Errors go to the file err, or to the descriptor errFd where one is given.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, int errFd = -1) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The duplicate at descriptor 2 does not inherit close-on-exec, so the program keeps it
    // although the terminal's slave was opened with that flag.
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number instead of setting errno, and pid means something only
    // when it returned 0.
    return rc == 0 ? pid : -1;
}

std::string trimItemType(std::string line) {
    // "<path><item type> " and, for an item that did not succeed, " [ <text>  <detail>  ] ".
    size_t b = line.rfind(" [ ");
    // This matches a raw line, whose closing space went with the status split off behind it. The
    // other format keeps that space after the bracket, and the second search below handles it.
    if (b != std::string::npos && line.size() >= 3 && line.compare(line.size() - 3, 3, "  ]") == 0) line.erase(b);
    size_t b2 = line.rfind(" [ ");
    if (b2 != std::string::npos && line.find("  ] ", b2) != std::string::npos) line.erase(b2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    for (const char* type : {"  DATA", "  STUB", " LOAD SCRIPT"}) {
        size_t n = std::string(type).size();
        if (line.size() > n && line.compare(line.size() - n, n, type) == 0) line.erase(line.size() - n);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Line feeds and carriage returns of names are written as "<LF>" and "<CR>".
    std::string out;
    // compare stops at the end of the line, so a cut-off marker is copied as plain text. For
    // "a<LF>b" the marker is found at i = 1, i moves to 4 and the loop's own step to 5, the "b".
    for (size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 4, "<LF>") == 0) {
            out += '\n';
            i += 3;
        } else if (line.compare(i, 4, "<CR>") == 0) {
            out += '\r';
            i += 3;
        } else {
            out += line[i];
        }
    }
    // A folder's line names it with a trailing slash; it is looked up by its name.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Runs a program to its end with the system-call filter set in the child before it starts.
ToolRun runFiltered(const std::string& exe, const std::vector<std::string>& args, sock_fprog* filter, int timeoutSec) {
    ToolRun r;
    char tmpl[] = "/tmp/fsr-run-XXXXXX";
    if (!mkdtemp(tmpl)) return r;
    const std::string dir = tmpl;
    const std::string out = dir + "/out", errFile = dir + "/err";
    // Built before the fork, so that the child only makes system calls between fork and execve and
    // allocates no memory.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Each failure in the child ends with 127, which E2eWait reports as -1, the same as a
        // program that did not start.
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        // The program gets the descriptors a spawned one gets.
        for (int fd : {in, o, e})
            if (fd > 2) ::close(fd);
        // Without no_new_privs the kernel refuses a filter from an unprivileged process. The
        // filter comes last because it binds the child at once: set earlier, it could fail the
        // opens and dup2 calls above. execve already runs under it.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter) != 0)
            _exit(127);
        execve(exe.c_str(), argv.data(), environ);
        _exit(127);
    }
    if (pid > 0) r.status = E2eWait(pid, timeoutSec);
    r.out = E2eReadFile(out);
    r.err = E2eReadFile(errFile);
    unlink(out.c_str());
    unlink(errFile.c_str());
    rmdir(dir.c_str());
    return r;
}

}  // namespace

bool E2eProgramRunnable(const std::string& exe, std::string* why) {
    ToolRun r = E2eRunProgram(exe, {"--help"});
    // Any normal exit counts, even a non-zero one; why is written only on failure.
    if (r.status >= 0) return true;
    *why =
        "the built tools do not start from this test (the cross build's tests run under user "
        "emulation, which does not start nested programs)";
    return false;
}

ToolRun E2eRunProgram(const std::string& exe, const std::vector<std::string>& args, int timeoutSec) {
    ToolRun r;
    char tmpl[] = "/tmp/fsr-run-XXXXXX";
    if (!mkdtemp(tmpl)) return r;
    const std::string dir = tmpl;
    // Files, unlike pipes, cannot fill up and block the program while nobody reads until it has
    // ended.
    pid_t pid = spawn(exe, args, dir + "/out", dir + "/err");
    if (pid > 0) r.status = E2eWait(pid, timeoutSec);
    r.out = E2eReadFile(dir + "/out");
    r.err = E2eReadFile(dir + "/err");
    unlink((dir + "/out").c_str());
    unlink((dir + "/err").c_str());
    rmdir(dir.c_str());
    return r;
}

ToolRun E2eRunProgramFailingCall(const std::string& exe, const std::vector<std::string>& args, long call, int err,
                                 int timeoutSec) {
    // Only the number of the call is compared: the programs here are built for this machine's
    // one system-call table.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, here 4. On a match the jump goes on to the errno return;
    // otherwise it skips one instruction and reaches the allow.
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return runFiltered(exe, args, &prog, timeoutSec);
}

pid_t E2eStartProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile) {
    return spawn(exe, args, outFile, outFile + ".err");
}

pid_t E2eStartOnTerminal(const std::string& exe, const std::vector<std::string>& args, const E2eTerminal& terminal,
                         const std::string& outFile) {
    return spawn(exe, args, outFile, std::string(), terminal.slave());
}

E2eTerminal::E2eTerminal(unsigned short width) {
    // Non-blocking, so that read() returns when nothing waits. Each early return below leaves m_ok
    // false, and the destructor closes what was opened by then.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
    m_name = ::ptsname(m_master);
    m_slave = ::open(m_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (m_slave < 0 || ::tcgetattr(m_slave, &raw) != 0) return;
    ::cfmakeraw(&raw);
    // In raw mode a written line feed stays one byte instead of becoming carriage return and line
    // feed.
    if (::tcsetattr(m_slave, TCSANOW, &raw) != 0) return;
    if (width) {
        struct winsize ws = {};
        ws.ws_col = width;
        ws.ws_row = 24;
        if (::ioctl(m_slave, TIOCSWINSZ, &ws) != 0) return;
    }
    m_ok = true;
}

E2eTerminal::~E2eTerminal() {
    closeSlave();
    if (m_master >= 0) ::close(m_master);
}

void E2eTerminal::closeSlave() {
    if (m_slave >= 0) ::close(m_slave);
    // Marks it closed, so that a second call or the destructor does not close a reused descriptor
    // number.
    m_slave = -1;
}

std::string E2eTerminal::read() {
    std::string got;
    char buf[4096];
    // Ends on 0 or on an error, be it that nothing waits or that the other side is closed.
    for (ssize_t n; (n = ::read(m_master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

int E2eWait(pid_t pid, int timeoutSec) {
    int status = 0;
    if (!FsrAwaitChildEnd(pid, &status, std::chrono::seconds(timeoutSec))) return -1;
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

std::map<std::string, int> E2eResults(const std::string& resultsDir, long long jobId) {
    std::map<std::string, int> out;
    const std::string dir = resultsDir + "/HB_JobResults/2/0/" + std::to_string(jobId);
    // The raw file is read only when the plain one cannot be opened; the two are not merged.
    for (bool raw : {false, true}) {
        std::ifstream in(dir + (raw ? "/RestoreResultsRaw.txt" : "/RestoreResults.txt"));
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            // Only item lines carry a status; "Begin..." and "End..." lines frame them.
            const size_t sp = raw ? line.find_last_of(' ') : line.find(' ');
            if (sp == std::string::npos) continue;
            const std::string status = raw ? line.substr(sp + 1) : line.substr(0, sp);
            if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos) continue;
            // "5 /r/f  DATA " and the raw "/r/f  DATA 5" both give "/r/f" with status 5. A later
            // line for the same path replaces the earlier status.
            out[trimItemType(raw ? line.substr(0, sp) : line.substr(sp + 1))] = atoi(status.c_str());
        }
        break;
    }
    return out;
}

bool E2eRestoredStatus(int status) { return status == 5 || status == 14 || status == 15 || status == 17; }

bool E2eWriteWithTime(const std::string& path, const std::string& text, time_t mtime) {
    {
        // The inner block closes the stream before the times are set; a later flush would move the
        // modification time again.
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

std::string E2eReadFile(const std::string& path) {
    // A file that cannot be opened reads as empty text, so callers cannot tell it from an empty
    // file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t E2eDirEntries(const std::string& path) {
    size_t n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool E2eAwaitText(const std::string& path, const std::string& text, pid_t child) {
    const std::string folder = path.substr(0, path.rfind('/'));
    // For "/r/results-1/hbcl.log" this watches "/r" and "/r/results-1", since the job may not have
    // made its folder yet.
    FsrFolderWatch watch({folder.substr(0, folder.rfind('/')), folder});
    // The child's end need not change anything in the watched folders, so it has to wake the wait
    // itself.
    if (child > 0) watch.wakeOnEndOf(child);
    bool found = false;
    watch.until([&] {
        found = E2eReadFile(path).find(text) != std::string::npos;
        if (found || child <= 0) return found;
        // Ended, but left to be reaped by whoever waits for it.
        siginfo_t info{};
        // WNOWAIT keeps the ended child for a later E2eWait. With WNOHANG the call also returns 0
        // while the child runs, leaving si_pid 0, hence the zeroed info and the comparison.
        return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child;
    });
    return found;
}

std::string E2eChunkFileId(const std::string& plan, int chunk) {
    std::istringstream in(plan);
    std::string word, id, stream;
    while (in >> word) {
        // With the plan "chunk 1 40 chunk 2 41", chunk 2 gives "41"; words outside such a triple
        // are passed over.
        if (word != "chunk" || !(in >> id >> stream)) continue;
        if (id == std::to_string(chunk)) return stream;
    }
    return std::string();
}

#ifdef FSR_BINARY_DIR
std::vector<std::string> E2eWithInjector(const std::vector<std::string>& rest) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0". The added option stops the sanitizer from
    // refusing to start because its runtime is not first in the list.
    std::vector<std::string> env{
        "LD_PRELOAD=" + std::string(FSR_BINARY_DIR) + "/tests/libs/libfsr_fault_inject.so",
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    env.insert(env.end(), rest.begin(), rest.end());
    return env;
}
#endif
