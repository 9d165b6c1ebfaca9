// Source paths (FSR_MSG_SRC_PATH): the job's source-path table, its sort orders, and the object
// factory that the message with the last index builds.
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "TqStringHelpers.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibParams.h"
#include "factory/clRestoreRestart.h"
#include "factory/clRestoreUnixFactory.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbKeptFile.h"
#include "job/HBJobClient.h"
#include "shares/FileShareAutoMount.h"
#include "sync/CSyncRestorePathMapper.h"
#include "util/FXErrorUtil.h"
#include "util/FXPath.h"

namespace {
const char kCacheDbMoniker[] = "/%CACHEDB%";
const char kCacheDbMonikerDir[] = "/%CACHEDB%/";

// Empty entries (not yet received) sort first, so the order is total even while the table is
// still filling.
int nullFirst(const FSRSrcPath* a, const FSRSrcPath* b, bool* decided) {
    *decided = true;
    if (!a->path && !b->path) return 0;
    if (!a->path) return -1;
    if (!b->path) return 1;
    *decided = false;
    return 0;
}

// Segment-wise order of whole paths: "/a/b" sorts right after "/a", before "/a-c". Unlike the
// factory's lookup comparator it is antisymmetric, so qsort gets a consistent order.
int segmentOrder(const char* a, const char* b, int (*cmp)(const char*, const char*)) {
    for (;;) {
        while (*a == '/') ++a;
        while (*b == '/') ++b;
        if (!*a || !*b) return (*a ? 1 : 0) - (*b ? 1 : 0);
        const char* ea = std::strchr(a, '/');
        const char* eb = std::strchr(b, '/');
        std::string sa(a, ea ? static_cast<size_t>(ea - a) : std::strlen(a));
        std::string sb(b, eb ? static_cast<size_t>(eb - b) : std::strlen(b));
        int r = cmp(sa.c_str(), sb.c_str());
        if (r != 0) return r;
        a += sa.size();
        b += sb.size();
    }
}

int segmentCmp(const void* va, const void* vb) {
    const FSRSrcPath* a = static_cast<const FSRSrcPath*>(va);
    const FSRSrcPath* b = static_cast<const FSRSrcPath*>(vb);
    bool decided = false;
    int r = nullFirst(a, b, &decided);
    return decided ? r : segmentOrder(a->path, b->path, strcmp);
}

}  // namespace

struct FclRestore::SrcPathSteps {
    FclRestore& s;

    void sortSourcePathsForFactory();
    // The steps after the last source path: the factory, restart information and source shares;
    // false when the job cannot go on.
    bool buildObjectFactory();
    bool makeFactory(int count);
    bool makeVirtualServerFactory(int count);
    bool makeUnixFactory(int count);
    // The job's trees go on record; a running job of another id that holds one of them refuses
    // this job here, before anything below them is touched.
    bool claimDestination(const FsRestoreUnixObjectsFactory& f);
    void factoryConstructorFailed(const ClExceptError& e, const std::string& failureText);
    bool loadRestartInfo();
    bool mountSourceShares(int count);
};

int FclRestore::cmpFunc(const void* va, const void* vb) {
    const FSRSrcPath* a = static_cast<const FSRSrcPath*>(va);
    const FSRSrcPath* b = static_cast<const FSRSrcPath*>(vb);
    bool decided = false;
    int r = nullFirst(a, b, &decided);
    return decided ? r : std::strcmp(a->path, b->path);
}

int FclRestore::cmpFuncCase(const void* va, const void* vb) {
    const FSRSrcPath* a = static_cast<const FSRSrcPath*>(va);
    const FSRSrcPath* b = static_cast<const FSRSrcPath*>(vb);
    bool decided = false;
    int r = nullFirst(a, b, &decided);
    return decided ? r : strcasecmp(a->path, b->path);
}

