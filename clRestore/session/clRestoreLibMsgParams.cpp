// The job parameters (FSR_MSG_SET_PARAMS): destination, source-path table, results file, archive
// compatibility options and the job switches read from settings and task options; the
// prevent-overwrite rule of out-of-place restores and its restart hook file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrWipe.h"
#include "accounts/HbPwEnt.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibResultsFile.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibParams.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbKeptFile.h"
#include "events/EvEvent.h"
#include "fileio/HbUtf8Calls.h"
#include "hsm/RKHSMLowLevel.h"
#include "job/HBJobClient.h"
#include "options/EvTask.h"
#include "pipeline/FsRestoreArchive.h"
#include "results/StoreResults.h"
#include "shares/FileShareAutoMount.h"
#include "sys/FsrIdentity.h"
#include "util/DirectoryExt.h"
#include "util/FXErrorUtil.h"
#include "db/ConfigApps.h"
#include "db/HBClient.h"
#include "modes/clRestoreLibRestoreToVm.h"
#include "objects/clUtilClasses.h"

namespace {
// The hook file is tried once per process (the first succeeded item of an out-of-place job).
bool g_createSkipPreventOverwriteFile = true;

const char kSkipPreventOverwriteHook[] = "SkipPreventOverwriteOnRestart";

// The cloud-application kind of a Salesforce restore.
constexpr int kCloudAppSalesforce = 3;

std::string joinDir(const std::string& dir, const char* name) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}
}  // namespace

struct FclRestore::MsgParamsSteps {
    FclRestore& s;

    // A failed job step: log line, event (critical or major), failure text, pending cause, and
    // the fatal stop when asked; a null text or a 0 id leaves that part out.
    void failJobStep(unsigned int id, bool critical, const char* logLine, const char* text, bool fatal);
    // The steps of the job parameters (OnMsgSetParams), named after them; false ends the handler.
    bool acceptSetParams(const FSRSetParams* msg);
    void keepOptionsAndSourceCount(const FSRSetParams* msg);
    bool keepDestination(const FSRSetParams* msg);
    void checkGlusterDestination();
    void continueAfterSeekFailuresForIndexReconstruction();
    void convertMessageDestinationToUnix(FSRSetParams* msg);
    void setAclOnlyRestore();
    bool preventOverwriteFailsJob(const FSRSetParams* msg);  // true: the job failed
    void probeDestinationStubSupport();
    bool allocateSourcePathTable();
    bool initializeSolrForJob();
    bool openJobResults();
    void setArchiveCompatibilityOptions();
    void decideSiloAndPersonalWorkstation();
    bool readRestoreOptions(boost::shared_ptr<EvRstTask>& task);
    void setDestinationAppType(const EvRstTask& task);
    bool setUpRestoreToVirtualMachine(const EvRstTask& task);
    void applySparseRestoreSetting();
    void readShareMountOptions();
    bool autoMountDestination();
    bool checkDestinationAccessAsUser();
    bool IsPreventOverwriteFailJob(const char* destDir);
    void InitializeShouldRestoreFolderTimestamp();
};

void FclRestore::MsgParamsSteps::failJobStep(unsigned int id, bool critical, const char* logLine, const char* text,
                                             bool fatal) {
    if (logLine && *logLine) FSR_LOG(-1, "%s", logLine);
    if (id != 0 && s.m_event) {
        if (critical)
            s.m_event->CriticalEvent(id, 0, 0);
        else
            s.m_event->MajorEvent(id, 0, 0);
    }
    if (text) s.setFailureText(text);
    if (id != 0) s.setPendingCause(id);
    if (fatal) s.terminateOnFatalError();
}

