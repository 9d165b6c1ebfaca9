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

private:
    void* m_library = nullptr;
    VSAgentlessRestoreToVM* m_object = nullptr;
};

#endif
