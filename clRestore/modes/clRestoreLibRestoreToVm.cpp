#include "modes/clRestoreLibRestoreToVm.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FsrFd.h"
#include "objects/clRestorePathSafety.h"

namespace {

// Whether the folder open on fd holds nothing.
bool folderIsEmpty(int fd) {
    DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!d) return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    ::closedir(d);
    return empty;
}

}  // namespace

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

int FsrRestoreToVm::openDestinationParent(const char* destDir, std::string& leaf, bool makeMissing) const {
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
        // The folders above it are the machine's too (it makes them as well); they stay.
        if (makeMissing && ::mkdirat(dir, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(dir);
            errno = err;
            return -1;
        }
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
    if (!m_object) return EINVAL;
    // The destination folder is made here, through its parent held open, and known by what that
    // call made: a folder someone else puts at its name later (or had put there before) is never
    // taken for the job's. Whatever stands at the name before the job is not the job's to remove.
    std::string leaf;
    FsrFd parent(openDestinationParent(destDir, leaf, true));
    if (parent.fd < 0) return errno ? errno : EINVAL;
    if (::mkdirat(parent.fd, leaf.c_str(), 0700) == 0) {
        // Confirmed as the folder just made: opened without following, a folder of the engine's
        // user, as made (nothing in it, no mode bits beyond those it was made with; a set-group-id
        // bit comes from a parent that has one). Anything else was swapped in
        // at the name in between, by whoever may write the parent: the job does not go on in it.
        FsrFd made(::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (made.fd < 0 || ::fstat(made.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 05077) != 0 ||
            !folderIsEmpty(made.fd))
            return ESTALE;
        m_madeFolder = true;
        m_madeDev = st.st_dev;
        m_madeIno = st.st_ino;
    } else if (errno != EEXIST) {
        return errno;
    }
    return m_object->CreateDestinationAndStagingFolders();
}

int FsrRestoreToVm::removeDestinationFolder(const char* destDir) const {
    if (!m_madeFolder) return 0;
    std::string leaf;
    FsrFd parent(openDestinationParent(destDir, leaf, false));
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
