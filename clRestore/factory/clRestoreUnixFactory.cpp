// Construction of the Unix factory and the choice of restore object for each item header.

#include "factory/clRestoreUnixFactory.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "apps/OracleRestoreHandler.h"
#include "objects/FsrFolderFixups.h"
#include "objects/FsrRunAsUser.h"
#include "FsrFd.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/clRestoreUnixCacheDb.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "objects/clRestoreUnixLink.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixSolrFile.h"
#include "objects/clRestoreUnixSpecial.h"
#include "objects/clRestoreUnixWinStream.h"
#include "config/HBPlatformInfo.h"
#include "events/EvEvent.h"
#include "sync/CSyncRestorePathMapper.h"

using namespace fsrfactory;

namespace {

// Moves to the parent directory; false when the walk is over (the parent would be "/", or the
// path has no '/').
bool trimRightSegment(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    path.erase(slash);
    return true;
}

// A link target as a string, terminated by the length readlink returned.
bool readLinkTarget(const std::string& link, std::string& target) {
    for (size_t size = 1024; size <= 9 * 3072; size = size < 3072 ? 3072 : size + 3072) {
        std::vector<char> buf(size + 2, '\0');
        ssize_t n = readlink(link.c_str(), buf.data(), size);
        if (n < 0) return false;
        if (static_cast<size_t>(n) < size) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
    }
    return false;
}

bool isBeneath(const std::string& path, const std::string& root) {
    if (root.empty()) return true;
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r == "/") return true;
    return path == r || (path.compare(0, r.size(), r) == 0 && path.size() > r.size() && path[r.size()] == '/');
}

// The path a link at path leads to (a relative target taken from the link's folder), resolved.
std::string linkTargetPath(const std::string& path, std::string target) {
    std::string next;
    if (!target.empty() && target[0] == '/') {
        next = target;
    } else {
        std::string base = path;
        if (!trimRightSegment(base)) base = "/";
        for (;;) {
            if (target.compare(0, 3, "../") == 0) {
                target.erase(0, 3);
                if (!trimRightSegment(base)) base = "/";
            } else if (target.compare(0, 2, "./") == 0) {
                target.erase(0, 2);
            } else {
                break;
            }
        }
        next = (base == "/" ? std::string() : base) + "/" + target;
    }
    return FsrLexicalPath(next);
}

}  // namespace

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(char*, FSRSrcPath* srcPaths, int numSrcPaths, char* destDir,
                                                         unsigned long options, FclRestore* session)
    : FsRestoreUnixObjectsFactory(srcPaths, numSrcPaths, destDir, options, FsrJobFactsOf(session), FsrJobOf(session),
                                  nullptr) {}

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(char*, FSRSrcPath* srcPaths, int numSrcPaths, char* destDir,
                                                         unsigned long options, const FsrJobFacts& facts, FsrJob& job)
    : FsRestoreUnixObjectsFactory(srcPaths, numSrcPaths, destDir, options, facts, nullptr, &job) {}

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(FSRSrcPath* srcPaths, int numSrcPaths, char* destDir,
                                                         unsigned long options, const FsrJobFacts& facts,
                                                         std::unique_ptr<FsrJob> ownJob, FsrJob* job)
    : FsRestoreObjectsFactory(srcPaths, numSrcPaths, destDir, options), m_openSpecialFile(0), m_facts(facts),
      m_ownJob(std::move(ownJob)), m_job(job ? job : m_ownJob.get()), m_mappedItem(0), m_event(new EvEvent()),
      m_restoreUnmapped(0), m_longestMappedSrc(0), m_oracleHandler(nullptr), m_reboot(0), m_caseSensitive(true),
      m_siloCache(nullptr), m_siloLib(nullptr), m_tsolLabelFlag(false), m_createRawDevices(false), m_probes(nullptr) {
    m_mappingFile[0] = '\0';
    beginGuardedJob();
    try {
        calculateMkdirLevel();
    } catch (...) {
        // A source path too long to convert: nothing of this factory outlives the failure.
        delete m_event;
        FsrRestorePathGuard::instance().endJob();
        throw;
    }
    initProbeState();
    if (m_facts.siloJob) {
        m_siloCache = new (std::nothrow) std::map<unsigned long, CpMMSMountpathInfo>();
        if (!m_siloCache) {
            freeProbeState();
            delete m_event;
            FsrRestorePathGuard::instance().endJob();
            throw ClExceptError(FSR_ERR_NO_MEMORY);
        }
    }
    SetGUIFlagForTsolLLabelCheck();

    HBPlatformInfo settings;
    unsigned long value = 0;
    if (settings.getNumber("FileSystemAgent", "nCreateRawDeviceOnRestore", &value) != 0 && value != 0) {
        m_createRawDevices = true;
        FSR_LOG(2, "Registry key 'nCreateRawDeviceOnRestore' is set in %s section of registry with value %lu",
                "FileSystemAgent", value);
    }
    FSR_LOG(2, "Raw devices will %sbe restored if required as per restore options", m_createRawDevices ? "" : "not ");
    if (g_impersonated) {
        value = 0;
        if (settings.getNumber("FileSystemAgent", "nPreserveOwnership", &value) != 0 && value != 0)
            m_preserveOwnership = true;
        FSR_LOG(2, "nPreserveOwnership is %s", m_preserveOwnership ? "enabled" : "disabled");
    }
}

