// fsr-restore: the host program of the restore engine.
//
// Runs one restore job: a controller stand-in plays the job that the command line describes
// (see HostUsage) over an in-process connection, and the host gives that connection to a restore
// session: construct, initialize, receiveRestoreMsgs (on the host's main thread), finalize, destroy.
// On a terminal it shows the current item, items and bytes so far and the rate. It ends with a
// summary and an exit status: 0 every item asked for restored and recorded, 1 partial success,
// 2 failure or stop, 3 wrong arguments. SIGTERM and SIGINT stop the job in order: the controller
// sends a stop. (The session ignores SIGINT, SIGQUIT and SIGHUP, as an agent process that must
// outlive its terminal does; the host takes SIGINT and SIGTERM itself, kept blocked in every thread
// and taken by its watch on the play's thread, and tells the session so: it leaves them as they
// are, since ignoring a signal discards it while it waits to be taken.)
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "HostJob.h"
#include "HostResults.h"
#include "sdmrestore/AFRestoreFactory.h"
#include "sdmrestore/cIFRestorelib.h"
#include "session/clRestoreLib.h"
#include "armgr/ArMgrClientAPI.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"
#include "net/CHbNetwork.h"
#include "net/ScriptedController.h"
#include "optimize/SeekDecisionFactoryObj.h"
#include "pipeline/FsRestoreArchive.h"
#include "sys/FsrProcessExit.h"
#include "threads/HbThread.h"

namespace {

// The signal that asked for the stop (0: none).
volatile sig_atomic_t g_stopSignal = 0;
std::atomic<int> g_exitRequests{0};

void onSignal(int sig) { g_stopSignal = sig; }

// The host's own work before the engine starts (reading the store's tables and item indexes)
// counts against --timeout too: past it, the host ends with its reason, whatever it was reading.
char g_preparationTimeout[256];
size_t g_preparationTimeoutLen = 0;
void onPreparationTimeout(int) {
    const ssize_t n = ::write(STDOUT_FILENO, g_preparationTimeout, g_preparationTimeoutLen);
    if (!isatty(STDOUT_FILENO)) {
        const ssize_t m = ::write(STDERR_FILENO, g_preparationTimeout, g_preparationTimeoutLen);
        (void)m;
    }
    (void)n;
    _exit(2);
}

// The engine ends the process through one call when the destination is full. The host takes that
// call over so that the job still ends with its summary and a failure status (an exit there would
// end the host with the status the engine chose, 0).
void onEngineExit(int) { g_exitRequests++; }

const char* stopSignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The tests' seam of the host's own preparation ([Host] nHoldWhilePreparing=1 in the settings): once
// the job's folders and settings are made, and before the store's tables and item indexes are read,
// the host says so in the log and holds until a stop signal comes (or --timeout passes), so that
// a test stops it there knowing that the job has not started.
void HoldWhilePreparing(const sigset_t& stopSignals) {
    unsigned long long hold = 0;
    if (HBPlatformInfo().getNumber("Host", "nHoldWhilePreparing", &hold) == 0 || hold == 0) return;
    FSR_LOG(-1, "The host holds while preparing the job ([Host] nHoldWhilePreparing); only a stop ends the hold.");
    int sig = -1;
    while (sig < 0) sig = sigwaitinfo(&stopSignals, nullptr);
    g_stopSignal = sig;
}

// The stop signal that came while the job was prepared (taken by the hold, or waiting blocked);
// 0 when none came.
int StopTakenWhilePreparing(const sigset_t& stopSignals) {
    if (g_stopSignal) return g_stopSignal;
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (const int sig : {SIGTERM, SIGINT})
        if (sigismember(&pending, sig) && sigismember(&stopSignals, sig)) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            const struct timespec now = {0, 0};
            if (sigtimedwait(&one, nullptr, &now) == sig) {
                g_stopSignal = sig;
                return sig;
            }
        }
    return 0;
}

