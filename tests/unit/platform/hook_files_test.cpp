/*
 * Checks how a wait on a hook file behaves: it returns at once when the file is absent, holds
 * while an acceptable file is there, and ends with an error code when the file is refused, the
 * bound runs out or the name is unusable. The fixture points the process-wide hook directory at a
 * scratch folder and shortens the poll interval, so these settings have to be put back after each
 * test. Tests plant something at one fixed hook name, then compare the wait's code and, where a
 * hang is possible, its duration.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FsrScratch.h"
#include "FsrTestWait.h"
#include "util/CTqDirectory.h"
#include "util/FXErrorPrivate.h"
#include "util/FXErrorUtil.h"
#include "util/FXMisc.h"

namespace {

// These are HRESULTs made from Win32 codes: 0x8007 in the upper half, the code in the lower, so
// 0x800705B4 carries 0x5B4, which is 1460. They exceed the int32_t maximum, hence the cast from
// unsigned.
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kTimeout = static_cast<int32_t>(0x800705B4u);
constexpr int32_t kInvalidParameter = static_cast<int32_t>(0x80070057u);

class HookFiles : public FsrScratchTest {
protected:
    void SetUp() override {
        dir = scratch.root();
        savedDir = FXMisc::GetHookDirectory();
        FXMisc::SetHookDirectory(dir);
        FXMisc::SetHookPollInterval(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        FXMisc::SetHookDirectory(savedDir);
        // Unlike the directory, the interval is not saved in SetUp: later tests in this process
        // run with 1000 ms.
        FXMisc::SetHookPollInterval(std::chrono::milliseconds(1000));
    }
    std::string Hook() const { return dir + "/sync_restore.hook"; }
    void PlaceRegularHook() const {
        // O_EXCL makes this fail if something already stands at the hook's name, so a test cannot
        // run on a leftover.
        const int fd = open(Hook().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Waits with a bound of boundSeconds and answers the code and how long the wait took. The
    // default bound is one only a hang reaches: a wait that must not happen takes far less.
    int32_t Wait(std::chrono::milliseconds* took = nullptr, unsigned boundSeconds = 120) const {
        const auto start = std::chrono::steady_clock::now();
        const CTqError e = FXMisc::WaitForHookFile("sync_restore.hook", 42, boundSeconds);
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return e.GetCode();
    }

    std::string dir;
    std::string savedDir;
};

TEST_F(HookFiles, AbsentHookDoesNotWait) {
    std::chrono::milliseconds took{};
    EXPECT_EQ(Wait(&took), 0);
    // Half the default bound of 120 s: slow machines pass, a wait that ran to its bound does not.
    EXPECT_LT(took.count(), 60000);
}

TEST_F(HookFiles, HonouredHookHoldsUntilRemoved) {
    PlaceRegularHook();
    EXPECT_EQ(FXMisc::CheckHookFile(Hook()), FXMisc::eHookHonoured);
    // The hook goes once the wait has looked at it twice: it held after its first look.
    FsrFolderWatch looks({dir}, FsrFolderWatch::kChanges | IN_CLOSE_NOWRITE);
    std::atomic<bool> removed{false}, ended{false};
    std::thread remover([&] {
        // The check above closed the file before the watch existed, so only closes made during the
        // wait count towards the two.
        EXPECT_TRUE(looks.until([&] { return looks.seen("sync_restore.hook", IN_CLOSE_NOWRITE) >= 2 || ended; }));
        // Set before the unlink: the other way round, the wait could see the file gone and return
        // while this still read false.
        removed = true;
        unlink(Hook().c_str());
    });
    const int32_t code = Wait();
    // Sampled before the clean-up below, which can itself wake the remover and make it set the
    // flag.
    const bool heldUntilRemoved = removed.load();
    // Must precede the unlink, so that the remover finds it set when that event makes it test its
    // condition again.
    ended = true;
    unlink(Hook().c_str());  // an event that wakes the remover if the wait ended without it
    remover.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(heldUntilRemoved) << "the wait ended while the hook was still there";
}

TEST_F(HookFiles, EveryWaitIsBounded) {
    PlaceRegularHook();
    std::chrono::milliseconds took{};
    const CTqError e = FXMisc::WaitForHookFile("sync_restore.hook", 42, 1);
    EXPECT_EQ(e.GetCode(), kTimeout);
    EXPECT_NE(e.AsString().find("42"), std::string::npos);
    EXPECT_EQ(Wait(&took, 1), kTimeout);
    // The bound is 1 s; 900 ms leaves some slack for timing.
    EXPECT_GE(took.count(), 900);
    EXPECT_LT(took.count(), 60000);
}

TEST_F(HookFiles, OnlyRegularFilesAreHonoured) {
    // A symbolic link, even to an honoured file, a directory, a FIFO and a socket are refused at once.
    const std::string target = dir + "/real";
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), Hook().c_str()), 0);
    std::string why;
    EXPECT_EQ(FXMisc::CheckHookFile(Hook(), &why), FXMisc::eHookRefused);
    EXPECT_EQ(why, "is a symbolic link");
    EXPECT_EQ(Wait(), kAccessDenied);
    ASSERT_EQ(unlink(Hook().c_str()), 0);

    ASSERT_EQ(mkdir(Hook().c_str(), 0700), 0);
    EXPECT_EQ(Wait(), kAccessDenied);
    ASSERT_EQ(rmdir(Hook().c_str()), 0);

    ASSERT_EQ(mkfifo(Hook().c_str(), 0600), 0);
    std::chrono::milliseconds took{};
    EXPECT_EQ(Wait(&took), kAccessDenied);  // and the open did not block on the FIFO
    EXPECT_LT(took.count(), 60000);
    ASSERT_EQ(unlink(Hook().c_str()), 0);

    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because copy() adds no terminating zero: the last byte must remain from the
    // zeroed addr.
    ASSERT_LT(Hook().size(), sizeof(addr.sun_path));
    Hook().copy(addr.sun_path, Hook().size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(Wait(), kAccessDenied);
    close(s);
}

TEST_F(HookFiles, FileOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    PlaceRegularHook();
    ASSERT_EQ(chown(Hook().c_str(), 12345, 12345), 0);
    std::string why;
    EXPECT_EQ(FXMisc::CheckHookFile(Hook(), &why), FXMisc::eHookRefused);
    EXPECT_EQ(why, "is owned by another user");
    std::chrono::milliseconds took{};
    EXPECT_EQ(Wait(&took), kAccessDenied);
    EXPECT_LT(took.count(), 60000);
    // Owned by root again: honoured.
    ASSERT_EQ(chown(Hook().c_str(), 0, 0), 0);
    EXPECT_EQ(FXMisc::CheckHookFile(Hook()), FXMisc::eHookHonoured);
}

TEST_F(HookFiles, NamesMustBeSingleFileNames) {
    // No hook is planted here, and an absent one would give 0, so this code shows that the name
    // itself was rejected.
    for (const char* bad : {"", ".", "..", "../sync_restore.hook", "a/b"})
        EXPECT_EQ(FXMisc::WaitForHookFile(bad, 1, 1).GetCode(), kInvalidParameter) << bad;
    EXPECT_EQ(FXMisc::WaitForHookFile(nullptr, 1, 1).GetCode(), kInvalidParameter);
}

}  // namespace
