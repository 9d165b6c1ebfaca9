/*
 * Builds the paths of a job's files from the configured folder and appends or reads the job's
 * lines. The folder is looked up anew on each call, and only an append creates it, after a first
 * open has failed for want of it.
 */
#include "job/FsrJobFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "FsrFd.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbKeptFile.h"
#include "fileio/HbLeafOpen.h"
#include "config/HBPlatformInfo.h"

std::string FsrJobFilesDirectory() {
    // The object's focus and the folder: one look at the settings file.
    HbLookBatch batch;
    HBPlatformInfo info;
    std::string dir;
    if (info.getString("Job", "dJobFilesDir", dir) == 0 || dir.empty()) dir = "/tmp/fsr-jobs";
    return dir;
}

std::string FsrJobFilePath(long long jobId) { return FsrJobFilesDirectory() + "/" + std::to_string(jobId) + ".job"; }

std::string FsrTaskFilePath(long long jobId) { return FsrJobFilesDirectory() + "/" + std::to_string(jobId) + ".task"; }

bool FsrAppendJobLine(long long jobId, const std::string& line) {
    const std::string dir = FsrJobFilesDirectory();
    const std::string path = dir + "/" + std::to_string(jobId) + ".job";
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    // Only the agent reads and writes job files: their folder, made where it is missing.
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is accepted because another process may have made the folder since the failed
        // open. Only the last level is made, so a missing parent ends in false.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) return false;
    // Text and newline go out in one appending write, so the line is not split across calls; a
    // short write answers false.
    std::string l = line + "\n";
    bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    ::close(fd);
    return ok;
}

std::vector<std::string> FsrReadJobLines(long long jobId) {
    std::vector<std::string> lines;
    std::string text;
    HbReadRegularFile(FsrJobFilePath(jobId), text, true);
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}
