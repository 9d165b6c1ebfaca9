#include "HostResults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FsrFd.h"
#include "HostJob.h"
#include "fileio/HbConfigFile.h"

namespace {

constexpr size_t kLineShown = 300;  // longer lines are cut in the summary

std::string shown(const std::string& line) {
    return line.size() > kLineShown ? line.substr(0, kLineShown - 3) + "..." : line;
}

void countLine(const std::string& line, bool raw, HostResults* r) {
    std::string tok;
    if (raw) {
        size_t sp = line.find_last_of(' ');
        tok = sp == std::string::npos ? line : line.substr(sp + 1);
    } else {
        tok = line.substr(0, line.find(' '));
    }
    // Only item lines carry a status; "Begin..." and "End..." lines frame them.
    if (tok.empty() || tok.size() > 9 || tok.find_first_not_of("0123456789") != std::string::npos) return;
    switch (std::stoi(tok)) {
    case 5:
    case 14:
    case 15:
    case 17: r->succeeded++; break;
    case 4:
    case 7:
    case 8:
        r->skipped++;
        if (r->skips.size() < HostResults::kShown) r->skips.push_back(shown(line));
        break;
    default:
        r->failed++;
        if (r->failures.size() < HostResults::kShown) r->failures.push_back(shown(line));
        break;
    }
}

}  // namespace

bool ReadHostResultsFile(const std::string& path, bool raw, HostResults* r) {
    FsrFd fd(HbOpenRegularForRead(path, true));
    if (fd.fd < 0) return false;
    r->file = path;
    std::string line;
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r->error = std::string("cannot read ") + path + ": " + strerror(errno);
            return true;
        }
        if (n == 0) break;
        const char* p = block;
        const char* end = block + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                line.append(p, end);
                break;
            }
            line.append(p, nl);
            countLine(line, raw, r);
            line.clear();
            p = nl + 1;
        }
    }
    if (!line.empty()) countLine(line, raw, r);
    return true;
}

HostResults ReadHostResults(const HostJob& job) {
    HostResults r;
    const std::string dir = HostResultsFolder(job);
    // The store's own file holds "<status> <line>"; the raw file "<line> <status>".
    if (!ReadHostResultsFile(dir + "/RestoreResults.txt", false, &r))
        ReadHostResultsFile(dir + "/RestoreResultsRaw.txt", true, &r);
    return r;
}

std::string HostPrintable(const std::string& s) {
    std::string clean(s);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return clean;
}
