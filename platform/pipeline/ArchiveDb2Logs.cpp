/*
 * Packs DB2 log files from disk into one archive file with its index. WriteDb2LogArchive claims
 * temporary files through ArchiveNewFiles, sets a writer on each, and calls appendLog for one log
 * after another. Both writers must finish before the files get their final names and the table row
 * is put. If a step before that fails, the cleanup is left to the destructor of made.
 */
#include "pipeline/ArchiveDb2Logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Db2LogFileHeader.h"
#include "PipelineBuffer.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/ArchiveFormat.h"

namespace {
// Adds the system's text only when errno is set, which is why WriteDb2LogArchive zeroes errno at
// its start.
bool failWith(std::string* error, const std::string& what) {
    if (error) *error = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
}

bool appendLog(ArchiveFileWriter& file, ArchiveIndexWriter& index, const Db2LogArchiveOptions& opt,
               const Db2LogPiece& log, std::string* error) {
    std::ifstream in(log.source, std::ios::binary);
    struct stat st {};
    if (!in || ::stat(log.source.c_str(), &st) != 0) return failWith(error, "cannot read " + log.source);
    // Each log file is an item of the archive file's index, as a piece is: what a job asks for
    // counts it, and a job that ends before it says it was never reached.
    if (!index.add(file.offset(), "/" + log.name)) return failWith(error, "write");
    Db2LogFileHeader_t hdr;
    ClearDb2LogFileHeader(hdr);
    std::memcpy(hdr.name, log.name.data(), std::min(log.name.size(), sizeof hdr.name));
    hdr.size = st.st_size;
    hdr.mtime = st.st_mtime;
    hdr.ctime = st.st_ctime;
    unsigned char wire[DB2_LOG_FILE_HEADER_SIZE];
    // n is the encoded length, which depends on narrow; only that much of wire goes into the
    // record.
    const size_t n = EncodeDb2LogFileHeader(hdr, !opt.narrow, wire);
    if (!file.append(PL_DB2_LOG_FILE_HDR, wire, static_cast<uint32_t>(n))) return failWith(error, "write");
    // At least one byte: with an empty buffer read() would ask for nothing, never reach the end of
    // the file, and the loop would not stop.
    std::vector<char> data(opt.dataBufferSize ? opt.dataBufferSize : 1);
    while (in) {
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        // The last read usually fails for want of bytes yet still delivers some, so gcount
        // decides. A log of 150,000 bytes with 65,536-byte buffers gives records of 65,536, 65,536
        // and 18,928; an empty log gives no data record.
        const std::streamsize got = in.gcount();
        if (got > 0 && !file.append(PL_DATA, data.data(), static_cast<uint32_t>(got))) return failWith(error, "write");
    }
    // The loop ends on a read error as well as at the end of the file; only bad() tells them
    // apart.
    if (in.bad()) return failWith(error, "cannot read " + log.source);
    if (!file.append(PL_FS_EOF, nullptr, 0)) return failWith(error, "write");
    file.countItem();
    return true;
}
}  // namespace

bool WriteDb2LogArchive(const Db2LogArchiveOptions& opt, const std::vector<Db2LogPiece>& logs, std::string* error) {
    errno = 0;
    // Written under temporary names, named once whole and entered in the table.
    ArchiveNewFiles made(opt.store, opt.archiveFileId);
    // Declared after made and so destroyed before it: on an early return this stream is closed
    // before the temporary files are removed.
    ArchiveFileWriter file;
    ArchiveIndexWriter index;
    for (const std::string& existing :
         {ArchiveFilePath(opt.store, opt.archiveFileId), ArchiveIndexPath(opt.store, opt.archiveFileId)})
        if (!opt.replace && ::access(existing.c_str(), F_OK) == 0) {
            // access() succeeded, so errno has to be set by hand for the message to give the
            // cause.
            errno = EEXIST;
            return failWith(error, "cannot create archive file " + std::to_string(opt.archiveFileId));
        }
    std::string why;
    if (!made.claim(&why)) return failWith(error, why);
    if (!file.createOn(made.filePartFd(), opt.archiveFileId) || !index.createOn(made.indexPartFd(), opt.archiveFileId))
        return failWith(error, "cannot create archive file " + std::to_string(opt.archiveFileId));
    if (!file.appendOpenArchiveFile(opt.archiveFileId, opt.fleet, opt.storagePolicy)) return failWith(error, "write");
    for (const Db2LogPiece& log : logs)
        if (!appendLog(file, index, opt, log, error)) return false;
    if (!file.finish() || !index.finish()) return failWith(error, "cannot finish archive file");
    ArchiveFileTableRow row;
    row.number = opt.archiveFileId;
    row.storagePolicy = opt.storagePolicy;
    row.fleet = opt.fleet;
    row.name = opt.afileName;
    row.appId = opt.appId;
    row.backupJobId = opt.backupJobId;
    return made.publishAndEnter(opt.store, row, error);
}
