// fsr-gentree: makes the trees the demo, the end-to-end tests and the benchmark restore.
//
//   fsr-gentree sample DIR                       every item kind (see makeSample)
//   fsr-gentree small  DIR [--files N] [--size BYTES]   many small files, 100 per directory
//   fsr-gentree large  DIR [--files N] [--size BYTES]   a few large files
//   fsr-gentree sparse DIR [--files N] [--size BYTES]   sparse files: 1 MiB of data every 16 MiB
//   fsr-gentree empty  DIR [--files N]                  many empty files, 100 per directory
//   fsr-gentree deep   DIR [--files N] [--size BYTES]   a chain of N folders, each in the one
//                                                       before, with three small files in each
//
// DIR must be absolute and not exist yet; its parent must exist. Contents are pseudo-random (not
// compressible) and the same on every run. Times are fixed: modification times in the past and
// access times one day ahead, later than the change times, so that reading the tree (packing it,
// comparing it) leaves them as they are on a relatime mount. Items only root may make (devices,
// other owners) are left out otherwise, with a note. Counts and sizes are whole numbers within
// bounds, and a tree that would not fit the free space of its file system is refused before
// anything is made. --help prints the usage. Exit status 0 on success, 1 on a failure, 2 on wrong
// arguments.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#ifdef FSR_HAVE_LIBACL
#include <sys/acl.h>
#endif

namespace {

// Bounds of the arguments: a count or size past them is a typo, not a tree to make.
constexpr uint64_t kMaxFiles = 10000000;
constexpr uint64_t kMaxDepth = 300;  // folder names in one path stay well within PATH_MAX
constexpr uint64_t kMaxSize = 1ULL << 40;

const time_t kMtime = 1609502400;  // 2021-01-01 12:00:00 UTC
time_t g_atime = 0;                // one day after the run
uint64_t g_seed = 0x9e3779b97f4a7c15ULL;

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "fsr-gentree: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

void fill(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        g_seed ^= g_seed << 13;
        g_seed ^= g_seed >> 7;
        g_seed ^= g_seed << 17;
        p[i] = static_cast<unsigned char>(g_seed >> 24);
    }
}

void writeAt(int fd, uint64_t off, uint64_t len, const std::string& what) {
    static std::vector<unsigned char> buf(1 << 20);
    while (len > 0) {
        size_t n = len < buf.size() ? static_cast<size_t>(len) : buf.size();
        fill(buf.data(), n);
        ssize_t w = pwrite(fd, buf.data(), n, static_cast<off_t>(off));
        if (w != static_cast<ssize_t>(n)) die("write " + what);
        off += n;
        len -= n;
    }
}

void setTimes(const std::string& path) {
    struct timespec ts[2];
    ts[0].tv_sec = g_atime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = kMtime;
    ts[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) die("times of " + path);
}

void mkdirOrDie(const std::string& p, mode_t mode = 0755) {
    if (mkdir(p.c_str(), mode) != 0) die("mkdir " + p);
    if (chmod(p.c_str(), mode) != 0) die("chmod " + p);
}

// A regular file: `data` bytes at each of the offsets, size `size` (holes between).
void makeFile(const std::string& p, uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& data,
              mode_t mode = 0644) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) die("create " + p);
    for (const auto& d : data) writeAt(fd, d.first, d.second, p);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) die("truncate " + p);
    if (fchmod(fd, mode) != 0) die("chmod " + p);
    close(fd);
}

void makeText(const std::string& p, const std::string& text, mode_t mode = 0644) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) die("create " + p);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write " + p);
    if (fchmod(fd, mode) != 0) die("chmod " + p);
    close(fd);
}

void setXattr(const std::string& p, const char* name, const std::string& value) {
    if (lsetxattr(p.c_str(), name, value.data(), value.size(), 0) != 0) die("extended attribute on " + p);
}

#ifdef FSR_HAVE_LIBACL
void setAcl(const std::string& p, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    if (!acl) die(std::string("ACL text ") + text);
    if (acl_set_file(p.c_str(), type, acl) != 0) die("ACL on " + p);
    acl_free(acl);
}
#endif

