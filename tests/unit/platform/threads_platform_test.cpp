// The threads platform layer: threads, plain mutex, named (cross-process) mutex, the scaled clock,
// process exit and id changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FsrTempTree.h"
#include "FsrTestWait.h"
#include "config/HBPlatformInfo.h"
#include "sys/FsrIdentity.h"
#include "sys/FsrProcessExit.h"
#include "threads/FsrClock.h"
#include "threads/HbMutex.h"
#include "threads/HbNamedMutex.h"
#include "threads/HbThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double realSecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A worker that runs until told to stop, the way engine threads end. Between its start and its
// stop it answers every round the test asks for: an answer shows that it still runs.
class Worker {
public:
    std::atomic<uint32_t> tid{0};

    static void* run(void* p) {
        auto* w = static_cast<Worker*>(p);
        w->tid = HbThread::currentThreadId();
        std::unique_lock<std::mutex> g(w->m_lock);
        w->m_started = true;
        w->m_changed.notify_all();
        for (;;) {
            w->m_changed.wait(g, [w] { return w->m_stop || w->m_asked > w->m_rounds; });
            if (w->m_stop) break;
            w->m_rounds = w->m_asked;
            w->m_changed.notify_all();
        }
        w->m_exited = true;
        w->m_changed.notify_all();
        return nullptr;
    }
    bool awaitStarted() {
        return await([this] { return m_started; });
    }
    bool awaitExited() {
        return await([this] { return m_exited; });
    }
    // Asks for one more round: true when the worker answered it.
    bool answersARound() {
        int asked;
        {
            std::lock_guard<std::mutex> g(m_lock);
            asked = ++m_asked;
        }
        m_changed.notify_all();
        return await([this, asked] { return m_rounds >= asked; });
    }
    void stop() {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }
    bool stopped() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_stop;
    }
    bool exited() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_exited;
    }
    // For a worker used again by another test.
    void reset() {
        std::lock_guard<std::mutex> g(m_lock);
        m_started = m_stop = m_exited = false;
    }

private:
    template <class Pred>
    bool await(Pred pred) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, kFsrHangBound, pred);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false, m_stop = false, m_exited = false;
    int m_asked = 0, m_rounds = 0;
};

}  // namespace

// ---- HbThread ----

TEST(HbThreadTest, CreateRunsTheEntryAndJoinWaitsForIt) {
    Worker w;
    HbThread t;
    ASSERT_EQ(t.createThread(&Worker::run, &w), 0);
    EXPECT_NE(t.getThreadID(), 0u);  // known as soon as createThread() returns
    ASSERT_TRUE(w.awaitStarted());
    EXPECT_TRUE(t.isRunning());
    EXPECT_EQ(t.getThreadID(), w.tid.load());
    EXPECT_NE(t.getThreadID(), HbThread::currentThreadId());
    EXPECT_EQ(t.createThread(&Worker::run, &w), EBUSY);  // one thread per object
    w.stop();
    EXPECT_EQ(t.joinThread(), 0);
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.joinThread(), EINVAL);  // nothing left to join
    EXPECT_EQ(t.getLastError() != nullptr, true);
}

TEST(HbThreadTest, TerminateOfARunningThreadFailsAndNeverKillsIt) {
    Worker w;
    HbThread t;
    ASSERT_EQ(t.createThread(&Worker::run, &w), 0);
    ASSERT_TRUE(w.awaitStarted());
    EXPECT_EQ(t.suspendThread(), ENOSYS);
    EXPECT_EQ(t.terminateThread(), EBUSY);
    ASSERT_NE(t.getLastError(), nullptr);
    // Still running after suspend and terminate: it answers another round.
    EXPECT_TRUE(w.answersARound());
    w.stop();
    while (t.isRunning()) std::this_thread::yield();
    EXPECT_EQ(t.terminateThread(), 0);  // ended by itself: the handle is cleaned up
}

TEST(HbThreadTest, DestroyingTheHandleJoinsTheThread) {
    Worker w;
    auto* t = new HbThread;
    ASSERT_EQ(t->createThread(&Worker::run, &w), 0);
    ASSERT_TRUE(w.awaitStarted());
    const pid_t me = FsrThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(FsrAwaitThreadAsleep(me));  // stopped while the handle's destruction waits
        w.stop();
    });
    delete t;  // returns only once the worker has ended, so `w` may go out of scope
    EXPECT_TRUE(w.exited());
    stopper.join();
    EXPECT_TRUE(w.stopped());
}

