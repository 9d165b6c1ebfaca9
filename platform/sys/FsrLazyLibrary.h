// A library the program loads by its name when one of its calls is first needed, not at every
// process start (most runs need none of its calls), and keeps loaded for the process's life: its
// calls may be in use anywhere.
#pragma once

#include <mutex>

class FsrLazyLibrary {
public:
    // what and lacking name it in the log: "cannot load the <what> library <soname>", "the <what>
    // library <soname> lacks <lacking>".
    FsrLazyLibrary(const char* what, const char* soname, const char* lacking)
        : m_what(what), m_soname(soname), m_lacking(lacking) {}
    FsrLazyLibrary(const FsrLazyLibrary&) = delete;
    FsrLazyLibrary& operator=(const FsrLazyLibrary&) = delete;

    // Loads the library and runs bindCalls with its handle, once for the process (at the first
    // call; later calls answer the same). True when it was loaded and bindCalls bound every call;
    // a library that cannot be loaded does not run bindCalls.
    bool load(bool (*bindCalls)(void* handle));

private:
    const char* m_what;
    const char* m_soname;
    const char* m_lacking;
    std::once_flag m_once;
    bool m_ready = false;
};

// The address of the library's call name, or null when it lacks it.
void* FsrLibraryCall(void* handle, const char* name);

// Sets *call to the library's call name: false when it lacks it.
template <typename F>
bool FsrBindLibraryCall(void* handle, const char* name, F* call) {
    *call = reinterpret_cast<F>(FsrLibraryCall(handle, name));
    return *call != nullptr;
}