bool FclRestore::OnMsgSetParams(FSRSetParams* msg) {
    MsgParamsSteps steps{*this};
    // The settings and task options of these steps are looked at once for all of them, never
    // across the wait for a mount.
    std::optional<HbLookBatch> batch(std::in_place);
    if (!steps.acceptSetParams(msg)) return false;

    // 1. Options accumulate; the count of source paths that follow.
    steps.keepOptionsAndSourceCount(msg);

    // 2. The destination without its leading blanks.
    if (!steps.keepDestination(msg)) return false;

    // 3. Whether the destination is a share to mount.
    m_internal->SetAutoMountDestShare(m_setParams);
    // 19, read before the mounts so that they are made with the job's mount options.
    steps.readShareMountOptions();
    // 4. Share auto-mount.
    if (ShouldAutoMountAnyShare()) {
        batch.reset();
        if (!steps.autoMountDestination()) return false;
        batch.emplace();
    }

    // 5. Whether the destination lies on a GlusterFS mount.
    steps.checkGlusterDestination();

    // 6. Index reconstruction goes on after seek failures.
    steps.continueAfterSeekFailuresForIndexReconstruction();

    // 7. The message's own destination text in Unix form (the kept copy is not changed).
    steps.convertMessageDestinationToUnix(msg);

    // 8. An ACL-only restore writes no file data.
    steps.setAclOnlyRestore();

    // 9. Prevent-overwrite rule.
    if (steps.preventOverwriteFailsJob(msg)) return false;

    // 10. Stub probe of the destination (driverless stubs need user extended attributes there).
    steps.probeDestinationStubSupport();

    // 11. Access check as the restoring user.
    const uint64_t opts = m_setParams->options;
    if (g_impersonated && (opts & FSR_OPT_DEST_GIVEN) && !steps.checkDestinationAccessAsUser()) return false;

    // 12. The source-path table.
    if (!steps.allocateSourcePathTable()) return false;

    // 13. Solr index restores need their index database object.
    if (!steps.initializeSolrForJob()) return false;

    // 14. The results file.
    if (!steps.openJobResults()) return false;

    // 15. The archive object must exist.
    if (!_archive) {
        FSR_LOG(-1, "_archive object is not allocated in OnMsgSetParams");
        return false;
    }

    // 16. Compatibility options of the archive object.
    steps.setArchiveCompatibilityOptions();

    // 17. Silo job and personal workstation.
    steps.decideSiloAndPersonalWorkstation();

    // 18. The job's restore options must be readable.
    boost::shared_ptr<EvRstTask> task;
    if (!steps.readRestoreOptions(task)) return false;

    // 19. The share-mount options were read before step 4.

    // 20. Destination application type.
    steps.setDestinationAppType(*task);

    // 21. Restore to a virtual machine without an agent.
    if (!steps.setUpRestoreToVirtualMachine(*task)) return false;

    // 22. Sparse restore from the settings.
    steps.applySparseRestoreSetting();

    // 23. Whether folder times are restored.
    steps.InitializeShouldRestoreFolderTimestamp();
    return true;
}

bool FclRestore::MsgParamsSteps::acceptSetParams(const FSRSetParams* msg) {
    if (!msg) {
        FSR_LOG(-1, "FSR_MSG_SET_PARAMS without its record is ignored");
        return false;
    }
    if (!s.m_setParams) {
        FSR_LOG(-1, "Job parameters arrived before the session was started");
        return false;
    }
    // The source-path table and the destination are set up once per job: a repeated parameters
    // message would orphan the table that source paths are being stored into.
    if (s.m_paramsReceived) {
        FSR_LOG(-1, "A second FSR_MSG_SET_PARAMS is ignored; the job keeps its first parameters");
        return false;
    }
    s.m_paramsReceived = true;
    return true;
}

void FclRestore::MsgParamsSteps::keepOptionsAndSourceCount(const FSRSetParams* msg) {
    s.m_setParams->options |= msg->options;
    s.m_setParams->numSrcPaths = msg->numSrcPaths;
    FSR_LOG(0, "Options=%lx, numSrcPaths=%lu, destDir='%s'", static_cast<unsigned long>(s.m_setParams->options),
            static_cast<unsigned long>(s.m_setParams->numSrcPaths), msg->destPath ? msg->destPath : "");
}

bool FclRestore::MsgParamsSteps::keepDestination(const FSRSetParams* msg) {
    const char* dest = msg->destPath ? msg->destPath : "";
    while (*dest == ' ') ++dest;
    std::free(s.m_setParams->destPath);
    s.m_setParams->destPath = strdup(dest);
    if (!s.m_setParams->destPath) {
        failJobStep(FSR_ERR_INSUFFICIENT_MEMORY, true, "Could not alloc memory for the destination directory",
                    "Restore: Insufficient memory for process execution.", false);
        return false;
    }
    s.m_destDirsByIndex[0] = s.m_setParams->destPath;
    return true;
}

