#include "fileio/HbPathWalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define HB_HAVE_OPENAT2 1
#endif

#include "FsrFd.h"
#include "fileio/FsrFileTimes.h"
#include "fileio/HbLeafOpen.h"

namespace {
constexpr int kMaxLinks = 40;
std::function<void(const std::string&)> g_checkUseHook;

std::vector<std::string> splitComponents(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string c = s.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// Keeps the open directories of the walk so that ".." in a link target steps back without the
// kernel resolving anything.
struct DirStack {
    std::vector<int> fds;
    std::vector<std::string> names;
    bool borrowedRoot = false;  // fds[0] belongs to the policy and stays open
    ~DirStack() {
        for (size_t i = borrowedRoot ? 1 : 0; i < fds.size(); ++i) ::close(fds[i]);
    }
    int top() const { return fds.back(); }
    void push(int fd, const std::string& name) {
        fds.push_back(fd);
        names.push_back(name);
    }
    void popTo(size_t n) {
        if (n == 0) n = 1;  // the root stays on the stack
        while (fds.size() > n) {
            ::close(fds.back());
            fds.pop_back();
            names.pop_back();
        }
    }
    int release() {
        if (fds.size() == 1 && borrowedRoot) return ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
        int fd = fds.back();
        fds.pop_back();
        names.pop_back();
        return fd;
    }
    std::string logicalPath(const std::string& base) const {
        std::string p = base;
        for (size_t i = 1; i < names.size(); ++i) {
            if (p.empty() || p.back() != '/') p += '/';
            p += names[i];
        }
        return p.empty() ? "/" : p;
    }
};

#ifdef HB_HAVE_OPENAT2
// The kernel's own walk: beneath the root and through no link at all. Links make it fail with
// ELOOP; the component walk then decides about them under the policy.
int tryOpenat2(int rootFd, const std::string& rel) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, rootFd, rel.empty() ? "." : rel.c_str(), &how, sizeof(how)));
}
#endif
}  // namespace

std::vector<std::string> HbSplitPathComponents(const std::string& path) { return splitComponents(path); }

void HbWalkSetCheckUseHook(std::function<void(const std::string& name)> hook) { g_checkUseHook = std::move(hook); }

bool HbPathHasDotDot(const std::string& name) {
    // Every item's path is checked several times: look only at dots, each a possible ".."
    // component with a '/' or an end on both sides.
    const char* p = name.data();
    const size_t n = name.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        const void* dot = std::memchr(p + i, '.', n - 1 - i);
        if (!dot) return false;
        i = static_cast<size_t>(static_cast<const char*>(dot) - p);
        if (p[i + 1] == '.' && (i == 0 || p[i - 1] == '/') && (i + 2 == n || p[i + 2] == '/')) return true;
    }
    return false;
}

// The kernel's own call that takes AT_SYMLINK_NOFOLLOW (Linux 6.6 on); older headers lack its
// number, which is the same on these processors.
#if !defined(SYS_fchmodat2) && defined(__linux__) && \
    (defined(__x86_64__) || defined(__powerpc64__) || defined(__aarch64__))
#define SYS_fchmodat2 452
#endif

