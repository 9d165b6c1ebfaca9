// Session start-up: the job's clients and records, the settings that steer the job, the first
// message (the init data), job control, the archive object, the queue and the process thread.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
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
#include "fileio/HbKeptFile.h"
#include "job/HBJobClient.h"
#include "job/RestoreArbiter.h"
#include "options/EvTask.h"
#include "util/FXErrorUtil.h"

namespace {
// Takes a restore session from a bare network connection to a running process thread, then tells
// the other side whether that worked. initialize runs the numbered steps of initialize2, and the
// first step that answers false ends start-up. The order matters: the event object comes first
// because failures are reported through it, the init data supplies the job id and application type
// that later steps read, and the statistics must exist before the progress interval is set and the
// thread is launched. Some failures, such as job control that cannot be initialized, are only
// logged and start-up goes on.
const char kNoMemory[] = "Restore: Insufficient memory for process execution.";

// Hole threshold from the OptimizeRunLengths text: -1 (holes written as zeros) for empty, a
// negative value as it is, else at least 1024 and rounded up to a multiple of 1024.
int holeThresholdFrom(const std::string& text) {
    if (text.empty()) return -1;
    // Text without leading digits reads as 0 and so ends up at the minimum of 1024.
    long long v = std::atoi(text.c_str());
    if (v < 0) return static_cast<int>(v);
    if (v < 1024) return 1024;
    // Rounds up by adding 1023 before the integer division: 1500 gives 2523 / 1024 = 2, so 2048,
    // while 2048 stays 2048.
    v = (v + 1023) / 1024 * 1024;
    // Rounding is done in long long because a value near INT32_MAX can pass it: 2147483647 rounds
    // to 2147483648, which is cut to 2147482624, the largest multiple of 1024 that fits an int.
    return v > INT32_MAX ? static_cast<int>(INT32_MAX / 1024 * 1024) : static_cast<int>(v);
}
}  // namespace

// Holds nothing but a reference to the session; whatever a step produces is stored in the session
// or in process-wide variables, so a later step finds it there.
struct FclRestore::StartupSteps {
    FclRestore& s;

    void sendInitResult(int ok);
    // The cause flag also passes the event id to the restore job client as the pending cause;
    // withErrno adds the errno value to the event and, with cause, to that client.
    void failStartup(unsigned long eventId, const char* logLine, const char* text, bool cause, bool withErrno);
    int initialize2(CHbNetwork* net, char* clientName, char* jobCtrlArg);
    // The steps of initialize2 (session/clRestoreLibStartup.cpp), each answering false when
    // start-up must end there (after reporting).
    bool createJobClients(CHbNetwork* net, char* clientName);
    void readHoleThreshold();
    bool createRestoreJobClient();
    bool createQueueSemaphores();
    int platformTypeForJobControl();
    bool findClientAndResultsDir();
    bool createJobRecords();
    bool receiveInitData();
    void registerWithJobControl(int platformType, char* jobCtrlArg);
    void readSeekFailurePolicy();
    void logAppTypeAndExtension();
    // The record of the job's folders, for a rerun after this job is killed; opened with the
    // process's own rights, before a restore user's ids are taken.
    void openFolderJournal();
    bool chooseRestoreIdentity();
    bool takeSyncLock();
    bool createArchiveAndRecords();
    bool prepareRawDeviceDbRestore();
    bool readProgressInterval();
    void readKeepAliveInterval();
    bool startProcessThread();
    bool readDeleteBeforeRestore();
};

bool FclRestore::initialize(CHbNetwork* net, char* clientName, char*) {
    StartupSteps steps{*this};
    // The result message goes out only after m_fatal is settled, for success and failure alike, so
    // every return of initialize2 leads to exactly one answer.
    int ok = steps.initialize2(net, clientName, nullptr);
    // A job whose start-up failed has failed: finalize must not report it as a success.
    if (!ok) m_fatal.store(1);
    steps.sendInitResult(ok ? 1 : 0);
    return ok != 0;
}

