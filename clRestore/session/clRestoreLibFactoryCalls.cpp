// The session's calls into the object factory, in one place.
//
// The factory's type information is emitted with the factory's own code; these calls are made
// without the sanitizer's dynamic-type check, so that the session library also links and is
// tested where the factory's code is not part of the build. The job-wide fields are read through
// member pointers, which need no type information.
#include "factory/FsRestoreObjectsFactory.h"
#include "session/clRestoreLibTransport.h"

#define FSR_NO_TYPE_CHECK __attribute__((no_sanitize("undefined")))

namespace {
struct FactoryFields : FsRestoreObjectsFactory {
    static uint64_t FsRestoreObjectsFactory::*options() { return &FactoryFields::m_options; }
    static uint64_t FsRestoreObjectsFactory::*errCode() { return &FactoryFields::m_errCode; }
    static bool FsRestoreObjectsFactory::*validateOnly() { return &FactoryFields::m_validateOnly; }
};
}  // namespace

FSR_NO_TYPE_CHECK uint64_t FsrFactoryOptions(FsRestoreObjectsFactory* f) {
    return f ? f->*FactoryFields::options() : 0;
}
FSR_NO_TYPE_CHECK bool FsrFactoryValidateOnly(FsRestoreObjectsFactory* f) {
    return f && f->*FactoryFields::validateOnly();
}
FSR_NO_TYPE_CHECK void FsrFactorySetErrCode(FsRestoreObjectsFactory* f, unsigned long code) {
    if (f) f->*FactoryFields::errCode() = code;
}
FSR_NO_TYPE_CHECK void FsrFactoryInitializeThread(FsRestoreObjectsFactory* f) {
    if (f) f->initializeThread();
}
FSR_NO_TYPE_CHECK void FsrFactoryTerminateThread(FsRestoreObjectsFactory* f) {
    if (f) f->terminateThread();
}
FSR_NO_TYPE_CHECK void FsrDeleteFactory(FsRestoreObjectsFactory* f) { delete f; }
