/*
 * Reads two directory trees into maps keyed by relative path, then goes through the union of the
 * names and records one difference for each aspect that does not match. The walk gathers metadata,
 * link targets, extended attributes and ACLs of both trees first; file contents are read later,
 * during the comparison, so the access times compared were taken before that reading. Hard links
 * come last, since they can be judged only once the names of both trees are known. A walk that
 * fails ends the comparison with an error and no differences.
 */
#include "TreeCompare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

namespace {

// What the walk records of one path. A field that does not apply or whose aspect is skipped stays
// empty in both trees, so comparing it later finds them equal.
struct Item {
    struct stat st;
    std::string link;
    std::map<std::string, std::string> xattrs;
    std::string aclAccess, aclDefault;
};

using Tree = std::map<std::string, Item>;

// The root itself has the relative name ".", which must not become part of the path.
std::string join(const std::string& root, const std::string& rel) { return rel == "." ? root : root + "/" + rel; }

// Opens an item without moving its access time where the kernel allows it (owner or root), so
// that comparing a tree twice sees the same times.
int openKeepingAtime(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_NOATIME);
    // The kernel refuses O_NOATIME with EPERM to a caller who is neither the owner nor privileged;
    // the second attempt reads the item anyway, at the price of its access time. Other errors are
    // returned at once, with errno still set.
    if (fd < 0 && errno == EPERM) fd = open(path.c_str(), flags);
    return fd;
}

// Entries must have the form the walk gives its names: relative, with no slash at either end.
bool selected(const std::string& rel, const TreeCompareOptions& opt) {
    if (opt.only.empty()) return true;
    for (const auto& o : opt.only) {
        if (rel == o) return true;
        // The slash check keeps the match to whole path components: with "a/b" selected, "a/b/c"
        // matches, but "a/bc" does not, as its character at index 3 is 'c'.
        if (rel.size() > o.size() && rel.compare(0, o.size(), o) == 0 && rel[o.size()] == '/') return true;
    }
    return false;
}

// An ancestor of a selected path: walked, but not compared.
bool onTheWay(const std::string& rel, const TreeCompareOptions& opt) {
    if (rel == ".") return true;
    // The reverse of the test in selected: here the selected path is the longer one. With "a/b/c"
    // selected, "a" and "a/b" are on the way and "a/x" is not.
    for (const auto& o : opt.only)
        if (o.size() > rel.size() && o.compare(0, rel.size(), rel) == 0 && o[rel.size()] == '/') return true;
    return false;
}

std::map<std::string, std::string> readXattrs(const std::string& path, std::string* error) {
    std::map<std::string, std::string> out;
    // A call with no buffer asks for the size needed. The l forms read the attributes of a
    // symbolic link itself, not of its target.
    ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
        // A file system without extended attributes counts as having none. Another failure sets
        // the error but does not stop the walk, so a result can carry both an error and
        // differences.
        if (errno != ENOTSUP) *error = "cannot list extended attributes of " + path + ": " + strerror(errno);
        return out;
    }
    std::string names(static_cast<size_t>(n), '\0');
    n = llistxattr(path.c_str(), &names[0], names.size());
    if (n < 0) return out;
    names.resize(static_cast<size_t>(n));
    // The list is a run of names that each end in a zero byte, so p moves on by the name's length
    // plus one.
    for (size_t p = 0; p < names.size();) {
        std::string name = names.c_str() + p;
        p += name.size() + 1;
        if (name.empty()) continue;
#ifdef FSR_HAVE_LIBACL
        // Compared as ACLs, readably.
        if (name.compare(0, 17, "system.posix_acl_") == 0) continue;
#endif
        ssize_t len = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        std::string value(len > 0 ? static_cast<size_t>(len) : 0, '\0');
        if (len > 0) len = lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
        if (len >= 0) value.resize(static_cast<size_t>(len));
        out[name] = value;
    }
    return out;
}

#ifdef FSR_HAVE_LIBACL
std::string aclText(const std::string& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return "";
    // A default ACL that is empty, or an access ACL that only mirrors the mode, reads as "".
    std::string out;
    // acl_equiv_mode gives 0 when the mode bits alone can express the ACL. Such an ACL is left out
    // because the mode aspect covers it already.
    if (acl_entries(acl) > 0 && (type == ACL_TYPE_DEFAULT || acl_equiv_mode(acl, nullptr) != 0)) {
        // Numeric ids keep the text independent of the user and group names known on this host.
        // The text is allocated by the library and needs its own acl_free.
        char* t = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        if (t) {
            out = t;
            acl_free(t);
        }
    }
    acl_free(acl);
    return out;
}
#endif

