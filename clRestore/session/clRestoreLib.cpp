// The restore session object: construction and destruction.
#include "session/clRestoreLib.h"
#include "fileio/HbKeptFile.h"
#include "session/clRestoreLibQueue.h"
#include "intake/clRestoreLibSmallFileWriters.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "objects/FsRestoreObject.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "PerfCounter.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibRestoreToVm.h"
#include "factory/clRestoreRestart.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "hsm/HbException.h"
#include "hsm/RKHSMLowLevel.h"
#include "job/HBJobClient.h"
#include "job/RestoreArbiter.h"
#include "optimize/SeekDecisionFactoryObj.h"
#include "results/StoreResults.h"
#include "threads/HbMutex.h"
#include "threads/HbThread.h"
#include "HbSync.h"

std::atomic<bool> FclRestore::suddenExitFlag{false};
bool FclRestore::m_ignoreMsgsForRevert = false;
bool FclRestore::m_mysqlIndexFetched = false;
std::string FclRestore::m_mvHostName;

FclRestore::FclRestore()
    : restoreDataInRawDev(0), m_rawDeviceOption(0), m_rawDeviceItem(0), m_multiStreamSynthFull(0),
      m_clientHostName(nullptr), m_finalizeOverride(0), m_proxyRestore(nullptr), m_proxy(false),
      m_proxyClientDest(false), m_destClientId(0), m_useHsmCtx(true), m_destStubObject(nullptr), m_hsmCtx(nullptr),
      m_msgQueue(nullptr), m_freeSlotSem(nullptr), m_queuedMsgSem(nullptr), m_processThread(nullptr),
      m_pipelineThread(nullptr), m_pipelineAlive(new HbSafeFlags(0)), m_processAlive(new HbSafeFlags(0)),
      m_queueLock(new HbMutex), m_restoreHeadSendLock(new HbMutex), m_controllerSendLock(new HbMutex),
      m_network(nullptr), m_restoreHead(nullptr), _archive(nullptr), m_factory(nullptr), _ro(nullptr), m_stats(nullptr),
      m_currentItem(nullptr), m_restart(nullptr), m_storeResults(nullptr), m_jobResultsDir(nullptr),
      m_initData(nullptr), m_initDataVer2(nullptr), m_setParams(nullptr), m_srcPaths(nullptr), m_receiveStop(0),
      m_processStop(0), m_pipelineStop(0), m_impersonation(0), m_totalAnnounced(0), m_fatal(0), m_stopReceived(0),
      m_partialSuccess(0), m_lastBufferSize(0), m_readFailureCount(0), m_currentChunkId(0), m_event(nullptr),
      m_jobCtrl(nullptr), m_holeThreshold(-1), m_crossMachine(false), m_rstJobClient(nullptr), m_jobClientReady(0),
      m_arbiter(nullptr), m_restoreHeadLastUse(-1), m_keepAliveInterval(1800), m_archiveOpen(0), m_caseSensitive(true),
      m_archiveAppType(0), m_rawResultsFile(nullptr), m_rawMode(0), m_perfCounters(new PerfCounter), m_siloJob(false),
      m_readFailure(false), m_docRestore(false), m_bIsFileCountable(true), m_stubsNotRestored(false),
      m_personalWorkstation(false), m_workersDetached(false) {
    m_clientName[0] = '\0';
    // The settings the session's parts read as it is made: one look at the settings file.
    HbLookBatch settingsLooks;
    enableReceiveMsgsThread();
    enableReadPipelineThread();
    enableProcessMsgsThread();

    RKHSMServiceHelper::setUseCache(true);
    int mode = (!RKHSMServiceHelper::IsFSFDriverLoaded() && IsFSDMInstalled() == 0) ? 2 : 1;
    m_destStubObject = nullptr;
    m_hsmCtx = nullptr;
    m_useHsmCtx = true;
    m_hsmCtx = new (std::nothrow) RKHSMLowLevelCtx(mode);
    if (!m_hsmCtx) throw HbException("FclRestore", "Failed to create DMR(RKHSMLowLevelCtx).", "clRestoreLib", -1);

    m_internal = new FclRestoreUNIX(this);
    m_stubsNotRestored = false;
    m_multiStreamSynthFull = 0;
}

