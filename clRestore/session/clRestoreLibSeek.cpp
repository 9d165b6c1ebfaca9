// Seek requests: forwarding to the restore head through the seek window, the restart skip, the
// version-10 forms (settled entries, proxy batches), seek markers and snapshot-source requests.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibResults.h"
#include "FsrMessages.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibParams.h"
#include "session/clRestoreLibSeek.h"
#include "events/CLogWriterInterface.h"
#include "net/CHbNetwork.h"
#include "net/FsrChannelRecords.h"
#include "optimize/SeekDecisionFactoryObj.h"
#include "pipeline/FsRestoreArchive.h"

namespace {
const char kUnavailable[] = "unavailable";
const char kCacheDbMonikerDir[] = "/%CACHEDB%/";
// sizeof counts the terminating null, so one is taken off: the 11 characters of "/%CACHEDB%/" give
// 12 - 1 = 11, the length the prefix comparison needs.
const size_t kCacheDbMonikerLen = sizeof(kCacheDbMonikerDir) - 1;

// A null pointer must not reach a %s in the log lines, so a fixed word stands in for it.
const char* orUnavailable(const char* s) { return s ? s : kUnavailable; }
// Drops one backslash at most and hands null or an empty string back as it came. The result points
// into the caller's string, so it lives no longer than that string.
const char* withoutLeadingBackslash(const char* p) { return (p && *p == '\\') ? p + 1 : p; }

const FSRSeekArchive_10& base10(const FSRSeekArchive_10& e) { return e; }
// The V2 form wraps a base entry. This pair of overloads lets one template read both forms, and
// the reference returned is to the entry itself, not to a copy.
const FSRSeekArchive_10& base10(const FSRSeekArchive_10_V2& e) { return e.base; }
}  // namespace

void FclRestoreUNIX::SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG reason) {
    // Reasons are gathered as bits, so a second reason joins the first instead of replacing it,
    // and repeating one changes nothing.
    m_suspendReasons.fetch_or(static_cast<int>(reason));
    FSR_LOG(0, "Suspending restore message processor, reason=%d", static_cast<int>(reason));
}

void FclRestore::SeekSteps::recordSettledItem(const char* path, int code, unsigned long long size) {
    FsrRecordSettledItem(s, path, code, size, 0, std::string(), true);
}

// Callers add the request's entries to currentFileNumber first, so the test looks at the last file
// of the request. With a restart number of 10, a request that brings the count to 9 is held back
// and one that brings it to 10 goes on. The answer covers the whole request, not single entries.
bool FclRestore::SeekSteps::restartSkipHolds() {
    if (s.m_factory && (s.m_factory->getOptions() & FSR_OPT_SKIP_BELOW_RESTART) &&
        s.m_seek.restartFileNumber > s.m_seek.currentFileNumber) {
        FSR_LOG(0, "Current file number = %ld < restart file number = %ld",
                static_cast<long>(s.m_seek.currentFileNumber), static_cast<long>(s.m_seek.restartFileNumber));
        return true;
    }
    return false;
}

void FclRestore::SeekSteps::seekWithoutOpenArchive(const char* failLine, const char* ignoreLine, int entries) {
    if (s.m_seek.failOnSeekFailure) {
        FSR_LOG(-1, "%s", failLine);
        s.terminateOnFatalError();
    }
    FSR_LOG(0, "%s", ignoreLine);
    // Every entry of the dropped request counts as a failed file, so the totals still account for
    // it. Without statistics the loop does not run.
    for (int k = 0; s.m_stats && k < entries; ++k) s.m_stats->fileFailed(0);
}

