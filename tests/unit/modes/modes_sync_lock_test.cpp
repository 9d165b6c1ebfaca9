// Sync restores in the companion: the job table decides whether a job is one, and the sync lock
// is taken (or waited for, at most its time-out) when the job keeps modified files.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CTqError.h"
#include "FsrTempTree.h"
#include "FsrTestWait.h"
#include "ModesSession.h"
#include "events/CLogWriterInterface.h"
#include "sync/CSyncRestorePathMapper.h"
#include "sync/SXSyncMisc.h"
#include "threads/FsrClock.h"
#include "threads/HbNamedMutex.h"
#include "util/FXErrorUtil.h"

namespace {

constexpr uint32_t kTimeoutEvent = 0x3e0000b6;

// Tells a test when the named mutexes of the process have made `attempts` attempts at their locks
// (the flock seam sees every one): a take that makes that many is still waiting then.
class Attempts {
public:
    explicit Attempts(int attempts) : m_left(attempts) {
        s_current.store(this);
        HbNamedMutex::setFlockForTest(&Attempts::flock);
    }
    ~Attempts() {
        HbNamedMutex::setFlockForTest(nullptr);
        s_current.store(nullptr);
    }
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;
    // Waits for the last of them or for ended(); true when they were made.
    bool await() {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait_for(g, kFsrHangBound, [this] { return m_left == 0 || m_ended; });
        return m_left == 0;
    }
    void ended() {
        std::lock_guard<std::mutex> g(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

private:
    static int flock(int fd, int op) {
        if (Attempts* self = s_current.load(); self && (op & LOCK_NB)) {
            std::lock_guard<std::mutex> g(self->m_lock);
            if (self->m_left > 0 && --self->m_left == 0) self->m_changed.notify_all();
        }
        return ::flock(fd, op);
    }

    static std::atomic<Attempts*> s_current;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_left;
    bool m_ended = false;
};
std::atomic<Attempts*> Attempts::s_current{nullptr};

class SyncLock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.mkdirs("log", 0700));
        CLogWriterInterface::setLogDirectory(tree.path("log"));
        CLogWriterInterface::setLevel(10);
    }
    void TearDown() override {
        CLogWriterInterface::setLogDirectory("");
        CLogWriterInterface::setLevel(-1);
    }
    // Settings with the job table, the lock folder and any extra [FileSystemAgent] lines.
    void configure(const std::string& table, const std::string& agentLines = "") {
        ASSERT_TRUE(tree.writeFile("sync.tab", table, 0600));
        settings.write("[Sync]\nsJobTable=" + tree.path("sync.tab") + "\ndLockDir=" + tree.path("locks") +
                       "\n[FileSystemAgent]\n" + agentLines);
    }
    std::string log() const { return FsrReadFile(tree.path("log/hbcl.log")); }
    // lockSyncScan of s while another thread does `meanwhile` once the take, still waiting, tries
    // the lock for the 1001st time. With the clock standing still every wait of the take returns at
    // once, so each try stands for one slice of its wait: the take has waited 1000 nominal seconds,
    // far more than the shortest time-out (600 s).
    static CTqError lockWhile(ModesSession& s, const std::function<void()>& meanwhile) {
        Attempts late(1001);
        std::thread t([&] {
            EXPECT_TRUE(late.await()) << "the take ended before it had waited 1000 nominal seconds";
            meanwhile();
        });
        CTqError e = s.c().lockSyncScan();
        late.ended();
        t.join();
        return e;
    }
    std::string lockName() const { return SXSyncMisc::syncSubClientMutexName(0); }

    FsrTempTree tree;
    ModesSettings settings{tree};
};

const char* kPreserving = "job 77 \"/srv/sync\" 100 1 0 0\n";

double realSeconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST_F(SyncLock, TheJobTableDecidesWhetherTheJobIsASyncRestore) {
    struct {
        const char* table;
        bool error;
        bool sync;
    } cases[] = {
        {kPreserving, false, true},
        {"job 5 \"/srv/sync\" 100 1 0 0\n", false, false},
        {"job 77 \"/srv/sync\" 100 1 0 0\nmap 77 \"/a\" \"/etc\"\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        configure(c.table);
        ModesSession s;
        CTqError e = s.c().CreateSyncPathMapper(77);
        EXPECT_EQ(e.IsError(), c.error) << e.AsString();
        if (c.error) {
            EXPECT_NE(e.AsString().find("Critical error while initializing SYNC_RESTORE"), std::string::npos);
        }
        EXPECT_EQ(s.IsSyncRestore(), c.sync);
        EXPECT_EQ(s.GetSyncPathMapper() != nullptr, c.sync);
    }
}

TEST_F(SyncLock, HeldFromStartToEndAndReleasedOnce) {
    configure(kPreserving);
    HbNamedMutex other(lockName().c_str(), tree.path("locks").c_str());
    {
        ModesSession s;
        ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
        ASSERT_FALSE(s.c().lockSyncScan().IsError());
        EXPECT_NE(log().find("Suspending Sync Scan Check"), std::string::npos);
        EXPECT_FALSE(other.lock(0));  // the restore holds it
        EXPECT_FALSE(s.c().unLockSyncScan().IsError());
        EXPECT_TRUE(other.lock(0));
        other.unlock();
        EXPECT_FALSE(s.c().unLockSyncScan().IsError());  // a second release does nothing
        EXPECT_TRUE(other.lock(0));
        other.unlock();

        // A lock still held when the session goes is released with it.
        ASSERT_FALSE(s.c().lockSyncScan().IsError());
        EXPECT_FALSE(other.lock(0));
    }
    EXPECT_TRUE(other.lock(0));
}

TEST_F(SyncLock, NoLockWithoutPreservingModifiedFiles) {
    configure("job 77 \"/srv/sync\" 100 0 0 0\n");
    HbNamedMutex other(lockName().c_str(), tree.path("locks").c_str());
    ASSERT_TRUE(other.lock(0));
    ModesSession s;
    ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
    ASSERT_TRUE(s.IsSyncRestore());
    EXPECT_FALSE(s.c().lockSyncScan().IsError());  // not waited for, although another holds it
    EXPECT_EQ(log().find("Suspending Sync Scan Check"), std::string::npos);
    EXPECT_FALSE(s.c().unLockSyncScan().IsError());
    EXPECT_EQ(log().find("Resuming Sync Scan Check"), std::string::npos);
}

// The time-out is at least 600 seconds; another holder that outlives it fails the take, the lock
// object is gone and nothing is released later.
TEST_F(SyncLock, TimeOutIsTheSettingButAtLeast600Seconds) {
    const double scale = 0.0001;  // 600 s nominal = 60 ms
    struct {
        const char* setting;
        double seconds;
    } cases[] = {{"=5\n", 600}, {"=0\n", 600}, {"=900\n", 900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        configure(kPreserving, c.setting);
        HbNamedMutex other(lockName().c_str(), tree.path("locks").c_str());
        ASSERT_TRUE(other.lock(0));
        ModesSession s;
        ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
        // A wait without the time-out would see the lock freed after a minute and take it.
        std::promise<void> done;
        std::thread release([&, ended = done.get_future()] {
            ended.wait_for(std::chrono::seconds(60));
            other.unlock();
        });
        CTqError e;
        const auto start = std::chrono::steady_clock::now();
        {
            FsrScopedClockScale scaled(scale);
            e = s.c().lockSyncScan();
        }
        const double took = realSeconds(start);
        done.set_value();
        ASSERT_TRUE(e.IsError());
        EXPECT_EQ(FXErrorUtil::GetEventMessage(e), kTimeoutEvent);
        EXPECT_NE(e.AsString().find("timeout: another sync operaton is running"), std::string::npos);
        EXPECT_GE(took, c.seconds * scale * 0.95);
        EXPECT_NE(log().find("Timeout for sync lock set to " + std::to_string(int(c.seconds)) + " seconds"),
                  std::string::npos);
        EXPECT_EQ(log().find("Suspending Sync Scan Check"), std::string::npos);
        release.join();
        EXPECT_TRUE(other.lock(0));
        other.unlock();
        s.c().unLockSyncScan();
        EXPECT_EQ(log().find("Resuming Sync Scan Check"), std::string::npos);
        std::ofstream(tree.path("log/hbcl.log"), std::ios::trunc).close();
    }
}

TEST_F(SyncLock, WithoutTimeOutItWaitsUntilFreeOrStopped) {
    FsrScopedClockScale standingStill(0);
    configure(kPreserving);
    HbNamedMutex other(lockName().c_str(), tree.path("locks").c_str());
    ASSERT_TRUE(other.lock(0));
    {
        // Freed after far more than 600 nominal seconds: still taken.
        ModesSession s;
        ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
        CTqError e = lockWhile(s, [&] { other.unlock(); });
        EXPECT_FALSE(e.IsError()) << e.AsString();
        EXPECT_EQ(log().find("Timeout for sync lock"), std::string::npos);
        s.c().unLockSyncScan();
    }
    ASSERT_TRUE(other.lock(0));
    ModesSession s;
    ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
    CTqError e = lockWhile(s, [&] { s.terminateReceiveMsgsThread(); });
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(FXErrorUtil::GetEventMessage(e), kTimeoutEvent);
    other.unlock();
    HbNamedMutex third(lockName().c_str(), tree.path("locks").c_str());
    EXPECT_TRUE(third.lock(0));  // the stopped wait left nothing held
}

TEST_F(SyncLock, AnUntrustedLockFolderFailsTheTake) {
    configure(kPreserving);
    ASSERT_TRUE(tree.mkdirs("locks", 0777));
    ModesSession s;
    ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
    CTqError e = s.c().lockSyncScan();
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(FXErrorUtil::GetEventMessage(e), 0x1c000082u);
    EXPECT_NE(e.AsString().find("unable allocate mutex object for sync lock"), std::string::npos);
}

// A take that fails for a reason other than another holder (here: no locks available) fails the
// job's start at once with the cause, instead of spinning until the job is stopped.
TEST_F(SyncLock, ALockThatCannotBeTakenFailsAtOnce) {
    configure(kPreserving);
    struct Seam {
        Seam() {
            HbNamedMutex::setFlockForTest([](int, int op) {
                if (op & (LOCK_EX | LOCK_SH)) {
                    errno = ENOLCK;
                    return -1;
                }
                return 0;
            });
        }
        ~Seam() { HbNamedMutex::setFlockForTest(nullptr); }
    } seam;
    ModesSession s;
    ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
    std::promise<CTqError> taken;
    std::future<CTqError> result = taken.get_future();
    std::thread t([&] { taken.set_value(s.c().lockSyncScan()); });
    // Only a spinning take reaches this bound; it is then stopped so that the test ends.
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) s.terminateReceiveMsgsThread();
    t.join();
    ASSERT_TRUE(ended) << "the take spun until the job was stopped";
    CTqError e = result.get();
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(FXErrorUtil::GetEventMessage(e), 0x1c000082u);
    EXPECT_NE(e.AsString().find(strerror(ENOLCK)), std::string::npos) << e.AsString();
    EXPECT_EQ(log().find("Suspending Sync Scan Check"), std::string::npos);
}
