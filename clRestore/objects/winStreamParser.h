// Parser of the Windows backup stream: the byte sequence a Windows backup reads from a file, made of
// streams that each carry a 20-byte header (id, attributes, 64-bit size, name length; all integers
// little-endian), a UTF-16 name and the payload.
//
// The pipeline cuts this sequence into data buffers wherever it likes, so the parser keeps its
// position across parse() calls: a header or a name may arrive split over any number of buffers.
// Every payload piece is handed to the handler of its stream id; subclasses decide what pieces
// become. Once a parse has failed, the parser refuses all further input for the item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "events/EvDebug.h"
#include "fileio/RKFile.h"

// The header of one stream as it was read (host order).
struct WIN32_STREAM_ID {
    uint32_t dwStreamId;
    uint32_t dwStreamAttributes;
    uint64_t Size;
    uint32_t dwStreamNameSize;
    uint16_t cStreamName[1];
};

// Stream ids of the Windows backup format.
enum : uint32_t {
    BACKUP_INVALID = 0,
    BACKUP_DATA = 1,
    BACKUP_EA_DATA = 2,
    BACKUP_SECURITY_DATA = 3,
    BACKUP_ALTERNATE_DATA = 4,
    BACKUP_LINK = 5,
    BACKUP_PROPERTY_DATA = 6,
    BACKUP_OBJECT_ID = 7,
    BACKUP_REPARSE_DATA = 8,
    BACKUP_SPARSE_BLOCK = 9
};

class WinStreamParser : public TDebuggable {
public:
    static constexpr unsigned kHeaderBytes = 20;        // header bytes before the name
    static constexpr unsigned kMaxNameBytes = 1024;     // longest stream name accepted
    static constexpr uint32_t kNoStream = 0xFFFFFFFFu;  // no stream / no stub stream

    WinStreamParser();
    ~WinStreamParser() override;

    // Handlers: one payload piece, its length, the stream's total size and the piece's offset
    // within the payload. A negative result fails the parse.
    virtual int handleInvalid(const char* data, unsigned int thisSize, unsigned long long totSize,
                              unsigned long long offset) = 0;
    virtual int handleData(const char* data, unsigned int thisSize, unsigned long long totSize,
                           unsigned long long offset) = 0;
    virtual int handleEaData(const char* data, unsigned int thisSize, unsigned long long totSize,
                             unsigned long long offset) = 0;
    virtual int handleSecurityData(const char* data, unsigned int thisSize, unsigned long long totSize,
                                   unsigned long long offset) = 0;
    virtual int handleAlternateData(const char* data, unsigned int thisSize, unsigned long long totSize,
                                    unsigned long long offset) = 0;
    virtual int handleLink(const char* data, unsigned int thisSize, unsigned long long totSize,
                           unsigned long long offset) = 0;
    virtual int handlePropertyData(const char* data, unsigned int thisSize, unsigned long long totSize,
                                   unsigned long long offset) = 0;
    virtual int handleObjectId(const char* data, unsigned int thisSize, unsigned long long totSize,
                               unsigned long long offset) = 0;
    virtual int handleReparseData(const char* data, unsigned int thisSize, unsigned long long totSize,
                                  unsigned long long offset) = 0;
    virtual int handleSparseBlock(const char* data, unsigned int thisSize, unsigned long long totSize,
                                  unsigned long long offset) = 0;

    // Feeds one buffer: 0 success, -1 failure (and every later call fails too).
    int parse(const char* data, unsigned int length);
    // Reads or continues one header and its name: bytes consumed (at least 1), or -1.
    int parseHeader(const char* data, unsigned int length);
    // Back to "header due" with nothing saved; the stub stream id is kept.
    void reset();

    // Little-endian 32-, 64- and 16-bit values at p, whatever the host's byte order.
    static uint32_t parse_ulong(const unsigned int* p);
    static uint64_t parse_ulonglong(const unsigned long long* p);
    static uint16_t parse_ushort(const unsigned short* p);

