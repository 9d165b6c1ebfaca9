// Hard links: the link helpers and the link-name handler of carrier items (PL_FS_OPT_HDR2).
#include "intake/clRestoreLibBufferLinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "modes/clRestoreLibCompanion.h"
#include "intake/clRestoreLibResults.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/FsrObjectJob.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clUtilClasses.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbUtf8Calls.h"
#include "util/FXString.h"

bool dummyHlinkVar = false;

namespace {

// Descriptor of the directory holding path's last component, walked under the job's policy.
struct ParentDir {
    int fd = -1;
    std::string leaf;
    ~ParentDir() {
        if (fd >= 0) close(fd);
    }
};

// 0 with the link made, else the errno of the failing step.
// *byLink (when given) tells whether a failure was the link call's own, once both folders were
// reached: its EXDEV means two file systems, where a walk's means a link leading outside.
int linkBeneath(const std::string& existing, const std::string& link, bool createParents, bool* byLink = nullptr) {
    ParentDir from, to;
    if (byLink) *byLink = false;
    from.fd = FsrOpenParentDir(existing, from.leaf, false, 0);
    if (from.fd < 0) return errno;
    to.fd = FsrOpenParentDir(link, to.leaf, createParents, 0700);
    if (to.fd < 0) return errno;
    if (linkat_utf(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str()) != 0) {
        if (byLink) *byLink = true;
        return errno;
    }
    return 0;
}

// An ACL-only job writes no content, and a link would put the group's content at a name that
// holds a file of its own.
bool aclOnlyJob(FsRestoreObjectsFactory* factory) {
    auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(factory);
    return unixFactory && unixFactory->jobFacts().dontRestoreData;
}

// The older file a further name took the place of stays at its temporary name (its removal
// failed, or the job ends first and a later run settles it): the name's line says where.
void HLNameOlderLeft(const std::string& dest, const std::string& left, FsRestoreObjectsFactory* factory) {
    FsrNameKeptLeftover(dynamic_cast<FsrObjectJob*>(factory), dest, left, "The older file that stood at its name",
                        "it could not be removed");
}

// Whether the two open regular files hold the same bytes.
bool sameBytes(int a, int b, off_t size) {
    std::vector<char> x(1 << 16), y(1 << 16);
    for (off_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(x.size())));
        const ssize_t n = ::pread(a, x.data(), want, at);
        if (n <= 0 || ::pread(b, y.data(), static_cast<size_t>(n), at) != n ||
            memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

// A later name of a hard-link group that holds a copy of the group's file as a file of its own (a
// run whose link failed, then a run that made the name a separate file): 1 when it was such a copy
// (a regular file of the same file system with the same bytes) and is now a link to existing,
// made in one step; 0 when it is no such copy; -1 with errno when the link could not be put there.
// Puts a further name of the open file fd at leaf in dirFd (link's folder), over older (what the
// name held): the name is made at the temporary name made from leaf and renamed over it in one
// step. Where the older file could not be removed after that, olderLeft names where it stays.
// 0, or -1 with errno.
int placeLinkOver(int dirFd, int fd, const std::string& leaf, const std::string& link, const struct stat& older,
                  std::string* olderLeft) {
    std::string tmp;
    if (FsrNameStaged(dirFd, fd, tmp, leaf.c_str()) != 0) return -1;
    const std::string stagedAs = tmp;
    // A further name of a file that has one: its data went to disk when it took its first.
    if (FsrPlaceStaged(dirFd, fd, tmp, leaf.c_str(), true, true) != 0) {
        const int err = errno;
        FsrDiscardStaged(dirFd, tmp);
        errno = err;
        return -1;
    }
    struct stat left;
    if (olderLeft && fstatat_utf(dirFd, stagedAs.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        left.st_dev == older.st_dev && left.st_ino == older.st_ino)
        *olderLeft = link.substr(0, link.rfind('/') + 1) + stagedAs;
    return 0;
}

int rejoinCopy(const std::string& existing, const std::string& link, std::string* olderLeft) {
    ParentDir from, to;
    from.fd = FsrOpenParentDir(existing, from.leaf, false, 0);
    to.fd = from.fd < 0 ? -1 : FsrOpenParentDir(link, to.leaf, false, 0);
    if (to.fd < 0) return 0;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    FsrFd file(openat_utf(from.fd, from.leaf.c_str(), flags, 0));
    FsrFd copy(file.fd < 0 ? -1 : openat_utf(to.fd, to.leaf.c_str(), flags, 0));
    struct stat a, b;
    if (copy.fd < 0 || ::fstat(file.fd, &a) != 0 || ::fstat(copy.fd, &b) != 0 || !S_ISREG(a.st_mode) ||
        !S_ISREG(b.st_mode) || a.st_dev != b.st_dev || a.st_ino == b.st_ino || a.st_size != b.st_size ||
        !sameBytes(file.fd, copy.fd, a.st_size))
        return 0;
    FsrRestorePathGuard::instance().dropKeptDirs();
    if (placeLinkOver(to.fd, file.fd, to.leaf, link, b, olderLeft) != 0) return -1;
    FSR_LOG(2, "[%s] held a copy of [%s] of its own: linked to it again", link.c_str(), existing.c_str());
    return 1;
}

// 0 with the link made over what held its name, else the errno of the failing step. The link is
// made at a temporary name beside it and renamed over the name in one step, so that a link that
// cannot be made (a full disk, an I/O error) leaves the older file at its name.
int linkOverBeneath(const std::string& existing, const std::string& link, bool* byLink, std::string* olderLeft) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    ParentDir from, to;
    *byLink = false;
    from.fd = FsrOpenParentDir(existing, from.leaf, false, 0);
    if (from.fd < 0) return errno;
    to.fd = FsrOpenParentDir(link, to.leaf, false, 0);
    if (to.fd < 0) return errno;
    FsrFd file(openat_utf(from.fd, from.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (file.fd < 0) return errno;
    struct stat older {};
    (void)fstatat_utf(to.fd, to.leaf.c_str(), &older, AT_SYMLINK_NOFOLLOW);
    if (placeLinkOver(to.fd, file.fd, to.leaf, link, older, olderLeft) != 0) {
        *byLink = true;
        return errno;
    }
    return 0;
}
}  // namespace

void HLSettleLeftAt(const std::string& dest, const std::string& groupFile, FsRestoreObjectsFactory* factory) {
    // An ACL-only job removes nothing.
    if (dest.empty() || aclOnlyJob(factory)) return;
    ParentDir to;
    to.fd = FsrOpenParentDir(dest, to.leaf, false, 0);
    if (to.fd < 0) return;
    struct stat group;
    const bool known =
        !groupFile.empty() && groupFile != dest && FsrLstat(groupFile, &group) == 0 && S_ISREG(group.st_mode);
    (void)FsrSettleLeftover(dynamic_cast<FsrObjectJob*>(factory), to.fd, dest, dest, known ? &group : nullptr);
}

std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, RKFileHeader* hdr,
                                                      FsRestoreObjectsFactory* factory, EvEvent*) {
    std::string out;
    if (!factory) return out;
    // A name that climbs out is refused, not taken for one the job leaves out: the caller records
    // its failure.
    if (FsrNameIsUnsafe(name)) {
        FSR_LOG(-1, "Refusing hard-link name [%s]: a path component is \"..\"", name.c_str());
        throw ClExceptError(FSR_ERR_BAD_PATH);
    }
    try {
        if (auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(factory)) {
            std::string outA;
            if (!unixFactory->preapreFileName(name.c_str(), out, outA, hdr)) out.clear();
        } else {
            factory->translatePathname(out, name, hdr, 0);
        }
    } catch (const ClExceptUncoveredName&) {
        // A name of the file outside every source path or mapping line (a restore of a subtree):
        // the job did not ask for it, and nothing at it is touched. The names it asked for make the
        // file whole, the first of them carrying the data.
        FSR_LOG(3, "Hard-link name [%s] lies under no source path or mapping line of the job: left out", name.c_str());
        return std::string();
    }
    FXString::TrimRight(out, "/");
    if (FsrNameIsUnsafe(out)) {
        FSR_LOG(-1, "Refusing hard-link destination [%s]: a path component is \"..\"", out.c_str());
        throw ClExceptError(FSR_ERR_BAD_PATH);
    }
    return out;
}

uint64_t HLGroupFileSize(const RKFileHeader& hdr) {
    return S_ISREG(static_cast<mode_t>(hdr.h_mode)) ? static_cast<uint64_t>(hdr.h_size) : kHLSizeUnknown;
}

bool HLHoldsArchivedFile(const struct stat& st, unsigned long long archMtime, uint64_t archSize) {
    return S_ISREG(st.st_mode) && archSize != kHLSizeUnknown &&
           static_cast<unsigned long long>(st.st_mtime) == archMtime && static_cast<uint64_t>(st.st_size) == archSize;
}

bool IfHLToBeOverWritten(std::string& path, unsigned long long archMtime, FsRestoreObjectsFactory* factory, EvEvent*,
                         bool& baseFile, bool allowSet, uint64_t archSize) {
    if (!allowSet && aclOnlyJob(factory)) {
        FSR_LOG(2, "ACL-only restore: no hard link is made at [%s]", path.c_str());
        return false;
    }
    struct stat st;
    memset(&st, 0, sizeof(st));
    int rc = FsrLstat(path, &st);
    int err = rc == 0 ? 0 : errno;
    FSR_LOG(9, "arvhive destLink time [%llu] ondisk destLink time [%llu] path [%s] ", archMtime,
            static_cast<unsigned long long>(rc == 0 ? st.st_mtime : 0), path.c_str());
    if (rc != 0) {
        if (err == ENOENT && factory && factory->getRestoreOnlyIfExistsOption()) {
            if (allowSet) baseFile = true;
            FSR_LOG(2, "RestoreOnlyIfExistsOption is set");
            return false;
        }
        return true;
    }
    // A job that does not overwrite keeps whatever holds the name, as it keeps any item's.
    if (factory && factory->getDoNotOverwriteOption() && !factory->getOverwriteStubsOnlyOption()) {
        FSR_LOG(2, "[%s] exists and the job does not overwrite", path.c_str());
        return false;
    }
    if (archMtime > static_cast<unsigned long long>(st.st_mtime)) return true;
    // The archived time on a file of another length: a file a fault cut, never taken for whole.
    if (S_ISREG(st.st_mode) && archSize != kHLSizeUnknown &&
        static_cast<unsigned long long>(st.st_mtime) == archMtime && static_cast<uint64_t>(st.st_size) != archSize) {
        FSR_LOG(2, "[%s] has the archived time but not the archived length: restored again", path.c_str());
        return true;
    }
    FSR_LOG(2, "arvhive time is older than or equal to ondisk time");
    if (factory && (factory->getOptions() & FSR_OPT_OVERWRITE)) return true;
    FSR_LOG(2, "UncondOverwrite flag not set");
    return false;
}

void HLKeptNameResult(const std::string& path, FsRestoreObjectsFactory* factory, int& code, uint32_t& cause) {
    struct stat st;
    if (FsrLstat(path, &st) != 0 && errno == ENOENT) {
        code = FSR_ERR_SKIPPED;
        cause = FSR_CAUSE_NOT_AT_DEST;
    } else if (factory && factory->getDoNotOverwriteOption()) {
        code = FSR_ERR_NOT_OVERWRITTEN;
        cause = FSR_CAUSE_NO_OVERWRITE;
    } else {
        code = FSR_ERR_SKIPPED;
        cause = FSR_CAUSE_LINK_NOT_NEWER;
    }
}

namespace {
// The steps of CreateHLDirTree: each answers 1 (done, true), 0 (failed) or -1 (try again).
struct HardLinkMaker {
    std::string& existing;
    std::string& link;
    unsigned long long archMtime;
    FsRestoreObjectsFactory* factory;
    EvEvent* ev;
    uint64_t archSize;

    // A link that could not be made fails with the cause its errno gives.
    void setErr(int code, int err = 0, bool byLink = false) {
        if (!factory) return;
        factory->setErrCode(code);
        if (err != 0) factory->setErrCause(byLink && err == EXDEV ? FSR_CAUSE_CROSS_DEVICE : FsrCauseOfErrno(err));
    }
    bool fail() {
        FSR_LOG(9, "++++++++++++++Due to error Skipped creating hard Link [%s] to [%s] ", link.c_str(),
                existing.c_str());
        return false;
    }
    // The link's parent folders are missing.
    int makeParents();
    // Something is at the link's name.
    int replaceExisting(int err);
};

int HardLinkMaker::makeParents() {
    if (link.find('/') == std::string::npos) {
        FSR_LOG(-1, "Bad link path [%s] to [%s]", link.c_str(), existing.c_str());
        setErr(FSR_ERR_CREATE);
        return 0;
    }
    // Parents are made as every other item's are (0700, recorded, given to the restore user), so
    // the end of the job gives them their archived modes or leaves them private.
    std::string parent = link.substr(0, link.rfind('/'));
    if (parent.empty()) parent = "/";
    auto* job = dynamic_cast<FsrObjectJob*>(factory);
    if (StaticUtils::createDirsIteratively(parent, job ? job->foldersMadeForOwner() : nullptr) != 1) {
        FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s]", errno, link.c_str(), existing.c_str());
        setErr(FSR_ERR_CREATE);
        return 0;
    }
    return -1;
}

int HardLinkMaker::replaceExisting(int err) {
    if (link == existing) {
        FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", link.c_str(), existing.c_str(),
                strerror(err), err);
        FSR_LOG(-1, "Not Deleting Same Path %s pointing to %s", link.c_str(), existing.c_str());
        return 1;
    }
    if (IfHLToBeOverWritten(link, archMtime, factory, ev, dummyHlinkVar, false, archSize)) {
        FSR_LOG(2, "replacing ondisk file [%s] by the link", link.c_str());
        bool byLink = false;
        std::string olderLeft;
        const int rerr = linkOverBeneath(existing, link, &byLink, &olderLeft);
        if (!olderLeft.empty()) HLNameOlderLeft(link, olderLeft, factory);
        if (rerr != 0) {
            FSR_LOG(-1, "Error [%d] while linking [%s] over [%s]; the older file stays", rerr, existing.c_str(),
                    link.c_str());
            setErr(FSR_ERR_CREATE, rerr, byLink);
            return 0;
        }
        setErr(0);
        return 1;
    }
    FSR_LOG(2, "++++++++++++++Link [%s] to [%s] already exists so not creating ", link.c_str(), existing.c_str());
    setErr(FSR_ERR_NOT_NEWER);
    return 1;
}
}  // namespace

