// A stream restored twice into the same destination, so that the second job meets what the first
// one made and the user's own files: the overwrite rules, the existence checks, what stands at an
// item's name and the names of hard-link groups already there. The second job restores another
// archive of the same names: the first one's records with each item's modification time moved (by
// turns later and earlier) and every data byte changed, so that an item it replaces shows; before
// it, the user's own files (by turns newer and older than the second archive's item) are put at
// some of the names of files, and another user's file at the staged name of each file, link and
// FIFO whose folder is no item of the archive, that folder made sticky and open to all (the job
// must leave that file, and the item's line, where it says restored, must name it). The input is a flags byte, a
// big-endian 16-bit seek offset, then the records of an archive file in the format without checksums (as in
// stream_fuzz), or a whole archive file as it stands (FuzzIsWholeArchiveFile). Flags:
//   bit 0     the second job overwrites unconditionally (else only where the archived item is newer)
//   bit 1     the second job seeks to the record at the given offset (from the first record) instead
//             of reading the archive file whole
//   bit 2     the archive file is written in the current format, each record with its checksum
//   bit 3     a padding record comes first, so that the records start near the end of the reader's
//             window and the first ones run past it
//   bits 4-5  the second job's overwrite rule besides bit 0, as the task gives it: 1 never overwrite,
//             2 restore only the items that exist, 3 overwrite only HSM stubs (0: none)
//   bits 6-7  the form of bit 1's seek: 1 a version-10 seek, 2 its V2 form with extra seek words
//             (each without a path, as the input's archive has no item index), else the base form
// Each job is watched as in stream_fuzz, and what each leaves at the archive file's names is checked
// against its items, what stood there before and its overwrite rule (FuzzReportCheck.h). Both jobs
// write holes as the input's last byte chooses (FuzzJobScript).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "ByteOrder.h"
#include "FuzzReportCheck.h"
#include "FuzzScratch.h"
#include "RKFileHeader.h"
#include "fileio/HbPathWalk.h"
#include "FuzzStreamJob.h"
#include "job/FsrJobFiles.h"
#include "PipelineBuffer.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/Crc32c.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibParams.h"

namespace {
constexpr size_t kPrefix = 3;  // flags and seek offset
// The reader's window (256 KiB) less a little, so that the first records straddle its end.
constexpr size_t kPadding = 256 * 1024 - 200;

// The task's line of each overwrite rule of bits 4-5 (the first: none).
std::string ruleLine(unsigned rule) {
    char line[64] = "";
    if (rule == 1) snprintf(line, sizeof line, "option 0x%x false\n", unsigned(FSR_TASKOPT_OVERWRITE_FILES));
    const FsrSchedOption sched = rule == 2 ? FSR_SCHEDOPT_RESTORE_ONLY_IF_EXISTS : FSR_SCHEDOPT_OVERWRITE_STUBS_ONLY;
    if (rule >= 2) snprintf(line, sizeof line, "schedule %d %d true\n", sched.category, sched.number);
    return line;
}

// How far the second archive moves an item's modification time.
constexpr uint64_t kTimeShift = 1000;

// Makes the archive file at path the second job's: each item header's modification time moved
// later and earlier by turns, every data byte changed, the checksum of each record that had a
// right one made anew; what the reader would not take (a damaged record and what follows) stays.
void deriveSecondArchive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream whole;  // the whole file in one read, not a call per byte
    whole << in.rdbuf();
    in.close();
    std::string file = whole.str();
    if (file.size() < ARCHIVE_FILE_HEADER_SIZE) return;
    auto* data = reinterpret_cast<unsigned char*>(&file[0]);
    const uint32_t version = load_be32(data + 8);
    const size_t prefix = ArchiveRecordPrefixSize(version), overhead = ArchiveRecordOverhead(version);
    uint64_t headers = 0;
    for (size_t at = ARCHIVE_FILE_HEADER_SIZE; file.size() - at >= overhead;) {
        unsigned char* head = data + at;
        const uint32_t type = load_be32(head), len = load_be32(head + 4);
        if (len > file.size() - at - overhead) break;
        unsigned char* body = head + prefix;
        const size_t bodyLen = ARCHIVE_BUFFER_HEADER_SIZE + len;
        if (version >= 2 && load_be32(head + 8) != Crc32cExtend(Crc32c(head, 8), body, bodyLen)) break;
        unsigned char* payload = body + ARCHIVE_BUFFER_HEADER_SIZE;
        if (type == PL_FS_HDR && len >= offsetof(RKFileHeader, h_mtime) + 8) {
            unsigned char* m = payload + offsetof(RKFileHeader, h_mtime);
            const uint64_t t = load_be64(m);
            store_be64(m, headers++ % 2 == 0 || t < kTimeShift ? t + kTimeShift : t - kTimeShift);
        } else if (type == PL_DATA) {
            for (uint32_t i = 0; i < len; ++i) payload[i] ^= 0x5a;
        }
        if (version >= 2) store_be32(head + 8, Crc32cExtend(Crc32c(head, 8), body, bodyLen));
        at += overhead + len;
    }
    FuzzWriteFile(path, file.data(), file.size());
}

