// The job's results file as the host's summary reads it: counts by status and the first lines of
// the failed and skipped items. The file is read as a stream, one line at a time, so that the host's
// memory stays the same however many items the job had.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostJob;

struct HostResults {
    static constexpr size_t kShown = 20;  // failed and skipped lines kept for the summary, each
    uint64_t succeeded = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    std::vector<std::string> failures;  // result lines of failed items (the first kShown)
    std::vector<std::string> skips;     // result lines of skipped items (the first kShown)
    std::string file;                   // the results file read ("" when none was found)
    std::string error;                  // why the file could not be read whole ("" when it was)
};

// Reads one results file: the store's own form ("<status> <line>") or the raw form
// ("<line> <status>"). False when there is no regular file at path (r is left as it was).
bool ReadHostResultsFile(const std::string& path, bool raw, HostResults* r);

// The results of the job: its store's file, else its raw file.
HostResults ReadHostResults(const HostJob& job);

// A text fit for the terminal: control bytes (escape sequences, carriage returns, ...) of archived
// names become '?'.
std::string HostPrintable(const std::string& s);