int HbFchmodatNoFollow(int dirFd, const char* leaf, mode_t mode) {
#ifdef SYS_fchmodat2
    // One call instead of the C library's four (open, stat, chmod through /proc, close).
    static std::atomic<bool> missing{false};
    if (!missing.load(std::memory_order_relaxed)) {
        if (::syscall(SYS_fchmodat2, dirFd, leaf, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
        // A filter that refuses calls it does not know may answer EPERM: the usual way then tells.
        if (errno != ENOSYS && errno != EPERM) return -1;
        if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    }
#endif
    if (::fchmodat(dirFd, leaf, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
    // Older C libraries: act through an O_PATH descriptor of the object itself.
    int fd = ::openat(dirFd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        int err = S_ISLNK(st.st_mode) ? EOPNOTSUPP : errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    char proc[64];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    int rc = ::chmod(proc, mode);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

namespace {

thread_local HbRefusedLink t_refused;

// One step of a walk: a name to go into, or (check >= 0) the end of a link's target, where the
// folder reached is what that link leads to.
struct Step {
    std::string name;
    int check = -1;
};

// A link met by the walk whose owner is neither root nor the agent's user: judged once the walk
// has reached where it leads.
struct PendingLink {
    struct stat link;
    std::string path;
    HbLinkPutters putters;  // taken while its folder was at hand
};

void noteRefused(const PendingLink& l, const struct stat* leadsTo, const std::string& blocked) {
    t_refused.path = l.path;
    t_refused.owner = l.link.st_uid;
    t_refused.leadsToOwner = leadsTo ? leadsTo->st_uid : static_cast<uid_t>(-1);
    t_refused.blocked = blocked;
}

// Walks the steps from the folder on top of stack (base names the walk's first folder), links
// resolved under the policy and judged by HbLinkMayBeFollowed. Nothing is made while a link's
// target is still being walked: a folder appears only where the rule already let the walk go.
int walkSteps(const HbWalkPolicy& policy, DirStack& stack, std::deque<Step>& todo, const std::string& base,
              bool createMissing, mode_t dirMode, HbWalkResult* result) {
    std::vector<PendingLink> pending;
    int open = 0;  // links whose target is still being walked
    int links = 0;
    while (!todo.empty()) {
        Step step = std::move(todo.front());
        todo.pop_front();
        if (step.check >= 0) {
            const PendingLink& l = pending[static_cast<size_t>(step.check)];
            --open;
            struct stat leadsTo;
            if (::fstat(stack.top(), &leadsTo) != 0) return -1;
            std::string blocked;
            if (!HbLinkMayBeFollowed(l.putters, &leadsTo, stack.top(), &blocked)) {
                noteRefused(l, &leadsTo, blocked);
                errno = ENOLINK;
                return -1;
            }
            continue;
        }
        const std::string& c = step.name;
        if (c == "..") {  // only from a link target: the path itself was checked before
            if (stack.fds.size() > 1) {
                stack.popTo(stack.fds.size() - 1);
            } else if (policy.beneath) {
                errno = EXDEV;
                return -1;
            }
            continue;
        }
        // Directly under "/" the name is given whole: "/" itself is opened for ".." and link
        // restarts only, so an emulator that maps "/" elsewhere still sees the real tree.
        const bool atSlash = base == "/" && stack.fds.size() == 1;
        const int at = atSlash ? AT_FDCWD : stack.top();
        const std::string nameStr = atSlash ? "/" + c : c;
        const char* name = nameStr.c_str();
        struct stat st;
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !createMissing || open > 0) return -1;
            std::string made;
            if (policy.noteParent && !atSlash) policy.noteParent(at, stack.logicalPath(base));
            stack.push(-1, c);  // placeholder to name the new directory
            made = stack.logicalPath(base);
            stack.fds.pop_back();
            stack.names.pop_back();
            if (HbMakeFolderNoted(at, name, dirMode, made, policy.noteMade, nullptr, policy.killedRun.get()) == 0) {
                if (result) result->created.push_back(made);
            } else if (errno != EEXIST) {
                return -1;
            }
            if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (policy.refuseLink && policy.refuseLink(st)) {
                errno = ELOOP;
                return -1;
            }
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            std::vector<char> buf(PATH_MAX + 1);
            ssize_t n = ::readlinkat(at, name, buf.data(), buf.size() - 1);
            if (n < 0) return -1;
            std::string target(buf.data(), static_cast<size_t>(n));
            // Taken while the link's folder is still open (an absolute target closes it below).
            HbLinkPutters putters = HbWhoCouldPutLink(st, at);
            std::string linkPath = stack.logicalPath(base);
            if (linkPath.back() != '/') linkPath += '/';
            linkPath += c;
            if (!target.empty() && target[0] == '/') {
                if (policy.beneath) {
                    errno = EXDEV;
                    return -1;
                }
                stack.popTo(1);
            }
            std::vector<std::string> tc = splitComponents(target);
            std::vector<Step> steps;
            for (std::string& t : tc) steps.push_back(Step{std::move(t), -1});
            if (!putters.trusted) {
                // Judged where the target ends, before anything below it is used.
                pending.push_back(PendingLink{st, linkPath, std::move(putters)});
                steps.push_back(Step{std::string(), static_cast<int>(pending.size() - 1)});
                ++open;
            }
            todo.insert(todo.begin(), steps.begin(), steps.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (g_checkUseHook) g_checkUseHook(c);
        // O_NOFOLLOW: a link swapped in since the fstatat fails here instead of being followed.
        int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        stack.push(fd, c);
    }
    return 0;
}

std::deque<Step> stepsOf(const std::vector<std::string>& comps) {
    std::deque<Step> todo;
    for (const std::string& c : comps) todo.push_back(Step{c, -1});
    return todo;
}

// The policy that reaches a destination root itself: from "/", links of the job still refused.
HbWalkPolicy outerPolicy(const HbWalkPolicy& policy) {
    HbWalkPolicy outer;
    outer.refuseLink = policy.refuseLink;
    outer.noteMade = policy.noteMade;
    outer.killedRun = policy.killedRun;
    return outer;
}

// Makes the root directory named by base (and its missing parents), walking from "/".
int makeRoot(const HbWalkPolicy& policy, const std::string& base, mode_t dirMode, HbWalkResult* result) {
    std::string leaf;
    int pfd = HbWalkOpenParent(outerPolicy(policy), base, leaf, true, dirMode, result);
    if (pfd < 0) return -1;
    int rc = HbMakeFolderNoted(pfd, leaf.c_str(), dirMode, base, policy.noteMade, nullptr, policy.killedRun.get());
    if (rc == 0) {
        if (result) result->created.push_back(base);
    } else if (errno == EEXIST) {
        rc = 0;  // made meanwhile by someone else: the open that follows judges it
    }
    int err = errno;
    ::close(pfd);
    errno = err;
    return rc;
}

}  // namespace

uint64_t HbLeafHash(const char* leaf) {
    uint64_t h = 1469598103934665603ULL;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf); *p; ++p)
        h = (h ^ *p) * 1099511628211ULL;
    return h;
}

std::string HbKeyedStagedName(char kind, const char* leaf) {
    char name[48];
    std::snprintf(name, sizeof name, ".fsr-staged.%c%016llx", kind, static_cast<unsigned long long>(HbLeafHash(leaf)));
    return name;
}

namespace {
// Removes the empty folder at name in parentFd that a killed run left: only where nobody but root,
// the agent's user or the engine's user could have put it there, or where that run's record (killed)
// says it made that very folder. It is acted on as checked: held open, its device and inode those
// looked at, and empty; the removal itself refuses any other object or anything in it.
bool removeLeftStagedFolder(int parentFd, const std::string& name, const HbKilledRunFolders* killed) {
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    const bool recorded = killed && killed->made && killed->made(st);
    if (!recorded) {
        const uid_t me = ::geteuid();
        const auto ours = [me](uid_t uid) { return uid == me || HbTrustedUid(uid); };
        if (!ours(st.st_uid)) return false;
        struct stat whoever = st;
        whoever.st_uid = me;
        for (const auto& w : HbWhoCouldPutLink(whoever, parentFd).who)
            if (w.first != 'u' || !ours(w.second)) return false;
    }
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat held;
    bool empty = ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
    if (empty) {
        const int scan = ::dup(fd);
        DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr;
        if (!d && scan >= 0) ::close(scan);
        empty = d != nullptr;
        while (empty) {
            errno = 0;
            const struct dirent* e = ::readdir(d);
            if (!e) {
                empty = errno == 0;
                break;
            }
            empty = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
        }
        if (d) ::closedir(d);
    }
    const bool removed = empty && HbUnlinkIfSame(parentFd, name.c_str(), held) == 0;
    ::close(fd);
    if (removed && killed && killed->gone) killed->gone(held);
    return removed;
}

int makeFolderAtName(int parentFd, const char* leaf, mode_t mode, const std::string& path,
                     const std::function<void(const std::string&, const struct stat&)>& noteMade, struct stat* made) {
    if (::mkdirat(parentFd, leaf, mode) != 0) return -1;
    struct stat st;
    const int err = errno;
    if (::fstatat(parentFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (noteMade) noteMade(path, st);
        if (made) *made = st;
    }
    errno = err;
    return 0;
}
}  // namespace

std::string HbSettleStagedFolder(int parentFd, const char* leaf, const HbKilledRunFolders* killed) {
    const int err = errno;
    const std::string name = HbKeyedStagedName('d', leaf);
    struct stat st;
    const bool stays = ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       !removeLeftStagedFolder(parentFd, name, killed);
    errno = err;
    return stays ? name : std::string();
}

int HbMakeFolderNoted(int parentFd, const char* leaf, mode_t mode, const std::string& path,
                      const std::function<void(const std::string&, const struct stat&)>& noteMade, struct stat* made,
                      const HbKilledRunFolders* killed, bool lookedFree, int* heldFd) {
    if (heldFd) *heldFd = -1;
    // A name given whole (directly under "/") has no folder open to stage it in.
    if (!noteMade || !leaf || !*leaf || std::strchr(leaf, '/'))
        return makeFolderAtName(parentFd, leaf, mode, path, noteMade, made);
    // Taken by something already: the make at leaf says so as it would.
    struct stat st;
    if (!lookedFree && ::fstatat(parentFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    std::string staged = HbKeyedStagedName('d', leaf);
    int rc = ::mkdirat(parentFd, staged.c_str(), mode);
    if (rc != 0 && errno == EEXIST) {
        if (removeLeftStagedFolder(parentFd, staged, killed))
            rc = ::mkdirat(parentFd, staged.c_str(), mode);
        else
            errno = EEXIST;  // what stays there (its look or removal set errno) leaves the names below
    }
    for (unsigned i = 0; rc != 0 && errno == EEXIST && i < 16; ++i) {
        static std::atomic<unsigned long long> counter{0};
        char name[64];
        std::snprintf(name, sizeof name, ".fsr-staged.d%x.%llx", static_cast<unsigned>(::getpid()), ++counter);
        staged = name;
        rc = ::mkdirat(parentFd, staged.c_str(), mode);
    }
    if (rc != 0) return -1;
    // Until a name is given in it, it has a time before any archived one: the note reaches the disk
    // with the sync before that name, and a power cut before it leaves a folder a rerun restores
    // rather than takes for newer work. The name it is given next moves no time of its own.
    struct timespec beforeAny[2];
    FsrBeforeAnyArchivedTimes(beforeAny);
    // A caller that keeps the folder holds it from here on: opened once at the staged name (what
    // the make left there), its time set and its identity read through that descriptor, which then
    // is the folder given the name below whatever comes to either name meanwhile.
    FsrFd held(heldFd ? ::openat(parentFd, staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (held.fd >= 0) {
        if (::fstat(held.fd, &st) != 0) {
            errno = EEXIST;
            return -1;
        }
        if (::futimens(held.fd, beforeAny) == 0) st.st_mtim = beforeAny[1];
    } else {
        // What the make left there is looked at once; anything later acts only while the name holds it.
        if (::fstatat(parentFd, staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        struct stat dated;
        if (::utimensat(parentFd, staged.c_str(), beforeAny, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstatat(parentFd, staged.c_str(), &dated, AT_SYMLINK_NOFOLLOW) == 0 && dated.st_dev == st.st_dev &&
            dated.st_ino == st.st_ino)
            st = dated;
    }
    // Noted before it has its name: a record the note keeps is on disk before the folder is there.
    noteMade(path, st);
    if (::renameat2(parentFd, staged.c_str(), parentFd, leaf, RENAME_NOREPLACE) != 0) {
        const int err = errno;
        (void)HbUnlinkIfSame(parentFd, staged.c_str(), st);
        // A file system that cannot name without replacing: made at its name, noted right after.
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP)
            return makeFolderAtName(parentFd, leaf, mode, path, noteMade, made);
        errno = err;
        return -1;
    }
    struct stat named;
    if (::fstatat(parentFd, leaf, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        // Something swapped in at the staged name took leaf: it goes back, and the make fails.
        (void)::renameat2(parentFd, leaf, parentFd, staged.c_str(), RENAME_NOREPLACE);
        errno = ESTALE;
        return -1;
    }
    if (g_checkUseHook) g_checkUseHook(leaf);
    if (made) *made = st;
    if (heldFd) std::swap(*heldFd, held.fd);
    return 0;
}

const HbRefusedLink& HbLastRefusedLink() { return t_refused; }

std::string HbRefusedLinkText(const HbRefusedLink& l) {
    std::string t = "the symbolic link " + l.path + " belongs to uid " + std::to_string(l.owner);
    if (l.leadsToOwner != static_cast<uid_t>(-1))
        t += " and leads to what uid " + std::to_string(l.leadsToOwner) + " owns";
    if (!l.blocked.empty()) t += ", where " + l.blocked;
    // What would be used: the place itself, or a link nobody else could have put there.
    t += "; name the path it leads to instead, or keep the link where only root or the agent's user may write";
    return t;
}

void HbNoteRefusedLink(const std::string& path, const struct stat& link, const struct stat* leadsTo,
                       const std::string& blocked) {
    noteRefused(PendingLink{link, path, HbLinkPutters()}, leadsTo, blocked);
}

int HbWalkOpenDir(const HbWalkPolicy& policy, const std::string& path) {
    if (path.empty() || path[0] != '/' || HbPathHasDotDot(path)) {
        errno = EINVAL;
        return -1;
    }
    DirStack stack;
    const int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    stack.push(rootFd, "");
    std::deque<Step> todo = stepsOf(splitComponents(path));
    HbWalkPolicy outer = outerPolicy(policy);
    if (walkSteps(outer, stack, todo, "/", false, 0, nullptr) != 0) return -1;
    if (stack.fds.size() == 1) return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return stack.release();
}

namespace {
int openParent(const HbWalkPolicy& policy, const std::string& path, std::string& leaf, bool createMissing,
               mode_t dirMode, HbWalkResult* result) {
    if (path.empty() || path[0] != '/' || HbPathHasDotDot(path)) {
        errno = EINVAL;
        return -1;
    }
    if (policy.beneath && policy.keptParent) {
        int fd = policy.keptParent(path, leaf);
        if (fd >= 0) return fd;
    }
    std::string base = "/";
    std::string rel = path;
    if (policy.beneath && !policy.root.empty() && policy.root != "/") {
        base = policy.root;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (path.compare(0, base.size(), base) != 0 || (path.size() > base.size() && path[base.size()] != '/')) {
            errno = EXDEV;
            return -1;
        }
        rel = path.substr(base.size());
    }
    std::vector<std::string> comps = splitComponents(rel);
    DirStack stack;
    const bool haveRootDir = policy.beneath && policy.rootDir && policy.rootDir->fd >= 0 && base != "/";
    // The destination itself is reached from "/" under the same rule for links as everything else.
    int rootFd = haveRootDir   ? policy.rootDir->fd
                 : base == "/" ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                               : HbWalkOpenDir(policy, base);
    if (rootFd < 0 && errno == ENOENT && createMissing && base != "/") {
        // A destination that does not exist yet is made, with its missing parents, on the first
        // item that needs it. Its place is the one the administrator named, so it is reached from
        // "/" (links of this job still refused); nothing below it may then lead outside.
        if (makeRoot(policy, base, dirMode, result) != 0) return -1;
        rootFd = HbWalkOpenDir(policy, base);
    }
    if (rootFd < 0) return -1;
    stack.push(rootFd, "");
    stack.borrowedRoot = haveRootDir;
    if (comps.empty()) {
        leaf = ".";
        return stack.release();
    }
    leaf = comps.back();
    comps.pop_back();

#ifdef HB_HAVE_OPENAT2
    if (policy.beneath) {
        std::string parentRel;
        for (const auto& c : comps) parentRel += (parentRel.empty() ? "" : "/") + c;
        int fd = tryOpenat2(stack.top(), parentRel);
        if (fd >= 0) {
            if (result) result->usedOpenat2 = true;
            return fd;
        }
        // ENOSYS (old kernel), ELOOP (a link to judge), ENOENT (to create) and the rest: walk.
    }
#endif

    std::deque<Step> todo = stepsOf(comps);
    if (walkSteps(policy, stack, todo, base, createMissing, dirMode, result) != 0) return -1;
    return stack.release();
}
}  // namespace

int HbWalkOpenParent(const HbWalkPolicy& policy, const std::string& path, std::string& leaf, bool createMissing,
                     mode_t dirMode, HbWalkResult* result) {
    const int fd = openParent(policy, path, leaf, createMissing, dirMode, result);
    if (fd >= 0 && policy.noteParent && leaf != ".") {
        const int err = errno;
        // The folder's path as named: the path without its final component.
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const size_t slash = parent.rfind('/');
        parent.resize(slash == 0 ? 1 : slash);
        policy.noteParent(fd, parent);
        errno = err;
    }
    return fd;
}