TEST(HbThreadTest, DetachedThreadOutlivesItsHandle) {
    static Worker w;  // outlives the test body for the detached thread
    w.reset();
    auto* t = new HbThread;
    ASSERT_EQ(t->createThread(&Worker::run, &w), 0);
    EXPECT_EQ(t->detachThread(), 0);
    EXPECT_EQ(t->joinThread(), EINVAL);
    delete t;
    ASSERT_TRUE(w.awaitStarted());
    EXPECT_TRUE(w.answersARound());
    w.stop();
    EXPECT_TRUE(w.awaitExited());
}

// The kernel id is asked for once per thread; a forked child (from the main thread or from a
// worker that already knows its id) must answer its own id, not its parent's.
TEST(HbThreadTest, KernelIdIsRenewedInAForkedChild) {
    auto forkAndCheck = []() -> int {
        const uint32_t before = HbThread::currentThreadId();
        if (before != static_cast<uint32_t>(syscall(SYS_gettid))) return -1;
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            const uint32_t mine = HbThread::currentThreadId();
            const bool ok = mine == static_cast<uint32_t>(syscall(SYS_gettid)) && mine != before &&
                            mine == static_cast<uint32_t>(getpid());
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(forkAndCheck(), 0) << "fork from the main thread";
    int fromWorker = -1;
    std::thread t([&] { fromWorker = forkAndCheck(); });
    t.join();
    EXPECT_EQ(fromWorker, 0) << "fork from a worker thread";
}

TEST(HbThreadTest, CreateWithoutEntryFails) {
    HbThread t;
    EXPECT_EQ(t.createThread(nullptr, nullptr), EINVAL);
    EXPECT_NE(t.getLastError(), nullptr);
    EXPECT_EQ(t.getThreadID(), 0u);
}

// ---- HbMutex ----

TEST(HbMutexTest, RelockAndForeignUnlockAreErrors) {
    HbMutex m;
    EXPECT_EQ(m.lock(), 0);
    EXPECT_EQ(m.lock(), EDEADLK);
    int foreignUnlock = 0, foreignTry = 0;
    std::thread other([&] {
        foreignUnlock = m.unlock();
        foreignTry = m.trylock();
    });
    other.join();
    EXPECT_EQ(foreignUnlock, EPERM);
    EXPECT_EQ(foreignTry, EBUSY);
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(m.unlock(), EPERM);
}

// ---- scaled clock ----

TEST(FsrClockTest, ScaledSleepIsShortInRealTimeButFullInNominalTime) {
    FsrScopedClockScale scale(0.001);
    auto nominalStart = FsrClock::nowMs();
    auto start = Clock::now();
    TQSLEEP_InTeRnAl(30000);
    EXPECT_LT(realSecondsSince(start), 20.0);  // unscaled it would be 30 s
    EXPECT_GE(FsrClock::nowMs() - nominalStart, 29000);
}

TEST(FsrClockTest, NominalTimeNeverRunsBackwardsWhenTheScaleChanges) {
    auto a = FsrClock::now();
    FsrClock::setScale(0.001);
    auto b = FsrClock::now();
    FsrClock::setScale(1.0);
    auto c = FsrClock::now();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_DOUBLE_EQ(FsrClock::scale(), 1.0);
}

// Threads reading the clock while another changes the scale (time standing still included) each
// see nominal time go forward only.
TEST(FsrClockTest, ReadersOnOtherThreadsNeverSeeTimeRunBackwardsAcrossScaleChanges) {
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            auto last = FsrClock::now();
            while (!done.load()) {
                auto t = FsrClock::now();
                if (t < last) backwards.fetch_add(1);
                last = t;
            }
        });
    const double scales[] = {1.0, 0.001, 0.0, 1000.0};
    for (int i = 0; i < 400; ++i) FsrClock::setScale(scales[i % 4]);
    done.store(true);
    for (auto& t : readers) t.join();
    FsrClock::setScale(1.0);
    EXPECT_EQ(backwards.load(), 0);
}

