#include "FsrTempTree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {
int removeOne(const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    return 0;
}
}  // namespace

FsrTempTree::FsrTempTree() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fsrtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) m_root = buf.data();
}

FsrTempTree::~FsrTempTree() {
    if (!m_root.empty()) nftw(m_root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

bool FsrTempTree::mkdirs(const std::string& rel, unsigned mode) const {
    std::string p = m_root;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        p += "/" + rel.substr(i, j - i);
        if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return false;
        i = j + 1;
    }
    return true;
}

bool FsrTempTree::writeFile(const std::string& rel, const std::string& content) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << content;
    return static_cast<bool>(f);
}

bool FsrTempTree::symlink(const std::string& target, const std::string& rel) const {
    return ::symlink(target.c_str(), path(rel).c_str()) == 0;
}

std::string FsrTempTree::readFile(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
