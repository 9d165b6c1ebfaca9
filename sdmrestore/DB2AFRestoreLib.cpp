// The DB2 engine: construction, the open-archive flow that classifies each archive file, the job
// folder rule and the name of the file being restored per archive file.
#include "sdmrestore/DB2AFRestoreLib.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "config/HBPlatformInfo.h"
#include "db/ConfigDb2.h"
#include "events/CLogWriterInterface.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "job/HBJobClient.h"
#include "sdmrestore/DB2AFNames.h"

namespace {
constexpr size_t kHostNameSize = 256;

// The archive file's name from the job's list of archive files (a name the archive manager did
// not give with the file's own information); false when there is none (logged).
bool findNameInJobList(ArMgrClientAPI& armgr, const FSROpenArchive& msg, const GetAfileInfoRetFL_t& answer,
                       std::string& name) {
    // The list is asked for by backup job, so answer must already hold the result of getAfileInfo.
    GetArchFileListForJobArgsFL_t largs;
    largs.fleetId = msg.fleetNumber;
    largs.backupJobId = answer.backupJobId;
    std::vector<GetArchFileListForJobRetFL_t> list;
    if (armgr.getArchFileListForJob(largs, list) != 0) {
        FSR_LOG(-1, "Failed to get afile list for JID [%lu]", static_cast<unsigned long>(answer.backupJobId));
        return false;
    }
    if (list.empty()) {
        FSR_LOG(-1, "No afile results returned for JID [%lu]", static_cast<unsigned long>(answer.backupJobId));
        return false;
    }
    for (const GetArchFileListForJobRetFL_t& el : list) {
        if (el.afileId() != msg.archiveFileId) continue;
        // The entry's name is taken as it stands. If it is empty too, classifyArchiveFile treats
        // the file as belonging to a snap-to-tape job.
        name = el.afileName;
        return true;
    }
    FSR_LOG(-1, "No afile match found for ID [%lu]", static_cast<unsigned long>(msg.archiveFileId));
    return false;
}

// The archive file's information and name from the archive manager; false when either is
// missing (logged).
bool lookUpArchiveFile(const FSROpenArchive& msg, std::string& name, GetAfileInfoRetFL_t& answer) {
    ArMgrClientAPI armgr;
    GetAfileInfoArgsFL_t args;
    args.afileNumber = msg.archiveFileId;
    args.storagePolicyNumber = msg.storagePolicyNumber;
    args.fleetId = msg.fleetNumber;
    if (armgr.getAfileInfo(args, answer) != 0) {
        FSR_LOG(-1, "Failed to get afile info for afile [%lu]", static_cast<unsigned long>(msg.archiveFileId));
        return false;
    }
    if (answer.afileName.empty()) return findNameInJobList(armgr, msg, answer, name);
    name = answer.afileName;
    return true;
}
}  // namespace

DB2AFRestoreLib::DB2AFRestoreLib() : AFRestoreLib(AFR_DEST_DIR_STYLE_APP_JOB), m_appType(0) { Init(); }

// Delegation runs Init first and sets the type afterwards. Init does not touch m_appType, so
// calling it again keeps the type, which decides whether the catalog partition is looked up.
DB2AFRestoreLib::DB2AFRestoreLib(unsigned long long appType) : DB2AFRestoreLib() { m_appType = appType; }

DB2AFRestoreLib::~DB2AFRestoreLib() {
    FSR_LOG(2, "Trace in.");
    // The pipeline thread reads this engine's members: it ends before they go.
    stopAndJoinThreads();
}

// Puts the session state back to its start. Dropping m_appIdPtr makes the next data archive file
// look up its application again.
void DB2AFRestoreLib::Init() {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    isLogFileRestore = false;
    isSnapToTapeJob = false;
    totalNumFiles = 0;
    numFilesRestored = 0;
    numFilesFailed = 0;
    m_sCurrentFileName.clear();
    m_logChainDir.clear();
    ClearDb2LogFileHeader(db2LogFileHeader);
    m_backupType = 0;
    m_bkpJobId = 0;
    // The nothrow form leaves a null pointer when memory runs out, which is why SetCurrentFile and
    // GetCurrentFile test currentFile before they use it.
    currentFile.reset(new (std::nothrow) std::map<uint32_t, std::string>());
    if (!currentFile) FSR_LOG(-1, "currentFile is NULL!!!");
    m_appId = 0;
    m_db2Version.clear();
    m_appIdPtr.reset();
    m_nameRefused = false;
    m_classifyCause.clear();
    m_ownerName.clear();
}