void FclRestore::MsgParamsSteps::checkGlusterDestination() {
    if (s.m_internal) s.m_internal->CheckIfDestinationIsGluster(s.m_setParams->destPath);
}

void FclRestore::MsgParamsSteps::continueAfterSeekFailuresForIndexReconstruction() {
    if (s.m_setParams->options & FSR_OPT_INDEX_RECONSTRUCTION) {
        s.m_seek.failOnSeekFailure = 0;
        FSR_LOG(0, "Index reconstruction option set, restore would continue if seek failures happen.");
    }
}

void FclRestore::MsgParamsSteps::convertMessageDestinationToUnix(FSRSetParams* msg) {
    if (msg->destPath)
        for (char* p = msg->destPath; *p; ++p)
            if (*p == '\\') *p = '/';
}

void FclRestore::MsgParamsSteps::setAclOnlyRestore() {
    // The restore objects ask for it before they create, open, truncate or link anything.
    s.m_internal->m_dontRestoreData = (s.m_setParams->options & FSR_OPT_ACL_ONLY) != 0;
}

bool FclRestore::MsgParamsSteps::preventOverwriteFailsJob(const FSRSetParams* msg) {
    const uint64_t opts = s.m_setParams->options;
    if (!(opts & FSR_OPT_DEST_GIVEN) || (opts & FSR_OPT_INDEX_CACHE) || (opts & FSR_OPT_SYNTHETIC_FULL) ||
        !IsPreventOverwriteFailJob(msg->destPath ? msg->destPath : ""))
        return false;
    const char* machine = (s.m_initData && s.m_initData->destClientName) ? s.m_initData->destClientName : "";
    if (s.m_event) *s.m_event << s.m_setParams->destPath << machine;
    if (s.m_jobClientReady && s.m_rstJobClient) *s.m_rstJobClient << s.m_setParams->destPath << machine;
    s.setFailureText("Restore: Destination directory is not empty.");
    if (s.m_event) s.m_event->MajorEvent(FSR_ERR_DEST_NOT_EMPTY, 0, 0);
    s.setPendingCause(FSR_ERR_DEST_NOT_EMPTY);
    s.sendMsgToFIR(FSR_MSG_FATAL_ERROR);
    s.terminateOnFatalError();
    return true;
}

void FclRestore::MsgParamsSteps::probeDestinationStubSupport() {
    if (!isUnixFileSystemAppType(s.getAppType()) || !s.m_hsmCtx || s.m_hsmCtx->getuseDriver() != 2 ||
        !(s.m_setParams->options & FSR_OPT_DEST_GIVEN))
        return;
    if (!s.m_destStubObject) s.m_destStubObject = s.m_hsmCtx->getByFileName(s.m_setParams->destPath, true);
    if (!s.m_destStubObject) {
        FSR_LOG(-1, "Error creating DMR object for %s", s.m_setParams->destPath);
        return;
    }
    // The host's table as the job read it for its other probes, when that is the table it reads.
    const std::shared_ptr<const HbJobMountTable::Table> mounts = s.m_internal->JobMountTable().get();
    std::string noXattr = static_cast<RKHSMLowLevelDriverless*>(s.m_destStubObject)
                              ->getNonXATTRmountPoints(mounts->hostTable ? &mounts->hostText : nullptr);
    s.m_stubSupportByDest[s.m_setParams->destPath] = noXattr.empty();
}

bool FclRestore::MsgParamsSteps::allocateSourcePathTable() {
    if (s.m_setParams->numSrcPaths == 0) return true;
    std::free(s.m_srcPaths);
    s.m_srcPaths = static_cast<FSRSrcPath*>(std::calloc(s.m_setParams->numSrcPaths, sizeof(FSRSrcPath)));
    if (!s.m_srcPaths) {
        if (s.m_event) s.m_event->CriticalEvent(FSR_ERR_INSUFFICIENT_MEMORY, 0, 0);
        FSR_LOG(-1, "Could not alloc memory for restore pathnames");
        s.setFailureText("Restore: Insufficient memory for process execution.");
        s.setPendingCause(FSR_ERR_INSUFFICIENT_MEMORY);
        s.m_setParams->numSrcPaths = 0;
        return false;
    }
    s.m_srcPathsSeen.assign(s.m_setParams->numSrcPaths, false);
    return true;
}

