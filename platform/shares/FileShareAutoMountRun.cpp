// Mounting and unmounting shares: the checked mount folder, the mount points below it, the
// credentials file and the runs of the mount and unmount programs.
#include "shares/FileShareAutoMount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FsrFd.h"
#include "FsrWipe.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbLeafOpen.h"
#include "threads/FsrClock.h"
#include "util/FXErrorUtil.h"

namespace {
// This is a macro and not a function because __func__ and __LINE__ must expand at the place where
// the error is raised.
#define SH_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

const char kSection[] = "FileSystemAgent";

// A folder of ours: opened without following a link, owned by this process's user, closed to
// group and others. mkdir makes it (0700) when it is missing.
CTqError openOwnFolder(int parent, const std::string& name, const std::string& shownPath, FsrFd& out,
                       bool create = true) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is no failure, since another process may have made the folder after the first
        // open. The second open takes what is there now, and it must pass the same checks as a
        // folder that existed from the start.
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return FXErrorUtil::ErrorErrNo(SH_HERE, errno, "cannot make the share mount folder [%s]: %s",
                                           shownPath.c_str(), strerror(errno));
        fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        const int err = errno;
        return FXErrorUtil::ErrorErrNo(SH_HERE, err, "the share mount folder [%s] cannot be used%s: %s",
                                       shownPath.c_str(), err == ELOOP ? " (it is a symbolic link)" : "",
                                       strerror(err));
    }
    out.fd = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return FXErrorUtil::ErrorErrNo(SH_HERE, errno, "cannot read the share mount folder [%s]", shownPath.c_str());
    // The checks use fstat on the open descriptor, so they describe the very folder that callers
    // go on to use through out.fd, even if the name is changed meanwhile. Mode 0700 & 077 gives 0
    // and passes; 0750 leaves 050 and is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return FXErrorUtil::ErrorErrNo(SH_HERE, EPERM,
                                       "the share mount folder [%s] must be owned by uid %u and closed to group and "
                                       "others (mode 0700); it is owned by uid %u with mode %04o",
                                       shownPath.c_str(), static_cast<unsigned>(::geteuid()),
                                       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return CTqError::Success();
}

// A program named in a setting: absolute, a regular executable file, owned by root or by us and
// writable by nobody else.
CTqError checkProgram(const std::string& key, std::string& program) {
    HBPlatformInfo info;
    if (info.getString(kSection, key.c_str(), program) == 0 || program.empty())
        return FXErrorUtil::ErrorErrNo(SH_HERE, ENOENT,
                                       "share auto-mount needs the setting %s of section %s (the program to run)",
                                       key.c_str(), kSection);
    struct stat st;
    // stat follows links, so a symbolic link is judged by the file it leads to. The order matters:
    // st holds values only once stat has succeeded.
    if (program[0] != '/' || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return FXErrorUtil::ErrorErrNo(SH_HERE, ENOEXEC, "setting %s [%s] is not an absolute path of a program",
                                       key.c_str(), program.c_str());
    // Mode 0755 & 022 gives 0 and passes; 0775 leaves 020, the group write bit, and is refused.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0)
        return FXErrorUtil::ErrorErrNo(SH_HERE, EPERM,
                                       "program [%s] of setting %s must be owned by root or by this agent and "
                                       "writable by no one else",
                                       program.c_str(), key.c_str());
    return CTqError::Success();
}

unsigned long long timeoutSeconds() {
    HBPlatformInfo info;
    unsigned long long t = 0;
    // A setting of 0 counts as absent. Taken literally, it would make runProgram kill a program
    // still running at the first poll, because 0 waited is already >= 0 allowed.
    if (info.getNumber(kSection, "nAutoMountTimeout", &t) == 0 || t == 0) t = 120;
    return t;
}
}  // namespace

