/*
 * Turns the dummy paths of index files into real paths and notes what the engine asked for. Both
 * resolvers parse through a fresh RestoreFileDetail and differ in the folder they put before the
 * relative part; on an error the output path is left as it was. Objects made with a client id take
 * their root from the settings and write to the record file, whose failures are logged and do not
 * stop the job.
 */
#include "apps/SolrIndexApi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "FsrFd.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "util/FXFile.h"
#include "util/FXErrorUtil.h"

namespace {
const std::string kPrefix = "/SolrIndex/";

// Compares whole components, so "a/../b" is caught while "a..b" passes. The loop runs while start
// <= size, so the part after the last slash is examined too.
bool hasDotDot(const std::string& p) {
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (p.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

IDBBackup::~IDBBackup() = default;
RestoreFileDetail::~RestoreFileDetail() = default;

// For "/SolrIndex/3/core/seg" the prefix is 11 characters, the next slash is at 12, the kind is 3
// and the relative path "core/seg". skip is written only on success, so callers must look at the
// error first.
CTqError RestoreFileDetail::ParseDummyFilePath(const std::string& dummyPath, bool& skip) {
    if (dummyPath.compare(0, kPrefix.size(), kPrefix) != 0)
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, EINVAL, "not a Solr index path [%s]", dummyPath.c_str());
    size_t slash = dummyPath.find('/', kPrefix.size());
    // Refuses a path without a second slash, an empty kind ("/SolrIndex//x") and an empty relative
    // path ("/SolrIndex/3/").
    if (slash == std::string::npos || slash == kPrefix.size() || slash + 1 >= dummyPath.size())
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, EINVAL, "malformed Solr index path [%s]", dummyPath.c_str());
    std::string kindText = dummyPath.substr(kPrefix.size(), slash - kPrefix.size());
    char* end = nullptr;
    long kind = strtol(kindText.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so a remainder, as in "3x", means the
    // kind is no number.
    if (!end || *end)
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, EINVAL, "malformed Solr index path [%s]", dummyPath.c_str());
    m_relative = dummyPath.substr(slash + 1);
    // The resolvers join this path to a folder as plain text, so a ".." component would lead out
    // of that folder.
    if (hasDotDot(m_relative))
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, EINVAL, "Solr index path [%s] climbs", dummyPath.c_str());
    m_kind = static_cast<int>(kind);
    skip = m_kind == 0;
    return CTqError::Success();
}

CSolrIndexApi::CSolrIndexApi(const std::string& indexRoot) : m_root(indexRoot) {}

CSolrIndexApi::CSolrIndexApi(uint32_t clientId, const std::string&, const std::string&, HBJobCtrlClient*, bool)
    : m_clientId(clientId) {
    HBPlatformInfo settings;
    settings.getString("Solr", "dIndexRoot", m_root);
    record("INDEX client=" + std::to_string(clientId));
}

// Settings are read and the file is opened anew for each line, so no descriptor is kept between
// calls.
void CSolrIndexApi::record(const std::string& line) {
    HBPlatformInfo settings;
    std::string dir;
    if (settings.getString("Solr", "dRecordDir", dir) == 0 || dir.empty()) return;
    // A configured path: opened through trusted folders, never through a link.
    std::string why;
    FsrFd fd(HbOpenTrustedFile(dir + "/solr.log", O_WRONLY | O_CREAT | O_APPEND, 0600, &why));
    if (fd.fd < 0) {
        FSR_LOG(-1, "Solr record file not written: %s", why.c_str());
        return;
    }
    const std::string text = line + "\n";
    if (FXFile::WriteAll(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        FSR_LOG(-1, "Solr record file not written: %s", strerror(errno));
}

// The base constructor runs first, so one cloud object records an INDEX line and then a CLOUD
// line.
CSolrCloudApi::CSolrCloudApi(uint32_t clientId, const std::string& instance, HBJobCtrlClient* jobCtrl, bool t)
    : CSolrIndexApi(clientId, instance, std::string(), jobCtrl, t) {
    record("CLOUD client=" + std::to_string(clientId));
}

void CSolrCloudApi::SetNodeHostName(const std::string& host) {
    m_node = host;
    record("NODE " + host);
}

// The list is built aside and assigned at the end: when the file cannot be read, the earlier
// collections stay and nothing is recorded. Empty lines do not count, so "a", "", "b" gives 2.
CTqError CSolrCloudApi::PopulateCollectionsInfo(const std::string& folder) {
    std::string text, why;
    if (!HbReadRegularFile(folder + "/SolrCollections.txt", text, true, &why))
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, ENOENT, "no collection information in [%s]: %s",
                                       folder.c_str(), why.c_str());
    std::istringstream in(text);
    std::vector<std::string> found;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) found.push_back(line);
    m_collections = found;
    record("COLLECTIONS " + folder + " " + std::to_string(found.size()));
    return CTqError::Success();
}

CTqError CSolrIndexApi::GetRestorePath(const std::string& dummyPath, std::string& actualPath, bool& skip) {
    RestoreFileDetail detail;
    CTqError err = detail.ParseDummyFilePath(dummyPath, skip);
    if (err.IsError()) return err;
    // Without a known index root an in-place path would land at the file-system root.
    if (m_root.empty())
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, ENOENT, "no index root for [%s]", dummyPath.c_str());
    // With root "/srv/solr", "/SolrIndex/3/core/seg" becomes "/srv/solr/core/seg"; the kind does
    // not appear in the result.
    actualPath = m_root + "/" + detail.getRelativePath();
    return CTqError::Success();
}

// Does not use the index root, so it also works on an object that has none.
CTqError CSolrIndexApi::GetOutOfPlaceRestorePath(const std::string& dummyPath, const std::string& destDir,
                                                 std::string& destPath, bool& skip) {
    RestoreFileDetail detail;
    CTqError err = detail.ParseDummyFilePath(dummyPath, skip);
    if (err.IsError()) return err;
    destPath = destDir + "/" + detail.getRelativePath();
    return CTqError::Success();
}

CTqError CSolrIndexApi::UpdateMetadata(const std::string& file, bool) {
    if (m_updateFailure != 0)
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, m_updateFailure, "index refused metadata [%s]", file.c_str());
    // Opening shows that the file is readable and, through O_NOFOLLOW, that its last component is
    // no symbolic link. The content is not read; only the name is kept.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, errno, "cannot read metadata [%s]", file.c_str());
    close(fd);
    m_updates.push_back(file);
    return CTqError::Success();
}
