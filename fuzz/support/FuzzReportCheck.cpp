#include "FuzzReportCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
#include <set>
#include <tuple>

#include "ByteOrder.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/ArchiveWriter.h"
#include "pipeline/Crc32c.h"
#include "pipeline/IndexHeader.h"
#include "FsrMessageIds.h"
#include "TqStringHelpers.h"
#include "acl/AclBlob.h"
#include "acl/HbACL.h"
#include "intake/clRestoreLibResults.h"
#include "objects/clRestorePathSafety.h"

namespace {

constexpr int kStatusRestored = 5;  // a results line of an item restored
// A results line of an item restored but for its ACLs or extended attributes, which could not be
// set: it keeps its data, and its archived modification time where the refusal lasts (a rerun
// would meet it again), else one second before it.
constexpr int kStatusAttributesRefused = 12;
constexpr int kStatusNotAskedFor = 7;  // no source path of the job covers the item
constexpr int kStatusSkipped = 4;      // skipped (among others: a name the engine makes for itself)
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
    // A file header the reader refuses: the job reads nothing of it.
    if (memcmp(data, ARCHIVE_FILE_MAGIC, sizeof ARCHIVE_FILE_MAGIC) != 0 ||
        (version != ARCHIVE_FORMAT_VERSION && version != ARCHIVE_FORMAT_VERSION_UNCHECKED) ||
        (version >= 2 && load_be32(data + 24) != Crc32c(data, 24)))
        return out;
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
    // Printable, so that a results line shows it as it is (blanks too: a line's name is read as
    // the engine writes it); no backslash, which the path rule reads as a slash.
    for (char c : name)
        if (c < ' ' || c > '~' || c == '\\') return false;
    return true;
}

// The source operating systems whose files come as Windows backup streams.
bool windowsOs(uint32_t os) {
    static const uint32_t codes[] = {2,  3,  21, 24, 27, 34,  35,  39,  46,  48,  62,  63, 64,
                                     65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};
    return std::find(std::begin(codes), std::end(codes), os) != std::end(codes);
}

// The source operating systems whose item names the engine reads in their Unix form (a slash in
// front where none is, backslashes as slashes): Windows and NetWare.
bool foreignNameOs(uint32_t os) {
    return windowsOs(os) || (os >= 8 && os <= 13) || os == 31 || os == 32 || os == 41 || os == 99;
}

// What a Windows file holds: the payload of its data streams (id 1) in the backup stream its data
// records bring, read the way the restore reads it (a header or a name may span any records; a
// stream cut at the item's end ends the file there). False where the stream breaks the format (an
// id above 9, a name above 256 bytes): the item then fails.
bool windowsData(const std::string& stream, std::string* data) {
    data->clear();
    for (size_t at = 0; at < stream.size();) {
        if (stream.size() - at < 20) return true;  // a header the item's end cut
        const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
        auto le = [h](size_t off, int bytes) {
            uint64_t v = 0;
            for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | h[off + static_cast<size_t>(i)];
            return v;
        };
        const uint64_t id = le(0, 4), size = le(8, 8), nameSize = le(16, 4);
        if (id > 9 || nameSize > 256) return false;
        at += 20;
        at += std::min<uint64_t>(nameSize, stream.size() - at);
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, stream.size() - at));
        if (id == 1) data->append(stream, at, piece);
        at += piece;
    }
    return true;
}

bool isCarrierName(const std::string& name) {
    return name.compare(0, strlen(ARCHIVE_HARDLINK_CARRIER_PREFIX), ARCHIVE_HARDLINK_CARRIER_PREFIX) == 0;
}

// An ACL's entries as sorted words, for comparing with what the file system holds.
std::vector<uint64_t> aclWords(const std::vector<AclBlob::Entry>& entries) {
    std::vector<uint64_t> out;
    for (const AclBlob::Entry& e : entries)
        out.push_back((uint64_t(e.tag) << 48) | (uint64_t(e.perm & 7) << 32) |
                      (e.tag == AclBlob::TAG_USER || e.tag == AclBlob::TAG_GROUP ? e.id : 0));
    std::sort(out.begin(), out.end());
    return out;
}

// Whether an access ACL's entries for the owner, the group class (the mask where there is one,
// else the owning group) and others give the permission bits of mode.
bool aclAgreesWithMode(const std::vector<AclBlob::Entry>& entries, uint64_t mode) {
    int owner = -1, group = -1, mask = -1, others = -1;
    for (const AclBlob::Entry& e : entries) {
        const int perm = e.perm & 7;
        if (e.tag == AclBlob::TAG_USER_OBJ) owner = perm;
        if (e.tag == AclBlob::TAG_GROUP_OBJ) group = perm;
        if (e.tag == AclBlob::TAG_MASK) mask = perm;
        if (e.tag == AclBlob::TAG_OTHER) others = perm;
    }
    const int groupClass = mask >= 0 ? mask : group;
    return (owner < 0 || owner == int((mode >> 6) & 7)) && (groupClass < 0 || groupClass == int((mode >> 3) & 7)) &&
           (others < 0 || others == int(mode & 7));
}