FsRestoreUnixObjectsFactory::~FsRestoreUnixObjectsFactory() {
    delete m_siloCache;
    if (m_siloLib) dlclose(m_siloLib);
    delete m_oracleHandler;
    delete m_event;
    freeProbeState();
    FsrRestorePathGuard::instance().endJob();
}

std::string FsRestoreUnixObjectsFactory::guardRoot() {
    // A sync restore writes beneath its sync folder, wherever its map entries point.
    if (CSyncRestorePathMapper* mapper = syncMapper()) return mapper->GetSyncFolder();
    const unsigned long opts = getOptions();
    if (!(opts & FSR_OPT_DEST_GIVEN) || (opts & (FSR_OPT_SYNTHETIC_FULL | FSR_OPT_DMR)) || !m_mappingTable.empty() ||
        m_facts.siloJob || m_facts.hbaseRestore || m_facts.dbFromMultiplexedBackup || m_facts.contentIndexing)
        return std::string();
    return m_destDir ? m_destDir : "";
}

void FsRestoreUnixObjectsFactory::beginGuardedJob() {
    const std::string root = guardRoot();
    FsrRestorePathGuard& guard = FsrRestorePathGuard::instance();
    guard.beginJob(root);
    FsrFolderFixups* fixups = m_job ? m_job->folderFixups() : nullptr;
    if (!fixups) return;
    // Out of place the folders below the destination; in place the source paths' trees. Mapped
    // items go wherever their lines say: none of their folders is the job's to settle.
    std::vector<std::string> trees;
    const bool beneath = !root.empty() && root != "/";
    if (beneath) {
        trees.push_back(root);
    } else if (m_mappingTable.empty()) {
        for (int i = 0; m_srcPaths && i < m_numSrcPaths; ++i)
            if (m_srcPaths[i].path) trees.emplace_back(m_srcPaths[i].path);
    }
    fixups->beginTrees(trees, beneath);
    guard.watchFolders(fixups);
}

