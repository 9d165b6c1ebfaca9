#include "FuzzReportCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <tuple>

#include "ByteOrder.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/ArchiveWriter.h"
#include "pipeline/Crc32c.h"

namespace {

constexpr int kStatusRestored = 5;  // a results line of an item restored
constexpr size_t kLongestName = 900;

struct Record {
    uint32_t type;
    const unsigned char* payload;
    uint32_t length;
    uint32_t archiveFileId;  // the one its buffer header names
};

// The records from offset from up to the first one the reader takes for damaged (or the close);
// whole tells whether they reached the close or the file's end.
std::vector<Record> readRecords(const std::string& file, uint64_t from, bool* whole = nullptr) {
    std::vector<Record> out;
    if (whole) *whole = false;
    if (file.size() < ARCHIVE_FILE_HEADER_SIZE) return out;
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    const uint32_t version = load_be32(data + 8);
    const size_t prefix = ArchiveRecordPrefixSize(version);
    const size_t overhead = ArchiveRecordOverhead(version);
    const uint64_t size = file.size();
    uint64_t at = from;
    for (; at >= ARCHIVE_FILE_HEADER_SIZE && at < size && size - at >= overhead;) {
        const unsigned char* head = data + at;
        const uint32_t type = load_be32(head);
        const uint32_t len = load_be32(head + 4);
        if (len > ARCHIVE_MAX_PAYLOAD || size - at - overhead < len) break;
        const unsigned char* body = head + prefix;
        if (version >= 2 &&
            load_be32(head + 8) != Crc32cExtend(Crc32c(head, 8), body, ARCHIVE_BUFFER_HEADER_SIZE + len))
            break;
        if (PipelineBufferPayloadLength(body) != len) break;
        out.push_back(Record{type, body + ARCHIVE_BUFFER_HEADER_SIZE, len, PipelineBufferArchiveFileId(body)});
        at += overhead + len;
        if (type == PL_FS_CLOSE_AFILE) break;
    }
    if (whole) *whole = at == size || (!out.empty() && out.back().type == PL_FS_CLOSE_AFILE);
    return out;
}

// Records that bring names or content from elsewhere: a stream that holds one is not modelled.
bool bringsFromElsewhere(uint32_t type) {
    switch (type) {
    case PL_FS_INDEX_HDR:
    case PL_FS_EXTENTS:
    case PL_FS_EXTENT_DATA:
    case PL_DM_SI_LINK:
    case PL_FS_CLDEDUP:
    case PL_SDM_PARAMERTERS:
    case PL_VS_DISK_INFO:
    case PL_VS_VOL_HEADER_INFO:
    case PL_VS_VOL_HEADER_METADATA:
    case PL_VS_VOL_HEADER_METADATA_EOF:
    case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR: return true;
    default: return false;
    }
}

// A name as the lexical path rule reads it: '\' as '/', no empty or "." parts, ".." going up.
std::string normalName(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '/';
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool plainName(const std::string& name) {
    if (name.size() < 2 || name.size() > kLongestName || normalName(name) != name) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' && c != '-') return false;
    return true;
}

struct Item {
    std::string name;
    RKFileHeader header;
    bool plain = false;    // a plain header and name, not after a pre-header
    bool spoiled = false;  // records inside it besides data and holes
    bool ended = false;    // its end came
    bool cut = false;      // its end never came: the stream ended, broke off or went on to another item
    FuzzExpectedItem expected;
};

struct Mention {
    int count = 0;
    bool onlyFolders = true;  // every mention a header of a folder
};

class Model {
public:
    void mention(const std::string& raw, bool folderHeader) {
        Mention& m = m_mentions[normalName(raw)];
        ++m.count;
        m.onlyFolders = m.onlyFolders && folderHeader;
    }
    // Reads the records; false when the stream is not modelled at all.
    bool read(const std::vector<Record>& records) {
        Item* open = nullptr;
        bool afterPreHeader = m_noLinkGroups;
        for (const Record& r : records) {
            if (bringsFromElsewhere(r.type)) return false;
            switch (r.type) {
            case PL_FS_PREHDR: {
                FSRPreHeader pre;
                if (DecodeFSRPreHeader(r.payload, r.length, &pre)) mention(pre.name, false);
                afterPreHeader = true;
                open = cut(open);
                break;
            }
            case PL_FS_HDR: {
                open = cut(open);
                Item item;
                // A header too short to read might leave the one before it in place.
                if (!DecodeRKFileHeader(r.payload, r.length, &item.header)) return false;
                item.name = item.header.h_filename;
                const bool folder = (item.header.h_mode & RKM_TYPE_MASK) == RKM_DIR;
                mention(item.name, folder);
                item.plain = !afterPreHeader && plainHeader(item.header, item.name);
                m_items.push_back(item);
                open = &m_items.back();
                break;
            }
            case PL_FS_OPT_HDR2:
                mention(std::string(reinterpret_cast<const char*>(r.payload),
                                    strnlen(reinterpret_cast<const char*>(r.payload), r.length)),
                        false);
                spoil(open);
                break;
            case PL_DATA:
                if (open) addRun(*open, std::string(reinterpret_cast<const char*>(r.payload), r.length), 0);
                break;
            case PL_HOLE:
                // A hole record too short to tell its length is passed over.
                if (open && r.length >= 4) addRun(*open, std::string(), load_be32(r.payload));
                break;
            case PL_FS_EOF:
                if (open) open->ended = true;
                open = nullptr;
                break;
            case PL_FS_BAD_FILE: open = cut(open); break;
            default:
                // Anything else inside an item (option headers, a read error, ...) makes it one the
                // records alone do not decide.
                spoil(open);
                break;
            }
        }
        cut(open);  // the records ended, at the close, the file's end or a damaged record
        return true;
    }
    std::map<std::string, FuzzExpectedItem> expected() const {
        // Hard-link groups by what the restore links their names by: a later name is linked to the
        // first one restored, so each name holds the group's content only where every member
        // brings the same.
        std::map<std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>, std::vector<const Item*>> groups;
        for (const Item& item : m_items)
            if (linked(item)) groups[groupOf(item)].push_back(&item);
        std::map<std::string, FuzzExpectedItem> out;
        for (const Item& item : m_items) {
            if (!item.plain || !decided(item)) continue;
            const uint64_t type = item.header.h_mode & RKM_TYPE_MASK;
            FuzzExpectedItem e = item.expected;
            e.type = type;
            e.perms = item.header.h_mode & 07777;
            if (item.cut) {
                // Not whole, so it fails; a folder's line comes with the folder times at the end
                // and a hard link's name may be linked to a whole member, so neither is held to it.
                e.whole = false;
                if (!linked(item) && type != RKM_DIR) out[item.name] = e;
                continue;
            }
            if (!whole(item) || (linked(item) && !wholeGroupAlike(item, groups.at(groupOf(item))))) continue;
            if (type == RKM_DIR || type == RKM_FIFO) {
                if (!e.runs.empty()) continue;
            } else if (type == RKM_LNK) {
                // A hole leaves no target to tell.
                std::string target;
                for (const auto& run : e.runs) target += run.first;
                if (target.empty() || target.size() != e.size || target.size() >= PATH_MAX ||
                    target.find('\0') != std::string::npos)
                    continue;
                e.target = target;
                e.runs.clear();
            }
            out[item.name] = e;
        }
        return out;
    }

private:
    static bool linked(const Item& item) {
        return item.header.h_nlink >= 2 && (item.header.h_mode & RKM_TYPE_MASK) != RKM_DIR;
    }
    static std::tuple<uint64_t, uint32_t, uint64_t, uint64_t> groupOf(const Item& item) {
        const RKFileHeader& h = item.header;
        return std::make_tuple(h.inode(), h.h_dev, h.h_mtime, h.h_size);
    }
    bool wholeGroupAlike(const Item& item, const std::vector<const Item*>& group) const {
        for (const Item* other : group) {
            if (!whole(*other) || !decided(*other) || other->header.h_mode != item.header.h_mode ||
                other->expected.runs != item.expected.runs)
                return false;
        }
        return true;
    }
    static bool whole(const Item& item) { return item.plain && !item.spoiled && item.ended; }
    static void spoil(Item* open) {
        if (open) open->spoiled = true;
    }
    static Item* cut(Item* open) {
        if (open) open->cut = true;
        return nullptr;
    }
    static void addRun(Item& item, std::string bytes, uint64_t zeros) {
        item.expected.size += bytes.empty() ? zeros : bytes.size();
        if (!bytes.empty() || zeros > 0) item.expected.runs.emplace_back(std::move(bytes), zeros);
    }
    static bool plainHeader(const RKFileHeader& h, const std::string& name) {
        const uint64_t type = h.h_mode & RKM_TYPE_MASK;
        return plainName(name) && h.h_namesize == name.size() + 1 && h.h_flags == 0 &&
               (h.h_xflags & ~RKXF_NO_HOLES) == 0 && !h.isHfsItem() && h.h_ostype == ARCHIVE_OSTYPE_UNIX &&
               h.h_mode <= 0xFFFF && (type == RKM_REG || type == RKM_DIR || type == RKM_LNK || type == RKM_FIFO);
    }
    // Whether nothing else in the stream may put something at the item's name or above it: its
    // name comes once, its ancestors only as folders, and nothing is named below a file or with
    // its name and a blank (which a results line could not tell apart).
    bool decided(const Item& item) const {
        const std::string& name = item.name;
        auto own = m_mentions.find(name);
        if (own == m_mentions.end() || own->second.count != 1) return false;
        for (size_t slash = name.find('/', 1); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            auto up = m_mentions.find(name.substr(0, slash));
            if (up != m_mentions.end() && !up->second.onlyFolders) return false;
        }
        const bool folder = (item.header.h_mode & RKM_TYPE_MASK) == RKM_DIR;
        for (auto it = m_mentions.upper_bound(name); it != m_mentions.end(); ++it) {
            if (it->first.compare(0, name.size(), name) != 0) break;
            const char next = it->first[name.size()];
            if (next == ' ' || (next == '/' && !folder)) return false;
        }
        return true;
    }

public:
    // Every item is taken for one after a pre-header (the interleaved members share the job).
    bool m_noLinkGroups = false;

private:
    std::map<std::string, Mention> m_mentions;
    std::deque<Item> m_items;  // a deque, so that the open item stays where it is
};

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Compares the file's content with the runs; "" when equal, else what differs.
std::string compareContent(const std::string& path, const FuzzExpectedItem& e) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be opened: ") + strerror(errno);
    std::string why;
    uint64_t at = 0;
    std::vector<char> buf(65536);
    for (const auto& run : e.runs) {
        const uint64_t len = run.first.empty() ? run.second : run.first.size();
        for (uint64_t done = 0; done < len && why.empty();) {
            // A run of zeros that the file holds as a hole needs no reading.
            if (run.first.empty()) {
                const off_t data = ::lseek(fd, static_cast<off_t>(at + done), SEEK_DATA);
                if (data < 0 || static_cast<uint64_t>(data) >= at + len) break;
                done = static_cast<uint64_t>(data) - at;
            }
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - done));
            const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at + done));
            if (n <= 0) {
                why = "ends at " + std::to_string(at + done);
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const char expected = run.first.empty() ? '\0' : run.first[done + static_cast<size_t>(i)];
                if (buf[static_cast<size_t>(i)] != expected) {
                    why = "differs at byte " + std::to_string(at + done + static_cast<uint64_t>(i));
                    break;
                }
            }
            done += static_cast<uint64_t>(n);
        }
        if (!why.empty()) break;
        at += len;
    }
    ::close(fd);
    return why;
}

