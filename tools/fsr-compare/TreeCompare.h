// Compares a restored tree with its source, item by item.
//
// Both trees are walked without following symbolic links. For every relative path found in either
// tree the comparer checks, unless that aspect is skipped:
//   presence   the item is in both trees
//   type       file type (regular, directory, link, character or block device, FIFO, socket)
//   mode       permission bits with set-id and sticky bits (not for symbolic links)
//   owner      user and group ids
//   content    size and bytes of regular files
//   blocks     the restored file allocates no more blocks than the source (sparseness)
//   mtime      modification time, to the second (not of symbolic links)
//   atime      access time, to the second (not of symbolic links)
//   linktime   modification and access times of symbolic links
//   link       target of a symbolic link
//   rdev       device number of a device node
//   hardlinks  names sharing one file in the source share one file in the restored tree, and no
//              other name of the restored tree shares it
//   acl        access and default ACLs (when built with libacl)
//   xattr      extended attributes, names and values (the ACL attributes too when built without
//              libacl)
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct TreeDifference {
    std::string path;    // relative to the tree roots; "." is the root itself
    std::string aspect;  // one of the aspects above
    std::string source;  // what the source has ("" when it does not apply)
    std::string restored;
};

struct TreeCompareOptions {
    std::set<std::string> skip;     // aspects not compared
    std::vector<std::string> only;  // when not empty: compare only these relative paths and below
};

struct TreeCompareResult {
    uint64_t items = 0;  // relative paths looked at
    std::vector<TreeDifference> differences;
    std::string error;  // a tree could not be read; the comparison is then incomplete
};

// Compares the tree restored at `restored` with the source at `source`.
TreeCompareResult CompareTrees(const std::string& source, const std::string& restored,
                               const TreeCompareOptions& options);

// The names of every aspect, for argument checking.
const std::set<std::string>& TreeCompareAspects();

// A path made printable: control characters and backslashes written as C escapes.
std::string PrintablePath(const std::string& path);
