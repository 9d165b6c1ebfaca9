// A temporary directory for a test, removed with everything below it at the end.
#pragma once

#include <string>

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

    // Writes a file (parents must exist); aborts the test process on failure.
    void write(const std::string& rel, const std::string& contents, unsigned mode = 0644) const;
    void mkdir(const std::string& rel, unsigned mode = 0755) const;
    static std::string readFile(const std::string& path);

private:
    std::string m_path;
};