bool FclRestore::MsgParamsSteps::initializeSolrForJob() {
    if (!s.IsSolrCloudRestore() && !s.IsSolrDBRestore()) return true;
    CTqError err = s.InitializeSolrRestore();
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to initialize solr db restore, Error [%s]", err.AsString().c_str());
        s.terminateOnFatalError();
        return false;
    }
    FSR_LOG(0, "InitializeSolrRestore successful");
    return true;
}

bool FclRestore::MsgParamsSteps::openJobResults() {
    const uint64_t opts = s.m_setParams->options;
    if (s.m_storeResults || (opts & FSR_OPT_INDEX_CACHE) || (opts & FSR_OPT_SYNTHETIC_FULL)) return true;
    const unsigned int fleet = static_cast<unsigned int>(s.m_initData ? s.m_initData->fleetNumber : 0);
    ResultsFileSteps{s}.replaceResultsStore(new (std::nothrow) StoreResults(fleet, s.getJobID(), true, nullptr));
    if (!s.m_storeResults) {
        if (s.m_event) s.m_event->CriticalEvent(FSR_ERR_INSUFFICIENT_MEMORY, 0, 0);
        FSR_LOG(-1, "Could not alloc memory for StoreResults object");
        s.setFailureText("Restore: Insufficient memory for process execution.");
        s.setPendingCause(FSR_ERR_INSUFFICIENT_MEMORY);
        return false;
    }
    s.openResultsFile();
    return true;
}

void FclRestore::MsgParamsSteps::setArchiveCompatibilityOptions() {
    const uint64_t opts = s.m_setParams->options;
    uint64_t compat = 0;
    if (opts & FSR_OPT_SYNTHETIC_FULL) {
        compat |= 0x2;
        if (!s.ignoreSynthFullErrors()) {
            s.m_seek.failOnSeekFailure = 1;
            FSR_LOG(0, "Synthetic full will fail if any seek failures occur");
        } else {
            s.m_seek.failOnSeekFailure = 0;
            FSR_LOG(0, "Synthetic full will ignore any seek failures that might occur");
        }
    }
    if (opts & FSR_OPT_INDEX_CACHE) compat |= 0x4;
    if (s.restoreDataInRawDev == 0) {
        compat |= 0x10;
        FSR_LOG(2, "Setting archive option %s", "SEND_NO_RAW_DEVICE_DATA");
    }
    if (opts & FSR_OPT_ACL_ONLY) {
        compat |= 0x80;
        FSR_LOG(2, "Setting archive option %s", "ACL_ONLY_RESTORE_FOR_FS");
    }
    s._archive->setOptions(compat);
}

void FclRestore::MsgParamsSteps::decideSiloAndPersonalWorkstation() {
    const uint64_t opts = s.m_setParams->options;
    if ((opts & FSR_OPT_INDEX_CACHE) || (opts & FSR_OPT_SYNTHETIC_FULL)) return;
    bool silo = false;
    if (!SchedularInterfaceNet::GetTaskOptionBoolean(s.getJobID(), FSR_SCHEDOPT_SILO.category, silo,
                                                     FSR_SCHEDOPT_SILO.number)) {
        FSR_LOG(0, "Failed to get the option string from the DB to check whether the restore is SILO or not");
        silo = false;
    }
    if (silo) {
        s.m_siloJob = true;
        FSR_LOG(0, "Restore is SILO");
        return;
    }
    ApplicationId app;
    if (ApplicationId::find(s.m_initData ? s.m_initData->fleetNumber : 0, s.m_initData ? s.m_initData->appNumber : 0,
                            app) != 0)
        return;
    unsigned long long clientId = 0;
    if (app.getClient(clientId)) {
        HBClient client(std::to_string(clientId).c_str(), HBClient::kById, 0);
        bool enabled = false;
        s.m_personalWorkstation = client.isPersonalWorkstationEnabled(enabled) == 0 && enabled;
        if (s.m_personalWorkstation) FSR_LOG(0, "This is restore to personal workstation.");
    }
    BackupSet backupSet;
    if (app.getBackupSet(backupSet) && IsUnixFsBackupSetType(backupSet.getAppType())) {
        bool sis = false;
        const int rc = backupSet.hasSingleInstanceSilo(sis);
        if (rc != 0)
            FSR_LOG(-1, "Error [%d] returned for check hasSingleInstanceSilo.", rc);
        else if (sis)
            s.m_siloJob = true;
    }
}

