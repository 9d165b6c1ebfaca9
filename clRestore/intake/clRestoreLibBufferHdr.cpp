// The file header: from a PL_FS_HDR buffer to the item's restore object.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "intake/clRestoreGen.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "intake/clRestoreLibBufferLinks.h"
#include "intake/clRestoreLibBufferNames.h"
#include "modes/clRestoreLibCompanion.h"
#include "intake/clRestoreLibResults.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestoreUnixObject.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbUtf8Calls.h"
#include "pipeline/RKFileHeaderOrder.h"

namespace {
const char kPhonyHardLinkName[] = "/__HBHardLink@-@-Files__/";
constexpr uint64_t kExchangeBits = 0x2000000000000000ULL | 0x4000000000000000ULL | 0x0100000000000000ULL;

bool startsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// A name the header's field cannot hold is not cut short (the item would land under another
// name): it is refused and logged, and the header keeps its own name.
bool setName(RKFileHeader* hdr, const std::string& name) {
    if (name.size() >= sizeof(hdr->h_filename)) {
        FSR_LOG(-1, "Name [%.64s...] of %zu bytes does not fit the item header; the item is refused", name.c_str(),
                name.size());
        return false;
    }
    memset(hdr->h_filename, 0, sizeof(hdr->h_filename));
    memcpy(hdr->h_filename, name.data(), name.size());
    return true;
}
}  // namespace

struct FclRestore::HeaderSteps {
    FclRestore& s;

    // The steps of OnBufferPlFsHdr, in order; a bool step returns false when the item goes no further.
    void hdrStartItem();
    bool hdrSkiffObjectsPresent();
    bool hdrDecode(void* buf, RKFileHeader* hdr);
    bool hdrCloseGroupAndMapName(RKFileHeader* hdr);
    bool refuseName();
    bool hdrApplyLinkGroupName(RKFileHeader* hdr, FSRPreHeader* pre);
    void hdrReportItem(RKFileHeader* hdr, unsigned long options);
    bool hdrSkiffSyncStaging(RKFileHeader* hdr);
    void hdrCreateObject(RKFileHeader* hdr, unsigned long version, bool validateOnly);
    void hdrRecordPrimaryLink(RKFileHeader* hdr, FSRPreHeader* pre);
    void hdrOpenObject(RKFileHeader* hdr, unsigned long version, unsigned long options);
    void hdrKeepContainerPath(RKFileHeader* hdr);
};

// 1. The previous item's end never came: it fails here, before anything of this item is
//    decided, and none of its state (carrier, exchange, delayed open) reaches this item.
void FclRestore::HeaderSteps::hdrStartItem() {
    s.ProcessMissingEOF();
    // The stream moved on to the next item without this one's end: it did not arrive whole.
    if (s._ro || s.m_item.m_hlRestoreObject)
        ItemFailures{s}.failUnfinishedItem("Missing EOF for %s. Closing...", FSR_ERR_ARCHIVE_READ);
    s.forgetItemState();
    s.m_item.m_itemStarted = true;
    s.m_item.m_failedOpenPath.clear();
    s.m_item.m_curWrittenBytes = 0;
    s.m_item.m_curStoredBytes = 0;
    ++s.m_item._RKHeaderCount;
    s.m_item.m_noResultLine = false;
    // Every item starts with a clean code, whatever ends it early below.
    if (s.m_factory) s.m_factory->setErrCode(0);
}

// 2. A Skiff restore needs the objects its pre-header named.
bool FclRestore::HeaderSteps::hdrSkiffObjectsPresent() {
    if (s.m_internal && (s.m_internal->IsSkiffSyncRestore() || s.m_internal->m_isSkiffDownload) &&
        s.m_internal->EmptySkiffSyncRestoreObjects()) {
        FSR_LOG(-1, "Skiff %s Restore did not recieve valid preHdr with all required fields",
                s.m_internal->IsSkiffSyncRestore() ? "sync" : "");
        // A download item without its target has nowhere to go: it fails; a sync item is skipped.
        if (s.m_factory)
            s.m_factory->setErrCode(s.m_internal->IsSkiffSyncRestore() ? FSR_CODE_SKIPPED_BY_RULE
                                                                       : FSR_ERR_NO_DESTINATION);
        return false;
    }
    return true;
}