// A socket node bound at p (bound through its directory, so a long tree path does not matter).
void makeSocket(const std::string& dir, const std::string& name) {
    int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || chdir(dir.c_str()) != 0) die("chdir " + dir);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) die("socket");
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", name.c_str());
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) die("bind " + dir + "/" + name);
    close(s);
    if (fchdir(dfd) != 0) die("chdir back");
    close(dfd);
}

// Every path made, so that times are set last, deepest first (a directory's times after its
// entries are in place).
std::vector<std::string> g_made;

std::string add(const std::string& p) {
    g_made.push_back(p);
    return p;
}

void makeSample(const std::string& root) {
    const bool root_user = geteuid() == 0;
    mkdirOrDie(add(root));
    const std::string r = root + "/";
    mkdirOrDie(add(r + "docs"), 0750);
    makeText(add(r + "docs/readme.txt"), "A small text file.\n");
    makeText(add(r + "docs/empty"), "");
    makeText(add(r + "docs/script.sh"), "#!/bin/sh\necho restored\n", 0755);
    makeText(add(r + "docs/setid"), "set-id bits\n", 06750);
    mkdirOrDie(add(r + "shared"), 01777);
    makeText(add(r + "shared/private"), "only the owner\n", 0600);

    mkdirOrDie(add(r + "data"));
    makeFile(add(r + "data/large.bin"), 5u << 20, {{0, 5u << 20}});
    makeFile(add(r + "data/odd-size.bin"), 100003, {{0, 100003}});
    // Sparse: data at the start, in the middle and at the end; and a file that is one hole.
    makeFile(add(r + "data/sparse.img"), 64u << 20, {{0, 4096}, {10u << 20, 1u << 20}, {(64u << 20) - 8192, 8192}});
    makeFile(add(r + "data/hole-only.img"), 16u << 20, {});
    makeFile(add(r + "data/hole-at-end.img"), 8u << 20, {{0, 65536}});

    // Hard links: a pair across directories and a group of three.
    mkdirOrDie(add(r + "links"));
    makeText(add(r + "links/pair-a"), "two names, one file\n");
    if (link((r + "links/pair-a").c_str(), (r + "docs/pair-b").c_str()) != 0) die("link pair-b");
    add(r + "docs/pair-b");
    makeFile(add(r + "links/trio-1"), 70000, {{0, 70000}});
    for (const char* n : {"links/trio-2", "links/trio-3"}) {
        if (link((r + "links/trio-1").c_str(), (r + n).c_str()) != 0) die(std::string("link ") + n);
        add(r + n);
    }
    // Symbolic links: relative, absolute, dangling, to a directory, to a link.
    struct {
        const char* target;
        const char* name;
    } syms[] = {
        {"../docs/readme.txt", "links/to-readme"},
        {"/etc/hostname", "links/absolute"},
        {"does/not/exist", "links/dangling"},
        {"../data", "links/to-dir"},
        {"to-readme", "links/to-link"},
    };
    for (const auto& s : syms) {
        if (symlink(s.target, (r + s.name).c_str()) != 0) die(std::string("symlink ") + s.name);
        add(r + s.name);
    }

    // Special files.
    mkdirOrDie(add(r + "special"));
    if (mkfifo((r + "special/fifo").c_str(), 0640) != 0) die("mkfifo");
    add(r + "special/fifo");
    makeSocket(r + "special", "socket");
    add(r + "special/socket");
    if (root_user) {
        if (mknod((r + "special/chardev").c_str(), S_IFCHR | 0620, makedev(1, 3)) != 0) die("mknod chardev");
        add(r + "special/chardev");
        if (mknod((r + "special/blockdev").c_str(), S_IFBLK | 0660, makedev(7, 200)) != 0) die("mknod blockdev");
        add(r + "special/blockdev");
    } else {
        fprintf(stderr, "fsr-gentree: note: not root, so no device nodes and no foreign owners\n");
    }

    // Owners, ACLs and extended attributes.
    mkdirOrDie(add(r + "meta"));
    makeText(add(r + "meta/owned"), "owned by someone else\n", 0640);
    if (root_user && lchown((r + "meta/owned").c_str(), 1234, 2345) != 0) die("chown owned");
    makeText(add(r + "meta/xattrs"), "with extended attributes\n");
    setXattr(r + "meta/xattrs", "user.comment", "restored exactly");
    setXattr(r + "meta/xattrs", "user.binary", std::string("\0\x01\xff\n", 4));
    makeText(add(r + "meta/acl-file"), "with an access ACL\n", 0640);
    mkdirOrDie(add(r + "meta/acl-dir"), 0750);
#ifdef FSR_HAVE_LIBACL
    setAcl(r + "meta/acl-file", ACL_TYPE_ACCESS, "u::rw-,u:1234:rw-,g::r--,g:2345:r--,m::rw-,o::---");
    setAcl(r + "meta/acl-dir", ACL_TYPE_ACCESS, "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---");
    setAcl(r + "meta/acl-dir", ACL_TYPE_DEFAULT, "u::rwx,u:1234:rwx,g::r-x,m::rwx,o::---");
#else
    fprintf(stderr, "fsr-gentree: note: built without libacl, so no ACLs\n");
#endif
    makeText(add(r + "meta/acl-dir/inherits"), "inherits the folder's default ACL\n");

    // Odd names.
    mkdirOrDie(add(r + "names"));
    for (const char* n : {"with space", "new\nline", "tab\there",
                          "\xc3\xbcnic\xc3\xb6"
                          "de-\xe5\x90\x8d\xe5\x89\x8d",
                          "-leading-dash", "back\\slash", "quote\"s", ".hidden", "semi;colon*star?"}) {
        makeText(add(r + "names/" + n), std::string("name: ") + n + "\n");
    }

    // A path longer than 1024 bytes: nested directories of 200-byte names.
    std::string deep = r + "deep";
    mkdirOrDie(add(deep));
    for (int i = 0; i < 6; ++i) {
        std::string seg(200, static_cast<char>('a' + i));
        deep += "/" + seg;
        mkdirOrDie(add(deep));
    }
    makeText(add(deep + "/file-at-the-bottom"), "more than 1024 bytes of path above me\n");
}

