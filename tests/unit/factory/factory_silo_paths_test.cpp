// Silo items go below the mount path that the storage-manager library names for their mount-path
// id. This program runs with the test library on its library path.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "FsrJobOptions.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "db/HBClient.h"

namespace {

// RTLD_NOLOAD yields a handle only when the library is already in the process, so counting never
// loads it. The result is 0 when it is not loaded or has no counter, and dlclose gives back the
// reference that dlopen took.
int libraryCalls() {
    void* lib = dlopen("libHBMMclientAPI.so", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return 0;
    auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "fsrTestSiloCalls"));
    int n = fn ? fn() : 0;
    dlclose(lib);
    return n;
}

// calloc leaves the strip level at 0, and there is no session at all: silo translation has to work
// without one.
std::unique_ptr<FsRestoreUnixObjectsFactory> siloFactory() {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup("/");
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), FSR_OPT_DEST_GIVEN, nullptr));
}

}  // namespace

// An id is the run of digits after its marker, so "MPATHID_12abc" gives 12 and "V_" without digits
// gives 0. A mount path id with nothing after it gives 0 and leaves rest null; otherwise rest is
// an allocated copy that the caller frees.
TEST(SiloPaths, ItemPathFields) {
    char p1[] = "/lib/FLEET_abc/V_12/MPATHID_7/x/y";
    char* rest = nullptr;
    EXPECT_EQ(getMountPathId(p1, &rest), 7u);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "x/y");
    free(rest);
    EXPECT_EQ(getVolumeId(p1), 12u);
    EXPECT_EQ(getFleetGUID(p1), "abc");
    char p2[] = "/V_/MPATHID_12abc/x";
    rest = nullptr;
    EXPECT_EQ(getMountPathId(p2, &rest), 12u);
    free(rest);
    EXPECT_EQ(getVolumeId(p2), 0u);
    char p3[] = "/MPATHID_5";
    rest = nullptr;
    EXPECT_EQ(getMountPathId(p3, &rest), 0u);
    EXPECT_EQ(rest, nullptr);
}

// The failing lookups must come first: once an answer for id 7 is cached, changing the variable
// has no effect.
TEST(SiloPaths, MountPathsAreAskedOncePerIdAndCached) {
    HBClient::setClientId("", 5);
    auto f = siloFactory();
    std::string out = "unchanged";

    unsetenv("FSR_TEST_SILO_MOUNT");
    EXPECT_FALSE(f->translateSiloPathname(out, "/lib/FLEET_abc/V_12/MPATHID_7/x/y"));
    EXPECT_EQ(out, "unchanged");
    setenv("FSR_TEST_SILO_MOUNT", "", 1);  // an empty answer fails and caches nothing
    EXPECT_FALSE(f->translateSiloPathname(out, "/lib/FLEET_abc/V_12/MPATHID_7/x/y"));
    int before = libraryCalls();

    setenv("FSR_TEST_SILO_MOUNT", "/mnt/d1", 1);
    struct {
        const char* item;
        const char* dest;
    } cases[] = {
        {"/lib/FLEET_abc/V_12/MPATHID_7/x/y", "/mnt/d1/HB_MAGNETIC/x/y"},
        {"\\lib\\FLEET_abc\\V_12\\MPATHID_7\\x\\y", "/mnt/d1/HB_MAGNETIC/x/y"},
        {"/lib/FLEET_abc/V_12/MPATHID_7/a\\b", "/mnt/d1/HB_MAGNETIC/a/b"},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(f->translateSiloPathname(out, c.item)) << c.item;
        EXPECT_EQ(out, c.dest) << c.item;
    }
    // Three translations of the same id cost one library call, counted from after the failures.
    EXPECT_EQ(libraryCalls(), before + 1);

    // The cached mount path does not spare the item's remainder from the check for "..".
    EXPECT_THROW(f->translateSiloPathname(out, "/lib/FLEET_abc/V_12/MPATHID_7/../../etc"), ClExceptError);
    unsetenv("FSR_TEST_SILO_MOUNT");
}

TEST(SiloPaths, UnknownClientFails) {
    // Removes the client registered by the earlier test, so the result does not depend on test
    // order.
    HBClient::clearTable();
    auto f = siloFactory();
    std::string out;
    EXPECT_FALSE(f->translateSiloPathname(out, "/lib/FLEET_abc/V_1/MPATHID_3/x"));
}
