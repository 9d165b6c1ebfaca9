// Handlers of controller requests and pipeline buffers that belong to other parts of the engine
// and are not in this build yet. Each fails the job with a clear reason instead of pretending to
// have done its work; the pipeline loop gives every buffer back after its handler.
#include "FsrRecords.h"
#include "clRestoreLib.h"
#include "CTqError.h"
#include "util/FXErrorUtil.h"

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