const char* typeName(uint64_t type) {
    switch (type) {
    case RKM_REG: return "file";
    case RKM_DIR: return "folder";
    case RKM_LNK: return "symbolic link";
    case RKM_FIFO: return "FIFO";
    default: return "other";
    }
}

uint64_t typeOf(mode_t mode) {
    if (S_ISREG(mode)) return RKM_REG;
    if (S_ISDIR(mode)) return RKM_DIR;
    if (S_ISLNK(mode)) return RKM_LNK;
    if (S_ISFIFO(mode)) return RKM_FIFO;
    return 0;
}

// What differs between the item at path and e; "" when nothing does.
std::string difference(const std::string& path, const FuzzExpectedItem& e) {
    if (!e.whole) return "the archive did not deliver it whole (its end never came)";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string("nothing there: ") + strerror(errno);
    char text[160];
    if (typeOf(st.st_mode) != e.type) {
        snprintf(text, sizeof text, "a %s where the archive has a %s", typeName(typeOf(st.st_mode)), typeName(e.type));
        return text;
    }
    if (e.type != RKM_LNK && (st.st_mode & 07777) != e.perms) {
        snprintf(text, sizeof text, "mode %04o where the archive has %04o", unsigned(st.st_mode & 07777),
                 unsigned(e.perms));
        return text;
    }
    if (e.type == RKM_LNK) {
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || std::string(target.data(), static_cast<size_t>(n)) != e.target)
            return "target \"" + std::string(target.data(), n < 0 ? 0 : static_cast<size_t>(n)) +
                   "\" where the archive has \"" + e.target + "\"";
    }
    if (e.type == RKM_REG) {
        if (static_cast<uint64_t>(st.st_size) != e.size)
            return std::to_string(st.st_size) + " bytes where the archive has " + std::to_string(e.size);
        const std::string why = compareContent(path, e);
        if (!why.empty()) return "content " + why;
    }
    return std::string();
}

}  // namespace

