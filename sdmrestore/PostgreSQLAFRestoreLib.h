// The PostgreSQL engine.
//
// PostgreSQL archive files bring their own file headers, so header and data buffers reach the
// index-free engine unchanged. What this engine adds: every archive file of the job lands under one
// folder, the base folder joined with the restore job's id; the session's restore-identity check at
// every open-archive request, whose failure ends the job; and an end of file that goes straight to
// the index-free engine.
#ifndef SDMRESTORE_AFRESTORELIBPOSTGRES_H
#define SDMRESTORE_AFRESTORELIBPOSTGRES_H

#include "sdmrestore/AFRestoreLib.h"

class PostgreSQLAFRestoreLib : public AFRestoreLib {
public:
    PostgreSQLAFRestoreLib();
    explicit PostgreSQLAFRestoreLib(unsigned long long appType);
    ~PostgreSQLAFRestoreLib() override;

    using AFRestoreLib::OnBufferPlFsEof;

    void Init();
    bool OnMsgOpenArchive(FSROpenArchive* msg) override;
    void OnBufferPlFsEof(void* buf) override;
    // Base folder joined with the restore job's id, given to the factory; always true.
    bool SetJobIDSpecificDestDir(FSROpenArchive* msg);
};

#endif
