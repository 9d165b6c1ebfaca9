/*
 * Decides whether an outside name may become one path component, giving the first reason that
 * applies; AFNameFromField cuts the name out of a fixed field and passes it to the same check.
 */
#include "sdmrestore/AFNameCheck.h"

#include <cstring>

#include "objects/clRestorePathSafety.h"

bool AFIsValidNameComponent(const std::string& name, std::string* why) {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (name.empty()) return refuse("empty name");
    if (name.size() > AF_NAME_COMPONENT_MAX) return refuse("name longer than 255 bytes");
    if (name == "." || name == "..") return refuse("name is a dot folder");
    // What stands at such a name, the placement of a later piece takes for a killed job's own.
    if (!FsrEngineNameIn(name).empty()) return refuse("a name the restore makes for its own work");
    // Read as unsigned because bytes from 0x80 up could be negative as plain char and be refused
    // as control characters.
    for (unsigned char c : name) {
        if (c == '/') return refuse("name holds a slash");
        if (c < 0x20 || c == 0x7f) return refuse("name holds a control character");
    }
    return true;
}

bool AFNameFromField(const char* field, size_t fieldLen, std::string& out, std::string* why) {
    // strnlen stops at the field's end when there is no NUL. A null field becomes an empty name,
    // which is then refused.
    out.assign(field ? field : "", field ? strnlen(field, fieldLen) : 0);
    return AFIsValidNameComponent(out, why);
}
