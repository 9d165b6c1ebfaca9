// Global parameters of the installation, by name, from section [GlobalParam] of the settings file
// (see config/HBPlatformInfo.h for the format).
//   UpdateRecoverySec_<type>   progress interval in seconds for application type <type> (decimal)
//   UpdateRecoverySec          the same for every type without its own entry
#pragma once

#include <string>

class HBGlobalParam {
public:
    // The parameter's text; empty when absent. Answers 0 when found, non-zero when absent.
    static int getProperty(const char* name, std::string& value);
    // Progress update interval of an application type, as text. 0 when found, non-zero when absent.
    // The client argument is accepted for the caller's form and may be null.
    static int getUpdateRecoverySec(unsigned int appType, std::string& value, const char* client = nullptr);
};