bool CreateHLDirTree(std::string& existing, std::string& link, unsigned long long archMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* ev, uint64_t archSize) {
    HardLinkMaker maker{existing, link, archMtime, factory, ev, archSize};
    for (int attempt = 0; attempt < 2; ++attempt) {
        // 1. The link, beneath the destination.
        bool byLink = false;
        int err = linkBeneath(existing, link, false, &byLink);
        if (err == 0) {
            maker.setErr(0);
            FSR_LOG(9, "++++++++++++++created hard link [%s] to [%s] ", link.c_str(), existing.c_str());
            return true;
        }
        if (attempt == 1) {
            FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s]", err, link.c_str(),
                    existing.c_str());
            maker.setErr(FSR_ERR_CREATE, err, byLink);
            FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", link.c_str(), existing.c_str(),
                    strerror(err), err);
            return maker.fail();
        }
        // 2. Missing parents are made, or what is at the name goes (when older), and the link is
        // tried once more; any other refusal fails it.
        int next = 0;
        if (err == ENOENT) {
            next = maker.makeParents();
        } else if (err == EEXIST) {
            next = maker.replaceExisting(err);
        } else {
            FSR_LOG(-1, "link(%s, %s) failed with errno %d.", existing.c_str(), link.c_str(), err);
            maker.setErr(FSR_ERR_CREATE, err, byLink);
        }
        if (next == 1) return true;
        if (next == 0) return maker.fail();
    }
    return maker.fail();
}