TEST(FsrClockTest, SlicedWaitEndsOnConditionOnStopOrOnTimeOut) {
    FsrScopedClockScale scale(0.001);
    std::atomic<bool> stop{false};
    int calls = 0;
    // Times out after 10 slices of 1 s nominal.
    EXPECT_FALSE(FsrWaitUntil(
        [&] {
            ++calls;
            return false;
        },
        &stop, 10000, 1000));
    EXPECT_EQ(calls, 11);
    // Done at the third check.
    calls = 0;
    EXPECT_TRUE(FsrWaitUntil([&] { return ++calls == 3; }, &stop, 10000, 1000));
    // A stop flag set by another thread ends a very long wait.
    auto start = Clock::now();
    const pid_t sleeper = FsrThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(FsrAwaitThreadAsleep(sleeper));  // stopped while it sleeps
        stop = true;
    });
    EXPECT_FALSE(FsrSleepUnlessStopped(stop, 3600ull * 1000 * 1000));
    stopper.join();
    EXPECT_LT(realSecondsSince(start), 30.0);
    std::atomic<bool> never{false};
    EXPECT_TRUE(FsrSleepUnlessStopped(never, 2000));
}

// ---- HbNamedMutex ----

// A lock folder below the test's scratch folder: the folder that holds a lock folder must be one
// only root or this user may write, which the machine's temporary folder (world-writable, sticky)
// is not.
static std::string lockFolderIn(const FsrTempTree& dir) {
    const std::string locks = dir.root() + "/locks";
    EXPECT_EQ(0, ::mkdir(locks.c_str(), 0700)) << locks;
    return locks;
}

TEST(HbNamedMutexTest, ExcludesAForkedChildAndTimedLockAnswersInTime) {
    FsrTempTree dir;
    const std::string locks = lockFolderIn(dir);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HbNamedMutex m("sync-scan", locks.c_str());
        char c = m.lock(60000) ? 'L' : 'F';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);  // hold the lock until the parent says so
        m.unlock();
        c = 'U';
        (void)!write(toParent[1], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    HbNamedMutex mine("sync-scan", locks.c_str());
    ASSERT_TRUE(mine.isValid()) << mine.getLastError();
    auto start = Clock::now();
    EXPECT_FALSE(mine.lock(200));  // the child holds it
    double took = realSecondsSince(start);
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 10.0);
    EXPECT_FALSE(mine.isLocked());

    c = 'R';
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, 'U');
    EXPECT_TRUE(mine.lock(10000));
    EXPECT_TRUE(mine.unlock());
    EXPECT_FALSE(mine.unlock());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST(HbNamedMutexTest, TwoObjectsInOneProcessExcludeEachOther) {
    FsrScopedClockScale scale(0.001);
    FsrTempTree dir;
    const std::string locks = lockFolderIn(dir);
    HbNamedMutex a("x", locks.c_str());
    HbNamedMutex b("x", locks.c_str());
    ASSERT_TRUE(a.lock());
    EXPECT_FALSE(b.lock(30000));  // 30 ms real
    a.unlock();
    EXPECT_TRUE(b.lock(30000));
}

TEST(HbNamedMutexTest, NameCannotLeaveTheDirectory) {
    FsrTempTree dir;
    const std::string locks = lockFolderIn(dir);
    const char* names[] = {"../escape", "a/b", "..", ".", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        HbNamedMutex m(name, locks.c_str());
        ASSERT_TRUE(m.isValid()) << m.getLastError();
        EXPECT_EQ(m.path().rfind(locks + "/", 0), 0u);
        EXPECT_EQ(m.path().find('/', locks.size() + 1), std::string::npos);
        EXPECT_NE(m.path(), locks + "/...lock");
    }
}

TEST(HbNamedMutexTest, LockFileThatIsASymlinkOrForeignIsRefused) {
    FsrTempTree dir;
    const std::string locks = lockFolderIn(dir);
    std::string target = locks + "/target";
    ASSERT_EQ(symlink(target.c_str(), (locks + "/link.lock").c_str()), 0);
    HbNamedMutex viaLink("link", locks.c_str());
    EXPECT_FALSE(viaLink.isValid());
    EXPECT_FALSE(viaLink.lock(0));
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0);  // nothing created through the link

    ASSERT_EQ(mkfifo((locks + "/fifo.lock").c_str(), 0600), 0);
    HbNamedMutex fifo("fifo", locks.c_str());
    EXPECT_FALSE(fifo.isValid());

    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file owned by another user";
    std::string foreign = locks + "/foreign.lock";
    int fd = open(foreign.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    HbNamedMutex planted("foreign", locks.c_str());
    EXPECT_FALSE(planted.isValid());
}

