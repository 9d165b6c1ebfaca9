#include "HostJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "FsrAppTypes.h"
#include "FsrWipe.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "job/FsrJobFiles.h"
#include "factory/clRestoreMappingLine.h"
#include "objects/clRestorePathSafety.h"
#include "util/FXFile.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/ArchiveInterleave.h"
#include "pipeline/ArchiveItemNames.h"

namespace {

// The controller's fleet number, which names the job's results folder.
constexpr uint64_t kFleetNumber = 2;
// The backup type of a disk snapshot backup in the controller's second init record.
constexpr uint64_t kSnapBackupType = 2;

// The item index of archive file id as this job opened it: each index of the store is opened, and
// its checksum checked, once a job, and the controller seeks from the same openings. An index that
// cannot be opened stays so (error() says why).
ArchiveIndexFile& jobIndex(ControllerScript& s, uint32_t id) {
    std::shared_ptr<ArchiveIndexFile>& kept = s.openedIndexes[id];
    if (!kept) {
        kept = std::make_shared<ArchiveIndexFile>();
        kept->open(ArchiveIndexPath(s.store, id));
    }
    return *kept;
}

// The same for a script that is only read: an index its maker did not open is opened here.
std::shared_ptr<ArchiveIndexFile> scriptIndex(const ControllerScript& s, uint32_t id) {
    const auto kept = s.openedIndexes.find(id);
    if (kept != s.openedIndexes.end() && kept->second) return kept->second;
    auto index = std::make_shared<ArchiveIndexFile>();
    index->open(ArchiveIndexPath(s.store, id));
    return index;
}

bool number(const std::string& s, uint64_t max, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (s.empty() || errno || !end || *end || v > max || s[0] == '-') return false;
    *out = v;
    return true;
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// A control character (a line break above all) in a value written into the job's settings or task
// file would forge a line of its own there.
bool hasControl(const std::string& v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Whether the folder open at dirFd holds nothing but ".", ".." and (when given) the entry own.
// Read from its start on the descriptor held, each time: a second look must see every entry,
// not go on where the first one ended.
bool folderEmpty(int dirFd, const char* own = nullptr) {
    if (::lseek(dirFd, 0, SEEK_SET) != 0) return false;
    alignas(struct dirent64) char buf[2048];
    for (;;) {
        const ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                (!own || std::strcmp(e->d_name, own) != 0))
                return false;
            at += e->d_reclen;
        }
    }
}

std::string absolutePath(const std::string& p) {
    if (absolute(p)) return p;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

// Whether the job's source paths are subtrees whose items the controller can pick from the item
// indexes: a plain file-system job, whose archived names are the names its source paths name.
bool selectsBySourcePaths(const HostJob& job) {
    if (job.appType != 29 || !job.items.empty() || job.indexFree || job.appFree || job.revert || job.shareSource ||
        !job.sourceClient.empty() || !job.initOptions.empty() || !job.mapFile.empty() || !job.syncTable.empty())
        return false;
    for (const auto& src : job.sources)
        if (src.first.find_first_not_of('/') == std::string::npos) return false;
    return true;
}

// Whether the archived name is the source path or lies beneath it.
bool underSourcePath(const std::string& name, std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") return !name.empty() && name[0] == '/';
    return name.compare(0, root.size(), root) == 0 && (name.size() == root.size() || name[root.size()] == '/');
}

// Whether the archived name is a source path or lies beneath one; marks in *hit (when given, one
// flag per source path) every source path the name lies under.
bool underSource(const std::string& name, const std::vector<std::pair<std::string, uint64_t>>& sources,
                 std::vector<bool>* hit = nullptr) {
    bool under = false;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!underSourcePath(name, sources[i].first)) continue;
        under = true;
        if (!hit) break;
        (*hit)[i] = true;
    }
    return under;
}

// The index entries under the source paths: how many, and (when offsets is given) their offsets,
// ascending and each once; (when hit is given) which source paths have an item. False when the
// index cannot be read whole.
// Why a job whose source paths have nothing under them cannot work.
std::string nothingUnderSources(const std::vector<std::pair<std::string, uint64_t>>& sources) {
    std::string why = sources.size() > 1 ? "nothing in the archive store lies under the source paths"
                                         : "nothing in the archive store lies under the source path";
    for (size_t i = 0; i < sources.size(); ++i)
        why += (i ? ", " : " ") + sources[i].first + HostSourceLevelHint(sources[i].first);
    return why;
}

// Entries under one of newer (the trees a newer archive file of the store holds) are left out.
bool entriesUnderSources(ArchiveIndexFile& index, const std::vector<std::pair<std::string, uint64_t>>& sources,
                         std::vector<uint64_t>* offsets, uint64_t* count, std::vector<bool>* hit = nullptr,
                         const std::vector<std::pair<std::string, uint64_t>>* newer = nullptr) {
    *count = 0;
    uint64_t pos = 0;
    ArchiveIndexEntry e;
    while (index.nextEntry(&pos, &e)) {
        if (newer && underSource(e.path, *newer)) continue;
        if (!underSource(e.path, sources, hit)) continue;
        ++*count;
        if (offsets) offsets->push_back(e.offset);
    }
    if (!index.error().empty()) return false;
    if (offsets) {
        std::sort(offsets->begin(), offsets->end());
        offsets->erase(std::unique(offsets->begin(), offsets->end()), offsets->end());
    }
    return true;
}

// The trees an archive file holds: its items whose folder is no item of it. False when its index
// cannot be read whole.
bool archiveRoots(ArchiveIndexFile& index, std::vector<std::pair<std::string, uint64_t>>* roots) {
    if (!index.isOpen()) return false;
    std::unordered_set<std::string> paths;
    std::vector<std::string> all;
    uint64_t pos = 0;
    ArchiveIndexEntry e;
    while (index.nextEntry(&pos, &e)) {
        paths.insert(e.path);
        all.push_back(e.path);
    }
    if (!index.error().empty()) return false;
    for (const std::string& p : all) {
        const size_t slash = p.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : slash == std::string::npos ? std::string() : p.substr(0, slash);
        if (parent.empty() || !paths.count(parent)) roots->emplace_back(p, 0);
    }
    return true;
}

// The mapping file's lines, read as the engine reads them: false, with the line that cannot be read
// named, when one cannot be read or none maps anything. Each mapping comes with its line number.
bool readMappingLines(const std::string& file, std::vector<std::pair<size_t, std::string>>* sources, std::string* why) {
    std::string text, reason;
    if (!HbReadRegularFile(file, text, false, &reason))
        return *why = "cannot read the mapping file " + file + ": " + reason, false;
    std::istringstream in(text);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        FsrMappingLine m;
        std::string bad;
        const FsrMappingLineKind kind = FsrParseMappingLine(line, &m, &bad);
        if (kind == FsrMappingLineKind::Bad)
            return *why = "line " + std::to_string(number) + " of the mapping file " + file +
                          " cannot be read: " + bad + ": " + line,
                   false;
        if (kind == FsrMappingLineKind::Mapping) sources->emplace_back(number, m.source);
    }
    if (sources->empty()) return *why = "the mapping file " + file + " maps nothing (it has no line)", false;
    return true;
}

// A mapping job's lines against the item indexes: a line whose source path has no item under it
// is named in *unmatched ("line N: source"); false, with *why, when no line has any (or an index
// cannot be read whole, which says nothing either way: then true, and nothing is named).
bool matchMappingLines(ControllerScript& s, const std::vector<uint32_t>& ids,
                       const std::vector<std::pair<size_t, std::string>>& lines, std::vector<std::string>* unmatched,
                       std::string* why) {
    std::vector<std::pair<std::string, uint64_t>> sources;
    for (const auto& l : lines) sources.emplace_back(l.second, 0);
    std::vector<bool> hit(sources.size(), false);
    for (uint32_t id : ids) {
        ArchiveIndexFile& index = jobIndex(s, id);
        uint64_t under = 0;
        if (!index.isOpen() || !entriesUnderSources(index, sources, nullptr, &under, &hit)) return true;
    }
    if (std::find(hit.begin(), hit.end(), true) == hit.end()) {
        *why = std::string("nothing in the archive store lies under the source path") +
               (lines.size() > 1 ? "s of the mapping file's lines" : " of the mapping file's line");
        for (size_t i = 0; i < lines.size(); ++i)
            *why += (i ? ", " : " ") + std::to_string(lines[i].first) + " (" + lines[i].second + ")";
        return false;
    }
    for (size_t i = 0; i < lines.size(); ++i)
        if (!hit[i]) unmatched->push_back("line " + std::to_string(lines[i].first) + ": " + lines[i].second);
    return true;
}