// Version-10 requests end here too, once converted, so the file count, the restart skip and the
// window are kept in one place. False means the restart skip held the request back; a forward that
// fails still gives true.
bool FclRestore::OnMsgSeekToOffset(FSRSeekArchiveArray* msg) {
    SeekSteps steps{*this};
    if (!msg) return true;
    const uint32_t count = msg->count();
    if (m_archiveOpen == 0) {
        steps.seekWithoutOpenArchive(
            "Failing the restore as the option to Fail on Failure is selected and archive file "
            "is not opened as expected.",
            "Ignoring Seek message because no archive file is open", static_cast<int32_t>(count));
        return true;
    }
    // Counted before the skip test, which relies on it: skipped requests must move the number too,
    // or it would never reach the restart point.
    m_seek.currentFileNumber += count;
    if (steps.restartSkipHolds()) return false;

    for (const FSRSeekArchive& e : msg->entries)
        FSR_LOG(5, "FSR_MSG_SEEK_TO_OFFSET [%llu:%llu:%lu:%04llX:%s]", static_cast<unsigned long long>(e.offset),
                static_cast<unsigned long long>(e.offset2), static_cast<unsigned long>(e.version),
                static_cast<unsigned long long>(e.flags), orUnavailable(e.name));
    hbsDatabuf buf(msg, sizeof(*msg));
    sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET, &buf);

    // The window counts requests, whatever their number of entries, and counts a failed forward too.
    const int sent = ++m_internal->m_seeksSent;
    const int batch = m_internal->m_seekMarkerBatch.load();
    // The marker follows the request that completes a batch: with a batch of 5, markers go after
    // requests 5, 10 and 15. A batch of zero turns markers off, and testing it first also keeps
    // the modulo from dividing by zero.
    if (batch > 0 && sent % batch == 0) steps.SendSeekMarker(sent);
    const int allowed = m_internal->m_seeksAllowed.load();
    // Tested after the send, so the request that fills the window has itself gone out: with 20
    // allowed, the 20th is forwarded and then the processor is suspended.
    if (allowed <= sent) {
        FSR_LOG(0, "Suspending seek forwarding, seeks sent=%d, seeks allowed=%d", sent, allowed);
        m_internal->SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_WINDOW_FULL);
    }
    return true;
}

// The marker carries the running total of requests sent, not the size of the last batch. The seek
// handler ignores the result, so a lost marker is logged but does not fail the request.
bool FclRestore::SeekSteps::SendSeekMarker(int count) {
    FSRProbeRstHead marker(static_cast<uint64_t>(count));
    FSR_LOG(0, "Sending seek marker, num-msgs=%d", count);
    hbsDatabuf buf(&marker, sizeof(marker));
    if (s.sendMsgToRestoreHead(FSR_MSG_PROBE_RST_HEAD, &buf) != 1) {
        FSR_LOG(-1, "Failed to send seek marker, num-msgs=%d", count);
        return false;
    }
    return true;
}

bool FclRestore::SeekSteps::flushProxySeekBatch(uint32_t entries) {
    std::vector<FSRSeekArchive>& batch = s.m_internal->m_seekBatch.entries;
    // A number above what is queued is cut to the batch's size, which keeps the iterator range
    // below inside the vector.
    if (entries > batch.size()) entries = static_cast<uint32_t>(batch.size());
    FSRSeekArchiveArray arr;
    arr.entries.assign(batch.begin(), batch.begin() + entries);  // the names go with the array
    // The batch gives them up whatever the forward answers, so it never grows past its room.
    batch.erase(batch.begin(), batch.begin() + entries);
    return s.OnMsgSeekToOffset(&arr);
}

