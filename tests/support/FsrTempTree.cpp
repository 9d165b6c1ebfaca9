/*
 * Gives a test a uniquely named directory and resolves the relative names of its helpers below
 * that root. The constructor makes the directory with mkdtemp, and the destructor deletes it by a
 * depth-first walk unless the keep flag is set. The flag can be set by the test itself or by the
 * destructor's own look at the test's outcome.
 */
#include "FsrTempTree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "util/FXFile.h"

namespace {
int removeOne(const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    // A nonzero answer would stop nftw, so an entry that cannot be removed does not keep the
    // others from going.
    return 0;
}
}  // namespace

namespace {
std::string tempBase() {
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}
}  // namespace

FsrTempTree::FsrTempTree() : FsrTempTree(tempBase()) {}

FsrTempTree::FsrTempTree(const std::string& base) {
    std::string tmpl = base + "/fsrtest.XXXXXX";
    // mkdtemp replaces the X characters in place and needs a writable, null-terminated buffer;
    // tmpl stays unchanged for the error message.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a directory like " + tmpl);
    m_root = buf.data();
}

FsrTempTree::~FsrTempTree() {
    if (!m_keep) {
        const std::string line = FsrKeepScratchIfFailed(*this, ::testing::Test::HasFailure());
        if (!line.empty()) std::printf("%s\n", line.c_str());
    }
    // Tested again because FsrKeepScratchIfFailed may just have set the flag.
    if (!m_keep) nftw(m_root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string FsrKeepScratchIfFailed(FsrTempTree& tree, bool failed) {
    if (!failed) return std::string();
    tree.keep();
    return "[  SCRATCH ] kept " + tree.root();
}

// For "a/b" the first pass makes root/a (i=0, j=1), the second root/a/b (i=2, j=3), and i=4 ends
// the loop. New parents get the same mode as the last directory.
bool FsrTempTree::mkdirs(const std::string& rel, unsigned mode) const {
    std::string p = m_root;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        p += "/" + rel.substr(i, j - i);
        if (::mkdir(p.c_str(), mode) == 0) {
            // mkdir applies the umask: 0777 under umask 022 would end as 0755 without this.
            if (::chmod(p.c_str(), mode) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
        i = j + 1;
    }
    return true;
}

bool FsrTempTree::writeFile(const std::string& rel, const std::string& content, unsigned mode) const {
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = FXFile::WriteAll(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              ::fchmod(fd, mode) == 0;
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
}

bool FsrTempTree::symlink(const std::string& target, const std::string& rel) const {
    return ::symlink(target.c_str(), path(rel).c_str()) == 0;
}

std::string FsrTempTree::readFile(const std::string& rel) const { return FsrReadFile(path(rel)); }

// An empty rel would resolve to the root itself.
bool FsrTempTree::remove(const std::string& rel) const { return !rel.empty() && FsrRemoveTree(path(rel)); }

bool FsrRemoveTree(const std::string& path) {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed. The
    // walk's result is ignored: the lstat below decides, so a path that was already missing counts
    // as removed.
    nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string FsrReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}
