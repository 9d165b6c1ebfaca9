// The DB2 engine's files: log-file headers, the made-up headers with DB2's names, the counts of
// started, succeeded and failed files, the end of each file and the LOGS ownership pass.
#include <cstdlib>
#include <string>
#include <vector>

#include "events/CLogWriterInterface.h"
#include "intake/clRestoreGen.h"
#include "job/HBJobClient.h"
#include "sdmrestore/DB2AFRestoreLib.h"
#include "util/FXString.h"

// Turns pipeline buffers into files under DB2's names and keeps the file counts in step. A
// log-file header yields a name, headerBufferFor wraps it in a made-up header, and
// callOnBufferPlFsHdr counts the file as started before passing that header on. GetRKFileHeader
// picks the name and stores it under the archive file's id, so that OnBufferPlFsEof can end the
// right file when archive files interleave. A refused file stays marked in m_refused from
// refuseFile until its end of file or the next log-file header, and its data are dropped
// meanwhile.
void DB2AFRestoreLib::OnBufferPlData(void* buf, int size) {
    // The data of a refused file go nowhere (and ask for no header again).
    if (buf && m_refused.isRefused(PipelineBufferArchiveFileId(buf))) {
        FSR_LOG(3, "Data of a refused file dropped");
        return;
    }
    AFRestoreLib::OnBufferPlData(buf, size);
}

void DB2AFRestoreLib::OnBufferPlFsHdr(void*) { FSR_LOG(2, "Trace in."); }

void DB2AFRestoreLib::OnBufferPlDb2LogFileHdr(void* buf, size_t size) {
    if (!buf) return;
    const uint32_t afile = PipelineBufferArchiveFileId(buf);
    std::string name;
    std::string why;
    bool usable = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_db2Lock);
        if (size == DB2_LOG_FILE_HEADER_SIZE)
            FSR_LOG(2, "Received LogFileHeader: len=%ld (expected %ld).", static_cast<long>(size),
                    static_cast<long>(DB2_LOG_FILE_HEADER_SIZE));
        else if (size == DB2_LOG_FILE_HEADER32_SIZE)
            FSR_LOG(2, "Convert Db2LogFileHeader32_t to Db2LogFileHeader_t...");
        if (!DecodeDb2LogFileHeader(PipelineBufferPayload(buf), size, db2LogFileHeader))
            FSR_LOG(-1, "Error: len(=%ld)!=sizeof(Db2LogFileHeader_t)(=%ld) and  sizeof(Db2LogFileHeader32_t)(=%ld).",
                    static_cast<long>(size), static_cast<long>(DB2_LOG_FILE_HEADER_SIZE),
                    static_cast<long>(DB2_LOG_FILE_HEADER32_SIZE));
        const Db2LogFileHeader_t& h = db2LogFileHeader;
        // A name can be filled in and still be unusable, so the checks below tell an empty name
        // from a refused one and give each its own cause.
        usable = AFNameFromField(h.name, DB2_LOG_FILE_NAME_SIZE, name, &why);
        FSR_LOG(
            2,
            "db2LogFileHeader: name[%s] size=[%lld] mtime=[%lld] ctime=[%lld] currFileNumber=[%lld] fileNumber=[%lld].",
            name.c_str(), static_cast<long long>(h.size), static_cast<long long>(h.mtime),
            static_cast<long long>(h.ctime), static_cast<long long>(h.currFileNumber),
            static_cast<long long>(h.fileNumber));
        m_sCurrentFileName = name;
        FSR_LOG(2, "m_sCurrentFileName: [%s]", m_sCurrentFileName.c_str());
    }
    FSR_LOG(0, "Log archive file restore case");
    // A new log file of the archive file: an earlier refusal is over.
    m_refused.end(afile);
    if (name.empty()) {
        FSR_LOG(-1, "Error: Log file is empty. Returning after update fail fail file");
        refuseFile(afile, AFR_PHASE_LOG_FILE, name, "the log-file header carries no name");
        return;
    }
    if (!usable) {
        refuseFile(afile, AFR_PHASE_LOG_FILE, name, "log-file name refused: " + why);
        return;
    }
    FSR_LOG(0, "Log file name %s", name.c_str());
    // buf goes along because GetRKFileHeader takes the archive file's id from it and leaves the
    // header unfilled without it.
    char* newDataBuffer = headerBufferFor(AFR_PHASE_LOG_FILE, name, buf);
    if (!newDataBuffer) {
        FSR_LOG(-1, "newDataBuffer is empty");
        // The name did not fit a header: the file fails rather than being cut.
        refuseFile(afile, AFR_PHASE_LOG_FILE, name, "no file header could be made for the log file");
        return;
    }
    FSR_LOG(2, "Calling callOnBufferPlFsHdr");
    callOnBufferPlFsHdr(newDataBuffer, AFR_PHASE_LOG_FILE);
    // The made-up header belongs to this method, so it is released here whether the call above
    // started the file or refused it.
    std::free(newDataBuffer);
}

