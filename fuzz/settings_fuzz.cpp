// The agent's settings file on its own: the input is the file; every kind of look-up and a write
// through it must hold whatever the file says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "config/HBPlatformInfo.h"

// Writes the input to a scratch file, points HBPlatformInfo at it through a static setter, then
// runs look-ups, a write and a delete on one object, checking no results itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchRoot() + "/settings";
    if (!FuzzWriteFile(path, data, size)) return 0;
    HBPlatformInfo::setSettingsFile(path);
    HBPlatformInfo info;
    static const char* const kSections[] = {"FileSystemAgent", "Platform", "GlobalParam", "A", ""};
    static const char* const kKeys[] = {"nRestoreSockets", "sClientName", "UpdateRecoverySec", "k", ""};
    // Five sections by five keys give 25 pairs, each read six ways whatever type its value has.
    for (const char* section : kSections) {
        for (const char* key : kKeys) {
            unsigned long long u = 0;
            long long s = 0;
            unsigned int w = 0;
            std::string text;
            char small[8];
            bool b = false;
            info.getNumber(section, key, &u);
            info.getNumber(section, key, &s);
            info.getNumber(section, key, &w);
            info.getString(section, key, text);
            // Eight bytes leave room for seven characters and a terminator, so longer values meet
            // the size limit.
            info.getString(section, key, small, sizeof small);
            info.getBoolean(section, key, b);
        }
    }
    info.getClientName();
    info.getHostName();
    info.getPhysicalMachine();
    info.getClientNameFromHostName("host");
    info.setFocus("Instance002");
    // Changes come after the look-ups, which therefore read the input as it was written.
    info.setString("FileSystemAgent", "written", "value");
    info.delRegField("A", "k");
    HBPlatformInfo::setSettingsFile("");
    return 0;
}