// Adds rel and what lies below it to the tree, depth first. False means that an item could not be
// examined or a directory not read; it passes up through the recursion and ends the whole walk.
bool walk(const std::string& root, const std::string& rel, const TreeCompareOptions& opt,
          const std::set<std::string>& skip, Tree* tree, std::string* error) {
    const std::string path = join(root, rel);
    Item item;
    // This comes before the selection test because the file type is needed to decide on
    // descending, so an unselected sibling that cannot be examined fails the walk too.
    if (lstat(path.c_str(), &item.st) != 0) {
        *error = "cannot stat " + PrintablePath(path) + ": " + strerror(errno);
        return false;
    }
    const bool keep = selected(rel, opt);
    if (keep) {
        if (S_ISLNK(item.st.st_mode)) {
            // readlink adds no terminating zero, so the target's length is taken from its return
            // value.
            std::vector<char> buf(static_cast<size_t>(item.st.st_size) + 2);
            ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
            if (n >= 0) item.link.assign(buf.data(), static_cast<size_t>(n));
        }
        if (!skip.count("xattr")) item.xattrs = readXattrs(path, error);
#ifdef FSR_HAVE_LIBACL
        // acl_get_file follows symbolic links, so for a link it would give the ACL of the target.
        if (!skip.count("acl") && !S_ISLNK(item.st.st_mode)) {
            item.aclAccess = aclText(path, ACL_TYPE_ACCESS);
            if (S_ISDIR(item.st.st_mode)) item.aclDefault = aclText(path, ACL_TYPE_DEFAULT);
        }
#endif
        (*tree)[rel] = item;
    }
    // An unselected directory is entered only when a selected path lies below it; other unselected
    // branches are cut off here.
    if (!S_ISDIR(item.st.st_mode) || !(keep || onTheWay(rel, opt))) return true;
    // O_NOFOLLOW makes the open fail if the directory has been replaced by a symbolic link since
    // lstat, so the walk does not leave the tree through it.
    const int dfd = openKeepingAtime(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = dfd < 0 ? nullptr : fdopendir(dfd);
    if (!d) {
        if (dfd >= 0) close(dfd);
        *error = "cannot read directory " + PrintablePath(path) + ": " + strerror(errno);
        return false;
    }
    // The names are collected and the directory closed before descending, so one directory is open
    // at a time however deep the tree is. closedir also closes dfd, which fdopendir took over.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the walk, and the item it fails on first,
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        if (!walk(root, rel == "." ? n : rel + "/" + n, opt, skip, tree, error)) return false;
    return true;
}

const char* typeName(mode_t m) {
    switch (m & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symbolic link";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    default: return "unknown";
    }
}

std::string num(unsigned long long v) { return std::to_string(v); }

// The leading zero is added by hand, since std::oct does not write one: mode bits 755 in octal
// give "0755".
std::string octal(unsigned v) {
    std::ostringstream o;
    o << "0" << std::oct << v;
    return o.str();
}

// Two read buffers for the whole comparison: made once, never zero-filled (only what read()
// returned is looked at), so a tree of many small files costs no allocation and no page faults per file.
struct ReadBuffers {
    static constexpr size_t kSize = 1 << 20;
    std::unique_ptr<char[]> a{new char[kSize]}, b{new char[kSize]};
};

// Where the next data of an open file begins at or after off: its size (or beyond) when only a
// hole follows, off itself when the file system cannot tell.
off_t nextData(int fd, off_t off) {
    off_t d = lseek(fd, off, SEEK_DATA);
    if (d >= 0) return d;
    // ENXIO means that no data follows off. The largest offset stands for this, so that the other
    // file's offset wins when the caller takes the smaller of the two.
    return errno == ENXIO ? std::numeric_limits<off_t>::max() : off;
}

// First differing offset of two regular files of the same size, or -1 when equal; -2 when one
// cannot be read. A range that is a hole in both reads as zeros in both, so it is not read. Opened
// without blocking: what was a file when the trees were walked may be a FIFO by now.
long long firstDifference(const std::string& a, const std::string& b, ReadBuffers* buf) {
    int fa = openKeepingAtime(a, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int fb = openKeepingAtime(b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    long long result = -1;
    if (fa < 0 || fb < 0) result = -2;
    char* const ba = buf->a.get();
    char* const bb = buf->b.get();
    long long off = 0;
    while (result == -1) {
        // The smaller offset is the first place where either file has data. If one has data from 4
        // MiB and the other from 10 MiB, reading starts at 4 MiB, because the hole must be checked
        // against real bytes. When neither has data left, the rest is equal.
        const off_t data = std::min(nextData(fa, off), nextData(fb, off));
        if (data == std::numeric_limits<off_t>::max()) break;
        off = data;
        ssize_t na = pread(fa, ba, ReadBuffers::kSize, off);
        // The second read asks for just the number of bytes the first one got, so both buffers
        // cover the same range.
        ssize_t nb = na < 0 ? 0 : pread(fb, bb, static_cast<size_t>(na), off);
        if (na < 0 || nb < 0) {
            result = -2;
            break;
        }
        if (nb != na || memcmp(ba, bb, static_cast<size_t>(na)) != 0) {
            ssize_t i = 0;
            while (i < na && i < nb && ba[i] == bb[i]) ++i;
            // off is where this chunk starts and i the first unequal byte in it: a chunk at
            // 1048576 that differs at index 5 gives 1048581.
            result = off + i;
            break;
        }
        if (na == 0) break;
        off += na;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return result;
}

// Values may hold arbitrary bytes, so they are escaped like paths.
std::string xattrText(const std::map<std::string, std::string>& x) {
    std::string out;
    for (const auto& kv : x) {
        if (!out.empty()) out += ", ";
        out += kv.first + "=" + PrintablePath(kv.second);
    }
    return out.empty() ? "none" : out;
}

// Names of the tree per file (device, inode), for regular files and other non-directories.
std::map<std::pair<dev_t, ino_t>, std::set<std::string>> linkGroups(const Tree& t) {
    // The device is part of the key because inode numbers are unique only within one file system.
    // A group can hold fewer names than the link count says, when the others lie outside the tree
    // or were not selected.
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> g;
    for (const auto& kv : t)
        if (!S_ISDIR(kv.second.st.st_mode) && kv.second.st.st_nlink > 1)
            g[{kv.second.st.st_dev, kv.second.st.st_ino}].insert(kv.first);
    return g;
}

std::string setText(const std::set<std::string>& s) {
    std::string out;
    for (const auto& p : s) out += (out.empty() ? "" : " ") + PrintablePath(p);
    return "{" + out + "}";
}

}  // namespace

const std::set<std::string>& TreeCompareAspects() {
    // These strings must match the ones CompareTrees passes to diff and looks up in skip.
    static const std::set<std::string> a = {"presence", "type", "mode", "owner",     "content", "blocks", "mtime",
                                            "atime",    "link", "rdev", "hardlinks", "acl",     "xattr",  "linktime"};
    return a;
}

std::string PrintablePath(const std::string& p) {
    std::string out;
    // The unsigned type matters: as negative values, bytes from 0x80 up would pass the test for
    // control characters. As it is they are copied unchanged, which keeps UTF-8 names readable.
    for (unsigned char c : p) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else {
                out += "\\x";
                // One digit for each half of the byte: 0x1b gives 1 and 11, written as \x1b.
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TreeCompareResult CompareTrees(const std::string& source, const std::string& restored, const TreeCompareOptions& opt) {
    TreeCompareResult res;
    Tree src, dst;
    ReadBuffers buffers;
    const auto& skip = opt.skip;
    if (!walk(source, ".", opt, skip, &src, &res.error)) return res;
    if (!walk(restored, ".", opt, skip, &dst, &res.error)) return res;
    // Skipped aspects are dropped here, so the checks below need not test for them, except where
    // that saves work such as reading contents.
    auto diff = [&](const std::string& path, const char* aspect, const std::string& a, const std::string& b) {
        if (!skip.count(aspect)) res.differences.push_back({path, aspect, a, b});
    };

    // The union of both name sets, so that items missing from either side are found; being a set,
    // it also fixes the order of the report.
    std::set<std::string> all;
    for (const auto& kv : src) all.insert(kv.first);
    for (const auto& kv : dst) all.insert(kv.first);
    for (const auto& rel : all) {
        ++res.items;
        auto s = src.find(rel), d = dst.find(rel);
        if (d == dst.end()) {
            diff(rel, "presence", typeName(s->second.st.st_mode), "missing");
            // The remaining checks need the item from both trees, so the loop moves on even when
            // the presence aspect is skipped.
            continue;
        }
        if (s == src.end()) {
            diff(rel, "presence", "missing", typeName(d->second.st.st_mode));
            continue;
        }
        const struct stat& a = s->second.st;
        const struct stat& b = d->second.st;
        if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) {
            diff(rel, "type", typeName(a.st_mode), typeName(b.st_mode));
            // Later checks look at the type of the source item alone and rely on both being of the
            // same type.
            continue;
        }
        if (!S_ISLNK(a.st_mode) && (a.st_mode & 07777) != (b.st_mode & 07777))
            diff(rel, "mode", octal(a.st_mode & 07777), octal(b.st_mode & 07777));
        if (a.st_uid != b.st_uid || a.st_gid != b.st_gid)
            diff(rel, "owner", num(a.st_uid) + ":" + num(a.st_gid), num(b.st_uid) + ":" + num(b.st_gid));
        // Times of symbolic links are an aspect of their own: not every restore sets them.
        const char* mtimeAspect = S_ISLNK(a.st_mode) ? "linktime" : "mtime";
        const char* atimeAspect = S_ISLNK(a.st_mode) ? "linktime" : "atime";
        // Only whole seconds are compared; a difference in the nanoseconds is not reported.
        if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
            diff(rel, mtimeAspect, num(static_cast<unsigned long long>(a.st_mtim.tv_sec)),
                 num(static_cast<unsigned long long>(b.st_mtim.tv_sec)));
        if (a.st_atim.tv_sec != b.st_atim.tv_sec)
            diff(rel, atimeAspect, num(static_cast<unsigned long long>(a.st_atim.tv_sec)),
                 num(static_cast<unsigned long long>(b.st_atim.tv_sec)));
        if (S_ISREG(a.st_mode)) {
            // Files of different sizes are reported without being read, and firstDifference relies
            // on equal sizes.
            if (a.st_size != b.st_size) {
                diff(rel, "content", "size " + num(static_cast<unsigned long long>(a.st_size)),
                     "size " + num(static_cast<unsigned long long>(b.st_size)));
            } else if (!skip.count("content")) {
                long long off = firstDifference(join(source, rel), join(restored, rel), &buffers);
                if (off == -2)
                    diff(rel, "content", "", "unreadable");
                else if (off >= 0)
                    diff(rel, "content", "", "differs at byte " + num(static_cast<unsigned long long>(off)));
            }
            // A restored file may hold one block more than its source: the file system's own
            // bookkeeping (an extent index block on ext4) when free space is fragmented, as it is
            // on a busy machine. A filled hole shows as far more.
            const blkcnt_t bookkeeping = b.st_blksize / 512;
            // st_blocks counts units of 512 bytes, so a block size of 4096 allows 8 more: with 16
            // in the source, 24 pass and 32 are reported. A restored file with fewer blocks than
            // its source passes.
            if (b.st_blocks > a.st_blocks + bookkeeping)
                diff(rel, "blocks", num(static_cast<unsigned long long>(a.st_blocks)) + " blocks",
                     num(static_cast<unsigned long long>(b.st_blocks)) + " blocks");
        }
        if (S_ISLNK(a.st_mode) && s->second.link != d->second.link)
            diff(rel, "link", PrintablePath(s->second.link), PrintablePath(d->second.link));
        if ((S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) && a.st_rdev != b.st_rdev)
            diff(rel, "rdev", num(major(a.st_rdev)) + "," + num(minor(a.st_rdev)),
                 num(major(b.st_rdev)) + "," + num(minor(b.st_rdev)));
        if (s->second.aclAccess != d->second.aclAccess)
            diff(rel, "acl", "access " + s->second.aclAccess, "access " + d->second.aclAccess);
        if (s->second.aclDefault != d->second.aclDefault)
            diff(rel, "acl", "default " + s->second.aclDefault, "default " + d->second.aclDefault);
        if (s->second.xattrs != d->second.xattrs)
            diff(rel, "xattr", xattrText(s->second.xattrs), xattrText(d->second.xattrs));
    }

    if (!skip.count("hardlinks")) {
        auto sg = linkGroups(src), dg = linkGroups(dst);
        for (const auto& g : sg) {
            if (g.second.size() < 2) continue;  // the other names are outside the tree
            std::set<std::string> restoredGroup;
            bool split = false;
            // Inode 0 stands for no restored name found yet.
            std::pair<dev_t, ino_t> key{0, 0};
            for (const auto& p : g.second) {
                auto d = dst.find(p);
                if (d == dst.end()) continue;  // reported as missing above
                std::pair<dev_t, ino_t> k{d->second.st.st_dev, d->second.st.st_ino};
                if (key.second == 0)
                    key = k;
                else if (k != key)
                    split = true;
            }
            if (key.second != 0) {
                auto it = dg.find(key);
                if (it != dg.end()) restoredGroup = it->second;
            }
            // Comparing whole sets also catches an extra name: a source group {a b} restored as {a
            // b d} differs although a and b still share a file.
            if (split || restoredGroup != g.second)
                diff(*g.second.begin(), "hardlinks", setText(g.second),
                     split ? "names on separate files" : setText(restoredGroup));
        }
        // The other direction: restored names that share a file although no source group consists
        // of the same names.
        for (const auto& g : dg) {
            if (g.second.size() < 2) continue;
            bool known = false;
            for (const auto& sgp : sg) known = known || sgp.second == g.second;
            if (!known) {
                // Reported already when the names came from one source group.
                bool fromSource = false;
                // The group's first name decides: if it belongs to a source group, the loop above
                // has dealt with that group.
                for (const auto& sgp : sg) fromSource = fromSource || sgp.second.count(*g.second.begin());
                if (!fromSource) diff(*g.second.begin(), "hardlinks", "separate files", setText(g.second));
            }
        }
    }
    return res;
}
