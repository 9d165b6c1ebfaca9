// The job the host program runs: what the command line asked for, and how it turns into the
// controller's script, the job's task options and the settings the session reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/ScriptedController.h"

enum class OverwritePolicy {
    Newer,     // replace an existing item only when the archived copy is newer (the engine's default)
    Always,    // replace existing items unconditionally
    Never,     // leave existing items as they are
    Existing,  // restore only items that already exist, replacing them
    Stubs,     // replace only existing files that are HSM stubs, making them whole
};

struct HostJob {
    std::string store;                                      // archive store directory
    std::vector<uint32_t> archiveIds;                       // empty: every archive file of the store
    std::string dest;                                       // empty: in place (only with inPlace)
    bool inPlace = false;                                   // --in-place: the user chose to restore in place
    std::vector<std::pair<std::string, uint64_t>> sources;  // path, strip level
    uint64_t defaultStrip = 0;
    std::string mapFile;
    OverwritePolicy overwrite = OverwritePolicy::Newer;
    std::vector<std::string> items;  // selected items (sent as seeks); empty: everything
    // The form the controller names the items in (--seek-form), and the items a seek-decision
    // object settles without reading them, each with the code it records (--seek-skip; empty: the
    // engine's own object, which decides nothing).
    ControllerSeekForm seekForm = ControllerSeekForm::Offset;
    std::vector<std::pair<std::string, int>> seekSkips;
    std::string settingsFile;  // the user's settings (copied, never changed)
    std::string resultsDir;
    bool resultsDirMade = false;  // made in the temporary folder because none was given
    // PrepareHostJob refused an argument the user gave (exit 3, as for any wrong argument).
    bool argumentRefused = false;
    std::string logDir;
    bool sparse = false;
    bool aclOnly = false;  // restore ACLs, owners, modes and times only, no file data
    // The index cache database: the job's one source path is the cache database's moniker, and each
    // item goes where the real path of its index metadata says (out of place only).
    bool cacheDb = false;
    bool restartInfo = false;  // keep the job's restart-info file in the agent folder
    long long jobId = 0;
    int timeoutSec = 86400;  // longest wait for one answer of the session
    bool progress = true;
    // Index-free: the store's interleaved stream, played by its plan (pipeline/ArchiveInterleave.h)
    // through the index-free engine.
    bool indexFree = false;
    // Application-free: every archive file of the store read whole through the engine the engine
    // factory picks for the application type; dbUser is the database user of the restore task.
    bool appFree = false;
    std::string dbUser;
    // Restore modes.
    uint64_t appType = 29;     // application type of the init data (29: file system)
    std::string sourceClient;  // client the data was backed up from (default: this client)
    std::string initOptions;   // option keyword string of the init data
    std::vector<std::pair<uint32_t, std::string>> taskOptions;  // restore-task options by id
    bool revert = false;                                        // the task asks for a snapshot revert
    bool snapRestore = false;   // the data comes from a disk snapshot backup (a file-level snap restore)
    bool logList = false;       // a PostgreSQL log restore: list the log files restored whole
    std::string moverHost;      // data-mover host name given to the session
    uint64_t destInstance = 0;  // restore task's destination instance
    long long toTime = 0;       // restore task's point in time (0: now)
    // Share auto-mount: the source paths are on shares, the mount options (read from a file, so
    // that credentials stay off the command line), and the settings that name the programs.
    bool shareSource = false;
    std::string mountOptions;
    std::string mountProgram, umountProgram, mountFolder;
    std::string syncTable;    // sync job table (the job is a sync restore when it lists the job id)
    std::string syncLockDir;  // folder of the sync lock file
    // Restore as another user: its name and the file holding its enciphered password.
    std::string restoreAsUser;
    std::string passwordFile;
    // What PrepareHostJob made (folders and files, known by device and inode), in the order made.
    struct Made {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        bool folder = false;
    };
    std::vector<Made> made;
};

// Parses the command line; false with a message in *why (also for --help, with *why empty).
bool ParseHostArguments(int argc, char** argv, HostJob* job, std::string* why);
std::string HostUsage();
// Said of a source path that matches nothing and holds a ':': the text after it was no strip level
// (a whole number), so the whole --source was taken as the path. Empty for a path without ':'.
std::string HostSourceLevelHint(const std::string& path);

