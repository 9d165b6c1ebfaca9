// Helpers shared by the source files of FsRestoreUnixObject and its subclasses (not part of its interface).
#pragma once

#include <string>

// Marker and hook files are honoured only as regular files owned by root or the effective user.
bool FsrMarkerFilePresent(const char* path);

// The path without its last segment ("/" when nothing is left); a trailing '/' is dropped from a
// result of two characters or more.
std::string FsrParentPath(const std::string& path);

// The process-wide macOS debug switch, probed once.
bool FsrDebugAppleDouble();

// Switches the effective ids back to the ones the process started with; 0 when done (as
// FsrChangeIds answers).
int FsrSwitchToOriginalUser();
