// Destination path helpers of particular restore modes: GlusterFS destinations, unique names of
// iPhoto links, iPhoto smart-content pseudo paths, the restore suffix and file version appended to a
// destination, and the stat that a Hadoop restore skips.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "modes/clRestoreLibCompanion.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "modes/clRestoreLibDestPaths.h"
#include "objects/clRestorePathSafety.h"
#include "FsrMessageIds.h"

#include "CTqError.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbUtf8Calls.h"
#include "mounts/HbMountTable.h"
#include "PipelineBuffer.h"
#include "util/FXErrorUtil.h"
#include "util/FXFile.h"
#include "util/FXPath.h"
#include "util/FXString.h"

namespace {
// Works out or adjusts the path an item is written to, with each helper handling one special case.
// The path helpers edit or fill a string passed by the caller and leave it alone when their case
// does not apply or fails. CheckIfDestinationIsGluster instead leaves its answer in a member of
// the companion, and TranslateIphotoPath reads the link name held there, so that name must be set
// before the call.
#define FSR_HERE FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

const char kRestoreSuffixKey[] = "for clrestore file extension";
const char kPhotoMarker[] = "%Photo%";
}  // namespace

// Folder of the smart-content pseudo paths; name rule 5 skips items under it.
const char kSmartContentGuid[] = "{5e1c7b20-93af-4d61-b8e2-0a4f6c19d3b7}";

// Descending byte order of mount points, so that a mount point sorts before its own prefix.
bool SortMntListInDescending(const HbMntTab::Entry& a, const HbMntTab::Entry& b) {
    // The comparison must be strict, since list::sort needs equal entries to compare false both
    // ways. "/data/vol" sorts before "/data" because the longer string is the greater one.
    return strcmp(a.mountDir.c_str(), b.mountDir.c_str()) > 0;
}

// Compares whole components, so "a/../b" is refused while "a..b/c" passes.
bool IphotoLinkNameIsSafe(const std::string& link) {
    if (link.empty() || link[0] == '/') return false;
    std::vector<std::string> parts;
    FXString::Split(link, "/", parts, 1);
    for (const std::string& p : parts)
        if (p == "..") return false;
    return true;
}

void FclRestoreUNIX::CheckIfDestinationIsGluster(const std::string& dest) {
    // An unreadable table leaves the list empty: not on GlusterFS.
    std::list<HbMntTab::Entry> volumes = m_mountTable.get()->volumes;
    // The list is a local copy, so sorting does not disturb the order of the mount table itself.
    volumes.sort(SortMntListInDescending);
    for (const HbMntTab::Entry& v : volumes) {
        if (v.fsType != "fuse.glusterfs") continue;
        if (FXPath::IsAncestorOf(v.mountDir, dest, true)) {
            // Set to true on a match and not reset otherwise, so an earlier positive answer
            // survives a later call.
            m_isDestGluster = true;
            FSR_LOG(0, "Destination path [%s] is glusterfs", dest.c_str());
            return;
        }
    }
}

// Drops the marker from a pseudo path and returns what is left in real. After the prefix,
// "/Album/%Photo%/x/y/z" has five pieces with the marker second, which gives "/Album/x/y/z" and
// complete = true; without "/z" the count is 4 and complete is false. real is written only when
// the result is true.
bool FclRestoreUNIX::IsIphotoSmartContent(const std::string& path, std::string& real, bool& complete) {
    if (path.empty()) return false;
    const std::string prefix = std::string("/") + kSmartContentGuid + "/SmartContent";
    if (FXString::CompareLeft(path, prefix) != 0) return false;
    std::string rest = path;
    FXString::RemoveLeft(rest, prefix);
    std::vector<std::string> pieces;
    FXString::Split(rest, "/", pieces, 1);
    complete = false;
    std::string result;
    int count = 0;
    bool marked = false;
    for (const std::string& p : pieces) {
        // Empty pieces from leading or doubled slashes are not counted, or the marker would miss
        // its second place.
        if (p.empty()) continue;
        ++count;
        if (count == 2 && p == kPhotoMarker) {
            marked = true;
            continue;
        }
        result += "/" + p;
    }
    if (!marked) return false;
    complete = count >= 5;
    real = result;
    return true;
}

