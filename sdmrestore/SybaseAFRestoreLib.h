// The Sybase engine.
//
// Each dump stripe arrives as an archive file without file headers and is restored as one file,
// "<backup job id>-<archive-file name>" ("UNKNOWN_BACKUP_JOB_ID" when the job is not known), in the
// folder base/<restore job id>, owned by the database user. At the end of a dump's first stripe a
// load script is written beside the stripes (sdmrestore/SybaseLoadScript.h). Pipeline file headers
// play no part. A name that is not a usable single file name fails its stripe: nothing is written.
#ifndef SDMRESTORE_AFRESTORELIBSYBASE_H
#define SDMRESTORE_AFRESTORELIBSYBASE_H

#include <string>

#include "sdmrestore/AFNamedPieceRestoreLib.h"

class SybaseAFRestoreLib : public AFNamedPieceRestoreLib {
public:
    SybaseAFRestoreLib();
    explicit SybaseAFRestoreLib(unsigned long long appType);
    ~SybaseAFRestoreLib() override;

    using AFNamedPieceRestoreLib::OnBufferPlFsEof;
    using AFRestoreLib::OnBufferPlFsHdr;

    void Init();
    void OnBufferPlFsHdr(void* buf, RKFileHeader* hdr, FSRPreHeader* pre) override;
    void OnBufferPlFsHdr(void* buf) override;
    // The load script for a first stripe, then the end of the stripe's file.
    void OnBufferPlFsEof(void* buf) override;
    void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) override;
    // Writes the load script when the dump file is a dump's first stripe.
    void Syb_GenerateRestoreScript(const std::string& dumpFileName, uint64_t backupKind);

    // The stripe's file name: "<backup job id>-<archive-file name>"; empty with why when the
    // archive-file name or the result is not a usable single file name.
    static std::string DumpFileName(const GetAfileInfoRetFL_t& info, std::string* why);
};

#endif