struct Item {
    std::string name;
    RKFileHeader header;
    bool plain = false;    // a plain header and name, not after a pre-header
    bool spoiled = false;  // records inside it besides data, holes and its own optional headers
    bool ended = false;    // its end came
    bool cut = false;      // its end never came: the stream ended, broke off or went on to another item
    bool carrier = false;  // a hard-link group's carrier: members holds the group's names
    // The first item of a pre-header group (its key: the pre-header's name, "" for none); members
    // holds the names of the member pre-headers that follow its end.
    std::string groupKey;
    bool windows = false;  // a file of a Windows client: its data is a Windows backup stream
    bool data = false;     // a data or hole record came
    int optHeaders = 0;
    std::vector<std::string> members;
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
        // The version the last pre-header gave goes at the end of the names that follow it (a
        // folder's before its slash).
        if (m_version != 0) ++m_mentions[normalName(normalName(raw) + "," + std::to_string(m_version))].count;
    }
    // Reads the records; false when the stream is not modelled at all.
    bool read(const std::vector<Record>& records) {
        Item* open = nullptr;
        bool afterPreHeader = m_noLinkGroups;
        // A pre-header group: the key of one whose first header is to come, and its first item
        // while member pre-headers may follow it.
        std::string groupKey;
        bool keyPending = false;
        Item* groupFirst = nullptr;
        for (const Record& r : records) {
            if (bringsFromElsewhere(r.type)) return false;
            if (keyPending && r.type != PL_FS_HDR) {
                // No header took the group's key: the engine may use it as a name.
                mention(groupKey, false);
                keyPending = false;
            }
            switch (r.type) {
            case PL_FS_PREHDR: {
                FSRPreHeader pre;
                const bool decoded = DecodeFSRPreHeader(r.payload, r.length, &pre);
                const uint32_t kind = decoded ? pre.flags & ~FSR_PREHDR_VERSION_VALID : 0;
                if (decoded) m_version = pre.flags & FSR_PREHDR_VERSION_VALID ? pre.version : 0;
                open = cut(open);
                if (!m_noLinkGroups && kind == (FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER) && m_version == 0 &&
                    pre.name[0] != '\0') {
                    // It opens a group, keyed by its name, whose first member is the next header:
                    // that item goes to its own name, the later members are linked to it.
                    groupKey = pre.name;
                    m_sameKey = m_sameKey || !m_groupKeys.insert(groupKey).second;
                    keyPending = true;
                    groupFirst = nullptr;
                    break;
                }
                if (decoded) mention(pre.name, false);
                if (kind == FSR_PREHDR_HLINK_MEMBER && m_version == 0 && groupFirst && groupFirst->ended)
                    groupFirst->members.push_back(normalName(pre.name));
                else
                    groupFirst = nullptr;
                afterPreHeader = true;
                break;
            }
            case PL_FS_HDR: {
                open = cut(open);
                groupFirst = nullptr;
                Item item;
                // A header too short to read might leave the one before it in place.
                if (!DecodeRKFileHeader(r.payload, r.length, &item.header)) return false;
                item.name = item.header.h_filename;
                // An empty foreign name, or a lone backslash, reads as "/": the archive's root.
                if (foreignNameOs(item.header.h_ostype) && (item.name.empty() || item.name == "\\")) item.name = "/";
                const bool folder = (item.header.h_mode & RKM_TYPE_MASK) == RKM_DIR;
                item.carrier = isCarrierName(item.name) && !folder;
                if (!item.carrier) mention(item.name, folder);
                // A folder under the carriers' name is a carrier to the engine too (its names come
                // after it), of a kind not modelled.
                item.plain = (!afterPreHeader || keyPending) && plainHeader(item.header, item.name) &&
                             !(folder && isCarrierName(item.name));
                item.windows = item.header.h_ostype != ARCHIVE_OSTYPE_UNIX;
                if (keyPending) {
                    // Only a plain file of one link is modelled as a group's first item.
                    item.groupKey = groupKey;
                    item.plain = item.plain && (item.header.h_mode & RKM_TYPE_MASK) == RKM_REG && !item.carrier &&
                                 item.header.h_nlink < 2;
                    keyPending = false;
                    afterPreHeader = true;
                }
                m_items.push_back(item);
                open = &m_items.back();
                if (!open->groupKey.empty()) groupFirst = open;
                break;
            }
            case PL_FS_OPT_HDR2: {
                const std::string name(reinterpret_cast<const char*>(r.payload),
                                       strnlen(reinterpret_cast<const char*>(r.payload), r.length));
                mention(name, false);
                // A carrier's names come before anything else of it.
                if (open && open->carrier && !open->data && open->optHeaders == 0 && plainName(name))
                    open->members.push_back(name);
                else
                    spoil(open);
                break;
            }
            case PL_FS_OPT_HDR:
                // What a Windows file's optional header sets is not modelled.
                if (open && open->windows) spoil(open);
                if (open) optionalHeader(*open, r);
                break;
            case PL_DATA:
                if (open) addRun(*open, std::string(reinterpret_cast<const char*>(r.payload), r.length), 0);
                break;
            case PL_HOLE:
                // A hole record too short to tell its length is passed over; a Windows file's holes
                // go around its stream, which is not modelled.
                if (open && open->windows) spoil(open);
                if (open && r.length >= 4) addRun(*open, std::string(), load_be32(r.payload));
                break;
            case PL_FS_INDEX_HDR: {
                // An index header gives the item it follows its real path (a long path's) where that
                // item waits for one. Only one whole in its record is modelled: the item is left
                // out, and its real path is a name the stream gives.
                std::vector<IndexMetaEntry> meta;
                bool continues = false;
                std::string why;
                if (!DecodeIndexHeader(r.payload, r.length, &meta, &continues, &why) || continues) return false;
                // (A path with a NUL in it may be read as the text before it, too.)
                for (const IndexMetaEntry& m : meta) {
                    if (m.id != INDEX_META_REAL_PATH) continue;
                    mention(m.value, false);
                    if (m.value.find('\0') != std::string::npos) mention(m.value.c_str(), false);
                }
                spoil(open);
                break;
            }
            case PL_FS_EOF:
                if (open) open->ended = true;
                open = nullptr;
                break;
            case PL_FS_BAD_FILE: open = cut(open); break;
            default:
                // Anything else inside an item (a read error, ...) makes it one the records alone
                // do not decide.
                spoil(open);
                break;
            }
        }
        cut(open);  // the records ended, at the close, the file's end or a damaged record
        if (keyPending) mention(groupKey, false);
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
            if (item.carrier) {
                carrierNames(item, out);
                continue;
            }
            // A group key met twice: the engine may not open the later group anew.
            if (!item.groupKey.empty() && m_sameKey) continue;
            if (!item.plain || !decided(item.name, item.header)) continue;
            FuzzExpectedItem e;
            if (!expectation(item, e)) continue;
            if (!item.groupKey.empty() && !item.cut) {
                // Every later member's name is linked to the first item's: one inode, its content.
                e.group = "pre-header group " + item.groupKey;
                for (const std::string& name : item.members)
                    if (name != item.name && plainName(name) && decided(name, item.header)) out[name] = e;
            }
            if (item.cut) {
                // A folder's line comes with the folder times at the end and a hard link's name
                // may be linked to a whole member, so neither is held to it.
                if (!linked(item) && e.type != RKM_DIR) out[item.name] = e;
                continue;
            }
            if (linked(item)) {
                if (!wholeGroupAlike(item, groups.at(groupOf(item)))) continue;
                const auto key = groupOf(item);
                e.group = "inode " + std::to_string(std::get<0>(key)) + " " + std::to_string(std::get<1>(key)) + " " +
                          std::to_string(std::get<2>(key)) + " " + std::to_string(std::get<3>(key));
            }
            out[item.name] = e;
        }
        // Every other name the stream gives, held to nothing but that a report may name it.
        for (const auto& m : m_mentions)
            if (!out.count(m.first)) out[m.first].held = false;
        return out;
    }