std::map<std::string, FuzzExpectedItem> FuzzExpectedItems(const std::string& path, uint64_t from) {
    std::string file;
    if (!readWhole(path, file)) return {};
    Model model;
    if (!model.read(readRecords(file, from))) return {};
    return model.expected();
}

std::map<std::string, FuzzExpectedItem> FuzzExpectedInterleavedItems(const std::vector<std::string>& chunks,
                                                                     const std::vector<uint32_t>& members,
                                                                     const std::vector<uint32_t>& endedFirst) {
    std::vector<std::string> files(chunks.size());
    std::map<uint32_t, std::vector<Record>> byMember;
    for (size_t c = 0; c < chunks.size(); ++c) {
        bool whole = false;
        if (!readWhole(chunks[c], files[c])) return {};
        for (const Record& r : readRecords(files[c], ARCHIVE_FILE_HEADER_SIZE, &whole)) {
            if (r.type == PL_FS_CLOSE_AFILE) continue;  // the chunk's own end
            const bool known = std::find(members.begin(), members.end(), r.archiveFileId) != members.end();
            const bool ended =
                c > 0 && std::find(endedFirst.begin(), endedFirst.end(), r.archiveFileId) != endedFirst.end();
            if (!known || ended) return {};
            byMember[r.archiveFileId].push_back(r);
        }
        // A damaged chunk: what the engine reads after it is not known here.
        if (!whole) return {};
    }
    Model model;
    for (const auto& m : byMember)
        for (const Record& r : m.second) model.m_noLinkGroups = model.m_noLinkGroups || r.type == PL_FS_PREHDR;
    for (const auto& m : byMember)
        if (!model.read(m.second)) return {};
    return model.expected();
}

