// A temporary directory tree for file-system tests, removed with everything in it at the end.
#pragma once

#include <string>

class FsrTempTree {
public:
    FsrTempTree();
    ~FsrTempTree();
    FsrTempTree(const FsrTempTree&) = delete;
    FsrTempTree& operator=(const FsrTempTree&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& rel) const { return m_root + "/" + rel; }

    // Helpers answering true on success.
    bool mkdirs(const std::string& rel, unsigned mode = 0755) const;
    bool writeFile(const std::string& rel, const std::string& content) const;
    bool symlink(const std::string& target, const std::string& rel) const;
    std::string readFile(const std::string& rel) const;

private:
    std::string m_root;
};
