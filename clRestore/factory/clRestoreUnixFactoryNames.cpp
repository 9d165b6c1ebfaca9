// Destination names of one item: the database path list, recalls into the destination directory,
// the mapping table, path translation, auto-mounted shares or the archived path, then the suffixes
// the job asks for.

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "objects/FsrSetIdBits.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "objects/clRestorePathSafety.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"

using namespace fsrfactory;

namespace {

// Copies a name into the header's name field; a name that does not fit fails the item.
void setHeaderName(RKFileHeader* hdr, const std::string& name) {
    if (name.size() >= sizeof(hdr->h_filename)) {
        FSR_LOG(LOG_ERR, "Name [%s] does not fit the item header", name.c_str());
        throw ClExceptError(FSR_ERR_BAD_PATH);
    }
    memset(hdr->h_filename, 0, sizeof(hdr->h_filename));
    memcpy(hdr->h_filename, name.c_str(), name.size());
}

// Inserts text before the last ';' (names of a version-numbering source system), else appends it.
void addSuffix(std::string& path, const std::string& text, bool beforeVersion) {
    // A folder's name may end in slashes: the suffix belongs to the name, not to a child after them.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t semi = beforeVersion ? path.rfind(';', end) : std::string::npos;
    path.insert(semi == std::string::npos ? end : semi, text);
}

}  // namespace

void FsRestoreUnixObjectsFactory::noteContainerOutcome(const std::string& path, const ContainerOutcome& outcome) {
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    std::lock_guard<std::mutex> lock(m_containersMutex);
    m_containers[key] = outcome;
}

bool FsRestoreUnixObjectsFactory::containerOutcome(const std::string& path, ContainerOutcome& out) const {
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    std::lock_guard<std::mutex> lock(m_containersMutex);
    auto it = m_containers.find(key);
    if (it == m_containers.end()) return false;
    out = it->second;
    return true;
}

std::vector<std::string> FsRestoreUnixObjectsFactory::containersApart() const {
    std::vector<std::string> apart;
    std::lock_guard<std::mutex> lock(m_containersMutex);
    for (const auto& c : m_containers)
        if (c.second.apart) apart.push_back(c.first);
    return apart;
}

void FsRestoreUnixObjectsFactory::containerLinesDue(const FsrContainerLines& lines) {
    if (lines.count == 0) return;
    std::lock_guard<std::mutex> lock(m_containersMutex);
    m_containerLinesDue.push_back(lines);
}

std::vector<FsrContainerLines> FsRestoreUnixObjectsFactory::takeContainerLinesDue() {
    std::lock_guard<std::mutex> lock(m_containersMutex);
    std::vector<FsrContainerLines> due;
    due.swap(m_containerLinesDue);
    return due;
}

void FsRestoreUnixObjectsFactory::rememberRestoredSymlink(const std::string& path) {
    FsrRestorePathGuard::instance().noteRestoredLink(path);
}

bool FsRestoreUnixObjectsFactory::isBelowRestoredSymlink(const std::string& path) const {
    const FsrRestorePathGuard& guard = FsrRestorePathGuard::instance();
    if (guard.restoredLinkCount() == 0) return false;
    // Every directory above the item, as the system resolves it now.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        struct stat st;
        if (lstat(path.substr(0, slash).c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode) && guard.isRestoredLink(st.st_dev, st.st_ino)) return true;
    }
    return false;
}

// A download's target names a place on the machine it was taken from; here it is taken beneath
// the job's destination (the root for an in-place job), whatever drive or root it names.
void FsRestoreUnixObjectsFactory::skiffDownloadPath(const char* target, std::string& destPath) {
    std::string rel = target;
    for (char& c : rel)
        if (c == '\\') c = '/';
    if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
        rel.erase(0, 2);
    size_t first = rel.find_first_not_of('/');
    rel.erase(0, first == std::string::npos ? rel.size() : first);
    if (rel.empty()) {
        FSR_LOG(LOG_ERR, "Download target [%s] names no item", target);
        throw ClExceptError(FSR_ERR_NO_DESTINATION);
    }
    const std::string root = (getOptions() & FSR_OPT_DEST_GIVEN) && m_destDir ? m_destDir : "/";
    destPath = root;
    if (destPath.back() != '/') destPath += '/';
    destPath += rel;
    FSR_LOG(3, "Download target [%s] restored to [%s]", target, destPath.c_str());
}

