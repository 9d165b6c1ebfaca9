#pragma once

#include <dirent.h>

#include <string>

// Reads the entries of one directory. The entries "." and ".." are returned like any other, in the
// order the system gives them.
class DirectoryExt {
public:
    DirectoryExt() = default;
    DirectoryExt(const DirectoryExt&) = delete;
    DirectoryExt& operator=(const DirectoryExt&) = delete;
    ~DirectoryExt() { closeDirectory(); }

    // 0 when opened, else the errno value (EACCES, ENOENT, ENOTDIR, ...). A symbolic link as the
    // last component is not followed (ELOOP or ENOTDIR).
    int openDirectory(const char* path);
    // True with the next entry's name; false at the end or on an error (lastError() tells which).
    bool read(std::string& name);
    int lastError() const { return m_lastError; }
    void closeDirectory();

private:
    DIR* m_dir = nullptr;
    int m_lastError = 0;
};