std::vector<std::string> FsRestoreUnixObjectsFactory::claimedTrees() const {
    std::vector<std::string> trees;
    for (const auto& line : m_mappingTable) trees.push_back(line.second);
    if (!m_mappingTable.empty() && m_restoreUnmapped == 0) return trees;
    const std::string dest = (getOptions() & FSR_OPT_DEST_GIVEN) && m_destDir ? FsrLexicalPath(m_destDir) : "";
    if (!dest.empty() && dest != "/") {
        trees.push_back(dest);
        return trees;
    }
    for (int i = 0; m_srcPaths && i < m_numSrcPaths; ++i) {
        const char* src = m_srcPaths[i].path;
        if (!src || src[0] != '/') continue;
        std::string tree = FsrLexicalPath(src);
        // At "/" the source path's first components are stripped off; where none is left, all of "/".
        for (uint64_t k = 0; !dest.empty() && k < m_srcPaths[i].stripLevel && tree != "/"; ++k) {
            const size_t next = tree.find('/', 1);
            tree = next == std::string::npos ? "/" : tree.substr(next);
        }
        trees.push_back(tree);
    }
    return trees;
}

// ---- creation of each restore-object kind --------------------------------------------------------

FsRestoreObject* FsRestoreUnixObjectsFactory::newRegularFile(RKFileHeader* hdr) { return new FsRestoreFile(hdr, this); }
FsRestoreObject* FsRestoreUnixObjectsFactory::newWindowsFile(RKFileHeader* hdr) {
    return new FsRestoreWindowsFile(hdr, this);
}
FsRestoreObject* FsRestoreUnixObjectsFactory::newCacheFile(RKFileHeader* hdr) {
    return new FsRestoreUnixCacheFile(hdr, this);
}
FsRestoreObject* FsRestoreUnixObjectsFactory::newDirectory(RKFileHeader* hdr) {
    return new FsRestoreDirectory(hdr, this);
}
FsRestoreObject* FsRestoreUnixObjectsFactory::newCacheDirectory(RKFileHeader* hdr) {
    return new FsRestoreUnixCacheDirectory(hdr, this);
}
FsRestoreObject* FsRestoreUnixObjectsFactory::newSymlink(RKFileHeader* hdr) { return new FsRestoreSymlink(hdr, this); }
FsRestoreObject* FsRestoreUnixObjectsFactory::newSpecial(RKFileHeader* hdr) { return new FsRestoreSpecial(hdr, this); }
FsRestoreObject* FsRestoreUnixObjectsFactory::CreateSolrDBRestoreFileObject(RKFileHeader* hdr) {
    FSRestoreSolrDBFile* obj = new (std::nothrow) FSRestoreSolrDBFile(hdr, this);
    if (!obj) {
        FSR_LOG(LOG_ERR, "Failed to create restore object for the file [%s]", hdr->h_filename);
        throw ClExceptError(FSR_ERR_NO_MEMORY);
    }
    return obj;
}

// The switches are class-wide: they stay in force for later items until another item sets them.
void FsRestoreUnixObjectsFactory::setRegularFileHoles() {
    const long long minHole = m_facts.minHoleSize;
    if (minHole >= 1) {
        FsRestoreUnixObject::createHoles(1);
        FsRestoreUnixObject::setMinHoleSize(static_cast<int>(minHole));
    }
}

void FsRestoreUnixObjectsFactory::setRawDeviceHoles() { FsRestoreUnixObject::createHoles(0); }

// ---- createRestoreObject -------------------------------------------------------------------------

