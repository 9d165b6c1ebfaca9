#include "acl/HbACL.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fileio/HbLeafOpen.h"

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

namespace HbACL {

namespace {

std::atomic<unsigned long> g_options{0};
// Bumped before each default ACL this process sets or removes (see folderGivesNoAcl).
std::atomic<uint64_t> g_defaultAclChanges{0};

const char* const CAPABILITY_XATTR = "security.capability";

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool isKernelAclName(const std::string& name) {
    return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// The destination does not take this attribute: a file system without extended attributes, or a
// namespace this process may not write.
bool isRefusal(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES; }

#ifdef FSR_HAVE_LIBACL
// Builds a libacl ACL from blob entries; null with errno on an entry it cannot represent.
acl_t buildAcl(const std::vector<AclBlob::Entry>& entries) {
    acl_t acl = acl_init(static_cast<int>(entries.size()));
    if (!acl) return nullptr;
    bool hasMask = false, hasNamed = false;
    for (const auto& e : entries) {
        acl_tag_t tag;
        switch (e.tag) {
        case AclBlob::TAG_USER_OBJ: tag = ACL_USER_OBJ; break;
        case AclBlob::TAG_USER:
            tag = ACL_USER;
            hasNamed = true;
            break;
        case AclBlob::TAG_GROUP_OBJ: tag = ACL_GROUP_OBJ; break;
        case AclBlob::TAG_GROUP:
            tag = ACL_GROUP;
            hasNamed = true;
            break;
        case AclBlob::TAG_MASK:
            tag = ACL_MASK;
            hasMask = true;
            break;
        case AclBlob::TAG_OTHER: tag = ACL_OTHER; break;
        default:
            acl_free(acl);
            errno = EINVAL;
            return nullptr;
        }
        acl_entry_t entry;
        acl_permset_t perms;
        if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
            acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0) {
            int err = errno;
            acl_free(acl);
            errno = err;
            return nullptr;
        }
        if (tag == ACL_USER || tag == ACL_GROUP) {
            id_t q = e.id;
            if (acl_set_qualifier(entry, &q) != 0) {
                int err = errno;
                acl_free(acl);
                errno = err;
                return nullptr;
            }
        }
        if (e.perm & 4) acl_add_perm(perms, ACL_READ);
        if (e.perm & 2) acl_add_perm(perms, ACL_WRITE);
        if (e.perm & 1) acl_add_perm(perms, ACL_EXECUTE);
        acl_set_permset(entry, perms);
    }
    if (hasNamed && !hasMask) acl_calc_mask(&acl);
    if (acl_valid(acl) != 0) {
        acl_free(acl);
        errno = EINVAL;
        return nullptr;
    }
    return acl;
}
#endif

}  // namespace

std::shared_ptr<Helper> Helper::getInstance(int /*aclType*/) { return std::shared_ptr<Helper>(new Helper()); }

bool Helper::isAclSupported() {
#ifdef FSR_HAVE_LIBACL
    return true;
#else
    return false;
#endif
}

unsigned long Helper::GetOptions() { return g_options.load(); }
void Helper::SetOptions(unsigned long options) { g_options.store(options); }

void Helper::clearError() {
    m_lastErrno = 0;
    m_failureWeight = 0;
    m_lastError.clear();
}

void Helper::fail(int err, int weight, const std::string& what) {
    if (m_lastErrno == 0) {
        m_lastErrno = err ? err : EIO;
        m_lastError = what + ": " + strerror(m_lastErrno);
    }
    if (weight > m_failureWeight) m_failureWeight = weight;
}

int Helper::fromNetworkBuffer(const void* blob, size_t length, uint64_t /*hdrFlags*/) {
    clearError();
    m_loaded = false;
    std::string why;
    if (!blob || !m_blob.decode(blob, length, &why)) {
        m_lastErrno = EINVAL;
        m_failureWeight = 1;
        m_lastError = blob ? why : "no ACL blob";
        return -1;
    }
    m_loaded = true;
    return 0;
}

bool Helper::inPart(const std::string& xattrName, bool postData) const {
    if (GetOptions() & OPT_ALL_AFTER_DATA) return postData;
    bool after = xattrName == CAPABILITY_XATTR;
    return after == postData;
}

bool Helper::hasPostDataPart() const {
    if (!m_loaded || m_blob.empty()) return false;
    if (GetOptions() & OPT_ALL_AFTER_DATA) return true;
    for (const auto& x : m_blob.xattrs)
        if (x.name == CAPABILITY_XATTR) return true;
    return false;
}

int Helper::isExtendedAcl() const { return m_loaded && m_blob.hasAccess && AclBlob::IsExtended(m_blob.access) ? 1 : 0; }

int Helper::getXattr(const char* /*path*/, const char* name, void* buf, size_t size) const {
    if (!m_loaded || !name) return -1;
    for (const auto& x : m_blob.xattrs) {
        if (x.name != name) continue;
        if (buf && size) memcpy(buf, x.value.data(), x.value.size() < size ? x.value.size() : size);
        return static_cast<int>(x.value.size());
    }
    return -1;
}

void Helper::applyToPath(const std::string& path, bool isDir, bool isSymlink, bool postData, int fd) {
    // ACLs go with the before-data part (or all after the data with OPT_ALL_AFTER_DATA).
    bool aclsNow = (GetOptions() & OPT_ALL_AFTER_DATA) ? postData : !postData;
    if (aclsNow && !isSymlink) {
#ifdef FSR_HAVE_LIBACL
        const bool accessTooLarge = m_blob.hasAccess && m_blob.access.size() > kMaxEntries;
        const bool defaultTooLarge = m_blob.hasDefault && isDir && m_blob.defaults.size() > kMaxEntries;
        if (accessTooLarge || defaultTooLarge) {
            fail(E2BIG, 1,
                 std::string(accessTooLarge ? "the access ACL has " : "the default ACL has ") +
                     std::to_string(accessTooLarge ? m_blob.access.size() : m_blob.defaults.size()) +
                     " entries, more than the " + std::to_string(kMaxEntries) + " any Linux file system stores");
        } else if (m_blob.hasAccess && AclBlob::IsExtended(m_blob.access)) {
            acl_t acl = buildAcl(m_blob.access);
            int rc = acl ? (fd >= 0 ? acl_set_fd(fd, acl) : acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl)) : -1;
            int err = errno;
            if (acl) acl_free(acl);
            if (rc != 0) fail(err, 1, "cannot set the access ACL");
        }
        if (!accessTooLarge && !defaultTooLarge && m_blob.hasDefault && isDir && !m_blob.defaults.empty()) {
            g_defaultAclChanges.fetch_add(1);
            acl_t acl = buildAcl(m_blob.defaults);
            int rc = acl ? acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl) : -1;
            int err = errno;
            if (acl) acl_free(acl);
            if (rc != 0) fail(err, 1, "cannot set the default ACL");
        }
#else
        (void)isDir;
        if ((m_blob.hasAccess && AclBlob::IsExtended(m_blob.access)) || m_blob.hasDefault)
            fail(ENOTSUP, 1, "ACLs are not supported by this build");
#endif
    }
    for (const auto& x : m_blob.xattrs) {
        if (isKernelAclName(x.name) || !inPart(x.name, postData)) continue;
        int rc;
        if (fd >= 0)
            rc = fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0);
        else if (isSymlink)
            // path is the /proc name of a descriptor held on the link: followed, it lands on the link
            // itself (an O_PATH descriptor takes no fsetxattr, and lsetxattr would act on /proc's entry).
            rc = setxattr(path.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0);
        else
            rc = setxattr(path.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0);
        if (rc != 0) {
            int err = errno;
            fail(err, isRefusal(err) ? 0 : 1, "cannot set extended attribute " + x.name);
        }
    }
}

