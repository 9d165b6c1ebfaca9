// Session start-up: the job's clients and records, the settings that steer the job, the first
// message (the init data), job control, the archive object, the queue and the process thread.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <queue>
#include <vector>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "intake/clRestoreGen.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "PerfCounter.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibPerfTimer.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibTransport.h"
#include "config/HBGlobalParam.h"
#include "config/HBPI.h"
#include "config/HBPlatformInfo.h"
#include "accounts/HbPwEnt.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "job/RestoreArbiter.h"
#include "options/EvTask.h"
#include "util/FXErrorUtil.h"

namespace {
const char kNoMemory[] = "Restore: Insufficient memory for process execution.";

bool isEZUnixAppType(unsigned long long t) {
    for (unsigned long long k : FSR_APPS_UNIX_FS)
        if (k == t) return true;
    return false;
}

bool isRawDeviceDbType(unsigned long long t) {
    if (t == FSR_APP_MYSQL) return true;
    for (unsigned long long k : FSR_APPS_DATABASE)
        if (k == t) return true;
    return false;
}

// Hole threshold from the OptimizeRunLengths text: -1 (holes written as zeros) for empty, a
// negative value as it is, else at least 1024 and rounded up to a multiple of 1024.
int holeThresholdFrom(const std::string& text) {
    if (text.empty()) return -1;
    long long v = std::atoi(text.c_str());
    if (v < 0) return static_cast<int>(v);
    if (v < 1024) return 1024;
    v = (v + 1023) / 1024 * 1024;
    return v > INT32_MAX ? static_cast<int>(INT32_MAX / 1024 * 1024) : static_cast<int>(v);
}
}  // namespace

bool FclRestore::initialize(CHbNetwork* net, char* clientName, char*) {
    int ok = initialize2(net, clientName, nullptr);
    // A job whose start-up failed has failed: finalize must not report it as a success.
    if (!ok) m_fatal.store(1);
    sendInitResult(ok ? 1 : 0);
    return ok != 0;
}

void FclRestore::sendInitResult(int ok) {
    if (ok) {
        sendMsgToFIR(FSR_MSG_SUCCESS);
        return;
    }
    sendMsgToFIR(FSR_MSG_FAILURE);
    FSR_LOG(2, "Sent message %s", FsrMessageName(FSR_MSG_FAILURE));
}

void FclRestore::setPendingCause(unsigned long code) {
    if (!m_jobClientReady || !m_rstJobClient) return;
    m_rstJobClient->setPendingCause(static_cast<unsigned int>(code), nullptr, false, 0, 300, 0, 0, false, 0, 0, 0, 0);
}

void FclRestore::failStartup(unsigned long eventId, const char* logLine, const char* text, bool cause, bool withErrno) {
    int err = errno;
    if (m_event) {
        if (withErrno) *m_event << err;
        m_event->CriticalEvent(static_cast<unsigned int>(eventId), 0, 0);
    }
    FSR_LOG(-1, "%s", logLine);
    setFailureText(text);
    if (cause && m_jobClientReady && m_rstJobClient) {
        if (withErrno) *m_rstJobClient << err;
        setPendingCause(eventId);
    }
}

// Start-up in its numbered steps; each helper below is one step (or a few that belong together).
int FclRestore::initialize2(CHbNetwork* net, char* clientName, char* jobCtrlArg) {
    // 1-5. The connection, the client name, the event, job-control and arbiter objects.
    if (!createJobClients(net, clientName)) return 0;
    // 6. Hole threshold.
    readHoleThreshold();
    // 7. The restore job client.
    if (!createRestoreJobClient()) return 0;
    // 8. The two queue semaphores.
    if (!createQueueSemaphores()) return 0;
    // 9. Platform type for job control.
    const int platformType = platformTypeForJobControl();
    // 10. Client host name and job-results directory.
    if (!findClientAndResultsDir()) return 0;
    // 11. Init data and job parameters.
    if (!createJobRecords()) return 0;
    // 12-13. The first message, the init data.
    if (!receiveInitData()) return 0;
    // 14-15. Job control and the restore job client.
    registerWithJobControl(platformType, jobCtrlArg);
    // 16-17. Seek-failure policy.
    readSeekFailurePolicy();
    // 18-19. Application type and file name extension.
    logAppTypeAndExtension();
    // 20. Restore as another user.
    if (!chooseRestoreIdentity()) return 0;
    // 21. The agent's directories opened to the restoring user.
    if (m_impersonation) {
        openAgentDirsToRestoreUser();
        // Folder changes left for the end are made only where the restore user could make them.
        m_folderFixups.setRestoreUser(uPwd.pw_uid);
    }
    // 22. The sync lock.
    if (!takeSyncLock()) return 0;
    // 23-25. Archive object, statistics and current item record.
    if (!createArchiveAndRecords()) return 0;
    // 26. Database restores with raw-device data.
    if (!prepareRawDeviceDbRestore()) return 0;
    // 27-28. Progress interval.
    if (!readProgressInterval()) return 0;
    // 29. Keep-alive interval.
    readKeepAliveInterval();
    // 30-31. Message queue and process thread.
    if (!startProcessThread()) return 0;
    // 32. Delete-before-restore option.
    if (!readDeleteBeforeRestore()) return 0;
    // 33. Started.
    return 1;
}

