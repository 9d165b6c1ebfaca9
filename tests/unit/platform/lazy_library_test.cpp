// Libraries loaded when one of their calls is first needed: loaded and bound once, a missing
// library or call answers "not ready" every time, and the binding never runs twice.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/FsrLazyLibrary.h"

namespace {

int g_binds = 0;

typedef size_t (*StrlenCall)(const char*);
StrlenCall g_strlen = nullptr;

bool bindStrlen(void* lib) {
    ++g_binds;
    return FsrBindLibraryCall(lib, "strlen", &g_strlen);
}

bool bindMissingCall(void* lib) {
    ++g_binds;
    StrlenCall none = nullptr;
    return FsrBindLibraryCall(lib, "fsr_no_such_call", &none);
}

TEST(LazyLibrary, LoadsAndBindsOnceAndAnswersTheSameAfterwards) {
    struct Case {
        const char* name;
        const char* soname;
        bool (*bind)(void*);
        bool ready;
        int binds;  // how often the binding ran over both loads
    } cases[] = {
        {"present library and call", "libc.so.6", bindStrlen, true, 1},
        {"missing library", "libfsr-no-such-library.so.1", bindStrlen, false, 0},
        {"present library, missing call", "libc.so.6", bindMissingCall, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_binds = 0;
        g_strlen = nullptr;
        FsrLazyLibrary library("test", c.soname, "a call the test needs");
        EXPECT_EQ(library.load(c.bind), c.ready);
        EXPECT_EQ(library.load(c.bind), c.ready);
        EXPECT_EQ(g_binds, c.binds);
        if (c.ready) {
            ASSERT_NE(g_strlen, nullptr);
            EXPECT_EQ(g_strlen("four"), 4u);
        }
    }
}

}  // namespace