// Classifies the archive file, points the restore at the job's folder, resolves the owner and then
// hands the message to FclRestore. A file that cannot be classified ends here with a failure
// message and false. A failed look-up or a refused name only skips the folder step, and the open
// goes on.
bool DB2AFRestoreLib::OnMsgOpenArchive(FSROpenArchive* msg) {
    syncEventJobId();
    bool classifyFailed = false;
    std::string refusedCause, refusedName;
    {
        // Held over all three steps, so a thread that reads through the locked accessors does not
        // see a half-classified file. The lock has to be recursive, because ProcessNewArchiveFile
        // and SetJobIDSpecificDestDir take it again. It is released before the failure message is
        // sent and before the pipeline is started.
        std::lock_guard<std::recursive_mutex> g(m_db2Lock);
        m_destDirStyle = AFR_DEST_DIR_STYLE_APP_JOB;
        // 1. The archive file's name, from the archive manager.
        std::string name;
        GetAfileInfoRetFL_t answer;
        bool lookedUp = false;
        if (!msg)
            FSR_LOG(-1, "Open archive file input is invalid.");
        else
            lookedUp = lookUpArchiveFile(*msg, name, answer);
        // 2. The backup job, the application and the kind of file the name tells.
        if (lookedUp) {
            // A result of 1 goes on to the job folder, 0 opens the file without a new folder, and
            // -1 keeps it closed.
            const int classified = classifyArchiveFile(name, answer, msg->fleetNumber, refusedCause, refusedName);
            classifyFailed = classified < 0;
            lookedUp = classified > 0;
        }
        // 3. The job's own destination folder.
        if (lookedUp && !classifyFailed)
            SetJobIDSpecificDestDir(msg);
        else if (!classifyFailed)
            FSR_LOG(-1, "Unable to remap dest dir for this archive file.");
    }
    // classifyFailed can be true only after a successful look-up, which needs a message, so msg is
    // not null in this branch.
    if (classifyFailed) {
        // The controller waits for an answer to every open: without one the job would hang until
        // the host's time-out. The archive file is not opened; its items fail with the job.
        const std::string text = "Restore: archive file " + std::to_string(msg->archiveFileId) + " [" + refusedName +
                                 "] cannot be restored: " + refusedCause + ".";
        setFailureText(text.c_str());
        setPendingCause(FSR_ERR_ARCHIVE_READ);
        sendMsgToFIR(FSR_MSG_FAILURE);
        return false;
    }
    // The pipeline thread copies the user's ids into the headers it makes: they are in place
    // before the archive file's pipeline starts.
    if (ImpersonateUserAF(false, std::string()) == 0)
        FSR_LOG(0, "impersonating user successful [%s]", m_userName.c_str());
    else
        FSR_LOG(-1, "impersonating user [%s] returned error. Will retore files with root as owner", m_userName.c_str());
    {
        // ImpersonateUserAF writes m_userName without this lock; the copy in m_ownerName is
        // written under it.
        std::lock_guard<std::recursive_mutex> g(m_db2Lock);
        m_ownerName = m_userName;
    }
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given open skips the parent engine's step on purpose
    if (!FclRestore::OnMsgOpenArchive(msg)) {
        FSR_LOG(-1, "FclRestore::OnMsgOpenArchive returned error");
        return false;
    }
    return true;
}

// Returns 1 when the file is classified, 0 when its name was refused and -1 when it must stay
// closed; only -1 fills refusedCause and refusedName. It takes no lock itself, so the caller must
// hold m_db2Lock.
int DB2AFRestoreLib::classifyArchiveFile(const std::string& name, const GetAfileInfoRetFL_t& answer, uint64_t fleet,
                                         std::string& refusedCause, std::string& refusedName) {
    // Both ids are stored before ProcessNewArchiveFile runs, which needs them to create the
    // application and to ask for the backup job's attributes.
    m_bkpJobId = answer.backupJobId;
    m_appId = answer.appId;
    // Without a name there is nothing to classify. The file counts as part of a snap-to-tape job
    // and still gets the job folder.
    if (name.empty()) {
        isSnapToTapeJob = true;
        return 1;
    }
    if (ProcessNewArchiveFile(name, fleet)) return 1;
    // A refused name is a failed look-up: the archive file opens, and its files fail when their
    // headers are made. Anything else that stops the classification keeps the archive file closed.
    if (m_nameRefused) return 0;
    FSR_LOG(-1, "processNewArchiveFile returned error.");
    refusedCause = m_classifyCause;
    refusedName = name;
    return -1;
}

