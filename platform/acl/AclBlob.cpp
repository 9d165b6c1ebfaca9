/*
 * Converts an item's POSIX ACLs and extended attributes between the file system, an AclBlob object
 * and a big-endian byte form. On the sending side collect() fills the object from an open
 * descriptor and encode() lays it out as counted sections; on the receiving side decode() rebuilds
 * the object from those bytes. The two OptHeader methods do the same with the fixed prefix in
 * front. collect() and decode() reset the object first and fill it as they go, so its contents
 * count only after they answer true.
 */
#include "acl/AclBlob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

#include "ByteOrder.h"

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

namespace {

constexpr char MAGIC[4] = {'F', 'A', 'C', 'L'};
// Both names serve twice: as the attributes read when libacl is absent, and in every build as the
// names collect() leaves out of the plain attributes.
const char* const ACL_ACCESS_XATTR = "system.posix_acl_access";
const char* const ACL_DEFAULT_XATTR = "system.posix_acl_default";

void putU32(std::vector<unsigned char>& out, uint32_t v) {
    unsigned char b[4];
    store_be32(b, v);
    out.insert(out.end(), b, b + 4);
}

// Must match the read order in decode(): kind, name length, name, value length, value. An ACL of 5
// entries has an empty name and a 40-byte value, so its section takes 4 + 4 + 0 + 4 + 40 = 52
// bytes.
void putSection(std::vector<unsigned char>& out, uint32_t kind, const std::string& name, const void* value,
                size_t len) {
    putU32(out, kind);
    putU32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    putU32(out, static_cast<uint32_t>(len));
    auto* p = static_cast<const unsigned char*>(value);
    out.insert(out.end(), p, p + len);
}

std::vector<unsigned char> encodeEntries(const std::vector<AclBlob::Entry>& entries) {
    // Eight bytes per entry. For example {TAG_USER, 6, 1000} becomes 00 02 00 06 00 00 03 E8.
    std::vector<unsigned char> v(entries.size() * 8);
    for (size_t i = 0; i < entries.size(); ++i) {
        store_be16(&v[i * 8], entries[i].tag);
        store_be16(&v[i * 8 + 2], entries[i].perm);
        store_be32(&v[i * 8 + 4], entries[i].id);
    }
    return v;
}

// Following this link reaches the open inode itself, even after a rename, and works for an O_PATH
// descriptor, which the fgetxattr family refuses with EBADF.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

#ifdef FSR_HAVE_LIBACL
// -1 with errno on failure; 0 when the file system has no ACLs or the item none of this type.
int readAcl(const std::string& path, acl_type_t type, std::vector<AclBlob::Entry>* out) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return (errno == ENOTSUP || errno == ENODATA) ? 0 : -1;
    acl_entry_t entry;
    for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        acl_permset_t perms;
        acl_get_tag_type(entry, &tag);
        acl_get_permset(entry, &perms);
        AclBlob::Entry e;
        switch (tag) {
        case ACL_USER_OBJ: e.tag = AclBlob::TAG_USER_OBJ; break;
        case ACL_USER: e.tag = AclBlob::TAG_USER; break;
        case ACL_GROUP_OBJ: e.tag = AclBlob::TAG_GROUP_OBJ; break;
        case ACL_GROUP: e.tag = AclBlob::TAG_GROUP; break;
        case ACL_MASK: e.tag = AclBlob::TAG_MASK; break;
        default: e.tag = AclBlob::TAG_OTHER; break;
        }
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // The qualifier is a copy allocated by libacl, released here with acl_free; its type,
            // uid_t or gid_t, depends on the tag.
            void* q = acl_get_qualifier(entry);
            if (q) {
                e.id = (tag == ACL_USER) ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
                acl_free(q);
            }
        }
        // acl_get_perm answers -1 on error, so comparing with 1 keeps an error from counting as a
        // granted permission. Read and write give 4 | 2 = 6.
        e.perm = static_cast<uint16_t>((acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) |
                                       (acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
                                       (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0));
        out->push_back(e);
    }
    acl_free(acl);
    return 0;
}
#else
// Without libacl the kernel's attribute is read directly: a little-endian u32 version (2), then
// entries of {u16 tag, u16 perm, u32 id}, little-endian; the tag values are the ones above.
int readAcl(const std::string& path, const char* attr, std::vector<AclBlob::Entry>* out) {
    ssize_t n = getxattr(path.c_str(), attr, nullptr, 0);
    if (n < 0) return (errno == ENOTSUP || errno == ENODATA) ? 0 : -1;
    std::vector<unsigned char> raw(static_cast<size_t>(n));
    n = getxattr(path.c_str(), attr, raw.data(), raw.size());
    if (n < 4) return n < 0 ? -1 : 0;
    // Entries start after the 4-byte version. An attribute of 44 bytes yields five, at offsets 4,
    // 12, 20, 28 and 36.
    for (size_t off = 4; off + 8 <= static_cast<size_t>(n); off += 8) {
        AclBlob::Entry e;
        e.tag = load_le16(&raw[off]);
        e.perm = load_le16(&raw[off + 2]);
        uint32_t id = load_le32(&raw[off + 4]);
        // The kernel stores an all-ones id for tags without a qualifier; turning it into 0 gives
        // the same entries as the libacl reader.
        e.id = (e.tag == AclBlob::TAG_USER || e.tag == AclBlob::TAG_GROUP) ? id : 0;
        out->push_back(e);
    }
    return 0;
}
#endif

}  // namespace

