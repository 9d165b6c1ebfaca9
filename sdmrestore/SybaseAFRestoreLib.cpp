// The Sybase engine: stripes named after their backup job and archive file, and the load script.
#include "sdmrestore/SybaseAFRestoreLib.h"

#include "events/CLogWriterInterface.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "sdmrestore/SybaseLoadScript.h"

namespace {
constexpr uint64_t kDatabaseDump = 1;
}

SybaseAFRestoreLib::SybaseAFRestoreLib() { Init(); }

SybaseAFRestoreLib::SybaseAFRestoreLib(unsigned long long appType) : SybaseAFRestoreLib() { m_afAppType = appType; }

SybaseAFRestoreLib::~SybaseAFRestoreLib() { FSR_LOG(2, "Trace in."); }

void SybaseAFRestoreLib::Init() { m_afAppType = 0; }

void SybaseAFRestoreLib::OnBufferPlFsHdr(void*, RKFileHeader*, FSRPreHeader*) { FSR_LOG(2, "Enter"); }

void SybaseAFRestoreLib::OnBufferPlFsHdr(void*) { FSR_LOG(2, "Enter.."); }

std::string SybaseAFRestoreLib::DumpFileName(const GetAfileInfoRetFL_t& info, std::string* why) {
    if (!AFIsValidNameComponent(info.afileName, why)) return std::string();
    const std::string prefix = info.backupJobId ? std::to_string(info.backupJobId) : "UNKNOWN_BACKUP_JOB_ID";
    const std::string name = prefix + "-" + info.afileName;
    return AFIsValidNameComponent(name, why) ? name : std::string();
}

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
    if (FillCommonHeader(hdr, name))
        FSR_LOG(2, "Set Uid = %d, gid = %d", static_cast<int>(m_uid.load()), static_cast<int>(m_gid.load()));
}

void SybaseAFRestoreLib::OnBufferPlFsEof(void* buf) {
    if (endRefusedPiece(buf)) return;
    GetAfileInfoRetFL_t info;
    if (getArchFileInfoObject(buf, info) != 0) {
        FSR_LOG(-1, "getArchFileInfoObject failed");
    } else if (info.afileName.empty()) {
        // Only the script is skipped: the stripe's file still ends below.
        FSR_LOG(-1, "arch file name empty()");
    } else {
        std::string why;
        const std::string name = DumpFileName(info, &why);
        FSR_LOG(0, "file name [%s]", name.c_str());
        if (!name.empty()) Syb_GenerateRestoreScript(name, info.backupKind);
    }
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given open skips the parent engine's step on purpose
    AFRestoreLib::OnBufferPlFsEof(buf);
}

void SybaseAFRestoreLib::Syb_GenerateRestoreScript(const std::string& dumpFileName, uint64_t backupKind) {
    const char* dir = m_factory ? m_factory->getDestDir() : nullptr;
    const SybaseScriptPlan plan = PlanSybaseLoadScript(dumpFileName, dir ? dir : "", backupKind);
    if (plan.result == SybaseScriptPlanResult::NotFirstStripe) return;
    if (plan.result == SybaseScriptPlanResult::Refused) {
        FSR_LOG(-1, "No load script for [%s]: %s", dumpFileName.c_str(), plan.why.c_str());
        return;
    }
    FSR_LOG(0, "Extracted Database Name: %s ", plan.database.c_str());
    FSR_LOG(0, "Extracted Total number of streams: %d", plan.stripes);
    std::string why;
    if (!WriteSybaseLoadScript(plan.path, plan.line, static_cast<uid_t>(m_uid.load()), static_cast<gid_t>(m_gid.load()),
                               &why))
        FSR_LOG(-1, "Load script [%s] not written: %s", plan.path.c_str(), why.c_str());
    else
        FSR_LOG(0, "Load script [%s] written (%s load)", plan.path.c_str(),
                backupKind == kDatabaseDump ? "database" : "transaction");
}