// 3. The header is decoded from at most the bytes received; the decode writes every byte of hdr.
bool FclRestore::HeaderSteps::hdrDecode(void* buf, RKFileHeader* hdr) {
    int len = s.bufferPayloadLength(buf);
    if (len < 0 || !DecodeRKFileHeader(PipelineBufferPayload(buf), static_cast<size_t>(len), hdr)) {
        FSR_LOG(-1, "File header buffer of %d bytes is too short; item refused", len);
        hdr->clearAll();
        if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_RESTORE_FAILED);
        return false;
    }
    return true;
}

// 5. A hard-link group still open from an earlier header is closed; a reference copy's name is mapped.
bool FclRestore::HeaderSteps::hdrCloseGroupAndMapName(RKFileHeader* hdr) {
    if (s.m_item._RKHeaderCount > 1) {
        s.closeHardLinkGroup(s._ro, "Unlinking HlinkBaseFile = %s");
        s.m_item.previousName.clear();
        s.m_item._RKHeaderCount = 1;
    }

    // Only a reference-copy job maps names: other items copy none.
    if (hdr->h_namesize >= 2 && s.m_internal && s.m_internal->IsRefCopyRestore()) {
        std::string name(hdr->h_filename, strnlen(hdr->h_filename, sizeof(hdr->h_filename)));
        if (s.mapRefCopyName(name)) {
            if (!setName(hdr, name)) return refuseName();
            hdr->h_namesize = static_cast<uint32_t>(name.size() + 1);
        }
    }
    return true;
}

// A name too long for the header (or for its pre-header) fails the item for its length, not in the
// words of an unsafe name (the log names the length).
bool FclRestore::HeaderSteps::refuseName() {
    if (s.m_factory) {
        s.m_factory->setErrCode(FSR_ERR_RESTORE_FAILED);
        s.m_factory->setErrCause(FSR_CAUSE_NAME_TOO_LONG);
    }
    return false;
}

// 6. Names from the open hard-link group; false when the item waits (phony name) or is dropped.
bool FclRestore::HeaderSteps::hdrApplyLinkGroupName(RKFileHeader* hdr, FSRPreHeader* pre) {
    s.m_item.bIgnoreOptHeaders = false;
    s.m_item.m_pendingLinkNames.clear();
    s.m_item.m_keptGroupFile.clear();

    auto group = s.realLinkPathsMap.find(s.m_item.previousName);
    const bool groupOpen =
        !s.m_item.previousName.empty() && group != s.realLinkPathsMap.end() && !group->second.empty();
    if (groupOpen) {
        const _HLElementByIndex& firstMember = group->second[0];
        if (startsWith(hdr->h_filename, kPhonyHardLinkName) ||
            (firstMember.takeFirstName && !s.m_item.bStubWithNoData) || s.m_item.m_exchange) {
            if (!setName(hdr, firstMember.name)) return refuseName();
            hdr->h_namesize = static_cast<uint32_t>(firstMember.name.size() + 1);
            if (s.m_item.m_exchange) FSR_LOG(4, "will copy preHeader name '%s'", firstMember.name.c_str());
            s.m_item.m_exchange = false;
            s.m_item.bIgnoreOptHeaders = true;
        }
    } else if (s.m_item.m_exchange) {
        return false;
    } else if (startsWith(hdr->h_filename, kPhonyHardLinkName)) {
        s.m_item.bDelayOpenObject = true;
        s.m_item.m_savedHeader = *hdr;
        s.m_item.m_savedPreHeader = *pre;
        return false;
    }
    return true;
}

