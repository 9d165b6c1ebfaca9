// A stream restored twice into the same destination, so that the second job meets what the first
// one made: the overwrite rules, the existence checks and what stands at an item's name. The input
// is a flags byte, a big-endian 16-bit seek offset, then the records of an archive file in the
// format without checksums (as in stream_fuzz). Flags:
//   bit 0  the second job overwrites unconditionally (else only where the archived item is newer)
//   bit 1  the second job seeks to the record at the given offset (from the first record) instead
//          of reading the archive file whole
//   bit 2  the archive file is written in the current format, each record with its checksum
//   bit 3  a padding record comes first, so that the records start near the end of the reader's
//          window and the first ones run past it
// Each job is watched as in stream_fuzz.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FsrJobOptions.h"
#include "FuzzStreamJob.h"
#include "pipeline/ArchiveFormat.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibParams.h"

namespace {
constexpr size_t kPrefix = 3;  // flags and seek offset
// The reader's window (256 KiB) less a little, so that the first records straddle its end.
constexpr size_t kPadding = 256 * 1024 - 200;

void runJob(const FuzzJobFolders& s, const ControllerArchive& arch, uint64_t extraBits) {
    ControllerScript script = FuzzJobScript(s);
    script.optionBits |= extraBits;
    script.archives = {arch};
    FsrResetSkipPreventOverwriteOnce();
    std::unique_ptr<FclRestore> session(new FclRestore());
    FuzzRunWatchedJob("rerun_fuzz", s, script, session.get(), [&] { session.reset(); });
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
    runJob(s, whole, 0);

    ControllerArchive again = whole;
    if (flags & 2) {
        // Where the input's records start in the file: behind the file header and the padding.
        const uint64_t first =
            ARCHIVE_FILE_HEADER_SIZE +
            (form.paddingBytes
                 ? ArchiveRecordOverhead(form.checked ? ARCHIVE_FORMAT_VERSION : ARCHIVE_FORMAT_VERSION_UNCHECKED) +
                       kPadding
                 : 0);
        again.readAll = false;
        again.extraOffsets = {first + seek};
    }
    runJob(s, again, (flags & 1) ? FSR_OPT_OVERWRITE : 0);
    return 0;
}