// Handles both version-10 forms in one of two ways. For a proxy destination, entries are queued in
// a batch that outlives the request, or the request is passed on whole. Otherwise each entry is
// either settled here with a recorded result or copied into a base request, which goes through
// OnMsgSeekToOffset.
template <class Array>
bool FclRestore::SeekSteps::convertVersion10(Array* msg) {
    if (!msg || msg->count() == 0) return true;

    if (s.isProxyClientDestination()) {
        // For such an archive the request keeps its version-10 form and goes straight to the
        // restore head, so it moves neither the file number nor the seek window.
        if (s._archive && !s._archive->isHBArchive()) {
            hbsDatabuf buf(msg, sizeof(*msg));
            return s.sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET_10, &buf) == 1;
        }
        std::vector<FSRSeekArchive>& batch = s.m_internal->m_seekBatch.entries;
        const uint32_t capacity = static_cast<uint32_t>(s.m_internal->m_seekBatchCapacity);
        for (const auto& entry : msg->entries) {
            const FSRSeekArchive_10& e = base10(entry);
            FSRSeekArchive slot;
            slot.offset = e.offset;
            slot.offset2 = e.offset2;
            slot.version = e.version;
            slot.flags = e.flags;
            if (e.linkName) {
                // The id is joined to the link name because the base entry has no field filled for
                // it here: link "a.txt" with id 7 becomes "a.txt?7".
                std::string n = std::string(e.linkName) + "?" + std::to_string(static_cast<unsigned long>(e.extraId));
                slot.name = strdup(n.c_str());
            }
            const uint32_t pos = static_cast<uint32_t>(batch.size());
            FSR_LOG(3, "Processing offset [%llu:%04llX:%s] seekBuffer_len:%u",
                    static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.flags),
                    orUnavailable(slot.name), pos);
            // When two neighbours share an offset, the earlier one gets the hold flag: offsets
            // 100, 100, 200 flag only the first entry. This must come before the push, after which
            // back() would be the new entry itself.
            if (pos > 0 && batch.back().offset == e.offset) {
                FSRSeekArchive& prev = batch.back();
                prev.flags |= SEEK_ARCHIVE_PRE_HDR_HOLD;
                FSR_LOG(0, "Adding SEEK_ARCHIVE_PRE_HDR_HOLD flag. [%llu:%04llX:%s]",
                        static_cast<unsigned long long>(prev.offset), static_cast<unsigned long long>(prev.flags),
                        orUnavailable(prev.name));
            }
            batch.push_back(slot);
            // pos is the new entry's index, so the flush waits for one entry beyond capacity. With
            // 16, the 17th entry triggers it. The 16th can therefore still get its hold flag from
            // the 17th before it leaves.
            if (pos == capacity) {
                FSR_LOG(0, "Sending %u seek messages to MV", capacity);
                // The first sixteen go out; the entry just written starts the next batch.
                if (!flushProxySeekBatch(capacity)) return false;
            }
        }
        // Entries short of a full batch stay queued, and later requests add to them.
        return true;
    }

    FSRSeekArchiveArray kept;
    try {
        // Room for the whole request is taken before any entry is recorded, so running out of
        // memory here leaves no half-settled request, and the pushes below never reallocate.
        kept.entries.reserve(msg->count());
    } catch (const std::bad_alloc&) {
        FSR_LOG(-1, "Not enough memory available while processing the seek offset message (10).");
        s.setPendingCause(FSR_ERR_NO_MEMORY);
        s.terminateOnFatalError();
        return false;
    }
    for (auto& entry : msg->entries) {
        const FSRSeekArchive_10& e = base10(entry);
        FSR_LOG(3, "Processing seek message (offset, flags, ver, path, linkname) [%llu:%04llX:%lu:%s:%s]",
                static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.flags),
                static_cast<unsigned long>(e.version), orUnavailable(e.path), orUnavailable(e.linkName));
        const bool validateOnly = s.m_factory && s.m_factory->getValidateOnlyOption();
        if ((e.flags & (SEEK_ARCHIVE_EXTENT_1000 | SEEK_ARCHIVE_EXTENT_800)) && validateOnly) {
            // An entry carrying both extent flags takes this branch and gets its own result line.
            if (e.flags & SEEK_ARCHIVE_EXTENT_1000) {
                recordSettledItem(withoutLeadingBackslash(e.path), FSR_ERR_VALIDATED_ONLY, e.size);
            } else {
                // Counted without a line of its own; the pipeline's item keeps its sizes and line.
                FsrRecordSettledItem(s, e.path, FSR_ERR_VALIDATED_ONLY, e.size, 0, "Extent", false);
            }
            continue;
        }
        // The path must go on past the folder: "/%cachedb%/x" matches, as case is ignored, but the
        // bare folder does not. The flag stays set once found, and the entry itself is still
        // processed as usual.
        if (!s.m_internal->m_isCacheDBRestore && e.path && std::strlen(e.path) > kCacheDbMonikerLen &&
            strncasecmp(e.path, kCacheDbMonikerDir, kCacheDbMonikerLen) == 0) {
            s.m_internal->m_isCacheDBRestore = true;
            FSR_LOG(0, "Found CACHEDB MONIKER in seek Path, this IS PARTIAL Cache DB Restore");
        }
        if (s.IsSyncRestore() && s.m_seek.decision && (e.flags & SEEK_ARCHIVE_SYNC_ENTRY)) {
            // The entry is handed over before the error code is read, so the recorded result
            // reflects the object's state after it took the entry.
            s.m_seek.decision->addSyncEntry(e.path, e.flags);
            recordSettledItem(withoutLeadingBackslash(e.path), s.m_seek.decision->getErrorCode(), e.size);
            continue;
        }
        std::string smartReal;
        bool smartComplete = false;
        if (e.path && s.m_internal->IsIphotoSmartContent(e.path, smartReal, smartComplete) && !smartComplete) {
            // A smart-content folder entry names no photo: nothing to read for it.
            recordSettledItem(withoutLeadingBackslash(e.path), FSR_ERR_NO_PHOTO, e.size);
            continue;
        }
        // The entry is passed in its own form so that the matching overload is chosen. On false
        // its result is already recorded, so it must not be recorded again. As e refers to the
        // same entry, the copies below pick up any change made to it.
        if (!MakeSeekOptimizationDecision(&entry)) continue;
        FSRSeekArchive b;
        b.offset = e.offset;
        b.offset2 = e.offset2;
        b.version = e.version;
        b.flags = e.flags;
        // The kept array owns its names: copy the link name so the request keeps its own.
        b.name = e.linkName ? strdup(e.linkName) : nullptr;
        kept.entries.push_back(b);
    }
    // Settled entries never reach the file number or the window: of 5 entries with 2 settled, the
    // number moves by 3 and one request is counted. With none left, nothing is sent.
    if (kept.count() == 0) {
        FSR_LOG(1, "Nothing needs to be restored, per the seek message.");
        return true;
    }
    FSR_LOG(5, "converted %d to FSR_MSG_SEEK_TO_OFFSET", static_cast<int>(kept.count()));
    return s.OnMsgSeekToOffset(&kept);
}