// 7. Current item and progress at a header only for jobs that ask for per-item reports (0x20)
//    and do not turn off the current-item message (0x800).
void FclRestore::HeaderSteps::hdrReportItem(RKFileHeader* hdr, unsigned long options) {
    const bool reportItem = (options & FSR_OPT_RESULT_LINES) && !(options & FSR_OPT_NO_ITEM_PROGRESS);
    const bool progressDue =
        reportItem && s.m_stats &&
        ((s.m_stats->getNumFiles() == 0 && s.m_totalAnnounced == 0) || s.m_stats->timeToUpdateByTime());
    // A progress report counts the items before this one: those still with writers are
    // recorded first.
    if (progressDue) WriterSteps{s}.writersBarrier();
    if (reportItem && s.m_currentItem) s.sendRestoreItem(hdr);
    if (progressDue) s.updateRestoreProgress(0);
}

// 8. A Skiff sync restore skips items that are newer on disk and restores the others to staging;
//    a Skiff download item takes the target its pre-header named (the factory places it beneath
//    the destination).
bool FclRestore::HeaderSteps::hdrSkiffSyncStaging(RKFileHeader* hdr) {
    if (s.m_internal && s.m_internal->m_isSkiffDownload && !s.m_internal->IsSkiffSyncRestore()) {
        if (!setName(hdr, s.m_internal->m_skiffPath)) return refuseName();
        hdr->h_namesize = static_cast<uint32_t>(strnlen(hdr->h_filename, sizeof(hdr->h_filename)) + 1);
        return true;
    }
    if (!(s.m_internal && s.m_internal->IsSkiffSyncRestore())) return true;
    const std::string& real = s.m_internal->m_skiffPath;
    if (access_utf(real.c_str(), F_OK) == 0) {
        struct stat st;
        if (lstat_utf(real.c_str(), &st) != 0) {
            FSR_LOG(-1, "Failed to stat [%s], errno=%d, file is skipped from restore", real.c_str(), errno);
            if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_CREATE);
            return false;
        }
        if (hdr->h_mtime <= static_cast<uint64_t>(st.st_mtime)) {
            FSR_LOG(3, "File [%s] is newer on disk (%ld<=%ld), file is skipped from restore", real.c_str(),
                    static_cast<long>(hdr->h_mtime), static_cast<long>(st.st_mtime));
            if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_NOT_NEWER);
            return false;
        }
    }
    return setName(hdr, s.m_internal->GenerateSkiffRestoreStagingPath(hdr->h_filename)) || refuseName();
}

// 9. The item's restore object from the factory.
void FclRestore::HeaderSteps::hdrCreateObject(RKFileHeader* hdr, unsigned long version, bool validateOnly) {
    try {
        s._ro = s.m_factory ? s.m_factory->createRestoreObject(hdr, version) : nullptr;
        if (!s._ro) {
            if (!s.m_factory || s.m_factory->getErrCode() == 0) ItemFailures{s}.reportObjectAllocFailure();
        } else if (!validateOnly) {
            s._ro->setArchFileAppType(static_cast<unsigned long>(s.m_archiveAppType));
            s._ro->setDocRestore(s.m_docRestore);
            if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(s._ro))
                unixObject->setStubWithNoData(s.m_item.bStubWithNoData);
            else
                FSR_LOG(-1, "dynamic_cast failed cannot set StubWithNoData=%d with RestoreObject",
                        s.m_item.bStubWithNoData ? 1 : 0);
        }
    } catch (const ClExceptError& e) {
        if (s.m_factory) {
            s.m_factory->setErrCode(e.getErrCode());
            if (e.getCause()) s.m_factory->setErrCause(e.getCause());
        }
        // Its line names it where it would have gone, where that is known.
        if (!e.destination().empty()) s.m_item.m_failedOpenPath = e.destination();
        if (!s.m_item.previousName.empty())
            FSR_LOG(0, "Mapping for hard-link file '%s' is not provided. The hard-link group can't be recovered.",
                    s.m_item.previousName.c_str());
        s.deleteItemObject(s._ro);
    }
}

