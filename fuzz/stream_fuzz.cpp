// Whole buffer streams through a restore session: the input is the record stream of an archive
// file (what follows its 32-byte file header, in the format version without checksums: big-endian
// type and length, the 96-byte buffer header, the payload, ...). Each input becomes archive file 1
// of a scratch store and is restored by a real session, driven by the controller stand-in as the
// host program drives it, out of place into a fresh destination folder. Each input stands alone: a
// job id of its own, empty results and job folders, the once-per-process flags set back, and a log
// that is kept small. Sentinels beside the destination and in a second folder outside the run
// folder are watched (type, mode, size, owner, times including the change time, extended
// attributes and ACLs): anything created, changed or removed there aborts the run, as does a job
// that does not end or one that asks to end the process, or an item the job reports restored that
// differs from the archive's (FuzzReportCheck.h). An input that begins with the archive file's
// magic is a whole archive file instead, written as it stands, so that damaged file headers and
// wrong record checksums reach the reader. The input's last byte chooses sparse files or holes
// written as zeros (FuzzJobScript), so that both ways of writing a hole run; the byte before it the
// job's source path (FuzzChosenSourcePath): every name outside it must be left and said not asked for.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzReportCheck.h"
#include "FuzzStreamJob.h"
#include "pipeline/ArchiveFormat.h"
#include "session/clRestoreLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzJobFolders& s = FuzzJobScratch();
    FuzzFreshRun(s, size);
    if (!FuzzWriteArchiveFile(s, 1, data, size)) return 0;
    ControllerScript script = FuzzJobScript(s, data, size);
    ControllerArchive arch;
    arch.archiveFileId = 1;
    arch.readAll = true;
    script.archives = {arch};
    const auto expected = FuzzExpectedItems(ArchiveFilePath(s.store, 1), ARCHIVE_FILE_HEADER_SIZE);
    // The byte before the last chooses the job's source path (0: "/").
    const std::string source = FuzzChosenSourcePath(expected, size >= 2 ? data[size - 2] : 0);
    script.sourcePaths = {{source, 0}};
    std::unique_ptr<FclRestore> session(new FclRestore());
    FuzzRunWatchedJob("stream_fuzz", s, script, session.get(), [&] { session.reset(); });
    FuzzCheckReportedItems("stream_fuzz", s, script, expected, std::string(), nullptr, FuzzOverwriteRule(), source);
    return 0;
}