bool FclRestore::createJobClients(CHbNetwork* net, char* clientName) {
    setFailureText("");
    m_network = net;
    std::snprintf(m_clientName, sizeof(m_clientName), "%s", clientName ? clientName : "");

    m_event = new (std::nothrow) EvEvent();
    m_jobCtrl = new (std::nothrow) HBJobCtrlClient(0);
    m_arbiter = new (std::nothrow) RestoreArbiter(&m_fatal, &m_stopReceived, &m_processStop);
    if (!m_event) return false;
    initPerfCounters(m_event);
    if (!m_jobCtrl || !m_arbiter) {
        failStartup(FSR_ERR_NO_MEMORY, "Could not alloc memory", kNoMemory, false, false);
        return false;
    }
    return true;
}

void FclRestore::readHoleThreshold() {
    HBPlatformInfo info;
    std::string runLengths;
    info.getString("Fieldkit", "OptimizeRunLengths", runLengths);
    m_holeThreshold = holeThresholdFrom(runLengths);
    if (m_holeThreshold < 0)
        FSR_LOG(0, "Restoring PL_HOLE buffers flat");
    else
        FSR_LOG(0, "Restoring PL_HOLE buffers as holes if they larger than or equal to %d bytes", m_holeThreshold);
}

bool FclRestore::createRestoreJobClient() {
    m_rstJobClient = new (std::nothrow) HBRstJobClient();
    if (m_rstJobClient) return true;
    FSR_LOG(-1, "Can't initialize job object.");
    setFailureText(
        "Restore: Job Client initializtion failure. Possible causes: Service down on Client and/or "
        "Dirigent, lost network connectivity to Dirigent, out of process memory or handles or "
        "corrupted install.");
    return false;
}

bool FclRestore::createQueueSemaphores() {
    try {
        m_freeSlotSem = new HbSemaphore(256);
        m_queuedMsgSem = new HbSemaphore(0);
    } catch (const char*) {
    } catch (const std::bad_alloc&) {}
    if (m_freeSlotSem && m_queuedMsgSem) return true;
    char line[128];
    std::snprintf(line, sizeof(line), "Error [%d] while creating semaphore", errno);
    failStartup(FSR_ERR_QUEUE_SEMAPHORE, line,
                "Restore: Initialization failed to create a semaphore. Possible causes: insufficient system "
                "resources.",
                false, true);
    return false;
}

int FclRestore::platformTypeForJobControl() {
    // The platform type given to job control when neither platform answers is 0 (unknown).
    HBPI_FleetClient fleetClient;
    HBPI_Datamover dataMover;
    if (fleetClient.invalidHBPlatform() == 0) return 4;
    if (dataMover.invalidHBPlatform() == 0) return 2;
    return 0;
}

bool FclRestore::findClientAndResultsDir() {
    // Both ways of naming the client end in the same look-up of its job-results directory.
    auto takeResultsDir = [this](HBPI_FileSystemAgent& agent, const char* client) {
        std::string dir = agent.getJobResultsDirectory(client);
        if (dir.empty()) {
            FSR_LOG(-1, "Error [%lx] when obtaining filesystem agent directory", agent.getLastError());
            m_event->CriticalEvent(FSR_ERR_NO_RESULTS_DIR, 0, 0);
            setFailureText(
                "Restore: Error obtaining filesystem agent directory. Possible corrupted install. "
                "Check TCP/IP network settings.");
            return false;
        }
        m_jobResultsDir = strdup(dir.c_str());
        return true;
    };
    if (!m_multiStreamSynthFull || !m_clientHostName || !*m_clientHostName) {
        std::free(m_clientHostName);
        m_clientHostName = strdup(HBPI_Focus::getFocusClientName(true).c_str());
        HBPI_FileSystemAgent agent;
        if (m_clientHostName && agent.invalidApplicationAgentType(m_clientHostName) == 0)
            return takeResultsDir(agent, m_clientHostName);
        return true;
    }
    FSR_LOG(2, "Client Host name is set to [%s]", m_clientHostName);
    HBPlatformInfo hbpi;
    std::string focus = HBPI_Focus::getFocus();
    if (hbpi.setFocus(focus.c_str()) != 1) {
        FSR_LOG(-1, "Failed hbpi.setFocus for vmname [%s].", focus.c_str());
        return false;
    }
    m_clientNameFromHostName = hbpi.getClientNameFromHostName(m_clientHostName);
    if (m_clientNameFromHostName.empty()) {
        FSR_LOG(-1, "Cannot get client name using Host Name %s", m_clientHostName);
        return false;
    }
    FSR_LOG(2, "Client name got using host name is [%s].", m_clientNameFromHostName.c_str());
    HBPI_FileSystemAgent agent;
    return takeResultsDir(agent, m_clientNameFromHostName.c_str());
}