void FclRestore::sortPathnames(FSRSrcPath* paths) {
    m_caseSensitive = true;
    if (paths && m_setParams && m_setParams->numSrcPaths > 1)
        std::qsort(paths, m_setParams->numSrcPaths, sizeof(FSRSrcPath), &FclRestore::cmpFunc);
}

void FclRestore::sortPathnamesCase(FSRSrcPath* paths) {
    m_caseSensitive = false;
    if (paths && m_setParams && m_setParams->numSrcPaths > 1)
        std::qsort(paths, m_setParams->numSrcPaths, sizeof(FSRSrcPath), &FclRestore::cmpFuncCase);
}

bool FclRestore::OnMsgSrcPath(FSRSrcPath* msg) {
    SrcPathSteps steps{*this};
    if (!msg) {
        FSR_LOG(-1, "FSR_MSG_SRC_PATH without its record is ignored");
        return false;
    }
    if (!m_paramsReceived || !m_setParams) {
        FSR_LOG(-1, "Source path [%s] arrived before the job parameters and is rejected", msg->path ? msg->path : "");
        return false;
    }
    const uint64_t count = m_setParams->numSrcPaths;
    const uint32_t i = static_cast<uint32_t>(msg->index);
    if (msg->index >= count || !m_srcPaths) {
        FSR_LOG(-1, "Source path index %llu is beyond the announced %llu source paths; [%s] is rejected",
                static_cast<unsigned long long>(msg->index), static_cast<unsigned long long>(count),
                msg->path ? msg->path : "");
        return false;
    }
    if (!msg->path) {
        FSR_LOG(-1, "Source path %u has no path and is rejected", i);
        return false;
    }
    if (m_srcPathsSeen.size() == count && m_srcPathsSeen[i]) {
        FSR_LOG(-1, "Source path index %u was already received; [%s] is rejected", i, msg->path);
        return false;
    }
    if (m_factory && m_archiveOpenedOnce) {
        // The pipeline thread reads the table from the first archive file on.
        FSR_LOG(-1, "Source path [%s] arrived after an archive file was opened and is rejected", msg->path);
        return false;
    }
    const std::string P = msg->path;

    // 1. Index-cache database.
    if (!m_internal->m_isCacheDBRestore) {
        if (FXPath::IsSamePathAs(P, kCacheDbMoniker)) {
            m_internal->m_isCacheDBRestore = true;
            FSR_LOG(0, "srcPath matches Cache DB Moniker, this IS FULL Cache DB Restore");
        } else if (P.size() >= sizeof(kCacheDbMonikerDir) - 1 &&
                   strncasecmp(P.c_str(), kCacheDbMonikerDir, sizeof(kCacheDbMonikerDir) - 1) == 0) {
            m_internal->m_isCacheDBRestore = true;
            FSR_LOG(0, "Found CACHEDB MONIKER in srcPath, this IS PARTIAL Cache DB Restore");
        }
    }
    // 2. A database restore from a multiplexed backup keeps its paths for the session.
    if (isDBRestoreFromMultiplexedBackup()) m_internal->m_dbPathRestoreList.push_back(P);

    // 3-4. The working path: a sync restore's mapper knows its paths; other Windows paths take
    // their Unix form.
    std::string W = P;
    if (IsSyncRestore() && GetSyncPathMapper()) W = GetSyncPathMapper()->InitSrcPath(P);
    if (!P.empty() && P[0] != '/' && !IsSyncRestore()) windowsPathToUnixPath(P.c_str(), W, m_setParams->options);
    // 5. A Skiff sync restore connects its proxy for this path.
    if (IsSkiffSyncRestore()) {
        CTqError e = m_internal->ConnectSkiffSyncProxyApiConnection(W);
        if (e.IsError()) {
            FSR_LOG(-1, "%s", e.AsString().c_str());
            return false;
        }
    }

    // 6. Destination owner: on a personal workstation (or for a Skiff download) restored items take
    // the owner of the destination directory, asked again for every message.
    const unsigned long long opts = m_setParams->options;
    const bool skiffDownload = IsSkiffRestore();
    if (skiffDownload || (isRunningOnPersonalWorstationClient() && (opts & FSR_OPT_DEST_GIVEN) && !IsSyncRestore() &&
                          !IsSkiffSyncRestore())) {
        const char* dest = m_setParams->destPath ? m_setParams->destPath : "";
        m_internal->PickUIDGIDFromDestDir(dest, m_internal->m_destUid, m_internal->m_destGid);
    }

    // 7. Store it; a reference-copy path names its client by short name and is not stripped.
    uint64_t strip = msg->stripLevel;
    if (m_internal->IsRefCopyRestore()) {
        std::string mapped = W;
        m_internal->GetRefCopyPath(W.c_str(), mapped);
        W = mapped;
        strip = 0;
        msg->stripLevel = 0;
    }
    char* stored = myStrdup(W.c_str());
    if (!stored) {
        FSR_LOG(-1, "Source path %u could not be stored", i);
        return false;
    }
    // 8. Silo paths.
    if (m_siloJob && std::strstr(stored, "\\HB_SIDB\\")) {
        std::string before = stored;
        for (char* c = stored; *c; ++c)
            if (*c == '\\') *c = '/';
        FSR_LOG(0, "Converted [%s] to [%s]", before.c_str(), stored);
    }
    // 9. PostgreSQL items sit one level deeper.
    if (getAppType() == FSR_APP_POSTGRESQL) strip = msg->stripLevel + 1;

    // Before the factory exists entry i is slot i; afterwards the table is sorted, so a late entry
    // takes a free slot and the table is sorted again.
    FSRSrcPath* slot = &m_srcPaths[i];
    if (m_factory) {
        slot = nullptr;
        for (uint64_t k = 0; k < count && !slot; ++k)
            if (!m_srcPaths[k].path) slot = &m_srcPaths[k];
    }
    if (!slot) {
        std::free(stored);
        FSR_LOG(-1, "No free entry for source path %u; [%s] is rejected", i, msg->path);
        return false;
    }
    std::free(slot->path);
    slot->path = stored;
    slot->stripLevel = strip;
    slot->index = i;
    m_srcPathsSeen[i] = true;

    if (m_factory) {
        if (!IsAutoScaleIndexRestore()) steps.sortSourcePathsForFactory();
        return true;
    }
    // 11. The last source path builds the factory.
    if (static_cast<uint64_t>(i) + 1 != count) return true;
    return steps.buildObjectFactory();
}