bool FclRestore::MsgParamsSteps::readRestoreOptions(boost::shared_ptr<EvRstTask>& task) {
    CTqError taskErr = s.m_internal->getRestoreTaskObject(s.getJobID(), task, false);
    if (taskErr.IsError() || !task || !task->isLoaded()) {
        FSR_LOG(-1, "The restore options of job %lld cannot be read", s.getJobID());
        return false;
    }
    return true;
}

void FclRestore::MsgParamsSteps::setDestinationAppType(const EvRstTask& task) {
    int destAppType = 0;
    int cloudKind = 0;
    if (task.getOptionInt(FSR_TASKOPT_DEST_APP_TYPE, destAppType) == 0 && destAppType != 0) {
        s.m_internal->m_destAppType = static_cast<uint32_t>(destAppType);
    } else if (task.getOptionInt(FSR_TASKOPT_CLOUD_APP_KIND, cloudKind) == 0 && cloudKind == kCloudAppSalesforce) {
        s.m_internal->m_destAppType = FSR_APP_CLOUD_APPS;
        FSR_LOG(0, "Set destination apptype to CLOUD_APPS for Salesforce restore");
    }
}

bool FclRestore::MsgParamsSteps::setUpRestoreToVirtualMachine(const EvRstTask& task) {
    bool toVm = false;
    if (task.getOptionBool(FSR_TASKOPT_RESTORE_TO_VM, toVm) != 0 || !toVm) return true;
    // A job that asked for a virtual machine must not go on restoring plain files when the
    // machine cannot be set up: every failing step ends it.
    auto failVmStep = [this](const std::string& line) {
        FSR_LOG(-1, "%s", line.c_str());
        s.setFailureText(("Restore: " + line).c_str());
        s.terminateOnFatalError();
        return false;
    };
    std::shared_ptr<FsrRestoreToVm> vm = std::make_shared<FsrRestoreToVm>();
    std::string why;
    if (!vm->load(why)) return failVmStep(why);
    s.m_internal->m_agentlessRestoreToVM = vm;
    VSAgentlessRestoreToVM* machine = vm->object();
    if (machine->Initialize(s.m_initData, s.m_initDataVer2, s.m_setParams, s.m_rstJobClient, s.m_jobCtrl,
                            s.m_clientName) != 0)
        return failVmStep("Can't initialize VSAAgentlessRestoreToVM.");
    std::string name, destFolder, stagingFolder;
    task.getOptionString(FSR_TASKOPT_VM_NAME, name);
    task.getOptionString(FSR_TASKOPT_VM_DEST_FOLDER, destFolder);
    task.getOptionString(FSR_TASKOPT_VM_STAGING_FOLDER, stagingFolder);
    VSAgentlessRestoreOptions options;
    options.vmName = name.c_str();
    options.destinationFolder = destFolder.c_str();
    options.stagingFolder = stagingFolder.c_str();
    vm->setDestinationFolder(destFolder);
    if (machine->SetRestoreOptions(options) != 0)
        return failVmStep("The restore options of the restore to virtual machine [" + name + "] were refused.");
    s.m_internal->m_agentlessRestoreToVMReady = true;
    if (vm->createFolders(s.m_setParams->destPath) != 0)
        return failVmStep("Can't create destination and staging folders for VSA agentless RestoreToVM.");
    return true;
}

void FclRestore::MsgParamsSteps::applySparseRestoreSetting() {
    HBPlatformInfo info;
    std::string sparse;
    if (info.getString("FileSystemAgent", "isRestoreAsSparseFile", sparse) != 0 && !sparse.empty() &&
        (sparse[0] == 'y' || sparse[0] == 'Y')) {
        s.m_setParams->options |= FSR_OPT_SPARSE;
        FSR_LOG(0, "Registry key isRestoreAsSparseFile set to 'y'. Files will be recovered sparse when possible.");
    }
}

