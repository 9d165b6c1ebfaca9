/*
 * Opens a shared library under call_once and keeps the outcome in m_ready, so a failed load is
 * remembered and not tried again.
 */
#include "sys/FsrLazyLibrary.h"

#include <dlfcn.h>

#include "events/CLogWriterInterface.h"

bool FsrLazyLibrary::load(bool (*bindCalls)(void* handle)) {
    std::call_once(m_once, [this, bindCalls] {
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
        void* handle = dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            FSR_LOG(-1, "cannot load the %s library %s", m_what, m_soname);
            return;
        }
        m_ready = bindCalls(handle);
        if (!m_ready) FSR_LOG(-1, "the %s library %s lacks %s", m_what, m_soname, m_lacking);
    });
    return m_ready;
}

void* FsrLibraryCall(void* handle, const char* name) { return dlsym(handle, name); }
