/*
 * Looks up a request's snapshot in a text table and records its revert. Both public calls go
 * through findSnapshot, which reads the table afresh each time, so edits count from the next call
 * and no state is kept between calls. A revert here consists of appending one line to a log in the
 * table's folder.
 */
#include "snap/HBSnapClientAPI.h"

#include <fcntl.h>

#include <sstream>
#include <string>

#include "FsrFd.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "util/FXFile.h"

namespace {
// The request's snapshot line: 0 none (or no table), 1 found, 2 found and its revert fails.
int findSnapshot(const SMVolSnapInfo& r, std::string* tablePath) {
    HBPlatformInfo settings;
    std::string path;
    if (settings.getString("Snap", "sSnapTable", path) == 0 || path.empty()) return 0;
    if (tablePath) *tablePath = path;
    std::string text;
    HbReadConfiguredFile(path, text, nullptr);
    std::istringstream in(text);
    std::string line;
    const std::string job = "job=" + std::to_string(r.getJobId());
    const std::string afile = "archfile=" + std::to_string(r.getArchFileId());
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, w;
        if (!(words >> kind) || kind != "snap") continue;
        bool haveJob = false, haveFile = false, fails = false;
        while (words >> w) {
            // Whole words are compared, so job=1 does not match a line with job=12. The words
            // after "snap" may come in any order.
            haveJob = haveJob || w == job;
            haveFile = haveFile || w == afile;
            fails = fails || w == "revert=fail";
        }
        // The first line that matches both ids decides; later ones are not read.
        if (haveJob && haveFile) return fails ? 2 : 1;
    }
    return 0;
}
}  // namespace

// A snapshot marked revert=fail (result 2) is reported as present too; only revertVolumeSnaps
// tells the difference.
bool HBSnapClientAPI::getVolumeSnaps(SMVolSnapInfo& request) { return findSnapshot(request, nullptr) != 0; }

int HBSnapClientAPI::revertVolumeSnaps(SMVolSnapInfo& request) {
    std::string table;
    if (findSnapshot(request, &table) != 1) return 0;
    const size_t slash = table.rfind('/');
    // The table /var/x/snaps gives /var/x/reverts.log; a name without a slash gives ./reverts.log.
    const std::string log = (slash == std::string::npos ? std::string(".") : table.substr(0, slash)) + "/reverts.log";
    std::ostringstream out;
    out << "REVERTED job=" << request.getJobId() << " archfile=" << request.getArchFileId()
        << " fleet=" << request.getFleetId() << " copy=" << request.getCopyParam()
        << " flags=" << request.getRetrieveValidFlags() << "\n";
    // Beside the configured table: written only through trusted folders, never through a link.
    const std::string text = out.str();
    std::string why;
    FsrFd fd(HbOpenTrustedFile(log, O_WRONLY | O_CREAT | O_APPEND, 0600, &why));
    const bool written =
        fd.fd >= 0 && FXFile::WriteAll(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return written ? 1 : 0;
}
