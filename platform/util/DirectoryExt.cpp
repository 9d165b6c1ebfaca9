/*
 * Wraps one directory stream: openDirectory drops the stream held before, read takes one name per
 * call, and closeDirectory may be called repeatedly.
 */
#include "util/DirectoryExt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int DirectoryExt::openDirectory(const char* path) {
    closeDirectory();
    m_lastError = 0;
    if (!path || !*path) return m_lastError = ENOENT;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return m_lastError = errno;
    m_dir = fdopendir(fd);
    if (!m_dir) {
        m_lastError = errno;
        close(fd);
    }
    return m_lastError;
}

bool DirectoryExt::read(std::string& name) {
    if (!m_dir) return false;
    // Cleared so that lastError() is 0 at the end and nonzero after a failure.
    errno = 0;
    struct dirent* e = readdir(m_dir);
    if (!e) {
        m_lastError = errno;
        return false;
    }
    name = e->d_name;
    return true;
}

void DirectoryExt::closeDirectory() {
    if (m_dir) {
        closedir(m_dir);
        m_dir = nullptr;
    }
}