// Many small files: 100 per directory, sizes from 1 byte to 2*size, one byte of data each at least.
// `files` files at root, a hundred to a folder ("d0", "d1", ...); makeOne(dir, i) makes the i-th.
template <typename MakeOne>
void makeInFoldersOfAHundred(const std::string& root, uint64_t files, MakeOne makeOne) {
    mkdirOrDie(add(root));
    std::string dir;
    for (uint64_t i = 0; i < files; ++i) {
        if (i % 100 == 0) {
            dir = root + "/d" + std::to_string(i / 100);
            mkdirOrDie(add(dir));
        }
        makeOne(dir, i);
    }
}

void makeSmall(const std::string& root, uint64_t files, uint64_t size) {
    makeInFoldersOfAHundred(root, files, [size](const std::string& dir, uint64_t i) {
        uint64_t len = 1 + (g_seed % (2 * size));
        makeFile(add(dir + "/f" + std::to_string(i)), len, {{0, len}});
    });
}

void makeEmpty(const std::string& root, uint64_t files) {
    makeInFoldersOfAHundred(
        root, files, [](const std::string& dir, uint64_t i) { makeFile(add(dir + "/e" + std::to_string(i)), 0, {}); });
}

void makeDeep(const std::string& root, uint64_t depth, uint64_t size) {
    mkdirOrDie(add(root));
    std::string dir = root;
    for (uint64_t i = 0; i < depth; ++i) {
        dir += "/level" + std::to_string(i);
        mkdirOrDie(add(dir));
        for (int f = 0; f < 3; ++f) {
            uint64_t len = 1 + (g_seed % (2 * size));
            makeFile(add(dir + "/f" + std::to_string(f)), len, {{0, len}});
        }
    }
}

void makeLarge(const std::string& root, uint64_t files, uint64_t size) {
    mkdirOrDie(add(root));
    for (uint64_t i = 0; i < files; ++i) makeFile(add(root + "/large" + std::to_string(i)), size, {{0, size}});
}

void makeSparse(const std::string& root, uint64_t files, uint64_t size) {
    mkdirOrDie(add(root));
    const uint64_t stride = 16u << 20, chunk = 1u << 20;
    for (uint64_t i = 0; i < files; ++i) {
        std::vector<std::pair<uint64_t, uint64_t>> data;
        for (uint64_t off = 0; off + chunk <= size; off += stride) data.push_back({off, chunk});
        makeFile(add(root + "/sparse" + std::to_string(i)), size, data);
    }
}

