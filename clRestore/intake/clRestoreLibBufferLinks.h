// Hard-link helpers shared by the hard-link group rules of the pre-header and file-header handlers
// and the link-name handler (PL_FS_OPT_HDR2), and the link-name handler's steps.
#ifndef CLRESTORE_CLRESTORELIBBUFFERLINKS_H
#define CLRESTORE_CLRESTORELIBBUFFERLINKS_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "FsrMessageIds.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

class EvEvent;
class FsRestoreObjectsFactory;

// Scratch flag for callers that do not want the hard-link base-file flag touched.
extern bool dummyHlinkVar;

// Destination path of a link name (trailing "/" removed); empty when the job does not restore the
// name. A name (or destination) with a ".." component throws ClExceptError FSR_ERR_BAD_PATH, as
// the factory's own refusals do.
std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, RKFileHeader* hdr,
                                                      FsRestoreObjectsFactory* factory, EvEvent* ev);

// The archived length of a group's file, where it is one (a regular file's header size), else
// kHLSizeUnknown.
constexpr uint64_t kHLSizeUnknown = ~uint64_t(0);
uint64_t HLGroupFileSize(const RKFileHeader& hdr);
// Whether the name's item (st, as lstat found it) is the group's archived file whole: a regular
// file with the archived modification time and length.
bool HLHoldsArchivedFile(const struct stat& st, unsigned long long archMtime, uint64_t archSize);

// True when a link may be (re)created at path (archive time newer than the one on disk, a regular
// file with the archived time but not the archived length archSize, which a fault cut, or the
// unconditional-overwrite option; never over an existing item when the job does not overwrite). A
// missing path under restore-only-if-exists sets baseFile (when allowSet) and answers false.
bool IfHLToBeOverWritten(std::string& path, unsigned long long archMtime, FsRestoreObjectsFactory* factory, EvEvent* ev,
                         bool& baseFile, bool allowSet, uint64_t archSize = kHLSizeUnknown);

// The result of a name IfHLToBeOverWritten kept: missing (only existing items are restored), kept
// by a job that does not overwrite, or holding an item that is not older.
void HLKeptNameResult(const std::string& path, FsRestoreObjectsFactory* factory, int& code, uint32_t& cause);

// Settles what a job killed while placing dest, a name of a hard-link group, left at dest's
// temporary name (FsrSettleLeftover): a further name of the group's file (at groupFile, when
// given) counts as the job's own. Called for every name of a group, made this time or not.
void HLSettleLeftAt(const std::string& dest, const std::string& groupFile, FsRestoreObjectsFactory* factory);

// Makes link a hard link to existing, creating missing parent directories. True when the caller
// is to record the factory's error code (0 new link, FSR_ERR_NOT_NEWER link left in place); false on
// failure (error code FSR_ERR_CREATE, except after an unexpected link error).
bool CreateHLDirTree(std::string& existing, std::string& link, unsigned long long archMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* ev, uint64_t archSize = kHLSizeUnknown);

// Windows form of a link path to Unix form; throws ClExceptError(FSR_ERR_BAD_PATH) for a path over
// 1024 bytes.
void HLConvertWindowsPathToUnixPath(const char* src, std::string& out, FsRestoreObjectsFactory* factory, EvEvent* ev);

// The link-name steps (bodies: clRestoreLibBufferLinks.cpp); the item's close links the carrier's
// further names through them.
struct FclRestore::LinkSteps {
    FclRestore& s;

    // The steps of OnBufferPlFsOptHdr2.
    // The link name, bounded by the payload; false when it cannot be restored (recorded).
    bool readLinkName(void* buf, int size, std::string& name);
    // The group's first link name: the group's object is made and opened under it, unless an
    // existing newer file keeps its place.
    void openCarrier(const std::string& name, std::string& dest);
    // wholeName: the first name, where the header's name field holds only an ancestor of it.
    void makeCarrierObject(RKFileHeader& saved, const std::string* wholeName = nullptr);
    // A later name of the group: linked to the carrier's destination at the carrier's end.
    void linkLaterName(std::string& dest);
    // A later name of a group whose first name was kept holding the group's file whole (an
    // earlier run restored it): linked to that file, or joined to it again where an earlier run
    // left a copy of it there as a file of its own.
    void linkToKeptFile(std::string& dest);
    // Links one further name to the group's file at existing under the job's policy, and records it
    // (a name linked to the file with linkedCode: the file's own result, as refused attributes).
    void linkName(const std::string& existing, std::string& dest, int linkedCode = 0);
    // The end of the open group's first member: whether its content is now at its name.
    void noteFirstMemberEnd(FsRestoreObject* ro, bool closed);
    // Records a name whose present item the policy keeps, with the reason.
    void recordKeptName(const std::string& dest, FsRestoreObject* ro);
    // The code of a link CreateHLDirTree could not make (its cause stays with the factory).
    int linkFailureCode() const;
    // Further names of a carrier item, which wait for its end: linked once the carrier is closed
    // (made: whether it was), each then with the carrier's code where its attributes were refused
    // (carrierCode; they are one file); where it was not, each fails with failedCode.
    void linkPendingNames(const std::string& carrierPath, bool made, int failedCode = FSR_ERR_CREATE,
                          int carrierCode = 0);
    // An ACL-only job, at the end of a carrier item before its close: whether every name of its
    // file is a name of its group (m_aclOnlyGroup); a file with other names is skipped.
    void settleAclOnlyGroup();
};

#endif