void FclRestore::StartupSteps::sendInitResult(int ok) {
    if (ok) {
        s.sendMsgToFIR(FSR_MSG_SUCCESS);
        return;
    }
    s.sendMsgToFIR(FSR_MSG_FAILURE);
    FSR_LOG(2, "Sent message %s", FsrMessageName(FSR_MSG_FAILURE));
}

void FclRestore::setPendingCause(unsigned long code) {
    // Does nothing until registerWithJobControl has initialized the restore job client, so a
    // failure before that step leaves no pending cause.
    if (!m_jobClientReady || !m_rstJobClient) return;
    m_rstJobClient->setPendingCause(static_cast<unsigned int>(code), nullptr, false, 0, 300, 0, 0, false, 0, 0, 0, 0);
}

void FclRestore::StartupSteps::failStartup(unsigned long eventId, const char* logLine, const char* text, bool cause,
                                           bool withErrno) {
    // errno is saved before anything else, since the event and log calls below may change it.
    int err = errno;
    if (s.m_event) {
        // The value is streamed in before CriticalEvent is raised, so that it belongs to this
        // event.
        if (withErrno) *s.m_event << err;
        s.m_event->CriticalEvent(static_cast<unsigned int>(eventId), 0, 0);
    }
    FSR_LOG(-1, "%s", logLine);
    s.setFailureText(text);
    // The readiness test is repeated here, although setPendingCause has its own, because the
    // streaming below uses the client directly.
    if (cause && s.m_jobClientReady && s.m_rstJobClient) {
        if (withErrno) *s.m_rstJobClient << err;
        s.setPendingCause(eventId);
    }
}

