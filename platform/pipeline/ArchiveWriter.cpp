/*
 * Backs up directory trees into one archive file with its item index. Call begin(), then addTree()
 * for the trees, then finish(), which gives the files their final names and enters them in the
 * table. addTree() goes over a tree twice: collectLinks() gathers the names of multiply linked
 * files in m_linkNames, then walk() sends items to writeItem(). Trouble with a source goes to
 * unread() and the walk continues, but finish() refuses while m_stats.unread holds entries;
 * trouble writing the archive goes to fail() and stops the run.
 */
#include "pipeline/ArchiveWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteOrder.h"
#include "FsrFd.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "acl/AclBlob.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/IndexHeader.h"
#include "pipeline/RKFileHeaderOrder.h"

namespace {
// Opens a source item the way a backup agent reads: without moving its access time. The kernel
// allows O_NOATIME to the owner and to root only; anyone else reads it with a plain open.
int openSource(int dirfd, const char* name, int flags) {
    int fd = openat(dirfd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirfd, name, flags);
    return fd;
}

// Names of a directory in byte order, without "." and "..". The descriptor stays the caller's.
bool listDir(int dirfd, std::vector<std::string>* names) {
    // closedir() closes the descriptor it was given, so the stream gets a duplicate. The duplicate
    // shares its read position with dirfd, so a second listing of the same descriptor would start
    // at the end; collectLinks() and walk() each open the directory for themselves.
    int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* d = fdopendir(dup);
    if (!d) {
        close(dup);
        return false;
    }
    // readdir() returns null both at the end and on an error; a cleared errno tells them apart.
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    // Taken before closedir(), which may change errno. On an error the names read so far are still
    // sorted and handed over.
    bool ok = errno == 0;
    closedir(d);
    std::sort(names->begin(), names->end());
    return ok;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

}  // namespace

ArchiveWriter::ArchiveWriter(ArchiveWriterOptions options) : m_opt(std::move(options)) {
    // A buffer-full becomes one PL_DATA record, so it must fit in a payload; zero or an oversize
    // value falls back to 64 KiB.
    if (m_opt.dataBufferSize == 0 || m_opt.dataBufferSize > ARCHIVE_MAX_PAYLOAD) m_opt.dataBufferSize = 64 * 1024;
    m_buf.resize(m_opt.dataBufferSize);
}

bool ArchiveWriter::fail(const std::string& text) {
    // The first text is kept, as the cause; failures that follow from it do not overwrite it. The
    // false result lets callers return fail() directly.
    if (m_error.empty()) m_error = text;
    return false;
}

bool ArchiveWriter::begin() {
    const std::string file = ArchiveFilePath(m_opt.store, m_opt.archiveFileId);
    const std::string index = ArchiveIndexPath(m_opt.store, m_opt.archiveFileId);
    for (const std::string* existing : {&index, &file})
        if (!m_opt.replace && ::access(existing->c_str(), F_OK) == 0)
            return fail("archive file " + std::to_string(m_opt.archiveFileId) + " is already in the store (" +
                        *existing + "); it is not replaced");
    // Written under temporary names; finish() names them.
    m_new.reset(new ArchiveNewFiles(m_opt.store, m_opt.archiveFileId));
    std::string why;
    if (!m_new->claim(&why)) return fail(why);
    if (!m_file.createOn(m_new->filePartFd(), m_opt.archiveFileId, m_opt.formatVersion))
        return fail("cannot create " + m_new->filePart() + ": " + strerror(errno));
    // The older archive format comes with the older item index, as a store of that time has.
    const uint32_t indexVersion = m_opt.formatVersion == ARCHIVE_FORMAT_VERSION_UNCHECKED
                                      ? ARCHIVE_INDEX_VERSION_UNCHECKED
                                      : ARCHIVE_INDEX_VERSION;
    if (!m_index.createOn(m_new->indexPartFd(), m_opt.archiveFileId, indexVersion))
        return fail("cannot create " + m_new->indexPart() + ": " + strerror(errno));
    return true;
}

uint32_t NextFreeArchiveFileId(const std::string& store) {
    // Returns 0 when no number can be given: the store cannot be opened or the range is used up.
    // Gaps are not filled: afile_3.fsra and afile_7.fsri give 8, and an empty store gives 1. The
    // number is not reserved.
    DIR* d = ::opendir(store.c_str());
    if (!d) return 0;
    uint64_t highest = 0;
    while (struct dirent* e = ::readdir(d)) {
        unsigned long long id = 0;
        char tail[16] = {};
        // A temporary name of a pack cut short takes its id too: its leftovers are never another
        // file's.
        const std::string part = ARCHIVE_PART_SUFFIX;
        if (std::sscanf(e->d_name, "afile_%llu.%15s", &id, tail) == 2 &&
            (std::string(tail) == "fsra" || std::string(tail) == "fsri" || std::string(tail) == "fsra" + part ||
             std::string(tail) == "fsri" + part) &&
            id > highest)
            highest = id;
    }
    ::closedir(d);
    return highest >= 0xffffffffULL ? 0 : static_cast<uint32_t>(highest + 1);
}

bool ArchiveWriter::finish() {
    // A source that could not be read is not backed up: the archive file is not named or entered.
    if (!m_stats.unread.empty())
        return fail(std::to_string(m_stats.unread.size()) +
                    (m_stats.unread.size() == 1 ? " source item" : " source items") +
                    " could not be read; the archive file is not made");
    if (!m_file.finish()) return fail(std::string("cannot finish the archive file: ") + strerror(errno));
    if (!m_index.finish()) return fail(std::string("cannot finish the item index: ") + strerror(errno));
    ArchiveFileTableRow row;
    row.number = m_opt.archiveFileId;
    row.name = "afile_" + std::to_string(m_opt.archiveFileId);
    row.appId = m_opt.appId;
    row.backupJobId = m_opt.backupJobId;
    std::string why;
    // Named first, entered last: a pack cut in between leaves a whole file that afiles.tab does
    // not name (a restore leaves it alone and says so), never an entry whose files are missing.
    if (!m_new || !m_new->publishAndEnter(m_opt.store, row, &why)) return fail(why);
    return true;
}

bool ArchiveWriter::addTree(const std::string& rootArg) {
    std::string root = rootArg;
    if (root.empty()) return fail("empty tree path");
    if (root[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return fail(std::string("getcwd: ") + strerror(errno));
        root = joinPath(cwd, root);
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The root is opened through its parent so that every item is reached the same way.
    std::string parent = root.substr(0, root.rfind('/'));
    // For "/srv/data/" the parent is "/srv" and the name "data"; for "/etc" the parent comes out
    // empty and becomes "/". Parts such as ".." are kept as written.
    std::string name = root.substr(root.rfind('/') + 1);
    if (parent.empty()) parent = "/";
    if (name.empty()) name = ".";  // the tree is "/" itself
    FsrFd pfd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pfd.fd < 0) return fail("cannot open " + parent + ": " + strerror(errno));
    // First pass: the names of every multiply linked file, so its carrier item lists them all.
    struct stat st;
    if (fstatat(pfd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("cannot examine " + root + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) {
        FsrFd dfd(openSource(pfd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dfd.fd < 0) return fail("cannot open " + root + ": " + strerror(errno));
        // The result is not needed: walk() lists the same directories again and records what it
        // cannot read.
        collectLinks(dfd.fd, root);
    } else if (st.st_nlink > 1) {
        m_linkNames[{uint64_t(st.st_dev), uint64_t(st.st_ino)}].push_back(root);
    }
    return walk(pfd.fd, name, root);
}

bool ArchiveWriter::collectLinks(int dirfd, const std::string& path) {
    std::vector<std::string> names;
    if (!listDir(dirfd, &names)) return false;
    for (const auto& n : names) {
        struct stat st;
        if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string child = joinPath(path, n);
        // Directories are tested first because their link count is often above one without any
        // hard link.
        if (S_ISDIR(st.st_mode)) {
            FsrFd cfd(openSource(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (cfd.fd >= 0) collectLinks(cfd.fd, child);
        } else if (st.st_nlink > 1) {
            // Inode numbers repeat between file systems, so the device is part of the key.
            m_linkNames[{uint64_t(st.st_dev), uint64_t(st.st_ino)}].push_back(child);
        }
    }
    return true;
}

bool ArchiveWriter::walk(int parentfd, const std::string& name, const std::string& path) {
    // False means the archive or its index could not be written and ends the whole run; a source
    // that cannot be read is noted and true returned, so its siblings still get their turn.
    struct stat st;
    if (fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        unread(path + ": " + strerror(errno) + ", not archived");
        return true;
    }
    // The directory's own item goes ahead of its contents, so a reader meets parents before
    // children.
    if (!writeItem(parentfd, name, path, st)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    FsrFd dfd(openSource(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.fd < 0) {
        unread(path + ": cannot open directory: " + strerror(errno));
        return true;
    }
    std::vector<std::string> names;
    if (!listDir(dfd.fd, &names)) unread(path + ": directory read incomplete: " + strerror(errno));
    for (const auto& n : names)
        if (!walk(dfd.fd, n, joinPath(path, n))) return false;
    return true;
}

bool ArchiveWriter::writeHeader(const std::string& name, const struct stat& st, uint32_t flags, uint64_t xflags,
                                uint64_t size) {
    RKFileHeader h;
    h.clearAll();
    h.h_nlink = static_cast<uint32_t>(st.st_nlink);
    h.h_mode = st.st_mode;
    h.h_uid = st.st_uid;
    h.h_gid = st.st_gid;
    h.h_dev = static_cast<uint32_t>(st.st_dev);
    h.h_xflags = xflags;
    // Given by the caller: a link's target length, or 0 for directories and devices, whatever
    // st_size says.
    h.h_size = size;
    h.h_mtime = static_cast<uint64_t>(st.st_mtime);
    h.h_ctime = static_cast<uint64_t>(st.st_ctime);
    // A 64-bit inode number takes two fields: 0x100000002 is stored as 1 and 2.
    h.h_inode_hi = static_cast<uint32_t>(uint64_t(st.st_ino) >> 32);
    h.h_inode_lo = static_cast<uint32_t>(st.st_ino);
    h.h_flags = flags;
    h.h_rdev = static_cast<uint32_t>(st.st_rdev);
    h.h_atime = static_cast<uint32_t>(st.st_atime);
    h.h_ostype = ARCHIVE_OSTYPE_UNIX;
    // The name is cut to leave room for a terminator, which h_namesize counts: "/etc/hosts" has 10
    // bytes and gives 11.
    size_t n = std::min(name.size(), sizeof h.h_filename - 1);
    memcpy(h.h_filename, name.data(), n);
    h.h_namesize = static_cast<uint32_t>(n + 1);
    RKFileHeader net;
    ConvertRKFileHeaderByteOrder(&h, &net);
    if (!m_file.append(PL_FS_HDR, &net, sizeof net))
        return fail(std::string("cannot write the archive file: ") + strerror(errno));
    return true;
}

bool ArchiveWriter::writeHoles(uint64_t len) {
    while (len) {
        // The length is stored in four bytes, so a longer hole takes several records: 5 GiB
        // becomes 2, 2 and 1 GiB.
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(len, 0x80000000u));
        unsigned char p[4];
        store_be32(p, piece);
        if (!m_file.append(PL_HOLE, p, sizeof p))
            return fail(std::string("cannot write the archive file: ") + strerror(errno));
        len -= piece;
        m_stats.holeBytes += piece;
    }
    return true;
}

bool ArchiveWriter::writeFileData(int fd, uint64_t size, const std::string& path) {
    // On success the data and hole records add up to exactly size, the figure in the header, even
    // if the file grows or shrinks meanwhile. A 100 KiB file with data at 0 to 4 KiB and 64 to 68
    // KiB gives data 4, hole 60, data 4 and hole 32.
    uint64_t pos = 0;
    while (pos < size) {
        // The next data segment; without hole support the whole rest is data.
        off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        uint64_t dataStart = (data < 0) ? (errno == ENXIO ? size : pos) : uint64_t(data);
        if (dataStart > size) dataStart = size;
        if (dataStart > pos) {
            if (!writeHoles(dataStart - pos)) return false;
            pos = dataStart;
            if (pos >= size) break;
        }
        off_t hole = lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
        uint64_t dataEnd = (hole < 0) ? size : std::min<uint64_t>(uint64_t(hole), size);
        // Covers a file that changes between the two seeks: without it a turn could pass with pos
        // unmoved.
        if (dataEnd <= pos) dataEnd = size;
        while (pos < dataEnd) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(dataEnd - pos, m_buf.size()));
            // A short read is fine: it makes a smaller record and the loop asks for the rest.
            // pread() takes its own offset, so the seeks above do not disturb it.
            ssize_t got = pread(fd, m_buf.data(), want, static_cast<off_t>(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // The file shrank or cannot be read: the rest goes as a hole so the item keeps
                // the size its header announced.
                unread(path + ": read short at offset " + std::to_string(pos) +
                       (got < 0 ? std::string(": ") + strerror(errno) : std::string()));
                return writeHoles(size - pos);
            }
            if (!m_file.append(PL_DATA, m_buf.data(), static_cast<uint32_t>(got)))
                return fail(std::string("cannot write the archive file: ") + strerror(errno));
            pos += static_cast<uint64_t>(got);
            m_stats.dataBytes += static_cast<uint64_t>(got);
        }
    }
    return true;
}

bool ArchiveWriter::writeItem(int parentfd, const std::string& name, const std::string& path, const struct stat& st) {
    // Puts out one item as header, link names, ACLs, real path, data and end record, leaving out
    // what does not apply. The steps that can skip the item, opening it and reading a link, come
    // before the first append, so a skipped item leaves no half-written records.
    const InodeKey key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    // A file with one name in the tree is an ordinary item, whatever its link count.
    auto names = m_linkNames.find(key);
    const bool linked =
        !S_ISDIR(st.st_mode) && st.st_nlink > 1 && names != m_linkNames.end() && names->second.size() > 1;
    if (linked) {
        auto done = m_linkWritten.find(key);
        // A later name of a group already written: the carrier listed it and the index points
        // it at the carrier.
        if (done != m_linkWritten.end()) return true;
    }
    // Regular files are read through an ordinary descriptor; everything else through O_PATH,
    // which never opens a device or blocks on a FIFO.
    FsrFd fd(S_ISREG(st.st_mode) ? openSource(parentfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                 : openat(parentfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        unread(path + ": cannot open: " + strerror(errno) + ", not archived");
        return true;
    }
    AclBlob acl;
    if (m_opt.withAcls && !S_ISLNK(st.st_mode)) {
        std::string why;
        if (!acl.collect(fd.fd, S_ISDIR(st.st_mode), &why)) {
            warn(path + ": " + why);
            acl = AclBlob();
        }
    }
    // Taken before the header is appended: this is where the index entries will point.
    const uint64_t offset = m_file.offset();
    const bool longPath = path.size() >= ARCHIVE_LONG_PATH_LIMIT;
    std::string headerName = path;
    // The group's device and inode make the name: device 2049 and inode 131 end it in "2049.131".
    if (linked) {
        headerName =
            std::string(ARCHIVE_HARDLINK_CARRIER_PREFIX) + std::to_string(key.first) + "." + std::to_string(key.second);
    } else if (longPath) {
        // The header gets the leading directories, up to the last slash within the limit, and the
        // whole path follows in an index header. The path is absolute, so a slash is found; if it
        // is the first character, the header says "/".
        size_t cut = path.rfind('/', ARCHIVE_LONG_PATH_LIMIT - 1);
        headerName = path.substr(0, cut == 0 ? 1 : cut);
    }
    // A linked item needs no long-path mark, as its names are written in full in their own
    // records.
    uint32_t flags = (longPath && !linked) ? RKF_LONG_PATH : 0;
    uint64_t xflags = acl.empty() ? 0 : RKXF_PORTABLE_ACL;

    std::string target;
    uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
        size = uint64_t(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        // st_size can be 0 for links in /proc and the target may have changed since, hence the
        // extra room. readlinkat() adds no terminator, so n sets the length.
        std::vector<char> t(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 4097);
        ssize_t n = readlinkat(parentfd, name.c_str(), t.data(), t.size());
        if (n < 0) {
            unread(path + ": cannot read link: " + strerror(errno) + ", not archived");
            return true;
        }
        target.assign(t.data(), static_cast<size_t>(n));
        size = target.size();
    }
    if (!writeHeader(headerName, st, flags, xflags, size)) return false;
    if (linked) {
        // One record per name, with its terminator, which is how ArchiveItemNamesAt() reads them
        // back.
        for (const auto& member : m_linkNames[key]) {
            std::string payload = member;
            payload.push_back('\0');
            if (!m_file.append(PL_FS_OPT_HDR2, payload.data(), static_cast<uint32_t>(payload.size())))
                return fail(std::string("cannot write the archive file: ") + strerror(errno));
        }
    }
    if (!acl.empty()) {
        std::vector<unsigned char> opt = acl.encodeOptHeader();
        if (!m_file.append(PL_FS_OPT_HDR, opt.data(), static_cast<uint32_t>(opt.size())))
            return fail(std::string("cannot write the archive file: ") + strerror(errno));
    }
    if (flags & RKF_LONG_PATH) {
        std::vector<unsigned char> idx = EncodeIndexHeader({{INDEX_META_REAL_PATH, path}}, false);
        if (!m_file.append(PL_FS_INDEX_HDR, idx.data(), static_cast<uint32_t>(idx.size())))
            return fail(std::string("cannot write the archive file: ") + strerror(errno));
    }
    if (S_ISREG(st.st_mode)) {
        if (!writeFileData(fd.fd, size, path)) return false;
    } else if (S_ISLNK(st.st_mode) && !target.empty()) {
        if (!m_file.append(PL_DATA, target.data(), static_cast<uint32_t>(target.size())))
            return fail(std::string("cannot write the archive file: ") + strerror(errno));
    }
    // Also ends items without data, such as directories and devices, which consist of header
    // records and this one.
    if (!m_file.append(PL_FS_EOF, nullptr, 0))
        return fail(std::string("cannot write the archive file: ") + strerror(errno));
    m_file.countItem();
    ++m_stats.items;
    if (linked) {
        m_linkWritten[key] = offset;
        // Every name of the group found in the trees points at the carrier.
        for (const auto& member : m_linkNames[key])
            if (!m_index.add(offset, member)) return fail("cannot write the item index");
        // A group of three names counts as one item and three names.
        m_stats.names += m_linkNames[key].size();
        return true;
    }
    if (!m_index.add(offset, path)) return fail("cannot write the item index");
    ++m_stats.names;
    return true;
}
