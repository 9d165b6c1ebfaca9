// Tests that mount file systems, or that a fault could let change something above their scratch
// folder, run in a forked child inside a private mount namespace: every mount made there (and
// the tmpfs laid over the area the test plays in) goes away with the child, and nothing of it is
// seen by the rest of the machine.
#pragma once

#include <functional>
#include <string>

// Forks a child that enters a mount namespace of its own (every mount private), mounts a fresh
// tmpfs on area (an existing folder) and runs body there; the child's processes inherit the
// namespace. Answers body's exit status, kFsrNoPrivateMounts when the namespace or the tmpfs
// could not be made (not root, or refused by the machine; why says which), 100 when the child did
// not exit normally.
constexpr int kFsrNoPrivateMounts = 77;
int FsrRunInPrivateMounts(const std::string& area, const std::function<int()>& body, std::string* why = nullptr);
