// The rule for links the job did not make (HbLinkMayBeFollowed): who could have put a link at its
// name, and whether each of them may write where it leads, by the access the kernel would give
// them (owner, group, ACL entries and their mask), not by ownership alone.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fileio/HbPathWalk.h"

namespace {

// The account the agent runs as, taken when the program starts (a restore as another user changes
// the effective ids later).
const uid_t g_agentUid = ::geteuid();

// Tags and the write bit of the system's POSIX ACL attribute (version 2: a header, then entries of
// tag u16, perm u16, id u32, all little-endian).
constexpr uint16_t kTagUserObj = 0x01, kTagUser = 0x02, kTagGroupObj = 0x04, kTagGroup = 0x08, kTagMask = 0x10,
                   kTagOther = 0x20;
constexpr uint16_t kWrite = 0x02;

// An object's access for writing, as the kernel judges it.
struct Access {
    uid_t owner = 0;
    struct Entry {
        uint16_t tag;
        bool write;
        uint32_t id;
    };
    std::vector<Entry> entries;  // from the ACL, or made from the mode bits
    bool haveMask = false;
    bool maskWrite = true;
};

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The access of the object open on fd (any descriptor, O_PATH too) whose fstat is st.
Access accessOf(int fd, const struct stat& st) {
    Access a;
    a.owner = st.st_uid;
    a.entries = {{kTagUserObj, (st.st_mode & S_IWUSR) != 0, st.st_uid},
                 {kTagGroupObj, (st.st_mode & S_IWGRP) != 0, st.st_gid},
                 {kTagOther, (st.st_mode & S_IWOTH) != 0, 0}};
    if (fd < 0 || S_ISLNK(st.st_mode)) return a;
    // An O_PATH descriptor has no attribute calls of its own: its /proc name reaches the same object.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    unsigned char buf[4 + 8 * 64];
    const ssize_t n = ::getxattr(self.c_str(), "system.posix_acl_access", buf, sizeof(buf));
    if (n < 4 || (n - 4) % 8 != 0 || le32(buf) != 2) return a;
    a.entries.clear();
    for (ssize_t off = 4; off + 8 <= n; off += 8) {
        const uint16_t tag = static_cast<uint16_t>(buf[off] | buf[off + 1] << 8);
        const bool write = ((buf[off + 2] | buf[off + 3] << 8) & kWrite) != 0;
        const uint32_t id = le32(buf + off + 4);
        if (tag == kTagMask) {
            a.haveMask = true;
            a.maskWrite = write;
            continue;
        }
        a.entries.push_back({tag, write, tag == kTagUserObj ? st.st_uid : tag == kTagGroupObj ? st.st_gid : id});
    }
    return a;
}

// Who may write: one user, every member of one group, or anyone.
struct Writer {
    enum Kind { User, Group, Anyone } kind;
    uint32_t id;
};

bool masked(const Access& a, const Access::Entry& e) {
    return e.write && (!a.haveMask || e.tag == kTagUserObj || e.tag == kTagOther || a.maskWrite);
}

// Everyone who may add a name to the folder described by a (its owner always: he may change its mode).
std::vector<Writer> writersOf(const Access& a) {
    std::vector<Writer> w{{Writer::User, a.owner}};
    for (const Access::Entry& e : a.entries) {
        if (!masked(a, e)) continue;
        if (e.tag == kTagUser) w.push_back({Writer::User, e.id});
        if (e.tag == kTagGroupObj || e.tag == kTagGroup) w.push_back({Writer::Group, e.id});
        if (e.tag == kTagOther) w.push_back({Writer::Anyone, 0});
    }
    return w;
}

// The groups of user uid (none known when the host has no account for that id).
std::vector<gid_t> groupsOf(uid_t uid) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return {pw.pw_gid};
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

// Whether this host has an account for uid.
bool knownAccount(uid_t uid) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

// Whether some group entry of a lets its members write.
bool groupMayWrite(const Access& a) {
    for (const Access::Entry& e : a.entries)
        if ((e.tag == kTagGroupObj || e.tag == kTagGroup) && masked(a, e)) return true;
    return false;
}

bool trusted(uid_t uid) { return uid == 0 || uid == g_agentUid; }

// Whether every writer w stands for may write the object described by a, as the kernel checks
// access: the owner; else a named user entry; else the group entries the user is in (any one that
// grants); else the others' entry. Where a group's members are not known one by one, it is judged
// for all of them at once, and only access no member could lack counts.
bool mayWrite(const Writer& w, const Access& a) {
    if (w.kind == Writer::User) {
        if (trusted(w.id) || a.owner == w.id) return true;
        for (const Access::Entry& e : a.entries)
            if (e.tag == kTagUser && e.id == w.id) return masked(a, e);
        const std::vector<gid_t> groups = groupsOf(w.id);
        bool inGroup = false;
        for (const Access::Entry& e : a.entries) {
            if (e.tag != kTagGroupObj && e.tag != kTagGroup) continue;
            bool member = false;
            for (gid_t g : groups) member = member || g == e.id;
            if (!member) continue;
            if (masked(a, e)) return true;
            inGroup = true;
        }
        if (inGroup) return false;
        for (const Access::Entry& e : a.entries)
            if (e.tag == kTagOther) return masked(a, e);
        return false;
    }
    // A member may have a named entry of his own, which comes first: every one of them must grant.
    for (const Access::Entry& e : a.entries)
        if (e.tag == kTagUser && !masked(a, e)) return false;
    if (w.kind == Writer::Group) {
        for (const Access::Entry& e : a.entries)
            if ((e.tag == kTagGroupObj || e.tag == kTagGroup) && e.id == w.id && masked(a, e)) return true;
        return false;
    }
    // Anyone: whatever group entry a user falls under, and the others' entry, all grant.
    for (const Access::Entry& e : a.entries)
        if ((e.tag == kTagGroupObj || e.tag == kTagGroup || e.tag == kTagOther) && !masked(a, e)) return false;
    return true;
}

// A folder as the job found it, before the job changed who may write it.
struct FoundFolder {
    struct stat st;
    std::vector<Writer> writers;
};
std::mutex g_foundLock;
std::map<std::pair<dev_t, ino_t>, FoundFolder> g_found;  // under g_foundLock

}  // namespace

