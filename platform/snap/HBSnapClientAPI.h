// The snapshot client as the restore engine calls it for snapshot-revert restores.
//
// Snapshots are listed in a table file named by the setting [Snap] sSnapTable (a test or the host
// program writes it), one per line, blank-separated:
//   snap job=<job id> archfile=<archive-file id> [revert=fail]
// A request finds the snapshot of its job and archive file. A revert that succeeds appends one line
// to "reverts.log" beside the table:
//   REVERTED job=<id> archfile=<id> fleet=<id> copy=<n> flags=<n>
// "revert=fail" makes the revert of that snapshot fail, as a storage array that refuses it would.
#pragma once

#include <cstdint>

class SMVolSnapInfo {
public:
    void setJobId(int v) { m_jobId = v; }
    void setArchFileId(int v) { m_archFileId = v; }
    void setFleetId(int v) { m_fleetId = v; }
    void setCopyParam(int v) { m_copy = v; }
    void setRetrieveValidFlags(int v) { m_flags = v; }
    int getJobId() const { return m_jobId; }
    int getArchFileId() const { return m_archFileId; }
    int getFleetId() const { return m_fleetId; }
    int getCopyParam() const { return m_copy; }
    int getRetrieveValidFlags() const { return m_flags; }

private:
    int m_jobId = 0;
    int m_archFileId = 0;
    int m_fleetId = 0;
    int m_copy = 0;
    int m_flags = 0;
};

class HBSnapClientAPI {
public:
    // True when the request's job and archive file have a snapshot.
    bool getVolumeSnaps(SMVolSnapInfo& request);
    // 1 when the snapshot was reverted (and recorded), 0 when it was not.
    int revertVolumeSnaps(SMVolSnapInfo& request);
};