// Works out everything that depends on the archive file's name. A log file needs only its chain
// folder. A data file needs, in this order, the application, the central server's host, the backup
// attributes, the DB2 version and perhaps the catalog partition, because the image name is built
// from them last. A missing item that cannot be defaulted sets m_classifyCause and returns false.
bool DB2AFRestoreLib::ProcessNewArchiveFile(const std::string& afileName, uint64_t fleetId) {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    // Results of the previous archive file are cleared first, so an early return cannot leave its
    // image name, chain folder or refusal in place for this one.
    m_sCurrentFileName.clear();
    m_logChainDir.clear();
    m_backupType = 0;
    isLogFileRestore = false;
    isSnapToTapeJob = false;
    m_nameRefused = false;
    m_classifyCause.clear();

    const DB2ArchiveFileClass kind = ClassifyDB2ArchiveFileName(afileName);
    if (kind.kind != DB2ArchiveFileKind::Data) {
        isLogFileRestore = true;
        FSR_LOG(0, kind.kind == DB2ArchiveFileKind::LogWithChain ? "Log Arch file with log Chain directory"
                                                                 : "Log Arch file without log Chain directory");
        std::string chain;
        // Each token becomes one folder level, so each is checked by itself: A, B, C0000001 give
        // "/A/B/C0000001". The path is collected in a local and stored only after the last token
        // has passed, so a refusal leaves m_logChainDir empty and not cut short.
        for (const std::string& token : kind.chainTokens) {
            std::string why;
            if (!AFIsValidNameComponent(token, &why)) {
                FSR_LOG(-1, "Log-chain folder [%s] of archive file [%s] refused: %s", token.c_str(), afileName.c_str(),
                        why.c_str());
                m_nameRefused = true;
                return false;
            }
            chain += "/" + token;
        }
        m_logChainDir = chain;
        return true;
    }

    // Data archive file: the application of the first one serves the whole session.
    if (!m_appIdPtr) {
        // A failed creation leaves the pointer null, so the next data archive file tries again.
        m_appIdPtr.reset(ApplicationId::create(fleetId, m_appId));
        if (!m_appIdPtr) {
            FSR_LOG(-1, "Error!! ApplicationId is NULL, FleetID %lu,App Id %lu", static_cast<unsigned long>(fleetId),
                    static_cast<unsigned long>(m_appId));
            m_classifyCause = "its application " + std::to_string(m_appId) + " is not known";
            return false;
        }
    }
    HBPlatformInfo platform;
    char host[kHostNameSize] = {};
    const int platformType = platform.getHBPlatformType();
    const int got = platformType == 1 ? platform.getDirigentHostName(host, sizeof host)
                                      : platform.getFleetClientDGHostName(host, sizeof host);
    if (got == 0) {
        FSR_LOG(-1, "getFleetClientDGHostName() failed");
        m_classifyCause = "the central server's host name is not set";
        return false;
    }
    HBJobClient jobClient;
    jobClient.init(host, m_evEvent.getJobId(), platformType, false, nullptr);
    uint64_t attributes = 0;
    // The attributes asked for are those of the job that wrote the backup, m_bkpJobId; the client
    // itself was set up with the id of the running restore job.
    if (!jobClient.getBkpAttrs(fleetId, m_bkpJobId, attributes)) {
        FSR_LOG(-1, "Unable to get the backupJobAttributes for job [%lu:%lld]", static_cast<unsigned long>(fleetId),
                static_cast<long long>(m_bkpJobId));
        m_classifyCause = "the attributes of its backup job " + std::to_string(m_bkpJobId) + " are not known";
        return false;
    }
    // Unknown attributes do not stop the restore: the type stays 0 and goes into the image name as
    // such. This must come before the image name is built, which reads m_backupType.
    if (!DB2BackupTypeFromAttributes(attributes, m_backupType))
        FSR_LOG(-1, "Error!! Unknown backup Type, Defaulting to use m_backupType=0");
    const std::shared_ptr<AppInstance> instance = m_appIdPtr->getInstance();
    if (!instance) {
        FSR_LOG(-1, "m_appIdPtr->getInstance() is NULL");
        m_classifyCause = "the instance of its application is not known";
        return false;
    }
    // A failure is only logged, since the name can be built without a version: a string with none
    // of the three old codes, an empty one included, gets the DBPART form.
    if (DB2Instance(instance->getInstanceId()).getDB2Version(m_db2Version) != 0)
        FSR_LOG(-1, "No DB2 version known for instance %llu", instance->getInstanceId());
    uint32_t partition = 0;
    if (m_appType == 103) {
        FSR_LOG(0, "Find Catalog Node for DB2 DPF");
        BackupSet set;
        if (!m_appIdPtr->getBackupSet(set)) {
            FSR_LOG(-1, "Error!!  m_appIdPtr->getBackupSet() is NULL, return false");
            m_classifyCause = "the backup set of its application is not known";
            return false;
        }
        // partition starts at 0, and a failed query is logged without ending the classification.
        if (DB2DatabaseBackupSet(set.getBackupSetId()).getCatalogPartitionNumber(partition) != 0)
            FSR_LOG(-1, "backupset.getCatalogPartitionNumber() failed.");
    }
    std::string image;
    // The suffix supplies the sixth field the name builder insists on: "inst_DB_NODE0000_T_1" has
    // five, and "_0000" completes it. When a name is refused the cause set here is not reported,
    // because classifyArchiveFile looks at m_nameRefused first.
    if (!GetImageNameFromArchFileName(afileName + DB2CatalogSuffix(m_appType, partition), image)) {
        m_classifyCause = "no backup image name follows from its name";
        return false;
    }
    m_sCurrentFileName += image;
    FSR_LOG(0, "This is data Backup image archive file with name %s", m_sCurrentFileName.c_str());
    return true;
}

