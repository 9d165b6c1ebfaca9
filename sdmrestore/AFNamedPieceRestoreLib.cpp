/*
 * Restores pieces under their own names into a folder made for the restore job. Opening the
 * archive settles that folder, after which each header buffer is either passed to AFRestoreLib or
 * marks its archive file as refused. The mark lasts until that file's end, which is then swallowed
 * here, so the parent sees no end for a file it was never given.
 */
#include "sdmrestore/AFNamedPieceRestoreLib.h"

#include <string>

#include "events/CLogWriterInterface.h"

AFNamedPieceRestoreLib::AFNamedPieceRestoreLib() : AFRestoreLib(AFR_DEST_DIR_STYLE_APP_JOB) {}

AFNamedPieceRestoreLib::~AFNamedPieceRestoreLib() {
    // The pipeline thread reads this engine's members: it ends before they go.
    stopAndJoinThreads();
}

bool AFNamedPieceRestoreLib::SetJobIDSpecificDestDir(FSROpenArchive*) { return useRestoreJobFolder(); }

bool AFNamedPieceRestoreLib::OnMsgOpenArchive(FSROpenArchive* msg) {
    syncEventJobId();
    SetJobIDSpecificDestDir(msg);
    // A failed impersonation is only logged and the open goes on; a failure to make the job folder
    // below refuses it.
    if (ImpersonateUserAF(false, std::string()) == 0)
        FSR_LOG(0, "impersonating user successful [%s]", m_userName.c_str());
    else
        FSR_LOG(-1, "impersonating user [%s] returned error. Will retore files with root as owner", m_userName.c_str());
    std::string cause;
    if (!makeJobFolderFresh(cause, m_userName)) return refuseOpen(msg, cause);
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given step skips the parent engine's own on purpose
    return FclRestore::OnMsgOpenArchive(msg);
}

void AFNamedPieceRestoreLib::callOnBufferPlFsHdr(void* newDataBuffer, const AFR_RESTORE_PHASE&) {
    if (!AFHeaderBufferHasName(newDataBuffer)) {
        const uint32_t afile = PipelineBufferArchiveFileId(newDataBuffer);
        // Later data buffers of the same file come through here again; only the first refusal is
        // recorded, so the file counts as failed once.
        if (m_refused.refuse(afile))
            AFRecordRefusedFile(*this, afile, std::string(), "no usable file name for the archive file");
        return;
    }
    // The phase passed in is ignored: a named piece is handled as a data file.
    AFRestoreLib::callOnBufferPlFsHdr(newDataBuffer, AFR_PHASE_DATA_FILE);
}

bool AFNamedPieceRestoreLib::endRefusedPiece(void* buf) {
    // Ending the refusal also forgets it, so the next file under the same archive file id is
    // judged afresh. A null buffer goes on to the parent.
    if (!buf || !m_refused.end(PipelineBufferArchiveFileId(buf))) return false;
    FSR_LOG(0, "End of a refused piece; nothing to end");
    return true;
}

void AFNamedPieceRestoreLib::OnBufferPlFsEof(void* buf) {
    if (endRefusedPiece(buf)) return;
    AFRestoreLib::OnBufferPlFsEof(buf);
}
