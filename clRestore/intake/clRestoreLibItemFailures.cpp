// What becomes of the current item when it cannot go on: its object could not be made, the
// factory refused it, its open failed, or its end never came.
#include <cstdlib>
#include <string>

#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreLibBufferLinks.h"
#include "intake/clRestoreLibItemFailures.h"
#include "intake/clRestoreLibResults.h"
#include "objects/FsRestoreObject.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObject.h"
#include "session/clRestoreLib.h"

void FclRestore::ItemFailures::reportObjectAllocFailure() {
    if (!s.m_factory) {
        // No memory was short: the job has no factory (its own failure says why), and the item
        // fails at its end.
        FSR_LOG(-1, "The job has no object factory; the item cannot be restored");
        return;
    }
    s.m_factory->setErrCode(FSR_ERR_NO_MEMORY);
    if (s.m_event) s.m_event->MajorEvent(FSR_ERR_NO_MEMORY);
    FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
    s.setFailureText("Restore: Insufficient memory for process execution.");
    if (s.m_jobClientReady) s.setPendingCause(FSR_ERR_INSUFFICIENT_MEMORY);
}

void FclRestore::ItemFailures::failItemOnFactoryError(const ClExceptError& e, const char* step) {
    const int code = e.getErrCode();
    FSR_LOG(-1, "The %s of the item was refused (code 0x%x); the item failed", step, static_cast<unsigned>(code));
    if (s.m_factory) {
        s.m_factory->setErrCode(static_cast<unsigned long>(static_cast<unsigned int>(code)));
        if (e.getCause()) s.m_factory->setErrCause(e.getCause());
    }
    // The object is dropped unclosed: nothing of a refused item is applied.
    s.deleteItemObject(s._ro);
    s.m_item.m_delayedOpen = false;
    free(s.m_item.m_delayedOptHdr);
    s.m_item.m_delayedOptHdr = nullptr;
    s.m_item.m_delayedOptHdrLen = 0;
}

void FclRestore::ItemFailures::failItemOpen() {
    std::string path = s._ro->getTranslatedPathname();
    // Recorded at its end under its destination name, as every other item.
    s.m_item.m_failedOpenPath = path;
    FSR_LOG(1, "openObject() failed for '%s'", path.c_str());
    const unsigned long code = s.m_factory ? s.m_factory->getErrCode() : 0;
    if (code == FCL_ERR_DISK_FULL) s.processDiskFullError();
    if (code == FSR_ERR_CLOUD_CONNECTION) {
        FSR_LOG(0, "openObject() failed for '%s', with cloud connection error", path.c_str());
        if (s.m_jobClientReady) s.setPendingCause(FSR_ERR_CLOUD_CONNECTION);
        if (s.m_event) s.m_event->CriticalEvent(FSR_ERR_CLOUD_CONNECTION);
        s.sendMsgToFIR(FSR_MSG_FAILURE);
    }
    s.deleteItemObject(s._ro);
}

void FclRestore::ItemFailures::failUnfinishedItem(const char* why, int code, const std::string& note, uint32_t cause) {
    // The objects the item holds: its own and a hard-link carrier's (the same once data came).
    FsRestoreObject* objects[2] = {s._ro, s.m_item.m_hlRestoreObject != s._ro ? s.m_item.m_hlRestoreObject : nullptr};
    const bool carrierIsCurrent = s.m_item.m_hlRestoreObject && s.m_item.m_hlRestoreObject == s._ro;
    s._ro = nullptr;
    s.m_item.m_hlRestoreObject = nullptr;
    for (int i = 0; i < 2; ++i) {
        FsRestoreObject* ro = objects[i];
        if (!ro) continue;
        const bool carrier = i == 1 || carrierIsCurrent;
        const std::string path = ro->getTranslatedPathname();
        FSR_LOG(0, why, path.c_str());
        // A delayed open whose path never came was never opened: nothing to close or remove. An
        // item written apart from its name leaves what was there as it was, and so does one that
        // made nothing there (a carrier's other names wait for its end: none is linked to it yet).
        const bool staged = !s.m_item.m_delayedOpen && FsRestoreUnixObject::giveUpUnfinished(ro);
        if (!s.m_item.m_delayedOpen && !staged) {
            ro->closeObject();
            if (s.m_item.m_removePartialFile) FsRestoreUnixObject::removeUnfinishedMadeAtName(ro);
        }
        if (s.m_factory) s.m_factory->setErrCode(static_cast<unsigned long>(code));
        // The results that waited for a container this item gave up come first.
        s.recordContainerLinesDue();
        FsrRecordItemWithCause(s, path.c_str(), code, cause, ro, note);
        // The carrier's other names waited for its end: they fail with it.
        if (carrier && !s.m_item.m_pendingLinkNames.empty()) LinkSteps{s}.linkPendingNames(path, false, code);
        s.deleteItemObject(ro);
    }
    s.forgetItemState();
}
