// The Sybase engine: stripes named after their backup job and archive file, and the load script.
#include "sdmrestore/SybaseAFRestoreLib.h"

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "events/CLogWriterInterface.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreLibResults.h"
#include "sdmrestore/SybaseLoadScript.h"

namespace {
// Used here only to word the log line. PlanSybaseLoadScript compares backupKind with a literal 1
// of its own, so the two values must change together.
constexpr uint64_t kDatabaseDump = 1;
}

SybaseAFRestoreLib::SybaseAFRestoreLib() { Init(); }

// The delegated constructor runs Init(), which zeroes m_afAppType, so the given type can only be
// set afterwards, in the body.
SybaseAFRestoreLib::SybaseAFRestoreLib(unsigned long long appType) : SybaseAFRestoreLib() { m_afAppType = appType; }

SybaseAFRestoreLib::~SybaseAFRestoreLib() { FSR_LOG(2, "Trace in."); }

void SybaseAFRestoreLib::Init() { m_afAppType = 0; }

void SybaseAFRestoreLib::OnBufferPlFsHdr(void*, RKFileHeader*, FSRPreHeader*) { FSR_LOG(2, "Enter"); }

void SybaseAFRestoreLib::OnBufferPlFsHdr(void*) { FSR_LOG(2, "Enter.."); }

// The name is checked before and after the join, because the prefix makes it longer. Job id 812
// and archive file "pubs2-3.1.00" give "812-pubs2-3.1.00"; job id 0 gives
// "UNKNOWN_BACKUP_JOB_ID-pubs2-3.1.00". Neither form of prefix holds a '-', and
// PlanSybaseLoadScript relies on that when it cuts the name at its first '-'.
std::string SybaseAFRestoreLib::DumpFileName(const GetAfileInfoRetFL_t& info, std::string* why) {
    if (!AFIsValidNameComponent(info.afileName, why)) return std::string();
    const std::string prefix = info.backupJobId ? std::to_string(info.backupJobId) : "UNKNOWN_BACKUP_JOB_ID";
    const std::string name = prefix + "-" + info.afileName;
    return AFIsValidNameComponent(name, why) ? name : std::string();
}

// Builds the stripe's header from the archive-file information instead of a pipeline header. When
// that information can't be read or the name is refused, hdr is left as the caller passed it.
void SybaseAFRestoreLib::GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) {
    GetAfileInfoRetFL_t info;
    if (getArchFileInfoObject(inp.pipelineBuffer, info) != 0) return;
    if (info.backupJobId) FSR_LOG(2, "Create job id %lld", static_cast<long long>(info.backupJobId));
    FSR_LOG(0, "Current archive file name [%s]", info.afileName.c_str());
    std::string why;
    const std::string name = DumpFileName(info, &why);
    if (name.empty()) {
        FSR_LOG(-1, "Archive file name [%s] refused: %s", info.afileName.c_str(), why.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_stripeLock);
        // Noted before the header is filled, so the name counts as taken whatever becomes of the
        // stripe. freeScriptPath reads this set at the restore end.
        m_pieceNames.insert(name);
    }
    if (FillCommonHeader(hdr, name))
        FSR_LOG(2, "Set Uid = %d, gid = %d", static_cast<int>(m_uid.load()), static_cast<int>(m_gid.load()));
}

