/*
 * Opens files and folders by path, checks what was opened through its descriptor, and hands back
 * that descriptor or the file's contents. The folder walk, trustedWalk, carries most of it: the
 * folder openers wrap it, the trusted file opener adds a checked open of the last name, and the
 * configured file opener repeats it for each link at the file's own name. The plain regular-file
 * opener uses no walk and checks only the kind of file. Files are opened non-blocking, examined,
 * and only then made blocking. Failures answer -1 or false with errno and, where asked for, a
 * text.
 */
#include "fileio/HbConfigFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "FsrFd.h"
#include "fileio/HbPathWalk.h"

namespace {

// Ends a loop such as a -> b -> a with ELOOP: 32 links are followed, the 33rd is refused.
constexpr int kMaxLinks = 32;

// Asks for the effective uid on each call, so a process that changes it is judged by the one in
// force.
bool ours(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Others may write the folder, but its sticky bit keeps them from moving what is not theirs.
bool openButSticky(const struct stat& st) {
    // Both halves are needed: 1777 answers true, 0777 false, and 1755 false because nobody else
    // may write there.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) != 0;
}

bool trustedFolder(const struct stat& st) {
    // The owner counts even for a sticky folder, since the owner may move any entry in it. For a
    // folder of root, 0755 and 1777 pass and 0775 does not.
    return S_ISDIR(st.st_mode) && ours(st.st_uid) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || openButSticky(st));
}

// A group as a text names it: its name where the host has one, and its id.
std::string groupNamed(gid_t gid) {
    // The reentrant call with its own buffer keeps threads from sharing one static result. An
    // entry that does not fit in 16384 bytes is a failure too, and the id alone is then given.
    struct group gr, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_name)
        return std::string("group ") + found->gr_name + " (gid " + std::to_string(gid) + ")";
    return "gid " + std::to_string(gid);
}

// Who besides the owner may write what st describes, by its mode: any user, or its group's members.
std::string writersNamed(const struct stat& st) {
    // Meant for a mode with one of the two write bits set: without the bit for others, the group
    // is named. 0777 reads "any user", 0775 names the group.
    return (st.st_mode & S_IWOTH) ? std::string("any user") : "the members of " + groupNamed(st.st_gid);
}

int fail(int err, std::string* why, const std::string& text) {
    // The text is stored before errno, because the assignment may allocate and change errno.
    if (why) *why = text;
    errno = err;
    return -1;
}

void splitInto(const std::string& path, std::deque<std::string>& out, bool front) {
    std::vector<std::string> parts;
    size_t i = 0;
    // Empty parts vanish, so "/a//b/" gives a and b, while "." and ".." stay for the walk to
    // handle. With front, the parts keep their order ahead of what was queued: x/y before c gives
    // x, y, c.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) parts.emplace_back(path, i, j - i);
        i = j + 1;
    }
    if (front)
        out.insert(out.begin(), parts.begin(), parts.end());
    else
        out.insert(out.end(), parts.begin(), parts.end());
}

int makeBlocking(int fd) {
    // Clears only this flag and keeps the other status flags, such as O_APPEND.
    const int fl = ::fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

std::string HbUntrustedFolderText(const std::string& shown, const struct stat& st) {
    // The tests run in the order of trustedFolder: kind, owner, mode. The last text assumes the
    // first two passed, so this is to be called only for a folder that was refused. The mode
    // includes the sticky bit, so /tmp usually shows as 1777.
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string us = "root or uid " + std::to_string(::geteuid());
    const std::string at = "folder [" + shown + "] ";
    if (!S_ISDIR(st.st_mode)) return "[" + shown + "] is not a folder";
    if (!ours(st.st_uid))
        return at + "belongs to uid " + std::to_string(st.st_uid) + " (mode " + mode + "), not " + us +
               "; a folder of " + us + " that only they may write would be used";
    return at + "may be written by " + writersNamed(st) + " (mode " + mode + "); it would be used once only " + us +
           " may write it";
}

int HbOpenRegularForRead(const std::string& path, bool noFollow) {
    FsrFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
    if (fd.fd < 0) return -1;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded and left no errno of its own; HbReadRegularFile recognises this value
        // and words it as "not a regular file".
        errno = EINVAL;
        return -1;
    }
    if (makeBlocking(fd.fd) != 0) return -1;
    const int out = fd.fd;
    // Takes the descriptor away from fd, so that it stays open for the caller; the early returns
    // above leave it with fd.
    fd.fd = -1;
    return out;
}

