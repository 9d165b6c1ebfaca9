/*
 * Drives a restore session's buffer handlers by hand and collects what the session sends to its
 * controller. The payload builders make the bytes of a pre-header or header, BufferOf puts the
 * pipeline header in front, and route hands the result to the handler for its type. The handlers
 * share hdr and pre, which last from one route call to the next, so an item's buffers must be
 * routed in stream order. DrainSentMessages then reads the far end of the channel into plain
 * copies a test can compare.
 */
#include "IntakeSession.h"

#include <cstdio>
#include <cstring>

#include "FsrMessages.h"
#include "RecorderFactory.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "net/CHbNetwork.h"
#include "pipeline/RKFileHeaderOrder.h"
#include "results/StoreResults.h"

IntakeSession::IntakeSession() : FsrTestSessionSetup<FclRestore>("intake-test") {
    hdr.clearAll();
    pre.clear();
}

// Both pointers can name the same object, so that alias is cleared first and the object is deleted
// once. Both are null afterwards, which makes a second call, such as the destructor's after a
// test's own, do nothing.
void IntakeSession::dropOpenItem() {
    if (m_item.m_hlRestoreObject == _ro) m_item.m_hlRestoreObject = nullptr;
    delete _ro;
    _ro = nullptr;
    delete m_item.m_hlRestoreObject;
    m_item.m_hlRestoreObject = nullptr;
}

// The open item's objects go while the factory (the test's) still exists; the rest is released
// by the shared set-up.
IntakeSession::~IntakeSession() {
    // The writers stop before the item's objects are deleted, so no writer thread runs while they
    // go.
    stopSmallFileWriters();
    dropOpenItem();
}

void IntakeSession::startSmallFileWriters() { WriterSteps{*this}.startSmallFileWriters(); }

void IntakeSession::stopSmallFileWriters() { WriterSteps{*this}.stopSmallFileWriters(); }

void IntakeSession::streamStalls() { WriterSteps{*this}.recordWrittenItems(true); }

void IntakeSession::useFactory(FsRestoreObjectsFactory* f) { m_factory = f; }

void IntakeSession::route(uint32_t type, const std::vector<unsigned char>& buffer) {
    // Handlers take a writable pointer, so they get a copy and the test can route the same buffer
    // again. The copy ends with this call.
    std::vector<unsigned char> copy = buffer;
    void* buf = copy.data();
    // The size comes from the vector, not from the length word in the header: with the 96-byte
    // header, a 99-byte buffer gives 3. The buffer must hold at least the header.
    int size = static_cast<int>(copy.size() - PL_BUFFER_HEADER_SIZE);
    m_lastBufferSize = size;
    if (m_smallFiles.writers) WriterSteps{*this}.beforeBufferWithWriters(type);
    switch (type) {
    case PL_DATA: OnBufferPlData(buf, size); break;
    case PL_FS_HDR: OnBufferPlFsHdr(buf, &hdr, &pre); break;
    case PL_FS_OPT_HDR: OnBufferPlFsOptHdr(buf, size); break;
    case PL_FS_EOF:
        OnBufferPlFsEof(buf, &hdr);
        // Cleared after the handler has run, so an item that comes without a pre-header does not
        // inherit this one's values.
        pre.clear();
        break;
    case PL_FS_BAD_FILE:
        OnBufferPlFsBadEof(buf, &hdr);
        pre.clear();
        break;
    case PL_FS_READ_ERR: OnBufferPlFsReadErr(buf); break;
    case PL_FS_PREHDR:
        pre.clear();
        OnBufferPlFsPreHdr(buf, &pre);
        // Needs the pre-header just filled in by the handler above, so the two calls keep this
        // order.
        ProcessPlFsPreHdr(&pre, &hdr);
        break;
    case PL_FS_HI_WATER_MARK: OnBufferPlFsHiWaterMark(); break;
    case PL_FS_LO_WATER_MARK: OnBufferPlFsLoWaterMark(); break;
    case PL_FS_EXTENTS: OnBufferPlFsExtents(buf, size); break;
    case PL_FS_OPT_HDR2: OnBufferPlFsOptHdr2(buf, size); break;
    case PL_FS_OPT_HDR3: OnBufferPlFsOptHdr3(buf, size); break;
    case PL_FS_OPT_HDR4: OnBufferPlFsOptHdr4(buf, size); break;
    case PL_FS_INDEX_HDR: OnBufferPlFsIndexHdr(buf, size); break;
    case PL_HOLE: OnBufferPlHole(buf); break;
    case PL_FS_PROBE_REPLY: OnBufferPlFSProbeReply(buf, size); break;
    // A type without a handler is dropped, but its size has been noted and the writers' step has
    // run.
    default: break;
    }
}

