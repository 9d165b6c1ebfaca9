// Results store of one job: the folder where the job's per-item result lines are kept.
//
// Folder: the directory given to the constructor, otherwise
//   <[FleetClient] dJOBRESULTSDIR>/HB_JobResults/<fleet number>/0/<job id>
// (the same place as the partial-restore counts). With create set, missing folders are made with
// mode 0700. Without a configured root and without a directory the store has no folder and every
// open fails. The folder is walked once, through trusted folders only (see HbOpenTrustedFolder), and
// held while the store lives: every file opened there afterwards goes through that descriptor.
//
// Files in the folder, by results kind:
//   openFile(kind)  "<Name>.txt"      kept by the store: putLine lines, status lines
//   openRaw(kind)   "<Name>Raw.txt"   written by the caller itself; the store only names it
// where <Name> is "RestoreResults" for RESULTS_RESTORE (2) and "Results<kind>" for other kinds.
//
// A status line (setRestoreStatusOnObject) is "<status> <line>". Line feeds and carriage returns
// inside a line are written as "<LF>" and "<CR>" so that each call stays one line.
//
// Lines of the store's own file are collected in memory and written together once 64 KiB have
// gathered or the oldest waiting line is a second old (seen when the next line comes), by
// flush(), and by closeFile() (also from the destructor); the file ends up byte for byte what
// writing each line at once would give. A write error is answered by the call that wrote: the line
// that filled the window, flush() or closeFile(); the lines that could not be written are dropped.
// Every operation answers 0 on success and an errno value otherwise. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <sys/types.h>

enum ResultsFile {
    RESULTS_BACKUP = 1,
    RESULTS_RESTORE = 2,
};

class StoreResults {
public:
    StoreResults(unsigned int fleetNumber, long long jobId, bool create, const char* directory = nullptr);
    virtual ~StoreResults();
    StoreResults(const StoreResults&) = delete;
    StoreResults& operator=(const StoreResults&) = delete;

    // Path of the raw file of that kind in path (folder made and held first).
    int openRaw(ResultsFile kind, std::string& path);
    // Opens the file name (one component) in the held folder as HbOpenTrustedFileAt does (the
    // folder walked first where it is not held yet). A descriptor, or -1 with errno and *why.
    int openInFolder(const std::string& name, int flags, mode_t mode, std::string* why);
    // The held folder's descriptor (walked first where needed; the store keeps it), or -1 with
    // errno and *why.
    int heldFolder(std::string* why);
    // Opens the store's own file: create makes it when missing, append keeps what it holds
    // (without append it is emptied). exclusive: the file is made new, and one that is there
    // already (an earlier job's of the same job id) is left as it is (EEXIST).
    int openFile(ResultsFile kind, bool create, bool append, bool exclusive = false);
    // Writes one line; more tells that further lines follow (buffered either way, see above).
    int putLine(const char* line, bool more);
    // Writes the lines still in memory.
    int flush();
    // Writes the lines still in memory, syncs and closes the file.
    int closeFile();
    // One item's status line.
    int setRestoreStatusOnObject(const char* line, int status, bool more);
    // The brackets that carry the detail of an item's status line: " [ <lead>  <detail>  ] ", the
    // lead "Not restored:" where the status says the item was not restored, and "Note:" where it
    // was (5, 14 restored under a conflict name, 15 restored with a note): a restored item's line
    // never begins its detail with "Not restored".
    static std::string detailBrackets(int status, const std::string& detail);

    // The job's results folder; empty when the store has none.
    const std::string& getDirectory() const { return directory_; }
    static std::string fileName(ResultsFile kind, bool raw);

private:
    // Walks to the folder once and holds it; 0 or an errno value (the cause in *why).
    int holdFolderLocked(std::string* why);
    // Adds head, the line (breaks made visible) and a line end to the window; writes it when due.
    int appendLocked(const char* head, size_t headLen, const char* line);
    int flushLocked();

    std::string directory_;
    bool create_;
    std::mutex mutex_;
    int fd_ = -1;
    int folderFd_ = -1;           // the results folder, held once walked
    std::string pending_;         // lines not written yet
    int64_t pendingSinceMs_ = 0;  // engine clock when the oldest of them came
};
