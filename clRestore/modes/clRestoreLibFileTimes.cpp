// Two exported services of the session that no engine operation calls: the Lustre copy-tool
// switch and the times of a restored container file.
#include <errno.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "CTqError.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibContainer.h"
#include "objects/clRestoreUnixObject.h"
#include "session/clRestoreLib.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "util/FXErrorUtil.h"

// Answers a configuration question once and stamps a restored container with its recorded times.
// The switch is cached in the companion: -1 means not yet read, and a failed read is stored as 0,
// so it is not tried again. UpdateFileTimes depends on a container record that was inserted
// earlier.
bool FclRestoreModeAccessors::IsLustreCopyToolEnabled() {
    int& state = m_internal->m_lustreCopyToolState;
    if (state == -1) {
        HBPlatformInfo info;
        unsigned long long value = 0;
        state = info.getNumber("FileSystemAgent", "bEnableLustreCopyTool", &value) != 0 && value == 1 ? 1 : 0;
    }
    return state == 1;
}

CTqError FclRestore::UpdateFileTimes(const std::string& containerPath) {
    // Without a current restore object there is nothing to stamp, which counts as success.
    if (!_ro) return CTqError::Success();
    CContainerConfig record;
    CTqError err = m_internal->containerTable().Query(containerPath, record);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    struct utimbuf times;
    times.actime = static_cast<time_t>(record.GetATime());
    times.modtime = static_cast<time_t>(record.GetMTime());
    std::string mapped;
    record.GetMappedPath(mapped);
    auto* object = dynamic_cast<FsRestoreUnixObject*>(_ro);
    if (!object || object->SetFileExtentUtime(mapped, &times) < 0) {
        // errno is saved before logging, since later calls may change it. An object of another
        // type never made a system call, so EINVAL stands in for it.
        const int e = object ? errno : EINVAL;
        FSR_LOG(-1, "Error=%s while updating file times for item=%s", std::strerror(e), mapped.c_str());
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, e, "Error=%s while updating file times for item=%s",
                                       std::strerror(e), mapped.c_str());
    }
    return CTqError::Success();
}