bool FclRestore::createJobRecords() {
    m_initData = new (std::nothrow) FSRInitData();
    m_setParams = new (std::nothrow) FSRSetParams();
    if (!m_initData) {
        failStartup(FSR_ERR_NO_MEMORY, "Could not alloc memory for FSRInitData struct", kNoMemory, false, false);
        return false;
    }
    if (!m_setParams) {
        failStartup(FSR_ERR_NO_MEMORY, "Could not alloc memory for FSRSetParams struct", kNoMemory, false, false);
        return false;
    }
    return true;
}

bool FclRestore::receiveInitData() {
    uint64_t type = 0;
    hbsDatabuf_v2* payload = nullptr;
    std::string err;
    FsrScopedPerfTimer timer(*m_perfCounters, "FclRestore::initialize", FsrPerfRow::RecvRestMsgs,
                             FsrPerfRow::RecvRestMsgsBytes);
    int rc = FsrNetReceive(m_network, -1, &type, &payload, &err);
    size_t len = rc == 1 ? FsrPayloadLength(payload) : 0;
    if (rc == 1)
        timer.stop(len);
    else
        timer.cancel();
    // The init data record must be whole: a shorter payload is a wrong first message.
    bool isInit = rc == 1 && type == FSR_MSG_INIT_DATA && len >= sizeof(FSRInitData) && FsrPayloadData(payload);
    if (!isInit) {
        if (rc == 1 && type == FSR_MSG_STOP) {
            FSR_LOG(0, "Restore stops during initializations");
            FsrNetFree(m_network, type, payload);
            return false;
        }
        *m_event << static_cast<unsigned long long>(type) << static_cast<int>(FSR_MSG_INIT_DATA);
        m_event->CriticalEvent(FSR_ERR_INIT_DATA_RECEIVE, 0, 0);
        if (rc != 1)
            FSR_LOG(-1, "Receive for FSR_MSG_INIT_DATA message failed (ret [%s])", err.c_str());
        else
            FSR_LOG(0, "Received message [%lu] = [%s] instead of FSR_MSG_INIT_DATA", static_cast<unsigned long>(type),
                    FsrMessageName(type));
        setFailureText(
            "Restore: Wrong parameters for the job. Possible mismatched version of Dirigent or corrupted "
            "install.");
        if (rc == 1) FsrNetFree(m_network, type, payload);
        return false;
    }
    FSR_LOG(2, "Received message %s", FsrMessageName(type));
    bool applied = OnMsgInitData(static_cast<FSRInitData*>(FsrPayloadData(payload)));
    // 13. Free the message; the event object and the log take the job id.
    FsrNetFree(m_network, type, payload);
    if (!applied) return false;
    m_event->setJobId(static_cast<long long>(m_initData->jobId));
    CLogWriterInterface::setJobId(static_cast<long long>(m_initData->jobId));
    return true;
}

void FclRestore::registerWithJobControl(int platformType, char* jobCtrlArg) {
    const long long jobId = getJobID();
    int ctrlFlags = m_multiStreamSynthFull ? 7 : 4;
    if (!m_jobCtrl->Init2(jobId, m_clientName, ctrlFlags, platformType, jobCtrlArg, nullptr)) {
        if (m_multiStreamSynthFull)
            FSR_LOG(-1,
                    "Cannot initialize job control object in non control monitor mode for multi stram synth full job");
        else
            FSR_LOG(-1, "Could not initialize job control object");
    }
    // 15. The restore job client.
    if (m_rstJobClient->init(m_clientName, jobId, 4, false, nullptr)) {
        m_jobClientReady = 1;
        return;
    }
    FSR_LOG(-1, "Could not initialize job object.");
    setFailureText(
        "Restore: Job Client initialization failure. Possible causes: Service down on Client and/or "
        "Dirigent, lost network connectivity to Dirigent, out of process memory or handles or "
        "corrupted install.");
}

