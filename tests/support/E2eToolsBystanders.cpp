// The bystanders of an end-to-end restore: a snapshot of what the job must leave as it was, taken
// before it and compared after it (E2eTools.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>

#include "E2eTools.h"

#ifdef FSR_HAVE_LIBACL
#include <sys/acl.h>
#endif

namespace {

uint64_t fnv1a(uint64_t h, const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

// Opens without moving the access time where this process may (the owner, or root): the check
// must not change what a later comparison with a source tree looks at.
int openQuietly(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOATIME);
    return fd >= 0 || errno != EPERM ? fd : ::open(path.c_str(), flags);
}

// The planted neighbour tree is small: its files are read whole.
std::string contentDigest(const std::string& path) {
    const int fd = openQuietly(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "unreadable";
    uint64_t h = 14695981039346656037ULL;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) h = fnv1a(h, buf, static_cast<size_t>(n));
    ::close(fd);
    return std::to_string(h);
}

// Every extended attribute (the ACLs are the system.posix_acl_* ones), name and value, sorted.
std::string attributes(const std::string& path) {
    std::string names(65536, '\0');
    const ssize_t n = ::llistxattr(path.c_str(), &names[0], names.size());
    if (n <= 0) return std::string();
    std::set<std::string> sorted;
    for (size_t start = 0; start < static_cast<size_t>(n);) {
        const std::string name(names.c_str() + start);
        start += name.size() + 1;
        std::string value(65536, '\0');
        const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
        value.resize(v < 0 ? 0 : static_cast<size_t>(v));
        sorted.insert(name + "=" + std::to_string(fnv1a(14695981039346656037ULL, value.data(), value.size())));
    }
    std::string out;
    for (const std::string& a : sorted) out += a + ";";
    return out;
}

std::string timeText(const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

}  // namespace

bool E2eBystanders::isOwn(const std::string& path) const {
    for (const std::string& area : m_own)
        if (path.compare(0, area.size(), area) == 0 && (path.size() == area.size() || path[area.size()] == '/'))
            return true;
    return false;
}

bool E2eBystanders::ownEntryGone(const std::string& dir) const {
    struct stat st;
    for (const std::string& area : m_own)
        if (area.size() > dir.size() + 1 && area.compare(0, dir.size(), dir) == 0 && area[dir.size()] == '/' &&
            area.find('/', dir.size() + 1) == std::string::npos && ::lstat(area.c_str(), &st) != 0)
            return true;
    return false;
}

bool E2eBystanders::leadsToOwn(const std::string& path) const {
    if (isOwn(path)) return true;
    for (const std::string& area : m_own)
        if (area.size() > path.size() && area.compare(0, path.size(), path) == 0 && area[path.size()] == '/')
            return true;
    return false;
}

bool E2eBystanders::isDigested(const std::string& path) const {
    for (const std::string& area : m_digested)
        if (path.compare(0, area.size(), area) == 0 && (path.size() == area.size() || path[area.size()] == '/'))
            return true;
    return false;
}

E2eBystanders::Item E2eBystanders::look(const std::string& path, bool full) const {
    Item it;
    it.full = full;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        it.meta = "absent";
        return it;
    }
    it.isDir = S_ISDIR(st.st_mode);
    it.meta =
        "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    // Attributes and content are read only where a change would not show in the change time: the
    // folders above (their own ACLs, nothing below them is looked at) and the small planted tree.
    const bool digested = isDigested(path);
    if (!full || digested) it.meta += " attrs " + attributes(path);
    if (!full) return it;
    if (!it.isDir) it.meta += " size " + std::to_string(st.st_size);
    it.meta += " inode " + std::to_string(st.st_ino);
    it.links = st.st_nlink;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        it.meta += " device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    it.modified = timeText(st.st_mtim);
    it.changed = timeText(st.st_ctim);
    if (S_ISREG(st.st_mode)) {
        if (digested) it.content = contentDigest(path);
    } else if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
        target.resize(n < 0 ? 0 : static_cast<size_t>(n));
        it.content = "-> " + target;
    } else if (it.isDir) {
        const int fd = openQuietly(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
            while (struct dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") it.names.insert(n);
            }
            ::closedir(d);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    return it;
}

void E2eBystanders::take(const std::string& scratch, const std::vector<std::string>& own,
                         const std::vector<std::string>& digested) {
    m_scratch = scratch;
    m_own = own;
    m_digested = digested;
    m_items.clear();
    m_taken = true;
    // The folders above the scratch folder: their own owner, mode and ACLs. Not their times or
    // entries: other tests and programs of the machine add and remove entries in them (the
    // temporary folder above all) while a job runs.
    for (std::string up = scratch; up.size() > 1;) {
        up = up.substr(0, std::max<size_t>(up.rfind('/'), 1));
        m_items[up] = look(up, false);
    }
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        Item it = look(path, true);
        const bool dir = it.isDir;
        const std::set<std::string> names = it.names;
        m_items[path] = std::move(it);
        if (!dir) return;
        for (const std::string& n : names) {
            const std::string child = path + "/" + n;
            if (!isOwn(child)) walk(child);
        }
    };
    walk(scratch);
}

