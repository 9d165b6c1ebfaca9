// The check of what a job reports: every item its results file names as restored must stand in the
// destination as the archive file's records give it (type, permission bits, and for a file its
// size and content, for a symbolic link its target). The records are read apart from the engine,
// the way the restore reads them; the check keeps to the items whose outcome the records alone
// decide and leaves out the rest (see FuzzExpectedItems). A restored item that differs aborts the
// run, so a false success is a finding as a crash is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FuzzStreamJob.h"

struct FuzzExpectedItem {
    uint64_t type = 0;   // the archive's file type (RKM_*)
    uint64_t perms = 0;  // permission bits (07777)
    // A file's content as runs: bytes, or a run of zeros (a hole) where the bytes are empty.
    std::vector<std::pair<std::string, uint64_t>> runs;
    uint64_t size = 0;   // bytes the data and hole records give
    std::string target;  // a symbolic link's
    // false: the records broke off before the item's end (the stream ended or was damaged inside
    // it, a bad end or another item came first), so no report may call it restored.
    bool whole = true;
};

// What the records of the archive file at path, read from offset from (the first record, or where
// a seek starts) up to its first damaged record, say each item is, by name below the destination;
// an item whose end never came is held to failing (except folders and hard-link members).
// Left out, as their outcome is not the records' alone: items whose name is not a plain one (only
// letters, digits, '.', '_', '-' and single slashes, no "." or ".." part) or is given by anything
// else in the stream too (another header, a pre-header, a link name, an ancestor that is not a
// folder, a descendant of a file); items after a pre-header or a long-path record, stubs, items
// with flags, foreign names, option headers or other records inside them; members of a hard-link
// group (the names of one inode, which are linked to the first one restored) unless every member
// is held to the same content and mode; types other than file, folder, link and FIFO; and every
// item of a stream with records that bring names or content from elsewhere (extents,
// single-instance links, index headers).
std::map<std::string, FuzzExpectedItem> FuzzExpectedItems(const std::string& path, uint64_t from);

// The same for an interleaved stream: the records of the chunk files in turn, dealt out by the
// archive file their buffer headers name (members; those of endedFirst end in the first chunk).
// Nothing is expected where a chunk is damaged or cut inside a record, where a record names another
// archive file or comes after its archive file's end, and no item is held to anything once a
// pre-header comes in any member.
std::map<std::string, FuzzExpectedItem> FuzzExpectedInterleavedItems(const std::vector<std::string>& chunks,
                                                                     const std::vector<uint32_t>& members,
                                                                     const std::vector<uint32_t>& endedFirst);

// Reads the results file of the job and checks each item reported restored that expected holds
// against what stands at its name in the destination; aborts the run at the first that differs,
// naming the target, the item, what was expected and what was found. root: the folder the
// records' names are placed below (empty: the destination itself; an engine may place them in a
// job folder of it).
void FuzzCheckReportedItems(const char* target, const FuzzJobFolders& s, const ControllerScript& script,
                            const std::map<std::string, FuzzExpectedItem>& expected,
                            const std::string& root = std::string());