FsRestoreObject* FsRestoreUnixObjectsFactory::createRestoreObject(RKFileHeader* hdr, unsigned long version) {
    setErrCode(0);
    delete m_oracleHandler;
    m_oracleHandler = nullptr;
    if (hdr->h_xflags & RKXF_ORACLE_HANDLER) {
        m_oracleHandler = new OracleRestoreHandler(m_event);
        m_oracleHandler->setHeader(hdr);
        std::string name = m_oracleHandler->getActualFileName();
        if (name.size() >= sizeof(hdr->h_filename)) {
            FSR_LOG(LOG_ERR, "Data handler name [%s] does not fit the item header", name.c_str());
            throw ClExceptError(FSR_ERR_BAD_PATH);
        }
        memset(hdr->h_filename, 0, sizeof(hdr->h_filename));
        memcpy(hdr->h_filename, name.c_str(), name.size());
    }
    setVersion(version);
    unsigned type = static_cast<unsigned>(hdr->h_mode & RKM_TYPE_MASK);
    m_openSpecialFile = 0;

    m_filename.clear();
    m_filenameA.clear();
    m_nameIsCut = (hdr->h_flags & RKF_LONG_PATH) != 0;
    try {
        preapreFileName(hdr->h_filename, m_filename, m_filenameA, hdr);
    } catch (...) {
        m_nameIsCut = false;
        throw;
    }
    m_nameIsCut = false;
    if (m_facts.dbFromMultiplexedBackup) type = static_cast<unsigned>(hdr->h_mode & RKM_TYPE_MASK);

    if (m_facts.solrDBRestore || m_facts.solrCloudRestore) {
        RKFileHeader copy = *hdr;
        std::string err;
        if (!processSolrDBFileHeader(copy, err)) {
            FSR_LOG(LOG_ERR, " processSolrDBFileHeader Failed. Error : %s", err.c_str());
            return nullptr;
        }
    }

    FsRestoreObject* obj = nullptr;
    switch (type) {
    case RKM_REG: {
        if (isWindowsCrossRestore(static_cast<int>(hdr->h_ostype)))
            obj = newWindowsFile(hdr);
        else if (m_job->isCacheDBRestore())
            obj = newCacheFile(hdr);
        else if (m_facts.solrDBRestore || m_facts.solrCloudRestore)
            obj = CreateSolrDBRestoreFileObject(hdr);
        else
            obj = newRegularFile(hdr);
        setRegularFileHoles();
        break;
    }
    case RKM_DIR: obj = m_job->isCacheDBRestore() ? newCacheDirectory(hdr) : newDirectory(hdr); break;
    case RKM_LNK:
        probeSymlinkDestination(hdr);
        obj = newSymlink(hdr);
        break;
    case RKM_CHR:
    case RKM_BLK: obj = createRawDeviceObject(hdr); break;
    case RKM_FIFO:
    case RKM_SOCK: obj = newSpecial(hdr); break;
    default:
        FSR_LOG(LOG_ERR, "Invalid mode [%d] for file [%s]", static_cast<int>(type), hdr->h_filename);
        throw ClExceptError(FSR_ERR_INVALID_MODE);
    }
    return obj;
}

// A link restored out of place by a database job whose destination leads to a raw device is
// restored where the archive says, not below the destination.
void FsRestoreUnixObjectsFactory::probeSymlinkDestination(RKFileHeader* hdr) {
    if (!(getOptions() & FSR_OPT_DEST_GIVEN) || m_facts.rawDeviceDataMode != 1 || m_facts.rawDeviceOption != 0) return;
    std::string path = m_filename;
    bool device = false;
    bool refused = false;
    while (trimRightSegment(path)) {
        // A link this job restored is never stepped through.
        if (isBelowRestoredSymlink(path + "/")) break;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            device = true;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            // Can the link's target hold files? A test file made in the folder it leads to (reached
            // under the rule for links, and held) tells; it goes with its descriptor or its name.
            std::string leaf, tmpName;
            FsrFd dir(FsrOpenParentDir(path + "/.fsr-probe", leaf, false, 0700));
            // Unnamed where the file system can; else at the name a later run finds, should a
            // kill leave it there.
            (void)FsrSettleLeftover(this, dir.fd, path + "/.fsr-probe", hdr->h_filename);
            FsrFd probe(dir.fd >= 0 ? FsrOpenStaged(dir.fd, 0600, tmpName, false, leaf.c_str()) : -1);
            if (probe.fd >= 0) {
                FsrDiscardStaged(dir.fd, tmpName);
                continue;
            }
            refused = true;
            break;
        }
    }
    if (device) FSR_LOG(2, "INFO: Link=[%s] to Raw Device File is being restored in place.", hdr->h_filename);
    if (refused)
        FSR_LOG(2, "INFO: Link=[%s] possibly leading to a Raw Device File is being restored in place.",
                hdr->h_filename);
    if (device || refused) {
        refuseDotDot(hdr->h_filename, "item name", isForeignName(hdr));
        m_filename = m_filenameA = hdr->h_filename;
    }
}