bool HbReadWholeFd(int fd, size_t sizeHint, size_t maxBytes, std::string& out) {
    size_t have = 0;
    const size_t first = sizeHint > 0 ? sizeHint : 4095;
    // With a hint of 100 the first read asks for 101 bytes. If 100 arrive, the next read has one
    // byte of room and answers 0, the end, without the buffer growing.
    out.resize((first < maxBytes ? first : maxBytes) + 1);  // one more byte tells that it grew
    for (;;) {
        // A read with no room left would answer 0 and pass for the end of the file.
        if (have == out.size()) out.resize(out.size() * 2);
        // Reads at an explicit offset, so the descriptor's own position neither matters nor moves.
        const ssize_t n = ::pread(fd, &out[have], out.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept aside because touching the string could change errno.
            const int err = errno;
            out.clear();
            errno = err;
            return false;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
        // Exactly maxBytes is accepted. With a limit of 10 the first buffer holds 11 bytes, so a
        // file of 11 is noticed on the first full read.
        if (have > maxBytes) {
            out.clear();
            errno = EFBIG;
            return false;
        }
    }
    // Cuts off the unused room; an empty file gives an empty string and true.
    out.resize(have);
    return true;
}

namespace {
// The whole of an opened file, or why not, named by the path it was opened by.
bool readOpenedWhole(int fd, const std::string& path, size_t maxBytes, std::string& out, std::string* why) {
    // No size hint: the first buffer is 4096 bytes, or maxBytes + 1 where that is less.
    if (HbReadWholeFd(fd, 0, maxBytes, out)) return true;
    const int err = errno;
    if (why)
        *why = err == EFBIG ? "[" + path + "] is larger than " + std::to_string(maxBytes) + " bytes"
                            : "cannot read [" + path + "]: " + std::strerror(err);
    errno = err;
    return false;
}
}  // namespace

bool HbReadRegularFile(const std::string& path, std::string& out, bool noFollow, std::string* why, size_t maxBytes) {
    // Emptied first, so a failed open does not leave the caller with old contents.
    out.clear();
    FsrFd fd(HbOpenRegularForRead(path, noFollow));
    if (fd.fd < 0) {
        const int err = errno;
        if (why)
            *why = err == EINVAL ? "[" + path + "] is not a regular file"
                                 : "cannot open [" + path + "]: " + std::strerror(err);
        errno = err;
        return false;
    }
    return readOpenedWhole(fd.fd, path, maxBytes, out, why);
}

namespace {

// A step of the trusted walk that is no name: the check of the link pending[i] once its target is
// reached. A name never holds a NUL byte.
std::string linkCheckStep(size_t i) { return std::string(1, '\0') + std::to_string(i); }

// The walk of HbOpenTrustedFolder. With holderMayBeSticky the folder reached may be one that others
// may write but not move things in (the caller then checks the owner of what it opens there).
int trustedWalk(const std::string& dir, bool create, mode_t mode, std::string* why, bool holderMayBeSticky) {
    // The walk starts at "/", so a relative path would depend on a current folder whose own path
    // was never checked.
    if (dir.empty() || dir[0] != '/') return fail(EINVAL, why, "[" + dir + "] is not an absolute path");
    // The folders walked, "/" first, each with what its descriptor showed when it was opened:
    // ".." goes back one.
    struct Walked {
        // Held through unique_ptr in the stack, so growing the vector moves pointers only and each
        // descriptor stays with its Walked. Leaving the function early drops them all.
        FsrFd fd;
        struct stat st;
        explicit Walked(int f) : fd(f), st() {}
    };
    // A link met on the way, judged by the rule for links once the walk has reached where it leads.
    struct Link {
        // The link's own status, not that of its target; its owner decides whether the rule is
        // asked at all.
        struct stat st;
        std::string shown;
        HbLinkPutters putters;  // who could have put it there, read while its folder is held
    };
    std::vector<Link> pending;
    std::vector<std::unique_ptr<Walked>> stack;
    stack.emplace_back(new Walked(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (stack.back()->fd.fd < 0) return fail(errno, why, std::string("cannot open /: ") + std::strerror(errno));
    std::deque<std::string> todo;
    splitInto(dir, todo, false);
    std::string walked;  // for the texts: the path as walked so far
    int links = 0;
    // "/" gets the same test as every folder below it, as nothing later in the loop looks at it.
    if (::fstat(stack.back()->fd.fd, &stack.back()->st) != 0 || !trustedFolder(stack.back()->st))
        return fail(EPERM, why, "/ is not a trusted folder");
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (!name.empty() && name[0] == '\0') {
            // By now every part of the link's target has been walked, so the top of the stack is
            // the folder it led to. Links within the target have had their own check steps before
            // this one.
            const Link& l = pending[std::stoul(name.substr(1))];
            // What this process put there itself it may follow; anyone else's link only by the rule.
            std::string blocked;
            if (!ours(l.st.st_uid) &&
                !HbLinkMayBeFollowed(l.putters, &stack.back()->st, stack.back()->fd.fd, &blocked)) {
                HbNoteRefusedLink(l.shown, l.st, &stack.back()->st, blocked);
                return fail(ENOLINK, why, HbRefusedLinkText(HbLastRefusedLink()));
            }
            continue;
        }
        if (name == ".") continue;
        if (name == "..") {
            // Goes back to the descriptor opened on the way down instead of opening "..", so a
            // folder moved meanwhile cannot lead elsewhere. At "/" it stays there, as the system
            // does.
            if (stack.size() > 1) stack.pop_back();
            // The shown path follows the stack: "/a/b" becomes "/a", then empty, which stands for
            // "/".
            const size_t slash = walked.rfind('/');
            walked = slash == std::string::npos ? std::string() : walked.substr(0, slash);
            continue;
        }
        const struct stat& at = stack.back()->st;
        // Directly under "/" the name is given whole: an emulator that maps "/" elsewhere (a
        // cross-architecture sysroot) must still see, and never make folders in, the real tree.
        const bool atSlash = stack.size() == 1;
        const int cur = atSlash ? AT_FDCWD : stack.back()->fd.fd;
        // While only "/" is on the stack, walked is empty, so shown is "/name" and serves as the
        // absolute path to open.
        const std::string shown = walked + "/" + name;
        const char* const leaf = atSlash ? shown.c_str() : name.c_str();
        int next = ::openat(cur, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means that someone else made the entry since the first open. The second open
            // takes whatever is there, and it must pass the same checks as a folder that existed
            // before.
            if (::mkdirat(cur, leaf, mode) != 0 && errno != EEXIST)
                return fail(errno, why, "cannot make folder [" + shown + "]: " + std::strerror(errno));
            next = ::openat(cur, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // With O_NOFOLLOW and O_DIRECTORY together, a link may be reported by either errno, and a
        // plain file gives ENOTDIR too. Only the status of the entry itself tells them apart.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat link;
            if (::fstatat(cur, leaf, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
                return fail(ENOTDIR, why, "[" + shown + "] is not a folder");
            // Only root or we could have put a link into a trusted folder; in a sticky one it must
            // be ours.
            if (openButSticky(at) && !ours(link.st_uid))
                return fail(EPERM, why,
                            "[" + shown + "] is a symbolic link of uid " + std::to_string(link.st_uid) +
                                " in a folder others may write; name the path it leads to instead");
            // Counts every link of this walk, including those met inside other links' targets.
            if (++links > kMaxLinks) return fail(ELOOP, why, "too many symbolic links in [" + dir + "]");
            // Some file systems, such as proc, report size 0 for a link, hence the 255. A size of
            // 10 makes a buffer of 12 and a read of up to 11 bytes: 10 are accepted, while 11 mean
            // that the target changed or may be cut short.
            std::vector<char> target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
            const ssize_t n = ::readlinkat(cur, leaf, target.data(), target.size() - 1);
            if (n <= 0 || static_cast<size_t>(n) >= target.size() - 1)
                return fail(EIO, why, "cannot read the symbolic link [" + shown + "]");
            const std::string to(target.data(), static_cast<size_t>(n));
            pending.push_back(Link{link, shown, HbWhoCouldPutLink(link, cur)});
            // An absolute target starts again from "/", dropping all deeper folders. A relative
            // one goes on from the folder holding the link, which is still on top because the link
            // itself was never pushed.
            if (to[0] == '/') {
                stack.resize(1);
                walked.clear();
            }
            // The check goes in first and the target's parts then go ahead of it. For /a/l/c with
            // l leading to x/y, the queue becomes x, y, check, c, so the link is judged before c
            // is opened.
            todo.push_front(linkCheckStep(pending.size() - 1));
            splitInto(to, todo, true);
            continue;
        }
        if (next < 0) return fail(errno, why, "cannot open folder [" + shown + "]: " + std::strerror(errno));
        // Pushed before it is examined, so the stack owns the descriptor if a check below fails.
        stack.emplace_back(new Walked(next));
        walked = shown;
        struct stat& st = stack.back()->st;
        if (::fstat(next, &st) != 0) return fail(errno, why, "cannot examine [" + shown + "]");
        // Judged on the open descriptor, from which the next name is then opened, so a swap of the
        // name in between changes nothing.
        if (!trustedFolder(st)) return fail(EPERM, why, HbUntrustedFolderText(shown, st));
    }
    // The folder that holds what the caller makes: only root or we may write it at all.
    const struct stat& last = stack.back()->st;
    // trustedFolder lets a sticky folder pass on the way, so the last one needs this stricter
    // test. A /tmp of mode 1777 fails here for HbOpenTrustedFolder and passes for
    // HbOpenTrustedHolder. The owner was already checked above.
    if ((last.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(holderMayBeSticky && openButSticky(last)))
        return fail(EPERM, why, HbUntrustedFolderText(dir, last));
    const int out = stack.back()->fd.fd;
    // Releases only the last descriptor to the caller; the folders above it are closed with the
    // stack.
    stack.back()->fd.fd = -1;
    return out;
}

}  // namespace

int HbOpenTrustedFolder(const std::string& dir, bool create, mode_t mode, std::string* why) {
    return trustedWalk(dir, create, mode, why, false);
}

// Makes no folders, so the mode of 0 is never used.
int HbOpenTrustedHolder(const std::string& dir, std::string* why) { return trustedWalk(dir, false, 0, why, true); }

int HbOpenTrustedFileAt(int dirFd, const std::string& name, int flags, mode_t mode, std::string* why) {
    // A single component keeps the open within dirFd. That folder is not checked here, so the
    // caller must have opened it by one of the walks; dirFd stays the caller's to close.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail(EINVAL, why, "[" + name + "] is not a file name");
    // Held back from the open, which would otherwise empty the file before its kind, owner and
    // links are known.
    const bool truncate = (flags & O_TRUNC) != 0;
    FsrFd fd(::openat(dirFd, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (fd.fd < 0) {
        const int err = errno;
        return fail(
            err, why,
            "cannot open [" + name + "]" + (err == ELOOP ? " (a symbolic link)" : "") + ": " + std::strerror(err));
    }
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return fail(errno, why, "cannot examine [" + name + "]");
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, why, "[" + name + "] is not a regular file");
    if (!ours(st.st_uid))
        return fail(EPERM, why,
                    "[" + name + "] belongs to uid " + std::to_string(st.st_uid) + ", not root or uid " +
                        std::to_string(::geteuid()) + "; only a file of theirs is used there");
    // Writing would also change the file under its other names, which may lie in other folders.
    // Reading does no such harm, so a read-only open accepts several links.
    if (st.st_nlink != 1 && (flags & O_ACCMODE) != O_RDONLY)
        return fail(EPERM, why, "[" + name + "] has other hard links");
    // Needs flags that allow writing: ftruncate fails on a read-only descriptor, and the whole
    // open then fails.
    if (truncate && ::ftruncate(fd.fd, 0) != 0)
        return fail(errno, why, "cannot empty [" + name + "]: " + std::strerror(errno));
    if (makeBlocking(fd.fd) != 0) return fail(errno, why, "cannot use [" + name + "]");
    const int out = fd.fd;
    fd.fd = -1;
    return out;
}

int HbOpenTrustedFile(const std::string& path, int flags, mode_t mode, std::string* why, bool createFolders) {
    const size_t slash = path.rfind('/');
    // "/a/b" is split into folder "/a" and name "b", "/b" into "/" and "b"; "/a/" is refused
    // because no name follows the last slash.
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
        return fail(EINVAL, why, "[" + path + "] is not an absolute path of a file");
    std::string folderWhy;
    FsrFd dir(HbOpenTrustedFolder(slash == 0 ? "/" : path.substr(0, slash), createFolders, 0700, &folderWhy));
    if (dir.fd < 0) return fail(errno, why, folderWhy);
    const int fd = HbOpenTrustedFileAt(dir.fd, path.substr(slash + 1), flags, mode, why);
    if (fd < 0 && why) {
        // The text from HbOpenTrustedFileAt names only the last component, so the folder is added.
        // errno is kept over that, since building strings may change it.
        const int err = errno;
        *why += " in folder [" + (slash == 0 ? std::string("/") : path.substr(0, slash)) + "]";
        errno = err;
    }
    return fd;
}

int HbOpenConfiguredFile(const std::string& path, std::string* why) {
    // The path now being tried. Each round walks its folder from "/" and opens its last name; a
    // link there replaces it by the link's target and starts another round.
    std::string at = path;
    // The links followed to reach the file, judged by the rule for links once the file is known.
    struct Link {
        struct stat st;
        std::string shown;
        HbLinkPutters putters;  // who could have put it there, read while its folder is held
    };
    // Holds only links at the file's own name; those among its folders are judged inside
    // trustedWalk against the folder they lead to. Its size is also the link count, while each
    // walk counts its own links afresh.
    std::vector<Link> links;
    for (;;) {
        const size_t slash = at.rfind('/');
        // Also catches a link target that ends in "/", since this test runs again for each new
        // path.
        if (at.empty() || at[0] != '/' || slash + 1 == at.size())
            return fail(EINVAL, why, "[" + at + "] is not an absolute path of a file");
        const std::string dir = slash == 0 ? "/" : at.substr(0, slash);
        const std::string leaf = at.substr(slash + 1);
        std::string folderWhy;
        // The holder may be sticky because the owner of the link or file found in it is checked
        // below.
        FsrFd dirFd(trustedWalk(dir, false, 0, &folderWhy, true));
        if (dirFd.fd < 0) {
            const int err = errno;
            // A missing folder is worded as a missing file, with the folder's cause in brackets;
            // other causes stand as the walk gave them.
            return fail(err, why, err == ENOENT ? "[" + at + "] does not exist (" + folderWhy + ")" : folderWhy);
        }
        struct stat dirSt;
        if (::fstat(dirFd.fd, &dirSt) != 0) return fail(errno, why, "cannot examine [" + dir + "]");
        FsrFd fd(::openat(dirFd.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.fd < 0 && errno == ELOOP) {
            // ELOOP alone is not taken as proof: the entry is examined again, and if it is no
            // longer a link the open fails.
            struct stat link;
            if (::fstatat(dirFd.fd, leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
                return fail(ELOOP, why, "cannot open [" + at + "]: " + std::strerror(ELOOP));
            if (openButSticky(dirSt) && !ours(link.st_uid))
                return fail(EPERM, why,
                            "[" + at + "] is a symbolic link of uid " + std::to_string(link.st_uid) +
                                " in a folder others may write; name the path it leads to instead");
            if (links.size() >= static_cast<size_t>(kMaxLinks))
                return fail(ELOOP, why, "too many symbolic links in [" + path + "]");
            // Sized and tested as in trustedWalk, so a target that may be cut short is refused.
            std::vector<char> target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
            const ssize_t n = ::readlinkat(dirFd.fd, leaf.c_str(), target.data(), target.size() - 1);
            if (n <= 0 || static_cast<size_t>(n) >= target.size() - 1)
                return fail(EIO, why, "cannot read the symbolic link [" + at + "]");
            const std::string to(target.data(), static_cast<size_t>(n));
            links.push_back(Link{link, at, HbWhoCouldPutLink(link, dirFd.fd)});
            // A relative target counts from the link's folder: /etc/app/conf leading to ../x/conf
            // gives /etc/app/../x/conf, and the next walk resolves the "..". For a link directly
            // in "/", the empty prefix avoids a double slash.
            at = to[0] == '/' ? to : (dir == "/" ? "" : dir) + "/" + to;
            continue;
        }
        if (fd.fd < 0) {
            const int err = errno;
            return fail(
                err, why,
                err == ENOENT ? "[" + at + "] does not exist" : "cannot open [" + at + "]: " + std::strerror(err));
        }
        struct stat st;
        if (::fstat(fd.fd, &st) != 0) return fail(errno, why, "cannot examine [" + at + "]");
        if (!S_ISREG(st.st_mode)) return fail(EINVAL, why, "[" + at + "] is not a regular file");
        // Read as configuration: whoever could change it would steer what this process does.
        if (!ours(st.st_uid))
            return fail(EPERM, why,
                        "[" + at + "] belongs to uid " + std::to_string(st.st_uid) + ", not root or uid " +
                            std::to_string(::geteuid()) +
                            ", who could change it; a file of theirs that only they may write "
                            "would be read");
        // Unlike for a folder, the sticky bit excuses nothing here, as it does not restrict
        // writing to a file. 0644 passes; 0664 and 0666 do not.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return fail(EPERM, why,
                        "[" + at + "] may be written by " + writersNamed(st) + " (mode " + mode +
                            "); it would be read once only root or uid " + std::to_string(::geteuid()) +
                            " may write it");
        }
        // Done last because the rule compares each link with the file finally reached, whose
        // status and descriptor are known only now. Links owned by root or the effective user skip
        // it.
        for (const Link& l : links) {
            std::string blocked;
            if (!ours(l.st.st_uid) && !HbLinkMayBeFollowed(l.putters, &st, fd.fd, &blocked)) {
                HbNoteRefusedLink(l.shown, l.st, &st, blocked);
                return fail(ENOLINK, why, HbRefusedLinkText(HbLastRefusedLink()));
            }
        }
        if (makeBlocking(fd.fd) != 0) return fail(errno, why, "cannot use [" + at + "]");
        const int out = fd.fd;
        // The caller now owns the descriptor; on the failures above it stays with fd.
        fd.fd = -1;
        return out;
    }
}

bool HbReadConfiguredFile(const std::string& path, std::string& out, std::string* why, size_t maxBytes) {
    out.clear();
    FsrFd fd(HbOpenConfiguredFile(path, why));
    if (fd.fd < 0) return false;
    // Reads from the descriptor that was checked instead of opening the path again, so the
    // contents are those of the file that passed. A read error names the path as given, even where
    // links led to another.
    return readOpenedWhole(fd.fd, path, maxBytes, out, why);
}
