// "libHBVSAgentless.so": our stand-in for the platform's agentless restore to a virtual machine
// (see vsa/VSAgentlessRestoreToVM.h). It makes the destination and staging folders the restore
// options name, below the job's destination directory and nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (part == "." || part == "..") return false;
        if (!part.empty()) parts.push_back(part);
        start = slash + 1;
    }
    return !parts.empty();
}

// Makes every component below the open directory dirFd, walking without following links. 0 or
// the errno of the failing step; dirFd stays open.
int makeFolders(int dirFd, const std::vector<std::string>& parts) {
    int cur = dirFd;
    int result = 0;
    for (const std::string& part : parts) {
        if (::mkdirat(cur, part.c_str(), 0700) != 0 && errno != EEXIST) {
            result = errno;
            break;
        }
        int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            result = errno;
            break;
        }
        if (cur != dirFd) ::close(cur);
        cur = next;
    }
    if (cur != dirFd) ::close(cur);
    return result;
}

class RestoreToVM : public VSAgentlessRestoreToVM {
public:
    int Initialize(const FSRInitData* init, const FSRInitDataVer2*, const FSRSetParams* params, HBRstJobClient*,
                   HBJobCtrlClient*, const char*) override {
        if (!init || !params || !params->destPath || params->destPath[0] != '/') return EINVAL;
        m_dest = params->destPath;
        return 0;
    }
    int SetRestoreOptions(const VSAgentlessRestoreOptions& options) override {
        m_destParts.clear();
        m_stagingParts.clear();
        if (!options.vmName || !*options.vmName) return EINVAL;
        if (!options.destinationFolder || !splitRelative(options.destinationFolder, m_destParts)) return EINVAL;
        if (!options.stagingFolder || !splitRelative(options.stagingFolder, m_stagingParts)) return EINVAL;
        return 0;
    }
    int CreateDestinationAndStagingFolders() override {
        if (m_dest.empty() || m_destParts.empty() || m_stagingParts.empty()) return EINVAL;
        int top = ::open(m_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) return errno;
        int rc = makeFolders(top, m_destParts);
        if (rc == 0) rc = makeFolders(top, m_stagingParts);
        ::close(top);
        return rc;
    }

private:
    std::string m_dest;
    std::vector<std::string> m_destParts, m_stagingParts;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VSAgentlessRestoreToVM* CreateVSAgentlessRestoreToVMObject() {
    return new (std::nothrow) RestoreToVM();
}
