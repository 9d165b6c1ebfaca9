// The agentless restore to a virtual machine: an object made by the run-time loaded library
// "libHBVSAgentless.so" through its C entry point "CreateVSAgentlessRestoreToVMObject".
//
// The session asks it three things, in this order: Initialize (the job's records and clients),
// SetRestoreOptions (what the restore options say of the virtual machine), and
// CreateDestinationAndStagingFolders. Each answers 0 when done, else an errno-style reason. Then
// every item restored without error is handed to RestoreFile, which answers non-zero when the
// machine took it, else 0 with the reason and whether the item was skipped or only its ACLs
// failed. The object is deleted by the session before the library is closed.
//
// Our library (platform/vsa/lib) stands in for the platform's: it accepts a job with an absolute
// destination directory and makes the destination and staging folders the options name, relative
// folders below that destination only, each component walked without following links. It appends
// one line per item handed to it to "<staging>/vm-items.txt":
//   <item name> written=<n> stored=<n> size=<h_size> mode=<h_mode, octal> mtime=<h_mtime> -> <answer>
// where the answer is "taken", "skipped", "acl-failed" or "failed". The machine refuses the items
// that "<staging>/vm-refuse.txt" lists, one "<skip|acl|fail> <item name>" a line.
#pragma once

#include <cstdint>
#include <string>

#include "FsrRecords.h"
#include "RKFileHeader.h"

class HBJobCtrlClient;
class HBRstJobClient;

// The restore options of a restore to a virtual machine (texts owned by the caller).
struct VSAgentlessRestoreOptions {
    const char* vmName = "";             // the virtual machine restored to
    const char* destinationFolder = "";  // folder of the machine's files, below the job's destination
    const char* stagingFolder = "";      // folder the restored items wait in, below the job's destination
};

class VSAgentlessRestoreToVM {
public:
    virtual ~VSAgentlessRestoreToVM() = default;
    virtual int Initialize(const FSRInitData* init, const FSRInitDataVer2* init2, const FSRSetParams* params,
                           HBRstJobClient* rstJobClient, HBJobCtrlClient* jobControl, const char* clientHostName) = 0;
    virtual int SetRestoreOptions(const VSAgentlessRestoreOptions& options) = 0;
    virtual int CreateDestinationAndStagingFolders() = 0;
    virtual int RestoreFile(const char* itemName, uint64_t writtenBytes, uint64_t storedBytes,
                            const RKFileHeader* header, std::string& reason, bool& skipped, bool& aclFailed) = 0;
};

// The library's entry point: a new object (null when none can be made). The engine looks it up by
// name in the loaded library; it links against no such symbol.
extern "C" VSAgentlessRestoreToVM* CreateVSAgentlessRestoreToVMObject();
extern "C" typedef VSAgentlessRestoreToVM* (*CreateVSAgentlessRestoreToVMObjectFn)();

constexpr const char* kVSAgentlessLibrary = "libHBVSAgentless.so";
constexpr const char* kVSAgentlessFactory = "CreateVSAgentlessRestoreToVMObject";
