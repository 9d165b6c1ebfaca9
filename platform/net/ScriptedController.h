// The restore controller stand-in: plays one restore job over a CHbNetwork channel on its own
// thread and records everything the session sends back.
//
// The job it plays, in this order (each wait bounded by replyTimeoutMs):
//   FSR_MSG_INIT_DATA                     then waits for FSR_MSG_SUCCESS or FSR_MSG_FAILURE;
//                                         a failure ends the play
//   FSR_MSG_SET_PARAMS, FSR_MSG_SRC_PATH  one per source path
//   FSR_MSG_INIT_DATA_VER2                when asked for (initDataVer2)
//   FSR_JOB_START                         when asked for (jobStartEnd)
//   FSR_GET_META_DATA_FOLDER              one per metaDataFolderRequests entry, each answered with
//                                         FSR_MSG_METADATA_FOLDER before the next goes out
//   per archive file:
//     (none of the file's requests when the store's archive file does not open, is of another
//     format version or holds another archive file: the file is recorded as not restored)
//     FSR_MSG_PRE_OPEN_ARCHIVE            when asked for
//     FSR_MSG_OPEN_ARCHIVE                (word 8: 2, word 9: 1, word 10: the archive-file id)
//                                         then waits for the answer; FSR_MSG_FAILURE skips the file
//                                         (recorded as not restored)
//     FSR_MSG_OPEN_CHUNK                  when the archive file is a chunk of an interleaved
//                                         stream (word 4: the chunk id)
//     FSR_MSG_SEEK_TO_OFFSET              the offsets of the asked items from the store's item
//                                         index, seeksPerRequest entries per request (every item
//                                         of the file when none are named), in the form seekForm
//                                         says (ControllerSeekForm); or FSR_MSG_READ_ALL
//     FSR_MSG_CLOSE_ARCHIVE
//     FSR_MSG_ARCHFILES_ENDING_IN_CHUNK   the archive files that end in that chunk, when any
//   FSR_JOB_END                           when asked for (jobStartEnd)
//   FSR_MSG_WAIT_ARCHIVE_CLOSED           then waits for its answer
//   FSR_MSG_RESTORE_END                   then waits for FSR_MSG_RESTORE_END from the session (a
//                                         FSR_MSG_FATAL_ERROR or a closed channel ends the wait too)
// Once a FSR_MSG_STOP has been sent (send()), no further archive file is opened. A script's inject
// sends more where it says (fuzzing: what the controller sends outside this order).
// While it waits it sends FSR_MSG_KEEPALIVE every keepAliveEveryMs (0: never).
// Alongside, every FSR_MSG_ERROR_REPORT is answered at once with FSR_MSG_ERROR_REPORT_7_0 carrying
// the failed item's path (looked up in the item index by archive-file id and offset; "" when not
// found). Every received message is recorded.
// An archive file that could not be restored, whose item index fails part-way, or that the session
// reported read errors for (damage, a place that cannot be read), ends the play as "archive files
// not restored: ..." instead of "completed" (the other archive files still run).
// A play that ends without a successful start-up closes its end of the channel, so a session
// waiting for its first message is not left waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FsrRecords.h"
#include "net/CHbNetwork.h"

class ArchiveIndexFile;
class ScriptedController;

// How the play names the items to read: the base seek form, the version-10 forms (each entry
// with the item's path as its path and link name; V2 with the item's offset as its first extra
// seek word), or snapshot-source requests (each path with a leading backslash, one request per item or
// one array per batch).
enum class ControllerSeekForm { Offset, Offset10, Offset10V2, SnapSource, SnapSourceArray };

struct ControllerArchive {
    uint32_t archiveFileId = 1;
    std::vector<std::string> items;     // paths to restore; empty (and no itemOffsets): every item of the file
    std::vector<uint64_t> itemOffsets;  // without items: the items to restore by offset, ascending, each once
    bool readAll = false;               // FSR_MSG_READ_ALL instead of seeks
    bool preOpen = false;
    int32_t preOpenType = 0;
    std::vector<uint64_t> extraOffsets;   // further seek offsets sent as they are (damage tests)
    int64_t chunkId = -1;                 // >= 0: a chunk of an interleaved stream
    std::vector<uint32_t> endingInChunk;  // archive files whose last buffers are in the chunk
};

