// Hard-link helpers shared by the hard-link group rules of the pre-header and file-header handlers
// and the link-name handler (PL_FS_OPT_HDR2).
#ifndef CLRESTORE_CLRESTORELIBBUFFERLINKS_H
#define CLRESTORE_CLRESTORELIBBUFFERLINKS_H

#include <string>

struct RKFileHeader;
class EvEvent;
class FsRestoreObjectsFactory;

// Scratch flag for callers that do not want the hard-link base-file flag touched.
extern bool dummyHlinkVar;

// Destination path of a link name (trailing "/" removed); empty when the job does not restore the
// name. A name (or destination) with a ".." component throws ClExceptError FSR_ERR_BAD_PATH, as
// the factory's own refusals do.
std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, RKFileHeader* hdr,
                                                      FsRestoreObjectsFactory* factory, EvEvent* ev);

// True when a link may be (re)created at path (archive time newer than the one on disk, or the
// unconditional-overwrite option). A missing path under restore-only-if-exists sets baseFile
// (when allowSet) and answers false.
bool IfHLToBeOverWritten(std::string& path, unsigned long long archMtime, FsRestoreObjectsFactory* factory, EvEvent* ev,
                         bool& baseFile, bool allowSet);

// Makes link a hard link to existing, creating missing parent directories. True when the caller
// is to record the factory's error code (0 new link, FSR_ERR_NOT_NEWER link left in place); false on
// failure (error code FSR_ERR_CREATE, except after an unexpected link error).
bool CreateHLDirTree(std::string& existing, std::string& link, unsigned long long archMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* ev);

// Windows form of a link path to Unix form; throws ClExceptError(FSR_ERR_BAD_PATH) for a path over
// 1024 bytes.
void HLConvertWindowsPathToUnixPath(const char* src, std::string& out, FsRestoreObjectsFactory* factory, EvEvent* ev);

#endif