char* DB2AFRestoreLib::headerBufferFor(AFR_RESTORE_PHASE phase, const std::string& name, void* buf) {
    GetRKFileHeaderInp inp;
    inp.phase = phase;
    inp.logFileName = name;
    inp.pipelineBuffer = buf;
    char* newDataBuffer = nullptr;
    // The error code is only logged: callers go by the pointer, which stays null unless
    // GenerateFileHdr sets it.
    if (GenerateFileHdr(newDataBuffer, inp) != 0) FSR_LOG(-1, "GenerateFileHdr returned error");
    return newDataBuffer;
}

// Fills hdr for a made-up header. The early returns leave hdr as it came in, and a header still
// without a name is what callOnBufferPlFsHdr turns into a failed file.
void DB2AFRestoreLib::GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) {
    std::lock_guard<std::recursive_mutex> g(m_db2Lock);
    FSR_LOG(2, "Input for Log file name %s", inp.logFileName.c_str());
    if (!inp.pipelineBuffer) return;
    const uint32_t afile = PipelineBufferArchiveFileId(inp.pipelineBuffer);
    // An end of file belongs to a file already classified, so it must not classify again or
    // replace the stored name.
    const bool newFile = inp.phase != AFR_PHASE_END_OF_FILE;
    if (newFile) {
        // Interleaved archive files each get their own name and folder when their first data come.
        GetAfileInfoRetFL_t info;
        if (getArchFileInfoObject(inp.pipelineBuffer, info) == 0) {
            FSR_LOG(0, "Current archive file name [%s]", info.afileName.c_str());
            if (info.afileName.empty()) {
                isSnapToTapeJob = true;
            } else if (!ProcessNewArchiveFile(info.afileName, info.fleetId)) {
                FSR_LOG(-1, "processNewArchiveFile returned error.");
                // A refused name stops here. Other classification failures go on with the state as
                // it stands, and an image with no current name then becomes UNKNOWN_IMAGE_NAME.
                if (m_nameRefused) return;
            }
            // Comes after the classification, because the folder depends on whether this is a log
            // archive file.
            SetJobIDSpecificDestDir(nullptr);
        }
    }
    // OnBufferPlFsEof tests the snap flag and then leaves the lock, so another archive file may
    // set it before the end header is made. An end of file that brings its name is therefore still
    // filled in.
    if (isSnapToTapeJob && !(inp.phase == AFR_PHASE_END_OF_FILE && !inp.logFileName.empty())) {
        FSR_LOG(0, "Snap to tape job restore case calling cIFRestore::OnBufferPlFsHdr");
        return;
    }
    std::string name;
    // At the end of a file the name passed in wins, even for an image, because m_sCurrentFileName
    // may by then belong to another archive file.
    if (isLogFileRestore || (!newFile && !inp.logFileName.empty())) {
        name = inp.logFileName;
        FSR_LOG(0, "Log file name %s", name.c_str());
    } else {
        if (m_sCurrentFileName.empty()) m_sCurrentFileName = "UNKNOWN_IMAGE_NAME";
        name = m_sCurrentFileName;
        FSR_LOG(0, "Image file name %s", name.c_str());
    }
    std::string why;
    if (!AFIsValidNameComponent(name, &why)) {
        FSR_LOG(-1, "File name [%s] refused: %s", name.c_str(), why.c_str());
        return;
    }
    // OnBufferPlFsEof asks for this name again through GetCurrentFile, by the same archive file
    // id.
    if (newFile && SetCurrentFile(afile, name) != 0) FSR_LOG(-1, "SetCurrentFile returned error");
    if (FillCommonHeader(hdr, name))
        FSR_LOG(2, "Set Uid = %d, gid = %d", static_cast<int>(m_uid.load()), static_cast<int>(m_gid.load()));
}