// Start-up in its numbered steps; each helper below is one step (or a few that belong together).
int FclRestore::StartupSteps::initialize2(CHbNetwork* net, char* clientName, char* jobCtrlArg) {
    // What earlier work of this process could not read is not this job's to report.
    (void)HBPlatformInfo::takeUnreadSettings();
    // The settings and task options of the steps between two waits are looked at once for all of
    // them (about a hundred look-ups in all), never across a wait for a message or a lock.
    std::optional<HbLookBatch> batch(std::in_place);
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
    batch.reset();
    if (!receiveInitData()) return 0;
    batch.emplace();
    // 14-15. Job control and the restore job client.
    registerWithJobControl(platformType, jobCtrlArg);
    // 16-17. Seek-failure policy.
    readSeekFailurePolicy();
    // 18-19. Application type and file name extension.
    logAppTypeAndExtension();
    openFolderJournal();
    // 20. Restore as another user.
    if (!chooseRestoreIdentity()) return 0;
    // 21. The agent's directories opened to the restoring user.
    if (s.m_impersonation) {
        // Runs after chooseRestoreIdentity, which has to settle the restoring user first; the uid
        // handed on below comes from the shared uPwd.
        s.openAgentDirsToRestoreUser();
        // Folder changes left for the end are made only where the restore user could make them.
        s.m_folderFixups.setRestoreUser(uPwd.pw_uid);
    }
    // 22. The sync lock.
    batch.reset();
    if (!takeSyncLock()) return 0;
    batch.emplace();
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

// Step order inside matters too: the failure text is cleared first so that any text found later
// belongs to this start-up.
bool FclRestore::StartupSteps::createJobClients(CHbNetwork* net, char* clientName) {
    s.setFailureText("");
    s.m_network = net;
    // A null name becomes an empty one, and a name longer than the buffer is cut but still
    // terminated.
    std::snprintf(s.m_clientName, sizeof(s.m_clientName), "%s", clientName ? clientName : "");

    s.m_event = new (std::nothrow) EvEvent();
    s.m_jobCtrl = new (std::nothrow) HBJobCtrlClient(0);
    // The arbiter gets the addresses of three session flags, so it works on the session's own
    // values and the session must outlive its use of them.
    s.m_arbiter = new (std::nothrow) RestoreArbiter(&s.m_fatal, &s.m_stopReceived, &s.m_processStop);
    // The event object is tested alone and first, because the performance counters and the report
    // for the other two objects both need it.
    if (!s.m_event) return false;
    s.initPerfCounters(s.m_event);
    if (!s.m_jobCtrl || !s.m_arbiter) {
        // No pending cause is asked for, since the restore job client is created only in a later
        // step.
        failStartup(FSR_ERR_NO_MEMORY, "Could not alloc memory", kNoMemory, false, false);
        return false;
    }
    return true;
}

void FclRestore::StartupSteps::readHoleThreshold() {
    HBPlatformInfo info;
    std::string runLengths;
    info.getString("Fieldkit", "OptimizeRunLengths", runLengths);
    s.m_holeThreshold = holeThresholdFrom(runLengths);
    // Any negative threshold, whether from an empty setting or a negative one, means holes are
    // written out flat.
    if (s.m_holeThreshold < 0)
        FSR_LOG(0, "Restoring PL_HOLE buffers flat");
    else
        FSR_LOG(0, "Restoring PL_HOLE buffers as holes if they larger than or equal to %d bytes", s.m_holeThreshold);
}

bool FclRestore::StartupSteps::createRestoreJobClient() {
    // Only the object is made here; its init needs the job id and so waits for
    // registerWithJobControl, after the init data has arrived.
    s.m_rstJobClient = new (std::nothrow) HBRstJobClient();
    if (s.m_rstJobClient) return true;
    FSR_LOG(-1, "Can't initialize job object.");
    s.setFailureText(
        "Restore: Job Client initializtion failure. Possible causes: Service down on Client and/or "
        "Dirigent, lost network connectivity to Dirigent, out of process memory or handles or "
        "corrupted install.");
    return false;
}

bool FclRestore::StartupSteps::createQueueSemaphores() {
    // The counts describe an empty queue with 256 free places. A constructor may throw a text or
    // run out of memory; both catches are empty because the pointer test below notices whichever
    // semaphore was not made.
    try {
        s.m_freeSlotSem = new HbSemaphore(256);
        s.m_queuedMsgSem = new HbSemaphore(0);
    } catch (const char*) {
    } catch (const std::bad_alloc&) {}
    if (s.m_freeSlotSem && s.m_queuedMsgSem) return true;
    char line[128];
    std::snprintf(line, sizeof(line), "Error [%d] while creating semaphore", errno);
    // failStartup reads errno again for the event, so nothing that could change it should be put
    // between the failure and this call.
    failStartup(FSR_ERR_QUEUE_SEMAPHORE, line,
                "Restore: Initialization failed to create a semaphore. Possible causes: insufficient system "
                "resources.",
                false, true);
    return false;
}

int FclRestore::StartupSteps::platformTypeForJobControl() {
    // The platform type given to job control when neither platform answers is 0 (unknown).
    HBPI_FleetClient fleetClient;
    // An answer of 0 from invalidHBPlatform means the platform is present. The fleet client is
    // asked first, so a host with both gets 4, not 2.
    HBPI_Datamover dataMover;
    if (fleetClient.invalidHBPlatform() == 0) return 4;
    if (dataMover.invalidHBPlatform() == 0) return 2;
    return 0;
}

bool FclRestore::StartupSteps::findClientAndResultsDir() {
    // Both ways of naming the client end in the same look-up of its job-results directory.
    auto takeResultsDir = [this](HBPI_FileSystemAgent& agent, const char* client) {
        std::string dir = agent.getJobResultsDirectory(client);
        // An empty directory is the failure sign; the agent's last error is logged to tell the
        // reason.
        if (dir.empty()) {
            FSR_LOG(-1, "Error [%lx] when obtaining filesystem agent directory", agent.getLastError());
            s.m_event->CriticalEvent(FSR_ERR_NO_RESULTS_DIR, 0, 0);
            s.setFailureText(
                "Restore: Error obtaining filesystem agent directory. Possible corrupted install. "
                "Check TCP/IP network settings.");
            return false;
        }
        // The session keeps its own heap copy, made with strdup, so it has to be released with
        // free and not delete.
        s.m_jobResultsDir = strdup(dir.c_str());
        return true;
    };
    // The preset host name is used only for a multi-stream synthetic full that really has one;
    // otherwise the name is replaced by that of the focus client. The old string may be null,
    // which free accepts.
    if (!s.m_multiStreamSynthFull || !s.m_clientHostName || !*s.m_clientHostName) {
        std::free(s.m_clientHostName);
        s.m_clientHostName = strdup(HBPI_Focus::getFocusClientName(true).c_str());
        HBPI_FileSystemAgent agent;
        // When the agent type is not valid for this client, start-up continues without looking up
        // a results directory; only a failed look-up ends it.
        if (s.m_clientHostName && agent.invalidApplicationAgentType(s.m_clientHostName) == 0)
            return takeResultsDir(agent, s.m_clientHostName);
        return true;
    }
    FSR_LOG(2, "Client Host name is set to [%s]", s.m_clientHostName);
    HBPlatformInfo hbpi;
    std::string focus = HBPI_Focus::getFocus();
    // The look-up of the client name below runs on this object, so its focus is set first; any
    // answer but 1 ends start-up.
    if (hbpi.setFocus(focus.c_str()) != 1) {
        FSR_LOG(-1, "Failed hbpi.setFocus for vmname [%s].", focus.c_str());
        return false;
    }
    // The translated name is kept in the session because createArchiveAndRecords later hands it to
    // the archive object.
    s.m_clientNameFromHostName = hbpi.getClientNameFromHostName(s.m_clientHostName);
    if (s.m_clientNameFromHostName.empty()) {
        FSR_LOG(-1, "Cannot get client name using Host Name %s", s.m_clientHostName);
        return false;
    }
    FSR_LOG(2, "Client name got using host name is [%s].", s.m_clientNameFromHostName.c_str());
    HBPI_FileSystemAgent agent;
    return takeResultsDir(agent, s.m_clientNameFromHostName.c_str());
}

bool FclRestore::StartupSteps::createJobRecords() {
    // Both records must exist before the wait for the first message: receiveInitData reads the job
    // id from m_initData as soon as the message has been applied.
    s.m_initData = new (std::nothrow) FSRInitData();
    s.m_setParams = new (std::nothrow) FSRSetParams();
    if (!s.m_initData) {
        failStartup(FSR_ERR_NO_MEMORY, "Could not alloc memory for FSRInitData struct", kNoMemory, false, false);
        return false;
    }
    if (!s.m_setParams) {
        failStartup(FSR_ERR_NO_MEMORY, "Could not alloc memory for FSRSetParams struct", kNoMemory, false, false);
        return false;
    }
    return true;
}

// Waits for the first message and accepts only a whole init data record. The payload is released
// on each path where a message was received, and a failed receive has nothing to release.
bool FclRestore::StartupSteps::receiveInitData() {
    uint64_t type = 0;
    hbsDatabuf_v2* payload = nullptr;
    std::string err;
    FsrScopedPerfTimer timer(*s.m_perfCounters, "FclRestore::initialize", FsrPerfRow::RecvRestMsgs,
                             FsrPerfRow::RecvRestMsgsBytes);
    int rc = FsrNetReceive(s.m_network, -1, &type, &payload, &err);
    // The length is asked for only after a successful receive, since payload is still null
    // otherwise.
    size_t len = rc == 1 ? FsrPayloadLength(payload) : 0;
    if (rc == 1)
        timer.stop(len);
    else
        timer.cancel();
    // The init data record must be whole: a shorter payload is a wrong first message.
    bool isInit = rc == 1 && type == FSR_MSG_INIT_DATA && len >= sizeof(FSRInitData) && FsrPayloadData(payload);
    if (!isInit) {
        // A stop request is an orderly end: no event is raised and no failure text is set. The
        // false answer still makes initialize mark the job as failed and send the failure message.
        if (rc == 1 && type == FSR_MSG_STOP) {
            FSR_LOG(0, "Restore stops during initializations");
            FsrNetFree(s.m_network, type, payload);
            return false;
        }
        *s.m_event << static_cast<unsigned long long>(type) << static_cast<int>(FSR_MSG_INIT_DATA);
        s.m_event->CriticalEvent(FSR_ERR_INIT_DATA_RECEIVE, 0, 0);
        // The log tells a failed receive, which has an error text, from a message of the wrong
        // type or size, which has a type to name.
        if (rc != 1)
            FSR_LOG(-1, "Receive for FSR_MSG_INIT_DATA message failed (ret [%s])", err.c_str());
        else
            FSR_LOG(0, "Received message [%lu] = [%s] instead of FSR_MSG_INIT_DATA", static_cast<unsigned long>(type),
                    FsrMessageName(type));
        s.setFailureText(
            "Restore: Wrong parameters for the job. Possible mismatched version of Dirigent or corrupted "
            "install.");
        if (rc == 1) FsrNetFree(s.m_network, type, payload);
        return false;
    }
    FSR_LOG(2, "Received message %s", FsrMessageName(type));
    // The handler gets a pointer into the payload, so the message may be freed only after it
    // returns.
    bool applied = s.OnMsgInitData(static_cast<FSRInitData*>(FsrPayloadData(payload)));
    // 13. Free the message; the event object and the log take the job id.
    FsrNetFree(s.m_network, type, payload);
    // Tested after the free so that a refused record does not leave the message allocated.
    if (!applied) return false;
    // From here on events and log lines carry the job id; those raised earlier in start-up went
    // out before it was known.
    s.m_event->setJobId(static_cast<long long>(s.m_initData->jobId));
    CLogWriterInterface::setJobId(static_cast<long long>(s.m_initData->jobId));
    return true;
}

// Neither failure here ends start-up. If the restore job client cannot be initialized,
// m_jobClientReady is not set, and later steps then skip their pending causes.
void FclRestore::StartupSteps::registerWithJobControl(int platformType, char* jobCtrlArg) {
    const long long jobId = s.getJobID();
    int ctrlFlags = s.m_multiStreamSynthFull ? 7 : 4;
    if (!s.m_jobCtrl->Init2(jobId, s.m_clientName, ctrlFlags, platformType, jobCtrlArg, nullptr)) {
        if (s.m_multiStreamSynthFull)
            FSR_LOG(-1,
                    "Cannot initialize job control object in non control monitor mode for multi stram synth full job");
        else
            FSR_LOG(-1, "Could not initialize job control object");
    }
    // 15. The restore job client.
    if (s.m_rstJobClient->init(s.m_clientName, jobId, 4, false, nullptr)) {
        // This flag opens the way for setPendingCause and for streaming into the client, so it is
        // set only after a successful init.
        s.m_jobClientReady = 1;
        return;
    }
    FSR_LOG(-1, "Could not initialize job object.");
    s.setFailureText(
        "Restore: Job Client initialization failure. Possible causes: Service down on Client and/or "
        "Dirigent, lost network connectivity to Dirigent, out of process memory or handles or "
        "corrupted install.");
}

void FclRestore::StartupSteps::readSeekFailurePolicy() {
    bool seekOpt = false;
    // An answer of 1 means the option was read. If it was not, failOnSeekFailure keeps the value
    // it already had.
    if (SchedularInterfaceNet::GetTaskOptionBoolean(s.getJobID(), FSR_SCHEDOPT_IGNORE_SEEK_FAILURES.category, seekOpt,
                                                    FSR_SCHEDOPT_IGNORE_SEEK_FAILURES.number) == 1) {
        // The option says to ignore seek failures, so its sense is turned round: false sets
        // failOnSeekFailure to 1, true sets it to 0.
        if (!seekOpt) {
            s.m_seek.failOnSeekFailure = 1;
            FSR_LOG(0, "Fail for Seek Failure selected (job option), restore would fail if seek failures happen.");
        } else {
            s.m_seek.failOnSeekFailure = 0;
            FSR_LOG(0, "Restore would not fail if seek failures happen.");
        }
    }
    // 17. A Skiff sync restore never fails on seek errors.
    if (s.m_internal->IsSkiffSyncRestore()) {
        s.m_seek.failOnSeekFailure = 0;
        FSR_LOG(0, "Skiff Sync restore will not fail on seek errors");
        FSR_LOG(0, "Restore Job will replicate deletes");
    }
}

std::string FclRestore::agentDirectory() {
    // The focus, the client's name and the folder: one look at the settings file.
    HbLookBatch settingsLooks;
    // A client without a valid agent type gives an empty string, so callers must be ready for one.
    HBPI_FileSystemAgent agent;
    const std::string client = HBPI_Focus::getFocusClientName();
    return agent.invalidApplicationAgentType(client.c_str()) == 0 ? agent.getAgentDirectory(client.c_str())
                                                                  : std::string();
}

void FclRestore::StartupSteps::openFolderJournal() {
    const std::string agentDir = agentDirectory();
    // A killed run's record serves reruns for this many days (0: for as long as its trees stand).
    HBPlatformInfo settings;
    unsigned long long days = 0;
    // The default stands only when the setting is absent; a setting of 0 is a real choice and
    // turns into no time limit.
    int64_t keepNs = FsrFolderJournal::kDefaultKeepNs;
    if (settings.getNumber("FileSystemAgent", "nFolderRecordDays", &days) != 0)
        keepNs = days > 0 && days < 100000 ? static_cast<int64_t>(days) * 24 * 3600 * 1000000000 : 0;
    std::string why;
    // A journal that cannot be opened costs only the record for a rerun; the restore itself goes
    // on.
    if (!s.m_folderFixups.journal().open(agentDir, &why, keepNs))
        FSR_LOG(0, "The job's folders are not recorded for a rerun: %s", why.c_str());
}

// Only writes to the log. The key is tested for null before strcmp, and a missing value is printed
// as empty text.
void FclRestore::StartupSteps::logAppTypeAndExtension() {
    const unsigned long long appType = s.m_initData->appType;
    FSR_LOG(2, "appType %llu isEZUnixAppType %d", appType, isUnixFileSystemAppType(appType) ? 1 : 0);
    // 19. File name extension.
    if (s.m_initData->extraKey && std::strcmp(s.m_initData->extraKey, "for clrestore file extension") == 0)
        FSR_LOG(0, "Restore file name extension provided [%s]",
                s.m_initData->extraValue ? s.m_initData->extraValue : "");
}

// Application types outside the Unix file systems pass at once, without any look at a restore
// user. For the others an answer of 0 from CheckImpersonateUser is success.
bool FclRestore::StartupSteps::chooseRestoreIdentity() {
    if (!isUnixFileSystemAppType(s.m_initData->appType)) return true;
    std::string user;
    if (s.CheckImpersonateUser(user) == 0) {
        // The setting matters only when another user's identity was really taken, and only the
        // exact value 1 switches the passthrough off.
        if (g_impersonated) {
            HBPlatformInfo info;
            unsigned long long v = 0;
            if (info.getNumber("FileSystemAgent", "bDisableACLPassthrough", &v) != 0 && v == 1) {
                FSR_LOG(0, "Registry key %s is set in %s section of registry with value 1", "bDisableACLPassthrough",
                        "FileSystemAgent");
                s.m_internal->DisableACLPassthrough();
            }
        }
        return true;
    }
    *s.m_event << user;
    s.m_event->MajorEvent(FSR_ERR_RESTORE_USER, 0, 0);
    FSR_LOG(-1, "Error impersonating as user %s", user.c_str());
    // The text is built from the session's recorded refusal, so it has to be asked for after
    // CheckImpersonateUser has failed.
    s.setFailureText(impersonationFailureText(s.identityRefusal()).c_str());
    // The user name is streamed into the client before the cause is set, and only if that client
    // was initialized.
    if (s.m_jobClientReady) {
        *s.m_rstJobClient << user;
        s.setPendingCause(FSR_ERR_RESTORE_USER);
    }
    s.terminateOnFatalError();
    s.m_fatal.store(1);
    return false;
}

bool FclRestore::StartupSteps::takeSyncLock() {
    if (!s.m_internal->IsSyncRestore()) return true;
    // Reached only by sync restores. The event number derived from the lock error serves both as
    // the event raised and as the pending cause.
    CTqError e = s.m_internal->lockSyncScan();
    if (!e.IsError()) return true;
    FSR_LOG(-1, "%s", e.AsString().c_str());
    s.m_event->MinorEvent(FXErrorUtil::GetEventMessage(e), 0, 0);
    s.setPendingCause(FXErrorUtil::GetEventMessage(e));
    return false;
}

bool FclRestore::StartupSteps::createArchiveAndRecords() {
    // The client name is empty unless findClientAndResultsDir translated a preset host name.
    s._archive = FsrNewArchive(s.m_jobCtrl, s.m_proxyRestore, s.m_clientNameFromHostName);
    if (!s._archive) {
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for HBArchive object", kNoMemory, true, false);
        return false;
    }
    // Uses the sequence number from the init data and the counters made in createJobClients, so
    // both steps must have run before this one.
    FsrArchiveSetup(s._archive, s.m_initData->sequenceNumber, s.m_perfCounters.get(),
                    &s.m_internal->GetRestrePerfCounterInfo());

    // 24. Statistics.
    s.m_stats = FsrNewStatistics(s.m_initData->numFilesToRestore);
    if (!s.m_stats) {
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for FsRestoreStatistics object", kNoMemory,
                    true, false);
        return false;
    }
    // 25. Current item record.
    s.m_currentItem = new (std::nothrow) FSRRestoreItem();
    // The name buffer is tried only if the record was made, so one test below covers both
    // allocations.
    char* itemName = s.m_currentItem ? new (std::nothrow) char[FSR_RESTORE_ITEM_NAME_SIZE] : nullptr;
    if (!s.m_currentItem || !itemName) {
        // Deleting a null pointer is harmless. Clearing the member keeps a record without a name
        // buffer from being found later.
        delete s.m_currentItem;
        s.m_currentItem = nullptr;
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for FSRRestoreItem object", kNoMemory, true,
                    false);
        return false;
    }
    // Memory from new char[] is not initialized, so the terminator makes the name a valid empty
    // string before the record points to it.
    itemName[0] = '\0';
    s.m_currentItem->name = itemName;
    return true;
}