// The newer trees of HostNewerTreesOf, each index taken from indexOf (a shared_ptr to it, opened).
template <typename IndexOf>
bool newerTreesOf(const HostJob& job, const std::vector<uint32_t>& ids, HostNewerTrees* out, std::string* why,
                  IndexOf indexOf) {
    out->clear();
    if (!job.archiveIds.empty() || ids.size() < 2 || job.appFree || job.indexFree || job.revert) return true;
    std::vector<uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<std::string, uint64_t>> newer;
    for (auto id = sorted.rbegin(); id != sorted.rend(); ++id) {
        out->emplace_back(*id, newer);
        std::vector<std::pair<std::string, uint64_t>> roots;
        const std::shared_ptr<ArchiveIndexFile> opened = indexOf(*id);
        ArchiveIndexFile& index = *opened;
        if (!archiveRoots(index, &roots)) {
            *why = "cannot read the item index of archive file " + std::to_string(*id) +
                   (index.error().empty() ? std::string() : ": " + index.error()) +
                   "; the store holds several backups, and which is the newest of each item cannot be told: name "
                   "the archive files to restore with --archive-id";
            return false;
        }
        newer.insert(newer.end(), roots.begin(), roots.end());
    }
    return true;
}

}  // namespace

std::string HostSourceLevelHint(const std::string& path) {
    if (path.find(':') == std::string::npos) return std::string();
    return " (the text after its last ':' is no strip level, which is a whole number from 0 to 4096, so it was "
           "taken as part of the path)";
}

std::string HostUsage() {
    return "usage: fsr-restore --store DIR [options]\n"
           "  --store DIR            archive store (archive files and their item indexes)\n"
           "  --archive-id N         archive file to restore from (repeatable; default: all in the store)\n"
           "  --dest DIR             restore out of place below DIR\n"
           "  --in-place             restore in place, over the archived paths (one of --dest and\n"
           "                         --in-place is required; --revert is always in place)\n"
           "  --source PATH[:LEVEL]  source path and its strip level (repeatable; default: /)\n"
           "  --strip LEVEL          strip level of source paths given without one (default 0)\n"
           "  --map FILE             mapping file: lines \"source\",\"destination\"; each item goes where the line\n"
           "                         whose source path covers it says, and an item no line covers is skipped:\n"
           "                         no --dest or --in-place is needed, and a --dest beside it moves no item\n"
           "  --overwrite POLICY     newer (default), always, never, existing, or stubs: replace only\n"
           "                         existing files that are HSM stubs (made whole, no longer stubs); every\n"
           "                         other item, missing ones too, is skipped\n"
           "  --item PATH            restore only this archived item (repeatable; sent as seeks, and the\n"
           "                         selected items are the job's source paths: no other name is touched)\n"
           "  --seek-form FORM       how the controller names the items to read: offset (default), 10 or\n"
           "                         10v2 (version-10 seeks, each with the item's path), snap or snap-array\n"
           "                         (snapshot-source paths, one request per item or one per batch)\n"
           "  --seek-skip PATH=CODE  a seek-decision object settles the archived item PATH without reading\n"
           "                         it and records it with CODE (hexadecimal; repeatable; needs --seek-form\n"
           "                         10 or 10v2, the forms that carry paths to decide on); a PATH no item\n"
           "                         the job seeks has is named (not found) and the job partly succeeds;\n"
           "                         a missing --dest is made first (decisions need a destination there)\n"
           "  --settings FILE        settings file of the agent\n"
           "  --results DIR          folder for the job's results, task and settings: new or empty, reached\n"
           "                         only through folders nobody but root or this user can change, no link\n"
           "                         (default: a new folder in /tmp, kept after the run and named in the\n"
           "                         summary; remove it when done)\n"
           "  --log DIR              folder for the engine's log hbcl.log (default: the results folder)\n"
           "  --sparse               restore files sparse where possible\n"
           "  --acl-only             restore only ACLs, owners, modes and times of items that exist;\n"
           "                         no file content is written, truncated or replaced. --overwrite still\n"
           "                         picks the items: under newer, one not older than its archived copy\n"
           "                         is left as it is; --overwrite always repairs every existing item\n"
           "  --cache-db             restore the index cache database (out of place, no --source): each\n"
           "                         item goes below --dest where its index metadata's real path says,\n"
           "                         stripped by --strip\n"
           "  --restart-info         keep the job's restart-info file <[FileSystemAgent] dAGENTDIR>/\n"
           "                         RestoreRestart/<fleet>/<job id>/RestartInfo (the settings must name the folder)\n"
           "  --job-id N             job id (default: the process id)\n"
           "  --timeout SECONDS      longest wait for one answer of the engine (default 86400)\n"
           "  --no-progress          no progress line, also on a terminal\n"
           "  --index-free           restore the store's interleaved stream (made by fsr-pack --interleave)\n"
           "                         with the index-free engine, chunk by chunk as its plan says; it is\n"
           "                         read whole: no --item or --archive-id (--source PATH picks items)\n"
           "  --app-free             restore every archive file of the store whole through the application-free\n"
           "                         engine for --app-type (database backup pieces below <dest>/<job folder>)\n"
           "  --db-user NAME         database user of the restore task (owner of restored database pieces)\n"
           "  --app-type N           application type of the job (default 29, file system; 104 MySQL,\n"
           "                         125 PostgreSQL; strip levels count as for a file-system job)\n"
           "  --source-client NAME   client the data was backed up from (default: this client)\n"
           "  --init-options TEXT    option keywords of the job, e.g. a single-node Solr index job:\n"
           "                         ';#DistributedRestore=\"1\";#SolrIndexRestoreType=\"1\"', or a download that\n"
           "                         puts each item at the target its pre-header names, beneath --dest:\n"
           "                         ';#SkiffDriveDownload=\"1\"'\n"
           "  --task-option ID=VALUE restore-task option by its (hexadecimal) id (repeatable)\n"
           "  --revert               the task asks for a snapshot revert instead of reading the data\n"
           "                         (in place and of whole archive files: no --dest, --item or --map)\n"
           "  --snap-restore         the data comes from a disk snapshot backup: a file-level snap restore\n"
           "  --log-list             a PostgreSQL log restore (--app-type 125): the job lists the files it\n"
           "                         restored whole, one a line, in\n"
           "                         <results>/HB_JobResults/2/0/<job id>/postgresLog_<job id>\n"
           "  --mover-host NAME      data-mover host name (whose index the MySQL metadata comes from)\n"
           "  --dest-instance N      destination application instance of the task (default 0)\n"
           "  --to-time N            point in time of the task, seconds since 1970 (default 0: now)\n"
           "  --dest //SERVER/SHARE/DIR  restore out of place to a network share, mounted for the job\n"
           "  --share-source         the source paths (/SERVER/SHARE/...) are on shares, mounted for the job\n"
           "  --mount-options-file FILE  share mount options (first line), e.g. vers=3.0,username=U,password=P;\n"
           "                         credentials reach the mount program through a 0600 file, never its arguments\n"
           "  --mount-program PATH   program that mounts a share (e.g. /bin/mount; setting sAutoMountProgram)\n"
           "  --umount-program PATH  program that unmounts it (e.g. /bin/umount; setting sAutoUnmountProgram)\n"
           "  --mount-folder DIR     root-owned 0700 folder for the mount points (setting sAutoMountFolder)\n"
           "  --sync-table FILE      sync job table ([Sync] sJobTable): when it lists the job id (--job-id),\n"
           "                         the job is a sync restore that restores where its map records say\n"
           "  --sync-lock-dir DIR    folder of the sync lock ([Sync] dLockDir, default /run/fsrestore)\n"
           "  --restore-as USER      restore with the rights of USER (needs --password-file)\n"
           "  --password-file FILE   file holding USER's password enciphered under the key file that the\n"
           "                         settings name ([Base] sPasswordKeyFile; fsr-pack --encipher-password)\n"
           "The configuration table, index folder, snapshot table and Solr folders come from the settings\n"
           "file: [ConfigDb] sTableFile, [Index] dIndexFilesDir, [Snap] sSnapTable, [Solr] dIndexRoot and\n"
           "dRecordDir.\n"
           "SIGTERM and SIGINT (Ctrl-C) stop the job in order.\n"
           "exit status: 0 every item asked for restored (or skipped as the job says) and recorded,\n"
           "             1 partial success (items failed, not found or not reached, or a switch that\n"
           "               could not act, named on a reason: line),\n"
           "             2 the job failed or was stopped (or its results file was not saved), 3 wrong arguments\n"
           "               (a --results folder that is not empty too)\n";
}