void DB2AFRestoreLib::callOnBufferPlFsHdr(void* newDataBuffer, const AFR_RESTORE_PHASE& phase) {
    FSR_LOG(2, "Trace in, phase [%d]", static_cast<int>(phase));
    if (!AFHeaderBufferHasName(newDataBuffer)) {
        refuseFile(PipelineBufferArchiveFileId(newDataBuffer), phase, std::string(), "no usable name for the file");
        // refuseFile does its own counting of the start; going on to the count below would add the
        // file twice.
        return;
    }
    UpdateStatistics(phase, 0);
    AFRestoreLib::callOnBufferPlFsHdr(newDataBuffer, phase);
}

void DB2AFRestoreLib::refuseFile(uint32_t afileId, const AFR_RESTORE_PHASE& phase, const std::string& name,
                                 const std::string& why) {
    // A file already marked as refused is not counted or reported again, however often it is
    // refused before its end.
    if (!m_refused.refuse(afileId)) return;
    // Started and failed, so that succeeded = started - failed still holds.
    if (phase == AFR_PHASE_DATA_FILE || phase == AFR_PHASE_LOG_FILE) UpdateStatistics(phase, 0);
    AFRecordRefusedFile(*this, afileId, name, why);
    UpdateStatistics(AFR_PHASE_FILE_FAILED, 0);
}

// Pushes one change of the counts to the session and returns false when the statistics or the job
// client could not take it. count matters to the failed phase alone; the other phases ignore it.
bool DB2AFRestoreLib::UpdateStatistics(const AFR_RESTORE_PHASE& phase, uint64_t count) {
    FSR_LOG(2, "Update Restore Statistics phase=[%d]", static_cast<int>(phase));
    FsRestoreStatistics* stats = getStatistics();
    switch (static_cast<int>(phase)) {
    case AFR_PHASE_FILE_FAILED:
        if (!stats) break;
        // count is added to the session's own figure. With 0, as refuseFile passes, the figure is
        // just copied as it stands after AFRecordRefusedFile.
        numFilesFailed = static_cast<int64_t>(count + stats->getNumFilesFailed());
        stats->setFilesFailed(static_cast<uint64_t>(numFilesFailed));
        FSR_LOG(0, "Update Restore Statistics: Files Failed: [%ld]", static_cast<long>(numFilesFailed));
        return true;
    case AFR_PHASE_END_OF_FILE:
        if (!stats) break;
        // Derived afresh rather than counted up: with 5 files to restore and 2 failed, 3 have
        // succeeded. Files started but not yet ended are included in that figure.
        numFilesRestored = static_cast<int64_t>(stats->getNumFilesToRestore() - stats->getNumFilesFailed());
        FSR_LOG(2, "numFilesRestored [%ld] [%lu] [%lu]", static_cast<long>(numFilesRestored),
                static_cast<unsigned long>(stats->getNumFilesToRestore()),
                static_cast<unsigned long>(stats->getNumFilesFailed()));
        stats->setFilesSucceeded(static_cast<uint64_t>(numFilesRestored));
        FSR_LOG(0, "Update Restore Statistics: Total Files Succeeded: [%ld]", static_cast<long>(numFilesRestored));
        return true;
    case 0:
    case 1:
    case AFR_PHASE_LOG_FILE: {
        bool ok = true;
        // Goes up even when the job client or the statistics are missing. The statistics get the
        // whole total, so a later successful call makes up for a missed one, whereas the job
        // client gets steps of 1.
        ++totalNumFiles;
        FSR_LOG(2, "totalNumFiles updated to [%ld]", static_cast<long>(totalNumFiles));
        if (!m_rstJobClient) {
            FSR_LOG(-1, "Could not add to total files. _jobClient is NULL");
            ok = false;
        } else if (!m_rstJobClient->setTotFiles2Add(1) || !m_rstJobClient->updateInfo(false, nullptr)) {
            FSR_LOG(-1, "Could not update the total files for job.");
            ok = false;
        }
        if (!stats) {
            FSR_LOG(-1, "Failed to Set Restore Statistics. _rs is NULL");
            return false;
        }
        stats->setNumFilesToRestore(static_cast<uint64_t>(totalNumFiles));
        if (FSRInitData* init = getInitData()) init->numFilesToRestore = static_cast<uint64_t>(totalNumFiles);
        FSR_LOG(0, "Update Restore Statistics: Total Files: [%ld]", static_cast<long>(totalNumFiles));
        return ok;
    }
    default: return true;
    }
    FSR_LOG(-1, "Failed to Set Restore Statistics. _rs is NULL");
    return false;
}