bool AclBlob::IsExtended(const std::vector<Entry>& entries) {
    for (const auto& e : entries)
        if (e.tag == TAG_USER || e.tag == TAG_GROUP || e.tag == TAG_MASK) return true;
    return false;
}

std::vector<unsigned char> AclBlob::encode() const {
    std::vector<unsigned char> out(MAGIC, MAGIC + 4);
    putU32(out, VERSION);
    // decode() reads exactly this many sections, so the sum must agree with the putSection calls
    // below. An access ACL and two attributes give 3.
    putU32(out, static_cast<uint32_t>((hasAccess ? 1 : 0) + (hasDefault ? 1 : 0) + xattrs.size()));
    if (hasAccess) {
        auto v = encodeEntries(access);
        putSection(out, SECTION_ACCESS, std::string(), v.data(), v.size());
    }
    if (hasDefault) {
        auto v = encodeEntries(defaults);
        putSection(out, SECTION_DEFAULT, std::string(), v.data(), v.size());
    }
    for (const auto& x : xattrs) putSection(out, SECTION_XATTR, x.name, x.value.data(), x.value.size());
    return out;
}

std::vector<unsigned char> AclBlob::encodeOptHeader() const {
    std::vector<unsigned char> blob = encode();
    // The zero fill supplies the reserved bytes 8 to 15. The length stored in the prefix counts
    // the blob alone: a 64-byte blob makes an 80-byte payload that says 64.
    std::vector<unsigned char> out(OPT_HEADER_PREFIX_SIZE + blob.size(), 0);
    store_be32(out.data(), OPT_HEADER_KIND_ACL);
    store_be32(out.data() + 4, static_cast<uint32_t>(blob.size()));
    memcpy(out.data() + OPT_HEADER_PREFIX_SIZE, blob.data(), blob.size());
    return out;
}

bool AclBlob::decode(const void* blob, size_t len, std::string* error) {
    *this = AclBlob();
    auto* p = static_cast<const unsigned char*>(blob);
    // Twelve bytes hold the magic, version and section count, so the fixed fields can be read
    // without further checks. A blob of just these with count 0 decodes to an empty object.
    if (len < 12 || memcmp(p, MAGIC, 4) != 0) {
        *error = "ACL blob has no magic";
        return false;
    }
    if (load_be32(p + 4) != VERSION) {
        *error = "ACL blob version " + std::to_string(load_be32(p + 4)) + " is not known";
        return false;
    }
    uint32_t sections = load_be32(p + 8);
    size_t pos = 12;
    for (uint32_t s = 0; s < sections; ++s) {
        // pos never exceeds len, so this subtraction cannot wrap. Lengths from the blob are
        // compared with what remains, not added to pos, which could overflow. A huge section count
        // simply ends here once the bytes run out.
        if (len - pos < 8) {
            *error = "ACL blob section " + std::to_string(s) + " is truncated";
            return false;
        }
        uint32_t kind = load_be32(p + pos);
        uint32_t nameLen = load_be32(p + pos + 4);
        pos += 8;
        // The second test relies on the first having passed. With 10 bytes left and a name of 7,
        // only 3 remain for the 4-byte value length, so the section is refused.
        if (len - pos < nameLen || len - pos - nameLen < 4) {
            *error = "ACL blob section " + std::to_string(s) + " name runs past the blob";
            return false;
        }
        std::string name(reinterpret_cast<const char*>(p + pos), nameLen);
        pos += nameLen;
        uint32_t valueLen = load_be32(p + pos);
        pos += 4;
        if (len - pos < valueLen) {
            *error = "ACL blob section " + std::to_string(s) + " value runs past the blob";
            return false;
        }
        const unsigned char* value = p + pos;
        // Moved on before the kind is examined, so a skipped section still leaves pos at the next
        // one.
        pos += valueLen;
        if (kind == SECTION_ACCESS || kind == SECTION_DEFAULT) {
            if (valueLen % 8 != 0) {
                *error = "ACL blob section " + std::to_string(s) + " is not whole ACL entries";
                return false;
            }
            // A repeated section of the same kind appends its entries to the earlier ones. An
            // empty value still sets the flag.
            std::vector<Entry>& entries = (kind == SECTION_ACCESS) ? access : defaults;
            (kind == SECTION_ACCESS ? hasAccess : hasDefault) = true;
            for (uint32_t off = 0; off < valueLen; off += 8)
                entries.push_back(
                    Entry{load_be16(value + off), load_be16(value + off + 2), load_be32(value + off + 4)});
        } else if (kind == SECTION_XATTR) {
            xattrs.push_back(Xattr{name, std::string(reinterpret_cast<const char*>(value), valueLen)});
        }
        // Unknown kinds are skipped, so a newer writer's additions do not break this reader.
    }
    return true;
}

