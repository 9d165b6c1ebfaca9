/*
 * Ends the process or calls a hook held in an atomic pointer, so it can be swapped while threads
 * run.
 */
#include "sys/FsrProcessExit.h"

#include <atomic>
#include <unistd.h>

namespace {
std::atomic<FsrProcessExitHook> g_exitHook{nullptr};
}

void FsrProcessExit(int status) {
    FsrProcessExitHook hook = g_exitHook.load();
    if (hook) {
        hook(status);
        return;
    }
    // _exit runs no atexit handlers and flushes no stdio buffers.
    _exit(status);
}

FsrProcessExitHook FsrSetProcessExitHook(FsrProcessExitHook hook) { return g_exitHook.exchange(hook); }
