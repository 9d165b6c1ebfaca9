// Replacing a whole folder for the path-safety layer, all or nothing (clRestorePathSafetyRemove.cpp).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

// The start of the names a folder being replaced is moved aside to, in its own parent folder.
constexpr const char kFsrReplacedPrefix[] = ".fsr-replaced.";
// What the name of a folder's part that could not be removed ends with (or this, a dot and a number).
constexpr const char kFsrNotRemovedMark[] = ".fsr-not-removed";
// The start of every staged name, of either form (clRestorePathSafety.cpp).
constexpr const char kFsrStagedPrefix[] = ".fsr-staged.";

// Replaces the folder at leaf under dirFd by what makeNew makes at leaf (makeNew answers 0, or -1
// with errno): the folder is first moved aside in its parent, whole, under a name made from leaf
// (the same in every run, FsrRecoverReplacedFolder); when makeNew fails it is put back. Only then
// is the tree removed, through the descriptor opened when it was checked (never by its aside name
// looked up again); what cannot be removed of it is kept under the name
// "<leaf>.fsr-not-removed" (or that name and a number), given in keptAs. Nothing of another file
// system is touched (EXDEV before anything moves), nothing is followed. 0 done, 1 done with a part
// of the folder kept (keptAs), -1 with errno when nothing was replaced (keptAs names the folder when
// it could not be put back). Where the file system cannot move the folder (EXDEV from the rename:
// a folder of an overlay's lower layer), it is removed whole in place first; then a failed makeNew
// leaves it gone, never half. With checked given, only the folder checked looked at (device and
// inode) is replaced; anything else at leaf fails it with ESTALE before anything moves.
int FsrReplaceFolderAt(int dirFd, const char* leaf, const std::function<int()>& makeNew, std::string* keptAs,
                       const struct stat* checked = nullptr);

// What a job that ended between moving a folder aside for leaf and removing it left in dirFd: 0
// nothing; 1 the folder was there and nothing had taken leaf, so it is back at leaf; 2 the folder
// is there but leaf is taken (the new item was made), so it stays where it is; found names it
// (aside name) and foundSt (when given) what it is. Only a folder that nobody but root or the
// agent's user could have put at the aside name is taken for one a job left; 3 when there is only
// a folder that others could have put there (its owner, or others may write dirFd): it is left as
// it is, found names it, for the item to name it (FsrNameKeptLeftover). -1 with errno when it
// could not be looked at.
int FsrRecoverReplacedFolder(int dirFd, const char* leaf, std::string& found, struct stat* foundSt = nullptr);

class FsrObjectJob;
// Names what the job found beside the item at itemPath, at a name of the engine's own, and leaves as
// it is because it cannot be told for an earlier job's (what: what it is and which name; leftover:
// its path): in the log at once, and on the item's line whatever its result (job may be null: the
// log only). The one way such a leftover is named.
// why: why it stays, when not because others could have put it there.
void FsrNameKeptLeftover(FsrObjectJob* job, const std::string& itemPath, const std::string& leftover,
                         const std::string& what, const std::string& why = std::string());

// What a killed job left at the staged name made from the name at path (its folder held open as
// dirFd: an item's name, a further name of it, or a file the engine writes for it) goes where only
// a job could have left it (FsrSettleStagedNode, linkOf as there); anything else there stays and is
// named on the line of the item at itemPath (FsrNameKeptLeftover). Every placement settles its
// name through this first, whether or not the job then writes there; folder: path is a folder's,
// staged under a name of its own kind (HbSettleStagedFolder). Answers the path of what stays, else "".
std::string FsrSettleLeftover(FsrObjectJob* job, int dirFd, const std::string& path, const std::string& itemPath,
                              const struct stat* linkOf = nullptr, bool folder = false);
