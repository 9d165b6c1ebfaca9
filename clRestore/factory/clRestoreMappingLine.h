// One line of a mapping file: "source","destination" with an optional start and end offset
// ("source","destination",start[,end]). The engine's mapping table and the host's check of the file
// before a job read the lines through this one function, so both take and refuse the same lines.
#pragma once

#include <string>

struct FsrMappingLine {
    std::string source;       // absolute, without a trailing '/'
    std::string destination;  // absolute, or empty: the source path is not restored
    long long start = -1;     // -1: from the beginning
    long long end = -1;       // -1: to the end of the file
};

enum class FsrMappingLineKind {
    Mapping,  // *out holds the line's mapping
    Blank,    // nothing on the line
    Bad,      // the line cannot be read; *why says why
};

FsrMappingLineKind FsrParseMappingLine(std::string line, FsrMappingLine* out, std::string* why);
