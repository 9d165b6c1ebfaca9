// A temporary directory tree for file-system tests, removed with everything in it at the end
// unless it is kept. A tree that goes while the running test has failed is kept, and its path is
// printed as "[  SCRATCH ] kept <path>", so the state the test left can be looked at.
#pragma once

#include <string>

class FsrTempTree {
public:
    // Throws std::runtime_error when no directory can be made (a test must never work at "/").
    // Made in $TMPDIR (or /tmp), or in `base` where a test needs to know the tree's depth.
    FsrTempTree();
    explicit FsrTempTree(const std::string& base);
    ~FsrTempTree();
    FsrTempTree(const FsrTempTree&) = delete;
    FsrTempTree& operator=(const FsrTempTree&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& rel) const { return m_root + "/" + rel; }

    // Helpers answering true on success. Modes are given exactly, whatever the umask.
    // Creates rel and its missing parents; an existing directory is left as it is.
    bool mkdirs(const std::string& rel, unsigned mode = 0755) const;
    // Creates or truncates rel (its parent must exist).
    bool writeFile(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
    bool symlink(const std::string& target, const std::string& rel) const;
    std::string readFile(const std::string& rel) const;
    // Removes rel with everything in it, not following symbolic links; true when nothing is left
    // at rel. The root itself is not removed this way (an empty rel answers false).
    bool remove(const std::string& rel) const;

    // Leaves the tree on disk when this object goes.
    void keep() { m_keep = true; }

private:
    std::string m_root;
    bool m_keep = false;
};

// Keeps the tree when `failed`, and answers the line that names it (empty when not kept).
std::string FsrKeepScratchIfFailed(FsrTempTree& tree, bool failed);

// Removes path with everything in it, not following symbolic links; true when nothing is left there.
bool FsrRemoveTree(const std::string& path);

// The whole content of the file at path; empty when it cannot be read.
std::string FsrReadFile(const std::string& path);