void FclRestore::SrcPathSteps::sortSourcePathsForFactory() {
    s.sortPathnames(s.m_srcPaths);
    if (s.m_setParams->numSrcPaths > 1)
        std::qsort(s.m_srcPaths, s.m_setParams->numSrcPaths, sizeof(FSRSrcPath), segmentCmp);
}

bool FclRestore::SrcPathSteps::buildObjectFactory() {
    const int count = static_cast<int>(s.m_setParams->numSrcPaths);
    // 1. The source paths in the factory's order.
    if (!s.IsAutoScaleIndexRestore()) s.sortPathnames(s.m_srcPaths);
    // 2. The factory of the job's kind.
    if (!makeFactory(count)) return false;
    // 3. Restart information.
    if ((s.m_setParams->options & FSR_OPT_RESTART) && !loadRestartInfo()) return false;
    // 4. Source shares.
    return mountSourceShares(count);
}

bool FclRestore::SrcPathSteps::makeFactory(int count) {
    try {
        if (s.m_internal->m_isHyprecProcess && s.getAppType() == FSR_APP_FBR) {
            if (!makeVirtualServerFactory(count)) return false;
        } else if (!makeUnixFactory(count)) {
            return false;
        }
        if (!s.m_factory) {
            if (s.m_event) s.m_event->CriticalEvent(FSR_ERR_INSUFFICIENT_MEMORY, 0, 0);
            FSR_LOG(-1, "Could not alloc memory for FsRestoreUnixObjectsFactory object");
            s.setFailureText("Restore: Insufficient memory for process execution.");
            s.setPendingCause(FSR_ERR_INSUFFICIENT_MEMORY);
            // Without a factory no item can be restored: the job ends now with its cause.
            s.terminateOnFatalError();
            return false;
        }
    } catch (const ClExceptPathTooLong& e) {
        factoryConstructorFailed(e, "Restore: A source path of " + std::to_string(e.bytes()) +
                                        " bytes is longer than the " + std::to_string(kWindowsPathLimit) +
                                        " bytes a Windows path may have here; nothing was restored.");
        return false;
    } catch (const ClExceptError& e) {
        factoryConstructorFailed(e,
                                 "Restore: an exception occurred in FsRestoreUnixObjectsFactory constructor. Please "
                                 "contact Harbrook support.");
        return false;
    }
    return true;
}

