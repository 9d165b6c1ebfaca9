// Restore to a virtual machine without an agent: the object that "libHBVSAgentless.so" makes, held
// together with the library, which stays loaded as long as the object lives.
#ifndef CLRESTORE_CLRESTORELIBRESTORETOVM_H
#define CLRESTORE_CLRESTORELIBRESTORETOVM_H

#include <sys/types.h>

#include <string>

#include "vsa/VSAgentlessRestoreToVM.h"

class FsrRestoreToVm {
public:
    FsrRestoreToVm() = default;
    ~FsrRestoreToVm();
    FsrRestoreToVm(const FsrRestoreToVm&) = delete;
    FsrRestoreToVm& operator=(const FsrRestoreToVm&) = delete;

    // Loads the library and makes the object; false with the failing step's log line in why.
    bool load(std::string& why);
    VSAgentlessRestoreToVM* object() const { return m_object; }

    // The machine's destination folder (relative to the job's destination), kept for the end of
    // the session. createFolders makes the destination folder (and the folders above it) through
    // its parent held open, known by the folder that call made, then asks the machine to make its
    // destination and staging folders (its answer; ESTALE: something else was put at the name
    // the moment it was made). removeDestinationFolder removes that folder, and everything below it, only when this
    // job made it and it is still the same folder; walked from destDir without following links,
    // it never crosses into another file system (FsrRemoveTreeAt). A folder that was there before
    // the job is left as it was. A name that is absolute or has a "." or ".." component is not
    // removed. Both answer 0, or -1 with errno (ESTALE: another folder is at the name now).
    void setDestinationFolder(const std::string& folder) { m_destFolder = folder; }
    int createFolders(const char* destDir);
    int removeDestinationFolder(const char* destDir) const;
    bool madeDestinationFolder() const { return m_madeFolder; }

private:
    // The folder holding the destination folder, walked from destDir without following links
    // (missing folders on the way made 0700 with makeMissing), with the destination folder's own
    // name in leaf; -1 with errno.
    int openDestinationParent(const char* destDir, std::string& leaf, bool makeMissing) const;

    void* m_library = nullptr;
    VSAgentlessRestoreToVM* m_object = nullptr;
    std::string m_destFolder;
    bool m_madeFolder = false;  // the destination folder is this job's
    dev_t m_madeDev = 0;
    ino_t m_madeIno = 0;
};

#endif