void E2eBystanders::watchFolderItself(const std::string& path) {
    struct stat st;
    if (m_taken && ::lstat(path.c_str(), &st) == 0) m_items[path] = look(path, false);
}

void E2eBystanders::addOwn(const std::vector<std::string>& own) { m_own.insert(m_own.end(), own.begin(), own.end()); }

std::vector<std::string> E2eBystanders::changes() {
    std::vector<std::string> out;
    if (!m_taken) return out;
    m_taken = false;
    for (const auto& kv : m_items) {
        const std::string& path = kv.first;
        const Item& was = kv.second;
        if (was.full && isOwn(path)) continue;  // made the job's own since (a job started after the snapshot)
        const bool full = was.full;
        const Item now = look(path, full);
        if (now.meta != was.meta) out.push_back(path + ": " + was.meta + " became " + now.meta);
        if (!full) continue;
        if (now.content != was.content) out.push_back(path + ": its content changed");
        std::set<std::string> gained, lost;
        std::set_difference(now.names.begin(), now.names.end(), was.names.begin(), was.names.end(),
                            std::inserter(gained, gained.end()));
        std::set_difference(was.names.begin(), was.names.end(), now.names.begin(), now.names.end(),
                            std::inserter(lost, lost.end()));
        bool ownEntriesOnly = true;
        for (const auto* set : {&gained, &lost})
            for (const std::string& n : *set) {
                if (leadsToOwn(path + "/" + n)) continue;
                ownEntriesOnly = false;
                out.push_back(path + "/" + n + (set == &gained ? ": appeared" : ": went"));
            }
        // A folder in which the job made or removed an entry of its own (its destination, the
        // folders above it, its results) has new times and link count for that alone. A file
        // whose other name in the job's own area the job replaced has one link less and a new
        // change time for that alone; a link more is never the job's to make.
        // A folder in which a refused job made and removed its own results folder has new times
        // and the same names.
        const bool ownEntriesChanged = !gained.empty() || !lost.empty() || ownEntryGone(path);
        const bool explained = was.isDir ? ownEntriesChanged && ownEntriesOnly : now.links < was.links;
        if (!explained && (now.links != was.links || now.changed != was.changed))
            out.push_back(path + ": links " + std::to_string(was.links) + ", changed " + was.changed +
                          " became links " + std::to_string(now.links) + ", changed " + now.changed);
        if (now.modified != was.modified && !(was.isDir && explained))
            out.push_back(path + ": modified " + was.modified + " became " + now.modified);
    }
    return out;
}

bool E2ePlantNeighbour(const std::string& path) {
    auto write = [](const std::string& p, const std::string& text, mode_t mode) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return ::close(fd) == 0 && ok && ::chmod(p.c_str(), mode) == 0;
    };
    if (::mkdir(path.c_str(), 0750) != 0 || ::mkdir((path + "/inner").c_str(), 0700) != 0) return false;
    if (!write(path + "/notes.txt", "a neighbour's notes\n", 0640) ||
        !write(path + "/inner/data.bin", std::string(5000, '\x5a'), 0600) ||
        !write(path + "/theirs.txt", "another user's file\n", 0644))
        return false;
    if (::symlink("notes.txt", (path + "/link").c_str()) != 0 || ::mkfifo((path + "/fifo").c_str(), 0600) != 0)
        return false;
    (void)::setxattr((path + "/notes.txt").c_str(), "user.note", "kept", 4, 0);
#ifdef FSR_HAVE_LIBACL
    if (acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---")) {
        (void)acl_set_file((path + "/notes.txt").c_str(), ACL_TYPE_ACCESS, acl);
        acl_free(acl);
    }
#endif
    // Another user's file, where this process may give it away.
    if (::geteuid() == 0 && ::lchown((path + "/theirs.txt").c_str(), 65534, 65534) != 0) return false;
    return true;
}
