// The Sybase engine.
//
// Each dump stripe arrives as an archive file without file headers and is restored as one file,
// "<backup job id>-<archive-file name>" ("UNKNOWN_BACKUP_JOB_ID" when the job is not known), in the
// folder base/<restore job id>, owned by the database user. At the end of a dump's first stripe,
// when this job restored that stripe, a load script is written beside the stripes as a new file
// under the job's overwrite policy (sdmrestore/SybaseLoadScript.h); a script that is not written is
// reported with the job's items. Pipeline file headers play no part. A name that is not a usable
// single file name fails its stripe: nothing is written.
#ifndef SDMRESTORE_AFRESTORELIBSYBASE_H
#define SDMRESTORE_AFRESTORELIBSYBASE_H

#include <mutex>
#include <string>

#include "sdmrestore/AFNamedPieceRestoreLib.h"
#include "sdmrestore/SybaseLoadScript.h"

class SybaseAFRestoreLib : public AFNamedPieceRestoreLib {
public:
    SybaseAFRestoreLib();
    explicit SybaseAFRestoreLib(unsigned long long appType);
    ~SybaseAFRestoreLib() override;

    using AFNamedPieceRestoreLib::OnBufferPlFsEof;
    using AFRestoreLib::OnBufferPlFsHdr;
    using FclRestore::HandleRestoreFileUpdate;

    void Init();
    void OnBufferPlFsHdr(void* buf, RKFileHeader* hdr, FSRPreHeader* pre) override;
    void OnBufferPlFsHdr(void* buf) override;
    // The load script for a first stripe, then the end of the stripe's file.
    void OnBufferPlFsEof(void* buf) override;
    void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) override;
    // Writes the load script when the dump file is a dump's first stripe that this job restored
    // (stripeRestored), under the job's overwrite policy; reports it with the job's items when not.
    void Syb_GenerateRestoreScript(const std::string& dumpFileName, uint64_t backupKind, bool stripeRestored = true);
    // Notes whether the stripe whose end is being handled was restored, then records as usual.
    void HandleRestoreFileUpdate(const char* path, int code, const std::string& reason, FsRestoreObject* ro,
                                 const std::string& itemType) override;

    // The stripe's file name: "<backup job id>-<archive-file name>"; empty with why when the
    // archive-file name or the result is not a usable single file name.
    static std::string DumpFileName(const GetAfileInfoRetFL_t& info, std::string* why);

private:
    // The script's decision for what is at its name, from the job's overwrite policy.
    SybaseScriptPolicy policyForScript() const;
    // Reports a script that is not written as an item of the job: kept by the policy (code) or
    // not made, with why.
    void reportScript(const std::string& name, int code, const std::string& why);

    // The stripe whose end is being handled (its file name), and whether its result was a
    // restored one; results may be recorded on another thread too.
    mutable std::mutex m_stripeLock;
    std::string m_stripeEnding;
    bool m_stripeRestored = false;
};

#endif
