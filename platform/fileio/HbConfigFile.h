// Files and folders that the agent uses by a name it was given (settings, tables, the mapping,
// password and key files, metadata and record folders, temporary folders), as opposed to the
// archived names that the path-safety layer resolves beneath a destination.
//
// Reading: a file read by name is opened without blocking and used only when it is a regular file:
// a FIFO at such a name would block the reader for ever, a device would feed it without end.
//
// Writing: a configured path is treated like an archived name. It is walked from "/" one component
// at a time without following links, and every folder on the way must be trusted: owned by root or
// this process's effective user and writable by neither group nor others. A sticky folder that
// others may write (such as /tmp) is allowed on the way, because nobody else can move what is ours
// in it: an entry below it must then be owned by root or the effective user. A symbolic link on
// the way is followed only where it sits in a trusted folder (and, in a sticky one, is ours). The
// final component is never followed.
#pragma once

#include <sys/types.h>

#include <string>

// Opens path read-only without blocking (and, with noFollow, without following a final symbolic
// link), checks through the descriptor that it is a regular file and makes the descriptor blocking
// again. Answers the descriptor (close-on-exec), or -1 with errno (EINVAL: not a regular file,
// ELOOP: a symbolic link and noFollow).
int HbOpenRegularForRead(const std::string& path, bool noFollow = false);

// Reads the whole file open at fd, from its start, into out, straight into the string (a large
// buffer on the stack costs a thread a page fault or two far below its frames); sizeHint (the size
// last seen, or 0) sizes the first read. At most maxBytes (EFBIG beyond). False with errno.
bool HbReadWholeFd(int fd, size_t sizeHint, size_t maxBytes, std::string& out);

// Reads the whole regular file at path (opened as HbOpenRegularForRead does) into out; at most
// maxBytes (EFBIG beyond). False with errno; *why (when given) says what was wrong in words.
bool HbReadRegularFile(const std::string& path, std::string& out, bool noFollow = false, std::string* why = nullptr,
                       size_t maxBytes = size_t(64) << 20);

// Why a folder (shown as given, st its fstat) is not one that only root or this process's user can
// change, and what would be used instead: "folder [<shown>] belongs to uid N ..." or "... may be
// written by any user" or "... by the members of group <name> (gid N)", with its mode.
std::string HbUntrustedFolderText(const std::string& shown, const struct stat& st);

// Opens the folder dir (absolute) through trusted folders only; dir itself must be trusted too.
// With create, missing folders are made with mode (and then checked like the others). Answers an
// O_RDONLY | O_DIRECTORY descriptor (close-on-exec), or -1 with errno and the cause in *why.
int HbOpenTrustedFolder(const std::string& dir, bool create, mode_t mode, std::string* why);

// Opens the folder dir as HbOpenTrustedFolder does (making nothing), where dir itself may also be a
// sticky folder that others may write (/tmp): for a caller that touches there only what it made
// itself and checks so (by device, inode and owner), which nobody else can move or remove there.
int HbOpenTrustedHolder(const std::string& dir, std::string* why);

// Opens the final component of path in its trusted folder (see HbOpenTrustedFolder; created
// folders with 0700 when createFolders) with flags | O_NOFOLLOW, without blocking. The file must be a
// regular file owned by root or the effective user with a single link; O_TRUNC takes effect only
// after those checks. Answers a blocking descriptor (close-on-exec), or -1 with errno and the cause
// in *why.
int HbOpenTrustedFile(const std::string& path, int flags, mode_t mode, std::string* why, bool createFolders = false);

// Like HbOpenTrustedFile, for the final component name in the folder open on dirFd (one component,
// no '/').
int HbOpenTrustedFileAt(int dirFd, const std::string& name, int flags, mode_t mode, std::string* why);

// Opens a file the configuration names, to read it (a settings, mapping, password, key or table
// file): its folders are walked as HbOpenTrustedFolder walks them (the folder that holds it may be
// a sticky one), a symbolic link at its own name is followed the same way, and every link followed
// is judged by the rule for links (HbLinkMayBeFollowed) against the file it leads to. The file must
// be a regular file owned by root or the effective user that neither group nor others may write:
// whoever could change it would steer this process. Opened without blocking. Answers a blocking
// read-only descriptor (close-on-exec), or -1 with errno and *why saying what is wrong (a refused
// link as such, never as a missing file).
int HbOpenConfiguredFile(const std::string& path, std::string* why);

// Reads the whole file HbOpenConfiguredFile opens into out; at most maxBytes (EFBIG beyond).
bool HbReadConfiguredFile(const std::string& path, std::string& out, std::string* why,
                          size_t maxBytes = size_t(64) << 20);
