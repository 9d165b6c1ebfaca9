/*
 * Copies the index files whose names match the given patterns from the configured index folder
 * into a target folder. GetIndexFiles first appends the request to a log, then opens the target,
 * and then walks the index folder, handing each match to copyInto. The first failed copy ends the
 * walk, and files copied before it stay in place.
 */
#include "db/IndexFiles.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FsrFd.h"
#include "fileio/HbConfigFile.h"

#include "config/HBPlatformInfo.h"
#include "util/FXFile.h"

namespace {
// Copies the regular file at from into a new or emptied file name of the trusted folder dirFd.
int copyInto(const std::string& from, int dirFd, const std::string& name) {
    // Returns 0 or an errno value. The output is emptied on opening, so a failure later in the
    // copy can leave a shortened file under that name.
    FsrFd in(HbOpenRegularForRead(from, true));
    if (in.fd < 0) return errno;
    std::string why;
    FsrFd out(HbOpenTrustedFileAt(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC, 0600, &why));
    if (out.fd < 0) return errno;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (FXFile::WriteAll(out.fd, buf, static_cast<size_t>(n)) != n) return errno ? errno : EIO;
    }
}
}  // namespace

int GetIndexFiles(const std::string& host, uint32_t fleet, uint32_t app, uint32_t toTime, uint32_t, int view, int,
                  const std::string& targetDir, const std::vector<std::string>& patterns,
                  std::vector<std::string>* fetched) {
    HBPlatformInfo settings;
    std::string index;
    if (settings.getString("Index", "dIndexFilesDir", index) == 0 || index.empty()) return ENOENT;
    {
        std::string line = host + " " + std::to_string(fleet) + " " + std::to_string(app) + " " +
                           std::to_string(toTime) + " " + std::to_string(view) + " " + targetDir;
        for (const std::string& p : patterns) line += " " + p;
        line += "\n";
        std::string why;
        FsrFd log(HbOpenTrustedFile(index + "/fetches.log", O_WRONLY | O_CREAT | O_APPEND, 0600, &why));
        // Logging is best effort: a log that cannot be opened or written does not stop the fetch.
        // The line is written before the target is opened, so requests that fail later are
        // recorded too.
        if (log.fd >= 0) (void)FXFile::WriteAll(log.fd, line.data(), line.size());
    }
    // The target folder is named by the configuration: written only through trusted folders.
    std::string why;
    FsrFd target(HbOpenTrustedFolder(targetDir, false, 0700, &why));
    if (target.fd < 0) return errno ? errno : EPERM;
    DIR* d = opendir(index.c_str());
    if (!d) return errno ? errno : ENOENT;
    int rc = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        bool match = false;
        // One matching pattern is enough, and an empty pattern list matches nothing. With flags 0,
        // "*" also matches names that begin with a dot.
        for (const std::string& p : patterns) match = match || fnmatch(p.c_str(), name.c_str(), 0) == 0;
        struct stat st;
        // lstat does not follow links, so symbolic links are skipped along with folders, including
        // "." and "..".
        if (!match || lstat((index + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (copyInto(index + "/" + name, target.fd, name) != 0) {
            // Any copy error is reported as EIO. Leaving by break rather than return lets closedir
            // below run.
            rc = EIO;
            break;
        }
        // Names are appended without clearing the list, and only after a complete copy, so on EIO
        // it still tells which files arrived. A walk without matches returns 0 and adds nothing.
        if (fetched) fetched->push_back(name);
    }
    closedir(d);
    return rc;
}