void FuzzCheckReportedItems(const char* target, const FuzzJobFolders& s, const ControllerScript& script,
                            const std::map<std::string, FuzzExpectedItem>& expected, const std::string& root) {
    if (expected.empty()) return;
    std::string base = root.empty() ? s.dest : root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string results = s.state + "/jr/HB_JobResults/" + std::to_string(script.fleetNumber) + "/0/" +
                                std::to_string(script.jobId) + "/RestoreResults.txt";
    std::ifstream in(results);
    std::string line;
    while (std::getline(in, line)) {
        // "<status> <name>[ type] ": the names checked hold no blank.
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || atoi(line.substr(0, blank).c_str()) != kStatusRestored) continue;
        const size_t end = line.find(' ', blank + 1);
        std::string shown = line.substr(blank + 1, end == std::string::npos ? end : end - blank - 1);
        if (shown.compare(0, base.size(), base) != 0) continue;
        if (shown.size() > base.size() + 1 && shown.back() == '/') shown.pop_back();  // a folder's
        auto it = expected.find(shown.substr(base.size()));
        if (it == expected.end()) continue;
        const std::string why = difference(shown, it->second);
        if (why.empty()) continue;
        fprintf(stderr, "%s: the job reported %s restored, but it differs from the archive's item: %s\n", target,
                it->first.c_str(), why.c_str());
        abort();
    }
}