void FclRestore::readSeekFailurePolicy() {
    bool seekOpt = false;
    if (SchedularInterfaceNet::GetTaskOptionBoolean(getJobID(), FSR_SCHEDOPT_IGNORE_SEEK_FAILURES.category, seekOpt,
                                                    FSR_SCHEDOPT_IGNORE_SEEK_FAILURES.number) == 1) {
        if (!seekOpt) {
            m_failOnSeekFailure = 1;
            FSR_LOG(0, "Fail for Seek Failure selected (job option), restore would fail if seek failures happen.");
        } else {
            m_failOnSeekFailure = 0;
            FSR_LOG(0, "Restore would not fail if seek failures happen.");
        }
    }
    // 17. A Skiff sync restore never fails on seek errors.
    if (m_internal->IsSkiffSyncRestore()) {
        m_failOnSeekFailure = 0;
        FSR_LOG(0, "Skiff Sync restore will not fail on seek errors");
        FSR_LOG(0, "Restore Job will replicate deletes");
    }
}

void FclRestore::logAppTypeAndExtension() {
    const unsigned long long appType = m_initData->appType;
    FSR_LOG(2, "appType %llu isEZUnixAppType %d", appType, isEZUnixAppType(appType) ? 1 : 0);
    // 19.
    if (m_initData->extraKey && std::strcmp(m_initData->extraKey, "for clrestore file extension") == 0)
        FSR_LOG(0, "Restore file name extension provided [%s]", m_initData->extraValue ? m_initData->extraValue : "");
}

bool FclRestore::chooseRestoreIdentity() {
    if (!isEZUnixAppType(m_initData->appType)) return true;
    std::string user;
    if (CheckImpersonateUser(user) == 0) {
        if (g_impersonated) {
            HBPlatformInfo info;
            unsigned long long v = 0;
            if (info.getNumber("FileSystemAgent", "bDisableACLPassthrough", &v) != 0 && v == 1) {
                FSR_LOG(0, "Registry key %s is set in %s section of registry with value 1", "bDisableACLPassthrough",
                        "FileSystemAgent");
                m_internal->DisableACLPassthrough();
            }
        }
        return true;
    }
    *m_event << user;
    m_event->MajorEvent(FSR_ERR_RESTORE_USER, 0, 0);
    FSR_LOG(-1, "Error impersonating as user %s", user.c_str());
    setFailureText("Restore: Error impersonating as user. ");
    if (m_jobClientReady) {
        *m_rstJobClient << user;
        setPendingCause(FSR_ERR_RESTORE_USER);
    }
    terminateOnFatalError();
    m_fatal.store(1);
    return false;
}

bool FclRestore::takeSyncLock() {
    if (!m_internal->IsSyncRestore()) return true;
    CTqError e = m_internal->lockSyncScan();
    if (!e.IsError()) return true;
    FSR_LOG(-1, "%s", e.AsString().c_str());
    m_event->MinorEvent(FXErrorUtil::GetEventMessage(e), 0, 0);
    setPendingCause(FXErrorUtil::GetEventMessage(e));
    return false;
}

bool FclRestore::createArchiveAndRecords() {
    _archive = FsrNewArchive(m_jobCtrl, m_proxyRestore, m_clientNameFromHostName);
    if (!_archive) {
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for HBArchive object", kNoMemory, true, false);
        return false;
    }
    FsrArchiveSetup(_archive, m_initData->sequenceNumber, m_perfCounters.get(),
                    &m_internal->GetRestrePerfCounterInfo());

    // 24. Statistics.
    m_stats = FsrNewStatistics(m_initData->numFilesToRestore);
    if (!m_stats) {
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for FsRestoreStatistics object", kNoMemory,
                    true, false);
        return false;
    }
    // 25. Current item record.
    m_currentItem = new (std::nothrow) FSRRestoreItem();
    char* itemName = m_currentItem ? new (std::nothrow) char[FSR_RESTORE_ITEM_NAME_SIZE] : nullptr;
    if (!m_currentItem || !itemName) {
        delete m_currentItem;
        m_currentItem = nullptr;
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for FSRRestoreItem object", kNoMemory, true,
                    false);
        return false;
    }
    itemName[0] = '\0';
    m_currentItem->name = itemName;
    return true;
}