void HLConvertWindowsPathToUnixPath(const char* src, std::string& out, FsRestoreObjectsFactory* factory, EvEvent*) {
    if (!src) src = "";
    const unsigned long options = factory ? factory->getOptions() : 0;
    // The one conversion, with its one limit.
    if (!windowsPathToUnixPath(src, out, options)) throw ClExceptPathTooLong(strlen(src));
    if (!(options & FSR_OPT_SYNTHETIC_FULL)) out.push_back('\0');
}

// ---- PL_FS_OPT_HDR2: the link names of a carrier item. ----

void FclRestore::OnBufferPlFsOptHdr2(void* buf, int size) {
    // 1. Only a hard-link group whose object is made from its first link name takes link names.
    if (m_item.bIgnoreOptHeaders) {
        FSR_LOG(9, "Ignoring PL_FS_OPT_HDR2 buffer of a hard-link group member");
        return;
    }
    if (!m_item.bDelayOpenObject) {
        FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR2 buffer as not relevant on Unix.");
        return;
    }
    LinkSteps steps{*this};
    // 2. The link name.
    std::string name;
    if (!steps.readLinkName(buf, size, name)) return;
    // 3. Its destination.
    std::string dest;
    try {
        dest = HLTranslatePathNameUsingRestoreObjFacotry(name, &m_item.m_savedHeader, m_factory, m_event);
    } catch (const ClExceptError& e) {
        // A name of the group refused: its own line says so, under the name it would have been
        // given where that is known. The current item is the carrier, whose code (and line) are
        // those of the name it is made at.
        const std::string& shown = e.destination().empty() ? name : e.destination();
        FsrRecordItemWithCause(*this, shown.c_str(), e.getErrCode(), e.getCause(), nullptr);
        return;
    }
    // 4. The first name makes the group's object; the later names are linked to it.
    if (m_item.m_hlRestoreObject)
        steps.linkLaterName(dest);
    else if (!m_item.m_keptGroupFile.empty())
        steps.linkToKeptFile(dest);
    else
        steps.openCarrier(name, dest);
}