bool ParseHostArguments(int argc, char** argv, HostJob* job, std::string* why) {
    auto need = [&](int& i) -> const char* {
        if (i + 1 >= argc) {
            *why = std::string(argv[i]) + " needs a value";
            return nullptr;
        }
        return argv[++i];
    };
    std::vector<std::string> rawSources;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = nullptr;
        uint64_t n = 0;
        if (a == "--help" || a == "-h") {
            why->clear();
            return false;
        } else if (a == "--sparse") {
            job->sparse = true;
        } else if (a == "--acl-only") {
            job->aclOnly = true;
        } else if (a == "--cache-db") {
            job->cacheDb = true;
        } else if (a == "--restart-info") {
            job->restartInfo = true;
        } else if (a == "--index-free") {
            job->indexFree = true;
        } else if (a == "--app-free") {
            job->appFree = true;
        } else if (a == "--no-progress") {
            job->progress = false;
        } else if (a == "--in-place") {
            job->inPlace = true;
        } else if (a == "--revert") {
            job->revert = true;
        } else if (a == "--snap-restore") {
            job->snapRestore = true;
        } else if (a == "--log-list") {
            job->logList = true;
        } else if (a == "--share-source") {
            job->shareSource = true;
        } else if (a == "--mount-options-file" || a == "--mount-program" || a == "--umount-program" ||
                   a == "--mount-folder") {
            if (!(v = need(i))) return false;
            std::string val = v;
            if (a == "--mount-options-file") {
                std::string text, reason;
                if (!HbReadConfiguredFile(absolutePath(val), text, &reason))
                    return *why = "cannot read mount options from " + val + ": " + reason, false;
                std::istringstream in(text);
                FsrWipeString(text);
                if (!std::getline(in, job->mountOptions)) return *why = "cannot read mount options from " + val, false;
            } else if (!absolute(val)) {
                return *why = a + " needs an absolute path", false;
            } else if (val.find_first_of("\r\n") != std::string::npos) {
                return *why = "a line break in \"" + val + "\" cannot go into the settings file", false;
            } else if (a == "--mount-program") {
                job->mountProgram = val;
            } else if (a == "--umount-program") {
                job->umountProgram = val;
            } else {
                job->mountFolder = val;
            }
        } else if (a == "--seek-form" || a == "--seek-skip") {
            if (!(v = need(i))) return false;
            const std::string val = v;
            if (a == "--seek-form") {
                const std::pair<const char*, ControllerSeekForm> forms[] = {
                    {"offset", ControllerSeekForm::Offset},
                    {"10", ControllerSeekForm::Offset10},
                    {"10v2", ControllerSeekForm::Offset10V2},
                    {"snap", ControllerSeekForm::SnapSource},
                    {"snap-array", ControllerSeekForm::SnapSourceArray},
                };
                const auto* f =
                    std::find_if(std::begin(forms), std::end(forms),
                                 [&](const std::pair<const char*, ControllerSeekForm>& e) { return val == e.first; });
                if (f == std::end(forms)) return *why = "unknown seek form " + val, false;
                job->seekForm = f->second;
            } else {
                // A line break names no item a controller seeks, and would break the summary's lines.
                if (val.find_first_of("\r\n") != std::string::npos)
                    return *why = "bad seek decision: its PATH holds a line break (one PATH=CODE a switch)", false;
                const size_t eq = val.rfind('=');
                const std::string code = eq == std::string::npos ? std::string() : val.substr(eq + 1);
                char* end = nullptr;
                const unsigned long c = code.empty() ? 0 : strtoul(code.c_str(), &end, 16);
                if (eq == std::string::npos || !absolute(val.substr(0, eq)) || !end || *end || c > 0x7fffffffUL)
                    return *why = "bad seek decision " + val + " (PATH=CODE, CODE in hexadecimal)", false;
                job->seekSkips.emplace_back(val.substr(0, eq), static_cast<int>(c));
            }
        } else if (a == "--app-type" || a == "--source-client" || a == "--init-options" || a == "--task-option" ||
                   a == "--mover-host" || a == "--dest-instance" || a == "--to-time" || a == "--db-user") {
            if (!(v = need(i))) return false;
            std::string val = v;
            if (a == "--app-type") {
                if (!number(val, 0xffffffffULL, &n)) return *why = "bad application type " + val, false;
                job->appType = n;
            } else if (a == "--source-client") {
                job->sourceClient = val;
            } else if (a == "--init-options") {
                job->initOptions = val;
            } else if (a == "--db-user") {
                if (val.empty() || val.find_first_of("\r\n") != std::string::npos)
                    return *why = "bad database user " + val, false;
                job->dbUser = val;
            } else if (a == "--mover-host") {
                job->moverHost = val;
            } else if (a == "--dest-instance") {
                if (!number(val, 0xffffffffffffULL, &n)) return *why = "bad instance " + val, false;
                job->destInstance = n;
            } else if (a == "--to-time") {
                if (!number(val, 0xffffffffULL, &n)) return *why = "bad time " + val, false;
                job->toTime = static_cast<long long>(n);
            } else {
                size_t eq = val.find('=');
                const std::string idText = eq == std::string::npos ? std::string() : val.substr(0, eq);
                char* end = nullptr;
                unsigned long id = idText.empty() ? 0 : strtoul(idText.c_str(), &end, 16);
                const std::string value = eq == std::string::npos ? std::string() : val.substr(eq + 1);
                if (eq == std::string::npos || eq == 0 || !end || *end || id == 0 || id > 0xffffffffUL ||
                    value.find('\n') != std::string::npos)
                    return *why = "bad task option " + val + " (ID=VALUE, ID in hexadecimal)", false;
                job->taskOptions.emplace_back(static_cast<uint32_t>(id), value);
            }
        } else if (a == "--store" || a == "--dest" || a == "--map" || a == "--settings" || a == "--results" ||
                   a == "--log" || a == "--item" || a == "--source" || a == "--archive-id" || a == "--strip" ||
                   a == "--overwrite" || a == "--job-id" || a == "--timeout" || a == "--sync-table" ||
                   a == "--sync-lock-dir" || a == "--restore-as" || a == "--password-file") {
            if (!(v = need(i))) return false;
            std::string val = v;
            if (a == "--store")
                job->store = absolutePath(val);
            else if (a == "--dest") {
                // A share may be named the Windows way: "\\server\share\dir".
                if (!absolute(val) && val.compare(0, 2, "\\\\") != 0)
                    return *why = "--dest needs an absolute path or a share", false;
                job->dest = val;
            } else if (a == "--map")
                job->mapFile = absolutePath(val);
            else if (a == "--settings")
                job->settingsFile = absolutePath(val);
            else if (a == "--results")
                job->resultsDir = absolutePath(val);
            else if (a == "--sync-table")
                job->syncTable = absolutePath(val);
            else if (a == "--sync-lock-dir")
                job->syncLockDir = absolutePath(val);
            else if (a == "--log")
                job->logDir = absolutePath(val);
            else if (a == "--restore-as")
                job->restoreAsUser = val;
            else if (a == "--password-file")
                job->passwordFile = absolutePath(val);
            else if (a == "--item") {
                if (!absolute(val)) return *why = "--item needs an archived (absolute) path", false;
                // An item named twice is one item asked for.
                if (std::find(job->items.begin(), job->items.end(), val) == job->items.end()) job->items.push_back(val);
            } else if (a == "--source")
                rawSources.push_back(val);
            else if (a == "--archive-id") {
                if (!number(val, 0xffffffffULL, &n)) return *why = "bad archive id " + val, false;
                job->archiveIds.push_back(static_cast<uint32_t>(n));
            } else if (a == "--strip") {
                if (!number(val, 4096, &n)) return *why = "bad strip level " + val, false;
                job->defaultStrip = n;
            } else if (a == "--job-id") {
                if (!number(val, 0x7fffffffffffULL, &n) || n == 0) return *why = "bad job id " + val, false;
                job->jobId = static_cast<long long>(n);
            } else if (a == "--timeout") {
                if (!number(val, 10000000, &n) || n == 0) return *why = "bad time-out " + val, false;
                job->timeoutSec = static_cast<int>(n);
            } else {
                if (val == "newer")
                    job->overwrite = OverwritePolicy::Newer;
                else if (val == "always")
                    job->overwrite = OverwritePolicy::Always;
                else if (val == "never")
                    job->overwrite = OverwritePolicy::Never;
                else if (val == "existing")
                    job->overwrite = OverwritePolicy::Existing;
                else if (val == "stubs")
                    job->overwrite = OverwritePolicy::Stubs;
                else
                    return *why = "unknown overwrite policy " + val, false;
            }
        } else {
            *why = "unknown argument " + a;
            return false;
        }
    }
    if (job->store.empty()) return *why = "--store is required", false;
    if (!job->seekSkips.empty() && job->seekForm != ControllerSeekForm::Offset10 &&
        job->seekForm != ControllerSeekForm::Offset10V2)
        return *why = "--seek-skip needs --seek-form 10 or 10v2", false;
    if (job->seekForm != ControllerSeekForm::Offset && (job->indexFree || job->appFree))
        return *why = "--seek-form names items by seeks: not with --index-free or --app-free, which read whole", false;
    if (job->restoreAsUser.empty() != job->passwordFile.empty())
        return *why = "--restore-as and --password-file go together", false;
    if (job->restoreAsUser.find_first_of(" \t\r\n:/") != std::string::npos)
        return *why = "bad user name " + job->restoreAsUser, false;
    for (const auto& s : rawSources) {
        std::string path = s;
        uint64_t level = job->defaultStrip;
        size_t c = s.rfind(':');
        if (c != std::string::npos && number(s.substr(c + 1), 4096, &level))
            path = s.substr(0, c);
        else
            level = job->defaultStrip;
        if (!absolute(path)) return *why = "--source needs an absolute path", false;
        job->sources.emplace_back(path, level);
    }
    if (job->cacheDb) {
        if (!job->sources.empty()) return *why = "--cache-db restores the cache database: no --source", false;
        if (job->dest.empty()) return *why = "--cache-db restores out of place: give --dest", false;
        // The cache database's moniker: the engine takes the job for a cache-database restore.
        job->sources.emplace_back("/%CACHEDB%", job->defaultStrip);
    }
    if (job->sources.empty()) job->sources.emplace_back("/", job->defaultStrip);
    // Every value the host writes into a file the engine reads (the job's settings and task).
    const std::pair<const char*, const std::string*> written[] = {
        {"--results", &job->resultsDir},
        {"--log", &job->logDir},
        {"--map", &job->mapFile},
        {"--sync-table", &job->syncTable},
        {"--sync-lock-dir", &job->syncLockDir},
        {"--mount-program", &job->mountProgram},
        {"--umount-program", &job->umountProgram},
        {"--mount-folder", &job->mountFolder},
        {"--mount-options-file", &job->mountOptions},
        {"--db-user", &job->dbUser},
        {"--restore-as", &job->restoreAsUser},
    };
    for (const auto& w : written)
        if (hasControl(*w.second))
            return *why = std::string("a control character in the value of ") + w.first +
                          " cannot go into the job's files",
                   false;
    for (const auto& o : job->taskOptions)
        if (hasControl(o.second))
            return *why = "a control character in the value of --task-option cannot go into the job's files", false;
    // Restoring over the original tree is a choice the user states: a forgotten --dest must not
    // replace files edited since the backup.
    if (job->inPlace && !job->dest.empty()) return *why = "--in-place and --dest exclude each other", false;
    if (job->dest.empty() && !job->inPlace && !job->revert && job->mapFile.empty())
        return *why =
                   "no destination: give --dest DIR to restore below DIR, or --in-place to restore over the archived "
                   "paths (existing files there may be replaced)",
               false;
    if (job->logList && job->appType != FSR_APP_POSTGRESQL)
        return *why = "--log-list lists the files of a PostgreSQL log restore: give --app-type 125", false;
    if (job->appFree && job->indexFree) return *why = "--app-free and --index-free exclude each other", false;
    // The stream has no item index to pick items or archive files by; its items are chosen by the
    // source paths the engine skips the others by.
    if (job->indexFree && (!job->items.empty() || !job->archiveIds.empty()))
        return *why =
                   "--index-free reads the whole stream: no --item or --archive-id (to restore only some items of "
                   "it, give each item's path, or a folder's, as --source PATH, as often as needed)",
               false;
    if (job->appFree && !job->items.empty()) return *why = "--app-free restores whole archive files: no --item", false;
    if (job->jobId == 0) job->jobId = getpid();
    return true;
}

