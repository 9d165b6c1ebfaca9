// Cross-process lock named by a string (the sync-restore scan lock).
//
// The lock is an exclusive flock() on a lock file "<directory>/<name>.lock". The directory is the
// one given to the constructor, else the lock folder of the settings ([Sync] dLockDir), else
// "/run/fsrestore". A missing lock folder is made with mode 0700; one that is a symbolic link, not
// a directory, not owned by root or the effective user, or writable by group or others is refused
// (anyone who could change it could hold or swap the lock). Characters of the name other than
// letters, digits, '.', '-' and '_' become '_', so a name can never leave the folder. The file is
// opened without following a symbolic link and is used only when it is a regular file owned by
// root or the effective user. The lock is released by unlock(), by destruction, or when the
// process ends.
#pragma once

#include <string>

class HbNamedMutex {
public:
    explicit HbNamedMutex(const char* name, const char* directory = nullptr);
    ~HbNamedMutex();
    HbNamedMutex(const HbNamedMutex&) = delete;
    HbNamedMutex& operator=(const HbNamedMutex&) = delete;

    // False when the lock file could not be opened (getLastError() says why).
    bool isValid() const { return m_fd >= 0; }
    // Waits until the lock is taken. False only when the lock file is unusable.
    bool lock();
    // Waits at most timeoutMs (FsrClock nominal milliseconds, polled in short steps): true when
    // the lock was taken. A take that fails for a reason other than another holder (no lock
    // available, ...) ends at once with lockFailed() set.
    bool lock(unsigned long timeoutMs);
    // True when the last take failed for a reason other than another holder: waiting longer
    // would not help (getLastError() says why).
    bool lockFailed() const { return m_failed; }
    // True when this object held the lock and has released it.
    bool unlock();
    bool isLocked() const { return m_locked; }

    const std::string& path() const { return m_path; }
    const char* getLastError() const { return m_lastError.empty() ? nullptr : m_lastError.c_str(); }

    // The lock folder used when the constructor is given none.
    static std::string defaultDirectory();

    // Test seam: replaces flock() for every named mutex of the process; null restores it.
    static void setFlockForTest(int (*fn)(int fd, int operation));

private:
    std::string m_path;
    int m_fd = -1;
    bool m_locked = false;
    bool m_failed = false;
    std::string m_lastError;
};