void HbNoteFolderAsFound(int folderFd) {
    struct stat st;
    if (folderFd < 0 || ::fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    FoundFolder found{st, writersOf(accessOf(folderFd, st))};
    std::lock_guard<std::mutex> lock(g_foundLock);
    g_found.emplace(std::make_pair(st.st_dev, st.st_ino), std::move(found));
}

bool HbFolderAsFound(const struct stat& folderNow, struct stat* found) {
    std::lock_guard<std::mutex> lock(g_foundLock);
    auto it = g_found.find(std::make_pair(folderNow.st_dev, folderNow.st_ino));
    if (it == g_found.end()) return false;
    if (found) *found = it->second.st;
    return true;
}

void HbForgetFoldersAsFound() {
    std::lock_guard<std::mutex> lock(g_foundLock);
    g_found.clear();
}

HbLinkPutters HbWhoCouldPutLink(const struct stat& link, int folderFd) {
    HbLinkPutters p;
    struct stat folder;
    const int accessFd = folderFd == AT_FDCWD ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : folderFd;
    if (accessFd >= 0 && ::fstat(accessFd, &folder) == 0) {
        std::vector<Writer> writers = writersOf(accessOf(accessFd, folder));
        {
            // Narrowed by the job since it found it: those who could write it then count as well.
            std::lock_guard<std::mutex> lock(g_foundLock);
            auto it = g_found.find(std::make_pair(folder.st_dev, folder.st_ino));
            if (it != g_found.end())
                writers.insert(writers.end(), it->second.writers.begin(), it->second.writers.end());
        }
        for (const Writer& w : writers)
            p.who.push_back({w.kind == Writer::User ? 'u' : w.kind == Writer::Group ? 'g' : 'o', w.id});
    } else {
        p.who.push_back({'o', 0});  // not known: anyone
    }
    if (folderFd == AT_FDCWD && accessFd >= 0) ::close(accessFd);
    p.who.push_back({'u', link.st_uid});
    p.trusted = true;
    for (const auto& w : p.who) p.trusted = p.trusted && w.first == 'u' && trusted(w.second);
    return p;
}

bool HbTrustedUid(uid_t uid) { return trusted(uid); }

bool HbLinkMayBeFollowed(const HbLinkPutters& putters, const struct stat* leadsTo, int leadsToFd,
                         std::string* blocked) {
    // Only root or the agent's user could have put it there: it is followed like their own.
    if (putters.trusted) return true;
    if (!leadsTo) return false;
    // Whoever could have put it there could already write where it leads: nothing is reached
    // through it that they could not reach themselves.
    const Access target = accessOf(leadsToFd, *leadsTo);
    // Of those who may not write there, the widest is named: "any user" says more than one group's
    // members, and a group more than one user.
    bool refused = false;
    Writer widest{Writer::User, 0};
    for (const auto& p : putters.who) {
        const Writer w{p.first == 'u' ? Writer::User : p.first == 'g' ? Writer::Group : Writer::Anyone, p.second};
        if (mayWrite(w, target)) continue;
        if (!refused || w.kind > widest.kind) widest = w;
        refused = true;
    }
    if (!refused) return true;
    if (blocked) {
        if (widest.kind == Writer::Anyone) {
            *blocked = "any user, who could have put it there, may not write";
        } else if (widest.kind == Writer::Group) {
            *blocked =
                "the members of gid " + std::to_string(widest.id) + ", who could have put it there, may not write";
        } else if (!knownAccount(widest.id) && groupMayWrite(target)) {
            // A group may write there, and whether an id without an account here is in it cannot
            // be told.
            *blocked = "uid " + std::to_string(widest.id) +
                       " could have put it there, and this host has no account for that uid, so its groups (and "
                       "whether it may write there) cannot be judged";
        } else {
            *blocked = "uid " + std::to_string(widest.id) + ", who could have put it there, may not write";
        }
    }
    return false;
}