void FclRestore::MsgParamsSteps::readShareMountOptions() {
    // They may carry credentials, so they are never logged as they stand.
    boost::shared_ptr<EvRstTask> task;
    std::string mountOptions;
    if (!s.m_internal->getRestoreTaskObject(s.getJobID(), task, false).IsError() && task &&
        task->getOptionString(FSR_TASKOPT_SHARE_MOUNT_OPTIONS, mountOptions) == 0 && !mountOptions.empty()) {
        FSR_LOG(0, "MountOptions=[%s]", FileShareAutoMountManager::RedactedOptions(mountOptions).c_str());
        s.m_internal->SetAutoMountOptions(mountOptions);
        FsrWipeString(mountOptions);
    } else {
        FSR_LOG(0, "FILERSTOPTION_SHARE_MOUNT_OPTIONS not set");
    }
}

bool FclRestore::MsgParamsSteps::autoMountDestination() {
    const unsigned long fleet = s.m_initData ? static_cast<unsigned long>(s.m_initData->fleetNumber) : 0;
    const unsigned long app = s.m_initData ? static_cast<unsigned long>(s.m_initData->appNumber) : 0;
    CTqError err = s.m_internal->CreateAutoMountMgr(fleet, app, s.getJobID(), FileShareAutoMount::getMountFolder());
    if (err.IsError()) {
        const std::string text = " [" + err.AsString() + "]";
        FSR_LOG(-1, "%s", text.c_str());
        if (s.m_jobClientReady && s.m_rstJobClient) *s.m_rstJobClient << text;
        if (s.m_event) *s.m_event << text;
        failJobStep(FSR_ERR_AUTOMOUNT_MANAGER, false, nullptr, nullptr, true);
        return false;
    }
    if (!s.ShouldAutoMountDestShare()) return true;

    err = s.m_internal->MountShares(nullptr, 0, s.m_setParams->destPath, s.GetJobClient());
    std::string mountedPath;
    if (!err.IsError()) {
        std::string scan;
        err = FileShareAutoMount::convertMountToScanFormat(s.m_setParams->destPath, scan);
        FileShareAutoMountManager* mgr = s.GetAutoMountManager();
        if (!err.IsError() && !mgr)
            err = FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, __func__, __LINE__), 0x65b,
                                          "Failed to get AutoMountManager");
        if (!err.IsError()) err = mgr->translatePath(mountedPath, scan);
        if (err.IsError())
            FSR_LOG(-1, "Successfully Mounted destDir [%s] but failed to retrieve mounted location. Error=[%s].",
                    s.m_setParams->destPath, err.AsString().c_str());
    }
    if (err.IsError()) {
        std::string text = " [Destination] [" + err.AsString() + "]";
        FSR_LOG(-1, "%s", text.c_str());
        if (s.m_jobClientReady && s.m_rstJobClient) *s.m_rstJobClient << text;
        if (s.m_event) *s.m_event << text;
        // The cause (a refused mount option, a failed program) goes with the job's failure.
        const std::string cause = FXErrorUtil::GetOriginText(err);
        s.setFailureText((std::string("Restore: The destination share could not be mounted") +
                          (cause.empty() ? "" : ": " + cause) + ".")
                             .c_str());
        failJobStep(FSR_ERR_AUTOMOUNT_DEST, false, nullptr, nullptr, true);
        return false;
    }
    s.m_internal->SetDestDirOrig(s.m_setParams->destPath);
    char* copy = strdup(mountedPath.c_str());
    if (!copy) {
        failJobStep(FSR_ERR_INSUFFICIENT_MEMORY, true, "Could not alloc memory for the destination directory",
                    "Restore: Insufficient memory for process execution.", false);
        return false;
    }
    std::free(s.m_setParams->destPath);
    s.m_setParams->destPath = copy;
    s.m_destDirsByIndex[0] = copy;
    FSR_LOG(0, "Automounted destDir='%s'", copy);
    return true;
}

