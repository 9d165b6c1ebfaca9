// The session's calls into the message channel and the archive object.
#include "session/clRestoreLibTransport.h"

#include <cstdlib>
#include <cstring>

#include "intake/clRestoreGen.h"
#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"
#include "threads/FsrClock.h"

namespace {
// Every receive arms a fresh zero-filled block of this size (the channel uses the block for
// records that fit and its own copy otherwise).
const uint32_t kReceiveBlock = 128;
}  // namespace

// The return value follows the channel's result and its time-out flag. *payload is cleared first
// and set only on success, so after 0 or -1 the caller holds nothing to free; *type is left as it
// was.
int FsrNetReceive(CHbNetwork* net, int timeoutSec, uint64_t* type, hbsDatabuf_v2** payload, std::string* err) {
    *payload = nullptr;
    if (!net) {
        if (err) *err = "no connection";
        return -1;
    }
    // Taken with calloc because the block is given back with std::free, here and in FsrNetFree;
    // the two must stay a pair.
    void* block = std::calloc(1, kReceiveBlock);
    if (!block) {
        if (err) *err = "out of memory";
        return -1;
    }
    hbsDatabuf_v2* buf = new hbsDatabuf_v2(block, kReceiveBlock);
    bool timedOut = false;
    uint64_t t = 0;
    // A time-out also comes back as non-zero, so only timedOut tells a quiet channel (0) from a
    // broken one (-1). err is filled in both cases, so callers must go by the return value.
    if (net->ReceiveXDRMessage(nullptr, &t, buf, 0, timeoutSec, &timedOut) != 0) {
        if (err) *err = net->GetLastErrorText();
        std::free(buf->data);
        delete buf;
        return timedOut ? 0 : -1;
    }
    *type = t;
    *payload = buf;
    return 1;
}

void FsrNetWake(CHbNetwork* net) {
    if (net) net->WakeReceiver();
}

// Without a connection this is a plain sleep for the full time, since FsrNetWake does nothing on
// null.
void FsrNetPause(CHbNetwork* net, unsigned long ms) {
    if (net)
        net->Doze(static_cast<int>(ms));
    else
        TQSLEEP_InTeRnAl(ms);
}

void* FsrPayloadData(hbsDatabuf_v2* p) { return p ? p->data : nullptr; }
size_t FsrPayloadLength(hbsDatabuf_v2* p) { return p ? p->length : 0; }

void FsrNetFree(CHbNetwork* net, uint64_t type, hbsDatabuf_v2* p) {
    if (!p) return;
    // The channel gets the message back first, while the object and its data pointer still exist;
    // the block and the object go after it.
    if (net) net->FreeReceivedMessage(type, p);
    std::free(p->data);
    delete p;
}

// len must fit in 32 bits, the width the buffer object takes. A time-out is reported like any
// other failure.
bool FsrNetSend(CHbNetwork* net, uint64_t type, const void* data, size_t len, std::string* err) {
    if (!net) {
        if (err) *err = "no connection";
        return false;
    }
    hbsDatabuf buf(const_cast<void*>(data), static_cast<uint32_t>(len));
    bool timedOut = false;
    // With null data no buffer is passed at all, whatever len says.
    if (net->SendXDRMessage(type, data ? &buf : nullptr, 0, -1, &timedOut) != 0) {
        if (err) *err = net->GetLastErrorText();
        return false;
    }
    return true;
}

const void* FsrDatabufData(hbsDatabuf* b) { return b ? b->data : nullptr; }
size_t FsrDatabufLength(hbsDatabuf* b) { return b ? b->length : 0; }

// Returns null when memory runs out instead of throwing, so the caller has to check.
FsRestoreArchive* FsrNewArchive(HBJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& clientFromHost) {
    return new (std::nothrow) FsRestoreArchive(jobCtrl, proxy, clientFromHost.c_str());
}

void FsrDeleteArchive(FsRestoreArchive* a) { delete a; }

void FsrArchiveSetup(FsRestoreArchive* a, uint64_t sequenceNumber, PerfCounter* counters,
                     std::vector<_rstrPerfCounterInfo>* rows) {
    a->setSequenceNumber(sequenceNumber);
    a->setPerfCounterInfo(counters, rows);
}

// Success fills the three outputs and leaves *errValue alone; failure writes only *errValue, which
// is -1 when there is no archive.
int FsrArchiveRead(FsRestoreArchive* a, void** buf, uint32_t* size, uint32_t* type, int* errValue) {
    ReadBufArgs_t args;
    ReadBufRet_t ret;
    if (!a || !a->readBuffer(&args, &ret)) {
        *errValue = a ? ret.error : -1;
        return 0;
    }
    *type = ret.type;
    *size = ret.size;
    *buf = ret.buffer;
    return 1;
}

void FsrArchiveFree(FsRestoreArchive* a) {
    FreeBufArgs_t args;
    if (a) a->freeBuffer(&args);
}

// From here to FsrArchiveSendPerfCounters the archive must not be null; finalize2 tests _archive
// before it calls this.
void FsrArchiveClosePipeline(FsRestoreArchive* a) { a->closePipeline(); }
bool FsrArchiveIsOwnKind(FsRestoreArchive* a) { return a->isHBArchive(); }
bool FsrArchiveHandleHeadMessage(FsRestoreArchive* a, uint64_t type, hbsDatabuf* data) {
    return a->handleRestoreHeadMessage(type, data);
}
void FsrArchiveSetOptions(FsRestoreArchive* a, int options) { a->setOptions(static_cast<uint64_t>(options)); }
void FsrArchiveSendPerfCounters(FsRestoreArchive* a, bool final) { a->SendRestorePerfCounters(final); }

FsRestoreStatistics* FsrNewStatistics(uint64_t numFilesToRestore) {
    return new (std::nothrow) FsRestoreStatistics(numFilesToRestore);
}

void FsrDeleteStatistics(FsRestoreStatistics* s) { delete s; }