struct ControllerScript {
    // Init data.
    uint64_t fleetNumber = 2;
    uint64_t appNumber = 1;
    uint64_t appType = 29;
    uint64_t copyPrecedence = 0;
    uint64_t sequenceNumber = 1;
    uint64_t jobId = 1000;
    std::string srcClient = "client";
    std::string destClient = "client";
    std::string subclient = "default";
    std::string extraKey;
    std::string extraValue;
    std::string options;              // option keyword string
    uint64_t numFilesToRestore = 0;   // 0: the number of items sought
    bool stopAsFirstMessage = false;  // FSR_MSG_STOP instead of the init data
    // Parameters.
    std::string destPath;
    uint64_t optionBits = 0x20;
    std::vector<std::pair<std::string, uint64_t>> sourcePaths;  // path, strip level; empty: "/"
    // The job's second init record (client ids, backup and restore type, snap restore), sent after
    // the source paths.
    bool sendInitDataVer2 = false;
    FSRInitDataVer2 initDataVer2;
    bool jobStartEnd = false;  // FSR_JOB_START after the source paths, FSR_JOB_END after the last archive file
    // The two ids of each metadata-folder request.
    std::vector<std::pair<uint64_t, uint64_t>> metaDataFolderRequests;
    // Archive files.
    std::string store;  // archive store with the item indexes
    std::vector<ControllerArchive> archives;
    // Item indexes that the script's maker opened (and so checked) already, by archive-file id: the
    // play seeks from these openings instead of opening and checking each file again. Handed over:
    // the maker uses them no more once the play starts. An id without one is opened by the play.
    std::map<uint32_t, std::shared_ptr<ArchiveIndexFile>> openedIndexes;
    size_t seeksPerRequest = 1;
    ControllerSeekForm seekForm = ControllerSeekForm::Offset;
    bool waitArchiveClosed = true;
    int keepAliveEveryMs = 0;
    int replyTimeoutMs = 60000;
    // Called on the play's thread to send further messages (send()) where the play has none of
    // its own: with -1 once the source paths are sent, with a once archive file a's read or seeks
    // are asked for (before its close). Unset: nothing more is sent.
    std::function<void(ScriptedController&, int stage)> inject;
    // false: the messages that come per item or per batch of items are counted, not kept, so that
    // a long job's memory does not grow with its number of items: received FSR_MSG_RESTORE_ITEM,
    // progress reports and FSR_MSG_ERROR_REPORT (their latest state is in tally(); error reports
    // are still answered) and sent seek requests (every form), FSR_MSG_KEEPALIVE and
    // FSR_MSG_ERROR_REPORT_7_0 (in sentCount(), not in sent()).
    bool keepItemMessages = true;
    // Called on the play's thread about every tickMs while the play runs (as it waits for the
    // session and between its requests, never under the controller's lock), so that a host's own
    // periodic work (taking a stop, drawing the progress) needs no thread of its own beside the
    // play. A receive then waits at most tickMs at a time. Unset: nothing is called.
    std::function<void()> onTick;
    int tickMs = 200;
};

// Where the job stands by the session's reports: the latest progress report's counts (they are
// cumulative) and the name in the latest current-item message.
struct ControllerTally {
    uint64_t reports = 0;  // progress reports received
    uint64_t succeeded = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    uint64_t bytes = 0;
    std::string current;
};

// One message the session sent, with the fields of its record.
struct RecordedMessage {
    uint64_t type = 0;
    std::string text;                         // item name, source path, subclient name, error-report path, folder
    FSRRestoreItem item;                      // FSR_MSG_RESTORE_ITEM (name in text)
    FSRProgressReport_11_14 progress;         // either progress report (subclient name in text)
    FSRErrorReport errorReport;               // FSR_MSG_ERROR_REPORT
    FSRSrcPath srcPath;                       // FSR_MSG_SRC_PATH (path in text)
    std::pair<uint64_t, uint64_t> folderIds;  // FSR_MSG_METADATA_FOLDER (folder in text)
};