int Helper::dropUnarchivedAcls(int fd, bool keepAccess, bool keepDefault, bool knownRegular, bool newFolder) {
#ifdef FSR_HAVE_LIBACL
    // Most new files inherit nothing: one attribute probe on the open descriptor settles that
    // without examining the item. An O_PATH descriptor answers EBADF here.
    if (knownRegular && !keepAccess && fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA)
        return 0;
    // Any descriptor (O_PATH too): the same probe through the kernel's path of it, for each ACL that
    // would have to go (a folder's two). Only reads: whatever answers otherwise is examined below.
    {
        const std::string path = fdPath(fd);
        auto absent = [&path](const char* name) {
            return getxattr(path.c_str(), name, nullptr, 0) < 0 && errno == ENODATA;
        };
        // A folder made in a parent with a default ACL takes that default ACL as its own, and that
        // is the only way a new folder gets ACL entries: without a default ACL it inherited nothing.
        if (newFolder && !keepDefault && absent("system.posix_acl_default")) return 0;
        if ((keepAccess || absent("system.posix_acl_access")) && (keepDefault || absent("system.posix_acl_default")))
            return 0;
    }
#else
    (void)knownRegular;
    (void)newFolder;
#endif
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return 0;
#ifdef FSR_HAVE_LIBACL
    const std::string path = fdPath(fd);
    if (!keepAccess) {
        acl_t current = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
        if (!current) return errno;
        const int extended = acl_equiv_mode(current, nullptr);
        acl_free(current);
        if (extended == 1) {
            acl_t plain = acl_from_mode(st.st_mode);
            int rc = plain ? acl_set_file(path.c_str(), ACL_TYPE_ACCESS, plain) : -1;
            int err = errno;
            if (plain) acl_free(plain);
            if (rc != 0) return err;
        }
    }
    if (!keepDefault && S_ISDIR(st.st_mode)) {
        acl_t current = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
        if (!current) return errno;
        const int entries = acl_entries(current);
        acl_free(current);
        if (entries > 0) {
            g_defaultAclChanges.fetch_add(1);
            if (acl_delete_def_file(path.c_str()) != 0) return errno;
        }
    }
    return 0;
#else
    (void)keepAccess;
    (void)keepDefault;
    return ENOTSUP;
#endif
}

