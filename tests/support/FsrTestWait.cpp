#include "FsrTestWait.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

bool FsrAwaitChildEnd(pid_t pid, int* status, std::chrono::milliseconds bound) {
    // The blocking wait runs on a thread of its own so that the bound can end it: killing the child
    // makes that wait return.
    std::promise<int> ended;
    std::future<int> result = ended.get_future();
    std::thread reaper([pid, &ended] {
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {}
        ended.set_value(r == pid ? st : -1);
    });
    const bool inTime = result.wait_for(bound) == std::future_status::ready;
    if (!inTime) ::kill(pid, SIGKILL);
    reaper.join();
    const int st = result.get();
    if (status) *status = st;
    return inTime && st != -1;
}

FsrFolderWatch::FsrFolderWatch(std::vector<std::string> folders, uint32_t events)
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_events(events), m_folders(std::move(folders)),
      m_watched(m_folders.size(), false) {
    watchWhatExists();
}

FsrFolderWatch::~FsrFolderWatch() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_childFd >= 0) ::close(m_childFd);
}

void FsrFolderWatch::wakeOnEndOf(pid_t pid) {
    if (m_childFd >= 0) ::close(m_childFd);
    m_childFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void FsrFolderWatch::watchWhatExists() {
    if (m_fd < 0) return;
    for (size_t i = 0; i < m_folders.size(); ++i)
        if (!m_watched[i]) m_watched[i] = ::inotify_add_watch(m_fd, m_folders[i].c_str(), m_events | IN_ONLYDIR) >= 0;
}

void FsrFolderWatch::readEvents() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (e->len > 0) m_seen.emplace_back(e->name, e->mask);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
}

bool FsrFolderWatch::until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
        // Watches first, then the check: a change after the check is an event the poll sees.
        watchWhatExists();
        if (done()) return true;
        const int left = msLeft(end);
        if (left == 0 || m_fd < 0) return false;
        struct pollfd p[2] = {{m_fd, POLLIN, 0}, {m_childFd, POLLIN, 0}};
        const int ready = ::poll(p, m_childFd >= 0 ? 2 : 1, left);
        if (ready > 0 && (p[0].revents & POLLIN)) readEvents();
        // An ended child stays readable: it is checked once, and then only the folders wake the wait.
        if (ready > 0 && m_childFd >= 0 && p[1].revents) {
            ::close(m_childFd);
            m_childFd = -1;
        }
    }
}

size_t FsrFolderWatch::seen(const std::string& name, uint32_t events) const {
    size_t n = 0;
    for (const auto& e : m_seen)
        if (e.first == name && (e.second & events)) ++n;
    return n;
}

pid_t FsrThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool FsrAwaitThreadAsleep(pid_t tid, std::chrono::milliseconds bound) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto end = Clock::now() + bound;
    do {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        // "tid (name) state ...": the name may hold anything, so the state follows its last ')'.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size()) {
            const char state = stat[close + 2];
            if (state == 'S' || state == 'D') return true;
        }
        // A thread that is about to block gets there in a few instructions: give it the processor.
        sched_yield();
    } while (Clock::now() < end);
    return false;
}