// The terminal's width in columns (80 when it does not say).
size_t terminalWidth() {
    struct winsize ws = {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are blocked from the start, so that one that comes while the job is still
    // being prepared waits to be taken (a stop before the job, or the watch's) instead of ending
    // the process. The threads started later inherit that; the watch takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    HostJob job;
    std::string why;
    if (!ParseHostArguments(argc, argv, &job, &why)) {
        if (why.empty()) {
            fputs(HostUsage().c_str(), stdout);
            return 0;
        }
        // The one line that says what is wrong stays in view: the usage is long, and --help gives it.
        fprintf(stderr, "fsr-restore: %s\nfsr-restore --help lists every switch\n", why.c_str());
        return 3;
    }
    g_preparationTimeoutLen = static_cast<size_t>(
        snprintf(g_preparationTimeout, sizeof g_preparationTimeout,
                 "restore failed\n  reason:    the job was not ready to start within --timeout %d s (reading the "
                 "store's tables and item indexes); nothing was restored\n",
                 job.timeoutSec));
    if (g_preparationTimeoutLen >= sizeof g_preparationTimeout)
        g_preparationTimeoutLen = sizeof g_preparationTimeout - 1;
    struct sigaction onTimeout = {};
    onTimeout.sa_handler = onPreparationTimeout;
    sigaction(SIGALRM, &onTimeout, nullptr);
    alarm(static_cast<unsigned>(job.timeoutSec));
    std::string settings, clientName;
    if (!PrepareHostJob(&job, &settings, &clientName, &why)) {
        UndoHostJobPreparation(&job);
        fprintf(stderr, "fsr-restore: %s\n", why.c_str());
        return job.argumentRefused ? 3 : 2;
    }
    HoldWhilePreparing(stopSignals);
    bool ok = CheckHostDestination(job, &why);
    HostSelection selection;
    ControllerScript script;
    if (ok) script = MakeControllerScript(job, clientName, &why, &ok, &selection);
    // The job cannot work at all: its one cause, no item was touched, and its results folder is
    // left as it was found.
    auto cannotWork = [&job](const std::string& cause) {
        ForgetHostSecrets(&job);
        UndoHostJobPreparation(&job);
        printf("restore failed\n  reason:    %s\n", HostPrintable(cause).c_str());
        // Where the summary goes to a file or a pipe, the failure reaches the terminal too.
        if (!isatty(STDOUT_FILENO)) fprintf(stderr, "restore failed\n  reason:    %s\n", HostPrintable(cause).c_str());
        return 2;
    };
    if (!ok) return cannotWork(why);
    const uint64_t jobItems = CountJobItems(job, script, &selection);
    // Every item the engine will meet, those read but not asked for too: what its progress counts.
    std::vector<std::pair<std::string, uint64_t>> askedSources;
    const bool readsOthers = HostAskedSources(job, script, &askedSources);
    const uint64_t readItems = readsOthers ? CountJobItems(job, script, &selection, false) : jobItems;
    const bool tty = job.progress && isatty(STDERR_FILENO);
    // The time left on a terminal follows the archive bytes of the job's items.
    const uint64_t jobArchiveBytes = tty ? CountJobArchiveBytes(job, script) : 0;
    // Seek decisions need a destination that is there as the job starts: the host makes a missing
    // one where the job would make it anyway, and otherwise keeps the cause for the summary.
    std::string seekDestMissing;
    if (MakeHostSeekDestination(&job, &seekDestMissing)) seekDestMissing.clear();
    // A stop that came while the job was prepared ends it here, before anything is touched, as a
    // stop at any later point would end it.
    if (const int sig = StopTakenWhilePreparing(stopSignals)) {
        ForgetHostSecrets(&job);
        UndoHostJobPreparation(&job);
        const std::string head = std::string("restore stopped\n  reason:    stopped by ") + stopSignalName(sig) +
                                 " while the job was being prepared; nothing was restored or changed\n";
        fputs(head.c_str(), stdout);
        if (!isatty(STDOUT_FILENO)) fputs(head.c_str(), stderr);
        return 2;
    }
    // From here the engine's own waits, each bounded by --timeout, take over.
    alarm(0);
    // An index-free stream's items are announced to the engine as the controller counts them.
    if (job.indexFree) script.numFilesToRestore = readItems;
    CLogWriterInterface::setLogDirectory(job.logDir);
    FsRestoreArchive::SetDefaultStoreDirectory(job.store);
    // The archive manager answers from the same store's table of archive files.
    ArMgrClientAPI::SetDefaultStore(job.store);
    // The seek decisions the job asks for, made by a deciding object as the optimiser would make
    // them: lives until the process ends, as the session may ask it until its end.
    static SeekDecisionScripted::Shared seekDecisions;
    if (!job.seekSkips.empty()) {
        for (const auto& skip : job.seekSkips) seekDecisions.skip[skip.first] = {skip.second, std::string()};
        SeekDecisionFactoryObj::setDecidingMaker([](FsRestoreObjectsFactory*, FclRestore*) -> SeekDecisionFactoryObj* {
            return new (std::nothrow) SeekDecisionScripted(&seekDecisions);
        });
    }

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The session would set SIGINT to be ignored at every request it receives, which discards one
    // that waits for the watch: the stop signals are the host's.
    FclRestore::setHostTakesSignal(SIGINT);
    FclRestore::setHostTakesSignal(SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    FsrSetProcessExitHook(onEngineExit);

    const auto started = std::chrono::steady_clock::now();
    auto ends = CHbNetwork::CreatePair("controller");

    // The session runs on this thread (no hand-over to a thread of its own at the start and at the
    // end of the job). The play's thread is the host's only other one: between its own steps, and
    // once its play has ended, it watches the job: it acts on a stop signal, shows the progress on
    // a terminal and closes the connection of a play that ended early, so that a signal or a play
    // that ends early is seen while start-up still waits too. The stop signals go to it alone: they
    // are blocked since the start (the threads inherit that), as a signal that lands on the
    // session's thread would interrupt its system calls.
    // The index-free engine reads interleaved streams, the application-free engine the factory
    // picks by application type reads database backup pieces; the session itself everything else.
    // An engine from the factory lives as long as the factory.
    std::unique_ptr<AFRestoreFactory> engineFactory;
    std::unique_ptr<FclRestore> ownSession;
    FclRestore* session = nullptr;
    cIFRestore* indexFree = nullptr;
    // Set once the session is made: the watch's steps look at it only from then on.
    std::atomic<bool> watching{false};
    std::atomic<bool> initialized{false};
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool sessionDone = false;  // under doneLock
    bool stopSent = false;     // the watch's until the play's thread is joined
    size_t lastWidth = 0;
    // The bytes of items' data that reached their files (the controller's reports count holes too),
    // as the session ended.
    uint64_t dataWritten = 0;
    // One step of the watch, under doneLock, only while the session is there and has not ended.
    std::function<void()> watchStep;
    // Each step runs under the lock: the session's end waits for a step in progress, and no step
    // runs once the session has ended.
    auto watchNow = [&] {
        if (!sessionDone && watching.load(std::memory_order_acquire)) watchStep();
    };
    script.onTick = [&] {
        std::lock_guard<std::mutex> g(doneLock);
        watchNow();
    };
    ScriptedController controller(ends.second, std::move(script));

    // One progress line, drawn over the one before (blanks clear what the longer one left).
    // done: the items done as the results file counts them (at the end), else as reported so far.
    auto drawProgress = [&](uint64_t done, bool final) {
        ControllerTally t = controller.tally();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const size_t width = terminalWidth();
        const FsRestoreArchive* archive = final ? nullptr : session->getArchive();
        const double share =
            archive && jobArchiveBytes ? double(archive->bytesDelivered()) / double(jobArchiveBytes) : -1;
        std::string line = HostProgressLine(final ? done : t.succeeded + t.skipped + t.failed, readItems,
                                            final ? dataWritten : session->getDataBytesInFiles(), secs,
                                            final ? std::string() : t.current, width, share);
        const size_t pad = std::min(lastWidth > line.size() ? lastWidth - line.size() : 0,
                                    width > line.size() + 1 ? width - 1 - line.size() : 0);
        fprintf(stderr, "\r%s%*s", line.c_str(), int(pad), "");
        lastWidth = line.size();
    };
    int closeWait = 0;
    int stopWait = 0;
    watchStep = [&] {
        // The stop signals stay blocked here too (one a thread could take would run the handler
        // there instead): taken from the pending set, where they wait, since the session leaves
        // the host's signals as they are.
        const struct timespec now = {0, 0};
        const int sig = sigtimedwait(&stopSignals, nullptr, &now);
        if (sig > 0 && !g_stopSignal) g_stopSignal = sig;
        if (g_stopSignal && !stopSent) {
            stopSent = true;
            controller.send(FSR_MSG_STOP);
            // Start-up may still wait (for the sync lock): it gives up once told to stop.
            if (!initialized) session->terminateReceiveMsgsThread();
            if (tty) fputs("\n", stderr);
            fprintf(stderr, "fsr-restore: stopping the job (%s)\n", stopSignalName(g_stopSignal));
        }
        // A stop that the session has not acted on within the job's time-out ends the connection.
        if (stopSent && ++stopWait == job.timeoutSec * 5) ends.first->Close();
        if (tty && !stopSent && initialized) drawProgress(0, false);
        // The play ended early (no answer in time, an item not in the index): closing the
        // connection ends the session's receive loop too.
        if (controller.done() && controller.outcome() != "completed") {
            if (++closeWait == 10) ends.first->Close();
        }
    };

    // Before the session is made: the play readies its first message meanwhile. Without a thread
    // of its own there is no play, and no job.
    std::thread player;
    const int playErr = FsrStartThread(player, [&] {
        controller.runHere();
        // The play's own waits took the watch's steps; from here the watch goes on alone until the
        // session ends.
        std::unique_lock<std::mutex> g(doneLock);
        while (!sessionDone) {
            doneChanged.wait_for(g, std::chrono::milliseconds(200), [&] { return sessionDone; });
            watchNow();
        }
    });
    if (playErr != 0)
        return cannotWork(std::string("no thread could be started to play the job (") + strerror(playErr) + ")");
    // However main ends from here, the play's thread ends before what it looks at goes.
    struct PlayerEnd {
        std::function<void()> end;
        ~PlayerEnd() { end(); }
    } playerEnd{[&] {
        {
            std::lock_guard<std::mutex> g(doneLock);
            sessionDone = true;
        }
        doneChanged.notify_all();
        controller.stop();
        if (player.joinable()) player.join();
    }};

    if (job.appFree) {
        engineFactory.reset(new AFRestoreFactory(static_cast<int>(job.appType)));
        session = engineFactory->getRestoreObject();
        if (!session) {
            fprintf(stderr, "fsr-restore: no application-free engine for application type %llu in this build\n",
                    static_cast<unsigned long long>(job.appType));
            return 2;
        }
    } else {
        if (job.indexFree)
            ownSession.reset(indexFree = new cIFRestore());
        else
            ownSession.reset(new FclRestore());
        session = ownSession.get();
    }
    watching.store(true, std::memory_order_release);

    if (!job.moverHost.empty()) session->setMvHostname(job.moverHost);
    if (session->initialize(ends.first.get(), const_cast<char*>(clientName.c_str()), nullptr)) {
        initialized = true;
        session->receiveRestoreMsgs();
    }
    {
        std::lock_guard<std::mutex> g(doneLock);
        sessionDone = true;
    }
    // The watch sees the session's end while it finishes; the play's thread is joined before the summary.
    doneChanged.notify_all();
    session->finalize();
    ForgetHostSecrets(&job);
    const int fatal = session->isFatal();
    const std::string failure = session->getFailureText();
    const std::string resultsNotSaved = session->getResultsSaveError();
    // A PostgreSQL log restore whose list of log files could not be written whole has failed.
    const std::string logListError = session->getLogListError();
    const std::string logListNote = session->getLogListNote();
    // Options the user asked for that could not act: the job went on without them.
    const std::vector<std::string> notActed = session->getOptionsNotActed();
    // What the archive files could not deliver: the archive file, the offset and why.
    const std::vector<std::string> archiveErrors =
        session->getArchive() ? session->getArchive()->readErrors() : std::vector<std::string>();
    // An index-free stream that was cut: items after the cut never came to the engine.
    const bool streamCut = indexFree && indexFree->streamWasCut();
    dataWritten = session->getDataBytesWritten();
    indexFree = nullptr;
    ownSession.reset();
    engineFactory.reset();
    session = nullptr;
    // Read while the controller takes the session's last answer.
    HostResults r = ReadHostResults(job);
    // The play ends once the session's last answer is in, or at once when the connection closed.
    ends.first->Close();
    controller.waitDone(5000);
    controller.stop();
    player.join();
    // The line as the job ended, then its own line for the summary.
    if (tty && initialized && !stopSent) drawProgress(r.succeeded + r.skipped + r.failed, true);
    if (tty && lastWidth) fputs("\n", stderr);

    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ControllerTally t = controller.tally();
    const std::string outcome = controller.outcome();
    // Items may be missing without a count of them (a cut index-free stream without item indexes):
    // the job cannot be taken as whole.
    const bool uncounted = streamCut && readItems == 0;
    const bool completed =
        initialized && outcome == "completed" && !fatal && !stopSent && !g_exitRequests && !uncounted;

    // A distributed restore writes result lines for files only; the engine counts its folders too,
    // and its own counts (the last progress report) are the job's.
    // So are those of a job that wrote no results file at all: its items were restored or not all
    // the same, and the engine counted them.
    const bool noResultsFile = r.file.empty() && initialized;
    if ((r.distributed && completed) || noResultsFile) {
        r.succeeded = std::max(r.succeeded, t.succeeded);
        r.skipped = std::max(r.skipped, t.skipped);
        r.failed = std::max(r.failed, t.failed);
    }
    // A stream or archive files read whole for some subtrees: their other items were not asked for.
    // They are said apart, and neither counted as skipped nor as reached.
    uint64_t notAskedFor = 0;
    if (readsOthers) {
        notAskedFor = std::min(r.notAskedFor, r.skipped);
        r.skipped -= notAskedFor;
        const std::string mark = "(skipped: no source path or mapping line of the job covers it)";
        r.skips.erase(std::remove_if(r.skips.begin(), r.skips.end(),
                                     [&](const std::string& k) { return k.find(mark) != std::string::npos; }),
                      r.skips.end());
    }
    // Every item has a result line: files, folders, links and special files. A revert restores no
    // items itself: the engine reports them to the controller.
    const uint64_t recorded = std::max<uint64_t>(r.succeeded + r.skipped + r.failed, job.revert ? t.succeeded : 0);
    // A results file that could not be written whole lacks the lines of items the job did reach:
    // the missing lines are the file's fault, not items left unreached.
    // (Without any results file the counts are the engine's, which tell the items not reached.)
    const bool resultsIncomplete = completed && !resultsNotSaved.empty() && !noResultsFile;
    const uint64_t withoutLine = jobItems > recorded ? jobItems - recorded : 0;
    const uint64_t notReached = resultsIncomplete ? 0 : withoutLine;
    // Exit 0 only when every item asked for was restored (or skipped as the job said) and the
    // results file says so.
    std::string resultsProblem;
    if (r.file.empty() && completed)
        resultsProblem = "the job wrote no results file" +
                         (resultsNotSaved.empty() ? std::string() : " (" + resultsNotSaved + ")") +
                         "; the counts below are the engine's own";
    else if (!r.error.empty())
        resultsProblem = r.error;
    else if (!resultsNotSaved.empty())
        resultsProblem = "the results file " + r.file + " may be incomplete: " + resultsNotSaved;
    // The engine gives a file-system job in which every item failed and none succeeded its failure
    // cause: such a job failed, it is no partial success.
    bool noneRestored = false;
    for (const std::string& l : FsrReadJobLines(job.jobId)) {
        char code[32];
        snprintf(code, sizeof code, "PENDING_CAUSE 0x%x", FSR_ERR_JOB_FAILED_ITEMS);
        if (l.compare(0, strlen(code), code) == 0 && (l.size() == strlen(code) || l[strlen(code)] == ' '))
            noneRestored = true;
    }
    // A --seek-skip path that no entry the job sought was put to the decision object with: named,
    // as a mapping line that matches nothing is, and the job is a partial success.
    std::vector<std::string> unmetSeekSkips;
    // No deciding object was made at all: the engine made no seek decisions in this job, and none
    // of them settled anything, whatever items the job sought.
    bool seekDecisionsOff = false;
    {
        std::lock_guard<std::mutex> g(seekDecisions.lock);
        seekDecisionsOff = initialized && seekDecisions.made == 0;
        for (const auto& skip : job.seekSkips)
            if (!seekDecisions.met.count(skip.first)) unmetSeekSkips.push_back(skip.first);
    }
    // The engine says so when none was restored and some failed; where the others were skipped
    // (up to date, kept by the policy) the job did what it could: a partial success.
    const bool allFailed = noneRestored && r.skipped == 0;
    const bool failedAndSkipped = noneRestored && r.skipped > 0 && r.failed > 0;
    const bool whole = completed && resultsProblem.empty() && !allFailed && logListError.empty();
    const bool missing = !unmetSeekSkips.empty() || r.failed || notReached || !selection.notFound.empty() ||
                         !selection.emptySources.empty() || !selection.failed.empty() ||
                         !selection.unmatchedMappings.empty() || !notActed.empty();

    // The head line and why the job could not work, before any line of a single item.
    std::string head = std::string("restore ") +
                       (!whole    ? (stopSent ? "stopped" : "failed")
                        : missing ? "finished with failures"
                                  : "finished") +
                       "\n";
    bool controllerLine = false;
    if (!completed) {
        // A play that ended before the session started knows the cause; the session only saw a
        // connection that closed.
        const bool playCause = !initialized && !controller.initDataSent() && !outcome.empty();
        // What happened to the job in the words of the disk and the user; the engine's own text
        // is in its log, the controller's on its line below.
        if (stopSent)
            head += std::string("  reason:    stopped by ") + stopSignalName(g_stopSignal) + "\n";
        else if (g_exitRequests)
            head += "  reason:    the destination is full" +
                    (job.dest.empty() ? std::string() : " (" + HostPrintable(job.dest) + ")") + "\n";
        else if (initialized && outcome.compare(0, 3, "no ") == 0)
            head += "  reason:    no answer from the engine in " + std::to_string(job.timeoutSec) +
                    " s (--timeout); the job was given up\n";
        else if (playCause)
            head += "  reason:    " + HostPrintable(outcome) + "\n";
        else if (!failure.empty())
            head += "  reason:    " + HostPrintable(failure) + "\n";
        else if (!archiveErrors.empty())
            head += "  reason:    the archive could not be read whole (" + std::to_string(archiveErrors.size()) +
                    (archiveErrors.size() == 1 ? " read error)\n" : " read errors)\n");
        else if (!outcome.empty() && outcome != "completed")
            head += "  reason:    " + HostPrintable(outcome) + "\n";
        // The controller's account is its own line only where it adds to the one reason: not where
        // it is that reason, nor where the engine named its failure and then ended the connection.
        const bool engineEnded = !failure.empty() && (outcome.rfind("the engine closed the connection", 0) == 0 ||
                                                      outcome == "the session failed");
        controllerLine = !(head.find("  reason:    " + HostPrintable(outcome) + "\n") != std::string::npos ||
                           (!stopSent && !g_exitRequests && engineEnded));
    }
    if (completed && allFailed)
        head += std::string("  reason:    every item failed; none was restored (") +
                (r.file.empty() ? "the job wrote no results file: the causes are in the log"
                                : "the causes are below and in the results file") +
                ")\n";
    if (completed && failedAndSkipped)
        head += "  reason:    " + std::to_string(r.failed) + (r.failed == 1 ? " item" : " items") +
                " failed; none was restored, the other " + std::to_string(r.skipped) +
                (r.skipped == 1 ? " was" : " were") + " skipped (up to date or kept by the policy)\n";
    for (const auto& n : notActed) head += "  reason:    " + HostPrintable(n) + "\n";
    if (!logListError.empty()) head += "  reason:    " + HostPrintable(logListError) + "\n";
    if (!resultsProblem.empty())
        head +=
            std::string("  ") + (completed ? "reason:   " : "results:  ") + " " + HostPrintable(resultsProblem) + "\n";
    fputs(head.c_str(), stdout);
    // Where the summary goes to a file or a pipe, a job that failed says so on the terminal too.
    if (!whole && !isatty(STDOUT_FILENO)) fputs(head.c_str(), stderr);
    printf("  items:     %llu restored, %llu skipped, %llu failed (files, folders, links and special files)\n",
           (unsigned long long)r.succeeded, (unsigned long long)r.skipped,
           (unsigned long long)(r.failed + selection.failed.size()));
    if (notReached)
        printf("  not reached: %llu of the %llu items asked for (the job ended before them; they were not restored)\n",
               (unsigned long long)notReached, (unsigned long long)jobItems);
    else if (resultsIncomplete && withoutLine)
        printf(
            "  results:   incomplete: %llu of the %llu items asked for have no line in it (the results file could "
            "not be written whole; that says nothing of whether they were restored)\n",
            (unsigned long long)withoutLine, (unsigned long long)jobItems);
    else if (uncounted)
        printf(
            "  not reached: not known (the index-free stream was cut, and no item count of it could be read;\n"
            "               the items after the cut were not restored)\n");
    if (notAskedFor)
        printf("  not asked: %llu items read outside the source paths or mapping lines (left as they are)\n",
               (unsigned long long)notAskedFor);
    for (const auto& item : selection.notFound)
        printf("  not found: %s (no archive file of the store holds it; not restored)\n", HostPrintable(item).c_str());
    for (const auto& src : selection.emptySources)
        printf("  not found: %s (no item of the store lies under this source path; nothing restored for it)%s\n",
               HostPrintable(src).c_str(), HostSourceLevelHint(src).c_str());
    if (!selection.archivesInPart.empty() || !selection.archivesLeftOut.empty()) {
        // A store of several backups: each item from the newest archive file that holds its tree.
        auto ids = [](const std::vector<uint32_t>& v) {
            std::string text;
            for (uint32_t id : v) text += (text.empty() ? "" : ", ") + std::to_string(id);
            return text;
        };
        printf("  archives:  %s restored whole (the newest backup of its trees)\n",
               selection.archivesWhole.empty() ? "none" : ids(selection.archivesWhole).c_str());
        if (!selection.archivesInPart.empty())
            printf("  archives:  %s only for the items no newer archive file's trees hold\n",
                   ids(selection.archivesInPart).c_str());
        if (!selection.archivesLeftOut.empty())
            printf("  archives:  %s left out (newer archive files hold all its trees; --archive-id restores it)\n",
                   ids(selection.archivesLeftOut).c_str());
    }
    for (const auto& m : selection.unmatchedMappings)
        printf("  not found: mapping %s (no item of the store lies under its source path; nothing restored for it)\n",
               HostPrintable(m).c_str());
    for (const auto& p : unmetSeekSkips) {
        if (!seekDecisionsOff)
            printf("  not found: --seek-skip %s (no item the job sought has this path; nothing settled for it)\n",
                   HostPrintable(p).c_str());
        else if (!seekDestMissing.empty())
            printf(
                "  not settled: --seek-skip %s (%s, and the engine makes seek decisions only into a destination "
                "that exists then: every item was read, and nothing was settled for this path)\n",
                HostPrintable(p).c_str(), HostPrintable(seekDestMissing).c_str());
        else
            printf("  not settled: --seek-skip %s (the engine made no seek decisions in this job; the log says why)\n",
                   HostPrintable(p).c_str());
    }
    for (const auto& f : selection.leftAlone)
        printf("  left alone: %s (not an archive file the store's afiles.tab names; not read)\n",
               HostPrintable(f).c_str());
    printf("  data:      %s\n", HostDataLine(dataWritten, r.succeeded + r.skipped + r.failed, secs).c_str());
    if (g_exitRequests) printf("  engine:    asked to end the process (the destination is full or the job must end)\n");
    for (size_t i = 0; i < archiveErrors.size() && i < 5; ++i)
        printf("  archive:   %s\n", HostPrintable(archiveErrors[i]).c_str());
    if (archiveErrors.size() > 5) printf("  archive:   ... %zu more\n", archiveErrors.size() - 5);
    if (controllerLine) printf("  controller: %s\n", outcome.empty() ? "no answer from the engine" : outcome.c_str());
    if (job.revert)
        printf("  engine:    %llu items reported restored (a snapshot revert restores no items itself)\n",
               (unsigned long long)t.succeeded);
    // Where the rest of a list is: the results file, or the log where the job wrote none.
    const char* rest = r.file.empty() ? "the job wrote no results file: the log has each item's cause"
                                      : "every item's line is in the results file";
    for (const auto& f : selection.failed) printf("  failed:    %s\n", HostPrintable(f).c_str());
    for (const auto& f : r.failures) printf("  failed:    %s\n", HostPrintable(f).c_str());
    if (r.failed > r.failures.size())
        printf("  failed:    %s%llu%s (%s)\n", r.failures.empty() ? "" : "... and ",
               (unsigned long long)(r.failed - r.failures.size()), r.failures.empty() ? "" : " more", rest);
    for (const auto& n : r.notes) printf("  noted:     %s\n", HostPrintable(n).c_str());
    if (r.noted > r.notes.size())
        printf("  noted:     %s%llu%s (%s)\n", r.notes.empty() ? "" : "... and ",
               (unsigned long long)(r.noted - r.notes.size()), r.notes.empty() ? "" : " more", rest);
    for (const auto& k : r.skips) printf("  skipped:   %s\n", HostPrintable(k).c_str());
    if (r.skipped > r.skips.size())
        printf("  skipped:   %s%llu%s (%s)\n", r.skips.empty() ? "" : "... and ",
               (unsigned long long)(r.skipped - r.skips.size()), r.skips.empty() ? "" : " more", rest);
    printf("  results:   %s\n", r.file.empty() ? "(none written)" : r.file.c_str());
    if (job.logList) {
        // The engine writes the list only when it restored an item whole, and names it only when
        // the list is whole. It lists folders too: only the other names count as files.
        const std::string list = HostResultsFolder(job) + "/postgresLog_" + std::to_string(job.jobId);
        std::ifstream in(list);
        size_t names = 0;
        for (std::string line; std::getline(in, line);) {
            struct stat st;
            names += ::lstat(line.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
        }
        if (!logListError.empty())
            printf("  log list:  not written (see the reason above)\n");
        else if (in.is_open())
            printf("  log list:  %s (%zu %s restored whole)\n", list.c_str(), names, names == 1 ? "file" : "files");
        else
            printf("  log list:  none written (no file was restored whole)\n");
        if (!logListNote.empty()) printf("  noted:     %s\n", HostPrintable(logListNote).c_str());
    }
    const std::string logFile = CLogWriterInterface::logFilePath();
    printf("  log:       %s\n", logFile.empty() ? "standard error" : logFile.c_str());
    if (job.resultsDirMade)
        printf("  kept:      %s (this run's results, settings and log; remove it when no longer needed)\n",
               job.resultsDir.c_str());
    if (!whole) return 2;
    return missing ? 1 : 0;
}