bool FclRestore::StartupSteps::prepareRawDeviceDbRestore() {
    const unsigned long long appType = s.m_initData->appType;
    // The step applies to raw-device database types, and to Greenplum only when its restore option
    // is not 0; other jobs pass untouched.
    if (!isRawDeviceDatabaseAppType(appType) &&
        !(appType == FSR_APP_GREENPLUM && s.m_internal->m_greenplumRestoreOption != 0))
        return true;
    FSR_LOG(0, "setting restoreDataInRawDev = 1 for DB restores");
    s.restoreDataInRawDev = 1;
    boost::shared_ptr<EvRstTask> task;
    // Unlike a missing user option, which is simply passed over, a task object that cannot be had
    // ends start-up.
    CTqError e = s.m_internal->getRestoreTaskObject(s.getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return false;
    }
    std::string user;
    // Here 0 means the option was read, and an empty name counts as no user given.
    if (task->getOptionString(FSR_TASKOPT_RESTORE_USER_NAME, user) == 0 && !user.empty()) {
        uName = user;
        // The ids are reset before the look-up so that none from an earlier user remain; a name
        // that is not found leaves them at 0 and clears uName.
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
            // Only the numeric ids are copied out, so nothing refers to the work buffer once this
            // block ends.
            uPwd.pw_uid = found->pw_uid;
            uPwd.pw_gid = found->pw_gid;
            FSR_LOG(0, "Impersonate User=%s", uName.c_str());
        }
    }
    return true;
}