bool FclRestore::LinkSteps::readLinkName(void* buf, int size, std::string& name) {
    // The link name: bounded by the payload and terminated; any length a plain file's name may
    // have (a name the header's field cannot hold is given to the carrier as a long path is).
    const char* payload = reinterpret_cast<const char*>(PipelineBufferPayload(buf));
    size_t n = size > 0 ? strnlen(payload, static_cast<size_t>(size)) : 0;
    name.assign(payload, n);
    if (FsrNameIsUnsafe(name)) {
        FSR_LOG(-1, "Hard-link name [%s] cannot be restored: a path component is \"..\"", name.c_str());
        s.HandleRestoreFileUpdate(name.c_str(), FSR_ERR_BAD_PATH, s._ro, std::string());
        return false;
    }
    return true;
}

void FclRestore::LinkSteps::openCarrier(const std::string& name, std::string& dest) {
    RKFileHeader& saved = s.m_item.m_savedHeader;
    const size_t nameField = sizeof(saved.h_filename);
    if (dest.empty()) {
        FSR_LOG(9, "+++23+++mapping information tell to not restore this file");
        return;
    }
    bool& baseFile = s.HlinkBaseFileRef();
    const uint64_t size = HLGroupFileSize(saved);
    bool overwrite = IfHLToBeOverWritten(dest, saved.h_mtime, s.m_factory, s.m_event, baseFile, true, size);
    // A name the policy keeps (or, restoring only existing items, one that is missing) is not the
    // group's file: it is recorded as skipped, and a later name takes the content. The carrier's
    // data comes after all of its names, so no file is made at a missing name only to be removed.
    baseFile = false;
    if (!overwrite) {
        // No object is made at a kept first name: its temporary name is settled here.
        HLSettleLeftAt(dest, std::string(), s.m_factory);
        if (dest.size() < nameField) {
            memset(saved.h_filename, 0, nameField);
            memcpy(saved.h_filename, dest.data(), dest.size());
        }
        int code = 0;
        uint32_t cause = FSR_CAUSE_NONE;
        HLKeptNameResult(dest, s.m_factory, code, cause);
        if (s.m_factory) s.m_factory->setErrCode(static_cast<unsigned long>(code));
        FsrRecordItemWithCause(s, dest.c_str(), code, cause, s._ro);
        // The name holds the group's file whole (an earlier run restored it): the later names are
        // that file's too, not a new copy of the content.
        struct stat st;
        if (FsrLstat(dest, &st) == 0 && HLHoldsArchivedFile(st, saved.h_mtime, size) && !aclOnlyJob(s.m_factory))
            s.m_item.m_keptGroupFile = dest;
        return;
    }
    // The carrier is made from its first name; one the header's name field cannot hold is given
    // as a long path's is: an ancestor that fits, then the whole name before anything is opened.
    std::string whole = name;
    if (!whole.empty() && whole.size() > 1 && whole.back() == '/') whole.pop_back();
    const bool longName = whole.size() >= nameField;
    std::string field = whole;
    if (longName) {
        const size_t cut = whole.rfind('/', nameField - 2);
        field = whole.substr(0, cut == 0 || cut == std::string::npos ? 1 : cut);
        saved.h_flags |= RKF_LONG_PATH;
    } else {
        saved.h_flags &= ~RKF_LONG_PATH;
    }
    memset(saved.h_filename, 0, nameField);
    memcpy(saved.h_filename, field.data(), field.size());
    saved.h_namesize = static_cast<uint32_t>(field.size() + 1);
    if (s.m_factory) s.m_factory->setErrCode(0);
    makeCarrierObject(saved, longName ? &whole : nullptr);
    // The first name is reported restored only once the carrier's data is whole and in place (at
    // its end); what failed already is recorded now.
    const int code = s.m_factory ? static_cast<int>(s.m_factory->getErrCode()) : 0;
    s.m_item.m_carrierResultAtEnd = s.m_item.m_hlRestoreObject && code == 0;
    if (!s.m_item.m_carrierResultAtEnd) s.HandleRestoreFileUpdate(dest.c_str(), code, s._ro, std::string());
}

