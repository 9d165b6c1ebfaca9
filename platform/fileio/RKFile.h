// A file output object over descriptors that someone else opened and closes.
//
// The restore objects point it at an item's descriptor (setHandles) and write through it; it never
// closes what it was given. write() answers the count of bytes written, which is short only when
// the file system refused the rest; getLastError() then holds that call's errno.
//
// Test seam: RKFile::injectShortWrite makes the next write stop after a given number of bytes with
// a chosen errno, so callers' handling of a full disk can be exercised without filling one.
#pragma once

#include <cstddef>
#include <cstdint>

class RKFile {
public:
    RKFile() = default;
    RKFile(const RKFile&) = delete;
    RKFile& operator=(const RKFile&) = delete;
    ~RKFile() = default;

    // readHandle and writeHandle are descriptors (-1 = none); openMode 1 = open for writing.
    void setHandles(int readHandle, int writeHandle, int openMode);
    int getWriteHandle() const { return m_writeHandle; }

    // Bytes written (all of length unless a write failed); -1 without a write descriptor.
    long long write(const void* data, size_t length);
    // errno of the last failed call; 0 after a complete write.
    int getLastError() const { return m_lastError; }

    // The next write stops after `after` bytes and fails with errnoValue (0 clears the seam).
    static void injectShortWrite(size_t after, int errnoValue);

private:
    int m_readHandle = -1;
    int m_writeHandle = -1;
    int m_openMode = 0;
    int m_lastError = 0;
};
