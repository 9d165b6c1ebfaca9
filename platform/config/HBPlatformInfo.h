// Settings of the agent, read from one settings file.
//
// Settings file format (plain text, UTF-8):
//   # comment            (also lines starting with ';')
//   [Section]            a section header; names are case-sensitive
//   key=value            a setting of the current section; blanks around key and value are dropped,
//                        the value runs to the end of the line and may itself contain '='
//   =value               a setting under the empty name (the key is "")
// A key set twice in one section keeps its last value. Lines before the first header belong to no
// section and are ignored.
//
// Numbers are decimal, or hexadecimal with a "0x" prefix, with an optional sign (a negative value
// read into an unsigned word wraps as in two's complement). A value that is not a whole number
// counts as absent. Booleans accept 1/0, y/n, yes/no, true/false, on/off (any case).
//
// A section name "Tessaly/<focus>/<name>" addresses section <name> when <focus> is the object's
// focus, so calls that qualify a section by focus read and change the same settings.
//
// Identity of this machine, section [Platform]:
//   sFocus           the configuration focus (default "Instance001")
//   sClientName      this client's name (the focus client name)
//   sHostName        this machine's host name (default: gethostname)
//   sPhysicalMachine the physical machine's client name (default: sClientName)
//   nPlatformType    platform type answered by getHBPlatformType (default 0)
//   sDirigentHostName, sFleetClientDGHostName   central server host names
//   sClientOf_<host> the client name of another host name (getClientNameFromHostName)
//
// A change made by another process or by a test is seen at once: every look-up compares the file's
// identity, size and times with those of the content last read, and reads the file again when any
// differ; while the file's last change is so recent that a new one could carry the same times, its
// bytes are compared with the content read too (fileio/HbKeptFile.h). The look-ups of one step made
// within an HbLookBatch share the batch's first look: a change by another process made meanwhile is
// seen by the first look-up after the batch; a write through this class or another settings file is
// seen at once, inside a batch too.
// Writes (setString, setNumber, delRegField) replace the file atomically.
//
// A job that goes on as another user holds the settings first (holdSettings): read now, and read
// later through the descriptor opened now, as that user may not reach the file. A look-up that
// finds the file there but cannot read it answers absent, like a missing setting, and names the
// setting for takeUnreadSettings, so that the job says which default it took.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class HBPlatformInfo {
public:
    HBPlatformInfo();
    virtual ~HBPlatformInfo();

    // The settings file of the whole process; empty means no settings (every lookup is absent).
    static void setSettingsFile(const std::string& path);
    static std::string getSettingsFile();
    // Raised whenever the settings file is switched or written through this class; readers that
    // cache a derived value compare it.
    static unsigned long settingsGeneration();

    // Reads the settings file now and keeps it open until releaseSettings (or another settings
    // file): a look-up that the file's name refuses later reads it through that descriptor. True
    // when no file is set; false, with why, when the file cannot be read now.
    static bool holdSettings(std::string* why);
    static void releaseSettings();
    // The settings that look-ups could not read since the last call (the file is there but could
    // not be read, not even through a held descriptor), each once as "[section] key (why)"; the
    // look-up answered absent. A missing file is no settings, not an unreadable one.
    static std::vector<std::string> takeUnreadSettings();
    // Whether text reads as a settings file: each line blank, a comment ('#' or ';'), a section
    // ("[name]") or a setting ("key=value"). False, with the first line that is none of them
    // (numbered from 1, shown printable and short) in *why: such a line is no setting, and a file of
    // them (a missing ']', bytes of another kind of file) says nothing the job would read.
    static bool isSettingsText(const std::string& text, std::string* why);
    // The value that a look-up of key in section (no focus qualifier) would answer from a settings
    // file holding text: for a caller that has read the file already. False when absent.
    static bool settingInText(const std::string& text, const char* section, const char* key, std::string& value);

    // Numbers: answer 1 when the setting is present and numeric (out set), 0 otherwise (out untouched).
    int getNumber(const char* section, const char* key, unsigned long long* out);
    int getNumber(const char* section, const char* key, unsigned long* out);
    int getNumber(const char* section, const char* key, long long* out);
    int getNumber(const char* section, const char* key, long* out);
    // 32-bit form: goes through the 64-bit form; the word starts at 0 and takes the low 32 bits
    // only when that call answers non-zero; answers the same result.
    int getNumber(const char* section, const char* key, unsigned int* out) {
        unsigned long long word = 0;
        int rc = getNumber(section, key, &word);
        if (rc != 0) *out = static_cast<unsigned int>(word & 0xffffffffULL);
        return rc;
    }

    // Strings: answer 1 when present. The buffer form copies at most bufLen-1 bytes and always
    // terminates; out is left untouched when absent.
    int getString(const char* section, const char* key, std::string& out);
    int getString(const char* section, const char* key, char* buf, size_t bufLen);

    // Booleans: answer 1 when present and readable as a boolean.
    int getBoolean(const char* section, const char* key, bool& out);
    int getBoolean(const char* section, const char* key, bool* out) { return out ? getBoolean(section, key, *out) : 0; }

    // Writes: answer 1 on success, 0 when the file could not be written (or no file is set).
    // delRegField succeeds also when the field was not there.
    int setString(const char* section, const char* key, const char* value);
    int setNumber(const char* section, const char* key, unsigned long long value);
    int delRegField(const char* section, const char* key);

    // Focus of this object: 1 when the name is usable (not empty, no '/'), 0 otherwise (focus kept).
    int setFocus(const char* focus);
    const std::string& getFocus() const { return focus_; }

    std::string getHostName();
    std::string getClientName();
    // This physical machine's client name; empty when unknown.
    std::string getPhysicalMachine();
    // Client name of a host name: this client for our own host name, else [Platform] sClientOf_<host>.
    std::string getClientNameFromHostName(const char* hostName);
    int getHBPlatformType();
    // Central server host names into a buffer: answer 1 when found, 0 otherwise.
    int getDirigentHostName(char* buf, size_t bufLen);
    int getFleetClientDGHostName(char* buf, size_t bufLen);

    unsigned long getLastError() const { return lastError_; }

protected:
    // Section name with a focus qualifier for this object's focus removed.
    std::string resolveSection(const char* section) const;
    bool lookup(const char* section, const char* key, std::string& value);

    std::string focus_;
    unsigned long lastError_ = 0;
};