bool FsRestoreUnixObjectsFactory::preapreFileName(const char* name, std::string& destPath, std::string& destPathA,
                                                  RKFileHeader* hdr) {
    fileRange = fileRange_t();
    if (!name) name = "";
    FSR_LOG(3, "file range reset for %s", name);
    // The name the rules below work on; the check takes it too, not a copy of its own.
    std::string from = name;
    refuseDotDot(from, "item name", isForeignName(hdr));

    if (m_facts.dbFromMultiplexedBackup && hdr) {
        std::string path;
        uint64_t uid = 0;
        uint64_t gid = 0;
        if (!nextDBPathWithOwner(path, uid, gid)) {
            FSR_LOG(LOG_ERR, "No database restore path left for [%s]", name);
            throw ClExceptError(FSR_ERR_BAD_PATH);
        }
        if (path.empty() || path[0] != '/') {
            FSR_LOG(LOG_ERR, "Database restore path [%s] is not a full path", path.c_str());
            throw ClExceptError(FSR_ERR_BAD_PATH);
        }
        setHeaderName(hdr, path);
        destPath = destPathA = path;
        // The item becomes a regular file of the database path's owner; its permission bits are
        // kept, a set-id bit only where that owner (group) is the archived one.
        hdr->h_mode = FsrModeForOwner(static_cast<uint32_t>((hdr->h_mode & ~RKM_TYPE_MASK) | RKM_REG | 0755),
                                      FsrArchivedOwner{true, hdr->h_uid, hdr->h_gid}, uid, gid);
        hdr->h_ctime = static_cast<uint64_t>(time(nullptr));
        hdr->h_mtime = hdr->h_ctime;
        hdr->h_atime = static_cast<uint32_t>(hdr->h_mtime & 0xffffffffULL);
        hdr->h_uid = uid;
        hdr->h_gid = gid;
        FSR_LOG(2, "fileHdr->h_mode = %llu hdrName = [%s] paramterName = [%s] uid = [%llu] gid = [%llu]",
                static_cast<unsigned long long>(hdr->h_mode), name, path.c_str(), static_cast<unsigned long long>(uid),
                static_cast<unsigned long long>(gid));
        hdr->h_dev = 0x80;
        return true;
    }

    const unsigned long opts = getOptions();
    if (opts & FSR_OPT_DMR) {
        destPath = destPathA = (m_destDir ? m_destDir : "");
        return true;
    }

    const int osType = hdr ? static_cast<int>(hdr->h_ostype) : 0;
    // The Windows test also switches source-path matching to the item's case rules.
    const bool foreign = hdr && (isWindowsCrossRestore(osType) || isNovellCrossRestore(osType));
    // The unconverted name was checked above.
    if (foreign) {
        convertWindowsPathToUnixPath(name, from);
        refuseDotDot(from, "item name");
    }

    // A download item goes where its target says; no mapping or source path applies.
    const bool download = m_facts.skiffRestore;
    if (download) skiffDownloadPath(name, destPathA);
    // Whether the job asked for the item at all, before anything is made at its name: a name no
    // mapping line or source path covers is left as it is, in place as out of place.
    bool mapped = false;
    if (!download) {
        const bool isDir = hdr && (hdr->h_mode & RKM_TYPE_MASK) == RKM_DIR;
        AskedFor asked = askedFor(from, hdr, isDir);
        if (asked.mapped) {
            destPathA = asked.mappedDest;
            mapped = true;
            if (foreign && hdr && isUfsDumpFile(hdr->h_flags)) destPathA += ".ufsdump";
        }
    }
    m_mappedItem = mapped ? 1 : 0;

    if (!mapped && !download) {
        bool translate = !(opts & FSR_OPT_SYNTHETIC_FULL) && ((opts & FSR_OPT_DEST_GIVEN) || m_facts.siloJob);
        if (translate) {
            destPathA.clear();
            unsigned short type = hdr ? static_cast<unsigned short>(hdr->h_mode & 0xffff) : 0;
            translatePathname(destPathA, from, hdr, type);
            if (destPathA.empty()) {
                FSR_LOG(LOG_ERR, "translatePathname return empty path (fromPath:%s)", from.c_str());
                destPath = destPathA;
                return false;
            }
        } else if (m_facts.autoMountShare) {
            std::string out;
            if (!autoMountTranslate(out, name) || out == name) {
                FSR_LOG(LOG_ERR, "Automount Manager failed to translate (fromPath:%s)", name);
                throw ClExceptError(FSR_ERR_MAPPING);
            }
            destPathA = out;
        } else {
            // In place: a Windows or NetWare item goes where its Unix form says.
            destPathA = from;
        }
    }

    const bool versionNames = hdr && hdr->h_ostype == 0x31;
    if (hdr && (hdr->h_mode & RKM_TYPE_MASK) == RKM_REG && m_facts.fileExtension) {
        const std::string& extension = *m_facts.fileExtension;
        FSR_LOG(2, "Restore file name extension provided [%s] for file [%s]", extension.c_str(), name);
        addSuffix(destPathA, extension, versionNames);
    }
    const int appType = static_cast<int>(m_facts.appType);
    if (getVersion() != 0 && m_facts.versionedNames && !isUnversionedNamesAppType(appType)) {
        addSuffix(destPathA, "," + std::to_string(getVersion()), versionNames);
        if (hdr) hdr->h_namesize = static_cast<uint32_t>(strlen(name) + 1);
    }
    if (isDb2AppType(appType)) {
        destPathA = std::string(m_destDir ? m_destDir : "") + "/" + name;
    }
    if (destPathA.empty() || destPathA[0] != '/') {
        FSR_LOG(LOG_ERR, "Destination [%s] of [%s] is not a full path", destPathA.c_str(), name);
        throw ClExceptError(FSR_ERR_BAD_PATH);
    }
    if (isBelowRestoredSymlink(destPathA)) {
        FSR_LOG(LOG_ERR, "Destination [%s] lies below a symbolic link restored by this job", destPathA.c_str());
        throw ClExceptError(FSR_ERR_BAD_PATH);
    }
    // A name the engine makes for itself beside an item is no archived item's, whatever engine or
    // hard-link name brings it: what a later step finds there it would take for its own.
    const std::string own = FsrEngineNameIn(destPathA);
    if (!own.empty()) {
        FSR_LOG(-1, "Destination [%s] of [%s] uses [%s], a name the restore makes for its own work: skipped",
                destPathA.c_str(), name, own.c_str());
        throw ClExceptEngineName(FSR_ERR_ENGINE_NAME, destPathA);
    }
    destPath = destPathA;
    return true;
}
