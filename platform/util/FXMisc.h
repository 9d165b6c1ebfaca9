#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "CTqError.h"

// Hook files: a person places a file in the hook directory to hold the engine at a given point (for
// example "sync_restore.hook" at the end of a sync restore) until the file is removed.
// A hook file is honoured only when it is a regular file (not a symbolic link, FIFO, directory, ...)
// owned by root or by the effective user; any other file of that name is refused and ignored.
// Every wait is bounded.
class FXMisc {
public:
    enum EHookState { eHookAbsent = 0, eHookHonoured, eHookRefused };

    static constexpr uint32_t kDefaultHookWaitSeconds = 300;

    // The directory searched for hook files ("/tmp" unless set).
    static void SetHookDirectory(const std::string& directory);
    static std::string GetHookDirectory();
    // How often a held wait looks at the hook file again (1 s unless set; tests shorten it).
    static void SetHookPollInterval(std::chrono::milliseconds interval);

    // Examines one hook file through a descriptor opened without following links.
    static EHookState CheckHookFile(const std::string& path, std::string* reason = nullptr);

    // While an honoured hook file `name` is present in the hook directory, waits in slices, at most
    // `maxWaitSeconds` (0 means kDefaultHookWaitSeconds). Success when there is no hook file or it was
    // removed within the bound; ERROR_TIMEOUT when the bound ran out; ERROR_ACCESS_DENIED at once for a
    // refused file; ERROR_INVALID_PARAMETER for a name that is not a single file name. `jobId` names
    // the job in the error texts.
    static CTqError WaitForHookFile(const char* name, uint32_t jobId, uint32_t maxWaitSeconds);
};