// Success here means only that the program ran to its end; callers must also look at *status for
// its verdict. When the child cannot execute the program it exits with 127, which arrives as a
// status and not as an error.
CTqError FileShareAutoMountManager::runProgram(const std::string& settingKey, const std::vector<std::string>& args,
                                               bool stoppable, int* status) {
    *status = -1;
    std::string program;
    CTqError e = checkProgram(settingKey, program);
    if (e.IsError()) return e;

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of all, so all must not grow or change from here until
    // the child has called execve.
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // A fixed environment: the mount helper would also take a password from PASSWD.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LC_ALL=C";
    char* envp[] = {path, lang, nullptr};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return FXErrorUtil::ErrorErrNo(SH_HERE, errno, "cannot open /dev/null");
    const long maxFd = ::sysconf(_SC_OPEN_MAX);
    // The program starts with no signal blocked, whatever the calling thread blocks (a host may
    // keep its stop signals away from the session's threads).
    sigset_t noSignals;
    sigemptyset(&noSignals);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        // Closes the descriptors inherited from this process, so that the program cannot hold them
        // open. With a limit of 1024 it closes 3 to 1023; an unknown limit or one of 65536 and
        // more stops at 65535.
        for (long fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd) ::close(static_cast<int>(fd));
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    // Saved at once, because the close that follows may change errno before the fork result is
    // reported.
    const int forkErr = errno;
    ::close(devNull);
    if (pid < 0) return FXErrorUtil::ErrorErrNo(SH_HERE, forkErr, "cannot start [%s]", program.c_str());

    // Bounded wait in short slices; a stop of the job ends a mount that is still running.
    const uint64_t totalMs = timeoutSeconds() * 1000;
    // The sleeps double from 1 ms through 2, 4, 8, 16 and 32 to 64 and stay there, so a quick
    // program is noticed quickly and a slow one costs few wake-ups. Only the sleeps are counted,
    // so the real limit is slightly longer than the setting.
    uint64_t waitedMs = 0, sliceMs = 1;
    int ws = 0;
    bool stopped = false;
    for (;;) {
        // Asked before the stop and time checks, so a program that has already ended is reported
        // with its own exit status even if the job stops at that moment. A result of 0 means it is
        // still running.
        pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return FXErrorUtil::ErrorErrNo(SH_HERE, errno, "lost [%s]", program.c_str());
        // m_stop may be unset, and calling an empty std::function throws, hence the test before
        // the call.
        stopped = stoppable && m_stop && m_stop();
        if (stopped || waitedMs >= totalMs) {
            ::kill(pid, SIGKILL);
            // The blocking wait reaps the killed child, so no zombie stays behind and the program
            // is gone before the caller cleans up after it. *status is still -1 on this way out,
            // which mountPath relies on.
            while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
            return FXErrorUtil::ErrorErrNo(
                SH_HERE, stopped ? ECANCELED : ETIMEDOUT,
                stopped ? "[%s] was ended because the job stops" : "[%s] did not end within %llu seconds and was ended",
                program.c_str(), static_cast<unsigned long long>(totalMs / 1000));
        }
        FsrClock::sleepMs(sliceMs);
        waitedMs += sliceMs;
        if (sliceMs < 50) sliceMs *= 2;
    }
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return CTqError::Success();
}

// Each level is opened through the descriptor of the level above, so every folder has passed the
// ownership check before anything is made in it. For job 42 and //srv/data the default result is
// /tmp/HBAutoMount/42/srv/data. Levels made before a failure stay; mountPath then calls
// removeMountPoint.
CTqError FileShareAutoMountManager::makeMountPoint(const FileShareName& name, std::string& location) {
    FsrFd root, job, server, share;
    CTqError e = openOwnFolder(AT_FDCWD, m_mountFolder, m_mountFolder, root);
    if (!e.IsError()) e = openOwnFolder(root.fd, std::to_string(m_jobId), jobFolder(), job);
    if (!e.IsError()) e = openOwnFolder(job.fd, name.server, jobFolder() + "/" + name.server, server);
    location = jobFolder() + "/" + name.server + "/" + name.share;
    if (!e.IsError()) e = openOwnFolder(server.fd, name.share, location, share);
    return e;
}

