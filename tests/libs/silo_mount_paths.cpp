// A storage-manager client library for tests: answers mount paths of silo mount-path ids.
// FSR_TEST_SILO_MOUNT names the mount path it answers (an empty value answers an empty path, an
// unset one fails); every call is counted.

#include <cstdlib>
#include <cstring>

static int g_calls = 0;

extern "C" int getMMClientApiMountPathInfo22(unsigned long long, unsigned long long, unsigned long long, const char*,
                                             char** mountPath) {
    ++g_calls;
    const char* mount = getenv("FSR_TEST_SILO_MOUNT");
    if (!mount) return 1;
    static char answer[4096];
    strncpy(answer, mount, sizeof answer - 1);
    *mountPath = answer;
    return 0;
}

extern "C" int fsrTestSiloCalls() { return g_calls; }