// Builds the backup-image name for a data archive file. It relies on state that
// ProcessNewArchiveFile has set before: the two kind flags, the backup type, the version and the
// application. image is written only on success.
bool DB2AFRestoreLib::GetImageNameFromArchFileName(const std::string& nameWithSuffix, std::string& image) {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    if (isLogFileRestore || isSnapToTapeJob || nameWithSuffix.empty()) {
        FSR_LOG(-1, "Error!! Check if the Arch file is for a data backup job and is not NULL. %s",
                nameWithSuffix.c_str());
        return false;
    }
    DB2ImageNameInput in;
    in.archFileName = nameWithSuffix;
    in.backupType = m_backupType;
    in.db2Version = m_db2Version;
    if (m_appIdPtr) {
        BackupSet set;
        // The results of these name look-ups are not tested: a name left empty makes the builder
        // keep the field from the archive file's name.
        if (m_appIdPtr->getBackupSet(set)) DB2DatabaseBackupSet(set.getBackupSetId()).getBackupSetName(in.databaseName);
        if (const std::shared_ptr<AppInstance> instance = m_appIdPtr->getInstance())
            in.instanceName = instance->getInstanceName();
    } else {
        FSR_LOG(0, "m_appIdPtr is NULL ");
    }
    std::string out;
    if (!DB2ImageNameFromArchFileName(in, out)) {
        FSR_LOG(-1, "Error!!! Check if the Arch file is for a data backup job and is not NULL. %s",
                nameWithSuffix.c_str());
        return false;
    }
    std::string why;
    // The check comes last because the name now joins text from the archive manager and from the
    // configuration database, and either could bring in something unfit for a file name. Setting
    // m_nameRefused makes classifyArchiveFile return 0 instead of -1.
    if (!AFIsValidNameComponent(out, &why)) {
        FSR_LOG(-1, "Backup image name [%s] refused: %s", out.c_str(), why.c_str());
        m_nameRefused = true;
        return false;
    }
    image = out;
    FSR_LOG(0, "Backup Image Name: [%s]", image.c_str());
    return true;
}

