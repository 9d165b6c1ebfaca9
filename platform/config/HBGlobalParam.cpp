/*
 * Looks parameters up in one fixed section through a fresh HBPlatformInfo per call, turning its
 * 1-for-found answer into 0-for-found.
 */
#include "config/HBGlobalParam.h"

#include "config/HBPlatformInfo.h"

namespace {
const char kSection[] = "GlobalParam";
}

int HBGlobalParam::getProperty(const char* name, std::string& value) {
    value.clear();
    if (!name || !*name) return 1;
    HBPlatformInfo info;
    return info.getString(kSection, name, value) ? 0 : 1;
}

int HBGlobalParam::getUpdateRecoverySec(unsigned int appType, std::string& value, const char* /*client*/) {
    // Type 7 tries UpdateRecoverySec_7 first; an entry that is present but empty falls through to
    // the general key.
    std::string key = "UpdateRecoverySec_" + std::to_string(appType);
    if (getProperty(key.c_str(), value) == 0 && !value.empty()) return 0;
    if (getProperty("UpdateRecoverySec", value) == 0 && !value.empty()) return 0;
    value.clear();
    return 1;
}
