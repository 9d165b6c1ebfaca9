// The ACL blob: an item's POSIX ACLs and extended attributes as they travel in its optional header
// (PL_FS_OPT_HDR).
//
// Optional-header payload:
//     0  16 bytes  prefix: u32 kind (1 = ACL blob), u32 blob length, 8 bytes 0. Readers skip it.
//    16  the blob
//
// Blob, all integers big-endian:
//     0  char[4]  magic "FACL"
//     4  u32      blob version (1); a reader refuses other versions
//     8  u32      section count S
//    12  S sections, each: u32 kind, u32 name length N, N name bytes, u32 value length V, V bytes
//          kind 1  access ACL  (name empty)
//          kind 2  default ACL (name empty; directories only)
//          kind 3  extended attribute (name = attribute name, value = its bytes as stored)
//        An ACL value is V / 8 entries of {u16 tag, u16 permission bits (4 read, 2 write,
//        1 execute), u32 qualifier (user or group id for the USER and GROUP tags, else 0)}.
//        Tags: 0x01 owner, 0x02 named user, 0x04 owning group, 0x08 named group, 0x10 mask,
//        0x20 others.
//
// An access ACL is carried only when it says more than the mode bits (it has named entries or a
// mask). The kernel's own ACL attributes ("system.posix_acl_access", "system.posix_acl_default")
// are never carried as kind 3: they travel as kinds 1 and 2. Symbolic links carry no blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class AclBlob {
public:
    static constexpr uint32_t VERSION = 1;
    static constexpr size_t OPT_HEADER_PREFIX_SIZE = 16;
    static constexpr uint32_t OPT_HEADER_KIND_ACL = 1;

    enum Tag : uint16_t {
        TAG_USER_OBJ = 0x01,
        TAG_USER = 0x02,
        TAG_GROUP_OBJ = 0x04,
        TAG_GROUP = 0x08,
        TAG_MASK = 0x10,
        TAG_OTHER = 0x20,
    };
    enum Section : uint32_t { SECTION_ACCESS = 1, SECTION_DEFAULT = 2, SECTION_XATTR = 3 };

    struct Entry {
        uint16_t tag = 0;
        uint16_t perm = 0;
        uint32_t id = 0;
        bool operator==(const Entry& o) const { return tag == o.tag && perm == o.perm && id == o.id; }
        bool operator<(const Entry& o) const {
            return tag != o.tag ? tag < o.tag : id != o.id ? id < o.id : perm < o.perm;
        }
    };
    struct Xattr {
        std::string name;
        std::string value;
        bool operator==(const Xattr& o) const { return name == o.name && value == o.value; }
    };

    bool hasAccess = false;
    std::vector<Entry> access;
    bool hasDefault = false;
    std::vector<Entry> defaults;
    std::vector<Xattr> xattrs;

    bool empty() const { return !hasAccess && !hasDefault && xattrs.empty(); }

    // An ACL that names nobody and has no mask says nothing beyond the mode bits.
    static bool IsExtended(const std::vector<Entry>& entries);

    // The blob alone, and the whole optional-header payload (prefix + blob).
    std::vector<unsigned char> encode() const;
    std::vector<unsigned char> encodeOptHeader() const;

    // Fills *this from a blob of len bytes; false with a reason in *error on a wrong magic or
    // version, a length that runs past the blob, or an ACL value that is not whole entries.
    bool decode(const void* blob, size_t len, std::string* error);
    // The same from an optional-header payload (skips the prefix).
    bool decodeOptHeader(const void* payload, size_t len, std::string* error);

    // Reads the ACLs and extended attributes of the item open as fd (an O_PATH descriptor is
    // enough). isDir asks for the default ACL too. False with a reason on a read failure other
    // than "not supported here".
    bool collect(int fd, bool isDir, std::string* error);
};
