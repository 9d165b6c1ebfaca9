// The Sybase engine.
//
// Each dump stripe arrives as an archive file without file headers and is restored as one file,
// "<backup job id>-<archive-file name>" ("UNKNOWN_BACKUP_JOB_ID" when the job is not known), in the
// folder base/<restore job id>, owned by the database user. A dump's first stripe, when this job
// restored it, gets a load script beside the stripes (sdmrestore/SybaseLoadScript.h): an item of
// its own, written at the restore end, when every name the job's pieces take is known, at a name
// none of them took, as a new file under the job's overwrite policy, with a results line that
// names it as the load script (written or not, and why). Pipeline file headers play no part. A name that is not a
// usable single file name fails its stripe: nothing is written.
#ifndef SDMRESTORE_AFRESTORELIBSYBASE_H
#define SDMRESTORE_AFRESTORELIBSYBASE_H

#include <mutex>
#include <set>
#include <string>
#include <vector>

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
    // The end of the stripe's file; a first stripe's load script is noted for the restore end.
    void OnBufferPlFsEof(void* buf) override;
    // The load scripts noted, then the restore end.
    bool OnMsgRestoreEnd() override;
    void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) override;
    // Writes the load script when the dump file is a dump's first stripe that this job restored
    // (stripeRestored), under the job's overwrite policy, at a name no piece of this job took;
    // reports it with the job's items either way.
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
    // The names the job's pieces take in the job folder, and the scripts to write at the end.
    struct PendingScript {
        std::string dumpFileName;
        uint64_t backupKind;
        bool stripeRestored;
    };
    std::set<std::string> m_pieceNames;
    std::vector<PendingScript> m_scripts;
    // The script's path, or the first free one beside it: one no piece of this job took.
    std::string freeScriptPath(const std::string& planned) const;
};

#endif
