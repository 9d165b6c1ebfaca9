/*
 * Parses one mapping line by cutting it at the last quote-comma-quote into source and destination,
 * then taking an optional range off the destination's tail. Paths are stored only once both pass
 * their checks, but the offsets may already be set when a line is refused.
 */
#include "factory/clRestoreMappingLine.h"

#include <cstdlib>

FsrMappingLineKind FsrParseMappingLine(std::string line, FsrMappingLine* out, std::string* why) {
    *out = FsrMappingLine();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return FsrMappingLineKind::Blank;
    const size_t sep = line.rfind("\",\"");
    if (line[0] != '"' || sep == std::string::npos || sep == 0) {
        *why = "it is not \"source\",\"destination\" (each path in double quotes, a comma between them)";
        return FsrMappingLineKind::Bad;
    }
    // For "/a","/b",5,9 the separator is at 3, which gives the source /a and the rest /b",5,9. The
    // quote and comma at 2 of that rest then split off 5,9, so start is 5 and end is 9.
    std::string s = line.substr(1, sep - 1);
    std::string d = line.substr(sep + 3);
    const size_t qc = d.rfind("\",");
    if (qc != std::string::npos) {
        const std::string range = d.substr(qc + 2);
        d.erase(qc);
        const size_t comma = range.find(',');
        if (comma == std::string::npos) {
            out->start = atoll(range.c_str());
        } else {
            out->start = atoll(range.substr(0, comma).c_str());
            out->end = atoll(range.substr(comma + 1).c_str());
            // An end ahead of the start: to the end of the file.
            if (out->end < out->start) out->end = -1;
        }
    }
    if (!d.empty() && d.back() == '"') d.pop_back();
    // A source of just "/" becomes empty here and is refused below, whereas a destination of "/"
    // is kept.
    if (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    if (s.empty()) {
        *why = "its source path is empty";
        return FsrMappingLineKind::Bad;
    }
    if (s[0] != '/') {
        *why = "its source path " + s + " is not absolute";
        return FsrMappingLineKind::Bad;
    }
    if (!d.empty() && d[0] != '/') {
        *why = "its destination " + d + " is not absolute";
        return FsrMappingLineKind::Bad;
    }
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    out->source = s;
    out->destination = d;
    return FsrMappingLineKind::Mapping;
}
