// Helpers for tests whose steps must not touch the test program's own process: user-id switches
// and once-per-process settings stay in a forked child.
#pragma once

#include <functional>

// Runs body in a forked child and answers its exit status: 0 when every check there passed, 100
// when the child did not exit normally.
int FsrRunInChild(const std::function<int()>& body);

// Switches this (forked) process to the unprivileged user and group 65534 through the one id-change
// call, dropping root's supplementary groups; answers that call's result.
int FsrBecomeNobody();