    void setStubdataStreamId(unsigned int id) { m_stubStreamId = id; }
    unsigned int getStubdataStreamId() const { return m_stubStreamId; }
    bool hasFailed() const { return m_failed; }

protected:
    WIN32_STREAM_ID m_header;
    uint8_t m_name[kMaxNameBytes];  // raw bytes of the current stream's name
    uint32_t m_curStreamId;         // stream whose payload is being delivered
    uint64_t m_curStreamSize;       // its size; 0 = the next bytes are a header
    uint64_t m_offsetInStream;      // payload bytes delivered so far
    uint32_t numStreamId;           // header bytes saved so far
    uint8_t m_savedHeader[kHeaderBytes];
    uint32_t numStreamName;          // name bytes saved so far
    bool isDataRemainForStreamId;    // a header is incomplete
    bool isDataRemainForStreamName;  // a name is incomplete
    uint32_t m_stubStreamId;         // stream carrying HSM stub data (1, 8, 9 or none)
    bool m_failed;                   // a parse failed: the item is abandoned

private:
    int dispatch(uint32_t id, const char* data, unsigned int thisSize, unsigned long long totSize,
                 unsigned long long offset);
};

// Ignores every stream.
class WinStreamNoOp : public WinStreamParser {
public:
    WinStreamNoOp();
    int handleInvalid(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleEaData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleSecurityData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleAlternateData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleLink(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handlePropertyData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleObjectId(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleReparseData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleSparseBlock(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
};

// Writes the main data stream into the restored file and keeps the stub-related streams in memory.
class WinStreamRestore : public WinStreamNoOp {
public:
    static constexpr size_t kMaxStubData = 64 * 1024;  // stub data kept at most

    WinStreamRestore();
    int handleData(const char* data, unsigned int thisSize, unsigned long long totSize,
                   unsigned long long offset) override;
    int handleReparseData(const char* data, unsigned int thisSize, unsigned long long totSize,
                          unsigned long long offset) override;
    int handleSparseBlock(const char* data, unsigned int thisSize, unsigned long long totSize,
                          unsigned long long offset) override;

    // The restored file's descriptor (not owned).
    void setHandle(int descriptor);
    bool didWriteFail() const { return m_writeFailed; }
    int getLastError() const { return m_lastError; }
    std::vector<char>& getStubData() { return m_stubData; }
    const std::vector<char>& getStubData() const { return m_stubData; }

protected:
    void appendStub(const char* data, size_t length);

    RKFile m_file;
    bool m_writeFailed;
    int m_lastError;
    int m_handle;
    std::vector<char> m_stubData;
    bool m_skipSparseOffset;  // the current sparse block's leading offset is being left out
};

// Collects the main data stream of one buffer in memory.
class WinStreamRestoreFSDM : public WinStreamRestore {
public:
    int handleData(const char* data, unsigned int thisSize, unsigned long long totSize,
                   unsigned long long offset) override;
    // Parses one buffer and gives its data stream: 0, or -1 when the buffer does not parse.
    int getBackupData(const char* data, unsigned int length, std::vector<char>& out);

private:
    std::vector<char> m_backupData;
};

// Logs every piece.
class WinStreamLogger : public WinStreamParser {
public:
    WinStreamLogger();
    int handleInvalid(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("Invalid", d, n, t, o);
    }
    int handleData(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("Data", d, n, t, o);
    }
    int handleEaData(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("EaData", d, n, t, o);
    }
    int handleSecurityData(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("SecurityData", d, n, t, o);
    }
    int handleAlternateData(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("AlternateData", d, n, t, o);
    }
    int handleLink(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("Link", d, n, t, o);
    }
    int handlePropertyData(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("PropertyData", d, n, t, o);
    }
    int handleObjectId(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("ObjectId", d, n, t, o);
    }
    int handleReparseData(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("ReparseData", d, n, t, o);
    }
    int handleSparseBlock(const char* d, unsigned int n, unsigned long long t, unsigned long long o) override {
        return logIt("SparseBlock", d, n, t, o);
    }

    int logIt(const char* label, const char* data, unsigned int thisSize, unsigned long long totSize,
              unsigned long long offset);
    void logName(const char* name);
};
