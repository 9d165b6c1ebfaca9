/*
 * Makes a private directory under /tmp, fills it for a test and deletes the whole tree when the
 * object is destroyed. Names given to write and mkdir are joined to that root, while readFile
 * takes its path as it stands. Failing to create or write throws, but failed cleanup is ignored
 * and an unopenable file reads as empty.
 */
#include "TempTree.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

TempTree::TempTree() {
    char tmpl[] = "/tmp/fsr-test-XXXXXX";
    // mkdtemp puts the chosen name over the X's in place, so tmpl has to be a writable array.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempTree::~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void TempTree::write(const std::string& rel, const std::string& contents, unsigned mode) const {
    const std::string p = m_path + "/" + rel;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + p);
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write " + p);
        }
        done += static_cast<size_t>(n);
    }
    // The umask trims the mode passed to open, and an existing file keeps its old one, so the
    // exact mode is set here.
    fchmod(fd, mode);
    close(fd);
}

void TempTree::mkdir(const std::string& rel, unsigned mode) const {
    const std::string p = m_path + "/" + rel;
    if (::mkdir(p.c_str(), mode) != 0) throw std::runtime_error("cannot mkdir " + p);
    chmod(p.c_str(), mode);
}

std::string TempTree::readFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}