// Both descriptors go back to the caller: job to reach entries of the job's folder, root to remove
// that folder itself.
CTqError FileShareAutoMountManager::openJobFolder(FsrFd& root, FsrFd& job) const {
    CTqError e = openOwnFolder(AT_FDCWD, m_mountFolder, m_mountFolder, root, false);
    if (!e.IsError()) e = openOwnFolder(root.fd, std::to_string(m_jobId), jobFolder(), job, false);
    return e;
}

void FileShareAutoMountManager::removeMountPoint(const FileShareName& name) {
    // Only empty folders go (after a failed unmount the share's files are still below), each
    // through the folder of ours above it, never by a name looked up again from the top.
    FsrFd root, job, server;
    // The order is share, server, job, since a folder can go only after what is in it. If the job
    // has another share of the same server, removing the server folder fails as not empty, and so
    // does the job folder; those failures are expected and ignored.
    if (openJobFolder(root, job).IsError()) return;
    if (!openOwnFolder(job.fd, name.server, jobFolder() + "/" + name.server, server, false).IsError())
        (void)::unlinkat(server.fd, name.share.c_str(), AT_REMOVEDIR);
    (void)::unlinkat(job.fd, name.server.c_str(), AT_REMOVEDIR);
    (void)::unlinkat(root.fd, std::to_string(m_jobId).c_str(), AT_REMOVEDIR);
}

CTqError FileShareAutoMountManager::writeCredentials(const FileShareMountOptions& options, std::string& path,
                                                     struct stat& made) {
    FsrFd root, job;
    CTqError e = openJobFolder(root, job);
    if (e.IsError()) return e;
    std::string name;
    FsrFd file;
    // Only a name that is already taken leads to another try, up to 16; a different error would
    // repeat, so it ends the loop.
    for (int i = 0; i < 16 && file.fd < 0; ++i) {
        uint64_t salt = 0;
        // GRND_NONBLOCK keeps a restore from hanging while the system's random pool is not ready.
        // The fallback adds i, so each try still gets a different name; O_EXCL is what ensures
        // that the file is new.
        if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
            salt = static_cast<uint64_t>(::getpid()) * 1000003u + static_cast<uint64_t>(i);
        char leaf[40];
        std::snprintf(leaf, sizeof leaf, ".credentials-%016llx", static_cast<unsigned long long>(salt));
        name = leaf;
        file.fd = ::openat(job.fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0 && errno != EEXIST) break;
    }
    if (file.fd < 0) return FXErrorUtil::ErrorErrNo(SH_HERE, errno, "cannot make the share credentials file");
    std::string text;
    for (const auto& kv : options.creds) text += kv.first + "=" + kv.second + "\n";
    // A short write counts as failure too, since a cut-off file would give the mount program wrong
    // credentials.
    bool ok = ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    FsrWipeString(text);
    // fstat stands before "&& ok" so that it runs even after a failed write: removeCredentials
    // needs made to recognise the file.
    ok = ::fstat(file.fd, &made) == 0 && ok;
    const int fd = file.fd;
    // The descriptor is taken out of the FsrFd first, so that it is closed just once, here, where
    // the result of close can be checked.
    file.fd = -1;
    ok = (::close(fd) == 0) && ok;
    path = jobFolder() + "/" + name;
    if (!ok) {
        removeCredentials(path, made);
        path.clear();
        return FXErrorUtil::ErrorErrNo(SH_HERE, EIO, "cannot write the share credentials file");
    }
    return CTqError::Success();
}

void FileShareAutoMountManager::removeCredentials(const std::string& path, const struct stat& made) {
    FsrFd root, job;
    if (openJobFolder(root, job).IsError()) return;
    const std::string name = path.substr(path.rfind('/') + 1);
    (void)HbUnlinkIfSame(job.fd, name.c_str(), made);
}

