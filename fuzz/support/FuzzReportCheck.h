// The check of what a job leaves: every name the archive's records decide must, after the job,
// hold what stood there before it or the whole archived item (type, permission bits, owner and
// group, modification and access times, extended attributes and ACLs, for a file its size and
// content, for a symbolic link its target), whatever its results line says, but that a name whose
// line says the item's ACLs or extended attributes could not be set may hold the item without
// them, its modification time the archived one where the destination refuses them for good (it
// keeps no such attribute, or refuses it to root) and a second early where the refusal may pass (the
// engine's rule, asked of the destination again on a node of the item's type); a name the results
// file reports restored must hold
// the whole archived item; an item whose end never came must not be reported restored nor left at
// its name; the names of one hard-link group must be one inode
// and no name may share an inode with another item; and where the job's overwrite rule keeps what
// stands at a name, it must stay as it was. The records are read apart from the engine, the way
// the restore reads them; the check keeps to the items whose outcome the records alone decide and
// leaves out the rest (see FuzzExpectedItems), but that a report may name restored only a name the
// stream gives (or a folder above one), and a job must make, or report, every name it is to make.
// A name that breaks a rule aborts the run, so a false success is a finding as a crash is.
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
    // Why the item cannot be restored whole although its end came ("": not so).
    std::string broken;
    // Owner and group (compared where they are ids chown takes), and the header's times (compared
    // where a file system holds them as given).
    uint64_t uid = 0, gid = 0;
    uint64_t mtime = 0, ctime = 0, atime = 0;
    // The extended attributes (name, value) and ACL entries the item's optional header carries;
    // an ACL as sorted {tag, permission, id} words, empty when none is set.
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::vector<uint64_t> accessAcl, defaultAcl;
    // The optional header's blob as it came (its prefix off): what a refusal is asked of again.
    std::string attributeBlob;
    // The item's hard-link group ("" for an item of its own): every name of a group is one inode.
    std::string group;
    // false: a name the stream gives whose outcome the records alone do not decide (the rest of
    // this says nothing); a report may name it restored, unlike a name the stream never gives.
    bool held = true;
};

// What the records of the archive file at path, read from offset from (the first record, or where
// a seek starts) up to its first damaged record, say each item is, by name below the destination;
// an item whose end never came is held to failing (except folders and hard-link members).
// A hard-link group as the archive writer makes it (a carrier item under the carrier folder's
// name, followed by the names of the group) gives each of its names; a group given as items of
// one inode number each, each name where every member brings the same. A pre-header group (a
// pre-header marking a group's first member, that item, then pre-headers of its later members)
// gives the item's name and each later member's, one inode with the item's content.
// A macOS file (one name, no holes) holds its stream's data fork, the bytes before the header's
// offset (the rest goes to its companion, which is not modelled).
// A file of a Windows client (a Windows source operating system, one name) holds the data stream of
// the Windows backup stream its data records bring, owned by root with permission bits 0700 (its
// special bits kept); a stream that breaks the format fails it, and it must leave its name as it
// was; one with holes or an optional header is left out.
// A plain file (one name) whose data and holes come short of its header's size is not whole: it
// must be failed, and leave its name as it was.
// Left out, as their outcome is not the records' alone: items whose name is not a plain one
// (printable characters but backslash, single slashes, no "." or ".." part) or is given
// by anything else in the stream too (another header, a pre-header, a link name, an ancestor that
// is not a folder, a descendant of a file); items after a pre-header (but a group's first item) or
// a long-path record, stubs, items with flags, foreign names, or other records inside them; types other than file,
// folder, link and FIFO; and every item of a stream with records that bring names or content from elsewhere (extents,
// single-instance links, index headers).
// byArchiveFile: the engine hands each record to the item open in the archive file its buffer
// header names (the index-free engines), so each archive file's records are read as a stream of
// their own.
std::map<std::string, FuzzExpectedItem> FuzzExpectedItems(const std::string& path, uint64_t from,
                                                          bool byArchiveFile = false);

// The same for an interleaved stream: the records of the chunk files in turn, dealt out by the
// archive file their buffer headers name (members; those of endedFirst end in the first chunk).
// Nothing is expected where a chunk is damaged or cut inside a record, where a record names another
// archive file or comes after its archive file's end, and no item is held to anything once a
// pre-header comes in any member.
std::map<std::string, FuzzExpectedItem> FuzzExpectedInterleavedItems(const std::vector<std::string>& chunks,
                                                                     const std::vector<uint32_t>& members,
                                                                     const std::vector<uint32_t>& endedFirst);

// A database backup piece (an archive file whose data come without a file header) as an
// application-free engine restores it under a name of its own: the file name, holding the data and
// hole records that follow the archive file's announcement (PL_FS_OPEN_AFILE of archive file id) up
// to the piece's end, owned by uid:gid with mode 0755 (times are the restore's). Only a piece of
// that plain shape is held to anything (a piece whose end never came to failing).
std::map<std::string, FuzzExpectedItem> FuzzExpectedPiece(const std::string& path, uint32_t id, const std::string& name,
                                                          uint64_t uid, uint64_t gid);

// What stands at each expected name below base (the destination, or the engine's folder in it):
// nothing, or a print of the item (type, mode, owner, size, content, target, modification time,
// extended attributes) and its modification and change times, which the overwrite rules weigh.
struct FuzzNameState {
    bool there = false;
    std::string print;
    int64_t mtime = 0, ctime = 0;
};
std::map<std::string, FuzzNameState> FuzzNameStates(const std::map<std::string, FuzzExpectedItem>& expected,
                                                    const std::string& base);

// The overwrite rule a job ran under, for what it must keep: keepAll (never overwrite),
// onlyExisting (restore only the items that are there), keepUnlessNewer (replace only where the
// archived item is newer, the default without unconditional overwrite), keepNonStubs (replace
// only HSM stubs). mayEndEarly: the controller's messages may stop the job or end its reading, so
// an item it never reached has no results line.
struct FuzzOverwriteRule {
    bool keepAll = false, onlyExisting = false, keepUnlessNewer = false, keepNonStubs = false;
    bool mayEndEarly = false;
};

// Reads the results file of the job (each line's name read as the engine writes it, blanks and
// all) and checks every expected name as above; aborts the run at
// the first that breaks a rule, naming the target, the name, what was expected and what was found.
// root: the folder the records' names are placed below (empty: the destination itself; an engine
// may place them in a job folder of it). sourcePath: the one source path the job asked for (an
// archived name); a name outside it (not at or below it) must be neither made nor reported
// restored, and its line must say it was not asked for; a folder above it is made for the items
// below. before: what stood at the names before the job (null: a
// fresh destination, nothing).
void FuzzCheckReportedItems(const char* target, const FuzzJobFolders& s, const ControllerScript& script,
                            const std::map<std::string, FuzzExpectedItem>& expected,
                            const std::string& root = std::string(),
                            const std::map<std::string, FuzzNameState>* before = nullptr,
                            const FuzzOverwriteRule& rule = FuzzOverwriteRule(), const std::string& sourcePath = "/");

// The source path a job asks for, chosen by a byte of its input: "/" for 0, else one of the names
// the stream gives (the expected names, in order), so that the job's one scope decision meets
// names inside, outside and above what it asked for, and names that only begin as it does.
std::string FuzzChosenSourcePath(const std::map<std::string, FuzzExpectedItem>& expected, uint8_t choice);
