/*
 * Writes a whole buffer to a descriptor, repeating partial writes, and answers how many bytes went
 * out; an answer below length, or -1 without a handle, leaves the cause in m_lastError.
 */
#include "fileio/RKFile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_injectErrno{0};
std::atomic<size_t> g_injectAfter{0};
}  // namespace

void RKFile::setHandles(int readHandle, int writeHandle, int openMode) {
    m_readHandle = readHandle;
    m_writeHandle = writeHandle;
    m_openMode = openMode;
    m_lastError = 0;
}

void RKFile::injectShortWrite(size_t after, int errnoValue) {
    g_injectAfter.store(after);
    // Stored after the byte limit, because write takes the errno first and then reads the limit.
    g_injectErrno.store(errnoValue);
}

long long RKFile::write(const void* data, size_t length) {
    if (m_writeHandle < 0) {
        m_lastError = EBADF;
        return -1;
    }
    const char* cursor = static_cast<const char*>(data);
    size_t limit = length;
    // Taking the errno spends the injection on this write, even one too short to reach the limit:
    // with 40 set, a write of 100 stops at 40, one of 30 completes.
    int injected = g_injectErrno.exchange(0);
    if (injected != 0 && g_injectAfter.load() < limit) limit = g_injectAfter.load();
    size_t done = 0;
    while (done < limit) {
        ssize_t n = ::write(m_writeHandle, cursor + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_lastError = errno;
            return static_cast<long long>(done);
        }
        if (n == 0) {
            m_lastError = ENOSPC;
            return static_cast<long long>(done);
        }
        done += static_cast<size_t>(n);
    }
    if (limit < length) {
        m_lastError = injected;
        return static_cast<long long>(done);
    }
    m_lastError = 0;
    return static_cast<long long>(done);
}