namespace {
// Notes what the preparation made at path (st: its look), to be taken back if the job is refused.
void noteMade(HostJob* job, const std::string& path, const struct stat& st) {
    job->made.push_back(HostJob::Made{path, st.st_dev, st.st_ino, S_ISDIR(st.st_mode)});
}

// The folders of dir (absolute) that are missing now, outermost first.
std::vector<std::string> missingFolders(std::string dir) {
    std::vector<std::string> missing;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    while (dir.size() > 1 && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        missing.insert(missing.begin(), dir);
        const size_t slash = dir.rfind('/');
        dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    return missing;
}

// Opens dir through trusted folders (making what is missing with mode), noting the folders it made.
int openMadeFolder(HostJob* job, const std::string& dir, mode_t mode, std::string* cause) {
    const std::vector<std::string> missing = missingFolders(dir);
    const int fd = HbOpenTrustedFolder(dir, true, mode, cause);
    for (const std::string& m : missing) {
        struct stat st;
        if (::lstat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) noteMade(job, m, st);
    }
    return fd;
}

// Writes one of the job's own files (0600, only this user may read it: the task may hold secrets)
// as name in the folder open on dirFd, which the job reached through trusted folders and still
// holds (folder is its path, for the texts).
bool writeJobFile(HostJob* job, int dirFd, const std::string& folder, const std::string& name, const std::string& text,
                  std::string* why) {
    const std::string path = folder + "/" + name;
    std::string cause;
    // Made new in the job's new (or empty) results folder: nothing there is ever replaced.
    FsrFd fd(HbOpenTrustedFileAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL, 0600, &cause));
    if (fd.fd < 0) return *why = "cannot write " + path + ": " + cause + " in folder [" + folder + "]", false;
    struct stat st;
    if (::fstat(fd.fd, &st) == 0) noteMade(job, path, st);
    if (FXFile::WriteAll(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return *why = "cannot write " + path + ": " + strerror(errno), false;
    return true;
}
}  // namespace

bool PrepareHostJob(HostJob* job, std::string* settingsPath, std::string* clientName, std::string* why) {
    if (job->resultsDir.empty()) {
        char tmpl[] = "/tmp/fsr-restore-XXXXXX";
        if (!mkdtemp(tmpl)) return *why = std::string("cannot make a results folder: ") + strerror(errno), false;
        job->resultsDir = tmpl;
        job->resultsDirMade = true;
        struct stat st;
        if (::lstat(tmpl, &st) == 0) noteMade(job, tmpl, st);
    }
    if (job->logDir.empty()) job->logDir = job->resultsDir;
    // The results folder is checked before anything is made in it: it is reached only through
    // folders nobody but root or this user can change, is no symbolic link (missing folders are
    // made 0700), and is new or empty, so that no earlier job's results, settings or task are
    // replaced or mixed with this job's.
    std::string cause;
    FsrFd results(openMadeFolder(job, job->resultsDir, 0700, &cause));
    if (results.fd < 0) return *why = "cannot use results folder " + job->resultsDir + ": " + cause, false;
    // A folder that holds anything is refused as found. An empty one is claimed by making its
    // "jobs" folder, which only one job can make: of two jobs given the same empty folder, the
    // second finds it taken and is refused the same way.
    const std::string notEmpty =
        "results folder " + job->resultsDir + " exists and is not empty: give a new or empty folder";
    if (!folderEmpty(results.fd)) {
        job->argumentRefused = true;
        return *why = notEmpty, false;
    }
    if (::mkdirat(results.fd, "jobs", 0700) != 0) {
        if (errno != EEXIST) return *why = "cannot make folder " + job->resultsDir + "/jobs: " + strerror(errno), false;
        job->argumentRefused = true;
        return *why = notEmpty, false;
    }
    struct stat jobsSt;
    if (::fstatat(results.fd, "jobs", &jobsSt, AT_SYMLINK_NOFOLLOW) != 0)
        return *why = "cannot examine folder " + job->resultsDir + "/jobs: " + strerror(errno), false;
    noteMade(job, job->resultsDir + "/jobs", jobsSt);
    // Something else that came in the meantime: the claim is taken back.
    if (!folderEmpty(results.fd, "jobs")) {
        ::unlinkat(results.fd, "jobs", AT_REMOVEDIR);
        job->made.pop_back();
        job->argumentRefused = true;
        return *why = notEmpty, false;
    }
    // A log folder of its own is made the same way; where that is refused, the log writer refuses
    // it too and says why, and the log goes to standard error.
    if (job->logDir != job->resultsDir) {
        FsrFd logs(openMadeFolder(job, job->logDir, 0700, &cause));
    }

    // The mapping file is read by the engine; what is wrong with it is said before the job starts
    // (the engine reads it through the same checks).
    if (!job->mapFile.empty()) {
        FsrFd map(HbOpenConfiguredFile(job->mapFile, &cause));
        if (map.fd < 0) return *why = "cannot read the mapping file " + job->mapFile + ": " + cause, false;
    }

    // The job's settings: the user's file as it is, with the job's folders filled in, written
    // once. Sections added after the user's text override it: the last value of a key wins.
    *settingsPath = job->resultsDir + "/settings";
    std::string text;
    std::string interval, name;
    bool haveInterval = false, haveName = false;
    if (!job->settingsFile.empty()) {
        std::string reason;
        if (!HbReadConfiguredFile(job->settingsFile, text, &reason))
            return *why = "cannot read settings file " + job->settingsFile + ": " + reason, false;
        // A file that is no settings file would be read as no settings at all, without a word.
        if (!HBPlatformInfo::isSettingsText(text, &reason)) {
            job->argumentRefused = true;
            return *why = "the settings file " + job->settingsFile + " is not one: " + reason, false;
        }
        HBPlatformInfo::setSettingsFile(job->settingsFile);
        // From the text read through the checks above: the file is not read a second time by name.
        haveInterval = HBPlatformInfo::settingInText(text, "GlobalParam", "UpdateRecoverySec", interval);
        haveName = HBPlatformInfo::settingInText(text, "Platform", "sClientName", name) && !name.empty();
    }
    if (!haveName) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || !host[0]) strcpy(host, "client");
        name = host;
    }
    if (hasControl(name))
        return *why = "a control character in the client name cannot go into the settings file", false;
    text += "\n[FleetClient]\ndJOBRESULTSDIR=" + job->resultsDir + "\n";
    text += "[Job]\ndJobFilesDir=" + job->resultsDir + "/jobs\n";
    text += "[EventManager]\ndEVLOGDIR=" + job->logDir + "\n";
    // Progress reports (with the current item) every second unless the settings say otherwise.
    if (!haveInterval) text += "[GlobalParam]\nUpdateRecoverySec=1\n";
    if (!haveName) text += "[Platform]\nsClientName=" + name + "\n";
    if (!job->mountProgram.empty() || !job->umountProgram.empty() || !job->mountFolder.empty()) {
        text += "[FileSystemAgent]\n";
        if (!job->mountProgram.empty()) text += "sAutoMountProgram=" + job->mountProgram + "\n";
        if (!job->umountProgram.empty()) text += "sAutoUnmountProgram=" + job->umountProgram + "\n";
        if (!job->mountFolder.empty()) text += "sAutoMountFolder=" + job->mountFolder + "\n";
    }
    if (!job->syncTable.empty()) text += "[Sync]\nsJobTable=" + job->syncTable + "\n";
    if (!job->syncLockDir.empty()) text += "[Sync]\ndLockDir=" + job->syncLockDir + "\n";
    // The job's own files go only through trusted folders and never through a link.
    // Both are written in the folders held since their check: the walk to them is not made again.
    if (!writeJobFile(job, results.fd, job->resultsDir, "settings", text, why)) return false;
    HBPlatformInfo::setSettingsFile(*settingsPath);
    *clientName = name;

