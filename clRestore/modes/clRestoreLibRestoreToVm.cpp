#include "modes/clRestoreLibRestoreToVm.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "objects/clRestorePathSafety.h"

FsrRestoreToVm::~FsrRestoreToVm() {
    // The object's code lives in the library: it goes first.
    delete m_object;
    if (m_library) dlclose(m_library);
}

bool FsrRestoreToVm::load(std::string& why) {
    m_library = dlopen(kVSAgentlessLibrary, RTLD_LAZY);
    if (!m_library) {
        why = "libHBVSAgentless.so is not installed.";
        return false;
    }
    auto create = reinterpret_cast<CreateVSAgentlessRestoreToVMObjectFn>(dlsym(m_library, kVSAgentlessFactory));
    if (!create) {
        why = "Can't get CreateVSAgentlessRestoreToVMObject address from libHBVSAgentless.so.";
        return false;
    }
    m_object = create();
    if (!m_object) {
        why = "Can't create VSAgentlessRestoreToVM object from libHBVSAgentless.so.";
        return false;
    }
    return true;
}

int FsrRestoreToVm::removeDestinationFolder(const char* destDir) const {
    std::vector<std::string> parts;
    if (!destDir || destDir[0] != '/' || m_destFolder.empty() || m_destFolder[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    for (size_t start = 0; start <= m_destFolder.size();) {
        size_t slash = m_destFolder.find('/', start);
        if (slash == std::string::npos) slash = m_destFolder.size();
        const std::string part = m_destFolder.substr(start, slash - start);
        if (part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        if (!part.empty()) parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    int dir = ::open(destDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return -1;
    const int rc = FsrRemoveTreeAt(dir, parts.back().c_str());
    const int err = errno;
    ::close(dir);
    errno = err;
    return rc;
}