// The steps of createRawDeviceObject.
struct FsRestoreUnixObjectsFactory::RawDeviceSteps {
    FsRestoreUnixObjectsFactory& f;
    RKFileHeader* hdr;
    const int rawOpt;
    bool foundDevice = false;
    bool refusal = false;  // a device is there, and the job may not replace it with a file

    // The item as a special file, without holes.
    FsRestoreObject* special() {
        FsRestoreObject* obj = f.newSpecial(hdr);
        f.setRawDeviceHoles();
        return obj;
    }
    // Walks from the item's name up its folders, and along links that were there before the job
    // (beneath the destination), to the device it names: the object when the item is restored as
    // that device, else null (foundDevice and refusal set).
    FsRestoreObject* walkToDevice();
    FsRestoreObject* useDevice(const std::string& path, const struct stat& st);
};

FsRestoreObject* FsRestoreUnixObjectsFactory::createRawDeviceObject(RKFileHeader* hdr) {
    RawDeviceSteps steps{*this, hdr, m_facts.rawDeviceOption};
    const int rawOpt = steps.rawOpt;
    // 1. Without a destination or raw-device data: a special file.
    if (!(getOptions() & FSR_OPT_DEST_GIVEN) || m_facts.rawDeviceDataMode == 0) return steps.special();
    // 2. The device the destination name leads to.
    if (m_facts.rawDeviceDataMode == 1) {
        if (FsRestoreObject* obj = steps.walkToDevice()) return obj;
        if (!steps.foundDevice && rawOpt == 0) {
            std::string parent = m_filename;
            trimRightSegment(parent);
            FSR_LOG(2, "INFO: Destination Raw Device does not exist. [%s]", parent.c_str());
            throw ClExceptError(FSR_ERR_NO_DESTINATION);
        }
    }
    // 3. A device restored as one, or its contents as a regular file.
    if (rawOpt == 0) {
        FSR_LOG(2, "INFO:-> Raw Device File=[%s] is being Restored. mode=%hd", m_filename.c_str(),
                static_cast<short>(hdr->h_mode));
        return steps.special();
    }
    if (steps.refusal) throw ClExceptError(FSR_ERR_NO_DESTINATION);
    FSR_LOG(2, "INFO: Contents of a Raw Device restored to a Regular File [%s]; mode=%hd", m_filename.c_str(),
            static_cast<short>(hdr->h_mode));
    if (isWindowsCrossRestore(static_cast<int>(hdr->h_ostype))) return newWindowsFile(hdr);
    return newRegularFile(hdr);
}

