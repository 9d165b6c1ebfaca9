// Destination file-system probes: Lustre and NFS destinations (classified once per job from the
// mount table), laptop ownership and the Trusted Solaris label switch.

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "factory/clRestoreFactoryOptions.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "objects/FsrJobView.h"
#include "mounts/HbMountTable.h"
#include "util/FXPath.h"
#include "util/HbMntTab.h"

using namespace fsrfactory;

// One file-system family's classification of the job's destinations.
struct FsProbe {
    // While this list is empty, probeFs answers false before it looks at the job's options.
    std::list<HbMntTab::Entry> mounts;
    // Set once the filter has run, so a list that came out empty is a finding and is not built
    // again.
    bool built = false;
    // Valid only once outOfPlaceComputed is true; until then the false here means nothing.
    bool outOfPlaceAnswer = false;
    bool outOfPlaceComputed = false;
    // Holds the result of inPlaceStateOf: 1 all, 2 mixed, 0 none. Until inPlaceComputed is true
    // the 0 is just the starting value.
    int inPlaceState = 0;
    bool inPlaceComputed = false;
};

// What the probes remember for one factory. Both families filter the same mountList, so the table
// is read once however many items are asked about.
struct FsRestoreUnixObjectsFactory::ProbeState {
    std::list<HbMntTab::Entry> mountList;
    bool mountListLoaded = false;
    FsProbe lustre;
    FsProbe nfs;
    // -1 until the first NFS question, then 1 when the job's facts report an auto-mounted share,
    // else 0.
    int autoMountState = -1;
};

// Has to run before any probe, because they use m_probes without a null check.
void FsRestoreUnixObjectsFactory::initProbeState() { m_probes = new ProbeState(); }

// Resetting the pointer makes a second call do nothing, since deleting null has no effect. No
// probe may run after this until initProbeState is called again.
void FsRestoreUnixObjectsFactory::freeProbeState() {
    delete m_probes;
    m_probes = nullptr;
}

void FsRestoreUnixObjectsFactory::getLogicalVolumeList() {
    if (m_probes->mountListLoaded) return;
    // The job's table as its other probes read it; a factory without a job reads its own.
    if (HbJobMountTable* table = m_job->jobMountTable())
        m_probes->mountList = table->get()->volumes;
    else
        (void)HbReadMountTable(m_probes->mountList);
    // Descending order puts a nested mount before its parent, for example /data/nfs before /data.
    // The yes/no tests in this code give the same answer in any order.
    m_probes->mountList.sort([](const HbMntTab::Entry& a, const HbMntTab::Entry& b) {
        return strcmp(a.mountDir.c_str(), b.mountDir.c_str()) > 0;
    });
    // Set whatever the read returned, so an empty table is kept too and not read again for each
    // item.
    m_probes->mountListLoaded = true;
}

// The log texts of one family. perPath, outOfPlace, perSource and contains are used as printf
// formats, so their placeholders must keep the number, type and order of the arguments passed in
// the functions below; the others are logged as plain text through "%s".
struct ProbeTexts {
    const char* perPath;
    const char* outOfPlace;
    const char* perSource;
    const char* all;
    const char* some;
    const char* none;
    // Shares its placeholders with perSource, but the last one always gets an empty string, as
    // this line is logged only when a mount was found.
    const char* contains;
    const char* ancestor;  // may be null
};