void FclRestore::SrcPathSteps::factoryConstructorFailed(const ClExceptError& e, const std::string& failureText) {
    // The factory's base has freed the table while the exception left its constructor.
    s.m_srcPaths = nullptr;
    s.m_srcPathsSeen.clear();
    if (s.m_event) s.m_event->CriticalEvent(static_cast<unsigned int>(e.getErrCode()), 0, 0);
    FSR_LOG(-1, "Exception error in FsRestoreUnixObjectsFactory constructo, Error code = [%lx], subcode = [%lx]",
            static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())),
            static_cast<unsigned long>(static_cast<uint32_t>(e.getErrSubcode())));
    s.setFailureText(failureText.c_str());
    s.setPendingCause(FSR_ERR_FACTORY_CREATE);
    // Without a factory no item can be restored: the job ends now with its cause.
    s.terminateOnFatalError();
}

bool FclRestore::SrcPathSteps::makeVirtualServerFactory(int count) {
    if (count > 1) std::qsort(s.m_srcPaths, static_cast<size_t>(count), sizeof(FSRSrcPath), segmentCmp);
    typedef FsRestoreObjectsFactory* (*VsFactoryFn)(FSRSrcPath*, int, char*, unsigned long,
                                                    std::map<unsigned long long, std::string>*, void*);
    dlerror();
    void* sym = dlsym(RTLD_DEFAULT, "getVSRSTFactory");
    const char* why = dlerror();
    if (!sym || why) {
        // Without it no item can be restored: the job fails rather than run without a factory.
        FSR_LOG(-1, "Could not locate symbol getVSRSTFactory [%s]", why ? why : "not found");
        s.setFailureText("Restore: The virtual-server restore factory is not available on this client.");
        s.setPendingCause(FSR_ERR_FACTORY_CREATE);
        s.terminateOnFatalError();
        return false;
    }
    VsFactoryFn fn = reinterpret_cast<VsFactoryFn>(sym);
    s.m_factory =
        fn(s.m_srcPaths, count, s.m_setParams->destPath, s.m_setParams->options, &s.m_destDirsByIndex, nullptr);
    if (s.m_factory) s.m_srcPathsOwnedByFactory = true;
    return true;
}

bool FclRestore::SrcPathSteps::makeUnixFactory(int count) {
    if (!s.IsAutoScaleIndexRestore() && count > 1)
        std::qsort(s.m_srcPaths, static_cast<size_t>(count), sizeof(FSRSrcPath), segmentCmp);
    // The factory's settings and task options are looked at once for all of them (a score of
    // look-ups); the claim below may wait for another job, so it is outside.
    std::optional<HbLookBatch> batch(std::in_place);
    FsRestoreUnixObjectsFactory* f = new (std::nothrow) FsRestoreUnixObjectsFactory(
        s.m_jobResultsDir, s.m_srcPaths, count, s.m_setParams->destPath, s.m_setParams->options, &s);
    s.m_factory = f;
    if (!f) return true;
    s.m_srcPathsOwnedByFactory = true;
    std::map<unsigned long, std::string> dirs;
    for (const auto& d : s.m_destDirsByIndex) dirs[static_cast<unsigned long>(d.first)] = d.second;
    if (f->InitializeForMappedRestores(s.getJobID(), dirs) != 0) {
        FSR_LOG(-1,
                "Error in initializing the mapping file restore. No mapping file found and users "
                "choice allows only map based restore. Nothing to restore.");
        s.setFailureText(
            "Restore: Nothing to restore in a mapping file restore - the mapping file is missing or maps nothing "
            "(the log names each line it could not read).");
        s.setPendingCause(FSR_ERR_NO_MAPPING_FILE);
        s.terminateOnFatalError();
        return false;
    }
    f->InitializeJobOptions(s.getJobID());
    batch.reset();
    return claimDestination(*f);
}

