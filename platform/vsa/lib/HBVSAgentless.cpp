// "libHBVSAgentless.so": our stand-in for the platform's agentless restore to a virtual machine
// (see vsa/VSAgentlessRestoreToVM.h). It makes the destination and staging folders the restore
// options name, below the job's destination directory and nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "vsa/VSAgentlessRestoreToVM.h"

namespace {

// The components of a relative folder name; false for an empty or absolute name, or one with a
// "." or ".." component (it could name something outside the destination).
bool splitRelative(const std::string& name, std::vector<std::string>& parts) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    // The `<=` lets a name ending in '/' yield one last empty part, which is dropped below; after
    // the last component start is size + 1 and the loop ends.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (part == "." || part == "..") return false;
        // Doubled and trailing slashes leave empty parts, so "a//b/" gives just "a" and "b".
        if (!part.empty()) parts.push_back(part);
        start = slash + 1;
    }
    return !parts.empty();
}

// Makes every component below the open directory dirFd, walking without following links. 0 or
// the errno of the failing step; dirFd stays open.
int makeFolders(int dirFd, const std::vector<std::string>& parts) {
    int cur = dirFd;
    // Keeps the errno of the failing call, because the close at the end may change errno.
    int result = 0;
    for (const std::string& part : parts) {
        // An existing entry is accepted, so the walk can be repeated and two folder names may
        // share leading components. Mode 0700 applies to new folders only. If the existing entry
        // is a link or a plain file, the open below fails.
        if (::mkdirat(cur, part.c_str(), 0700) != 0 && errno != EEXIST) {
            result = errno;
            break;
        }
        int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            result = errno;
            break;
        }
        // The level above is closed once the next one is open. dirFd is spared because the caller
        // uses it for a second walk.
        if (cur != dirFd) ::close(cur);
        cur = next;
    }
    if (cur != dirFd) ::close(cur);
    return result;
}

// Holds the destination from Initialize and the two component lists from SetRestoreOptions; folder
// creation and RestoreFile build on them. No descriptor is kept between calls: each one opens the
// destination again and walks down from there.
class RestoreToVM : public VSAgentlessRestoreToVM {
public:
    int Initialize(const FSRInitData* init, const FSRInitDataVer2*, const FSRSetParams* params, HBRstJobClient*,
                   HBJobCtrlClient*, const char*) override {
        // An absolute path is required, so the working directory has no influence on where the
        // folders land.
        if (!init || !params || !params->destPath || params->destPath[0] != '/') return EINVAL;
        m_dest = params->destPath;
        return 0;
    }
    int SetRestoreOptions(const VSAgentlessRestoreOptions& options) override {
        // Both lists are emptied first, because splitRelative appends and a second call would
        // otherwise lengthen the earlier paths.
        m_destParts.clear();
        m_stagingParts.clear();
        // The machine's name only has to be present; it is not stored or used further.
        if (!options.vmName || !*options.vmName) return EINVAL;
        if (!options.destinationFolder || !splitRelative(options.destinationFolder, m_destParts)) return EINVAL;
        if (!options.stagingFolder || !splitRelative(options.stagingFolder, m_stagingParts)) return EINVAL;
        return 0;
    }
    int CreateDestinationAndStagingFolders() override {
        // Answers EINVAL when an earlier step has not supplied its part.
        if (m_dest.empty() || m_destParts.empty() || m_stagingParts.empty()) return EINVAL;
        // The destination must already exist. It may itself be reached through a link; the rule
        // against links begins with the components below it.
        int top = ::open(m_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) return errno;
        int rc = makeFolders(top, m_destParts);
        // Staging is made only after the destination folder succeeded. Folders made before a
        // failure stay in place.
        if (rc == 0) rc = makeFolders(top, m_stagingParts);
        ::close(top);
        return rc;
    }
    // Looks up the refusal, records the item with its answer, and only then reports. An item
    // without a header leaves no record line, while a refused one does.
    int RestoreFile(const char* itemName, uint64_t writtenBytes, uint64_t storedBytes, const RKFileHeader* header,
                    std::string& reason, bool& skipped, bool& aclFailed) override {
        skipped = aclFailed = false;
        const std::string name = itemName ? itemName : "";
        if (!header) {
            reason = "no item header";
            return 0;
        }
        const std::string refusal = refusalOf(name);
        const char* answer = "taken";
        if (refusal == "skip") {
            skipped = true;
            answer = "skipped";
        } else if (refusal == "acl") {
            aclFailed = true;
            answer = "acl-failed";
        } else if (!refusal.empty()) {
            // Any other word in the list counts as a plain failure, not just "fail".
            answer = "failed";
        }
        // Holds only the numbers and the answer, whose length is bounded; the name is joined
        // afterwards so that a long one is not cut.
        char line[256];
        std::snprintf(line, sizeof(line), " written=%llu stored=%llu size=%llu mode=%llo mtime=%llu -> %s\n",
                      static_cast<unsigned long long>(writtenBytes), static_cast<unsigned long long>(storedBytes),
                      static_cast<unsigned long long>(header->h_size), static_cast<unsigned long long>(header->h_mode),
                      static_cast<unsigned long long>(header->h_mtime), answer);
        const std::string text = name + line;
        const int fd = openInStaging("vm-items.txt", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        // The line goes out in a single write in append mode, and a short write counts as a
        // failure.
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        // Without its record even an accepted item is answered 0. A refused one keeps its skipped
        // or aclFailed flag but gets this reason.
        if (!written) {
            reason = "the machine's record cannot be written";
            return 0;
        }
        if (refusal.empty()) return 1;
        reason = std::string("the machine refused the item (") + answer + ")";
        return 0;
    }

private:
    // Opens a file in the staging folder, walked from the destination without following links.
    int openInStaging(const char* leaf, int flags) const {
        // The caller owns the descriptor returned, or gets -1. Missing folders are not made here,
        // so they must exist before the first item.
        int cur = ::open(m_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; cur >= 0 && i < m_stagingParts.size(); ++i) {
            int next = ::openat(cur, m_stagingParts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(cur);
            // A failed open leaves -1 here, which ends the loop with the level above already
            // closed.
            cur = next;
        }
        if (cur < 0) return -1;
        int fd = ::openat(cur, leaf, flags, 0600);
        ::close(cur);
        return fd;
    }
    // "skip", "acl" or "fail" when the refusal list names the item, else "".
    std::string refusalOf(const std::string& name) const {
        // The list is read again for each item, so a change takes effect from the next one. A list
        // that cannot be opened refuses nothing.
        const int fd = openInStaging("vm-refuse.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::string();
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(fd);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without a line break still counts.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            // Only the first space separates, so names may hold spaces: "skip my file.txt" gives
            // "skip" for "my file.txt". The name must match exactly, and the first matching line
            // decides.
            const size_t space = line.find(' ');
            if (space != std::string::npos && line.substr(space + 1) == name) return line.substr(0, space);
            start = end + 1;
        }
        return std::string();
    }

    std::string m_dest;
    std::vector<std::string> m_destParts, m_stagingParts;
};

}  // namespace

// The nothrow form answers null when memory runs out, so no exception crosses the C entry point.
// Default visibility keeps the symbol open to look-up by name.
extern "C" __attribute__((visibility("default"))) VSAgentlessRestoreToVM* CreateVSAgentlessRestoreToVMObject() {
    return new (std::nothrow) RestoreToVM();
}