// 10. The first member of a hard-link group gives the group its destination name.
void FclRestore::HeaderSteps::hdrRecordPrimaryLink(RKFileHeader* hdr, FSRPreHeader* pre) {
    if ((pre->flags & FSR_PREHDR_FIRST) && (pre->flags & FSR_PREHDR_TAKE_NAME) &&
        !(pre->flags & FSR_PREHDR_HLINK_MEMBER)) {
        // A stub restored with data: its copies' names are judged against its archived time, and a
        // stub at its name against the archived one.
        auto g = s.realLinkPathsMap.find(s.m_item.previousName);
        if (g != s.realLinkPathsMap.end() && !g->second.empty()) {
            _HLElementByIndex& stub = g->second[0];
            stub.archMtime = hdr->h_mtime;
            stub.archMode = static_cast<uint32_t>(hdr->h_mode);
            stub.archSize = static_cast<uint64_t>(hdr->h_size);
            stub.archStub = (hdr->h_flags & RKF_HSM_STUB) != 0 || (hdr->h_xflags & RKXF_HSM_STUB) != 0;
        }
        return;
    }
    if (!((pre->flags & FSR_PREHDR_FIRST) && (pre->flags & FSR_PREHDR_HLINK_MEMBER) && s._ro)) return;
    s.m_item.m_primaryLinkDest = s._ro->getTranslatedPathname();
    auto g = s.realLinkPathsMap.find(s.m_item.previousName);
    if (g != s.realLinkPathsMap.end() && !g->second.empty()) {
        _HLElementByIndex& firstMember = g->second[0];
        firstMember.name = s.m_item.m_primaryLinkDest;
        firstMember.overwrite = IfHLToBeOverWritten(s.m_item.m_primaryLinkDest, hdr->h_mtime, s.m_factory, s.m_event,
                                                    s.HlinkBaseFileRef(), true, HLGroupFileSize(*hdr));
        firstMember.archMtime = hdr->h_mtime;
        firstMember.archSize = HLGroupFileSize(*hdr);
    }
    s.m_item.m_savedHeader = *hdr;
    s.m_item.m_savedPreHeader = *pre;
}

// 11. The object is opened now, or later when its real path or its ACLs decide.
void FclRestore::HeaderSteps::hdrOpenObject(RKFileHeader* hdr, unsigned long version, unsigned long options) {
    s.m_item.m_delayedOpen = false;
    s.m_smallFiles.offeredFile = nullptr;
    if (s.m_internal) s.m_internal->ResetIdxMetadata();
    free(s.m_item.m_delayedOptHdr);
    s.m_item.m_delayedOptHdr = nullptr;
    s.m_item.m_delayedOptHdrLen = 0;

    if (!s._ro) return;
    s._ro->ResetLongPathRestore();
    const bool cacheDbOutOfPlace = s.IsCacheDBRestore() && (options & FSR_OPT_DEST_GIVEN);
    const bool ci = s.m_internal && s.m_internal->IsContentIndexingRestore();
    if ((hdr->h_flags & RKF_LONG_PATH) || cacheDbOutOfPlace || ci) {
        FSR_LOG(4,
                "'%s' from RKFileHeader seems to be a long path name OR Cache DB Or it is a CI restore job. Will delay "
                "open.",
                hdr->h_filename);
        s.m_item.m_delayedOpen = true;
        s.m_item.m_savedHeader = *hdr;
        s.m_item.m_savedCreationVersion = static_cast<uint32_t>(version);
    } else if (s.m_internal && s.m_internal->IsDisableACLPassthroughFeatureConfigured()) {
        FSR_LOG(4, "ACL Passthrough is configured. Will delay open based on ACLs set on the file : %s",
                hdr->h_filename);
    } else {
        // An item of the same name still held for a writer is finished and recorded first.
        if (s.m_smallFiles.writers) {
            // An item at (or beneath) the name of one still held for a writer waits for it.
            if (s.m_smallFiles.writers->holds(s._ro->getTranslatedPathname())) WriterSteps{s}.writersBarrier();
            if (!s._ro) return;  // an earlier item met a full disk: the job ends
            WriterSteps{s}.offerCreateToWriters(hdr);
        }
        if (!s._ro->openObject())
            ItemFailures{s}.failItemOpen();
        else if (s.m_smallFiles.writers)
            WriterSteps{s}.deferItemIfSmall();
        if (s.m_internal) s.m_internal->m_isIphotoFileRestore = false;
    }
}

