// What a regular file's restore object keeps while its item is held: a batch of small files holds
// up to a thousand of them until its sync, so each keeps one copy of its path and no room for
// what few items use.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "FsrJobOptions.h"
#include "FsrLiveBytes.h"
#include "objects/clRestoreUnixFile.h"
#include "FsrObjectTestKit.h"

using fsrtest::g_liveBytes;

TEST(HeldObjectMemory, AFileWithALongPathKeepsOneCopyOfItAndNoSeldomUsedRoom) {
    FsrTestFactory factory(FSR_OPT_OVERWRITE, "/dest");
    const std::string leaf = "f-" + std::string(200, 'n');
    const std::string source = "/" + std::string(120, 'a') + "/" + std::string(80, 'b') + "/" + leaf;
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, 1, 1, 2048);

    const long long before = g_liveBytes.load();
    FsRestoreFile* file = new FsRestoreFile(&h, &factory);
    file->resetFilePath(source, &h, 0);
    const long long held = g_liveBytes.load() - before;
    const std::string name = file->getTranslatedPathname();
    ASSERT_NE(name.find(leaf), std::string::npos) << name;
    // The name the logs show is still the item's.
    EXPECT_EQ(file->realName(), name);
    // The object itself (no stat buffers of the companion or of a file written in place) and one
    // copy of its path, with room for the allocator's rounding.
    EXPECT_LE(sizeof(FsRestoreFile), 1450u);
    EXPECT_LE(held, static_cast<long long>(sizeof(FsRestoreFile) + name.size() + 200)) << "path " << name.size();
    delete file;
}
