// The ACL helper: applies an item's ACLs and extended attributes, as they arrived in its optional
// header (the ACL blob of AclBlob.h), to the restored item on this machine's file system.
//
// What it applies and when:
//   - before the data: the access ACL, the default ACL (directories) and every extended attribute
//     except "security.capability";
//   - after the data: "security.capability", which a write or a change of owner clears again.
//   With option OPT_ALL_AFTER_DATA everything is applied after the data (destinations that rewrite
//   attributes while the data is written).
//   An ACL that names nobody and has no mask is not applied: the mode bits already say it all.
//
// ACLs need libacl (FSR_HAVE_LIBACL). Without it isAclSupported() answers false and the engine
// restores items without ACLs or extended attributes.
//
// Applying by path never resolves the final component as a link the job did not mean: the engine
// passes the parent directory's descriptor and the leaf (setAt), and the helper acts through
// descriptors and "/proc/self/fd" paths, never by changing the working directory.
//
// Errors: after every apply or load getLastErrno() is 0 when all went well, else the errno of the
// first failure, with getLastError() telling what failed. getFailureWeight() tells how much that
// failure matters: 0 when only extended attributes were refused by the destination (a file system
// without them, or a namespace the process may not write), 1 when an ACL could not be set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "acl/AclBlob.h"

struct HbLeafExpect;

namespace HbACL {

class Helper {
public:
    // ACL types the engine asks for: POSIX ACLs of Unix file systems, or those of a Hadoop restore
    // (the same on this machine).
    enum { ACL_TYPE_POSIX = 19, ACL_TYPE_HADOOP = 17 };
    // Process-wide option bits.
    enum : unsigned long {
        OPT_LABEL_CHECK = 0x1,     // enforce the security-label check (no labels here: no effect)
        OPT_ALL_AFTER_DATA = 0x8,  // apply everything after the data
    };

    static std::shared_ptr<Helper> getInstance(int aclType);

    // The most entries one ACL can have on any Linux file system: the kernel passes an ACL to a file
    // system as one attribute of at most 64 KiB, a 4-byte header and 8 bytes an entry. A larger one
    // (only a crafted archive carries it) is refused before it is built, with E2BIG: libacl's time
    // grows with the square of the entries, so building it would hold the job for minutes first.
    static constexpr size_t kMaxEntries = (65536 - 4) / 8;

    // Whether this build can set ACLs at all (libacl present).
    static bool isAclSupported();

    static unsigned long GetOptions();
    static void SetOptions(unsigned long options);

    // Loads the blob (without the optional header's prefix). 0 = loaded; -1 with the reason in
    // getLastErrno() (EINVAL) and getLastError().
    int fromNetworkBuffer(const void* blob, size_t length, uint64_t hdrFlags);

    // True: the helper can apply through the item's own open descriptor.
    bool canSetByDescriptor() const { return true; }
    // True when the blob has a part to apply after the data.
    bool hasPostDataPart() const;
    // 1 when the access ACL says more than the mode bits (named entries or a mask), else 0.
    int isExtendedAcl() const;
    // Length of the value of attribute name in the blob (copied into buf up to size bytes), or -1
    // when the blob holds no such attribute. path is not used: the value comes from the blob.
    int getXattr(const char* path, const char* name, void* buf, size_t size) const;

    // Apply the before-data part (postData false) or the after-data part (true).
    // By descriptor: fd is the item's own descriptor, open for writing.
    void setFd(int fd, bool postData);
    // By parent directory and leaf: the final component is never followed, and it is held as
    // HbHoldLeaf holds it (only what expect allows; null: any). A symbolic link gets only its
    // extended attributes (links have no ACLs).
    void setAt(int dirFd, const char* leaf, bool isSymlink, bool postData, const HbLeafExpect* expect = nullptr);
    // By path (the final component is not followed); for callers without a parent descriptor.
    void set(const char* path, bool isSymlink, bool postData);

    // Removes what the file system gave an item beyond its archived ACLs (entries inherited from
    // a parent directory's default ACL): an access ACL that says more than the mode bits unless
    // keepAccess, and a directory's default ACL unless keepDefault. fd is the item's descriptor
    // (O_PATH will do). knownRegular: fd is a regular file opened for I/O, so a missing access
    // ACL answers at once. newFolder: fd is a folder the job has just made. 0, or the errno of the
    // failure (ENOTSUP where there are no ACLs).
    static int dropUnarchivedAcls(int fd, bool keepAccess, bool keepDefault, bool knownRegular = false,
                                  bool newFolder = false);
    // Whether a file made in the folder dirFd (O_PATH will do) inherits no ACL entries: the folder
    // has no default ACL. A "no" is kept in seen and trusted until this process next sets or
    // removes a default ACL anywhere (defaultAclChanges), so a folder is asked once, not per file;
    // a default ACL another process gives the folder meanwhile is not looked for.
    static bool folderGivesNoAcl(int dirFd, std::atomic<uint64_t>& seen);
    // Whether a folder made in the folder dirFd (seen as for folderGivesNoAcl) while
    // defaultAclChanges() was `since` inherited nothing: that folder gives no ACL, and this process
    // has set or removed no default ACL since.
    static bool madeWhereNoAclIsGiven(int dirFd, std::atomic<uint64_t>& seen, uint64_t since);
    // A folder made as madeWhereNoAclIsGiven says has no default ACL either: the parent's "no"
    // (parent, as folderGivesNoAcl keeps it) is given to the new folder (child), unless this
    // process has set or removed a default ACL since the folder was made.
    static void shareNoAclAnswer(const std::atomic<uint64_t>& parent, std::atomic<uint64_t>& child, uint64_t since);
    // Counts the default ACLs this process set or removed.
    static uint64_t defaultAclChanges();

    int getFailureWeight() const { return m_failureWeight; }
    int getLastErrno() const { return m_lastErrno; }
    const char* getLastError() const { return m_lastError.c_str(); }

    const AclBlob& blob() const { return m_blob; }

private:
    Helper() = default;
    void clearError();
    void fail(int err, int weight, const std::string& what);
    bool inPart(const std::string& xattrName, bool postData) const;
    // Applies to the item reachable as path (a /proc/self/fd path or a plain path; with isSymlink,
    // the /proc path of a descriptor held on the link).
    void applyToPath(const std::string& path, bool isDir, bool isSymlink, bool postData, int fd);

    AclBlob m_blob;
    bool m_loaded = false;
    int m_lastErrno = 0;
    int m_failureWeight = 0;
    std::string m_lastError;
};

}  // namespace HbACL