TEST(HbNamedMutexTest, DefaultDirectoryComesFromTheSetting) {
    FsrTempTree dir;
    const std::string settings = dir.root() + "/settings";
    {
        FILE* f = fopen(settings.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "[Sync]\ndLockDir=%s/locks\n", dir.root().c_str());
        fclose(f);
    }
    HBPlatformInfo::setSettingsFile(settings);
    {
        HbNamedMutex m("default");
        EXPECT_EQ(m.path(), dir.root() + "/locks/default.lock");
        EXPECT_TRUE(m.isValid()) << m.getLastError();
    }
    HBPlatformInfo::setSettingsFile("");
    EXPECT_EQ(HbNamedMutex::defaultDirectory(), "/run/fsrestore");
}

// ---- process exit ----

namespace {
std::atomic<int> g_recordedExit{-1};
void recordExit(int status) { g_recordedExit = status; }
}  // namespace

TEST(FsrProcessExitTest, HookRecordsInsteadOfExiting) {
    FsrProcessExitHook previous = FsrSetProcessExitHook(&recordExit);
    FsrProcessExit(3);
    EXPECT_EQ(g_recordedExit.load(), 3);
    EXPECT_EQ(FsrSetProcessExitHook(previous), &recordExit);
}

TEST(FsrProcessExitTest, WithoutHookTheProcessEndsWithTheStatus) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FsrProcessExit(7);
        _exit(99);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// ---- id changes ----

// In a forked child: drop the effective ids to nobody while a second thread runs, check that the
// other thread sees the change too, then take root back. Exit code 0 means every step held.
static int idChangeChild() {
    const uid_t nobody = 65534;
    std::atomic<bool> changed{false}, seen{false};
    std::atomic<uid_t> otherEuid{0};
    std::thread other([&] {
        while (!changed) std::this_thread::yield();
        otherEuid = geteuid();
        seen = true;
    });
    FsrIdChange drop;
    drop.realGid = 0;
    drop.effectiveGid = nobody;
    drop.realUid = 0;
    drop.effectiveUid = nobody;
    FsrIdStep step = FsrIdStep::None;
    if (FsrChangeIds(drop, &step) != 0) return 10 + static_cast<int>(step);
    if (geteuid() != nobody || getegid() != nobody || getuid() != 0) return 20;
    changed = true;
    while (!seen) std::this_thread::yield();
    other.join();
    if (otherEuid != nobody) return 30;  // the change covers every thread
    FsrIdChange back;
    back.realUid = 0;
    back.effectiveUid = 0;
    back.realGid = 0;
    back.effectiveGid = 0;
    if (FsrChangeIds(back, &step) != 0) return 40 + static_cast<int>(step);
    if (geteuid() != 0 || getegid() != 0) return 50;
    // Supplementary groups follow the named user; the effective ids stay as they are.
    if (const struct passwd* pw = getpwnam("nobody")) {
        std::string name = pw->pw_name;
        gid_t group = pw->pw_gid;
        FsrIdChange groups;
        groups.initGroupsUser = name.c_str();
        groups.groupForInit = group;
        if (FsrChangeIds(groups, &step) != 0) return 80 + static_cast<int>(step);
        gid_t list[64];
        int n = getgroups(64, list);
        bool found = false;
        for (int i = 0; i < n; ++i) found = found || list[i] == group;
        if (n < 1 || !found || geteuid() != 0) return 90;
    }
    // As nobody, a second drop cannot regain another user's ids.
    FsrIdChange full;
    full.realUid = nobody;
    full.effectiveUid = nobody;
    if (FsrChangeIds(full) != 0) return 60;
    FsrIdChange denied;
    denied.effectiveUid = 0;
    if (FsrChangeIds(denied, &step) != EPERM || step != FsrIdStep::SetUserIds) return 70;
    return 0;
}

TEST(FsrIdentityTest, ChangeAppliesToEveryThreadAndCanBeUndone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch user ids";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(idChangeChild());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