// Makes the results, log and job folders and the job's own settings file (a copy of the user's
// with the folders filled in) and task file. False with a message.
// The task file holds the share mount options (credentials too): ForgetHostSecrets removes it.
bool PrepareHostJob(HostJob* job, std::string* settingsPath, std::string* clientName, std::string* why);
void ForgetHostSecrets(HostJob* job);
// A job refused before it starts leaves its results and log folders as it found them: what
// PrepareHostJob made is removed again, newest first, each only while its name still holds it
// (a folder only when empty).
void UndoHostJobPreparation(HostJob* job);

// What the job asked for that the script cannot seek: selected items that no item index of the
// store holds, and source paths that no item lies under.
struct HostSelection {
    std::vector<std::string> notFound;
    std::vector<std::string> emptySources;
    // Files of the store that look like archive files but are not entered in its table (left by
    // a pack that failed or was stopped): not read.
    std::vector<std::string> leftAlone;
    // Selected items whose index entry points at another item's record, with the cause: failed.
    std::vector<std::string> failed;
    // A store of several backups restored whole: the archive files read in full, those read only
    // for their items that no newer archive file's trees hold, and those left out (every item of
    // theirs lies in a newer one's trees).
    std::vector<uint32_t> archivesWhole, archivesInPart, archivesLeftOut;
    // Mapping lines under whose source path no item of the store lies: "line N: source".
    std::vector<std::string> unmatchedMappings;
    // The items under the source paths of each archive file whose items the script seeks by
    // offset, counted as its index was read for them (CountJobItems takes them from here).
    std::map<uint32_t, uint64_t> itemsUnderSources;
};

// The controller's script for the job. A file-system job whose source paths are subtrees seeks
// only the items under them, as for selected items. Each item index the script needs is opened
// once, here, and kept in the script (openedIndexes) for the counts below and the controller. False in *ok, with *why,
// for a job that cannot work at all (no such archive file, nothing under the source paths, no selected item found).
ControllerScript MakeControllerScript(const HostJob& job, const std::string& clientName, std::string* why, bool* ok,
                                      HostSelection* selection = nullptr);

// Whether the job can write below its destination at all: false, with the cause, when the
// destination (or its nearest existing folder) is not a folder or cannot be written.
bool CheckHostDestination(const HostJob& job, std::string* why);

// The engine makes seek decisions (--seek-skip) only into a destination that is there as the job
// starts. A --seek-skip job's --dest folder that is missing is made here (with its missing parents,
// mode 0755, through folders only root or this user can change, noted as the preparation's own)
// where the job would make it anyway: out of place on this machine, below --dest (no mapping file,
// no --overwrite existing, no --restore-as, no share). True when the destination is there now or the
// job makes no seek decisions; false with the cause when it is missing and left to the job.
bool MakeHostSeekDestination(HostJob* job, std::string* why);

// The folder of the job's results files.
std::string HostResultsFolder(const HostJob& job);

// The number of items the job asks for: the selected items, the items under subtree source paths,
// or every item of the archive files in the script (by their item indexes); for an index-free
// stream, every item of the archive files its plan says end in its chunks (the stream's own chunks
// have no item index). 0 when an index cannot be read.
// With the selection MakeControllerScript filled, the counts it made are taken as they are.
// askedOnly: only the items asked for, where the job reads others too (HostAskedSources).
uint64_t CountJobItems(const HostJob& job, const ControllerScript& script, const HostSelection* selection = nullptr,
                       bool askedOnly = true);

// Whether the job reads items it did not ask for and knows which it asked for: an index-free stream
// read whole for the subtrees of its source paths, or archive files read whole for a mapping
// file's lines. The engine skips the others as not asked for; they are no items of the job's count,
// which is of the items under *sources.
bool HostAskedSources(const HostJob& job, const ControllerScript& script,
                      std::vector<std::pair<std::string, uint64_t>>* sources);

// The trees of the archive files of the store newer than each one (by archive id), for a job over
// several archive files without --archive-id: an item that a newer archive file's trees cover is
// restored from there, never from an older backup. Empty for other jobs. False when an item index
// cannot be read.
using HostNewerTrees = std::vector<std::pair<uint32_t, std::vector<std::pair<std::string, uint64_t>>>>;
// With a script, its opened item indexes are read (and those it lacks opened into it).
bool HostNewerTreesOf(const HostJob& job, const std::vector<uint32_t>& ids, HostNewerTrees* out, std::string* why,
                      ControllerScript* script = nullptr);

// The archive bytes the job's items take in their archive files (the records from each item's
// first to the next item's), which the archive files deliver as the job reads them: the measure of
// how much of the job is done. 0 when not known (an index-free stream, an index that cannot be read).
uint64_t CountJobArchiveBytes(const HostJob& job, const ControllerScript& script);