    // Task options of the job.
    // Only this user may read the task: it may hold share credentials.
    const std::string taskPath = FsrTaskFilePath(job->jobId);
    std::ostringstream task;
    if (!job->mountOptions.empty())
        task << "option 0x" << std::hex << FSR_TASKOPT_SHARE_MOUNT_OPTIONS << std::dec << " " << job->mountOptions
             << "\n";
    if (job->overwrite == OverwritePolicy::Never)
        task << "option 0x" << std::hex << FSR_TASKOPT_OVERWRITE_FILES << std::dec << " false\n";
    if (job->overwrite == OverwritePolicy::Existing)
        task << "schedule " << FSR_SCHEDOPT_RESTORE_ONLY_IF_EXISTS.category << " "
             << FSR_SCHEDOPT_RESTORE_ONLY_IF_EXISTS.number << " true\n";
    if (job->overwrite == OverwritePolicy::Stubs)
        task << "schedule " << FSR_SCHEDOPT_OVERWRITE_STUBS_ONLY.category << " "
             << FSR_SCHEDOPT_OVERWRITE_STUBS_ONLY.number << " true\n";
    if (!job->mapFile.empty())
        task << "schedule " << FSR_SCHEDOPT_MAP_FILE.category << " " << FSR_SCHEDOPT_MAP_FILE.number << " "
             << job->mapFile << "\n";
    if (job->revert) task << "option 0x" << std::hex << FSR_TASKOPT_REVERT_RESTORE << std::dec << " true\n";
    if (!job->dbUser.empty())
        task << "option 0x" << std::hex << FSR_TASKOPT_RESTORE_USER_NAME << std::dec << " " << job->dbUser << "\n";
    for (const auto& o : job->taskOptions)
        task << "option 0x" << std::hex << o.first << std::dec << " " << o.second << "\n";
    if (!job->restoreAsUser.empty()) {
        // The password stays enciphered on its way to the engine; only hexadecimal text is taken.
        // Opened without blocking: a FIFO at the name would hold the host program for ever.
        std::string content, reason;
        if (!HbReadConfiguredFile(job->passwordFile, content, &reason, 1 << 16))
            return *why = "cannot read the password file: " + reason, false;
        std::string enciphered = content.substr(0, content.find('\n'));
        FsrWipeString(content);
        while (!enciphered.empty() && std::isspace(static_cast<unsigned char>(enciphered.back())))
            enciphered.pop_back();
        if (enciphered.empty() || enciphered.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return *why = "the password file " + job->passwordFile + " holds no enciphered password", false;
        task << "option 0x" << std::hex << FSR_TASKOPT_RESTORE_AS_USER << std::dec << " 1\n";
        task << "option 0x" << std::hex << FSR_TASKOPT_RESTORE_USER_NAME << std::dec << " " << job->restoreAsUser
             << "\n";
        task << "option 0x" << std::hex << FSR_TASKOPT_RESTORE_USER_PASSWORD << std::dec << " " << enciphered << "\n";
    }
    task << "totime " << job->toTime << "\n"
         << "destinstance " << job->destInstance << "\n";
    if (job->appType == FSR_APP_MYSQL) {
        // A MySQL restore reads whether it restores logs; not unless the user said so.
        bool logType = false;
        for (const auto& o : job->taskOptions) logType = logType || o.first == FSR_TASKOPT_MYSQL_LOG_RESTORE_TYPE;
        if (!logType) task << "option 0x" << std::hex << FSR_TASKOPT_MYSQL_LOG_RESTORE_TYPE << std::dec << " 0\n";
    }
    std::string taskText = task.str();
    // The task's folder is the "jobs" folder made above (the job's settings name it last); it is
    // opened from the results folder held and must still be the folder made there.
    const std::string jobsDir = job->resultsDir + "/jobs";
    if (taskPath.compare(0, jobsDir.size() + 1, jobsDir + "/") != 0)
        return *why = "the task file " + taskPath + " is not in " + jobsDir, false;
    FsrFd jobs(::openat(results.fd, "jobs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat jobsNow;
    if (jobs.fd < 0 || ::fstat(jobs.fd, &jobsNow) != 0 || jobsNow.st_dev != jobsSt.st_dev ||
        jobsNow.st_ino != jobsSt.st_ino)
        return *why = "cannot use folder " + jobsDir + ": it is no longer the folder this job made", false;
    const bool written = writeJobFile(job, jobs.fd, jobsDir, taskPath.substr(jobsDir.size() + 1), taskText, why);
    FsrWipeString(taskText);
    return written;
}

namespace {
// Removes what PrepareHostJob made while its name still holds it: the folder that holds it may be a
// sticky one others write (the temporary folder of a results folder the host made itself), so only
// what is still this process's own, the very one it made, is removed, a folder only while empty.
void removeIfStillMade(const HostJob::Made& m) {
    const size_t slash = m.path.rfind('/');
    if (slash == std::string::npos) return;
    std::string cause;
    const FsrFd dir(HbOpenTrustedHolder(slash == 0 ? "/" : m.path.substr(0, slash), &cause));
    const std::string leaf = m.path.substr(slash + 1);
    struct stat st;
    if (dir.fd < 0 || ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != m.dev ||
        st.st_ino != m.ino || st.st_uid != ::geteuid() || S_ISDIR(st.st_mode) != m.folder)
        return;
    (void)HbUnlinkIfSame(dir.fd, leaf.c_str(), st);
}
}  // namespace

void UndoHostJobPreparation(HostJob* job) {
    for (auto m = job->made.rbegin(); m != job->made.rend(); ++m) removeIfStillMade(*m);
    job->made.clear();
}

void ForgetHostSecrets(HostJob* job) {
    if (job->mountOptions.empty()) return;
    // Only the task file this job wrote goes: a file of that name it did not make (none was written
    // yet, or somebody put another there) is left as it is.
    const std::string taskName = "/" + std::to_string(job->jobId) + ".task";
    for (auto m = job->made.begin(); m != job->made.end(); ++m) {
        if (m->folder || m->path.size() <= taskName.size() ||
            m->path.compare(m->path.size() - taskName.size(), taskName.size(), taskName) != 0)
            continue;
        removeIfStillMade(*m);
        job->made.erase(m);
        break;
    }
    FsrWipeString(job->mountOptions);
}

ControllerScript MakeControllerScript(const HostJob& job, const std::string& clientName, std::string* why, bool* ok,
                                      HostSelection* selection) {
    ControllerScript s;
    *ok = true;
    s.fleetNumber = kFleetNumber;
    s.jobId = static_cast<uint64_t>(job.jobId);
    s.srcClient = job.sourceClient.empty() ? clientName : job.sourceClient;
    s.appType = job.appType;
    s.options = job.initOptions;
    if (job.shareSource) s.options += ";#OPT:automountshare=\"1\"";
    s.destClient = clientName;
    s.destPath = job.dest;
    s.optionBits = FSR_OPT_RESULT_LINES | FSR_OPT_ACL_RESTORE;
    if (!job.dest.empty()) s.optionBits |= FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP;
    if (job.overwrite == OverwritePolicy::Always || job.overwrite == OverwritePolicy::Existing)
        s.optionBits |= FSR_OPT_OVERWRITE;
    if (job.sparse) s.optionBits |= FSR_OPT_SPARSE;
    if (job.aclOnly) s.optionBits |= FSR_OPT_ACL_ONLY;
    if (job.restartInfo) s.optionBits |= FSR_OPT_RESTART;
    if (job.logList) s.optionBits |= FSR_OPT_LOG_RESTORE;
    s.sourcePaths = job.sources;
    // Selected items are the job's source paths, as a controller sends what its user selected: the
    // engine then knows what was asked for, and a name the items' records bring beside them (another
    // name of a hard-linked file) is left alone. Each keeps the strip level of the --source that
    // covers it.
    if (!job.items.empty() && job.appType == 29 && !job.cacheDb && !job.revert && !job.shareSource &&
        job.syncTable.empty() && job.sourceClient.empty()) {
        s.sourcePaths.clear();
        for (const std::string& item : job.items) {
            uint64_t level = job.defaultStrip;
            size_t longest = 0;
            for (const auto& src : job.sources)
                if (underSourcePath(item, src.first) && src.first.size() >= longest) {
                    longest = src.first.size();
                    level = src.second;
                }
            s.sourcePaths.emplace_back(item, level);
        }
    }
    // The controller's second init record, and the job's start and end, come with every job; the
    // client ids stay unknown (0), as for a job on one machine.
    s.sendInitDataVer2 = true;
    if (job.snapRestore) {
        s.initDataVer2.backupType = kSnapBackupType;
        s.initDataVer2.snapRestore = 1;
    }
    s.jobStartEnd = true;
    s.metaDataFolderRequests = {{static_cast<uint64_t>(job.jobId), kFleetNumber}};
    // A MySQL controller names its source paths under the "+NOBROWSE+" folder; the strip level
    // counts that folder too.
    if (job.appType == FSR_APP_MYSQL)
        for (auto& p : s.sourcePaths) p = {"/+NOBROWSE+" + p.first, p.second + 1};
    s.store = job.store;
    s.seeksPerRequest = 64;
    s.seekForm = job.seekForm;
    s.keepAliveEveryMs = 60000;
    s.replyTimeoutMs = job.timeoutSec * 1000;
    s.keepItemMessages = false;

    if (job.indexFree) {
        // The stream is read whole, chunk by chunk (ParseHostArguments refuses --item and
        // --archive-id beside it).
        std::vector<InterleaveChunk> plan;
        if (!ReadInterleavePlan(InterleavePlanPath(job.store), &plan, why) || plan.empty()) {
            if (why->empty()) *why = "the interleave plan of " + job.store + " is empty";
            *ok = false;
            return s;
        }
        std::vector<uint32_t> members;
        for (const InterleaveChunk& c : plan) {
            ControllerArchive a;
            a.archiveFileId = c.streamId;
            a.readAll = true;
            a.chunkId = c.chunkId;
            a.endingInChunk = c.endingHere;
            s.archives.push_back(std::move(a));
            members.insert(members.end(), c.endingHere.begin(), c.endingHere.end());
        }
        // A source path with no item under it is named, as for an indexed job; the stream's
        // members' item indexes say (without them nothing is known, and nothing is said).
        std::vector<bool> hit(job.sources.size(), false);
        bool known = !members.empty();
        for (uint32_t id : members) {
            uint64_t under = 0;
            const std::string path = ArchiveIndexPath(job.store, id);
            struct stat st;
            // A member's index may be missing (the stream goes without its count), but what is
            // there in its place must be an index.
            if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                *ok = false;
                *why = "item index " + path + " is not a regular file";
                return s;
            }
            ArchiveIndexFile& index = jobIndex(s, id);
            if (!index.isOpen() || !entriesUnderSources(index, job.sources, nullptr, &under, &hit)) known = false;
        }
        // Nothing under any of them: the job cannot work, as an indexed job with the same paths.
        if (known && !job.sources.empty() && std::find(hit.begin(), hit.end(), true) == hit.end()) {
            *ok = false;
            *why = nothingUnderSources(job.sources);
            return s;
        }
        if (known && selection)
            for (size_t i = 0; i < job.sources.size(); ++i)
                if (!hit[i]) selection->emptySources.push_back(job.sources[i].first);
        if (!job.mapFile.empty()) {
            std::vector<std::pair<size_t, std::string>> lines;
            std::vector<std::string> unmatched;
            if (!readMappingLines(job.mapFile, &lines, why) ||
                (known && !matchMappingLines(s, members, lines, &unmatched, why))) {
                *ok = false;
                return s;
            }
            if (selection) selection->unmatchedMappings = unmatched;
        }
        return s;
    }
    std::vector<uint32_t> ids = job.archiveIds;
    if (ids.empty()) {
        // Every archive file the store's table of archive files names (a store without a table:
        // every item index "afile_<id>.fsri"). Any other archive file of the store (one a pack
        // that failed or was stopped left, under its temporary name or not entered) is left alone
        // and named.
        const std::string table = ArchiveFileTablePath(job.store);
        struct stat tableSt;
        const bool haveTable = ::lstat(table.c_str(), &tableSt) == 0;
        if (haveTable) {
            std::vector<ArchiveFileTableRow> rows;
            std::string cause;
            if (!ReadArchiveFileTable(table, &rows, &cause)) {
                *ok = false;
                *why = "cannot read the archive store's table of archive files: " + cause;
                return s;
            }
            for (const auto& r : rows) ids.push_back(r.number);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        DIR* d = opendir(job.store.c_str());
        if (!d) {
            *ok = false;
            *why = "cannot read the archive store " + job.store + ": " + strerror(errno);
            return s;
        }
        std::vector<std::string> others;
        while (struct dirent* e = readdir(d)) {
            unsigned id = 0;
            char tail[16] = {};
            if (sscanf(e->d_name, "afile_%u.%15s", &id, tail) != 2) continue;
            const std::string name = e->d_name;
            const bool index = std::string(tail) == "fsri" && ArchiveIndexPath(job.store, id) == job.store + "/" + name;
            const bool file = std::string(tail) == "fsra" && ArchiveFilePath(job.store, id) == job.store + "/" + name;
            if (!haveTable && index)
                ids.push_back(id);
            else if (haveTable && (index || file) && std::binary_search(ids.begin(), ids.end(), id))
                continue;
            else if (haveTable || !file)
                others.push_back(name);
        }
        closedir(d);
        std::sort(ids.begin(), ids.end());
        std::sort(others.begin(), others.end());
        // The chunks of an interleaved stream are read by --index-free alone: not named.
        std::vector<InterleaveChunk> plan;
        std::string planCause;
        if (::access(InterleavePlanPath(job.store).c_str(), F_OK) == 0 &&
            ReadInterleavePlan(InterleavePlanPath(job.store), &plan, &planCause))
            for (const InterleaveChunk& c : plan)
                for (const std::string& n : {ArchiveFilePath("", c.streamId), ArchiveIndexPath("", c.streamId)})
                    others.erase(std::remove(others.begin(), others.end(), n.substr(1)), others.end());
        if (selection)
            for (const std::string& n : others) selection->leftAlone.push_back(job.store + "/" + n);
        if (ids.empty()) {
            *ok = false;
            *why = "no archive files in " + job.store;
            return s;
        }
    }
    // A mapping line that cannot be read, or whose source path has nothing under it, is named.
    if (!job.mapFile.empty()) {
        std::vector<std::pair<size_t, std::string>> lines;
        std::vector<std::string> unmatched;
        if (!readMappingLines(job.mapFile, &lines, why) ||
            (job.items.empty() && !matchMappingLines(s, ids, lines, &unmatched, why))) {
            *ok = false;
            return s;
        }
        if (selection) selection->unmatchedMappings = unmatched;
    }
    const bool bySources = selectsBySourcePaths(job);
    std::vector<bool> found(job.items.size(), false);
    HostNewerTrees newerTrees;
    if (!HostNewerTreesOf(job, ids, &newerTrees, why, &s)) {
        *ok = false;
        return s;
    }
    // A selected item comes from the newest archive file that holds it.
    std::vector<uint32_t> newestHolder(job.items.size(), 0);
    if (!newerTrees.empty())
        for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
            ArchiveIndexFile& index = jobIndex(s, *id);
            if (!index.isOpen()) continue;
            for (size_t i = 0; i < job.items.size(); ++i) {
                uint64_t offset = 0;
                if (!newestHolder[i] && index.offsetOf(job.items[i], &offset)) newestHolder[i] = *id;
            }
        }
    // Which source paths have an item under them; an index that cannot be read says nothing.
    std::vector<bool> sourceHit(job.sources.size(), false);
    bool sourcesKnown = bySources;
    for (uint32_t id : ids) {
        ControllerArchive a;
        a.archiveFileId = id;
        const std::vector<std::pair<std::string, uint64_t>>* newer = nullptr;
        for (const auto& n : newerTrees)
            if (n.first == id && !n.second.empty()) newer = &n.second;
        // Database backup pieces are read whole: their items are known to no controller index.
        a.readAll = job.appFree;
        if (!a.readAll && !(job.revert && job.items.empty()) && !job.archiveIds.empty() &&
            ::access(ArchiveIndexPath(job.store, id).c_str(), F_OK) != 0 && errno == ENOENT) {
            *ok = false;
            *why = "archive file " + std::to_string(id) + " is not in the archive store " + job.store + " (no " +
                   ArchiveIndexPath(job.store, id) + ")";
            return s;
        }
        if (bySources) {
            // Only the items under the source paths are sought. An index that cannot be read whole
            // leaves its archive file sought item by item, where the damage is told.
            ArchiveIndexFile& index = jobIndex(s, id);
            uint64_t under = 0;
            if (index.isOpen() && entriesUnderSources(index, job.sources, &a.itemOffsets, &under, &sourceHit, newer)) {
                // Counted here, where the index is read: the job's item count takes it from here.
                if (selection) selection->itemsUnderSources[id] = under;
                if (a.itemOffsets.empty()) {
                    if (newer && selection) selection->archivesLeftOut.push_back(id);
                    continue;
                }
                if (newer && selection) selection->archivesInPart.push_back(id);
                // Every item of the file lies under the source paths: it is sought straight from
                // its index, as without source paths, and no list of its offsets stays for the job.
                if (under == index.count()) std::vector<uint64_t>().swap(a.itemOffsets);
            } else {
                a.itemOffsets.clear();
                sourcesKnown = false;
            }
            s.archives.push_back(std::move(a));
            continue;
        }
        if (job.revert && job.items.empty()) {
            // A revert job reads no items: the archive file is asked for as a whole, and the job
            // counts every item of its index.
            a.readAll = true;
            ArchiveIndexFile& index = jobIndex(s, id);
            if (index.isOpen()) s.numFilesToRestore += index.count();
        }
        if (newer && job.items.empty() && !job.revert) {
            // Only the items no newer archive file's trees hold; none: the file is left out.
            ArchiveIndexFile& index = jobIndex(s, id);
            uint64_t own = 0;
            const std::vector<std::pair<std::string, uint64_t>> all{{"/", 0}};
            if (!index.isOpen() || !entriesUnderSources(index, all, &a.itemOffsets, &own, nullptr, newer)) {
                *ok = false;
                *why = "cannot read the item index of archive file " + std::to_string(id) + ": " + index.error() +
                       " (name the archive files to restore with --archive-id)";
                return s;
            }
            if (own == 0) {
                if (selection) selection->archivesLeftOut.push_back(id);
                continue;
            }
            if (own == index.count()) {
                a.itemOffsets.clear();
            } else if (selection) {
                selection->archivesInPart.push_back(id);
            }
        }
        if (!job.items.empty()) {
            // A selected item goes to the archive file whose index holds it.
            ArchiveIndexFile& index = jobIndex(s, id);
            if (!index.isOpen()) {
                *ok = false;
                *why = "cannot read the item index of archive file " + std::to_string(id) + ": " + index.error();
                return s;
            }
            for (size_t i = 0; i < job.items.size(); ++i) {
                const std::string& item = job.items[i];
                uint64_t offset = 0;
                if (index.offsetOf(item, &offset)) {
                    found[i] = true;
                    if (newestHolder[i] && newestHolder[i] != id) continue;
                    // The record the index points at must carry the item: an entry pointing at
                    // another item's record would restore that one in its place.
                    std::vector<std::string> names;
                    std::string cause;
                    if (ArchiveItemNamesAt(ArchiveFilePath(job.store, id), offset, &names, &cause) &&
                        std::find(names.begin(), names.end(), item) == names.end()) {
                        if (selection)
                            selection->failed.push_back(item + ": the item index of archive file " +
                                                        std::to_string(id) + " points at the record of " + names[0] +
                                                        " (offset " + std::to_string(offset) + "); not restored");
                        continue;
                    }
                    a.items.push_back(item);
                } else if (!index.error().empty()) {
                    *ok = false;
                    *why = "cannot read the item index of archive file " + std::to_string(id) + ": " + index.error();
                    return s;
                }
            }
            if (a.items.empty()) continue;
        }
        // Every item of the file is sought from its index: opened here, so that the job's count and
        // the controller's seeks come from one opening.
        if (!a.readAll && a.items.empty() && a.itemOffsets.empty()) jobIndex(s, id);
        s.archives.push_back(std::move(a));
    }
    // The openings of archive files the script does not read (left out, nothing asked of them) are
    // not kept through the job.
    for (auto kept = s.openedIndexes.begin(); kept != s.openedIndexes.end();) {
        const uint32_t id = kept->first;
        const bool read = std::any_of(s.archives.begin(), s.archives.end(),
                                      [id](const ControllerArchive& a) { return a.archiveFileId == id; });
        kept = read ? std::next(kept) : s.openedIndexes.erase(kept);
    }
    if (selection && !newerTrees.empty())
        for (const ControllerArchive& a : s.archives)
            if (std::find(selection->archivesInPart.begin(), selection->archivesInPart.end(), a.archiveFileId) ==
                selection->archivesInPart.end())
                selection->archivesWhole.push_back(a.archiveFileId);
    if (selection)
        for (size_t i = 0; i < job.items.size(); ++i)
            if (!found[i]) selection->notFound.push_back(job.items[i]);
    // A source path with no item under it beside one with items: named, and the job is partial.
    if (selection && sourcesKnown && !s.archives.empty())
        for (size_t i = 0; i < job.sources.size(); ++i)
            if (!sourceHit[i]) selection->emptySources.push_back(job.sources[i].first);
    if (s.archives.empty() && selection && !selection->failed.empty()) {
        *ok = false;
        *why = "the item index points at other items' records: " + selection->failed[0];
        return s;
    }
    if (s.archives.empty()) {
        *ok = false;
        if (bySources) {
            *why = nothingUnderSources(job.sources);
        } else {
            *why = "none of the selected items is in the archive store";
        }
    }
    return s;
}

bool CheckHostDestination(const HostJob& job, std::string* why) {
    // In place, or a share that the job mounts itself: nothing to look at yet.
    if (job.dest.empty() || job.dest.compare(0, 2, "//") == 0) return true;
    // A link on the way that someone else could aim at what they may not change stops the job
    // before anything is written.
    if (!FsrDestinationLinksAllowed(job.dest, why)) return false;
    // A destination that is not there yet is made by the job below its nearest folder that is.
    std::string at = job.dest;
    struct stat st;
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return *why = "the destination " + job.dest + " cannot be reached: " + strerror(errno), false;
        const size_t slash = at.find_last_of('/');
        at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    }
    if (!S_ISDIR(st.st_mode) && at == job.dest) return *why = "the destination " + job.dest + " is not a folder", false;
    if (!S_ISDIR(st.st_mode))
        return *why = "the destination " + job.dest + " cannot be made: " + at + " is not a folder", false;
    // The restore user's rights are the engine's to check; the host's own are checked here.
    if (job.restoreAsUser.empty() && ::access(at.c_str(), W_OK | X_OK) != 0)
        return *why = "the destination " + job.dest + " cannot be written: " + strerror(errno), false;
    return true;
}

bool MakeHostSeekDestination(HostJob* job, std::string* why) {
    struct stat st;
    if (job->seekSkips.empty() || job->dest.empty() || ::stat(job->dest.c_str(), &st) == 0 || errno != ENOENT)
        return true;
    const std::string missing = "the destination " + job->dest + " did not exist as the job started";
    if (job->dest.compare(0, 2, "//") == 0 || job->dest.compare(0, 2, "\\\\") == 0)
        return *why = missing + " (a share's folder is made by the job itself)", false;
    if (!job->mapFile.empty() || job->overwrite == OverwritePolicy::Existing)
        return *why = missing + " (a job with a mapping file or --overwrite existing does not make it)", false;
    if (!job->restoreAsUser.empty())
        return *why = missing + " (the job makes it as the restore user; make it first)", false;
    std::string cause;
    const FsrFd made(openMadeFolder(job, job->dest, 0755, &cause));
    if (made.fd < 0) return *why = missing + " and could not be made before it: " + cause, false;
    return true;
}

std::string HostResultsFolder(const HostJob& job) {
    return job.resultsDir + "/HB_JobResults/" + std::to_string(kFleetNumber) + "/0/" + std::to_string(job.jobId);
}

uint64_t CountJobItems(const HostJob& job, const ControllerScript& script, const HostSelection* selection,
                       bool askedOnly) {
    uint64_t total = 0;
    std::vector<std::pair<std::string, uint64_t>> asked;
    const bool underAskedOnly = askedOnly && HostAskedSources(job, script, &asked);
    if (job.indexFree) {
        for (const ControllerArchive& chunk : script.archives)
            for (uint32_t member : chunk.endingInChunk) {
                const std::shared_ptr<ArchiveIndexFile> index = scriptIndex(script, member);
                if (!index->isOpen()) return 0;
                uint64_t under = 0;
                if (!underAskedOnly)
                    under = index->count();
                else if (!entriesUnderSources(*index, asked, nullptr, &under, nullptr))
                    return 0;
                total += under;
            }
        return total;
    }
    if (underAskedOnly) {
        for (const ControllerArchive& a : script.archives) {
            const std::shared_ptr<ArchiveIndexFile> index = scriptIndex(script, a.archiveFileId);
            uint64_t under = 0;
            if (!index->isOpen() || !entriesUnderSources(*index, asked, nullptr, &under, nullptr)) return 0;
            total += under;
        }
        return total;
    }
    std::vector<uint32_t> ids;
    for (const ControllerArchive& a : script.archives) ids.push_back(a.archiveFileId);
    // The newer trees only where an index is read again below.
    HostNewerTrees newerTrees;
    bool newerKnown = false;
    for (const ControllerArchive& a : script.archives) {
        if (!a.items.empty()) {
            total += a.items.size();
            continue;
        }
        if (selection && !a.itemOffsets.empty()) {
            const auto counted = selection->itemsUnderSources.find(a.archiveFileId);
            if (counted != selection->itemsUnderSources.end()) {
                total += counted->second;
                continue;
            }
        }
        const std::shared_ptr<ArchiveIndexFile> opened = scriptIndex(script, a.archiveFileId);
        ArchiveIndexFile& index = *opened;
        if (!index.isOpen()) return 0;
        if (a.itemOffsets.empty()) {
            total += index.count();
            continue;
        }
        std::string why;
        if (!newerKnown &&
            !newerTreesOf(job, ids, &newerTrees, &why, [&](uint32_t id) { return scriptIndex(script, id); }))
            return 0;
        newerKnown = true;
        const std::vector<std::pair<std::string, uint64_t>>* newer = nullptr;
        for (const auto& n : newerTrees)
            if (n.first == a.archiveFileId && !n.second.empty()) newer = &n.second;
        uint64_t under = 0;
        if (!entriesUnderSources(index, job.sources, nullptr, &under, nullptr, newer)) return 0;
        total += under;
    }
    return total;
}

bool HostAskedSources(const HostJob& job, const ControllerScript& script,
                      std::vector<std::pair<std::string, uint64_t>>* sources) {
    if (job.appType != 29 || job.appFree || job.revert || !job.items.empty()) return false;
    if (!job.mapFile.empty()) {
        // Read whole, item by item: the mapping lines' source paths say what was asked for.
        for (const ControllerArchive& a : script.archives)
            if (!a.itemOffsets.empty()) return false;
        std::vector<std::pair<size_t, std::string>> lines;
        std::string why;
        if (!readMappingLines(job.mapFile, &lines, &why)) return false;
        sources->clear();
        for (const auto& l : lines) sources->emplace_back(l.second, 0);
        return true;
    }
    if (!job.indexFree) return false;
    for (const auto& src : job.sources)
        if (src.first.find_first_not_of('/') == std::string::npos) return false;
    *sources = job.sources;
    return true;
}

uint64_t CountJobArchiveBytes(const HostJob& job, const ControllerScript& script) {
    if (job.indexFree || job.appFree) return 0;
    uint64_t total = 0;
    for (const ControllerArchive& a : script.archives) {
        struct stat st;
        const std::string file = ArchiveFilePath(job.store, a.archiveFileId);
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (a.readAll || (a.items.empty() && a.itemOffsets.empty())) {
            total += size > ARCHIVE_FILE_HEADER_SIZE ? size - ARCHIVE_FILE_HEADER_SIZE : 0;
            continue;
        }
        const std::shared_ptr<ArchiveIndexFile> opened = scriptIndex(script, a.archiveFileId);
        ArchiveIndexFile& index = *opened;
        if (!index.isOpen()) return 0;
        std::vector<uint64_t> sought = a.itemOffsets;
        for (const std::string& item : a.items) {
            uint64_t offset = 0;
            if (!index.offsetOf(item, &offset)) return 0;
            sought.push_back(offset);
        }
        std::sort(sought.begin(), sought.end());
        sought.erase(std::unique(sought.begin(), sought.end()), sought.end());
        // Every item's first record in the file's order: an item's records end where the next
        // item's begin (the last item's at the end of the file).
        std::vector<uint64_t> starts;
        starts.reserve(index.count());
        for (uint64_t r = 0; r < index.count(); ++r) {
            uint64_t offset = 0;
            if (!index.byOffsetRank(r, &offset, nullptr)) return 0;
            starts.push_back(offset);
        }
        std::sort(starts.begin(), starts.end());
        for (uint64_t offset : sought) {
            const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
            const uint64_t end = next == starts.end() ? size : *next;
            if (end > offset) total += end - offset;
        }
    }
    return total;
}

bool HostNewerTreesOf(const HostJob& job, const std::vector<uint32_t>& ids, HostNewerTrees* out, std::string* why,
                      ControllerScript* script) {
    return newerTreesOf(job, ids, out, why, [&](uint32_t id) {
        if (script) {
            jobIndex(*script, id);
            return script->openedIndexes[id];
        }
        auto own = std::make_shared<ArchiveIndexFile>();
        own->open(ArchiveIndexPath(job.store, id));
        return own;
    });
}