// Ends the stripe's file and queues its script with the stripe's result. Every stripe with a
// usable name is queued; the choice of first stripes is left to PlanSybaseLoadScript at the
// restore end.
void SybaseAFRestoreLib::OnBufferPlFsEof(void* buf) {
    if (endRefusedPiece(buf)) return;
    GetAfileInfoRetFL_t info;
    std::string name;
    if (getArchFileInfoObject(buf, info) != 0) {
        FSR_LOG(-1, "getArchFileInfoObject failed");
    } else if (info.afileName.empty()) {
        // Only the script is skipped: the stripe's file still ends below.
        FSR_LOG(-1, "arch file name empty()");
    } else {
        std::string why;
        name = DumpFileName(info, &why);
        FSR_LOG(0, "file name [%s]", name.c_str());
    }
    // The stripe's file ends first: the script names it only when this job restored it.
    {
        // The lock covers only the setup and is let go before the base call:
        // HandleRestoreFileUpdate takes the same non-recursive mutex, and a result recorded on
        // this thread during that call would otherwise deadlock.
        std::lock_guard<std::mutex> lock(m_stripeLock);
        m_stripeEnding = name;
        m_stripeRestored = false;
    }
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given open skips the parent engine's step on purpose
    AFRestoreLib::OnBufferPlFsEof(buf);
    std::lock_guard<std::mutex> lock(m_stripeLock);
    // m_stripeRestored is still false when no result for this name came during the base call, so a
    // stripe without a result counts as not restored.
    if (!name.empty()) m_scripts.push_back(PendingScript{name, info.backupKind, m_stripeRestored});
    // With the name cleared, results recorded between two stripe ends match nothing.
    m_stripeEnding.clear();
}

bool SybaseAFRestoreLib::OnMsgRestoreEnd() {
    std::vector<PendingScript> scripts;
    {
        std::lock_guard<std::mutex> lock(m_stripeLock);
        // The list is taken out under the lock and worked through without it, since writing a
        // script locks m_stripeLock again in freeScriptPath and HandleRestoreFileUpdate. The swap
        // also leaves the list empty, so no script is written twice.
        scripts.swap(m_scripts);
    }
    for (const PendingScript& p : scripts) Syb_GenerateRestoreScript(p.dumpFileName, p.backupKind, p.stripeRestored);
    return AFNamedPieceRestoreLib::OnMsgRestoreEnd();
}

// Expects a path as PlanSybaseLoadScript builds it, with a '/' and the ending ".sql". If a piece
// took "812--pubs2.sql", the candidates are "812--pubs2.load.sql", then "812--pubs2.load2.sql", up
// to ".load99.sql". Only names of this job's pieces are compared; a file already on disk is left
// to the overwrite policy in WriteSybaseLoadScript.
std::string SybaseAFRestoreLib::freeScriptPath(const std::string& planned) const {
    const size_t slash = planned.rfind('/');
    const std::string dir = planned.substr(0, slash + 1);
    const std::string leaf = planned.substr(slash + 1);
    const std::string stem = leaf.substr(0, leaf.size() - 4);  // without ".sql"
    std::lock_guard<std::mutex> lock(m_stripeLock);
    if (!m_pieceNames.count(leaf)) return planned;
    for (int n = 1; n <= SYBASE_MAX_STRIPES; ++n) {
        const std::string candidate = stem + (n == 1 ? std::string(".load") : ".load" + std::to_string(n)) + ".sql";
        if (!m_pieceNames.count(candidate)) return dir + candidate;
    }
    // Empty means that every candidate is taken; the caller then reports the script as skipped.
    return std::string();
}

void SybaseAFRestoreLib::HandleRestoreFileUpdate(const char* path, int code, const std::string& reason,
                                                 FsRestoreObject* ro, const std::string& itemType) {
    if (path) {
        std::lock_guard<std::mutex> lock(m_stripeLock);
        const std::string p = path;
        const std::string& leaf = m_stripeEnding;
        // The path must end in '/' plus the whole name: "/r/55/812-a.00" matches "812-a.00",
        // "/r/55/1812-a.00" does not. The size test comes first because it keeps the index of the
        // '/' from wrapping below zero. If several results match, the last one counts.
        if (!leaf.empty() && p.size() > leaf.size() && p[p.size() - leaf.size() - 1] == '/' &&
            p.compare(p.size() - leaf.size(), leaf.size(), leaf) == 0)
            m_stripeRestored = code == 0;
    }
    FclRestore::HandleRestoreFileUpdate(path, code, reason, ro, itemType);
}