bool FclRestore::MsgParamsSteps::checkDestinationAccessAsUser() {
    const uid_t uid = uPwd.pw_uid;
    const gid_t gid = uPwd.pw_gid;
    const char* dest = s.m_setParams->destPath;
    bool denied = false;
    {
        // The ids of every thread change together: the whole check is one serialised sequence.
        FsrIdentityLock hold(FsrIdentityMutex());
        int rc = FsrChangeIds(FsrRunAsIdChange(FsrRunAsIds::RestoreUserReal));
        // As for an item: a destination the job is still to make is judged by its nearest existing
        // folder, with the real ids (which access() checks) of the restore user.
        if (rc == 0) denied = StaticUtils::isAccessDenied(const_cast<char*>(dest)) != 0;
        int backRc = FsrChangeIds(FsrRunAsIdChange(FsrRunAsIds::Original));
        if (rc != 0) {
            FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", rc, uName.c_str(),
                    static_cast<int>(uid), static_cast<int>(gid));
        }
        if (rc != 0 || backRc != 0) {
            FSR_LOG(-1, "error [%d] impersonating to root with uid [%d] gid [%d]", backRc != 0 ? backRc : rc,
                    static_cast<int>(uid_orig), static_cast<int>(gid_orig));
            if (s.m_jobClientReady && s.m_rstJobClient) *s.m_rstJobClient << 9;
            s.setFailureText(impersonationFailureText(
                                 rc != 0 ? "the system refused the switch to uid " + std::to_string(uid) + " gid " +
                                               std::to_string(gid) + " to check the destination"
                                         : "the system refused the switch back to uid " + std::to_string(uid_orig))
                                 .c_str());
            s.setPendingCause(FSR_ERR_IMPERSONATION);
            // Staying on the restoring user's ids would run the rest of the job with the wrong
            // identity: not getting back is the end of the job.
            if (backRc != 0) s.terminateOnFatalError();
            return false;
        }
    }
    if (denied) {
        const char* machine = (s.m_initData && s.m_initData->destClientName) ? s.m_initData->destClientName : "";
        FSR_LOG(-1, "restore user does not have privileges to dest path [%s]", dest);
        if (s.m_event) *s.m_event << dest << machine;
        if (s.m_jobClientReady && s.m_rstJobClient) *s.m_rstJobClient << dest << machine;
        if (s.m_event) s.m_event->MajorEvent(FSR_ERR_ACCESS_DENIED, 0, 0);
        // Which user may not write where: the one thing the user must know to mend it.
        struct passwd pw;
        std::vector<char> work;
        const std::string who = HB_getpwuid(uid, pw, work) && pw.pw_name ? std::string(pw.pw_name) + " "
                                : uName.empty()                          ? std::string()
                                                                         : uName + " ";
        s.setFailureText(("Restore: Insufficient privileges to restore to path. The restore user " + who + "(uid " +
                          std::to_string(uid) + ") may not write in " + dest + ".")
                             .c_str());
        s.setPendingCause(FSR_ERR_ACCESS_DENIED);
        s.terminateOnFatalError();
        return false;
    }
    return true;
}