FclRestore::~FclRestore() {
    // Every thread this session started is stopped and joined here: a thread never outlives the
    // session whose fields it uses.
    stopAndJoinThreads();
    // A start-up that failed after the restore user was given access is taken back here.
    revokeAgentDirsFromRestoreUser();

    // What an unfinished item still holds: its saved optional header and a carrier's object.
    m_item.release(_ro);
    // The virtual machine's destination folder lived for this job only, when the job made it; one
    // that was there before the job is left as it was.
    if (m_internal && m_internal->m_agentlessRestoreToVM && m_setParams && m_setParams->destPath) {
        if (!m_internal->m_agentlessRestoreToVM->madeDestinationFolder())
            FSR_LOG(2, "The virtual machine's destination folder below [%s] was there before the job; it is kept",
                    m_setParams->destPath);
        else if (m_internal->m_agentlessRestoreToVM->removeDestinationFolder(m_setParams->destPath) != 0)
            FSR_LOG(2, "The virtual machine's destination folder below [%s] was not removed: %s", m_setParams->destPath,
                    strerror(errno));
    }
    delete m_freeSlotSem;
    delete m_queuedMsgSem;
    FsrFreeInitData(m_initData);
    m_initData = nullptr;
    std::free(m_clientHostName);
    m_clientHostName = nullptr;
    std::free(m_jobResultsDir);
    m_jobResultsDir = nullptr;
    if (m_setParams) {
        std::free(m_setParams->destPath);
        m_setParams->destPath = nullptr;
    }

    dropUnfinishedItem();
    if (_ro) {
        _ro->closeObject();
        deleteItemObject(_ro);
    }

    if (m_msgQueue) {
        while (!m_msgQueue->empty()) {
            QueueSteps{*this}.releaseQueuedMsg(m_msgQueue->front());
            m_msgQueue->pop();
        }
        delete m_msgQueue;
    }
    delete m_restart;  // it reads the statistics
    m_restart = nullptr;
    FsrDeleteStatistics(m_stats);
    if (m_currentItem) {
        delete[] m_currentItem->name;
        delete m_currentItem;
    }
    if (m_seek.decision) m_seek.decision->destroyObj();
    m_seek.decision = nullptr;
    // Until the factory is built the session owns the source-path table; afterwards the factory
    // frees it.
    if (m_srcPaths && !m_srcPathsOwnedByFactory) {
        const uint64_t n = m_setParams ? m_setParams->numSrcPaths : 0;
        for (uint64_t i = 0; i < n; ++i) std::free(m_srcPaths[i].path);
        std::free(m_srcPaths);
    }
    m_srcPaths = nullptr;
    delete m_factory;
    FsrDeleteArchive(_archive);
    delete m_jobCtrl;
    delete m_setParams;
    delete m_initDataVer2;
    delete m_event;
    delete m_arbiter;
    delete m_processThread;
    delete m_pipelineThread;
    delete m_rstJobClient;
    delete m_hsmCtx;
    delete m_internal;
    if (m_rawResultsFile) {
        std::fflush(m_rawResultsFile);
        std::fclose(m_rawResultsFile);
    }
    delete m_storeResults;
    m_storeResults = nullptr;
}

void FclRestore::stopAndJoinThreads() {
    m_receiveStop.store(1);
    m_processStop.store(1);
    m_pipelineStop.store(1);
    if (m_pipelineThread) {
        waitForPLThreadToDie();
        joinThread(m_pipelineThread);
    }
    if (m_processThread) {
        waitForPRThreadToDie();
        joinThread(m_processThread);
    }
}

void FclRestore::joinThread(HbThread* t) {
    // The receive loop's "detach" only means it does not wait: the thread is joined here at the
    // latest, so it never outlives the session. Joining a thread joined before does nothing.
    if (t) t->joinThread();
}
