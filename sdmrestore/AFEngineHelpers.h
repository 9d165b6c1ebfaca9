// What the DB2, Oracle and Sybase engines share beyond AFRestoreLib: the files whose names were
// refused, the check of a made-up header buffer for a name, and the folder of the restore job.
//
// A file whose name is refused (a name that fails AFIsValidNameComponent, or whose archive file
// cannot be looked up) is never handed to the index-free engine: it is recorded failed once, with
// a result line, and its data and end of file go nowhere. Its archive file is remembered until that
// end of file, so the data buffers that follow (each of which asks for a header again) neither
// count it again nor write anything.
#pragma once

#include <cstdint>
#include <set>
#include <string>

class FclRestore;

// Pipeline thread only.
class AFRefusedFiles {
public:
    bool isRefused(uint32_t afileId) const { return m_ids.count(afileId) != 0; }
    // True the first time the archive file's current file is refused.
    bool refuse(uint32_t afileId) { return m_ids.insert(afileId).second; }
    // The archive file's refused file has ended; true when there was one.
    bool end(uint32_t afileId) { return m_ids.erase(afileId) != 0; }

private:
    std::set<uint32_t> m_ids;
};

// True when the made-up header in the buffer (AFRestoreLib::GenerateFileHdr) carries a name.
bool AFHeaderBufferHasName(const void* newDataBuffer);

// Records the refused file of an archive file as a failed item ("archive file <id>" and what is
// known of its name) and logs why.
void AFRecordRefusedFile(FclRestore& session, uint32_t afileId, const std::string& name, const std::string& why);

// The folder of the restore job beneath the base: base "/" job id. False, with the reason logged,
// when there is no base (the folder would land at the file-system root).
bool AFRestoreJobFolder(const std::string& base, long long restoreJobId, std::string& folder);
