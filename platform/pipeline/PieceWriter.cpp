/*
 * Copies one database piece from a plain file into a new archive file with a one-entry index, then
 * enters it in the store's table. The work runs as a chain guarded by ok: the first step that
 * fails stops the later ones, and the common exit reports the failure text or, without one, errno.
 * Publishing comes last, so a failed write never reaches the table.
 */
#include "pipeline/PieceWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PipelineBuffer.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/ArchiveFormat.h"

namespace {
bool failWith(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}
}  // namespace

bool WriteDatabasePiece(const PieceOptions& opt, const DatabasePiece& piece, std::string* why) {
    std::string name = piece.name;
    if (name.empty()) {
        // "/backup/db1/orders.dat" gives "orders.dat"; a path ending in a slash gives an empty
        // name, which the next check refuses.
        const size_t slash = piece.file.find_last_of('/');
        name = slash == std::string::npos ? piece.file : piece.file.substr(slash + 1);
    }
    if (name.empty() || name.find_first_of("\t\r\n") != std::string::npos)
        return failWith(why, "a piece's table name may not be empty or hold a tab or line break");
    // The upper limit makes each read fit one record, so the data loop never has to split a
    // buffer.
    if (opt.dataBufferSize == 0 || opt.dataBufferSize > ARCHIVE_MAX_PAYLOAD)
        return failWith(why, "bad data buffer size");
    int fd = ::open(piece.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWith(why, "cannot read " + piece.file + ": " + strerror(errno));

    // Written under temporary names, named once whole and entered in the table.
    ArchiveNewFiles made(opt.store, opt.archiveFileId);
    ArchiveFileWriter file;
    ArchiveIndexWriter index;
    bool ok = true;
    // Without replace, either the archive file or its index being there is enough to refuse. A
    // successful access() reports no error, so errno is set by hand for the message built below.
    for (const std::string& existing :
         {ArchiveFilePath(opt.store, opt.archiveFileId), ArchiveIndexPath(opt.store, opt.archiveFileId)})
        if (!opt.replace && ::access(existing.c_str(), F_OK) == 0) {
            ok = false;
            errno = EEXIST;
        }
    std::string failure;
    if (ok && !made.claim(&failure)) ok = false;
    ok = ok && file.createOn(made.filePartFd(), opt.archiveFileId) &&
         index.createOn(made.indexPartFd(), opt.archiveFileId);
    if (!ok && failure.empty()) failure = std::string("cannot create the archive file: ") + strerror(errno);
    // The offset is taken before anything is appended, so the index entry points at the open
    // record that comes next; the other way round it would point behind it.
    if (ok)
        ok = index.add(file.offset(), "/" + name) &&
             file.appendOpenArchiveFile(opt.archiveFileId, opt.fleetId, opt.storagePolicy);
    for (size_t i = 0; ok && i < piece.leading.size(); ++i) {
        const PieceRecord& r = piece.leading[i];
        // The size is checked before it is narrowed to 32 bits.
        ok = r.payload.size() <= ARCHIVE_MAX_PAYLOAD &&
             file.append(r.type, r.payload.data(), static_cast<uint32_t>(r.payload.size()));
    }
    std::vector<unsigned char> buf(opt.dataBufferSize);
    while (ok) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = "cannot read " + piece.file + ": " + strerror(errno);
            ok = false;
            break;
        }
        // End of the input. With 65536-byte buffers a 150000-byte piece normally gives records of
        // 65536, 65536 and 18928 bytes; an empty piece gives no data record at all, just the
        // end-of-file record below.
        if (n == 0) break;
        ok = file.append(PL_DATA, buf.data(), static_cast<uint32_t>(n));
    }
    ::close(fd);
    if (ok) {
        file.countItem();
        ok = file.append(PL_FS_EOF, nullptr, 0) && file.finish() && index.finish();
    }
    if (!ok)
        return failWith(why,
                        failure.empty() ? std::string("cannot write the archive file: ") + strerror(errno) : failure);
    ArchiveFileTableRow row;
    row.number = opt.archiveFileId;
    row.storagePolicy = opt.storagePolicy;
    row.fleet = opt.fleetId;
    row.name = name;
    row.appId = opt.appId;
    row.backupKind = opt.backupKind;
    row.backupJobId = opt.backupJobId;
    row.listWord = opt.listWord;
    return made.publishAndEnter(opt.store, row, why);
}
