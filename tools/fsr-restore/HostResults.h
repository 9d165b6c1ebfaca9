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
    // Of the skipped: items that no source path or mapping line of the job covers.
    uint64_t notAskedFor = 0;
    // Failed and skipped items (the first kShown of each) as the summary shows them: the name,
    // the status in words and the cause, "<name> (failed) [ ... ]".
    std::vector<std::string> failures;
    std::vector<std::string> skips;
    // Restored items whose line carries a note the user must see (restored under another name, or
    // something beside them kept or left as it is), the first kShown: "<name> (restored, ...) [ ... ]".
    std::vector<std::string> notes;
    uint64_t noted = 0;
    // A distributed restore's file: it holds lines for files only, none for folders.
    bool distributed = false;
    std::string file;   // the results file read ("" when none was found)
    std::string error;  // why the file could not be read whole ("" when it was)
};

// Reads one results file: the store's own form ("<status> <line>") or the raw form
// ("<line> <status>"). False when there is no regular file at path (r is left as it was).
bool ReadHostResultsFile(const std::string& path, bool raw, HostResults* r);

// The results of the job: its store's file, else its raw file.
HostResults ReadHostResults(const HostJob& job);

// A text fit for the terminal: control bytes (escape sequences, carriage returns, ...) of archived
// names become '?', and a byte that is no part of a UTF-8 character is shown as its octal value
// ("caf\351").
std::string HostPrintable(const std::string& s);

// Bytes as people read them: "512 B", "1.5 KiB", "3.2 GiB".
std::string HostHumanBytes(double bytes);

// The summary's data figures: the bytes written, the job's time and the rates. A job shorter than
// kHostRateSeconds gives no rates (its time is mostly start-up and end, not items); an item rate
// below 10 keeps a decimal, so that a slow job does not read "0 items/s".
constexpr double kHostRateSeconds = 0.1;
std::string HostDataLine(uint64_t bytes, uint64_t items, double seconds);

// The progress line shown on a terminal of the given width (in columns; the line keeps one free so
// that it never wraps): items done of the job's total with the percentage (just the items done
// when the total is not known), the bytes and the rate, the time left, and as much of the current
// item's name as fits (its end: the end of a path says most). The time left comes from share, the
// part (0 to 1) of the archive bytes of the job's items read so far, where it is known (>= 0), else
// from the items done; it is shown once it means something: after kHostTimeLeftSeconds, with at
// least kHostTimeLeftShare of the job done.
constexpr double kHostTimeLeftSeconds = 1;
constexpr double kHostTimeLeftShare = 0.01;
std::string HostProgressLine(uint64_t done, uint64_t total, uint64_t bytes, double seconds, const std::string& current,
                             size_t width, double share = -1);
