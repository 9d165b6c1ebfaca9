// Database backup pieces through the application-free engines: the DB2 engine (data images, whose
// file headers it makes up with DB2's names, and log archive files, whose log-file headers name
// each log file and whose archive-file names give the log-chain folders), the Sybase engine (the
// stripes of a dump and their load script), the Oracle engine (pieces named by the archive file),
// and for archive files that carry their own file headers the PostgreSQL engine and the plain one
// that a type without an engine of its own gets. The input is a case byte and the records of one
// archive file in the archive format without checksums (as in stream_fuzz). The case picks the
// archive file, known to the archive manager stand-in by its name, application and backup job,
// and the engine of its application; the job restores it below a job folder of the destination
// as the host program's --app-free does, for a database user of the task, and is watched as in
// stream_fuzz. What the job leaves is checked against the archive file (FuzzReportCheck.h) where
// the engine's names follow from it: the items of the archive file's own headers below the backup
// job's folder (the plain engine) or the restore job's (PostgreSQL, also as a log restore, whose
// list of the log files it restored is read back against its results), and the piece of an Oracle
// archive file or a Sybase stripe in the restore job's folder under the name the engine gives it
// (the archive file's, the stripe's with its backup job in front). DB2 is left out: its names come
// from the database's own headers and log-chain rules, which only the engine knows. Whatever the
// job restores is its database user's (here the running user).
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "FsrAppTypes.h"
#include "FsrMessageIds.h"
#include "FsrJobOptions.h"
#include "FuzzReportCheck.h"
#include "FuzzScratch.h"
#include "FuzzStreamJob.h"
#include "RKFileHeader.h"
#include "armgr/ArMgrClientAPI.h"
#include "intake/clRestoreLibResults.h"
#include "job/FsrJobFiles.h"
#include "pipeline/ArchiveFormat.h"
#include "sdmrestore/AFRestoreFactory.h"
#include "session/clRestoreLib.h"