uint64_t Helper::defaultAclChanges() { return g_defaultAclChanges.load(); }

bool Helper::folderGivesNoAcl(int dirFd, std::atomic<uint64_t>& seen) {
#ifdef FSR_HAVE_LIBACL
    // Read before the probe: a default ACL set while it runs makes the answer stale at once.
    const uint64_t now = g_defaultAclChanges.load() + 1;
    if (seen.load() == now) return true;
    // A file system without ACLs answers ENOTSUP: nothing is inherited there either.
    if (getxattr(fdPath(dirFd).c_str(), "system.posix_acl_default", nullptr, 0) >= 0 ||
        (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP))
        return false;
    seen.store(now);
    return true;
#else
    (void)dirFd;
    (void)seen;
    return false;
#endif
}

bool Helper::madeWhereNoAclIsGiven(int dirFd, std::atomic<uint64_t>& seen, uint64_t since) {
    return g_defaultAclChanges.load() == since && folderGivesNoAcl(dirFd, seen) && g_defaultAclChanges.load() == since;
}

void Helper::shareNoAclAnswer(const std::atomic<uint64_t>& parent, std::atomic<uint64_t>& child, uint64_t since) {
    const uint64_t now = g_defaultAclChanges.load() + 1;
    if (now == since + 1 && parent.load() == now) child.store(now);
}

void Helper::setFd(int fd, bool postData) {
    clearError();
    if (!m_loaded) return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail(errno, 1, "cannot examine the item");
        return;
    }
    // The kernel's own path for the descriptor reaches the same inode for the default ACL.
    applyToPath(fdPath(fd), S_ISDIR(st.st_mode), false, postData, fd);
}

void Helper::setAt(int dirFd, const char* leaf, bool isSymlink, bool postData, const HbLeafExpect* expect) {
    clearError();
    if (!m_loaded) return;
    if (!leaf || !*leaf || strchr(leaf, '/')) {
        fail(EINVAL, 1, "not a single path component");
        return;
    }
    int fd = HbHoldLeaf(dirFd, leaf, expect ? *expect : HbLeafExpect());
    if (fd < 0) {
        fail(errno, 1, std::string("cannot open ") + leaf);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail(errno, 1, std::string("cannot examine ") + leaf);
        close(fd);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        if (!isSymlink) {
            close(fd);
            // A link where the item should be: never act through it.
            fail(ELOOP, 1, std::string(leaf) + " is a symbolic link");
            return;
        }
        // Through the descriptor held on the link checked, never its name looked up again.
        applyToPath(fdPath(fd), false, true, postData, -1);
        close(fd);
        return;
    }
    applyToPath(fdPath(fd), S_ISDIR(st.st_mode), false, postData, -1);
    close(fd);
}

void Helper::set(const char* path, bool isSymlink, bool postData) {
    clearError();
    if (!m_loaded) return;
    std::string p = path ? path : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        fail(errno, 1, "cannot open the directory of " + p);
        return;
    }
    setAt(dirFd, leaf.c_str(), isSymlink, postData);
    close(dirFd);
}

}  // namespace HbACL