void FclRestore::LinkSteps::makeCarrierObject(RKFileHeader& saved, const std::string* wholeName) {
    FSRPreHeader& pre = s.m_item.m_savedPreHeader;
    unsigned long version = (pre.flags & FSR_PREHDR_VERSION_VALID) ? pre.version : 0;
    try {
        s.m_item.m_hlRestoreObject = s.m_factory ? s.m_factory->createRestoreObject(&saved, version) : nullptr;
        FsRestoreObject* carrier = s.m_item.m_hlRestoreObject;
        if (!carrier) {
            ItemFailures{s}.reportObjectAllocFailure();
            return;
        }
        // Named and judged by its whole name before anything is made.
        if (wholeName) carrier->resetFilePath(*wholeName, &saved, static_cast<int>(version));
        carrier->setArchFileAppType(static_cast<unsigned long>(s.m_archiveAppType));
        carrier->setDocRestore(s.m_docRestore);
        FsRestoreUnixObject::markAclOnlyCarrier(carrier);
        if (!carrier->openObject()) {
            FSR_LOG(1, "openObject() failed for '%s'", carrier->getTranslatedPathname().c_str());
            s.deleteItemObject(carrier);
        } else if (!carrier->isFileProcessed()) {
            // Its own rules kept what is at the name: the later names are not linked to that, a
            // later name takes the content instead.
            FSR_LOG(2, "Hard-link name [%s] is kept; a later name takes the content",
                    carrier->getTranslatedPathname().c_str());
            s.deleteItemObject(carrier);
        } else if (s.m_item.m_delayedOptHdr && s.m_factory && s.m_factory->getErrCode() == 0) {
            // ACLs and attributes that came before the carrier's first name.
            carrier->writeOptHeader(s.m_item.m_delayedOptHdr, s.m_item.m_delayedOptHdrLen);
            free(s.m_item.m_delayedOptHdr);
            s.m_item.m_delayedOptHdr = nullptr;
            s.m_item.m_delayedOptHdrLen = 0;
        }
    } catch (const ClExceptError& e) {
        if (s.m_factory) {
            s.m_factory->setErrCode(e.getErrCode());
            if (e.getCause()) s.m_factory->setErrCause(e.getCause());
        }
        s.deleteItemObject(s.m_item.m_hlRestoreObject);
    }
}

