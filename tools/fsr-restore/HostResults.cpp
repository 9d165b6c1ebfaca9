#include "HostResults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FsrFd.h"
#include "HostJob.h"
#include "fileio/HbConfigFile.h"

namespace {

constexpr size_t kLineShown = 300;  // longer lines are cut in the summary

std::string shown(const std::string& line) {
    return line.size() > kLineShown ? line.substr(0, kLineShown - 3) + "..." : line;
}

// The status of a result line in words, for the summary (the results file keeps its numbers).
const char* statusWords(int status) {
    switch (status) {
    case 3: return "failed";
    case 10: return "failed: it could not be read from the archive";
    case 12: return "failed: its ACLs could not be applied";
    case 4: return "skipped";
    case 7: return "skipped: no source path or mapping line of the job covers it";
    case 8: return "skipped: its name could not be translated";
    case 15: return "restored, with a note";
    default: return nullptr;
    }
}

// A failed, skipped or noted item's line as the summary shows it: "<name> (<status in words>) [ why ]",
// without the status number and the item-type word of the results file.
std::string described(const std::string& line, bool raw, int status, bool skipped) {
    std::string rest = raw ? line.substr(0, line.find_last_of(' ')) : line.substr(line.find(' ') + 1);
    const size_t detail = rest.find(" [ ");
    std::string name = rest.substr(0, detail);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const std::string type = " DATA";
    if (name.size() > type.size() && name.compare(name.size() - type.size(), type.size(), type) == 0)
        name.erase(name.size() - type.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const char* words = statusWords(status);
    std::string out = name + " (" +
                      (words ? std::string(words)
                             : std::string(skipped ? "skipped" : "failed") + ", status " + std::to_string(status)) +
                      ")";
    if (detail != std::string::npos) {
        std::string why = rest.substr(detail + 1);
        while (!why.empty() && why.back() == ' ') why.pop_back();
        out += " " + why;
    }
    return out;
}

void countLine(const std::string& line, bool raw, HostResults* r) {
    if (line.compare(0, 23, "BeginDistributedRestore") == 0) r->distributed = true;
    std::string tok;
    if (raw) {
        size_t sp = line.find_last_of(' ');
        tok = sp == std::string::npos ? line : line.substr(sp + 1);
    } else {
        tok = line.substr(0, line.find(' '));
    }
    // Only item lines carry a status; "Begin..." and "End..." lines frame them.
    if (tok.empty() || tok.size() > 9 || tok.find_first_not_of("0123456789") != std::string::npos) return;
    const int status = std::stoi(tok);
    switch (status) {
    case 15:
        r->noted++;
        if (r->notes.size() < HostResults::kShown) r->notes.push_back(shown(described(line, raw, status, false)));
        r->succeeded++;
        break;
    case 5:
    case 14:
    case 17: r->succeeded++; break;
    case 4:
    case 7:
    case 8:
        r->skipped++;
        if (status == 7) r->notAskedFor++;
        if (r->skips.size() < HostResults::kShown) r->skips.push_back(shown(described(line, raw, status, true)));
        break;
    default:
        r->failed++;
        if (r->failures.size() < HostResults::kShown) r->failures.push_back(shown(described(line, raw, status, false)));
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

namespace {
// Length of the well-formed UTF-8 sequence at s[i] (0 when there is none).
size_t utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
    }
    return n;
}
}  // namespace

std::string HostPrintable(const std::string& s) {
    std::string clean;
    clean.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) {
            clean += '?';
            ++i;
        } else if (c < 0x80) {
            clean += static_cast<char>(c);
            ++i;
        } else if (const size_t n = utf8Length(s, i)) {
            clean.append(s, i, n);
            i += n;
        } else {
            // A byte that is no part of a UTF-8 character: its octal value, as tar shows it.
            char esc[5];
            snprintf(esc, sizeof esc, "\\%03o", c);
            clean += esc;
            ++i;
        }
    }
    return clean;
}

std::string HostHumanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char b[64];
    snprintf(b, sizeof b, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return b;
}

namespace {
std::string clock(double seconds) {
    const unsigned long long s = seconds < 0 ? 0 : static_cast<unsigned long long>(seconds + 0.5);
    char b[64];
    if (s >= 3600)
        snprintf(b, sizeof b, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(b, sizeof b, "%llu:%02llu", s / 60, s % 60);
    return b;
}
}  // namespace

std::string HostDataLine(uint64_t bytes, uint64_t items, double seconds) {
    if (seconds < 0) seconds = 0;
    // The time as shown is the time the rest of the line goes by: a job of 99.7 ms shows 100 ms,
    // and so gives rates, worked out from 100 ms.
    char took[64];
    if (seconds < 1) {
        seconds = std::round(seconds * 1000) / 1000;
        snprintf(took, sizeof took, "%.0f ms", seconds * 1000);
    } else {
        seconds = std::round(seconds * 100) / 100;
        snprintf(took, sizeof took, "%.2f s", seconds);
    }
    std::string line = HostHumanBytes(double(bytes)) + " written in " + took;
    if (seconds < kHostRateSeconds) return line + " (too short to give rates)";
    const double perSecond = double(items) / seconds;
    char rate[64];
    snprintf(rate, sizeof rate, perSecond >= 10 || items == 0 ? "%.0f items/s" : "%.1f items/s", perSecond);
    return line + " (" + HostHumanBytes(double(bytes) / seconds) + "/s, " + rate + ")";
}

std::string HostProgressLine(uint64_t done, uint64_t total, uint64_t bytes, double seconds, const std::string& current,
                             size_t width, double share) {
    std::string line = std::to_string(done);
    if (total) {
        const uint64_t shown = std::min(done, total);
        line += " of " + std::to_string(total) + " items (" + std::to_string(shown * 100 / total) + "%)";
    } else {
        line += " items";
    }
    line +=
        ", " + HostHumanBytes(double(bytes)) + ", " + HostHumanBytes(seconds > 0 ? double(bytes) / seconds : 0) + "/s";
    if (total) {
        // The bytes say how much is left where they are known: items differ in size, and a job
        // whose items are mostly done may have its largest still to come.
        const double part = share >= 0 ? std::min(share, 1.0) : double(std::min(done, total)) / double(total);
        const double left = part > 0 ? seconds * (1 - part) / part : 0;
        if (done >= total)
            line += ", 0:00 left";
        else if (seconds >= kHostTimeLeftSeconds && part >= kHostTimeLeftShare && left >= 1)
            line += ", " + clock(left) + " left";
        else if (seconds >= kHostTimeLeftSeconds && part >= kHostTimeLeftShare)
            // What is read is written: the last items are being finished (a large file's sync).
            line += ", finishing";
        else
            line += ", time left not known yet";
    }
    const size_t room = width > 1 ? width - 1 : 0;
    if (line.size() >= room) return line.substr(0, room);
    // The current item in what is left, after two blanks.
    const std::string name = HostPrintable(current);
    const size_t left = room - line.size();
    if (name.empty() || left < 2 + 4) return line;
    const size_t fits = left - 2;
    if (name.size() <= fits) return line + "  " + name;
    size_t from = name.size() - (fits - 3);
    // Never start inside a UTF-8 character.
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xc0) == 0x80) ++from;
    return line + "  ..." + name.substr(from);
}