CTqError FclRestore::TranslateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir) {
    if (!m_internal) return FXErrorUtil::ErrorWin32(FSR_HERE, 0x65b, "m_internal not set");
    const std::string& link = m_internal->m_iphotoLinkPath;
    FSR_LOG(7, "IphotoCurrentLinkName %s", link.c_str());
    if (link.empty()) return FXErrorUtil::ErrorWin32(FSR_HERE, 0x65b, "IphotoCurrentLinkName not set");
    // The link name comes from the stream and is joined under the destination: it must stay there.
    if (!IphotoLinkNameIsSafe(link))
        return FXErrorUtil::ErrorWin32(FSR_HERE, 0x65b, "IphotoCurrentLinkName [%s] leaves the destination",
                                       link.c_str());
    std::string candidate = destDir;
    FXPath::Append(candidate, link, 0);
    std::string parent, name;
    CTqError err = FXPath::SplitParentPath(link, parent, name);
    if (err.IsError()) return err.Push(FSR_HERE);
    // The last dot splits the name, so "a.tar.gz" becomes "a.tar (1).gz" when the plain name is
    // taken.
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    FSR_LOG(7, " strFromPath %s, strParentOfSrc %s, strNameOfSrc %s, Ext %s", src.c_str(), parent.c_str(), stem.c_str(),
            ext.c_str());
    // Each pass tests the current candidate and replaces it if it exists. For link "2014/a.jpg"
    // the order is "a.jpg", "a (1).jpg", "a (2).jpg", all in folder "2014". The error comes at n =
    // 10001, after the name numbered 10000 was found taken too.
    for (int n = 1; access_utf(candidate.c_str(), F_OK) == 0; ++n) {
        if (n > kIphotoMaxCandidates)
            return FXErrorUtil::ErrorWin32(FSR_HERE, 0x65b, "No free name for [%s] after %d candidates", link.c_str(),
                                           kIphotoMaxCandidates);
        candidate = destDir;
        FXPath::Append(candidate, parent, 0);
        FXPath::Append(candidate, FXString::Format("%s (%d)%s", stem.c_str(), n, ext.c_str()), 0);
    }
    FSR_LOG(7, "File doesnot exist on Disk %s", candidate.c_str());
    // dest is assigned only here, so it keeps its old value on every error return.
    dest = candidate;
    return CTqError::Success();
}

// Appends the extra value unchanged, with no separator added, and only if the extra key equals the
// suffix key exactly.
void FclRestore::UpdatePathBasedOnRestoreSuffix(std::string& path) {
    if (!m_initData || !m_initData->extraKey || !m_initData->extraValue) return;
    if (strcmp(m_initData->extraKey, kRestoreSuffixKey) != 0) return;
    path += m_initData->extraValue;
    FSR_LOG(4, "New Restore path after adjust for restore suffix: %s", path.c_str());
}

// Version 3 turns "/a/b" into "/a/b,3". Version 0 means no suffix, and application types with
// unversioned names keep the plain path.
void FclRestore::UpdatePathBasedOnFileVersion(unsigned int version, std::string& path) {
    if (path.empty() || version == 0) return;
    const unsigned long long t = m_initData ? getAppType() : 0;
    if (isUnversionedNamesAppType(t)) return;
    path += FXString::Format(",%lu", static_cast<unsigned long>(version));
    FSR_LOG(4, "New Restore path after adjust for version: %s", path.c_str());
}

// The two early returns leave st unfilled and errno unset, so a caller must not use either after
// -1 without knowing the cause.
int FclRestore::GetStatResult(const char* path, struct stat* st) {
    if (!path) return -1;
    if (IsHadoopRestore()) return -1;
    return ::stat(path, st);
}
