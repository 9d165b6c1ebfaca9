// What tests read of a session that the engine itself never asks for: the session does not offer
// these as members, it names this struct its friend instead. Works on any session, derived or not.
#pragma once

#include <memory>

#include "FsrMessageIds.h"
#include "modes/clRestoreLibRevert.h"
#include "session/clRestoreLib.h"

struct SessionProbe {
    static FclRestoreUNIX* getInternal(const FclRestore& s) { return s.m_internal; }
    static FsRestoreObjectsFactory* getFactory(const FclRestore& s) { return s.m_factory; }
    static FSRSetParams* getSetParams(const FclRestore& s) { return s.m_setParams; }
    static StoreResults* getStoreResults(const FclRestore& s) { return s.m_storeResults; }
    static SeekDecisionFactoryObj* getSeekDecision(const FclRestore& s) { return s.m_seek.decision; }
    // The pipeline's item records no line of its own now (a folder's waits for its times).
    static bool waitsForItsLine(const FclRestore& s) { return s.m_item.m_noResultLine; }
    static PerfCounter& getPerfCounters(const FclRestore& s) { return *s.m_perfCounters; }
    static int getArchiveOpen(const FclRestore& s) { return s.m_archiveOpen; }
    static int getFailOnSeekFailure(const FclRestore& s) { return s.m_seek.failOnSeekFailure; }
    static int getImpersonation(const FclRestore& s) { return s.m_impersonation; }
    static long long getKeepAliveInterval(const FclRestore& s) { return s.m_keepAliveInterval; }
    static long long getCurrentFileNumber(const FclRestore& s) { return s.m_seek.currentFileNumber; }
    static long long getRestartFileNumber(const FclRestore& s) { return s.m_seek.restartFileNumber; }
    // The snapshot revert's check at an archive file's open.
    static int checkRevertAtOpen(FclRestore& s, FSROpenArchive* msg, bool& reverted) {
        return FclRestore::RevertSteps{s}.CheckAndDoRevertForDB(msg, reverted);
    }
    // What the buffer handlers keep of the current item.
    static const FsrItemState& item(const FclRestore& s) { return s.m_item; }
    // The writers of the running pipeline thread (null when off).
    static FsrSmallFileWriters* smallFileWriters(const FclRestore& s) { return s.m_smallFiles.writers.get(); }
    // The job's end as it settles the containers still apart from their names (whole: the stream
    // ended as it should).
    static void settleContainersAtEnd(FclRestore& s, bool whole) {
        s.settleContainersApart(whole, FSR_ERR_RESTORE_FAILED, FSR_CAUSE_ARCHIVE_GONE);
    }
};