int usage(bool help = false) {
    fprintf(help ? stdout : stderr,
            "usage: fsr-gentree sample DIR\n"
            "       fsr-gentree small|large|sparse|empty|deep DIR [--files N] [--size BYTES]\n"
            "DIR: an absolute path that does not exist yet, in a folder that does\n"
            "--files: 1 to %llu (deep: 1 to %llu folders); --size: 1 to %llu bytes; the tree must fit\n"
            "the free space of DIR's file system\n",
            static_cast<unsigned long long>(kMaxFiles), static_cast<unsigned long long>(kMaxDepth),
            static_cast<unsigned long long>(kMaxSize));
    return help ? 0 : 2;
}

// A whole number from 1 to max, digits only (no sign: "-5" is no count).
bool number(const char* s, uint64_t max, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    if (!*s || s[strspn(s, "0123456789")] != '\0') return false;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || !end || *end || end == s || v == 0 || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return usage(true);
    if (argc < 3) return usage();
    const std::string kind = argv[1], root = argv[2];
    static const char* const kKinds[] = {"sample", "small", "large", "sparse", "empty", "deep"};
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
        fprintf(stderr, "fsr-gentree: no tree kind \"%s\": give sample, small, large, sparse, empty or deep\n",
                kind.c_str());
        return 2;
    }
    uint64_t files = 0, size = 0;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--files" || a == "--size") && i + 1 < argc) {
            const char* v = argv[++i];
            const uint64_t max = a == "--size" ? kMaxSize : kind == "deep" ? kMaxDepth : kMaxFiles;
            if (!number(v, max, a == "--files" ? &files : &size)) {
                fprintf(stderr, "fsr-gentree: %s %s: give a whole number from 1 to %llu\n", a.c_str(), v,
                        static_cast<unsigned long long>(max));
                return 2;
            }
        } else {
            return usage();
        }
    }
    if (root.empty() || root[0] != '/') {
        fprintf(stderr, "fsr-gentree: DIR must be an absolute path (in a folder that exists)\n");
        return 2;
    }
    // What the tree's data take, against what its file system has free: a tree that cannot fit
    // is refused before anything is written, instead of filling the disk.
    if (kind != "sample") {
        const uint64_t n = files ? files : kind == "large" ? 4 : kind == "sparse" ? 8 : kind == "deep" ? 100 : 10000;
        const uint64_t each = size ? size : (kind == "large" || kind == "sparse") ? (256u << 20) : 4096;
        const long double need = kind == "empty"    ? 0.0L
                                 : kind == "deep"   ? 3.0L * n * each
                                 : kind == "sparse" ? static_cast<long double>(n) * ((each >> 24) + 1) * (1u << 20)
                                                    : static_cast<long double>(n) * each;
        const std::string parent = root.substr(0, std::max<size_t>(1, root.find_last_of('/')));
        struct statvfs vfs;
        if (::statvfs(parent.c_str(), &vfs) == 0 &&
            need > static_cast<long double>(vfs.f_bavail) * static_cast<long double>(vfs.f_frsize)) {
            fprintf(stderr, "fsr-gentree: the tree needs about %.0Lf bytes; %s has %llu bytes free\n", need,
                    parent.c_str(), static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize);
            return 2;
        }
    }
    g_atime = time(nullptr) + 86400;
    umask(0);
    if (kind == "sample") {
        makeSample(root);
    } else if (kind == "small") {
        makeSmall(root, files ? files : 10000, size ? size : 4096);
    } else if (kind == "large") {
        makeLarge(root, files ? files : 4, size ? size : (256u << 20));
    } else if (kind == "sparse") {
        makeSparse(root, files ? files : 8, size ? size : (256u << 20));
    } else if (kind == "empty") {
        makeEmpty(root, files ? files : 10000);
    } else if (kind == "deep") {
        makeDeep(root, files ? files : 100, size ? size : 4096);
    } else {
        return usage();
    }
    for (auto it = g_made.rbegin(); it != g_made.rend(); ++it) setTimes(*it);
    printf("%s tree at %s: %zu items\n", kind.c_str(), root.c_str(), g_made.size());
    return 0;
}