namespace {

// A path counts as on a mount when it is the mount point itself or lies below it. With /data/nfs
// mounted, /data/nfs and /data/nfs/a match, while /data does not.
bool onMount(const std::list<HbMntTab::Entry>& mounts, const std::string& path) {
    for (const HbMntTab::Entry& m : mounts)
        if (FXPath::IsAncestorOf(m.mountDir, path, false) || FXPath::IsSamePathAs(m.mountDir, path)) return true;
    return false;
}

// With none of the top-level paths on a mount of the family: 2 when one of the mounts lies at or
// below a top-level path (some items may land there), else 0.
int mountBelowTopLevel(const std::list<HbMntTab::Entry>& mounts, const std::vector<std::string>& tops,
                       const ProbeTexts& t) {
    for (size_t i = 0; i < tops.size(); ++i) {
        // An empty top-level path stands for the root.
        std::string d = tops[i].empty() ? "/" : tops[i];
        for (const HbMntTab::Entry& m : mounts) {
            // The test runs the other way round from onMount: here the destination is the
            // ancestor. For top-level path /data and a mount at /data/nfs, onMount says no, yet
            // the item /data/nfs/a lands on the mount, so the job has to be checked item by item.
            if (!FXPath::IsAncestorOf(d, m.mountDir, false) && !FXPath::IsSamePathAs(d, m.mountDir)) continue;
            FSR_LOG(2, t.contains, static_cast<int>(i), d.c_str(), "");
            if (t.ancestor) FSR_LOG(2, "%s", t.ancestor);
            return 2;
        }
    }
    return 0;
}

// Where an in-place job's top-level paths lie: 1 all on the family's mounts, 2 some (or a mount
// below one), 0 none.
int inPlaceStateOf(const std::list<HbMntTab::Entry>& mounts, const std::vector<std::string>& tops,
                   const ProbeTexts& t) {
    size_t hits = 0;
    for (size_t i = 0; i < tops.size(); ++i) {
        bool hit = onMount(mounts, tops[i]);
        // The bool adds 0 or 1. With three paths of which two are on a mount, hits ends at 2 and
        // the state becomes 2.
        hits += hit;
        FSR_LOG(2, t.perSource, static_cast<int>(i), tops[i].c_str(), hit ? "" : "does not ");
    }
    // The empty check matters: without it a job with no top-level paths would have 0 hits out of 0
    // and pass as "all". It ends up as 0 instead.
    if (!tops.empty() && hits == tops.size()) {
        FSR_LOG(2, "%s", t.all);
        return 1;
    }
    if (hits > 0) {
        FSR_LOG(2, "%s", t.some);
        return 2;
    }
    // Logged before the look below the paths, so this line can be followed by the "contain" line
    // and a state of 2.
    FSR_LOG(2, "%s", t.none);
    return mountBelowTopLevel(mounts, tops, t);
}

}  // namespace