bool AclBlob::decodeOptHeader(const void* payload, size_t len, std::string* error) {
    // Fails before decode() resets anything, so here the object keeps its former contents.
    if (len < OPT_HEADER_PREFIX_SIZE) {
        *error = "optional header shorter than its prefix";
        return false;
    }
    return decode(static_cast<const unsigned char*>(payload) + OPT_HEADER_PREFIX_SIZE, len - OPT_HEADER_PREFIX_SIZE,
                  error);
}

bool AclBlob::collect(int fd, bool isDir, std::string* error) {
    *this = AclBlob();
    const std::string path = procPath(fd);
#ifdef FSR_HAVE_LIBACL
    int r = readAcl(path, ACL_TYPE_ACCESS, &access);
#else
    int r = readAcl(path, ACL_ACCESS_XATTR, &access);
#endif
    if (r < 0) {
        *error = std::string("cannot read access ACL: ") + strerror(errno);
        return false;
    }
    // libacl answers with a three-entry ACL made from the mode bits when the item has none of its
    // own, so having entries is not enough to carry it.
    hasAccess = IsExtended(access);
    if (!hasAccess) access.clear();
    if (isDir) {
#ifdef FSR_HAVE_LIBACL
        r = readAcl(path, ACL_TYPE_DEFAULT, &defaults);
#else
        r = readAcl(path, ACL_DEFAULT_XATTR, &defaults);
#endif
        if (r < 0) {
            *error = std::string("cannot read default ACL: ") + strerror(errno);
            return false;
        }
        // No IsExtended test here: a default ACL has no counterpart in the folder's mode bits, so
        // even a plain one must be carried.
        hasDefault = !defaults.empty();
    }
    ssize_t n = listxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
        // The ACLs read above are kept; only the attribute list stays empty.
        if (errno == ENOTSUP) return true;
        *error = std::string("cannot list extended attributes: ") + strerror(errno);
        return false;
    }
    // The extra NUL guarantees that building a string from the last name stops inside the buffer.
    std::vector<char> names(static_cast<size_t>(n) + 1, '\0');
    n = listxattr(path.c_str(), names.data(), static_cast<size_t>(n));
    if (n < 0) {
        *error = std::string("cannot list extended attributes: ") + strerror(errno);
        return false;
    }
    // The list is a run of NUL-terminated names. "user.a" and "user.bc" fill 7 + 8 = 15 bytes, so
    // off goes 0, 7, 15 and the loop ends.
    for (size_t off = 0; off < static_cast<size_t>(n);) {
        std::string name(&names[off]);
        off += name.size() + 1;
        if (name.empty() || name == ACL_ACCESS_XATTR || name == ACL_DEFAULT_XATTR) continue;
        ssize_t v = getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (v < 0) continue;  // gone meanwhile, or not readable by us: nothing to carry
        std::string value(static_cast<size_t>(v), '\0');
        v = getxattr(path.c_str(), name.c_str(), &value[0], value.size());
        if (v < 0) continue;
        // The value may have shrunk since its size was asked; this drops the unused tail.
        value.resize(static_cast<size_t>(v));
        xattrs.push_back(Xattr{name, value});
    }
    // The kernel promises no order for names; sorting makes equal attribute sets encode to equal
    // bytes and compare equal.
    std::sort(xattrs.begin(), xattrs.end(), [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
    return true;
}
