// Tests that mount file systems, or that a fault could let change something above their scratch
// folder, run in a forked child inside a private mount namespace: every mount made there (and
// the tmpfs laid over the area the test plays in) goes away with the child, and nothing of it is
// seen by the rest of the machine.
#pragma once

#include <functional>
#include <string>

// Forks a child that enters a mount namespace of its own (every mount private), mounts a fresh
// tmpfs on area (an existing folder; size bounds it, "64m", where a test fills it up) and runs
// body there; the child's processes inherit the namespace. When the build folder (the test's own
// programs and the libraries they load) lies below area, as in a clone made in a temporary folder,
// it is bound back read-only at its own path over the tmpfs: the body still plays only in the
// fresh tmpfs, and a write into the build fails instead of landing there. Answers body's exit
// status, kFsrNoPrivateMounts when the namespace or the tmpfs could not be made (not root, refused
// by the machine, or a program of the test that the tmpfs would hide; why says which), 100 when
// the child did not exit normally.
constexpr int kFsrNoPrivateMounts = -1;
int FsrRunInPrivateMounts(const std::string& area, const std::function<int()>& body, std::string* why = nullptr,
                          const std::string& size = std::string());

// Inside a private mount namespace (see FsrRunInPrivateMounts): an overlay at root/ov whose layers
// are two tmpfs mounts (root/lower, root/upper), so that its files show the layers' device numbers
// with nothing mounted between them. The lower layer holds lowerDir (a relative path of folders)
// with a file "file" reading "lower"; it appears at root/ov/lowerDir. 0 when mounted, 2 when the
// set-up failed, 3 when this machine has no overlay file system.
int FsrMountTmpfsOverlay(const std::string& root, const std::string& lowerDir);
