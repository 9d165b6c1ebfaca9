// The sync job table on its own: the input is the table; the path mapper reads it for a few job
// ids. Whatever the table says, a job it accepts never maps or owns a path outside its sync folder.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzScratch.h"
#include "config/HBPlatformInfo.h"
#include "sync/CSyncRestorePathMapper.h"

namespace {

bool beneath(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path == folder || (path.compare(0, folder.size() + 1, folder + "/") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBoundedLog();
    const std::string table = FuzzScratchRoot() + "/sync.tab";
    const std::string settings = FuzzScratchRoot() + "/settings";
    static bool configured = false;
    if (!configured) {
        std::ofstream(settings) << "[Sync]\nsJobTable=" << table << "\n";
        HBPlatformInfo::setSettingsFile(settings);
        configured = true;
    }
    if (!FuzzWriteFile(table, data, size) || ::chmod(table.c_str(), 0600) != 0) return 0;
    for (unsigned long job : {0UL, 1UL, 42UL}) {
        CSyncRestorePathMapper m(job);
        if (m.InitSyncRestore() != 0) continue;
        const std::string& folder = m.GetSyncFolder();
        for (const SrcDestMap& e : m.GetMappedPaths()) {
            if (!e.destination.empty() && !beneath(e.destination, folder)) abort();
            if (e.source.empty() || e.source[0] != '/') abort();
            if (e.destination.find("/../") != std::string::npos || e.source.find("/../") != std::string::npos) abort();
            UserGroupID ids;
            if (!m.GetUserAndGroupIDForPath(e.destination, ids)) abort();
        }
    }
    return 0;
}