void FclRestore::LinkSteps::linkLaterName(std::string& dest) {
    if (dest.empty()) {
        FSR_LOG(9, "+++24+++mapping information tell to not restore this file");
        return;
    }
    // A symbolic link is made only when its object closes, after its target, a file written apart
    // from its name is put there only then, and a file written in place is whole only then: the
    // carrier's other names wait for its end (linkPendingNames), or they would link to nothing, to
    // what the name held before, or to a file that may yet be cut.
    s.m_item.m_pendingLinkNames.push_back(dest);
}

void FclRestore::LinkSteps::linkToKeptFile(std::string& dest) {
    if (dest.empty()) {
        FSR_LOG(9, "+++24+++mapping information tell to not restore this file");
        return;
    }
    linkName(s.m_item.m_keptGroupFile, dest);
}

void FclRestore::LinkSteps::linkName(const std::string& existing, std::string& dest, int linkedCode) {
    const unsigned long long mtime = s.m_item.m_savedHeader.h_mtime;
    const uint64_t size = HLGroupFileSize(s.m_item.m_savedHeader);
    std::string from = existing;
    HLSettleLeftAt(dest, existing, s.m_factory);
    // A name holding the group's file whole as a file of its own: the group is joined again
    // (never by a job that does not overwrite).
    struct stat st;
    const bool rejoinable = FsrLstat(dest, &st) == 0 && HLHoldsArchivedFile(st, mtime, size) &&
                            !aclOnlyJob(s.m_factory) && !(s.m_factory && s.m_factory->getDoNotOverwriteOption());
    std::string olderLeft;
    const int joined = rejoinable && dest != existing ? rejoinCopy(existing, dest, &olderLeft) : 0;
    if (!olderLeft.empty()) HLNameOlderLeft(dest, olderLeft, s.m_factory);
    if (joined != 0) {
        const int err = errno;
        if (s.m_factory) s.m_factory->setErrCode(joined > 0 ? 0 : FSR_ERR_CREATE);
        if (joined < 0) {
            FSR_LOG(-1, "[%s] could not be linked to [%s] again: %s", dest.c_str(), existing.c_str(), strerror(err));
            if (s.m_factory) s.m_factory->setErrCause(FsrCauseOfErrno(err));
        }
        s.HandleRestoreFileUpdate(dest.c_str(), joined > 0 ? linkedCode : FSR_ERR_CREATE, nullptr, std::string());
    } else if (!IfHLToBeOverWritten(dest, mtime, s.m_factory, s.m_event, dummyHlinkVar, false, size)) {
        recordKeptName(dest, nullptr);
    } else if (CreateHLDirTree(from, dest, mtime, s.m_factory, s.m_event, size)) {
        const int code = s.m_factory ? static_cast<int>(s.m_factory->getErrCode()) : 0;
        s.HandleRestoreFileUpdate(dest.c_str(), code != 0 ? code : linkedCode, nullptr, std::string());
    } else {
        s.HandleRestoreFileUpdate(dest.c_str(), linkFailureCode(), nullptr, std::string());
    }
}

