// What the buffer handlers keep of the one item they are restoring, beside its restore object: the
// hard-link switches and the carrier's object, the header saved for a delayed open, the byte counts,
// the names still to link. The session holds one (FclRestore::m_item), written by the pipeline
// thread only; the index-free engine parks one per archive file and swaps it in whole around each
// buffer, so that a field added here goes with its item everywhere.
#ifndef CLRESTORE_CLRESTORELIBITEMSTATE_H
#define CLRESTORE_CLRESTORELIBITEMSTATE_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PipelineBuffer.h"
#include "RKFileHeader.h"

class FsRestoreObject;

struct FsrItemState {
    // Further names of a carrier item whose object makes its link only at close (a symbolic link
    // with several names), linked once the carrier is closed.
    std::vector<std::string> m_pendingLinkNames;
    // An HSM stub restored without its data: set by its pre-header, read when its object is made
    // and when its result is recorded, cleared at its end.
    bool bStubWithNoData = false;
    // Hard-link switches: make the carrier's object from its first link name; ignore the optional
    // headers of a renamed member.
    bool bDelayOpenObject = false;
    bool bIgnoreOptHeaders = false;
    // The carrier's object (owned, unless it is the current restore object too).
    FsRestoreObject* m_hlRestoreObject = nullptr;
    // The carrier's first name waits for its result until the carrier's data is in place.
    bool m_carrierResultAtEnd = false;
    // The carrier's first name was kept holding the group's file whole: its later names link to it.
    std::string m_keptGroupFile;
    // An ACL-only job: every name of the carrier's file at the destination is a name of its group,
    // which the carrier's close repairs once (1), or the file has other names and is skipped (-1).
    int m_aclOnlyGroup = 0;
    // The header and pre-header saved for the carrier's object or a delayed open.
    RKFileHeader m_savedHeader;
    FSRPreHeader m_savedPreHeader;
    // The open hard-link group (its key in the session's group map), the destination of its first
    // member, and the destination name of an item whose open failed (its result is recorded under
    // it).
    std::string previousName;
    std::string m_primaryLinkDest;
    std::string m_failedOpenPath;
    // File headers since the last hard-link group start.
    // NOLINTNEXTLINE(bugprone-reserved-identifier): the given name, kept as the interfaces spell it
    int _RKHeaderCount = 0;
    // The item takes its name from the pre-header (an exchange item).
    bool m_exchange = false;
    // The open waits for the index header's real path; the optional header that came before it
    // (owned, malloc), its length and type; the creation version the open will use.
    bool m_delayedOpen = false;
    void* m_delayedOptHdr = nullptr;
    int m_delayedOptHdrLen = 0;
    int m_delayedOptHdrType = 0;
    uint32_t m_savedCreationVersion = 0;
    // Bytes written and stored of the item so far.
    unsigned long long m_curWrittenBytes = 0;
    unsigned long long m_curStoredBytes = 0;
    // A partial file of the item is removed when the item fails.
    bool m_removePartialFile = true;
    // The item is the base file of a hard-link group: set by the overwrite rule, cleared when the
    // end of the carrier or of the group removes the base file.
    bool m_isHlinkBaseFile = false;
    // A header started an item since the last end record: an end record without one ends nothing.
    bool m_itemStarted = false;
    // The item's line waits (a folder's, written when its times are set at the restore end): its
    // next recording writes none. Cleared by that recording and by the next item's header. The
    // name the restore end writes that line under (m_lineAtEndName).
    bool m_noResultLine = false;
    std::string m_lineAtEndName;
    // The file an item made at its name while it was the base file, kept when its object goes:
    // the base file's removal takes only that file.
    std::string m_hlBaseMadePath;
    struct stat m_hlBaseMade {};

    FsrItemState() { m_savedHeader.clearAll(); }
    // Handed on whole, never copied: it owns the carrier's object and the saved optional header. A
    // move leaves those pointers in the source too, so the source is replaced at once (std::exchange
    // with a fresh state).
    FsrItemState(const FsrItemState&) = delete;
    FsrItemState& operator=(const FsrItemState&) = delete;
    FsrItemState(FsrItemState&&) = default;
    FsrItemState& operator=(FsrItemState&&) = default;
    ~FsrItemState() = default;

    // Frees what an abandoned item owns: the carrier's object, unclosed, unless it is itemObject
    // (the current restore object, which its owner deletes), and the saved optional header; the
    // switches and byte counts are cleared with them.
    void release(FsRestoreObject* itemObject);
};

#endif
