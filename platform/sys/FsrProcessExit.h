// The one way the engine ends the whole process (a full destination disk, the end of a session
// that was told to exit). Tests install a hook that records the call instead of exiting; with a
// hook installed FsrProcessExit() returns, so callers must be ready to go on (end their thread).
#pragma once

typedef void (*FsrProcessExitHook)(int status);

// Ends the process at once with _exit(status), or calls the installed hook.
void FsrProcessExit(int status);

// Installs a hook (null restores the real exit); answers the previous hook.
FsrProcessExitHook FsrSetProcessExitHook(FsrProcessExitHook hook);