class ScriptedController {
public:
    // Runs on end; the session's end is its peer.
    ScriptedController(std::shared_ptr<CHbNetwork> end, ControllerScript script);
    ~ScriptedController();  // stops and joins
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    // Starts the play on a thread of its own: 0, or the errno value when no thread could be had.
    int start();
    // Plays the job on the calling thread instead (not with start()) and returns when the play has
    // ended; stop() from another thread ends it early.
    void runHere();
    // Asks the thread to end (a receive it waits in ends at once) and joins it.
    void stop();
    // Waits until the play has ended; false after timeoutMs.
    bool waitDone(int timeoutMs);
    bool done() const { return m_done.load(); }

    // Sends a message now (from any thread), e.g. a keep-alive or a stop.
    bool send(uint64_t type, void* record = nullptr, uint32_t length = 0);

    // What happened: received messages in order, the step the play reached, and why it ended.
    std::vector<RecordedMessage> messages() const;
    std::vector<RecordedMessage> messagesOf(uint64_t type) const;
    // Messages of the type received, also those counted only.
    size_t count(uint64_t type) const;
    // Waits until a message of the type has been received; false after timeoutMs.
    bool waitFor(uint64_t type, int timeoutMs, size_t howMany = 1) const;
    ControllerTally tally() const;
    std::string outcome() const;  // "completed", or what ended the play early
    bool startupSucceeded() const { return m_startupOk.load(); }
    // Whether the play got as far as sending the init data (a play that ended before knows why the
    // session never started).
    bool initDataSent() const { return m_initSent.load(); }
    std::vector<uint64_t> sent() const;  // types sent, in order
    size_t sentCount(uint64_t type) const;
    // A readable report of the job: replies, items, progress and errors.
    std::string summary() const;

private:
    void run();
    bool sendRecorded(uint64_t type, void* record, uint32_t length);
    // Receives for up to one slice and records; true when a message arrived.
    bool pollOnce(int timeoutUnits = 1);
    // Waits while the session holds more than a few of the seek requests already sent (not read
    // yet, in its own queue or in hand: not yet passed on to the restore head), so the job stays
    // fed without the controller running ahead.
    void paceSends();
    // Receives until a message of one of the types arrives; its type, or 0 on a time-out, a stop
    // or a closed channel.
    uint64_t awaitAny(std::initializer_list<uint64_t> types);
    void record(uint64_t type, const hbsDatabuf_v2& buf);
    // Path of the item at offset, from the item index; "" when not found.
    std::string pathAt(uint64_t archiveFileId, uint64_t offset) const;
    // Sends the seeks of one archive file, seeksPerRequest entries per request: every item of its
    // index (everyItem), then offsets. Why not every item could be sought ("" when all were).
    std::string sendSeeks(uint32_t archiveFileId, bool everyItem, const std::vector<uint64_t>& offsets);
    // Sends one request naming these items (offset, path) in the script's seek form.
    void sendSeekRequest(const std::vector<std::pair<uint64_t, std::string>>& entries);
    // Plays the job; run() closes the channel after it when start-up did not succeed.
    void play();
    void finish(const std::string& outcome);
    // Ends the play after a wait that got no answer (the channel closed, a stop, or the time-out):
    // what it waited for, and what the engine had not done when it closed the connection.
    void noAnswer(const std::string& what, const std::string& before);

    std::shared_ptr<CHbNetwork> m_end;
    ControllerScript m_script;
    // Item indexes opened before the job starts: the engine may switch the process to another
    // user while the job runs (restore as a user), and that user may not read the store.
    std::map<uint32_t, std::shared_ptr<ArchiveIndexFile>> m_indexes;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_startupOk{false};
    std::atomic<bool> m_initSent{false};
    std::atomic<bool> m_stopSent{false};  // FSR_MSG_STOP goes or went out: no further archive file or item asked for
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<RecordedMessage> m_received;
    ControllerTally m_tally;
    std::vector<uint64_t> m_sent;
    std::map<uint64_t, size_t> m_receivedCount;  // by type
    std::map<uint64_t, size_t> m_sentCount;      // by type
    // Read-error reports by archive-file id: how many, and the offset of the first.
    std::map<uint64_t, std::pair<size_t, uint64_t>> m_readErrors;
    std::string m_outcome;
    size_t m_seen = 0;  // received messages the play has looked at
    int64_t m_lastKeepAliveMs = 0;
    std::chrono::steady_clock::time_point m_lastTick;  // the play thread's own
};
