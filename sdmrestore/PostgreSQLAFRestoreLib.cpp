// The PostgreSQL engine: one job folder for the whole restore job, and the session's identity
// check at every open-archive request.
#include "sdmrestore/PostgreSQLAFRestoreLib.h"

#include <string>

#include "FsrMessageIds.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"

PostgreSQLAFRestoreLib::PostgreSQLAFRestoreLib() : AFRestoreLib(AFR_DEST_DIR_STYLE_APP_JOB) { Init(); }

PostgreSQLAFRestoreLib::PostgreSQLAFRestoreLib(unsigned long long appType) : PostgreSQLAFRestoreLib() {
    m_afAppType = appType;
}

PostgreSQLAFRestoreLib::~PostgreSQLAFRestoreLib() { FSR_LOG(2, "Trace in."); }

void PostgreSQLAFRestoreLib::Init() {}

bool PostgreSQLAFRestoreLib::SetJobIDSpecificDestDir(FSROpenArchive*) {
    // This engine's callers do not bring the restore job's id in first.
    syncEventJobId();
    return useRestoreJobFolder();
}

bool PostgreSQLAFRestoreLib::OnMsgOpenArchive(FSROpenArchive* msg) {
    SetJobIDSpecificDestDir(msg);
    std::string userName;
    if (CheckImpersonateUser(userName) == 0) {
        FSR_LOG(0, "impersonating user successful [%s]", userName.c_str());
        std::string cause;
        if (!makeJobFolderFresh(cause, userName)) return refuseOpen(msg, cause);
        // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given open skips the parent engine's step on purpose
        return FclRestore::OnMsgOpenArchive(msg);
    }
    m_evEvent << userName;
    m_evEvent.MajorEvent(FSR_ERR_RESTORE_USER, 0, 0);
    FSR_LOG(-1, "Error impersonating as user %s", userName.c_str());
    setFailureText(impersonationFailureText(identityRefusal()).c_str());
    if (isJobClientReady() && m_rstJobClient) {
        *m_rstJobClient << userName;
        setPendingCause(FSR_ERR_RESTORE_USER);
    }
    terminateOnFatalError();
    m_fatal.store(1);
    return false;
}

// NOLINTNEXTLINE(bugprone-parent-virtual-call): the given open skips the parent engine's step on purpose
void PostgreSQLAFRestoreLib::OnBufferPlFsEof(void* buf) { cIFRestore::OnBufferPlFsEof(buf); }