namespace {

// Where an engine places the items its archive file's records name, below the destination.
enum class Folder {
    None,        // the engine names or renames the items itself: nothing is checked
    BackupJob,   // as named, in the folder of the backup job of the application's first archive file
    RestoreJob,  // as named, in the folder of the restore job
    Piece,       // one file, the piece, named by the engine, in the folder of the restore job
};

struct Case {
    uint64_t appType;
    ArchiveFileTableRow row;
    Folder folder = Folder::None;
    const char* piece = "";   // the piece's name (Folder::Piece)
    bool logRestore = false;  // a PostgreSQL log restore: the job lists the log files it restored
};

ArchiveFileTableRow row(uint32_t number, const char* name, uint64_t appId, uint64_t backupJob, uint64_t kind = 0) {
    ArchiveFileTableRow r;
    r.number = number;
    r.name = name;
    r.appId = appId;
    r.backupJobId = backupJob;
    r.backupKind = kind;
    return r;
}

// The archive files of the seeds (scripts/fuzz.sh packs them with the same names and numbers).
const Case kCases[] = {
    {FSR_APP_DB2_37, row(1, "DB2INST1_SAMPLE_NODE0000_20240101120000_1", 30, 500)},
    {FSR_APP_DB2_37, row(2, "DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG", 30, 501)},
    {FSR_APP_DB2_37, row(3, "DB2INST1_SAMPLE_NODE0000_N0000002_S0000007.LOG", 30, 501)},
    {FSR_APP_SYBASE, row(4, "my-db-2.00", 9, 1234, 1), Folder::Piece, "1234-my-db-2.00"},
    {FSR_APP_SYBASE, row(5, "my-db-2.01", 9, 1234, 1), Folder::Piece, "1234-my-db-2.01"},
    {FSR_APP_ORACLE, row(6, "arch_1_41.dbf", 5, 41), Folder::Piece, "arch_1_41.dbf"},
    // Archive files with file headers of their own: PostgreSQL, and a type without an engine of
    // its own (the plain application-free engine).
    {FSR_APP_POSTGRESQL, row(7, "afile_7", 0, 31), Folder::RestoreJob},
    // Its application's only archive file: its own backup job names the folder.
    {29, row(8, "afile_8", 6, 31), Folder::BackupJob},
    // The PostgreSQL archive file restored as log files: the job's list of them is read back.
    {FSR_APP_POSTGRESQL, row(7, "afile_7", 0, 31), Folder::RestoreJob, "", true},
};

// The list of log files a PostgreSQL log restore leaves for the database, read back: it must name,
// one a line, exactly the items the results file says restored (a name with a line break, which
// would make a line of the archive's choosing, is listed by no line, and its line says so), and it
// is there only when the job restored one.
void checkLogList(const FuzzJobFolders& s, const ControllerScript& script) {
    const std::string job =
        s.state + "/jr/HB_JobResults/" + std::to_string(script.fleetNumber) + "/0/" + std::to_string(script.jobId);
    std::ifstream results(job + "/RestoreResults.txt");
    std::set<std::string> restoredLines;
    std::string line;
    while (std::getline(results, line)) {
        const size_t blank = line.find(' ');
        const std::string status = line.substr(0, blank);
        // The statuses of items counted restored (an item whose attributes could not be set, 12,
        // is counted failed); one left out of the list for its name says so.
        static const std::string notListed = FsrCatalogueText(FSR_ERR_LOG_NOT_LISTED);
        if ((status == "5" || status == "14" || status == "15" || status == "17") &&
            line.find(notListed) == std::string::npos)
            restoredLines.insert(line.substr(blank + 1));
    }
    std::ifstream list(job + "/postgresLog_" + std::to_string(script.jobId));
    if (!list && !restoredLines.empty()) {
        fprintf(stderr, "appfree_fuzz: the log restore restored %zu items but left no list of them\n",
                restoredLines.size());
        abort();
    }
    // Each listed name is the name of one restored line (the line holds it, then its type and the
    // rest), and each restored line has its name listed.
    std::set<std::string> unmatched = restoredLines;
    while (std::getline(list, line)) {
        bool found = false;
        for (auto it = unmatched.begin(); it != unmatched.end() && !found; ++it)
            if (it->compare(0, line.size(), line) == 0 &&
                (it->size() == line.size() + 1 || it->compare(line.size(), 2, "  ") == 0 ||
                 it->compare(line.size(), 5, " DATA") == 0)) {
                unmatched.erase(it);
                found = true;
            }
        if (!found) {
            fprintf(stderr, "appfree_fuzz: the list of log files names \"%s\", which no results line says restored\n",
                    line.c_str());
            abort();
        }
    }
    if (!unmatched.empty()) {
        fprintf(stderr, "appfree_fuzz: the results say \"%s\" restored, but the list of log files does not name it\n",
                unmatched.begin()->c_str());
        abort();
    }
}

const FuzzJobFolders& folders() {
    static const FuzzJobFolders& s = [] {
        const std::string config = FuzzScratchRoot() + "/config";
        std::ofstream(config) << "application client=1 type=37 instance=3 id=30 backupset=40\n"
                                 "instance id=3 name=DB2INST1 version=SQL10050\n"
                                 "backupset id=40 name=SAMPLE catalog=12\n"
                                 "backupjob id=500 attrs=8\n";
        const FuzzJobFolders& x =
            FuzzJobScratch("[ConfigDb]\nsTableFile=" + config + "\n[Platform]\nsFleetClientDGHostName=dg.example\n");
        ArMgrClientAPI::SetDefaultStore(x.store);
        std::string why;
        for (const Case& c : kCases)
            if (!PutArchiveFileTableRow(ArchiveFileTablePath(x.store), c.row, &why))
                fprintf(stderr, "appfree_fuzz: %s\n", why.c_str());
        return x;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const FuzzJobFolders& s = folders();
    FuzzFreshRun(s, size);
    const Case& c = kCases[data[0] % (sizeof kCases / sizeof kCases[0])];
    if (!FuzzWriteArchiveFile(s, c.row.number, data + 1, size - 1)) return 0;
    ControllerScript script = FuzzJobScript(s, data, size);
    script.appType = c.appType;
    if (c.logRestore) script.optionBits |= FSR_OPT_LOG_RESTORE;
    ControllerArchive arch;
    arch.archiveFileId = c.row.number;
    arch.readAll = true;
    script.archives = {arch};
    // The database user owns what is restored: the running user, so that it restores anywhere.
    static const std::string user = [] {
        const struct passwd* pw = ::getpwuid(::geteuid());
        return std::string(pw ? pw->pw_name : "root");
    }();
    std::ofstream(FsrTaskFilePath(static_cast<long long>(script.jobId)))
        << "option 0x" << std::hex << FSR_TASKOPT_RESTORE_USER_NAME << std::dec << " " << user << "\n";
    std::map<std::string, FuzzExpectedItem> expected;
    std::string root;
    const std::string path = ArchiveFilePath(s.store, c.row.number);
    std::string firstFolder;
    switch (c.folder) {
    case Folder::None: break;
    case Folder::BackupJob:
        root = s.dest + "/" + std::to_string(c.row.backupJobId);
        expected = FuzzExpectedItems(path, ARCHIVE_FILE_HEADER_SIZE, true);
        break;
    case Folder::RestoreJob:
        // Each item under its archived path without the path's first folder (which is not made).
        // Only where every item shares its first folder (names of two first folders could meet).
        root = s.dest + "/" + std::to_string(script.jobId);
        for (auto& kv : FuzzExpectedItems(path, ARCHIVE_FILE_HEADER_SIZE, true)) {
            const size_t second = kv.first.find('/', 1);
            const std::string first = kv.first.substr(0, second);
            if (!firstFolder.empty() && first != firstFolder) {
                expected.clear();
                break;
            }
            firstFolder = first;
            if (second == std::string::npos) continue;
            // The engine sets no folder times.
            if (kv.second.type == RKM_DIR) kv.second.mtime = kv.second.atime = UINT64_MAX;
            expected[kv.first.substr(second)] = kv.second;
        }
        break;
    case Folder::Piece:
        root = s.dest + "/" + std::to_string(script.jobId);
        expected = FuzzExpectedPiece(path, c.row.number, c.piece, ::geteuid(), ::getegid());
        break;
    }
    // Everything the job makes is given to the database user.
    for (auto& kv : expected) {
        kv.second.uid = ::geteuid();
        kv.second.gid = ::getegid();
    }
    std::unique_ptr<AFRestoreFactory> factory(new AFRestoreFactory(static_cast<int>(c.appType)));
    FclRestore* session = factory->getRestoreObject();
    if (!session) return 0;
    FuzzRunWatchedJob("appfree_fuzz", s, script, session, [&] { factory.reset(); });
    FuzzCheckReportedItems("appfree_fuzz", s, script, expected, root);
    if (c.logRestore) checkLogList(s, script);
    return 0;
}
