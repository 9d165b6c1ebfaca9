// The PostgreSQL engine: one job folder for the whole restore job, and the session's identity
// check at every open-archive request.
#include "sdmrestore/AFRestoreLibPostgres.h"

#include <cstdio>
#include <string>

#include "factory/FsRestoreObjectsFactory.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "util/CTqPath.h"

namespace {
// Event and pending cause of a failed identity check.
constexpr unsigned int kEvImpersonationFailed = 0x17000073;
}  // namespace

PostgreSQLAFRestoreLib::PostgreSQLAFRestoreLib() : AFRestoreLib(AFR_DEST_DIR_STYLE_APP_JOB) { Init(); }

PostgreSQLAFRestoreLib::PostgreSQLAFRestoreLib(unsigned long long appType) : PostgreSQLAFRestoreLib() {
    m_afAppType = appType;
}

PostgreSQLAFRestoreLib::~PostgreSQLAFRestoreLib() { FSR_LOG(2, "Trace in."); }

void PostgreSQLAFRestoreLib::Init() {}

bool PostgreSQLAFRestoreLib::SetJobIDSpecificDestDir(FSROpenArchive*) {
    syncEventJobId();
    if (m_destDirBasePath.empty() && m_factory && m_factory->getDestDir()) m_destDirBasePath = m_factory->getDestDir();
    FSR_LOG(0, "DestDirBasePath %s", m_destDirBasePath.c_str());
    // Without any base the folder would be made at the root of the file system: the job's
    // destination stays as it is.
    if (m_destDirBasePath.empty()) {
        FSR_LOG(-1, "No destination folder to make the job folder under; the destination is kept");
        return true;
    }
    char num[32];
    std::snprintf(num, sizeof num, "%lld", m_evEvent.getJobId());
    const std::string dir = CTqPath::Append(m_destDirBasePath, num);
    FSR_LOG(0, "New Dest Dir %s", dir.c_str());
    m_jobDestDir = dir;
    if (m_factory) m_factory->setDestDir(const_cast<char*>(dir.c_str()));
    return true;
}

bool PostgreSQLAFRestoreLib::OnMsgOpenArchive(FSROpenArchive* msg) {
    SetJobIDSpecificDestDir(msg);
    std::string userName;
    if (CheckImpersonateUser(userName) == 0) {
        FSR_LOG(0, "impersonating user successful [%s]", userName.c_str());
        return FclRestore::OnMsgOpenArchive(msg);
    }
    m_evEvent << userName;
    m_evEvent.MajorEvent(kEvImpersonationFailed, 0, 0);
    FSR_LOG(-1, "Error impersonating as user %s", userName.c_str());
    setFailureText("Restore: Error impersonating as user. ");
    if (isJobClientReady() && m_rstJobClient) {
        *m_rstJobClient << userName;
        setPendingCause(kEvImpersonationFailed);
    }
    terminateOnFatalError();
    m_fatal.store(1);
    return false;
}

void PostgreSQLAFRestoreLib::OnBufferPlFsEof(void* buf) { cIFRestore::OnBufferPlFsEof(buf); }