// The user's own files at every third name of a file of the second archive whose folder is there:
// by turns a second newer and a second older than the archived item.
void plantUserFiles(const FuzzJobFolders& s, const std::map<std::string, FuzzExpectedItem>& expected) {
    size_t files = 0;
    for (const auto& kv : expected) {
        if (kv.second.type != RKM_REG || files++ % 3 != 0) continue;
        const std::string path = s.dest + kv.first;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) continue;  // its folder is not there
        const char text[] = "the user's own work\n";
        const bool written = ::write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
        const uint64_t t = kv.second.mtime;
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
        times[1].tv_sec = static_cast<time_t>(files % 2 == 1 ? t + 1 : t - (t > 0 ? 1 : 0));
        if (t > 0x7fffffff) times[1].tv_nsec = UTIME_OMIT;
        const bool timed = ::futimens(fd, times) == 0;
        ::close(fd);
        (void)written;
        (void)timed;  // a file the user could not finish is still the user's
    }
}

// Another user's file at the staged name the engine first tries for an item (the one made from its
// name, which a rerun takes for a killed job's leftover), in a sticky folder anyone may write in.
struct StagedPlant {
    std::string item;  // the item's name below the destination
    std::string leaf;  // the staged name
    std::string path;
    struct stat st {};
};
constexpr uid_t kOtherUser = 4321;
const char kPlanted[] = "another user's file\n";