bool FclRestore::prepareRawDeviceDbRestore() {
    const unsigned long long appType = m_initData->appType;
    if (!isRawDeviceDbType(appType) && !(appType == FSR_APP_GREENPLUM && m_internal->m_greenplumRestoreOption != 0))
        return true;
    FSR_LOG(0, "setting restoreDataInRawDev = 1 for DB restores");
    restoreDataInRawDev = 1;
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return false;
    }
    std::string user;
    if (task->getOptionString(FSR_TASKOPT_RESTORE_USER_NAME, user) == 0 && !user.empty()) {
        uName = user;
        uPwd.pw_uid = 0;
        uPwd.pw_gid = 0;
        struct passwd pw;
        struct passwd* found = nullptr;
        // The work buffer grows while the look-up asks for more (long group or home entries).
        std::vector<char> buf;
        if (HB_getpwnam(uName.c_str(), pw, buf)) found = &pw;
        if (!found) {
            uName.clear();
        } else {
            FSR_LOG(2, "user=%s, gid=%d, uid=%d", uName.c_str(), static_cast<int>(found->pw_gid),
                    static_cast<int>(found->pw_uid));
            uPwd.pw_uid = found->pw_uid;
            uPwd.pw_gid = found->pw_gid;
            FSR_LOG(0, "Impersonate User=%s", uName.c_str());
        }
    }
    return true;
}

bool FclRestore::readProgressInterval() {
    const unsigned long long appType = m_initData->appType;
    unsigned int progressType =
        static_cast<unsigned int>(appType == FSR_APP_PROGRESS_1028 ? FSR_APP_PROGRESS_1028_AS : appType);
    if (appType == FSR_APP_DOCUMENTUM) {
        boost::shared_ptr<EvRstTask> task;
        CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
        if (e.IsError()) {
            FSR_LOG(-1, "%s", e.AsString().c_str());
            return false;
        }
        bool doc = false;
        if (task->getOptionBool(FSR_TASKOPT_DOC_VIEW_RESTORE, doc) == 0) {
            m_docRestore = doc;
            FSR_LOG(2, "Documentum m_docRestore=%d", m_docRestore ? 1 : 0);
        } else {
            FSR_LOG(0, "Failed to retrieve RESTOREDOCUMENTUMOPTION_DOC_VIEW_RESTORE option for Restore");
        }
    }
    // 28.
    std::string interval;
    if (HBGlobalParam::getUpdateRecoverySec(progressType, interval, nullptr) == 0) {
        FSR_LOG(0, "GUI progress updates will be sent every [%s] secs for app x%x", interval.c_str(), progressType);
        m_stats->SetTimeIntervalToUpdate(std::atoi(interval.c_str()));
    } else {
        FSR_LOG(0, "Failed to get recovery update time for app x%x. Setting it to 5 mins default", progressType);
        m_stats->SetTimeIntervalToUpdate(300);
    }
    return true;
}

void FclRestore::readKeepAliveInterval() {
    HBPlatformInfo info;
    unsigned long long minutes = 0;
    if (info.getNumber("Hbd", "nKEEPALIVEINTERVAL", &minutes) == 0 || minutes == 0) minutes = 30;
    m_keepAliveInterval = static_cast<long long>(minutes) * 60;
    FSR_LOG(0, "Keep Alive Messages will be sent every %llu minutes", minutes);
}

bool FclRestore::startProcessThread() {
    m_msgQueue = new (std::nothrow) std::queue<FclRestoreMsg*>();
    if (!m_msgQueue) {
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for MsgQueue object", kNoMemory, true, false);
        return false;
    }
    // 31. The process thread records the controller's read-error reports into the statistics too.
    m_stats->switchMultiThreadModeOn();
    if (launchProcessRestoreMsgsThread(processRestoreMsgsStatic)) return true;
    char line[128];
    std::snprintf(line, sizeof(line), "Error [%d] while spawning a thread", errno);
    failStartup(FSR_ERR_THREAD_START, line,
                "Restore: Initialization failed to create a thread. Possible cause: Insufficient system "
                "resources.",
                true, true);
    return false;
}

bool FclRestore::readDeleteBeforeRestore() {
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return false;
    }
    bool del = false;
    if (task->getOptionBool(FSR_TASKOPT_DELETE_BEFORE_RESTORE, del) == 0) {
        FSR_LOG(1, "RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was %s.", del ? "set" : "not set");
        m_internal->SetDeleteFileBeforeRestore(del);
    } else {
        FSR_LOG(1, "Failed to read RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE.");
    }
    return true;
}
