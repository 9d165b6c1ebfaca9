// The controller connection: an in-process, two-ended message channel.
//
// CHbNetwork::CreatePair makes two connected ends. What one end sends the other receives, in
// order. A message is a 64-bit type (an FSR_MSG_ code) and, for most types, one record of
// FsrRecords.h (or of net/FsrChannelRecords.h) in host order. The sender hands a pointer to its
// record; the channel deep-copies it at once (strings duplicated, seek arrays with their names),
// so the sender may free or reuse its record as soon as SendXDRMessage returns. The records a
// type carries are listed in net/MessageCodec.cpp; a type without a record of its own travels as
// `length` raw bytes.
//
// Receiving fills a caller's hbsDatabuf_v2:
// - A record without C++ members (FSRInitData, FSROpenArchive, FSRErrorReport, ...) is copied
//   into the caller's block when the block is at least as long as the record; its strings point
//   into storage the channel keeps for the message.
// - Otherwise (a block too short, or a record with C++ members such as the seek arrays) `data`
//   points at the channel's own copy of the record.
// In both cases the message stays valid until FreeReceivedMessage(type, buf), which releases
// what the channel keeps for it and puts the caller's own block back into `data` (so a caller
// frees its block exactly as it armed it, after FreeReceivedMessage).
//
// Time-outs are in units of TimeUnitMs() nominal milliseconds (1000 by default, so seconds) of the
// engine's clock (threads/FsrClock.h), so a test that scales that clock scales them too. A time-out of -1 waits until a
// message arrives or the channel closes, re-checking the closed flag every slice; 0 only looks. Every wait is bounded
// by these slices. All operations are thread-safe; one end may be used by several threads at once.
//
// Test seams: FailNextSend and FailNextReceive make the next call on this end fail with the given
// text; Close on either end ends the channel for both (pending messages may still be received,
// then receives fail with "connection closed").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// A message payload as handed to or taken from the channel.
class hbsDatabuf {
public:
    void* data = nullptr;  // the record (send) or the caller's receive block / the received record
    uint32_t length = 0;   // bytes of data: the record size (send) or the block size (receive)

    hbsDatabuf() = default;
    hbsDatabuf(void* d, uint32_t len) : data(d), length(len) {}
};

namespace fsrnet {
struct Payload;  // the channel's deep copy of one message
}

class hbsDatabuf_v2 : public hbsDatabuf {
public:
    uint64_t type = 0;  // type of the message last received into this object
    // Set by a receive and released by FreeReceivedMessage; a copy of this object (the queued
    // copy of a receive buffer) carries the same message. Never touch these directly.
    fsrnet::Payload* received = nullptr;
    void* callerData = nullptr;
    uint32_t callerLength = 0;

    hbsDatabuf_v2() = default;
    hbsDatabuf_v2(void* d, uint32_t len) : hbsDatabuf(d, len) {}
};

class CHbNetwork {
public:
    // Two connected ends; name appears in error texts.
    static std::pair<std::shared_ptr<CHbNetwork>, std::shared_ptr<CHbNetwork>> CreatePair(const std::string& name);

    ~CHbNetwork();
    CHbNetwork(const CHbNetwork&) = delete;
    CHbNetwork& operator=(const CHbNetwork&) = delete;

    // Sends type with the record buf->data (buf may be null, or its data null, for no payload).
    // Never blocks on the peer. 0 sent; -1 failed (closed channel, injected failure), the text in
    // GetLastErrorText(). timedOut is set to false.
    int SendXDRMessage(uint64_t type, const hbsDatabuf* buf, int flags, int timeout, bool* timedOut);

    // Receives the next message into *type and *buf (see above). 0 received; -1 failed: *timedOut
    // tells a time-out apart from an error (closed channel, injected failure). protoHeader is not
    // used by this channel.
    int ReceiveXDRMessage(void* protoHeader, uint64_t* type, hbsDatabuf_v2* buf, int flags, int timeout,
                          bool* timedOut);

    // Releases a received message (see above). 0; -1 when buf holds no received message.
    int FreeReceivedMessage(uint64_t type, hbsDatabuf_v2* buf);

    // Wakes this end's receiver: a receive waiting on this end (or the next one that would have to
    // wait) answers a time-out at once, and so does a Doze in progress (or the next one). For an
    // owner that has just raised its receiver's stop flag and wants it seen now rather than at
    // the end of the time-out. One wake ends one wait.
    void WakeReceiver();
    // Waits up to ms nominal milliseconds (the engine's clock) or until WakeReceiver; true when
    // woken. The pause a receiver takes between two timed-out receives.
    bool Doze(int ms);
    // Waits up to ms nominal milliseconds (the engine's clock) until a message waits at this end
    // or the connection is closed; true then. Takes nothing and leaves a wake for the receiver;
    // while it waits the receiver counts as alive (see SetSendLimit).
    bool WaitPending(int ms) const;
    // The same, until the number of messages waiting at this end is other than `seen`: the wait of
    // a receiver that leaves the waiting messages where they are for now.
    bool WaitPendingOtherThan(size_t seen, int ms) const;

    // Back-pressure: from now on a send from this end waits while the other end holds `messages`
    // or more unreceived messages and its receiver is alive (it received or looked at Pending()
    // within the last nominal second). It waits in bounded slices and goes ahead as soon as the
    // receiver takes a message, stops looking, or the channel closes, so a receiver that stalls
    // never blocks a sender for good. 0 (the default) never waits. A stop (FSR_MSG_STOP) never
    // waits, and once one waits at the other end no send to it waits any more.
    void SetSendLimit(size_t messages) { m_sendLimit.store(messages); }
    // True when a message of this type waits at this end (not yet received).
    bool Holds(uint64_t type) const;

    // Ends the channel for both ends; waiting receivers wake.
    void Close();
    bool IsClosed() const;
    // Messages waiting at this end.
    size_t Pending() const;
    // Messages sent from this end that the other end has not received yet.
    size_t PeerPending() const;
    // Messages of these types sent from this end that the other end has not received yet, or has
    // received and not yet freed (FreeReceivedMessage on that end): what it has not done with.
    size_t PeerHolds(std::initializer_list<uint64_t> types) const;

    std::string GetLastErrorText() const;

    // Test seams (this end only).
    void FailNextSend(const std::string& text);
    void FailNextReceive(const std::string& text);
    void SetTimeUnitMs(int ms) { m_unitMs.store(ms > 0 ? ms : 1); }
    int TimeUnitMs() const { return m_unitMs.load(); }

    struct Shared;  // the two queues and the closed flag, shared by both ends

private:
    CHbNetwork(std::shared_ptr<Shared> shared, int side, std::string name);
    void setError(const std::string& text);

    std::shared_ptr<Shared> m_shared;
    int m_side;  // 0 or 1: which queue this end receives from
    std::string m_name;
    std::atomic<int> m_unitMs{1000};
    std::atomic<size_t> m_sendLimit{0};
    mutable std::mutex m_errLock;
    std::string m_lastError;
    std::string m_failSend;
    std::string m_failReceive;
};

// Printable message names for logs (the codes of FsrMessages.h; "FSR_MSG_UNKNOWN" otherwise).
const char* HBS_FileSystemRestore_PM_STRING(uint64_t type);
const char* HBS_PRIM_STRING(uint64_t type);