bool FclRestore::SrcPathSteps::claimDestination(const FsRestoreUnixObjectsFactory& f) {
    std::string why;
    const FsrDestinationClaim::Outcome outcome = s.m_destClaim.claim(
        FclRestore::agentDirectory(), s.getJobID(), f.claimedTrees(),
        [this] { return s.isReceiveStopped() || s.processStopRequested(); }, &why);
    if (outcome == FsrDestinationClaim::Outcome::Taken) return true;
    if (outcome == FsrDestinationClaim::Outcome::NotKept) {
        FSR_LOG(0, "Another job into the same destination is not kept out while this one runs: %s", why.c_str());
        return true;
    }
    FSR_LOG(-1, "Restore refused: %s", why.c_str());
    if (s.m_event) s.m_event->CriticalEvent(FSR_ERR_DEST_HELD, 0, 0);
    s.setFailureText(("Restore: " + why + ".").c_str());
    s.setPendingCause(FSR_ERR_DEST_HELD);
    s.terminateOnFatalError();
    return false;
}

bool FclRestore::SrcPathSteps::loadRestartInfo() {
    delete s.m_restart;
    s.m_restart = new (std::nothrow) FsRestoreRestart();
    const unsigned long fleet = s.m_initData ? static_cast<unsigned long>(s.m_initData->fleetNumber) : 0;
    if (!s.m_restart || !s.m_restart->init(fleet, s.getJobID(), s.m_stats)) {
        if (s.m_event) s.m_event->MajorEvent(FSR_ERR_RESTART_INFO, 0, 0);
        FSR_LOG(-1, "Could not initialize FsRestoreRestart object");
        s.noteOptionNotActed("the restart-info file the job asked for was not kept: " +
                             (s.m_restart ? s.m_restart->initFailure() : std::string("no memory")));
        delete s.m_restart;
        s.m_restart = nullptr;
        return false;
    }
    s.m_seek.restartFileNumber = static_cast<long long>(s.m_restart->getRestartFileNum());
    return true;
}

bool FclRestore::SrcPathSteps::mountSourceShares(int count) {
    CTqError err = s.m_internal->MountShares(s.m_srcPaths, count, nullptr, s.GetJobClient());
    if (!err.IsError()) return true;
    std::string text =
        std::string(" [") + (s.ShouldAutoMountShare() ? "Source" : "Destination") + "] [" + err.AsString() + "]";
    FSR_LOG(-1, "%s", text.c_str());
    if (s.m_jobClientReady && s.m_rstJobClient) *s.m_rstJobClient << text;
    if (s.m_event) {
        *s.m_event << text;
        s.m_event->MajorEvent(FSR_ERR_AUTOMOUNT_DEST, 9, 0);
    }
    // The cause (a refused mount option, a failed program) goes with the job's failure.
    const std::string cause = FXErrorUtil::GetOriginText(err);
    s.setFailureText(
        (std::string("Restore: The source shares could not be mounted") + (cause.empty() ? "" : ": " + cause) + ".")
            .c_str());
    s.setPendingCause(FSR_ERR_AUTOMOUNT_DEST);
    s.terminateOnFatalError();
    return false;
}