bool FclRestore::StartupSteps::readProgressInterval() {
    const unsigned long long appType = s.m_initData->appType;
    // One application type borrows the progress interval of another; the substitute is used for
    // this look-up and its log lines only.
    unsigned int progressType =
        static_cast<unsigned int>(appType == FSR_APP_PROGRESS_1028 ? FSR_APP_PROGRESS_1028_AS : appType);
    // For Documentum a missing task object ends start-up, while an option that cannot be read is
    // logged and leaves m_docRestore as it was.
    if (appType == FSR_APP_DOCUMENTUM) {
        boost::shared_ptr<EvRstTask> task;
        CTqError e = s.m_internal->getRestoreTaskObject(s.getJobID(), task, false);
        if (e.IsError()) {
            FSR_LOG(-1, "%s", e.AsString().c_str());
            return false;
        }
        bool doc = false;
        if (task->getOptionBool(FSR_TASKOPT_DOC_VIEW_RESTORE, doc) == 0) {
            s.m_docRestore = doc;
            FSR_LOG(2, "Documentum m_docRestore=%d", s.m_docRestore ? 1 : 0);
        } else {
            FSR_LOG(0, "Failed to retrieve RESTOREDOCUMENTUMOPTION_DOC_VIEW_RESTORE option for Restore");
        }
    }
    // 28. Progress interval from the settings.
    std::string interval;
    // Zero means the interval was found. It is text holding seconds, and without it 300 seconds,
    // the 5 minutes of the log line, are used. The statistics object from createArchiveAndRecords
    // must already exist.
    if (HBGlobalParam::getUpdateRecoverySec(progressType, interval, nullptr) == 0) {
        FSR_LOG(0, "GUI progress updates will be sent every [%s] secs for app x%x", interval.c_str(), progressType);
        s.m_stats->SetTimeIntervalToUpdate(std::atoi(interval.c_str()));
    } else {
        FSR_LOG(0, "Failed to get recovery update time for app x%x. Setting it to 5 mins default", progressType);
        s.m_stats->SetTimeIntervalToUpdate(300);
    }
    return true;
}