CTqError FileShareAutoMountManager::mountPath(int, const std::string& scanPath) {
    FileShareName name;
    CTqError e = FileShareName::parse(scanPath, name);
    if (e.IsError()) return e;
    {
        // The lock covers only the table lookup. The mount program may run for the whole timeout,
        // and threads that read the table should not wait that long.
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_mounted.find(name.unc());
        if (it != m_mounted.end()) {
            ++it->second.users;
            return CTqError::Success();
        }
    }
    FileShareMountOptions options;
    // Parsed before any folder is made, so refused options leave nothing to undo.
    e = FileShareMountOptions::parse(m_options, options);
    if (e.IsError()) return e;
    std::string location;
    e = makeMountPoint(name, location);
    std::string credentials;
    struct stat credentialsMade {};
    // This has to follow makeMountPoint, because writeCredentials opens the job's folder without
    // making it.
    if (!e.IsError() && !options.creds.empty()) e = writeCredentials(options, credentials, credentialsMade);
    // Wiped before the error check, so the secret values are dropped on the failure path as well.
    options.wipe();
    if (e.IsError()) {
        removeMountPoint(name);
        return e;
    }
    std::string joined;
    for (const std::string& o : options.plain) joined += (joined.empty() ? "" : ",") + o;
    if (!credentials.empty()) joined += (joined.empty() ? "" : ",") + std::string("credentials=") + credentials;
    std::vector<std::string> args{"-t", "cifs"};
    if (!joined.empty()) args.insert(args.end(), {"-o", joined});
    args.insert(args.end(), {name.unc(), location});

    int status = -1;
    e = runProgram("sAutoMountProgram", args, true, &status);
    // Done whatever the outcome, and before removeMountPoint below: a credentials file left in the
    // job's folder would keep that folder from being removed.
    if (!credentials.empty()) removeCredentials(credentials, credentialsMade);
    if (e.IsError() && status == -1 && (FXErrorUtil::IsErrNo(e, ECANCELED) || FXErrorUtil::IsErrNo(e, ETIMEDOUT))) {
        // A mount program ended half-way may have mounted the share: undo, whatever it did.
        int ignored = -1;
        // Not stoppable: the job may already be stopping, and the stop check would then kill this
        // unmount as well. Its result is ignored because there may have been nothing to unmount.
        runProgram("sAutoUnmountProgram", {location}, false, &ignored);
    }
    // A status of 127 means the child could not execute the program; -1 without an error means
    // that a signal ended it.
    if (!e.IsError() && status != 0)
        e = FXErrorUtil::ErrorErrNo(SH_HERE, EIO, "mounting share [%s] at [%s] failed (exit status %d)",
                                    name.unc().c_str(), location.c_str(), status);
    if (e.IsError()) {
        removeMountPoint(name);
        return e;
    }
    std::lock_guard<std::mutex> g(m_lock);
    // The share enters the table only after a successful mount, so a failed attempt leaves no
    // entry behind.
    Mounted& m = m_mounted[name.unc()];
    m.location = location;
    m.users = 1;
    return CTqError::Success();
}

CTqError FileShareAutoMountManager::unmountPath(int, const std::string& scanPath) {
    FileShareName name;
    CTqError e = FileShareName::parse(scanPath, name);
    if (e.IsError()) return e;
    std::string location;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_mounted.find(name.unc());
        if (it == m_mounted.end())
            return FXErrorUtil::ErrorErrNo(SH_HERE, ENOENT, "share [%s] is not mounted", name.unc().c_str());
        // With two users the count drops to 1 and the share stays mounted; from 1 it drops to 0
        // and the unmount below runs.
        if (--it->second.users > 0) return CTqError::Success();
        location = it->second.location;
    }
    int status = -1;
    // Not stoppable, so a stopping job still gets its share unmounted; only the timeout ends this
    // program early.
    e = runProgram("sAutoUnmountProgram", {location}, false, &status);
    if (!e.IsError() && status != 0)
        e = FXErrorUtil::ErrorErrNo(SH_HERE, EIO, "unmounting share [%s] from [%s] failed (exit status %d)",
                                    name.unc().c_str(), location.c_str(), status);
    std::lock_guard<std::mutex> g(m_lock);
    if (e.IsError()) {
        m_mounted[name.unc()].users = 1;  // still mounted: a later unmount may try again
        return e;
    }
    m_mounted.erase(name.unc());
    removeMountPoint(name);
    return CTqError::Success();
}
