// The session's calls into the platform's message channel and archive object, in one place.
#ifndef CLRESTORE_CLRESTORELIBTRANSPORT_H
#define CLRESTORE_CLRESTORELIBTRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FsrRecords.h"

class CHbNetwork;
class FsRestoreArchive;
class FsRestoreStatistics;
class HBJobCtrlClient;
class PerfCounter;
class ProxyRestore;
class hbsDatabuf;

// Receives one message. 1 received (type, payload owned by the caller, its length), 0 the time-out
// (seconds; -1 none) passed, -1 an error (text in err).
int FsrNetReceive(CHbNetwork* net, int timeoutSec, uint64_t* type, hbsDatabuf_v2** payload, std::string* err);
// Wakes a receive waiting on net (or the next one) and a pause in FsrNetPause; null: nothing.
void FsrNetWake(CHbNetwork* net);
// Pauses up to ms milliseconds of the engine's clock, less when FsrNetWake comes.
void FsrNetPause(CHbNetwork* net, unsigned long ms);
// The payload's record and its length (null and 0 for none).
void* FsrPayloadData(hbsDatabuf_v2* payload);
size_t FsrPayloadLength(hbsDatabuf_v2* payload);
// Gives back a received payload (the channel's data and the object).
void FsrNetFree(CHbNetwork* net, uint64_t type, hbsDatabuf_v2* payload);
// Sends one message (data may be null). True when sent; else err says why.
bool FsrNetSend(CHbNetwork* net, uint64_t type, const void* data, size_t len, std::string* err);
const void* FsrDatabufData(hbsDatabuf* buf);
size_t FsrDatabufLength(hbsDatabuf* buf);

// The archive object of a session.
FsRestoreArchive* FsrNewArchive(HBJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& clientFromHost);
void FsrDeleteArchive(FsRestoreArchive* a);
void FsrArchiveSetup(FsRestoreArchive* a, uint64_t sequenceNumber, PerfCounter* counters,
                     std::vector<_rstrPerfCounterInfo>* rows);
// 1 read (buffer may be null), 0 failed (errValue set).
int FsrArchiveRead(FsRestoreArchive* a, void** buf, uint32_t* size, uint32_t* type, int* errValue);
void FsrArchiveFree(FsRestoreArchive* a);
void FsrArchiveClosePipeline(FsRestoreArchive* a);
bool FsrArchiveIsOwnKind(FsRestoreArchive* a);
bool FsrArchiveHandleHeadMessage(FsRestoreArchive* a, uint64_t type, hbsDatabuf* data);
void FsrArchiveSetOptions(FsRestoreArchive* a, int options);
void FsrArchiveSendPerfCounters(FsRestoreArchive* a, bool final);

// Statistics of the job.
FsRestoreStatistics* FsrNewStatistics(uint64_t numFilesToRestore);
void FsrDeleteStatistics(FsRestoreStatistics* s);

// Frees the session's copy of the init data with its strings.
void FsrFreeInitData(FSRInitData* d);

#endif