void FclRestore::LinkSteps::noteFirstMemberEnd(FsRestoreObject* ro, bool closed) {
    auto group = s.realLinkPathsMap.find(s.m_item.previousName);
    if (!ro || s.m_item.previousName.empty() || group == s.realLinkPathsMap.end() || group->second.empty()) return;
    _HLElementByIndex& first = group->second[0];
    if (first.takeFirstName) {
        // A stub's end: its copies are made only from the file the job put at its name, whole.
        if (first.contentInPlace || first.placedIno != 0) return;
        struct stat st;
        first.contentInPlace = closed && ro->isFileProcessed() && !FsRestoreUnixObject::leftUnplaced(ro) &&
                               FsrLstat(ro->getTranslatedPathname(), &st) == 0 && S_ISREG(st.st_mode);
        if (first.contentInPlace) {
            first.placedDev = static_cast<uint64_t>(st.st_dev);
            first.placedIno = static_cast<uint64_t>(st.st_ino);
        }
        return;
    }
    if (ro->getTranslatedPathname() != first.name) return;
    first.contentInPlace = closed && ro->isFileProcessed() && !FsRestoreUnixObject::leftUnplaced(ro);
}

void FclRestore::LinkSteps::recordKeptName(const std::string& dest, FsRestoreObject* ro) {
    int code = 0;
    uint32_t cause = FSR_CAUSE_NONE;
    HLKeptNameResult(dest, s.m_factory, code, cause);
    FsrRecordItemWithCause(s, dest.c_str(), code, cause, ro);
}