// The order decides when several options are set: do-not-overwrite wins over
// restore-only-if-exists, and both win over the overwrite flag.
SybaseScriptPolicy SybaseAFRestoreLib::policyForScript() const {
    if (!m_factory) return SybaseScriptPolicy::ReplaceIfOlder;
    if (m_factory->getDoNotOverwriteOption()) return SybaseScriptPolicy::Keep;
    if (m_factory->getRestoreOnlyIfExistsOption()) return SybaseScriptPolicy::OnlyIfThere;
    if (m_factory->getOptions() & FSR_OPT_OVERWRITE) return SybaseScriptPolicy::Replace;
    return SybaseScriptPolicy::ReplaceIfOlder;
}

void SybaseAFRestoreLib::reportScript(const std::string& name, int code, const std::string& why) {
    FSR_LOG(-1, "Load script [%s] not written: %s", name.c_str(), why.c_str());
    FsrRecordItemWithNote(*this, name.c_str(), code, "(load script not written: " + why + ")", nullptr);
}

// The checks run from cheapest to last resort: is it a first stripe with a usable name, was it
// restored, is a name free. Only then is the disk touched. Each outcome except "not the first
// stripe" leaves one item in the job's results.
void SybaseAFRestoreLib::Syb_GenerateRestoreScript(const std::string& dumpFileName, uint64_t backupKind,
                                                   bool stripeRestored) {
    const char* dir = m_factory ? m_factory->getDestDir() : nullptr;
    const SybaseScriptPlan plan = PlanSybaseLoadScript(dumpFileName, dir ? dir : "", backupKind);
    if (plan.result == SybaseScriptPlanResult::NotFirstStripe) return;
    if (plan.result == SybaseScriptPlanResult::Refused) {
        // A refused plan has no path yet, so the item is named after the dump file.
        reportScript("load script of " + dumpFileName, static_cast<int>(FSR_ERR_SKIPPED), plan.why);
        return;
    }
    // A script that names a stripe the job did not restore (skipped by the overwrite policy, or
    // failed) would load something else than this job's dump.
    if (!stripeRestored) {
        reportScript(plan.path, static_cast<int>(FSR_ERR_SKIPPED),
                     "its first stripe " + dumpFileName + " was not restored by this job");
        return;
    }
    // A piece of this job took the script's name: the script goes beside it under a free one.
    const std::string path = freeScriptPath(plan.path);
    if (path.empty()) {
        reportScript(plan.path, static_cast<int>(FSR_ERR_SKIPPED),
                     "pieces of this job took its name and the ones beside it");
        return;
    }
    if (path != plan.path)
        FSR_LOG(0, "Load script [%s] goes to [%s]: a piece of this job has that name", plan.path.c_str(), path.c_str());
    FSR_LOG(0, "Extracted Database Name: %s ", plan.database.c_str());
    FSR_LOG(0, "Extracted Total number of streams: %d", plan.stripes);
    std::string why;
    // Kept in a variable because the Kept case below needs it again to choose the result code.
    const SybaseScriptPolicy policy = policyForScript();
    switch (WriteSybaseLoadScript(path, plan.line, static_cast<uid_t>(m_uid.load()), static_cast<gid_t>(m_gid.load()),
                                  policy, &why)) {
    case SybaseScriptWrite::Written:
        FSR_LOG(0, "Load script [%s] written (%s load)", path.c_str(),
                backupKind == kDatabaseDump ? "database" : "transaction");
        HandleRestoreFileUpdate(path.c_str(), 0, std::string(), nullptr, " LOAD SCRIPT");
        break;
    case SybaseScriptWrite::Kept:
        // Replace never yields Kept, so the last branch stands for OnlyIfThere with nothing at the
        // name.
        reportScript(path,
                     static_cast<int>(policy == SybaseScriptPolicy::Keep             ? FSR_ERR_NOT_OVERWRITTEN
                                      : policy == SybaseScriptPolicy::ReplaceIfOlder ? FSR_ERR_NOT_NEWER
                                                                                     : FSR_ERR_SKIPPED),
                     why);
        break;
    case SybaseScriptWrite::Failed: reportScript(path, static_cast<int>(FSR_ERR_CREATE), why); break;
    }
}