// Plants at the staged name of each file, link and FIFO of the archive whose folder the first job
// made as a parent (no item of the archive, so the second job leaves its mode): that folder is made
// sticky and open to all, as /tmp is, and the file is the other user's.
std::vector<StagedPlant> plantAtStagedNames(const FuzzJobFolders& s,
                                            const std::map<std::string, FuzzExpectedItem>& expected) {
    std::vector<StagedPlant> plants;
    for (const auto& kv : expected) {
        const FuzzExpectedItem& e = kv.second;
        if (!e.held || (e.type != RKM_REG && e.type != RKM_LNK && e.type != RKM_FIFO)) continue;
        const size_t slash = kv.first.rfind('/');
        const std::string folder = kv.first.substr(0, slash);
        if (slash == 0 || expected.count(folder)) continue;
        struct stat dir;
        const std::string folderPath = s.dest + folder;
        if (::lstat(folderPath.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || ::chmod(folderPath.c_str(), 01777) != 0)
            continue;
        StagedPlant plant;
        plant.item = kv.first;
        plant.leaf = HbKeyedStagedName('k', kv.first.c_str() + slash + 1);
        plant.path = folderPath + "/" + plant.leaf;
        const int fd = ::open(plant.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) continue;  // two items of one leaf (a version): planted once
        const bool made = ::write(fd, kPlanted, sizeof kPlanted - 1) == ssize_t(sizeof kPlanted - 1) &&
                          ::fchown(fd, kOtherUser, kOtherUser) == 0 && ::fstat(fd, &plant.st) == 0;
        ::close(fd);
        if (made) plants.push_back(plant);
    }
    return plants;
}

// The job must leave each planted file as it was (it is no leftover of a job: its owner could have
// put it there), and the line of its item, where it says restored, must name it (the item's open
// meets the staged name; an item that failed before it, or was not asked for, may not have).
void checkPlants(const FuzzJobFolders& s, const ControllerScript& script, const std::vector<StagedPlant>& plants) {
    if (plants.empty()) return;
    const std::string results = s.state + "/jr/HB_JobResults/" + std::to_string(script.fleetNumber) + "/0/" +
                                std::to_string(script.jobId) + "/RestoreResults.txt";
    for (const StagedPlant& p : plants) {
        struct stat st;
        char text[sizeof kPlanted] = "";
        const int fd = ::open(p.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool read = fd >= 0 && ::read(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
        const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == p.st.st_ino && st.st_uid == kOtherUser &&
                          st.st_size == p.st.st_size && read && strcmp(text, kPlanted) == 0;
        if (fd >= 0) ::close(fd);
        if (!same) {
            fprintf(stderr, "rerun_fuzz: %s: the job removed or changed another user's file at its staged name %s\n",
                    p.item.c_str(), p.leaf.c_str());
            abort();
        }
        // The item's line: "<status> <name>", then its type and the rest.
        const std::string name = s.dest + p.item;
        std::ifstream in(results);
        std::string line;
        while (std::getline(in, line)) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos || line.compare(blank + 1, name.size(), name) != 0) continue;
            const std::string after = line.substr(blank + 1 + name.size());
            if (after != " " && after.compare(0, 5, " DATA") != 0 && after.compare(0, 6, "  DATA") != 0 &&
                after.compare(0, 3, "  [") != 0)
                continue;  // another name that begins as this one does
            const std::string status = line.substr(0, blank);
            if ((status == "5" || status == "15") && line.find(p.leaf) == std::string::npos) {
                fprintf(stderr,
                        "rerun_fuzz: %s: another user's file is at its staged name %s, but its line does "
                        "not name it: %s\n",
                        p.item.c_str(), p.leaf.c_str(), line.c_str());
                abort();
            }
        }
    }
}

void runJob(const FuzzJobFolders& s, const uint8_t* data, size_t size, const ControllerArchive& arch,
            uint64_t extraBits, unsigned rule, uint64_t from, bool second,
            ControllerSeekForm seekForm = ControllerSeekForm::Offset) {
    ControllerScript script = FuzzJobScript(s, data, size);
    script.seekForm = seekForm;
    script.optionBits |= extraBits;
    script.archives = {arch};
    if (rule != 0) std::ofstream(FsrTaskFilePath(static_cast<long long>(script.jobId))) << ruleLine(rule);
    const auto expected = FuzzExpectedItems(ArchiveFilePath(s.store, arch.archiveFileId), from);
    if (second) plantUserFiles(s, expected);
    const std::vector<StagedPlant> plants = second ? plantAtStagedNames(s, expected) : std::vector<StagedPlant>();
    const auto before = FuzzNameStates(expected, s.dest);
    FuzzOverwriteRule keeps;
    const bool overwrite = (extraBits & FSR_OPT_OVERWRITE) != 0;
    keeps.keepAll = rule == 1;
    keeps.onlyExisting = rule == 2;
    keeps.keepNonStubs = rule == 3 && !overwrite;
    keeps.keepUnlessNewer = !overwrite;
    FsrResetSkipPreventOverwriteOnce();
    std::unique_ptr<FclRestore> session(new FclRestore());
    FuzzRunWatchedJob("rerun_fuzz", s, script, session.get(), [&] { session.reset(); });
    FuzzCheckReportedItems("rerun_fuzz", s, script, expected, std::string(), &before, keeps);
    checkPlants(s, script, plants);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix) return 0;
    const FuzzJobFolders& s = FuzzJobScratch();
    FuzzFreshRun(s, size);
    const uint8_t flags = data[0];
    const uint64_t seek = (static_cast<uint64_t>(data[1]) << 8) | data[2];
    FuzzArchiveForm form;
    form.checked = (flags & 4) != 0;
    form.paddingBytes = (flags & 8) ? kPadding : 0;
    if (!FuzzWriteArchiveFileAs(s, 1, data + kPrefix, size - kPrefix, form)) return 0;

    ControllerArchive whole;
    whole.archiveFileId = 1;
    whole.readAll = true;
    runJob(s, data, size, whole, 0, 0, ARCHIVE_FILE_HEADER_SIZE, false);
    deriveSecondArchive(ArchiveFilePath(s.store, 1));

    ControllerArchive again = whole;
    uint64_t from = ARCHIVE_FILE_HEADER_SIZE;
    ControllerSeekForm seekForm = ControllerSeekForm::Offset;
    if (flags & 2) {
        // Where the input's records start in the file: behind the file header and the padding.
        const bool asItStands = FuzzIsWholeArchiveFile(data + kPrefix, size - kPrefix);
        const uint64_t first =
            ARCHIVE_FILE_HEADER_SIZE +
            (form.paddingBytes && !asItStands
                 ? ArchiveRecordOverhead(form.checked ? ARCHIVE_FORMAT_VERSION : ARCHIVE_FORMAT_VERSION_UNCHECKED) +
                       kPadding
                 : 0);
        again.readAll = false;
        again.extraOffsets = {first + seek};
        seekForm = (flags >> 6) == 1   ? ControllerSeekForm::Offset10
                   : (flags >> 6) == 2 ? ControllerSeekForm::Offset10V2
                                       : ControllerSeekForm::Offset;
        from = first + seek;
    }
    runJob(s, data, size, again, (flags & 1) ? FSR_OPT_OVERWRITE : 0, (flags >> 4) & 3, from, true, seekForm);
    return 0;
}