FsRestoreObject* FsRestoreUnixObjectsFactory::RawDeviceSteps::walkToDevice() {
    const std::string destRoot = f.m_destDir ? f.m_destDir : "";
    std::string path = f.m_filename;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int linksFollowed = 0;
    while (!path.empty() && path != "/" && path.find('/') != std::string::npos) {
        // A link this job restored is never stepped through.
        if (f.isBelowRestoredSymlink(path + "/")) break;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode))) {
            if (!trimRightSegment(path)) break;
            continue;
        }
        // A link is followed only when root or the engine's user could have made it (it and the
        // folders down to it are theirs alone): anyone else who may write there could aim the
        // image at any disk. Such a link whose final target is a device (how an administrator
        // points a restore at a disk) is used as that device; the object opens it through the
        // link, which stays the item's name beneath the destination.
        if (S_ISLNK(st.st_mode)) {
            std::string finalPath;
            struct stat final;
            const bool leaf = path == f.m_filename;
            const int rc = leaf ? FsrFollowTrustedLink(path, finalPath, &final) : FsrCheckTrustedLink(path);
            if (rc != 0 && (errno == EPERM || errno == ENOLINK)) {
                FSR_LOG(-1, "Link=[%s] could have been made by another user; the device item [%s] is not restored",
                        path.c_str(), f.m_filename.c_str());
                const bool byRule = errno == ENOLINK;
                const std::string why = byRule ? HbRefusedLinkText(HbLastRefusedLink()) : FsrUntrustedLinkText(path);
                FSR_LOG(-1, "[%s] is not restored: %s", f.m_filename.c_str(), why.c_str());
                // Refused before it has an object, the item's line names it as the archive does.
                f.noteCauseDetail(hdr->h_filename, why);
                throw ClExceptError(FSR_ERR_CREATE, byRule ? FSR_CAUSE_FOREIGN_LINK : FSR_CAUSE_UNTRUSTED_LINK);
            }
            if (leaf && rc == 0 && (S_ISCHR(final.st_mode) || S_ISBLK(final.st_mode))) {
                FSR_LOG(2, "INFO: Link=[%s] that was there before the job leads to a Raw Device", path.c_str());
                st = final;
            }
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return useDevice(path, st);
        // A symbolic link: the walk goes on with its target.
        if (++linksFollowed > 11) {
            FSR_LOG(2, "INFO: Link=[%s] May be a circular link", path.c_str());
            break;
        }
        std::string target;
        if (!readLinkTarget(path, target)) break;
        std::string next = linkTargetPath(path, target);
        // Out of place, a link that was already there is followed only beneath the destination.
        if (!isBeneath(next, destRoot)) {
            FSR_LOG(2, "INFO: Link=[%s] leads outside the destination; not followed", path.c_str());
            break;
        }
        path = next;
    }
    return nullptr;
}

FsRestoreObject* FsRestoreUnixObjectsFactory::RawDeviceSteps::useDevice(const std::string& path,
                                                                        const struct stat& st) {
    f.m_filename = path;
    foundDevice = true;
    if (rawOpt == 0) {
        FSR_LOG(2, "INFO: Raw Device File [%s] is being restored; destRdev=%d srcRdev=%d", path.c_str(),
                static_cast<int>(st.st_rdev), static_cast<int>(hdr->h_rdev));
        hdr->h_rdev = static_cast<uint32_t>(st.st_rdev);
        f.m_job->markRawDeviceItem();
        return special();
    }
    if (f.getOptions() & FSR_OPT_OVERWRITE) {
        FSR_LOG(2, "INFO: Raw Device File [%s] is being restored as a Regular file; destRdev=%d srcRdev=%d",
                path.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(hdr->h_rdev));
    } else {
        FSR_LOG(2, "INFO: Raw Device File [%s] cannot be restored as a Regular file; destRdev=%d srcRdev=%d",
                path.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(hdr->h_rdev));
        refusal = true;
    }
    return nullptr;
}

// ---- Oracle data items ---------------------------------------------------------------------------

long long FsRestoreUnixObjectsFactory::writeToDataHandler(const int& fd, void** buffer, long long& length) {
    if (!m_oracleHandler) return 0;
    return m_oracleHandler->writeData(fd, buffer, length);
}

int FsRestoreUnixObjectsFactory::finalizeData(const int& fd, void** buffer, long long& length) {
    if (!m_oracleHandler) return 0;
    int rc = m_oracleHandler->finalizeData(fd, buffer, length);
    if (rc < 0) FSR_LOG(LOG_ERR, "finalizeData failed, error=%d", rc);
    return rc;
}

bool FsRestoreUnixObjectsFactory::finalizeFile(bool success) {
    if (!m_oracleHandler) return success;
    return m_oracleHandler->finalizeFile(success);
}