bool FclRestore::MsgParamsSteps::IsPreventOverwriteFailJob(const char* destDir) {
    boost::shared_ptr<EvRstTask> task;
    CTqError err = s.m_internal->getRestoreTaskObject(s.getJobID(), task, false);
    if (err.IsError() || !task) {
        FSR_LOG(-1, "%s", err.AsString().c_str());
        return false;
    }
    if (s.IsSkiffSyncRestore() || s.IsSyncRestore() || s.IsSkiffRestore()) return false;
    // A destination share is looked at where it is mounted: its name is no local path.
    if (s.ShouldAutoMountDestShare() && s.GetAutoMountManager() && s.m_setParams && s.m_setParams->destPath &&
        !s.m_internal->GetDestDirOrig().empty())
        destDir = s.m_setParams->destPath;

    {
        const unsigned int fleet = static_cast<unsigned int>(s.m_initData ? s.m_initData->fleetNumber : 0);
        StoreResults probe(fleet, s.getJobID(), true, nullptr);
        const std::string& dir = probe.getDirectory();
        if (!dir.empty()) {
            std::string hook = joinDir(dir, kSkipPreventOverwriteHook);
            if (access_utf(hook.c_str(), F_OK) == 0) {
                FSR_LOG(0, "PreventOverwrite hook file %s is present. It is a restart job", hook.c_str());
                return false;
            }
        }
    }

    int canOverwrite = -1;
    if (task->getOptionInt(FSR_TASKOPT_CAN_OVERWRITE, canOverwrite) != 0 || canOverwrite != 0) return false;

    DirectoryExt d;
    int rc = d.openDirectory(destDir);
    if (rc != 0) {
        if (rc == EACCES) {
            FSR_LOG(0, "Prevent restore overwrite is enabled. Permission denied on destDir %s. Fail the restore.",
                    destDir);
            return true;
        }
        FSR_LOG(0, "destDir %s does not exist.", destDir);
        return false;
    }
    int entries = 0;
    std::string name;
    while (entries < 3 && d.read(name)) ++entries;
    if (entries < 3) {
        FSR_LOG(0, "destDir %s is empty.", destDir);
        return false;
    }
    FSR_LOG(0, "Prevent restore overwrite is enabled. destDir %s is not empty. Fail the restore.", destDir);
    return true;
}

void FclRestore::CreateSkipPreventOverwriteOnRestartFile() {
    if (!g_createSkipPreventOverwriteFile || !m_setParams) return;
    const uint64_t opts = m_setParams->options;
    if (!(opts & FSR_OPT_DEST_GIVEN) || (opts & FSR_OPT_INDEX_CACHE) || (opts & FSR_OPT_SYNTHETIC_FULL)) return;
    g_createSkipPreventOverwriteFile = false;
    if (IsSkiffSyncRestore() || IsSyncRestore() || IsSkiffRestore()) return;
    // The store is replaced only under the results lock.
    std::unique_lock<std::recursive_mutex> g;
    if (m_internal) g = std::unique_lock<std::recursive_mutex>(m_internal->m_resultsLock);
    if (!m_storeResults) return;
    const std::string& dir = m_storeResults->getDirectory();
    if (dir.empty()) {
        FSR_LOG(-1, "Failed to get restore result directory");
        return;
    }
    std::string hook = joinDir(dir, kSkipPreventOverwriteHook);
    // In the configured results folder, which the store walked through trusted folders and holds:
    // one open there, never through a link.
    std::string why;
    int fd = m_storeResults->openInFolder(kSkipPreventOverwriteHook, O_WRONLY | O_CREAT | O_TRUNC, 0600, &why);
    if (fd < 0) {
        FSR_LOG(-1, "Failed to create hook file %s: %s", hook.c_str(), why.c_str());
        return;
    }
    ::close(fd);
}

void FsrResetSkipPreventOverwriteOnce() { g_createSkipPreventOverwriteFile = true; }

// ---- Folder times (decided once per job, applied at restore end). ----

void FclRestore::MsgParamsSteps::InitializeShouldRestoreFolderTimestamp() {
    HBPlatformInfo info;
    unsigned long long preserve = 1;
    bool enable = false;
    if (info.getNumber("FileSystemAgent", "nPreserveFolderTimestamp", &preserve) != 0 && preserve == 0) {
        FSR_LOG(0, "Folder timestamp restore is disabled as 'nPreserveFolderTimestamp' set to 0");
    } else if (!isUnixFileSystemAppType(s.getAppType())) {
        FSR_LOG(0, "Disabling folder timestamp restore as it is not a unix fs apptype %ld",
                static_cast<long>(s.getAppType()));
    } else if (s.m_setParams && (s.m_setParams->options & FSR_OPT_INDEX_CACHE)) {
        FSR_LOG(0, "Disabling folder timestamp restore as it is an index cache restore");
    } else if (s.IsSyncRestore()) {
        FSR_LOG(0, "Disabling folder timestamp restore for Sync restores");
    } else if (s.m_setParams && (s.m_setParams->options & FSR_OPT_SYNTHETIC_FULL)) {
        FSR_LOG(0, "Disabling folder timestamp restore for Synthfull restores");
    } else {
        enable = true;
    }
    s.m_internal->SetTimestampRestoreEnabled(enable);
}
