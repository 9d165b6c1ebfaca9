// Restore optimisation: the seek-decision object that may settle an item before the restore head
// is asked to read it.
#include <sys/stat.h>

#include <string>

#include "FsrJobOptions.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "PerfCounter.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibPerfTimer.h"
#include "session/clRestoreLibSeek.h"
#include "modes/clRestoreLibCompanion.h"
#include "sync/CSyncRestorePathMapper.h"
#include "CTimeStamp.h"
#include "events/CLogWriterInterface.h"
#include "optimize/SeekDecisionFactoryObj.h"

// Builds or replaces the session's seek-decision object, then asks it, entry by entry, whether the
// restore still has to read the item. EnableRestoreOptimization chooses how the object is made and
// stores it in m_seek.decision. Both MakeSeekOptimizationDecision overloads go through decideSeek,
// which consults that object. True from them means the restore carries on with the entry; false
// means the entry has already been recorded as settled and must not be handled again.
struct FclRestore::SeekDecisionSteps {
    FclRestore& s;

    void dropSeekDecision();
    // Asks the seek-decision object about one entry; false records the entry as settled.
    template <class Entry>
    bool decideSeek(const FSRSeekArchive_10& e, const Entry* v2Extra);
};

namespace {
const char kPerfTag[] = "FclRestore::MakeSeekOptimizationDecision";
// Removes one leading backslash at most: "\home\a" becomes "home\a", and null becomes an empty
// string, so the result can be assigned to a std::string.
const char* withoutLeadingBackslash(const char* p) { return (p && *p == '\\') ? p + 1 : (p ? p : ""); }
}  // namespace

// The object is released through its own destroyObj, and the pointer is cleared so that a second
// call does nothing.
void FclRestore::SeekDecisionSteps::dropSeekDecision() {
    if (s.m_seek.decision) s.m_seek.decision->destroyObj();
    s.m_seek.decision = nullptr;
}

bool FclRestore::EnableRestoreOptimization() {
    SeekDecisionSteps steps{*this};
    const bool validateOnly = m_factory && m_factory->getValidateOnlyOption();
    // These two kinds of restore are tested first, so they replace even an object that an earlier
    // call had enabled.
    if (validateOnly || IsContentIndexingRestore()) {
        steps.dropSeekDecision();
        m_seek.decision = SeekDecisionFactoryObj::allocateObj(0);
        if (!m_seek.decision) {
            FSR_LOG(-1,
                    "EnableRestoreOptimization: Warning: seek decision object could not be created because no "
                    "memory is available. Seek optimizations will not be enabled");
            return false;
        }
        if (validateOnly)
            FSR_LOG(0, "Seek optimization is disabled as this is a \"Validate Only\" restore");
        else
            FSR_LOG(0, "Seek optimization is disabled as this is a \"Content Indexing\" restore");
        return true;
    }
    // A repeated call keeps the existing object, except in a distributed restore, where it is
    // built again from the current destination and options.
    if (m_seek.decision) {
        if (!isDistributedRestore()) return true;
        steps.dropSeekDecision();
    }

    const std::string dest = getDestPath();
    if (m_setParams && !dest.empty() && (m_setParams->options & FSR_OPT_DEST_GIVEN) && m_factory &&
        !m_factory->getRestoreOnlyIfExistsOption()) {
        struct stat st;
        // A negative stat result counts as a missing destination; the object is then made without
        // factory or session, and initialize is not called.
        if (GetStatResult(dest.c_str(), &st) < 0) {
            FSR_LOG(1,
                    "Restore optimization will not be available, since this is out of place restore and "
                    "destination path does not exist.");
            m_seek.decision = SeekDecisionFactoryObj::allocateObj(0);
            if (!m_seek.decision) {
                FSR_LOG(1, "Warning: Restore optimization object could not be created. Memory low.");
                return false;
            }
            if (m_stats) m_stats->switchMultiThreadModeOn();
            return true;
        }
    }

    m_seek.decision = SeekDecisionFactoryObj::allocateObj(m_factory, this);
    if (!m_seek.decision) {
        FSR_LOG(0, "Warning: Restore optimization object could not be created. Memory low.");
        return false;
    }
    // A sync restore that keeps modified files tells the decision object its last sync backup.
    CTimeStamp lastSync;
    // Stays null unless a last sync time applies. It points at a local, so it is good only until
    // this method returns.
    CTimeStamp* lastSyncPtr = nullptr;
    CSyncRestorePathMapper* mapper = IsSyncRestore() ? GetSyncPathMapper() : nullptr;
    if (mapper && mapper->ShouldPreserveModifiedFiles()) {
        lastSync = CTimeStamp::FromUnixTime(static_cast<int64_t>(mapper->GetLastSyncBackupTime()));
        lastSyncPtr = &lastSync;
    }
    // Zero is the failure answer; dropping the object makes decideSeek see null, not an object
    // that was never set up.
    if (m_seek.decision->initialize(m_factory, this, m_event, IsSyncRestore(), lastSyncPtr) == 0) {
        FSR_LOG(0, "Warning: Restore optimization object could not be created. Memory low.");
        steps.dropSeekDecision();
        return false;
    }
    if (m_seek.decision->isEnabled()) {
        FSR_LOG(1, "This job will optimize restore");
        if (m_stats) m_stats->switchMultiThreadModeOn();
        return true;
    }
    // The object is kept here although the answer is false; decideSeek finds it not enabled and
    // lets entries through.
    FSR_LOG(0, "Restore optimization not available based on job type and job options");
    return false;
}

template <class Entry>
bool FclRestore::SeekDecisionSteps::decideSeek(const FSRSeekArchive_10& e, const Entry* v2Extra) {
    // Entries with the extent flag are not put to the object at all.
    if (!s.m_seek.decision || !s.m_seek.decision->isEnabled() || (e.flags & SEEK_ARCHIVE_EXTENT_800)) return true;
    FsrScopedPerfTimer timer(*s.m_perfCounters, kPerfTag, FsrPerfRow::SeekDecision);
    int answer = v2Extra
                     ? s.m_seek.decision->shouldRestoreEx(e.path, e.extraId, e.flags, e.version, v2Extra->seekInfo[0])
                     : s.m_seek.decision->shouldRestore(e.path, e.extraId, e.flags, e.version);
    timer.stop();
    // Only an answer of 0 settles the entry.
    if (answer != 0) return true;
    std::string name;
    s.m_seek.decision->getDestinationName(name);
    // Without a destination name the item is recorded under its archive path.
    if (name.empty()) name = withoutLeadingBackslash(e.path);
    SeekSteps{s}.recordSettledItem(name.c_str(), s.m_seek.decision->getErrorCode(), e.size);
    return false;
}

bool FclRestore::SeekSteps::MakeSeekOptimizationDecision(FSRSeekArchive_10* entry) {
    if (!entry) return true;
    // Entry cannot be deduced from nullptr, so the type is named here; the null selects
    // shouldRestore without seek information.
    return SeekDecisionSteps{s}.decideSeek<FSRSeekArchive_10_V2>(*entry, nullptr);
}

bool FclRestore::SeekSteps::MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry) {
    if (!entry) return true;
    FSR_LOG(5, "Using extra seek informations for seek optimization [%lu:%lu:%llu]",
            static_cast<unsigned long>(entry->seekInfo[0]), static_cast<unsigned long>(entry->seekInfo[1]),
            static_cast<unsigned long long>(entry->seekInfo[2]));
    return SeekDecisionSteps{s}.decideSeek(entry->base, entry);
}
