// Mapped restores: the mapping table from the sync mapper, the job's map file and the task's map
// entries, and the longest-prefix lookup that also selects an item's byte range.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FsrJobOptions.h"
#include "fileio/HbConfigFile.h"
#include "FsrRecords.h"
#include "objects/clRestorePathSafety.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreMappingLine.h"
#include "factory/clRestoreFactoryOptions.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "options/XMLDecoder.h"

using namespace fsrfactory;

// Builds a table of source to destination paths for a restore job and rewrites an item's path
// through it. Pairs from the sync mapper, when there are any, fill the table alone; otherwise the
// map file is read first and the task's own entries are added after it. Loading has to come before
// getMappingPath, which walks up an item's path until a source in the table matches. This map is
// shared between the two steps: the file reader stores a byte range under its source, and the
// lookup copies it into fileRange for the item at hand.
std::map<std::string, fileRange_t> fileRangeMap;

namespace {

// Restore-task option that carries the map entries as XML texts.

void dropTrailingSeparator(std::string& s) {
    // At most one separator goes, so "/data//" becomes "/data/", while "/" becomes empty and is
    // then rejected by the caller's check for an empty source.
    if (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
}

}  // namespace

// A path set here before loading wins over the job's map file option, which is consulted just when
// this buffer is empty. snprintf cuts a path that does not fit the buffer.
void FsRestoreUnixObjectsFactory::setMappingFile(const std::string& path) {
    snprintf(m_mappingFile, sizeof m_mappingFile, "%s", path.c_str());
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId) {
    return InitializeForMappedRestores(jobId, std::map<unsigned long, std::string>());
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId,
                                                             const std::map<unsigned long, std::string>& destDirs) {
    int rc = loadMappings(jobId, destDirs);
    // Mapped destinations are the job's own choice, so items are no longer held beneath the
    // destination directory.
    if (!m_mappingTable.empty()) beginGuardedJob();
    return rc;
}

int FsRestoreUnixObjectsFactory::loadMappings(long long jobId, const std::map<unsigned long, std::string>&) {
    std::vector<SrcDestMap> syncPairs;
    // Sync pairs are taken as they come, without the checks made on task entries below, and the
    // early return means neither the map file nor the task's entries are read.
    if (m_facts.syncRestore && syncMappedPaths(syncPairs)) {
        m_longestMappedSrc = 0;
        for (const SrcDestMap& e : syncPairs) {
            FSR_LOG(2, "Inserting map entry, SrcPath=%s, DestPath=%s", e.source.c_str(), e.destination.c_str());
            m_mappingTable.emplace(e.source, e.destination);
            m_longestMappedSrc = std::max<int32_t>(m_longestMappedSrc, static_cast<int32_t>(e.source.size()));
        }
        return 0;
    }
    if (m_mappingFile[0] == '\0') {
        std::string file = optMapFilePath(jobId);
        snprintf(m_mappingFile, sizeof m_mappingFile, "%s", file.c_str());
    }
    if (m_mappingFile[0] != '\0') {
        FSR_LOG(2, "mappingFile=[%s] for Enhanced Restore's.", m_mappingFile);
        bool noMappingData = optNoMappingData(jobId);
        FSR_LOG(2, "NoMappingData option set to =[%d] ", noMappingData ? 1 : 0);
        if (noMappingData) {
            m_restoreUnmapped = 1;
            FSR_LOG(2,
                    "User Selected Option to restore Unmapped Data. The restore would try to match a best "
                    "destination path mapping for unmapped source files");
        } else {
            FSR_LOG(2, "User Selected Option not to restore Unmapped Data ");
        }
        // A file that cannot be read, or that leaves the table empty, fails the load unless
        // unmapped data is to be restored as well. On that failure the task's entries are not
        // looked at.
        if (!InsertInToMap() && m_restoreUnmapped == 0) return -1;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    optMapEntries(jobId, entries);
    for (auto& e : entries) {
        std::string s = e.first;
        std::string d = e.second;
        // The line feed must go before the closing quote, or the quote would not be last. A
        // destination of a quote and a line feed ends up empty here and means "do not restore this
        // source", whereas one that is empty before the quote is removed is rejected as malformed.
        if (!d.empty() && d.back() == '\n') d.pop_back();
        if (d.empty()) {
            FSR_LOG(LOG_ERR, "Invalid Format.Ignoring map %s:%s", s.c_str(), d.c_str());
            continue;
        }
        if (d.back() == '"') d.pop_back();
        dropTrailingSeparator(s);
        if (s.empty()) {
            FSR_LOG(LOG_ERR, "Source cannot be empty.Ignoring map %s:%s", s.c_str(), d.c_str());
            continue;
        }
        if (s[0] != '/') {
            FSR_LOG(LOG_ERR, "Specify absolute path for source.Ignoring map %s:%s", s.c_str(), d.c_str());
            continue;
        }
        if (d.empty()) {
            FSR_LOG(2, "srcTemp = %s and destTemp is empty, will not restore the src path\n", s.c_str());
        } else if (d[0] != '/') {
            FSR_LOG(LOG_ERR, "Specify absolute path for destination.Ignoring map %s:%s", s.c_str(), d.c_str());
            // The size check keeps a destination of "/" from being emptied, which would turn it
            // into an entry that is not restored.
            continue;
        } else if (d.size() > 1 && d.back() == '/') {
            d.pop_back();
        }
        FSR_LOG(2, "Adding map srcTemp = %s and destTemp = %s\n", s.c_str(), d.c_str());
        m_mappingTable.emplace(s, d);
        // getMappingPath relies on this being at least the length of the longest source; if it
        // were too small, the lookup could skip an exact match.
        m_longestMappedSrc = std::max<int32_t>(m_longestMappedSrc, static_cast<int32_t>(s.size()));
    }
    return 0;
}

bool FsRestoreUnixObjectsFactory::InsertInToMap() {
    // The map file is configuration: read only as a regular file that nobody but root or this user
    // could change, through links only where the rule for links lets it.
    std::string text, why;
    if (!HbReadConfiguredFile(m_mappingFile, text, &why)) {
        FSR_LOG(LOG_ERR, "cannot read the map file: %s", why.c_str());
        return false;
    }

    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lf = text.find('\n', lineStart);
        // A last line without a line feed is read like any other.
        std::string line = text.substr(lineStart, lf == std::string::npos ? std::string::npos : lf - lineStart);
        lineStart = lf == std::string::npos ? text.size() : lf + 1;
        FsrMappingLine m;
        std::string lineWhy;
        const FsrMappingLineKind kind = FsrParseMappingLine(line, &m, &lineWhy);
        if (kind == FsrMappingLineKind::Blank) continue;
        if (kind == FsrMappingLineKind::Bad) {
            FSR_LOG(LOG_ERR, "Ignoring mapping line [%s]: %s", line.c_str(), lineWhy.c_str());
            continue;
        }
        const std::string& s = m.source;
        const std::string& d = m.destination;
        const long long start = m.start;
        const long long end = m.end;
        if (d.empty()) FSR_LOG(2, "srcTemp = %s and destTemp is empty, will not restore the src path\n", s.c_str());
        FSR_LOG(2, "srcTemp = %s and destTemp = %s start:%lld end:%lld ", s.c_str(), d.c_str(), start, end);
        m_mappingTable.emplace(s, d);
        // A start of -1 means the line gave no range. The key is the same source string as in the
        // mapping table, so the lookup can find both with one candidate; for a repeated source the
        // first range stays.
        if (start != -1) fileRangeMap.emplace(s, fileRange_t(start, end));
        m_longestMappedSrc = std::max<int32_t>(m_longestMappedSrc, static_cast<int32_t>(s.size()));
    }
    // The result tells whether the table holds anything at all, so a file whose lines were all
    // blank or bad counts as a failure when nothing was there before.
    return !m_mappingTable.empty();
}

// Cuts whole components off the right until a source matches, so the longest one wins and "/data"
// never matches "/database". With "/data" mapped to "/mnt/x" as the longest source, "/data/a/b" is
// first cut to "/data/a", then to "/data" with remainder "/a/b", giving "/mnt/x/a/b". When nothing
// matches it returns false and leaves toPath as it was.
bool FsRestoreUnixObjectsFactory::getMappingPath(std::string& toPath, std::string& fromPath) {
    // Cleared first so that a range found for an earlier item does not carry over to this one.
    fileRange = fileRange_t();
    std::string candidate = fromPath;
    std::string remainder;
    auto cutAtLastSlash = [&]() -> bool {
        size_t slash = candidate.rfind('/');
        if (slash == std::string::npos) return false;
        candidate.erase(slash);
        // Taken from the full path each time, so it grows with every cut and keeps its leading
        // slash, ready to append to the destination.
        remainder = fromPath.substr(candidate.size());
        return true;
    };
    // A path longer than every source cannot match whole, so its first lookup is skipped.
    if (static_cast<long>(fromPath.size()) > m_longestMappedSrc) cutAtLastSlash();
    while (!candidate.empty()) {
        auto it = m_mappingTable.find(candidate);
        if (it != m_mappingTable.end()) {
            // True with an empty toPath tells the caller that the item is mapped but not to be
            // restored, unlike false, which means no mapping was found.
            if (it->second.empty()) {
                toPath.clear();
                return true;
            }
            // The destination is the job's choice; only the part taken from the archive is checked.
            refuseDotDot(remainder, "mapped path remainder");
            toPath = it->second;
            // A remainder of just "/" comes from a trailing slash: "/data/" under the source
            // "/data" yields the bare destination.
            if (candidate.size() != fromPath.size() && remainder != "/") toPath += remainder;
            m_currentMappedPath = it->second;
            // Looked up by the matched source, not the item's full path, so items below a source
            // with a range get that range too.
            auto range = fileRangeMap.find(candidate);
            if (range != fileRangeMap.end()) {
                fileRange = range->second;
                FSR_LOG(2, "   will restore toPath from %lld to %lld", static_cast<long long>(fileRange.start),
                        static_cast<long long>(fileRange.end));
            }
            return true;
        }
        if (!cutAtLastSlash()) break;
    }
    return false;
}

std::string FsRestoreUnixObjectsFactory::optMapFilePath(long long jobId) {
    return fsrfactory::taskOptionString(jobId, FSR_SCHEDOPT_MAP_FILE.category, FSR_SCHEDOPT_MAP_FILE.number);
}

bool FsRestoreUnixObjectsFactory::optNoMappingData(long long jobId) {
    return fsrfactory::taskOptionBool(jobId, FSR_SCHEDOPT_NO_MAPPING_DATA.category,
                                      FSR_SCHEDOPT_NO_MAPPING_DATA.number);
}

// The task's map entries, one XML text each; a text that does not decode is dropped.
void FsRestoreUnixObjectsFactory::optMapEntries(long long jobId,
                                                std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> texts;
    // A failed read of the option adds no entries and is not reported to loadMappings, which still
    // returns 0.
    if (!fsrfactory::taskOptionStrings(jobId, FSR_TASKOPT_MAP_ENTRIES, texts)) return;
    for (const std::string& text : texts) {
        CNMessageBase msg(12, 130);
        if (XMLDecoder::unSerialize(msg, text, 0) != 0) {
            FSR_LOG(LOG_ERR, "initialization of TMMsg::MapFilePath failed");
            FSR_LOG(5, "XMLString:\n%s\n--------------------------------", text.c_str());
            continue;
        }
        // The order matters: loadMappings treats the first string as the source and the second as
        // the destination.
        entries.emplace_back(msg.getstring(1, 1, 0x0c8f451d, 0x00bebae0), msg.getstring(2, 5, 0x0c8f451d, 0x00ef6553));
    }
}