// Picks one of three ways to answer, and their order counts: a mapped restore is judged by each
// item's path even when a destination was given. The out-of-place answer and the in-place state
// are worked out once per family; only mapped and mixed jobs test the path passed in.
bool FsRestoreUnixObjectsFactory::probeFs(FsProbe& probe, const std::string& path, const ProbeTexts& t) {
    if (probe.mounts.empty()) return false;
    // 1. A mapped restore: each item's own path.
    if (isFileMappingEnabled()) {
        bool hit = onMount(probe.mounts, path);
        if (hit) FSR_LOG(6, t.perPath, path.c_str());
        return hit;
    }
    // 2. Out of place: the destination, once.
    if (getOptions() & FSR_OPT_DEST_GIVEN) {
        // The destination is judged on the first call and the answer kept, so m_facts.destPath
        // must be final by then.
        if (!probe.outOfPlaceComputed) {
            const std::string& dest = m_facts.destPath;
            probe.outOfPlaceAnswer = onMount(probe.mounts, dest);
            probe.outOfPlaceComputed = true;
            FSR_LOG(2, t.outOfPlace, dest.c_str(), probe.outOfPlaceAnswer ? "" : "does not ");
        }
        return probe.outOfPlaceAnswer;
    }
    // 3. In place: the top-level paths, once; the item's own path where they differ.
    if (!probe.inPlaceComputed) {
        // m_topLevelDestPaths must be filled before the first in-place question, because the state
        // is not worked out again.
        probe.inPlaceState = inPlaceStateOf(probe.mounts, m_topLevelDestPaths, t);
        probe.inPlaceComputed = true;
    }
    if (probe.inPlaceState == 1) return true;
    if (probe.inPlaceState == 0) return false;
    // State 2: the job as a whole has no single answer, so this item's path decides.
    bool hit = onMount(probe.mounts, path);
    if (hit) FSR_LOG(6, t.perPath, path.c_str());
    return hit;
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsInLustre(const std::string& path) {
    FsProbe& probe = m_probes->lustre;
    if (!probe.built) {
        getLogicalVolumeList();
        probe.mounts.clear();
        for (const HbMntTab::Entry& m : m_probes->mountList)
            if (m.fsType == "lustre") probe.mounts.push_back(m);
        probe.built = true;
    }
    static const ProbeTexts texts = {"The Destination path %s belongs to the Lustre Filesystem",
                                     "The Destination Path %s %sbelongs to Lustre Filesystem",
                                     "srcIdx : %d destPath : %s %sbelongs to Lustre Filesystem",
                                     "All Destination Paths are in Lustre Filesystem",
                                     "Some destination paths are in Lustre Filesystem",
                                     "All Destination paths are not in Lustre Filesystem",
                                     "srcIdx : %d destPath : %s %scontain Lustre Filesystem mount point",
                                     nullptr};
    return probeFs(probe, path, texts);
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsNFS(const std::string& path) {
    // Settled before the mount table is touched: with an auto-mounted share every path counts as
    // NFS and the table is not read here.
    if (m_probes->autoMountState == -1) {
        if (m_facts.autoMountAnyShare) {
            m_probes->autoMountState = 1;
            FSR_LOG(2, "ignoreChownErrors because restoring to automounted NFS directories");
        } else {
            m_probes->autoMountState = 0;
        }
    }
    if (m_probes->autoMountState == 1) return true;
    FsProbe& probe = m_probes->nfs;
    if (!probe.built) {
        getLogicalVolumeList();
        probe.mounts.clear();
        for (const HbMntTab::Entry& m : m_probes->mountList) {
            // A prefix test, so that versioned types such as "nfs4" count as well as plain "nfs".
            if (m.fsType.size() >= 3 && m.fsType.compare(0, 3, "nfs") == 0) {
                FSR_LOG(3, "NFS mount: device [%s] dir [%s] fstype [%s]", m.device.c_str(), m.mountDir.c_str(),
                        m.fsType.c_str());
                probe.mounts.push_back(m);
            }
        }
        probe.built = true;
    }
    static const ProbeTexts texts = {"The Destination path %s belongs to NFS Filesystem",
                                     "The Destination Path %s %sbelongs to NFS Filesystem",
                                     "srcIdx : %d destPath : %s %sbelongs to NFS Filesystem",
                                     "All Destination Paths are NFS Filesystem",
                                     "Some destination paths are in NFS Filesystem, need to check each file",
                                     "All Destination paths are not in NFS Filesystem",
                                     "srcIdx : %d destPath : %s %scontain NFS Filesystem mount point",
                                     "Source path is ancestor of NFS, need to check each file"};
    return probeFs(probe, path, texts);
}

bool FsRestoreUnixObjectsFactory::ShouldResetOwnershipForLaptop() {
    // Any one of the three restore kinds rules the reset out, even on a personal workstation.
    return m_facts.personalWorkstation && !m_facts.skiffRestore && !m_facts.syncRestore && !m_facts.skiffSyncRestore;
}

void FsRestoreUnixObjectsFactory::SetGUIFlagForTsolLLabelCheck() {
    m_tsolLabelFlag = false;
    if (m_facts.jobId == -1) return;
    bool value = false;
    if (!fsrfactory::taskOptionRead(m_facts.jobId, FSR_SCHEDOPT_TSOL_LABEL_CHECK_OFF.category,
                                    FSR_SCHEDOPT_TSOL_LABEL_CHECK_OFF.number, value)) {
        FSR_LOG(2,
                "Could not get GUI option value indicating whether Trusted solaris label check is to be enforced "
                "or not.Would be enforced by default");
        return;
    }
    // The option switches the check off, so its value is inverted: option true gives flag false.
    m_tsolLabelFlag = !value;
}
