// Handlers of controller requests and pipeline buffers that belong to other parts of the engine
// and are not in this build yet. Each fails the job with a clear reason instead of pretending to
// have done its work; the pipeline loop gives every buffer back after its handler.
#include "FsrRecords.h"
#include "clRestoreLib.h"
#include "CTqError.h"
#include "util/FXErrorUtil.h"
void FclRestore::ProcessPlFsPreHdr(FSRPreHeader*, RKFileHeader*) { notBuiltYetBuffer("the pre-header handler"); }
void FclRestore::OnBufferPlFsHdr(void*, RKFileHeader*, FSRPreHeader*) { notBuiltYetBuffer("the file-header handler"); }
void FclRestore::OnBufferPlFsOptHdr(void*, int) { notBuiltYetBuffer("the optional-header handler"); }
void FclRestore::OnBufferPlFsOptHdr2(void*, int) { notBuiltYetBuffer("the optional-header handler"); }
void FclRestore::OnBufferPlFsOptHdr3(void*, int) { notBuiltYetBuffer("the optional-header handler"); }
void FclRestore::OnBufferPlFsOptHdr4(void*, int) { notBuiltYetBuffer("the optional-header handler"); }
void FclRestore::OnBufferPlFsIndexHdr(void*, int) { notBuiltYetBuffer("the index-header handler"); }
void FclRestore::OnBufferPlVSDiskInfo(void*, int) { notBuiltYetBuffer("the virtual-server disk buffer handler"); }
void FclRestore::OnBufferPlVSVolHeaderInfo(void*, int) { notBuiltYetBuffer("the virtual-server volume buffer handler"); }
void FclRestore::OnBufferPlVSVolHeaderMetadata(void*, int) { notBuiltYetBuffer("the virtual-server volume buffer handler"); }
void FclRestore::OnBufferPlVSVolHeaderMetadataEof(void*, int) { notBuiltYetBuffer("the virtual-server volume buffer handler"); }
void FclRestore::OnBufferPlData(void*, int) { notBuiltYetBuffer("the data handler"); }
void FclRestore::OnBufferPlFsEof(void*, RKFileHeader*) { notBuiltYetBuffer("the end-of-item handler"); }
void FclRestore::OnBufferPlFsBadEof(void*, RKFileHeader*) { notBuiltYetBuffer("the bad-item handler"); }
void FclRestore::OnBufferPlFsReadErr(void*) { notBuiltYetBuffer("the read-error handler"); }
void FclRestore::OnBufferPlDmSiLink(void*, int) { notBuiltYetBuffer("the single-instance link handler"); }
void FclRestore::OnBufferPlFsCldedup(void*, int) { notBuiltYetBuffer("the deduplication buffer handler"); }
void FclRestore::OnBufferAFileOpened(void*) { notBuiltYetBuffer("the archive-file-opened handler"); }
void FclRestore::OnBufferPlFsExtents(void*, int) { notBuiltYetBuffer("the extents handler"); }
void FclRestore::OnBufferPlFsExtentData(void*, int) { notBuiltYetBuffer("the extent-data handler"); }
void FclRestore::OnBufferPlSdmParameters(void*, int) { notBuiltYetBuffer("the parameters buffer handler"); }
void FclRestore::OnBufferPlSdmPadding(void*, int) { notBuiltYetBuffer("the padding buffer handler"); }
void FclRestore::OnBufferPlFSProbeReply(void*, int) { notBuiltYetBuffer("the probe-reply handler"); }
void FclRestore::OnBufferPlHole(void*) { notBuiltYetBuffer("the hole handler"); }
void FclRestore::OnBufferPlFSSystemStateItemMetadataHdr(void*, int) { notBuiltYetBuffer("the system-state metadata handler"); }
bool FclRestore::OnMsgSeekToOffset(FSRSeekArchiveArray*) { return notBuiltYet("the seek handler"); }
bool FclRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10*) { return notBuiltYet("the seek handler"); }
bool FclRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2*) { return notBuiltYet("the seek handler"); }
bool FclRestore::OnMsgRestoreEnd() { return notBuiltYet("the restore-end handler"); }
bool FclRestore::OnMsgSnapSrc(FSRSnapSrcPath*) { return notBuiltYet("the snapshot-source handler"); }
bool FclRestore::OnMsgSnapSrcArray(FSRSnapSrcPathArray*) { return notBuiltYet("the snapshot-source handler"); }
bool FclRestore::OnMsgSetParams(FSRSetParams*) { return notBuiltYet("the job-parameters handler"); }
bool FclRestore::OnMsgSrcPath(FSRSrcPath*) { return notBuiltYet("the source-path handler"); }

void FclRestore::sortPathnames(FSRSrcPath*) {
    m_caseSensitive = true;
    notBuiltYet("the source-path sort");
}

void FclRestore::sortPathnamesCase(FSRSrcPath*) {
    m_caseSensitive = false;
    notBuiltYet("the source-path sort");
}

void FclRestore::openResultsFile() { notBuiltYet("the results file"); }

void FclRestore::updateRestoreProgress(int) { notBuiltYet("the progress report"); }
void FclRestore::SendRestoreProgress(int) { notBuiltYet("the progress report"); }

namespace {
CTqError progressNotBuilt() {
    return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, __func__, __LINE__), 0x65b,
                                   "Restore: the progress report is not built yet.");
}
}  // namespace

CTqError FclRestore::PopulateRestoreProgress_5_9(int, FSRProgressReport_5_9&) {
    notBuiltYet("the progress report");
    return progressNotBuilt();
}
CTqError FclRestore::SendRestoreProgress_5_9(int) {
    notBuiltYet("the progress report");
    return progressNotBuilt();
}
CTqError FclRestore::PopulateRestoreProgress_11_14(int, FSRProgressReport_11_14&) {
    notBuiltYet("the progress report");
    return progressNotBuilt();
}
CTqError FclRestore::SendRestoreProgress_11_14(int) {
    notBuiltYet("the progress report");
    return progressNotBuilt();
}

void FclRestore::HandleRestoreFileUpdate(const char*, int, FsRestoreObject*, const std::string&) {
    notBuiltYet("the per-item result recording");
}
void FclRestore::HandleRestoreFileUpdate(const char*, int, const std::string&, FsRestoreObject*,
                                         const std::string&) {
    notBuiltYet("the per-item result recording");
}

void FclRestore::OnBufferPlFsPreHdr(void*, FSRPreHeader*) { notBuiltYetBuffer("the pre-header handler"); }
void FclRestore::OnBufferPlFsHiWaterMark() { notBuiltYetBuffer("the water-mark handler"); }
void FclRestore::OnBufferPlFsLoWaterMark() { notBuiltYetBuffer("the water-mark handler"); }
