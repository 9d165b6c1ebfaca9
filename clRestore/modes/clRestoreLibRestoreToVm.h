// Restore to a virtual machine without an agent: the object that "libHBVSAgentless.so" makes, held
// together with the library, which stays loaded as long as the object lives.
#ifndef CLRESTORE_CLRESTORELIBRESTORETOVM_H
#define CLRESTORE_CLRESTORELIBRESTORETOVM_H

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
    // the session; removeDestinationFolder removes it and everything below it, walked from destDir
    // without following links. A name that is absolute or has a "." or ".." component is not
    // removed. Answers 0 or -1 with errno.
    void setDestinationFolder(const std::string& folder) { m_destFolder = folder; }
    int removeDestinationFolder(const char* destDir) const;

private:
    void* m_library = nullptr;
    VSAgentlessRestoreToVM* m_object = nullptr;
    std::string m_destFolder;
};

#endif
