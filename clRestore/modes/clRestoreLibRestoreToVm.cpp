#include "modes/clRestoreLibRestoreToVm.h"

#include <dlfcn.h>

FsrRestoreToVm::~FsrRestoreToVm() {
    // The object's code lives in the library: it goes first.
    delete m_object;
    if (m_library) dlclose(m_library);
}

bool FsrRestoreToVm::load(std::string& why) {
    m_library = dlopen(kVSAgentlessLibrary, RTLD_LAZY);
    if (!m_library) {
        why = "libHBVSAgentless.so is not installed.";
        return false;
    }
    auto create = reinterpret_cast<CreateVSAgentlessRestoreToVMObjectFn>(dlsym(m_library, kVSAgentlessFactory));
    if (!create) {
        why = "Can't get CreateVSAgentlessRestoreToVMObject address from libHBVSAgentless.so.";
        return false;
    }
    m_object = create();
    if (!m_object) {
        why = "Can't create VSAgentlessRestoreToVM object from libHBVSAgentless.so.";
        return false;
    }
    return true;
}
