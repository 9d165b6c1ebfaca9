#include "modes/clRestoreLibRestoreToVm.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "FsrFd.h"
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

int FsrRestoreToVm::openDestinationParent(const char* destDir, std::string& leaf) const {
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
    // The destination itself is reached from "/" under the rule for links, as every destination.
    int dir = HbWalkOpenDir(HbWalkPolicy(), destDir);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dir);
        errno = err;
        dir = next;
    }
    if (dir >= 0) leaf = parts.back();
    return dir;
}

int FsrRestoreToVm::createFolders(const char* destDir) {
    m_madeFolder = false;
    // Whatever stands at the folder's name before the job (or cannot be looked at) is not the
    // job's to remove.
    struct stat st;
    std::string leaf;
    FsrFd parent(openDestinationParent(destDir, leaf));
    const bool wasThere = parent.fd >= 0
                              ? ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT
                              : errno != ENOENT;
    const int rc = m_object ? m_object->CreateDestinationAndStagingFolders() : EINVAL;
    if (rc != 0 || wasThere) return rc;
    FsrFd made(openDestinationParent(destDir, leaf));
    if (made.fd >= 0 && ::fstatat(made.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        m_madeFolder = true;
        m_madeDev = st.st_dev;
        m_madeIno = st.st_ino;
    }
    return rc;
}

int FsrRestoreToVm::removeDestinationFolder(const char* destDir) const {
    if (!m_madeFolder) return 0;
    std::string leaf;
    FsrFd parent(openDestinationParent(destDir, leaf));
    if (parent.fd < 0) return -1;
    // Only the folder this job made: one put at its name since then is left alone.
    struct stat st;
    if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (st.st_dev != m_madeDev || st.st_ino != m_madeIno || !S_ISDIR(st.st_mode)) {
        errno = ESTALE;
        return -1;
    }
    return FsrRemoveTreeAt(parent.fd, leaf.c_str(), &st);
}
