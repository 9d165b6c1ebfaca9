// The job's init data: the session's own copy of the first message, and the version-2 record.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"

namespace {
// Null stays null in the copy, so later readers can still tell an absent field from an empty one;
// FsrJobFactsOf, for example, skips a null srcClientName. The copy comes from strdup and has to be
// released with free.
char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }
char* dupOrEmpty(const char* s) { return strdup(s ? s : ""); }
}  // namespace

// Releases the record the way OnMsgInitData fills it: the strings with free because strdup made
// them, the record itself with delete. Null strings are harmless to free. A string field added to
// the copy needs its own line here too, or it leaks.
void FsrFreeInitData(FSRInitData* d) {
    if (!d) return;
    std::free(d->srcClientName);
    std::free(d->destClientName);
    std::free(d->subclientName);
    std::free(d->str13);
    std::free(d->str14);
    std::free(d->extraKey);
    std::free(d->extraValue);
    std::free(d->options);
    delete d;
}

bool FclRestore::OnMsgInitData(FSRInitData* msg) {
    if (!msg || !m_initData) return false;
    FSRInitData& d = *m_initData;
    d.fleetNumber = msg->fleetNumber;
    d.appNumber = msg->appNumber;
    d.appType = msg->appType;
    d.copyPrecedence = msg->copyPrecedence;
    d.word4 = msg->word4;
    d.sequenceNumber = msg->sequenceNumber;
    d.jobId = msg->jobId;
    d.numFilesToRestore = msg->numFilesToRestore;
    d.srcClientName = dupOrNull(msg->srcClientName);
    d.destClientName = dupOrNull(msg->destClientName);
    d.subclientName = dupOrNull(msg->subclientName);
    d.str13 = dupOrEmpty(msg->str13);
    d.str14 = dupOrEmpty(msg->str14);
    d.extraKey = dupOrNull(msg->extraKey);
    d.extraValue = dupOrNull(msg->extraValue);
    d.options = dupOrNull(msg->options);

    // The copy above has to come first: the path mapper is created for d.jobId, and the later
    // checks read the session's record rather than the message. Without m_setParams the options
    // count as 0, so neither the index-cache nor the synthetic-full exception applies.
    const uint64_t options = m_setParams ? m_setParams->options : 0;
    if (!(options & FSR_OPT_INDEX_CACHE)) {
        std::string why;
        CTqError e = m_internal->CreateSyncPathMapper(static_cast<unsigned long>(d.jobId), &why);
        if (e.IsError()) {
            FSR_LOG(-1, "%s", e.AsString().c_str());
            // The job's reason names the table and what is wrong in it, not only that start-up failed.
            setFailureText(("Restore: Critical error while initializing SYNC_RESTORE: " +
                            (why.empty() ? std::string("the sync job table cannot be used") : why))
                               .c_str());
            return false;
        }
        if (IsSyncRestore())
            FSR_LOG(0, "SYNC_RESTORE initialized.");
        else
            FSR_LOG(3, "This restore is not a SYNC_RESTORE");
    }
    if (!(options & FSR_OPT_SYNTHETIC_FULL)) m_internal->CheckIfRefCopyRestore(m_initData);
    // Null means no option string came and parsing is skipped; an empty string is still parsed.
    // The Hadoop question is put only after a successful parse, and a yes replaces the hole
    // threshold with -1.
    if (d.options) {
        CTqError e = m_internal->ParseInitDataReservedString(d.options);
        if (e.IsError()) {
            FSR_LOG(-1, "%s", e.AsString().c_str());
            return false;
        }
        if (IsHadoopRestore()) m_holeThreshold = -1;
    }
    // The sibling restore tool's own process name.
    const char* name = program_invocation_short_name ? program_invocation_short_name : "";
    size_t n = std::strlen(name);
    // The comparison runs over the length of the process name, so a shortened name matches as
    // well: "hyprec" compares 6 characters and passes, while an 11-character name is already
    // turned away by the length test.
    if (n <= 10 && std::strncmp(name, "hyprec.exe", n) == 0) m_internal->m_isHyprecProcess = true;
    return true;
}

bool FclRestore::OnMsgInitDataVer2(FSRInitDataVer2* msg) {
    // A message shorter than its record carries no record: the one the job has stays.
    if (!msg) {
        FSR_LOG(-1, "FSR_MSG_INIT_DATA_VER2 without a whole record: ignored");
        return true;
    }
    delete m_initDataVer2;
    m_initDataVer2 = new FSRInitDataVer2();
    m_initDataVer2->srcClientId = msg->srcClientId;
    m_initDataVer2->destClientId = msg->destClientId;
    m_initDataVer2->word3 = msg->word3;
    m_initDataVer2->backupType = msg->backupType;
    m_initDataVer2->restoreType = msg->restoreType;
    m_initDataVer2->snapRestore = msg->snapRestore;
    // The bits are added with OR, so options already collected stay set, and a later
    // OnMsgSetParams, which also uses OR, keeps them. A backupType of 1 adds 0x4000; a value
    // outside 0 to 2 adds nothing.
    if (getAppType() == FSR_APP_FBR && m_setParams) {
        switch (m_initDataVer2->backupType) {
        case 0: m_setParams->options |= 0x2000; break;
        case 1: m_setParams->options |= 0x4000; break;
        case 2: m_setParams->options |= 0x8000; break;
        default: break;
        }
    }
    if (m_initDataVer2->snapRestore != 0 && m_initDataVer2->backupType == 2 && m_initDataVer2->restoreType == 0)
        FSR_LOG(0, "This is file level snap restore from disk backup.");
    else
        FSR_LOG(0, "This is not file level snap restore from disk backup.");
    return true;
}