bool FclRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10* msg) { return SeekSteps{*this}.convertVersion10(msg); }

bool FclRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* msg) {
    return SeekSteps{*this}.convertVersion10(msg);
}

// ---- Snapshot-source requests (they share the restart skip, not the window). ----

bool FclRestore::OnMsgSnapSrc(FSRSnapSrcPath* msg) {
    SeekSteps steps{*this};
    if (!msg) return true;
    if (m_initData) {
        const unsigned long long appType = getAppType();
        // The index metadata is fetched once, ahead of the first snapshot request, and the flag is
        // set only after success.
        if (appType == FSR_APP_MYSQL && !m_mysqlIndexFetched) {
            FSR_LOG(0, "m_mysqlIndexFetched = [FALSE]");
            if (FetchMySqlIndexMetadata(true) != 0) {
                FSR_LOG(0, "FetchMySqlIndexMetadata failed.i Fatal error");
                // A more exact text set during the fetch is kept; the general one only fills a
                // gap.
                if (getFailureText().empty())
                    setFailureText("Restore: the MySQL metadata could not be fetched from the index.");
                terminateOnFatalError();
                return false;
            }
            m_mysqlIndexFetched = true;
        }
        if (isSnapshotRevertAppType(appType) && m_ignoreMsgsForRevert) return true;
    }
    // Set before the copy further down is taken, so the trimmed request carries it as well.
    msg->word1 = 1;
    if (m_archiveOpen == 0) {
        steps.seekWithoutOpenArchive(
            "OnMsgSnapSrc: Failing the restore as the option to Fail on Failure is selected and "
            "archive file is not opened as expected.",
            "Ignoring Snap source path message because no archive file is open", 1);
        return true;
    }
    m_seek.currentFileNumber += 1;
    if (steps.restartSkipHolds()) return false;

    if (!msg->path || msg->path[0] != '\\') {
        hbsDatabuf buf(msg, sizeof(*msg));
        sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &buf);
        return true;
    }
    const char* p = msg->path + 1;
    // One or two leading backslashes go: "\\srv\a" becomes "srv\a" and "\a" becomes "a". A third
    // would stay.
    if (*p == '\\') ++p;
    std::string trimmed = p;
    FSRSnapSrcPath copy = *msg;
    // Only the copy is changed, so the caller's message keeps its path. The copy borrows the
    // buffer of trimmed, which must stay unchanged until the send returns.
    copy.path = &trimmed[0];
    hbsDatabuf buf(&copy, sizeof(copy));
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &buf);
    return true;
}

bool FclRestore::OnMsgSnapSrcArray(FSRSnapSrcPathArray* msg) {
    // Unlike the single request, the array is forwarded as it came, with no metadata fetch and no
    // trimming of paths.
    SeekSteps steps{*this};
    if (!msg) return true;
    if (m_archiveOpen == 0) {
        steps.seekWithoutOpenArchive(
            "Failing the restore as the option to Fail on Failure is selected and archive file "
            "is not opened as expected.",
            "Ignoring Snap Src messages because no archive file is open", static_cast<int32_t>(msg->count));
        return true;
    }
    m_seek.currentFileNumber += msg->count;
    if (steps.restartSkipHolds()) return false;
    hbsDatabuf buf(msg, sizeof(*msg));
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH_ARRAY, &buf);
    return true;
}