void FclRestore::StartupSteps::readKeepAliveInterval() {
    HBPlatformInfo info;
    unsigned long long minutes = 0;
    // A setting that is missing or 0 becomes 30 minutes, stored as 30 * 60 = 1800 seconds, so the
    // interval is never zero.
    if (info.getNumber("Hbd", "nKEEPALIVEINTERVAL", &minutes) == 0 || minutes == 0) minutes = 30;
    s.m_keepAliveInterval = static_cast<long long>(minutes) * 60;
    FSR_LOG(0, "Keep Alive Messages will be sent every %llu minutes", minutes);
}

bool FclRestore::StartupSteps::startProcessThread() {
    // The queue is made before the thread is launched, as are the semaphores of the earlier step,
    // so the thread starts with its message channel complete.
    s.m_msgQueue = new (std::nothrow) std::queue<FclRestoreMsg*>();
    if (!s.m_msgQueue) {
        failStartup(FSR_ERR_INSUFFICIENT_MEMORY, "Could not alloc memory for MsgQueue object", kNoMemory, true, false);
        return false;
    }
    // 31. The process thread records the controller's read-error reports into the statistics too.
    s.m_stats->switchMultiThreadModeOn();
    // Once this succeeds the process thread runs beside the rest of start-up, so whatever it needs
    // from the beginning must be set above this line.
    if (s.launchProcessRestoreMsgsThread(processRestoreMsgsStatic)) return true;
    char line[128];
    std::snprintf(line, sizeof(line), "Error [%d] while spawning a thread", errno);
    failStartup(FSR_ERR_THREAD_START, line,
                "Restore: Initialization failed to create a thread. Possible cause: Insufficient system "
                "resources.",
                true, true);
    return false;
}

// Last step before start-up counts as done. Failing to get the task object turns the whole
// start-up into a failure, while an option that cannot be read is only logged.
bool FclRestore::StartupSteps::readDeleteBeforeRestore() {
    boost::shared_ptr<EvRstTask> task;
    CTqError e = s.m_internal->getRestoreTaskObject(s.getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return false;
    }
    bool del = false;
    // SetDeleteFileBeforeRestore is called only with a value that was really read; otherwise the
    // current setting stays as it is.
    if (task->getOptionBool(FSR_TASKOPT_DELETE_BEFORE_RESTORE, del) == 0) {
        FSR_LOG(1, "RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was %s.", del ? "set" : "not set");
        s.m_internal->SetDeleteFileBeforeRestore(del);
    } else {
        FSR_LOG(1, "Failed to read RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE.");
    }
    return true;
}
