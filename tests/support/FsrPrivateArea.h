// For tests that could change something above their scratch folder (an in-place restore writes at
// absolute paths; a fault could reach the folders above them or another user's files): the test's
// steps run in a forked child with a private mount namespace and a fresh tmpfs over the area it
// plays in, so nothing they or the engine do there outlives the child or is seen outside it.
#pragma once

#include <functional>
#include <string>

// Runs body in a forked child inside its own mount namespace (every mount private) with a tmpfs
// mounted on area (an existing folder); the programs the body starts share that view. Answers the
// body's result (0 when its checks passed), 100 when the child did not exit normally, 101 when the
// namespace or the tmpfs could not be set up (root only).
int FsrRunInPrivateArea(const std::string& area, const std::function<int()>& body);