// 12. Container files and extents keep their real path (in Unix form for a Windows source).
void FclRestore::HeaderSteps::hdrKeepContainerPath(RKFileHeader* hdr) {
    if (!(hdr->h_flags & (RKF_CONTAINER_FILE | RKF_EXTENT))) return;
    std::string real = hdr->h_filename;
    auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(s.m_factory);
    if (unixFactory && unixFactory->isWindowsCrossRestore(static_cast<int>(hdr->h_ostype))) {
        std::string unixPath;
        try {
            unixFactory->convertWindowsPathToUnixPath(hdr->h_filename, unixPath);
        } catch (const ClExceptError& e) {
            ItemFailures{s}.failItemOnFactoryError(e, "container or extent name");
            return;
        }
        if (!unixPath.empty()) real = unixPath;
    }
    if (s.m_internal) s.m_internal->setEBLongRealPath(real);
    s.m_item.m_savedHeader = *hdr;
}

void FclRestore::OnBufferPlFsHdr(void* buf, RKFileHeader* hdr, FSRPreHeader* pre) {
    HeaderSteps steps{*this};
    // 1. The previous item ends; this one starts clean.
    steps.hdrStartItem();
    // 2. Decode; then the Skiff objects (a refused item is recorded under its own name).
    if (!steps.hdrDecode(buf, hdr)) return;
    // A pre-header whose name it could not hold whole refused this item.
    if (pre->flags & FSR_PREHDR_NAME_REFUSED) {
        steps.refuseName();
        return;
    }
    if (!steps.hdrSkiffObjectsPresent()) return;

    // 4. Application-type name rules, exchange items, header version, and whether a failed item's
    //    partial file is removed.
    if (NameRules{*this}.applyAppTypeNameRules(hdr) != 0) return;
    if ((hdr->h_xflags & kExchangeBits) == kExchangeBits) m_item.m_exchange = true;
    RKFileHeaderVersionFix(hdr);
    const bool validateOnly = m_factory && m_factory->getValidateOnlyOption();
    m_item.m_removePartialFile = !((hdr->h_mode & RKM_CHR) || (hdr->h_mode & RKM_DIR) || validateOnly);
    if (m_factory) m_factory->setErrCode(0);
    const unsigned long version = (pre->flags & FSR_PREHDR_VERSION_VALID) ? pre->version : 0;

    // 5. Hard-link group and reference-copy name.
    if (!steps.hdrCloseGroupAndMapName(hdr)) return;
    // 6. Hard-link group names.
    if (!steps.hdrApplyLinkGroupName(hdr, pre)) return;

    // 7. Current item and progress.
    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    steps.hdrReportItem(hdr, options);
    // 8. Skiff sync staging.
    if (!steps.hdrSkiffSyncStaging(hdr)) return;
    // The steps above may record the items the writers hold (before a progress report): one of
    // them meeting the full disk ended the job there, and this item is not begun. It is not
    // reached, as it would be without writers.
    if (m_smallFiles.diskFull) return;
    // 9. Restore object.
    steps.hdrCreateObject(hdr, version, validateOnly);
    // 10. Primary hard-link member.
    steps.hdrRecordPrimaryLink(hdr, pre);
    // 11. Open.
    steps.hdrOpenObject(hdr, version, options);
    // 12. Container and extent path.
    steps.hdrKeepContainerPath(hdr);
}