// Derives the job folder from the base. With base "/r" and job 42 a data file goes to "/r/42", and
// a log file with the chain "/A/B/C0000001" to "/r/42/LOGS/A/B/C0000001". It must run after the
// classification, which sets isLogFileRestore and m_logChainDir.
bool DB2AFRestoreLib::SetJobIDSpecificDestDir(FSROpenArchive*) {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    // The base is taken from the factory once and then kept. Further down the factory's folder is
    // replaced by the job folder, so reading it again at the next archive file would nest them, as
    // in "/r/42/42".
    if (m_destDirBasePath.empty() && m_factory && m_factory->getDestDir()) m_destDirBasePath = m_factory->getDestDir();
    std::string path = m_destDirBasePath;
    // Without any base the folder would be made at the root of the file system.
    if (path.empty()) {
        FSR_LOG(-1, "No destination folder to make the job folder under; the destination is kept");
        return true;
    }
    // These two tests only write to the log; the folder is set in any case, and a real problem
    // shows when files are created.
    if (::access(path.c_str(), F_OK) != 0)
        FSR_LOG(-1,
                "DestDirBasePath %s does not exist. Verify if the path exists and user has write permissions on it.",
                path.c_str());
    else if (::access(path.c_str(), W_OK) != 0)
        FSR_LOG(
            -1,
            "Could not write on DestDirBasePath %s. Verify if the path exists and user has write permissions on it.",
            path.c_str());
    if (path.back() != '/') path += '/';
    const long long jobId = m_evEvent.getJobId();
    // Without a job id the current time in seconds stands in for it, so the folder still gets a
    // name of its own below the base.
    if (jobId == 0)
        path += "UNKNOWN_JOBID_" + std::to_string(static_cast<unsigned long>(std::time(nullptr)));
    else
        path += std::to_string(static_cast<unsigned long long>(jobId));
    if (isLogFileRestore) {
        if (path.back() != '/') path += '/';
        path += "LOGS";
    }
    // The chain is either empty or starts with "/", so it can be appended without a separator.
    path += m_logChainDir;
    FSR_LOG(0, "New Dest Dir %s", path.c_str());
    m_jobDestDir = path;
    if (m_factory) m_factory->setDestDir(const_cast<char*>(path.c_str()));
    return true;
}

// Records which file is being restored for an archive file, with one entry per id. Returns -1 only
// when the map could not be allocated.
int DB2AFRestoreLib::SetCurrentFile(uint32_t afileId, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    if (!currentFile) {
        FSR_LOG(-1, "currentFile is NULL!!!");
        return -1;
    }
    FSR_LOG(2, "aFileNumber=[%d] currentFileName=[%s]", static_cast<int>(afileId), name.c_str());
    auto it = currentFile->find(afileId);
    if (it != currentFile->end()) {
        FSR_LOG(2, "Found filename=[%s] for archive file, erasing", it->second.c_str());
        // emplace leaves an existing entry as it is, so the old one must go first. Without the
        // erase, setting "a" and then "b" for id 7 would keep "a".
        currentFile->erase(it);
    }
    currentFile->emplace(afileId, name);
    return 0;
}

// Returns 0 and the recorded name. An id without an entry gives -1 and an empty name; a missing
// map gives -1 and leaves name untouched.
int DB2AFRestoreLib::GetCurrentFile(uint32_t afileId, std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    if (!currentFile) {
        FSR_LOG(-1, "currentFile is NULL!!!");
        return -1;
    }
    FSR_LOG(2, "aFileNumber=[%d]", static_cast<int>(afileId));
    auto it = currentFile->find(afileId);
    if (it == currentFile->end()) {
        name.clear();
        FSR_LOG(2, "No name Entry for this archfile.");
        return -1;
    }
    name = it->second;
    FSR_LOG(2, "currentFileName returned as [%s]", name.c_str());
    return 0;
}

// Stays true for a log file whose chain folder was refused, because the flag is set before the
// tokens are checked.
bool DB2AFRestoreLib::isLogFileRestoreNow() const {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    return isLogFileRestore;
}

// Speaks of the last archive file classified by name: each run of ProcessNewArchiveFile clears the
// flag before it looks at the new name.
bool DB2AFRestoreLib::nameRefused() const {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    return m_nameRefused;
}

// Returns a copy made under the lock, since a reference could be read while the next archive file
// replaces the string. After ProcessNewArchiveFile it holds the image name of a data file and is
// empty for a log file or a refused name.
std::string DB2AFRestoreLib::currentFileName() const {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    return m_sCurrentFileName;
}

// The result starts with "/" when it is not empty, so it is meant to be appended to a folder and
// not opened as a path of its own.
std::string DB2AFRestoreLib::logChainDir() const {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    return m_logChainDir;
}

// A 0 is ambiguous: it stands for a full backup, for attributes that name no type, and for a log
// file, where no type is looked up.
uint64_t DB2AFRestoreLib::backupType() const {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    return m_backupType;
}