int FclRestore::LinkSteps::linkFailureCode() const {
    const unsigned long code = s.m_factory ? s.m_factory->getErrCode() : 0;
    if (code == 0 || code == FSR_ERR_NOT_NEWER) {
        if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_CREATE);
        return FSR_ERR_CREATE;
    }
    return static_cast<int>(code);
}

void FclRestore::LinkSteps::linkPendingNames(const std::string& carrierPath, bool made, int failedCode,
                                             int carrierCode) {
    std::vector<std::string> names;
    names.swap(s.m_item.m_pendingLinkNames);
    for (std::string& dest : names) {
        if (!made) {
            s.HandleRestoreFileUpdate(dest.c_str(), failedCode, nullptr, std::string());
        } else if (s.m_item.m_aclOnlyGroup > 0) {
            // Already a name of the repaired file: its ACLs, owner, mode and times are the file's.
            if (s.m_factory) s.m_factory->setErrCode(0);
            s.HandleRestoreFileUpdate(dest.c_str(), 0, nullptr, std::string());
        } else if (s.m_item.m_aclOnlyGroup < 0) {
            if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_SKIPPED);
            FsrRecordItemWithCause(s, dest.c_str(), FSR_ERR_SKIPPED, FSR_CAUSE_ACL_ONLY_OTHER, nullptr);
        } else {
            linkName(carrierPath, dest, carrierCode == static_cast<int>(FSR_ERR_ACL_APPLY) ? carrierCode : 0);
        }
    }
    s.m_item.m_aclOnlyGroup = 0;
}

void FclRestore::LinkSteps::settleAclOnlyGroup() {
    s.m_item.m_aclOnlyGroup = 0;
    FsRestoreObject* carrier = s.m_item.m_hlRestoreObject;
    if (!carrier || !aclOnlyJob(s.m_factory)) return;
    s.m_item.m_aclOnlyGroup = FsRestoreUnixObject::aclOnlyGroupWhole(carrier, s.m_item.m_pendingLinkNames);
}
