// A stream restored twice into the same destination, so that the second job meets what the first
// one made: the overwrite rules, the existence checks, what stands at an item's name and the names
// of hard-link groups already there. The input is a flags byte, a big-endian 16-bit seek offset,
// then the records of an archive file in the format without checksums (as in stream_fuzz), or a
// whole archive file as it stands (FuzzIsWholeArchiveFile). Flags:
//   bit 0     the second job overwrites unconditionally (else only where the archived item is newer)
//   bit 1     the second job seeks to the record at the given offset (from the first record) instead
//             of reading the archive file whole
//   bit 2     the archive file is written in the current format, each record with its checksum
//   bit 3     a padding record comes first, so that the records start near the end of the reader's
//             window and the first ones run past it
//   bits 4-5  the second job's overwrite rule besides bit 0, as the task gives it: 1 never overwrite,
//             2 restore only the items that exist, 3 overwrite only HSM stubs (0: none)
// Each job is watched as in stream_fuzz, and what each reports restored is checked against the
// archive file's items (FuzzReportCheck.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "FsrJobOptions.h"
#include "FuzzReportCheck.h"
#include "FuzzStreamJob.h"
#include "job/FsrJobFiles.h"
#include "pipeline/ArchiveFormat.h"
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

void runJob(const FuzzJobFolders& s, const ControllerArchive& arch, uint64_t extraBits, unsigned rule, uint64_t from) {
    ControllerScript script = FuzzJobScript(s);
    script.optionBits |= extraBits;
    script.archives = {arch};
    if (rule != 0) std::ofstream(FsrTaskFilePath(static_cast<long long>(script.jobId))) << ruleLine(rule);
    const auto expected = FuzzExpectedItems(ArchiveFilePath(s.store, arch.archiveFileId), from);
    FsrResetSkipPreventOverwriteOnce();
    std::unique_ptr<FclRestore> session(new FclRestore());
    FuzzRunWatchedJob("rerun_fuzz", s, script, session.get(), [&] { session.reset(); });
    FuzzCheckReportedItems("rerun_fuzz", s, script, expected);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix) return 0;
    const FuzzJobFolders& s = FuzzJobScratch();
    FuzzFreshRun(s);
    const uint8_t flags = data[0];
    const uint64_t seek = (static_cast<uint64_t>(data[1]) << 8) | data[2];
    FuzzArchiveForm form;
    form.checked = (flags & 4) != 0;
    form.paddingBytes = (flags & 8) ? kPadding : 0;
    if (!FuzzWriteArchiveFileAs(s, 1, data + kPrefix, size - kPrefix, form)) return 0;

    ControllerArchive whole;
    whole.archiveFileId = 1;
    whole.readAll = true;
    runJob(s, whole, 0, 0, ARCHIVE_FILE_HEADER_SIZE);

    ControllerArchive again = whole;
    uint64_t from = ARCHIVE_FILE_HEADER_SIZE;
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
        from = first + seek;
    }
    runJob(s, again, (flags & 1) ? FSR_OPT_OVERWRITE : 0, (flags >> 4) & 3, from);
    return 0;
}