void DB2AFRestoreLib::OnBufferPlFsEof(void* buf) {
    if (!buf) return;
    const uint32_t afile = PipelineBufferArchiveFileId(buf);
    bool logFiles = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_db2Lock);
        // Copied under the lock, since an open on the process thread may reclassify before the
        // ownership pass below.
        logFiles = isLogFileRestore;
        // end both tests and clears the mark, so the next file under this id starts afresh. The
        // succeeded figure is still refreshed, though nothing was written.
        if (m_refused.end(afile)) {
            FSR_LOG(0, "End of a refused file; nothing to end");
            UpdateStatistics(AFR_PHASE_END_OF_FILE, 0);
            return;
        }
        if (isSnapToTapeJob) {
            FSR_LOG(0, "Snap to tape job restore case calling cIFRestore::OnBufferPlFsEof");
            // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given step skips the parent engine's own on purpose
            cIFRestore::OnBufferPlFsEof(buf);
            FSR_LOG(0, "Out of cIFRestore::OnBufferPlFsEof");
            return;
        }
    }
    FSR_LOG(0, "Data/Log Backup job restore case");
    GetAfileInfoRetFL_t info;
    // The answer serves the log line below alone, so a failed lookup does not stop the file from
    // being ended.
    if (getArchFileInfoObject(buf, info) != 0) FSR_LOG(-1, "getArchFileInfoObject returned error");
    FSR_LOG(2, "Current archive file number [%lu]", static_cast<unsigned long>(info.afileNumber));
    // The latest name is a starting value; GetCurrentFile is then asked for the one stored for
    // this archive file, as the latest may be another's.
    std::string name = currentFileName();
    FSR_LOG(2, "Current file name [%s]", name.c_str());
    GetCurrentFile(afile, name);
    FSR_LOG(2, "New Current file name [%s]", name.c_str());
    char* newDataBuffer = headerBufferFor(AFR_PHASE_END_OF_FILE, name, buf);
    if (!newDataBuffer) {
        FSR_LOG(-1, "newDataBuffer is empty");
    } else {
        FSR_LOG(2, "cIFRestore::OnBufferPlFsEof");
        const int saved = m_lastBufferSize;
        // While the end-of-file step runs, the size must describe the made-up header and not the
        // buffer that came in; the old value is put back right after.
        m_lastBufferSize = static_cast<int>(sizeof(RKFileHeader));
        // NOLINTNEXTLINE(bugprone-parent-virtual-call): the given step skips the parent engine's own on purpose
        cIFRestore::OnBufferPlFsEof(newDataBuffer);
        m_lastBufferSize = saved;
        UpdateStatistics(AFR_PHASE_END_OF_FILE, 0);
        std::free(newDataBuffer);
    }
    // Runs even when no end header could be made, so folders already created still get their
    // owner.
    if (logFiles) giveLogFoldersToUser();
}

void DB2AFRestoreLib::giveLogFoldersToUser() {
    std::string base;
    std::string folder;
    std::string user;
    {
        // The values are copied so that the folder work below runs without holding the lock.
        std::lock_guard<std::recursive_mutex> g(m_db2Lock);
        base = m_destDirBasePath;
        folder = m_jobDestDir;
        user = m_ownerName;
    }
    // The folders actually set for the job, from the job folder down: never the base itself or
    // anything above it.
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The closing slash keeps a sibling from matching: with base /restore the prefix is /restore/,
    // which /restore2/7 does not begin with. A base of / is kept as it is to avoid a double slash.
    const std::string prefix = base == "/" ? base : base + "/";
    // An empty base would give the prefix / and match any absolute folder, so it is turned away
    // explicitly. A folder equal to the base fails the comparison too.
    if (base.empty() || folder.compare(0, prefix.size(), prefix) != 0) {
        FSR_LOG(-1, "Job folder [%s] is not beneath the base [%s]; its owner is left", folder.c_str(), base.c_str());
        return;
    }
    FSR_LOG(2, "tempString=[%s]", folder.c_str() + prefix.size());
    std::vector<std::string> parts;
    FXString::Split(folder.substr(prefix.size()), "/", parts);
    std::string path = base;
    // Walks downwards: base /restore and folder /restore/41/LOGS/T give /restore/41, then
    // /restore/41/LOGS, then /restore/41/LOGS/T. A failure on one folder is logged and the deeper
    // ones are still tried.
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        path += (path.back() == '/' ? "" : "/") + part;
        // Only the folders this job made: one that was there (an earlier job's of the same id,
        // another user's) is left as it was.
        if (giveMadeFolderToUser(path, 0755, user) == -1) FSR_LOG(-1, "SetPermissionAndOwnerForFile returned error");
    }
}
