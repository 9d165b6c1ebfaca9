// What the Oracle and Sybase engines have in common: every piece of the job lands in the folder
// base/<restore job id>; the database user is resolved at each open-archive request, before the
// archive file's pipeline thread makes a header; every made-up header stands for a data file; and
// a piece whose name was refused (sdmrestore/AFEngineHelpers.h) fails once and writes nothing.
#ifndef SDMRESTORE_AFRESTORELIBNAMEDPIECES_H
#define SDMRESTORE_AFRESTORELIBNAMEDPIECES_H

#include "sdmrestore/AFEngineHelpers.h"
#include "sdmrestore/AFRestoreLib.h"

class AFNamedPieceRestoreLib : public AFRestoreLib {
public:
    AFNamedPieceRestoreLib();
    ~AFNamedPieceRestoreLib() override;

    using AFRestoreLib::OnBufferPlFsEof;

    // The job folder and the database user, then the session's open.
    bool OnMsgOpenArchive(FSROpenArchive* msg) override;
    void OnBufferPlFsEof(void* buf) override;
    // Hands every header on as a data file's; a header without a name fails its piece instead.
    void callOnBufferPlFsHdr(void* newDataBuffer, const AFR_RESTORE_PHASE& phase) override;
    // Base folder joined with the restore job's id, given to the factory; always true.
    bool SetJobIDSpecificDestDir(FSROpenArchive* msg);

protected:
    // True when the buffer ends its archive file's refused piece (which has nothing to end).
    bool endRefusedPiece(void* buf);

    AFRefusedFiles m_refused;
};

#endif