private:
    // The item's expectation; false where the records leave it open. A cut item's is not whole.
    bool expectation(const Item& item, FuzzExpectedItem& e) const {
        const uint64_t type = item.header.h_mode & RKM_TYPE_MASK;
        e = item.expected;
        e.type = type;
        e.perms = item.header.h_mode & 07777;
        e.uid = item.header.h_uid;
        e.gid = item.header.h_gid;
        e.mtime = item.header.h_mtime;
        e.ctime = item.header.h_ctime;
        e.atime = item.header.h_atime;
        if (item.cut) {
            e.whole = false;
            return true;
        }
        if (!whole(item)) return false;
        if (item.windows) {
            // Only the data stream lands in the file, owned by root with fixed permission bits; a
            // stream that breaks the format fails the item, which then takes no name.
            std::string stream, data;
            for (const auto& run : e.runs) stream += run.first;
            e.runs.clear();
            e.whole = windowsData(stream, &data);
            if (!e.whole) e.broken = "its Windows backup stream breaks the format";
            if (!data.empty()) e.runs.emplace_back(data, 0);
            e.size = data.size();
            e.perms = (item.header.h_mode & 07000) | 0700;
            e.uid = e.gid = 0;
            return true;
        }
        if (item.header.isHfsItem()) {
            // A macOS item's stream is its data fork, then the rest (resource fork, Finder and
            // extra information) from the header's offset on: only the data fork lands in the file
            // (the rest goes to a companion of the file's, not modelled). Holes are not modelled.
            std::string stream;
            for (const auto& run : e.runs) {
                if (run.first.empty()) return false;
                stream += run.first;
            }
            if (item.header.h_offset > stream.size()) return false;
            stream.resize(static_cast<size_t>(item.header.h_offset));
            e.runs.clear();
            if (!stream.empty()) e.runs.emplace_back(stream, 0);
            e.size = stream.size();
            return true;
        }
        if (type == RKM_REG && !linked(item) && e.size < item.header.h_size) {
            // Data short of its header's size (a record handed to another archive file's item, say):
            // whatever the engine, the item is failed, never reported restored.
            e.whole = false;
            e.broken = "its data came short of the size its header gives";
            return true;
        }
        if (type == RKM_DIR || type == RKM_FIFO) return e.runs.empty();
        if (type == RKM_LNK) {
            // A hole leaves no target to tell.
            std::string target;
            for (const auto& run : e.runs) target += run.first;
            if (target.empty() || target.size() != e.size || target.size() >= PATH_MAX ||
                target.find('\0') != std::string::npos)
                return false;
            e.target = target;
            e.runs.clear();
        }
        return true;
    }
    // The names of a carrier's group, each holding the carrier's item; a cut carrier makes none.
    void carrierNames(const Item& item, std::map<std::string, FuzzExpectedItem>& out) const {
        const uint64_t type = item.header.h_mode & RKM_TYPE_MASK;
        if (!item.plain || item.members.empty() || m_mentions.count(item.name) != 0 || type == RKM_DIR) return;
        if (m_carriers.at(item.name) != 1) return;
        FuzzExpectedItem e;
        if (!expectation(item, e)) return;
        e.group = item.name;
        for (const std::string& name : item.members)
            if (decided(name, item.header)) out[name] = e;
    }
    static bool linked(const Item& item) {
        return !item.carrier && item.header.h_nlink >= 2 && (item.header.h_mode & RKM_TYPE_MASK) != RKM_DIR;
    }
    static std::tuple<uint64_t, uint32_t, uint64_t, uint64_t> groupOf(const Item& item) {
        const RKFileHeader& h = item.header;
        return std::make_tuple(h.inode(), h.h_dev, h.h_mtime, h.h_size);
    }
    bool wholeGroupAlike(const Item& item, const std::vector<const Item*>& group) const {
        for (const Item* other : group) {
            if (!whole(*other) || !decided(other->name, other->header) || other->header.h_mode != item.header.h_mode ||
                other->expected.runs != item.expected.runs || other->expected.xattrs != item.expected.xattrs ||
                other->expected.accessAcl != item.expected.accessAcl || other->header.h_uid != item.header.h_uid ||
                other->header.h_gid != item.header.h_gid || other->header.h_atime != item.header.h_atime)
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
        item.data = true;
        item.expected.size += bytes.empty() ? zeros : bytes.size();
        if (!bytes.empty() || zeros > 0) item.expected.runs.emplace_back(std::move(bytes), zeros);
    }
    // The ACLs and extended attributes of an item whose header says it carries them: one optional
    // header ahead of its data, whose blob loads. Without the header's flag the engine passes it
    // by; anything else is not decided here.
    static void optionalHeader(Item& item, const Record& r) {
        if (++item.optHeaders > 1 || item.data) return spoil(&item);
        if ((item.header.h_xflags & RKXF_PORTABLE_ACL) == 0) return;
        AclBlob blob;
        std::string why;
        if (r.length < AclBlob::OPT_HEADER_PREFIX_SIZE || !blob.decodeOptHeader(r.payload, r.length, &why))
            return spoil(&item);
        std::map<std::string, std::string> xattrs;
        for (const AclBlob::Xattr& x : blob.xattrs)
            if (x.name != "system.posix_acl_access" && x.name != "system.posix_acl_default") xattrs[x.name] = x.value;
        item.expected.xattrs.assign(xattrs.begin(), xattrs.end());
        item.expected.attributeBlob.assign(reinterpret_cast<const char*>(r.payload) + AclBlob::OPT_HEADER_PREFIX_SIZE,
                                           r.length - AclBlob::OPT_HEADER_PREFIX_SIZE);
        if (blob.hasAccess && AclBlob::IsExtended(blob.access)) item.expected.accessAcl = aclWords(blob.access);
        // An access ACL sets the permission bits of owner, group class (its mask) and others as it
        // is set: one whose own entries for them disagree with the header's mode leaves an item whose
        // bits follow the order the two are set in, which is not decided here.
        if (blob.hasAccess && !aclAgreesWithMode(blob.access, item.header.h_mode)) return spoil(&item);
        if (blob.hasDefault && !blob.defaults.empty() && (item.header.h_mode & RKM_TYPE_MASK) == RKM_DIR)
            item.expected.defaultAcl = aclWords(blob.defaults);
    }
    bool plainHeader(const RKFileHeader& h, const std::string& name) {
        const uint64_t type = h.h_mode & RKM_TYPE_MASK;
        const bool carrier = isCarrierName(name) && type != RKM_DIR;
        if (carrier) ++m_carriers[name];
        return (carrier || plainName(name)) && h.h_namesize == name.size() + 1 && h.h_flags == 0 &&
               (h.h_xflags & ~(RKXF_NO_HOLES | RKXF_PORTABLE_ACL)) == 0 &&
               (!h.isHfsItem() || (type == RKM_REG && !carrier && h.h_nlink < 2)) &&
               (h.h_ostype == ARCHIVE_OSTYPE_UNIX ||
                (windowsOs(h.h_ostype) && type == RKM_REG && !carrier && h.h_nlink < 2)) &&
               h.h_mode <= 0xFFFF && (type == RKM_REG || type == RKM_DIR || type == RKM_LNK || type == RKM_FIFO);
    }
    // Whether nothing else in the stream may put something at the name or above it: it comes
    // once, its ancestors only as folders, and nothing is named below a file or with its name and
    // a blank (which a results line could not tell apart).
    bool decided(const std::string& name, const RKFileHeader& header) const {
        auto own = m_mentions.find(name);
        if (own == m_mentions.end() || own->second.count != 1) return false;
        for (size_t slash = name.find('/', 1); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            auto up = m_mentions.find(name.substr(0, slash));
            if (up != m_mentions.end() && !up->second.onlyFolders) return false;
        }
        const bool folder = (header.h_mode & RKM_TYPE_MASK) == RKM_DIR;
        for (auto it = m_mentions.upper_bound(name); it != m_mentions.end(); ++it) {
            if (it->first.compare(0, name.size(), name) != 0) break;
            const char next = it->first[name.size()];
            // A name with a version after it (",N") is not told apart from it either.
            if (next == ' ' || next == ',' || (next == '/' && !folder)) return false;
        }
        return true;
    }

public:
    // Every item is taken for one after a pre-header (the interleaved members share the job).
    bool m_noLinkGroups = false;

private:
    std::map<std::string, Mention> m_mentions;
    std::map<std::string, int> m_carriers;  // carrier headers by name
    std::set<std::string> m_groupKeys;      // the keys of the pre-header groups
    bool m_sameKey = false;                 // a group key met twice
    uint32_t m_version = 0;                 // the version the last pre-header gives (0: none)
    std::deque<Item> m_items;               // a deque, so that the open item stays where it is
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

// Times a file system holds as the header gives them: whole seconds from 1970 on that fit 31 bits.
bool comparableTime(uint64_t t) { return t <= 0x7fffffffu; }
// Ids chown sets (all ones leaves the id as it is).
bool comparableId(uint64_t id) { return id < 0xffffffffu; }

// The value of the item's extended attribute name (its list of names for a null name), its size
// asked first; "" when it has none (there tells).
std::string attribute(const std::string& path, const char* name, bool* there = nullptr) {
    for (int round = 0; round < 4; ++round) {
        const ssize_t size =
            name ? ::lgetxattr(path.c_str(), name, nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
        if (size <= 0) break;
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t n = name ? ::lgetxattr(path.c_str(), name, &value[0], value.size())
                               : ::llistxattr(path.c_str(), &value[0], value.size());
        if (n < 0 && errno == ERANGE) continue;  // it grew meanwhile
        if (there) *there = n >= 0;
        value.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return value;
    }
    if (there) *there = name && ::lgetxattr(path.c_str(), name, nullptr, 0) == 0;
    return std::string();
}

// The item's extended attributes, the kernel's ACL ones apart, sorted by name.
std::vector<std::pair<std::string, std::string>> xattrsAt(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string names = attribute(path, nullptr);
    for (size_t i = 0; i < names.size();) {
        const std::string name(names.c_str() + i);
        i += name.size() + 1;
        if (name == "system.posix_acl_access" || name == "system.posix_acl_default") continue;
        bool there = false;
        const std::string value = attribute(path, name.c_str(), &there);
        out.emplace_back(name, there ? value : std::string("?"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An ACL the file system holds (the kernel's form: a version word, then {tag, perm, id} entries,
// little-endian) as sorted words; empty when none is set.
std::vector<uint64_t> aclAt(const std::string& path, const char* name) {
    const std::string text = attribute(path, name);
    const auto* raw = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::vector<uint64_t> out;
    for (size_t at = 4; at + 8 <= n; at += 8) {
        const unsigned char* e = raw + at;
        const uint64_t tag = e[0] | (e[1] << 8), perm = e[2] | (e[3] << 8);
        const uint64_t id = uint64_t(e[4]) | (uint64_t(e[5]) << 8) | (uint64_t(e[6]) << 16) | (uint64_t(e[7]) << 24);
        out.push_back((tag << 48) | ((perm & 7) << 32) |
                      (tag == AclBlob::TAG_USER || tag == AclBlob::TAG_GROUP ? id : 0));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What differs between the item at path (st its lstat, taken before anything read it) and e; ""
// when nothing does.
std::string difference(const std::string& path, const struct stat& st, const FuzzExpectedItem& e) {
    if (!e.whole) return e.broken.empty() ? "the archive did not deliver it whole (its end never came)" : e.broken;
    char text[200];
    if (typeOf(st.st_mode) != e.type) {
        snprintf(text, sizeof text, "a %s where the archive has a %s", typeName(typeOf(st.st_mode)), typeName(e.type));
        return text;
    }
    if (e.type != RKM_LNK && (st.st_mode & 07777) != e.perms) {
        snprintf(text, sizeof text, "mode %04o where the archive has %04o", unsigned(st.st_mode & 07777),
                 unsigned(e.perms));
        return text;
    }
    if ((comparableId(e.uid) && st.st_uid != e.uid) || (comparableId(e.gid) && st.st_gid != e.gid)) {
        snprintf(text, sizeof text, "owner %u:%u where the archive has %llu:%llu", unsigned(st.st_uid),
                 unsigned(st.st_gid), (unsigned long long)e.uid, (unsigned long long)e.gid);
        return text;
    }
    // A symbolic link keeps the time it was made (the engine sets no link times).
    if (e.type != RKM_LNK &&
        ((comparableTime(e.mtime) && st.st_mtim.tv_sec != static_cast<time_t>(e.mtime)) ||
         (comparableTime(e.atime) && e.type != RKM_DIR && st.st_atim.tv_sec != static_cast<time_t>(e.atime)))) {
        snprintf(text, sizeof text, "times m%lld a%lld where the archive has m%llu a%llu", (long long)st.st_mtim.tv_sec,
                 (long long)st.st_atim.tv_sec, (unsigned long long)e.mtime, (unsigned long long)e.atime);
        return text;
    }
    if (e.type != RKM_LNK) {
        const auto xattrs = xattrsAt(path);
        for (const auto& x : e.xattrs)
            if (std::find(xattrs.begin(), xattrs.end(), x) == xattrs.end())
                return "extended attribute " + x.first + " missing or with another value";
        if (!e.accessAcl.empty() && aclAt(path, "system.posix_acl_access") != e.accessAcl)
            return "an access ACL other than the archive's";
        if (!e.defaultAcl.empty() && aclAt(path, "system.posix_acl_default") != e.defaultAcl)
            return "a default ACL other than the archive's";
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

// A print of what stands at path (st its lstat): what a change of it shows in, its change and
// access times apart. The content goes in as a hash of its data segments.
std::string printOf(const std::string& path, const struct stat& st) {
    char text[200];
    snprintf(text, sizeof text, "%o %u:%u %lld m%lld.%09ld", unsigned(st.st_mode), unsigned(st.st_uid),
             unsigned(st.st_gid), (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    std::string out = text;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        out += " -> " + std::string(target.data(), n < 0 ? 0 : static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        uint64_t hash = 1469598103934665603ull;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::vector<char> buf(65536);
        for (off_t at = 0; fd >= 0 && at < st.st_size;) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;
            const ssize_t n = ::pread(fd, buf.data(), buf.size(), data);
            if (n <= 0) break;
            hash = (hash ^ static_cast<uint64_t>(data)) * 1099511628211ull;
            for (ssize_t i = 0; i < n; ++i)
                hash = (hash ^ static_cast<unsigned char>(buf[size_t(i)])) * 1099511628211ull;
            at = data + n;
        }
        if (fd >= 0) ::close(fd);
        out += " #" + std::to_string(hash);
    }
    for (const auto& x : xattrsAt(path)) out += " " + x.first + "=" + x.second;
    out += " acl";
    for (uint64_t w : aclAt(path, "system.posix_acl_access")) out += " " + std::to_string(w);
    return out;
}

// How the destination's file system answers an item's ACLs and extended attributes, asked again
// as the engine asks it (its helper, the part before the data and the one after it) on a new node
// of the item's type in probeDir, beside the destination on its file system.
enum class Refusal {
    Lasting,  // every part refused as a rerun would be again: no such attribute kept, or refused to root
    Passing,  // a part refused for a cause that may pass (an invalid ACL, a value too large, ...)
    None,     // nothing refused here: the job met a refusal this cannot tell
};
Refusal refusalOf(const std::string& probeDir, const FuzzExpectedItem& e) {
    auto helper = HbACL::Helper::getInstance(HbACL::Helper::ACL_TYPE_POSIX);
    if (e.attributeBlob.empty() || helper->fromNetworkBuffer(e.attributeBlob.data(), e.attributeBlob.size(), 0) != 0)
        return Refusal::Passing;  // a blob that does not load fails the item as an I/O error does
    ::mkdir(probeDir.c_str(), 0700);
    const std::string probe = probeDir + "/probe";
    int made = -1;
    switch (e.type) {
    case RKM_DIR: made = ::mkdir(probe.c_str(), 0700); break;
    case RKM_LNK: made = ::symlink("target", probe.c_str()); break;
    case RKM_FIFO: made = ::mkfifo(probe.c_str(), 0600); break;
    default: {
        const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        made = fd >= 0 ? ::close(fd) : -1;
    }
    }
    if (made != 0) {
        fprintf(stderr, "the check cannot make its probe %s: %s\n", probe.c_str(), strerror(errno));
        abort();
    }
    const int dirFd = ::open(probeDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    Refusal how = Refusal::None;
    for (const bool postData : {false, true}) {
        if (postData && !helper->hasPostDataPart()) break;
        helper->setAt(dirFd, "probe", e.type == RKM_LNK, postData);
        const int err = helper->getLastErrno();
        if (err == 0) continue;
        const bool lasts = err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES;
        if (!lasts) how = Refusal::Passing;
        if (lasts && how == Refusal::None) how = Refusal::Lasting;
    }
    ::close(dirFd);
    if (::unlinkat(AT_FDCWD, probe.c_str(), e.type == RKM_DIR ? AT_REMOVEDIR : 0) != 0) {
        fprintf(stderr, "the check cannot remove its probe %s: %s\n", probe.c_str(), strerror(errno));
        abort();
    }
    return how;
}

// The readings of a results line: its status, and each name it may give. The engine writes
// "<status> <name><type> ", then for a status other than restored " [ <detail text>  <detail>  ] "
// (FsrBuildResultLine): the name as it is, blanks and all, but its line breaks (<CR>, <LF>); its
// type none, " ", " DATA", "  DATA", "  STUB" or " LOAD SCRIPT". A name that itself ends as a type
// does, or holds the detail's opening, reads more than one way: every reading is given. False for
// a line of no item (a frame line).
bool readResultLine(const std::string& line, int* status, std::vector<std::string>* names) {
    names->clear();
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 || blank > 9 || line.find_first_not_of("0123456789") != blank)
        return false;
    *status = atoi(line.substr(0, blank).c_str());
    const std::string rest = line.substr(blank + 1);
    std::vector<std::string> heads;
    if (*status == kStatusRestored) {
        if (rest.empty() || rest.back() != ' ') return false;
        heads.push_back(rest.substr(0, rest.size() - 1));
    } else {
        static const std::string opening = "  [ " + FsrCatalogueText(FSR_MSG_ID_RESULT_DETAIL) + "  ";
        if (rest.size() < 4 || rest.compare(rest.size() - 4, 4, "  ] ") != 0) return false;
        for (size_t at = rest.find(opening); at != std::string::npos; at = rest.find(opening, at + 1))
            heads.push_back(rest.substr(0, at));
    }
    static const char* const types[] = {" ", " DATA", "  DATA", "  STUB", " LOAD SCRIPT"};
    for (const std::string& head : heads) {
        names->push_back(head);
        for (const char* type : types) {
            const size_t n = strlen(type);
            if (head.size() > n && head.compare(head.size() - n, n, type) == 0)
                names->push_back(head.substr(0, head.size() - n));
        }
    }
    // A folder's name may end with its slash.
    for (size_t i = 0, n = names->size(); i < n; ++i)
        if ((*names)[i].size() > 1 && (*names)[i].back() == '/')
            names->push_back((*names)[i].substr(0, (*names)[i].size() - 1));
    return !names->empty();
}

// A name as a results line shows it: its line breaks as <CR> and <LF>.
std::string shownName(const std::string& name) { return restoreOutTranslate(name.c_str()); }

// Whether the check can read a shown name apart: the lexical path rule leaves it as it is (no
// backslash, no "." or ".." part, no doubled slash) and it is not past the names the check models.
bool judgeable(const std::string& name) {
    return name.size() >= 2 && name.size() <= kLongestName && normalName(name) == name &&
           name.find('\\') == std::string::npos;
}

std::string baseOf(const FuzzJobFolders& s, const std::string& root) {
    std::string base = root.empty() ? s.dest : root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string g_resultsFile;  // the results file of the job being checked

// Names the fault, then shows the job's results lines (the first ones), what it was judged by.
[[noreturn]] void fault(const char* target, const std::string& name, const std::string& what) {
    fprintf(stderr, "%s: %s: %s\n", target, name.c_str(), what.c_str());
    std::ifstream in(g_resultsFile);
    std::string line;
    for (int n = 0; n < 40 && std::getline(in, line); ++n) fprintf(stderr, "  results: %s\n", line.c_str());
    abort();
}

// Whether name is one of the expected ones or a folder above one.
bool givenOrAbove(const std::map<std::string, FuzzExpectedItem>& expected, const std::string& name) {
    if (name.empty()) return false;
    if (expected.count(name)) return true;
    auto it = expected.lower_bound(name + "/");
    return it != expected.end() && it->first.compare(0, name.size() + 1, name + "/") == 0;
}

}  // namespace

std::map<std::string, FuzzExpectedItem> FuzzExpectedItems(const std::string& path, uint64_t from, bool byArchiveFile) {
    std::string file;
    if (!readWhole(path, file)) return {};
    const std::vector<Record> records = readRecords(file, from);
    Model model;
    if (!byArchiveFile) {
        if (!model.read(records)) return {};
        return model.expected();
    }
    // Each archive file's records make its own items, in the order of the archive files' first records.
    std::vector<std::vector<Record>> dealt;
    std::map<uint32_t, size_t> slot;
    for (const Record& r : records) {
        auto at = slot.emplace(r.archiveFileId, dealt.size()).first;
        if (at->second == dealt.size()) dealt.emplace_back();
        dealt[at->second].push_back(r);
    }
    for (const std::vector<Record>& own : dealt)
        if (!model.read(own)) return {};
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
        // A damaged chunk: the job ends at the damage (its items held whole still take their names,
        // the open ones are cut), so only the last chunk's is modelled; after an earlier one, what
        // the engine reads is not known here.
        if (!whole && c + 1 < chunks.size()) return {};
    }
    Model model;
    for (const auto& m : byMember)
        for (const Record& r : m.second) model.m_noLinkGroups = model.m_noLinkGroups || r.type == PL_FS_PREHDR;
    for (const auto& m : byMember)
        if (!model.read(m.second)) return {};
    return model.expected();
}

std::map<std::string, FuzzExpectedItem> FuzzExpectedPiece(const std::string& path, uint32_t id, const std::string& name,
                                                          uint64_t uid, uint64_t gid) {
    std::string file;
    if (!readWhole(path, file)) return {};
    const std::vector<Record> records = readRecords(file, ARCHIVE_FILE_HEADER_SIZE);
    if (records.empty() || records[0].type != PL_FS_OPEN_AFILE || records[0].length < 12 ||
        load_be32(records[0].payload + 8) != id)
        return {};
    FuzzExpectedItem e;
    e.type = RKM_REG;
    e.perms = 0755;
    e.uid = uid;
    e.gid = gid;
    e.mtime = e.ctime = e.atime = UINT64_MAX;  // the restore's own
    e.whole = false;
    size_t i = 1;
    for (; i < records.size() && (records[i].type == PL_DATA || records[i].type == PL_HOLE); ++i) {
        const Record& r = records[i];
        if (r.archiveFileId != id || (r.type == PL_HOLE && r.length < 4)) return {};
        const uint64_t len = r.type == PL_DATA ? r.length : load_be32(r.payload);
        e.size += len;
        if (r.type == PL_DATA && r.length > 0)
            e.runs.emplace_back(std::string(reinterpret_cast<const char*>(r.payload), r.length), 0);
        else if (r.type == PL_HOLE && len > 0)
            e.runs.emplace_back(std::string(), len);
    }
    // At least one data record makes the file; the piece's end, then the close or nothing.
    if (i == 1 || records[1].type != PL_DATA) return {};
    if (i < records.size()) {
        if (records[i].type != PL_FS_EOF || records[i].archiveFileId != id) return {};
        if (i + 1 < records.size() && (records[i + 1].type != PL_FS_CLOSE_AFILE || i + 2 < records.size())) return {};
        e.whole = true;
    }
    return {{"/" + name, e}};
}

std::string FuzzChosenSourcePath(const std::map<std::string, FuzzExpectedItem>& expected, uint8_t choice) {
    if (choice == 0 || expected.empty()) return "/";
    auto it = expected.begin();
    std::advance(it, (choice - 1) % expected.size());
    return it->first;
}

std::map<std::string, FuzzNameState> FuzzNameStates(const std::map<std::string, FuzzExpectedItem>& expected,
                                                    const std::string& base) {
    std::map<std::string, FuzzNameState> out;
    for (const auto& kv : expected) {
        FuzzNameState& state = out[kv.first];
        struct stat st;
        const std::string path = base + kv.first;
        if (::lstat(path.c_str(), &st) != 0) continue;
        state.there = true;
        state.print = printOf(path, st);
        state.mtime = st.st_mtim.tv_sec;
        state.ctime = st.st_ctim.tv_sec;
    }
    return out;
}

void FuzzCheckReportedItems(const char* target, const FuzzJobFolders& s, const ControllerScript& script,
                            const std::map<std::string, FuzzExpectedItem>& expected, const std::string& root,
                            const std::map<std::string, FuzzNameState>* before, const FuzzOverwriteRule& rule,
                            const std::string& sourcePath) {
    if (expected.empty()) return;
    const std::string base = baseOf(s, root);
    // Every name's state first, before reading anything moves an access time.
    std::map<std::string, struct stat> now;
    for (const auto& kv : expected) {
        struct stat st;
        if (::lstat((base + kv.first).c_str(), &st) == 0) now[kv.first] = st;
    }
    // Whether a name (below the destination) is one the job asked for: at or below its source
    // path; above it: a folder the job makes for what it asked for, nothing it restores.
    const auto asked = [&sourcePath](const std::string& name) {
        return sourcePath == "/" || name == sourcePath ||
               (name.size() > sourcePath.size() && name.compare(0, sourcePath.size(), sourcePath) == 0 &&
                name[sourcePath.size()] == '/');
    };
    const auto aboveAsked = [&sourcePath](const std::string& name) {
        return sourcePath.size() > name.size() && sourcePath.compare(0, name.size(), name) == 0 &&
               sourcePath[name.size()] == '/';
    };
    // The expected names as results lines show them (line breaks written out).
    std::map<std::string, std::string> byShown;
    for (const auto& kv : expected) byShown[shownName(kv.first)] = kv.first;
    std::set<std::string> reported, attributesRefused, lined;
    std::map<std::string, int> statusOf;  // of the expected names one line alone gives
    const std::string results = s.state + "/jr/HB_JobResults/" + std::to_string(script.fleetNumber) + "/0/" +
                                std::to_string(script.jobId) + "/RestoreResults.txt";
    g_resultsFile = results;
    std::ifstream in(results);
    std::string line;
    std::vector<std::string> readings;
    while (std::getline(in, line)) {
        int status = 0;
        if (!readResultLine(line, &status, &readings)) continue;
        const bool restored = status == kStatusRestored || status == kStatusAttributesRefused;
        const bool succeeded = restored || status == 14 || status == 15 || status == 17;
        // A name restored must be one the stream gives, or a folder above one, and one the job
        // asked for (names the check cannot read apart aside); of the readings of the line, one.
        bool given = false, unreadable = false, inScope = false;
        std::set<std::string> names;
        for (const std::string& shown : readings) {
            if (shown == base) {
                given = true;
                inScope = inScope || sourcePath == "/";
                continue;
            }
            // An item named "/" whose destination name comes out empty is shown as "/": the
            // archive's own root, a folder above every name it gives.
            if (shown == "/" && expected.count("/")) {
                given = true;
                inScope = true;
                continue;
            }
            const bool below =
                shown.size() > base.size() && shown.compare(0, base.size(), base) == 0 && shown[base.size()] == '/';
            // An item the job did not ask for is named by its archived name: it has no other. So
            // may be an item skipped at a name the engine makes for itself.
            const bool engineSkip = status == kStatusSkipped && !FsrEngineNameIn(shown).empty();
            if (!below && status != kStatusNotAskedFor && !engineSkip) continue;
            std::string name = below ? shown.substr(base.size()) : shown;
            auto known = byShown.find(name);
            if (known != byShown.end()) name = known->second;
            lined.insert(name);
            if (givenOrAbove(expected, name)) given = true;
            if (!judgeable(name)) unreadable = true;
            if (asked(name) || !judgeable(name)) inScope = true;
            if (expected.count(name) && expected.at(name).held) names.insert(name);
        }
        if (restored && !given && !unreadable)
            fault(target, "\"" + line + "\"",
                  "the job reported it restored, but the archive gives no such name below " + base);
        if (succeeded && !inScope && sourcePath != "/")
            fault(target, "\"" + line + "\"",
                  "the job reported it restored, but its source path " + sourcePath + " does not cover it");
        if (names.size() != 1) continue;  // no expected name, or one the line does not tell apart
        const std::string& name = *names.begin();
        statusOf[name] = status;
        if (restored) (status == kStatusRestored ? reported : attributesRefused).insert(name);
    }
    // Which group each inode holding a changed or reported name belongs to.
    std::map<std::pair<dev_t, ino_t>, std::pair<std::string, std::string>> inodes;
    std::map<std::string, std::pair<dev_t, ino_t>> groupInode;
    for (const auto& kv : expected) {
        const std::string& name = kv.first;
        const FuzzExpectedItem& e = kv.second;
        if (!e.held) continue;
        const std::string path = base + name;
        const FuzzNameState was = before && before->count(name) ? before->at(name) : FuzzNameState();
        auto it = now.find(name);
        const bool there = it != now.end();
        if (aboveAsked(name)) {
            // A folder made for what was asked for, never restored as an item.
            if (statusOf.count(name) && statusOf[name] != kStatusNotAskedFor)
                fault(target, name,
                      "is above the job's source path (" + sourcePath + "), but its line has status " +
                          std::to_string(statusOf[name]));
            continue;
        }
        if (!asked(name)) {
            // Not asked for: decided at its header, before anything is made there; its line says so.
            if (there && !was.there)
                fault(target, name, "no source path of the job (" + sourcePath + ") covers it, but the job made it");
            if (statusOf.count(name) && statusOf[name] != kStatusNotAskedFor)
                fault(target, name,
                      "no source path of the job (" + sourcePath + ") covers it, but its line has status " +
                          std::to_string(statusOf[name]));
            // (A hard-link group's names outside it are neither written nor said: its names
            // inside take the group. An item whose end never came is held to no line, as one asked for is not.)
            if (e.group.empty() && e.whole && !rule.mayEndEarly && !lined.empty() && !lined.count(name))
                fault(target, name, "no source path of the job covers it, but no line says it was not asked for");
            continue;
        }
        const std::string engineName = FsrEngineNameIn(name);
        if (!engineName.empty()) {
            // A name the engine makes for its own work (a staged or aside name, ...) is no archived
            // item's: nothing is made there, and a job that reports its items says it skipped it.
            if (there && (!was.there || printOf(path, it->second) != was.print))
                fault(target, name,
                      "is at a name the restore makes for its own work (" + engineName +
                          "), but the job changed what is there");
            if (statusOf.count(name) && statusOf[name] != kStatusSkipped)
                fault(target, name,
                      "is at a name the restore makes for its own work (" + engineName + "), but its line has status " +
                          std::to_string(statusOf[name]));
            if (e.whole && !rule.mayEndEarly && !lined.empty() && !lined.count(name))
                fault(target, name,
                      "is at a name the restore makes for its own work (" + engineName +
                          "), but no line says it was skipped");
            continue;
        }
        // A whole item of a name that was free: a job that reports its items makes it, or its line
        // says why not (a job that refuses the archive file as a whole reports no item).
        if (!there && !was.there && e.whole && !rule.onlyExisting && !rule.mayEndEarly && !lined.empty() &&
            !lined.count(name))
            fault(target, name, "the archive has it whole, but the job neither made it nor gave it a results line");
        std::string why = there ? difference(path, it->second, e) : std::string("nothing there");
        // What the line of an item whose attributes could not be set says: all of it but those,
        // with its modification time a second early. Only an item with attributes to set.
        const bool carriesAttributes = !e.xattrs.empty() || !e.accessAcl.empty() || !e.defaultAcl.empty();
        if (!why.empty() && there && e.whole && carriesAttributes && attributesRefused.count(name)) {
            FuzzExpectedItem refused = e;
            refused.xattrs.clear();
            refused.accessAcl.clear();
            refused.defaultAcl.clear();
            // A refusal a rerun meets again keeps the archived time (a rerun would only keep it as
            // it stands); one that may pass makes the item older, so that a rerun finishes it.
            const Refusal how = refusalOf(s.root + "/probe", e);
            const bool early = comparableTime(e.mtime) && e.mtime > 0;
            if (how != Refusal::Lasting && early) refused.mtime = e.mtime - 1;
            std::string refusedWhy = difference(path, it->second, refused);
            if (!refusedWhy.empty() && how == Refusal::None && early) {
                refused.mtime = e.mtime;
                refusedWhy = difference(path, it->second, refused);
            }
            if (refusedWhy.empty())
                why.clear();
            else
                why += how == Refusal::Lasting   ? " (the destination refuses its attributes for good)"
                       : how == Refusal::Passing ? " (its attributes were refused for a cause that may pass)"
                                                 : "";
        }
        if (reported.count(name) && !why.empty())
            fault(target, name, "the job reported it restored, but it differs from the archive's item: " + why);
        if (e.type == RKM_DIR) continue;  // folders stay as made for the items below them
        const bool kept = there == was.there && (!there || printOf(path, it->second) == was.print);
        if (!kept && !why.empty())
            fault(target, name,
                  "holds neither what stood there before the job nor the archive's whole item (" + why + ")");
        if (!kept && was.there) {
            const bool older = e.mtime <= uint64_t(was.mtime) && e.ctime <= uint64_t(was.ctime);
            if (rule.keepAll || rule.keepNonStubs || (rule.keepUnlessNewer && older))
                fault(target, name, "the job's overwrite rule keeps what stood there, but it was replaced");
        }
        if (!kept && !was.there && rule.onlyExisting)
            fault(target, name, "the job restores only items that are there, but it made this one");
        if (!there || (kept && !reported.count(name)) || !why.empty()) continue;
        // A name of the archive's item: its inode is its group's, and no other item's.
        const std::string group = e.group.empty() ? "item " + name : e.group;
        const auto inode = std::make_pair(it->second.st_dev, it->second.st_ino);
        auto taken = inodes.find(inode);
        if (taken != inodes.end() && taken->second.first != group)
            fault(target, name, "is one inode with " + taken->second.second + ", another item of the archive");
        inodes[inode] = std::make_pair(group, name);
        auto same = groupInode.find(group);
        if (same != groupInode.end() && same->second != inode)
            fault(target, name, "is not one inode with the other names of its hard-link group");
        groupInode[group] = inode;
    }
}