void IntakeSession::route(uint32_t type, const std::string& payload) { route(type, BufferOf(payload)); }

std::vector<SentMessage> DrainSentMessages(CHbNetwork& far) {
    std::vector<SentMessage> out;
    for (;;) {
        uint64_t type = 0;
        std::vector<unsigned char> block(512, 0);
        hbsDatabuf_v2 buf(block.data(), static_cast<uint32_t>(block.size()));
        bool timedOut = false;
        // The first nonzero result ends the drain, whatever its cause; timedOut is not looked at.
        if (far.ReceiveXDRMessage(nullptr, &type, &buf, 0, 0, &timedOut) != 0) break;
        SentMessage m;
        m.type = type;
        if (buf.data && buf.length) {
            const unsigned char* p = static_cast<const unsigned char*>(buf.data);
            m.record.assign(p, p + buf.length);
        }
        if (type == FSR_MSG_RESTORE_ITEM && buf.data) {
            const FSRRestoreItem* item = static_cast<const FSRRestoreItem*>(buf.data);
            if (item->name) m.text = item->name;
        } else if (type == FSR_MSG_SRC_PATH && buf.data) {
            const FSRSrcPath* sp = static_cast<const FSRSrcPath*>(buf.data);
            if (sp->path) m.text = sp->path;
        } else if (type == FSR_MSG_PROGRESS_REPORT_5_9 && buf.data) {
            const FSRProgressReport_5_9* rep = static_cast<const FSRProgressReport_5_9*>(buf.data);
            if (rep->subclientName) m.text = rep->subclientName;
        }
        // The record and its strings are released only after their bytes and text have been copied
        // into m.
        far.FreeReceivedMessage(type, &buf);
        out.push_back(std::move(m));
    }
    return out;
}

// Layout: flags and version as big-endian words, then the name and a closing zero. Flags 1,
// version 2 and "/a" give 11 bytes: 00 00 00 01, 00 00 00 02, 2f 61 00.
std::vector<unsigned char> PreHeaderPayload(uint32_t flags, uint32_t version, const std::string& name) {
    std::vector<unsigned char> p(8 + name.size() + 1, 0);
    uint32_t f = htobe32(flags), v = htobe32(version);
    memcpy(p.data(), &f, 4);
    memcpy(p.data() + 4, &v, 4);
    memcpy(p.data() + 8, name.data(), name.size());
    return p;
}

std::vector<unsigned char> HeaderPayload(const RKFileHeader& hostOrder) {
    RKFileHeader net;
    net.clearAll();
    ConvertRKFileHeaderByteOrder(&hostOrder, &net);
    std::vector<unsigned char> p(sizeof(RKFileHeader));
    memcpy(p.data(), &net, sizeof(net));
    return p;
}

// A storedBytes of 0 means "same as the payload": "abc" with 0 gets both lengths as 3, while "abc"
// with 10 gets payload length 3 and stored length 10.
std::vector<unsigned char> BufferOf(const std::vector<unsigned char>& payload, uint32_t storedBytes) {
    std::vector<unsigned char> b(PL_BUFFER_HEADER_SIZE + payload.size(), 0);
    WritePipelineBufferHeader(b.data(), static_cast<uint32_t>(payload.size()),
                              storedBytes ? storedBytes : static_cast<uint32_t>(payload.size()), 1);
    if (!payload.empty()) memcpy(b.data() + PL_BUFFER_HEADER_SIZE, payload.data(), payload.size());
    return b;
}

std::vector<unsigned char> BufferOf(const std::string& payload, uint32_t storedBytes) {
    return BufferOf(std::vector<unsigned char>(payload.begin(), payload.end()), storedBytes);
}
