// A restore job of whole archive files for the fuzz targets that feed a session its buffers: the
// scratch folders (a store, the run folder with the destination, a second watched folder outside
// the run folder), a fresh start for every input, the job itself driven by the controller stand-in
// as the host program drives it, and the watch on everything the job must not touch. Anything
// created, changed or removed beside the destination or outside the run folder aborts the run,
// as does a job that does not end or one that asks to end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "net/ScriptedController.h"

class FclRestore;

struct FuzzJobFolders {
    std::string root, state, store, run, dest, outside;
};

// The folders and the job's settings, made on first use (with settingsExtra added to the settings
// then); the engine's clock runs fast and its requests to end the process are counted.
const FuzzJobFolders& FuzzJobScratch(const std::string& settingsExtra = std::string());

// A fresh destination (the sentinels beside it are planted once: every job is checked to leave
// them as they were), empty results and job folders, and the once-per-process flags of the engine
// set back, so that no input depends on the ones before it. An input of fewer than
// kFuzzSmallInput bytes gets one small-file writer (its path runs without three threads started
// and joined per archive file), a larger one the engine's own number.
constexpr size_t kFuzzSmallInput = 4096;
void FuzzFreshRun(const FuzzJobFolders& s, size_t inputSize = 0);

// Writes the bytes as the records of archive file id (format without checksums) with an empty
// item index; false when it cannot. Bytes that begin with the archive file's magic are a whole
// archive file instead (FuzzIsWholeArchiveFile), written as they stand.
bool FuzzWriteArchiveFile(const FuzzJobFolders& s, uint32_t id, const uint8_t* data, size_t size);

// Whether the bytes are a whole archive file (they begin with its magic): its file header and its
// records' checksums are then written as they stand, damaged or not, so that the reader's checks
// of both meet what an input gives them; the form below does not apply to them.
bool FuzzIsWholeArchiveFile(const uint8_t* data, size_t size);

// How an input's records are written: in the current format, each with its checksum (made here,
// so that the checked reader takes them), and behind a padding record of paddingBytes.
struct FuzzArchiveForm {
    bool checked = false;
    size_t paddingBytes = 0;
};
bool FuzzWriteArchiveFileAs(const FuzzJobFolders& s, uint32_t id, const uint8_t* data, size_t size,
                            const FuzzArchiveForm& form);

// A job of a script made from FuzzJobScript (a job id of its own, out of place into the
// destination); the caller adds the archive files and the application type. The input chooses
// how holes are restored by its last byte: bit 0 clear asks for sparse files, set leaves the
// option off, so that holes are written as zeros as the host program does by default.
ControllerScript FuzzJobScript(const FuzzJobFolders& s, const uint8_t* data, size_t size);
// Whether an input asks for sparse files (see FuzzJobScript).
bool FuzzInputAsksSparse(const uint8_t* data, size_t size);

// Runs the job with the session (finalized here, then let go with release before the connection
// closes) and checks, for the target named in the texts, that it ended in time, asked nothing of
// the process and changed nothing beside its destination or outside the run folder.
void FuzzRunWatchedJob(const char* target, const FuzzJobFolders& s, const ControllerScript& script, FclRestore* session,
                       const std::function<void()>& release);
