/*
 * Takes apart a Windows backup stream that arrives in buffers cut at arbitrary places, and hands
 * the payload of each contained stream to a handler. parse alternates between parseHeader, which
 * collects a header and its optional name, and dispatch, which passes payload pieces on; the
 * members carry a half-read header, name or payload over to the next call. WinStreamRestore writes
 * main data to a descriptor or gathers stub data in memory, so the handle and the stub stream id
 * must be set before the data they concern is parsed. The other classes collect the main data in
 * memory or log what they are given.
 */
#include "objects/winStreamParser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"

namespace {
// A printable form of a UTF-16LE name for the log: ASCII stays, anything else becomes '?'.
std::string printableName(const uint8_t* bytes, uint32_t length) {
    std::string out;
    out.reserve(length / 2);
    // A code unit takes two bytes and an odd last byte is ignored, so 5 bytes give 2 characters.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        unsigned unit = load_le16(bytes + i);
        out.push_back(unit >= 0x20 && unit < 0x7f ? static_cast<char>(unit) : '?');
    }
    return out;
}
}  // namespace

// ---- WinStreamParser ----------------------------------------------------------------------------

WinStreamParser::WinStreamParser() : m_stubStreamId(kNoStream) {
    setDebugPrefix("WINSTREAMPARSER");
    reset();
}

WinStreamParser::~WinStreamParser() = default;

// Puts the parser back to expecting the first byte of a header and clears an earlier failure.
// m_stubStreamId is not touched, so a stub stream chosen by the owner, or switched by parse, stays
// in force.
void WinStreamParser::reset() {
    std::memset(&m_header, 0, sizeof(m_header));
    m_header.dwStreamId = kNoStream;
    std::memset(m_name, 0, sizeof(m_name));
    m_curStreamId = kNoStream;
    m_curStreamSize = 0;
    m_offsetInStream = 0;
    numStreamId = 0;
    std::memset(m_savedHeader, 0, sizeof(m_savedHeader));
    numStreamName = 0;
    isDataRemainForStreamId = false;
    isDataRemainForStreamName = false;
    m_failed = false;
}

// The stream is little-endian whatever the host's own order.
uint32_t WinStreamParser::parse_ulong(const unsigned int* p) { return load_le32(p); }

uint64_t WinStreamParser::parse_ulonglong(const unsigned long long* p) { return load_le64(p); }

uint16_t WinStreamParser::parse_ushort(const unsigned short* p) { return load_le16(p); }

// Returns the number of bytes used, or -1 for empty input or a header that is refused. The rest of
// the buffer is payload or the next header and is left to parse.
int WinStreamParser::parseHeader(const char* data, unsigned int length) {
    if (length == 0) return -1;
    debug(5, "data length:%u isDataRemainForStreamName:%d isDataRemainForStreamId:%d", length,
          isDataRemainForStreamName ? 1 : 0, isDataRemainForStreamId ? 1 : 0);
    unsigned int consumed = 0;

    // When a name is still pending, the header was decoded by an earlier call and m_header holds
    // the name's length, so only the name is continued.
    if (!isDataRemainForStreamName) {
        // The 20 header bytes, completed from as many buffers as it takes.
        m_curStreamId = kNoStream;
        m_curStreamSize = 0;
        m_offsetInStream = 0;
        // With 12 header bytes in one buffer, the first call saves 12 and returns; the next takes
        // at most 20 - 12 = 8, and whatever follows them in that buffer is not header.
        unsigned int take = std::min<unsigned int>(kHeaderBytes - numStreamId, length);
        std::memcpy(m_savedHeader + numStreamId, data, take);
        numStreamId += take;
        consumed += take;
        if (numStreamId < kHeaderBytes) {
            isDataRemainForStreamId = true;
            debug(5, "data remain in buffer :%u isDataRemainForStreamId:1", numStreamId);
            return static_cast<int>(consumed);
        }
        // Cleared before the fields are checked, so that the next header is collected from the
        // start of m_savedHeader again.
        numStreamId = 0;
        isDataRemainForStreamId = false;

        // The fields lie at bytes 0 (id), 4 (attributes), 8 (64-bit size) and 16 (name length).
        // They are copied into locals first, because the saved bytes need not be aligned for the
        // wider types.
        unsigned int w32;
        unsigned long long w64;
        std::memcpy(&w32, m_savedHeader + 0, 4);
        m_header.dwStreamId = parse_ulong(&w32);
        std::memcpy(&w32, m_savedHeader + 4, 4);
        m_header.dwStreamAttributes = parse_ulong(&w32);
        std::memcpy(&w64, m_savedHeader + 8, 8);
        m_header.Size = parse_ulonglong(&w64);
        std::memcpy(&w32, m_savedHeader + 16, 4);
        m_header.dwStreamNameSize = parse_ulong(&w32);
        m_header.cStreamName[0] = 0;
        debug(5, "dwStreamId:%lu dwStreamAttributes:%lX Size:%llu dwStreamNameSize:%u: remaining:%u",
              static_cast<unsigned long>(m_header.dwStreamId), static_cast<unsigned long>(m_header.dwStreamAttributes),
              static_cast<unsigned long long>(m_header.Size), m_header.dwStreamNameSize, length - consumed);
        // Ids above the last one dispatch knows are refused before their size is used to step over
        // a payload.
        if (m_header.dwStreamId > BACKUP_SPARSE_BLOCK) {
            debug(1, "%s: invalid dwStreamId field %lu\n", "parseHeader",
                  static_cast<unsigned long>(m_header.dwStreamId));
            return -1;
        }
        // The length comes from the stream and decides how much is copied into m_name, so it is
        // checked before the first name byte is stored.
        if (m_header.dwStreamNameSize > kMaxNameBytes) {
            debug(1, "%s: stream name is too long at %lu (len=%lu, sid=0x%lX, attr=0x%lX, size=%llu\n", "parseHeader",
                  static_cast<unsigned long>(m_header.dwStreamNameSize), static_cast<unsigned long>(length),
                  static_cast<unsigned long>(m_header.dwStreamId),
                  static_cast<unsigned long>(m_header.dwStreamAttributes),
                  static_cast<unsigned long long>(m_header.Size));
            return -1;
        }
        numStreamName = 0;
        if (m_header.dwStreamNameSize > 0) isDataRemainForStreamName = true;
    } else {
        debug(5, "a partial alternate stream name was saved earlier. numStreamName:%lu",
              static_cast<unsigned long>(numStreamName));
    }

    if (isDataRemainForStreamName) {
        // The name, completed from as many buffers as it takes.
        unsigned int need = m_header.dwStreamNameSize - numStreamName;
        unsigned int take = std::min(need, length - consumed);
        std::memcpy(m_name + numStreamName, data + consumed, take);
        numStreamName += take;
        consumed += take;
        if (numStreamName < m_header.dwStreamNameSize) {
            debug(5, "left with %lu bytes. required %lu", static_cast<unsigned long>(numStreamName),
                  static_cast<unsigned long>(m_header.dwStreamNameSize));
            return static_cast<int>(consumed);
        }
        isDataRemainForStreamName = false;
        numStreamName = 0;
        std::string shown = printableName(m_name, m_header.dwStreamNameSize);
        debug(5, "stream name:%.*s:", static_cast<int>(shown.size()), shown.data());
    }

    // Set only once header and name are complete. Until then m_curStreamSize stays 0, which makes
    // parse come back here with the next buffer.
    m_curStreamId = m_header.dwStreamId;
    m_curStreamSize = m_header.Size;
    m_offsetInStream = 0;
    return static_cast<int>(consumed);
}

// offset is the position of the piece's first byte within the payload, so a handler can tell the
// first piece (offset 0) from later ones. A negative result, also given for an unknown id, makes
// parse fail for good.
int WinStreamParser::dispatch(uint32_t id, const char* data, unsigned int thisSize, unsigned long long totSize,
                              unsigned long long offset) {
    switch (id) {
    case BACKUP_INVALID: return handleInvalid(data, thisSize, totSize, offset);
    case BACKUP_DATA: return handleData(data, thisSize, totSize, offset);
    case BACKUP_EA_DATA: return handleEaData(data, thisSize, totSize, offset);
    case BACKUP_SECURITY_DATA: return handleSecurityData(data, thisSize, totSize, offset);
    case BACKUP_ALTERNATE_DATA: return handleAlternateData(data, thisSize, totSize, offset);
    case BACKUP_LINK: return handleLink(data, thisSize, totSize, offset);
    case BACKUP_PROPERTY_DATA: return handlePropertyData(data, thisSize, totSize, offset);
    case BACKUP_OBJECT_ID: return handleObjectId(data, thisSize, totSize, offset);
    case BACKUP_REPARSE_DATA: return handleReparseData(data, thisSize, totSize, offset);
    case BACKUP_SPARSE_BLOCK: return handleSparseBlock(data, thisSize, totSize, offset);
    default: return -1;
    }
}

// Returns 0 when all bytes were consumed, which does not mean that the stream is complete: a
// header, name or payload may still wait for the next call. An empty buffer changes nothing.
int WinStreamParser::parse(const char* data, unsigned int length) {
    // A stream that failed once is not trusted again: nothing more reaches the item.
    if (m_failed) return -1;
    const char* cursor = data;
    unsigned int remaining = length;
    while (remaining > 0) {
        // Size 0 stands for "a header comes next". A stream with an empty payload therefore never
        // reaches a handler; the next header is read at once.
        if (m_curStreamSize == 0) {
            int ret = parseHeader(cursor, remaining);
            // A result of 0 would keep the loop from advancing, and one above remaining would wrap
            // the unsigned count below.
            if (ret <= 0 || static_cast<unsigned int>(ret) > remaining) {
                debug(1, "%s: parseHeader failed, ret=%d, length=%lu, remaining=%d, data=0x%lX, curData=0x%lX\n",
                      "parse", ret, static_cast<unsigned long>(length), static_cast<int>(remaining),
                      reinterpret_cast<unsigned long>(data), reinterpret_cast<unsigned long>(cursor));
                m_failed = true;
                return -1;
            }
            cursor += ret;
            remaining -= static_cast<unsigned int>(ret);
            if (isDataRemainForStreamId || isDataRemainForStreamName) continue;  // needs the next buffer
            // A stub whose main data stream is empty carries its stub data in its sparse block.
            if (m_curStreamSize == 0 && m_curStreamId == BACKUP_DATA && m_stubStreamId == BACKUP_DATA)
                m_stubStreamId = BACKUP_SPARSE_BLOCK;
            continue;
        }
        // With size 100 and offset 60, 40 bytes are left. A 25-byte buffer is passed whole; of a
        // following 50-byte buffer 15 go to the handler, ends is set, and the other 35 are read as
        // the next header. The narrowing cast is applied only when left is below the 32-bit
        // remaining.
        uint64_t left = m_curStreamSize - m_offsetInStream;
        unsigned int piece = left < remaining ? static_cast<unsigned int>(left) : remaining;
        bool ends = left <= remaining;
        int ret = dispatch(m_curStreamId, cursor, piece, m_curStreamSize, m_offsetInStream);
        if (ret < 0) {
            debug(
                1,
                "%s: handler failed for type %lu, length=%lu, remaining=%d, dataSize=%lu, data=0x%lX, curData=0x%lX\n",
                "parse", static_cast<unsigned long>(m_curStreamId), static_cast<unsigned long>(length),
                static_cast<int>(remaining), static_cast<unsigned long>(piece), reinterpret_cast<unsigned long>(data),
                reinterpret_cast<unsigned long>(cursor));
            m_failed = true;
            return -1;
        }
        // The whole piece counts as consumed whatever non-negative value the handler returned.
        cursor += piece;
        remaining -= piece;
        m_offsetInStream += piece;
        if (ends) m_curStreamSize = 0;
    }
    return 0;
}

// ---- WinStreamNoOp, WinStreamRestore, WinStreamRestoreFSDM --------------------------------------

WinStreamNoOp::WinStreamNoOp() { setDebugPrefix("WINSTREAMNOOP"); }

// With no descriptor set, main data that belongs in the file is recorded as a write failure.
WinStreamRestore::WinStreamRestore() : m_writeFailed(false), m_lastError(0), m_handle(-1), m_skipSparseOffset(false) {
    setDebugPrefix("WINSTREAMRESTORE");
}

// m_handle is only tested for being set, while the writes go through m_file, so the two are
// changed together.
void WinStreamRestore::setHandle(int descriptor) {
    m_handle = descriptor;
    m_file.setHandles(descriptor, descriptor, 1);
}

void WinStreamRestore::appendStub(const char* data, size_t length) {
    // The inner min keeps the subtraction from wrapping. With 10 bytes of room, a 25-byte piece
    // adds 10 and drops 15; this is logged but does not fail the parse.
    size_t room = kMaxStubData - std::min(kMaxStubData, m_stubData.size());
    if (length > room) {
        debug(1, "stub data beyond %zu bytes dropped (%zu bytes)\n", kMaxStubData, length - room);
        length = room;
    }
    m_stubData.insert(m_stubData.end(), data, data + length);
}

int WinStreamRestore::handleData(const char* data, unsigned int thisSize, unsigned long long /*totSize*/,
                                 unsigned long long /*offset*/) {
    // Main data that is the item's stub data goes to memory only, and no handle is needed for it.
    if (m_stubStreamId == BACKUP_DATA) {
        appendStub(data, thisSize);
        return 0;
    }
    // Returns 0, so parsing goes on and parse can still succeed. The owner has to ask didWriteFail
    // as well as check the result of parse.
    if (m_handle < 0) {
        m_writeFailed = true;
        m_lastError = -1;
        debug(1, "unable to write - no handle\n");
        return 0;
    }
    // Anything but a full write counts as a failure, since a short one would leave the file's data
    // incomplete.
    long long written = m_file.write(data, thisSize);
    if (written == static_cast<long long>(thisSize)) return 0;
    // The failure stays recorded: the owner abandons the item.
    m_writeFailed = true;
    m_lastError = m_file.getLastError();
    debug(1, "data write of %d bytes failed, returns %d, error code %d\n", static_cast<int>(thisSize),
          static_cast<int>(written), m_lastError);
    return -1;
}

// Gathered whatever the chosen stub stream id is, in order of arrival and under the same size
// limit as other stub data.
int WinStreamRestore::handleReparseData(const char* data, unsigned int thisSize, unsigned long long,
                                        unsigned long long) {
    appendStub(data, thisSize);
    return 0;
}

int WinStreamRestore::handleSparseBlock(const char* data, unsigned int thisSize, unsigned long long,
                                        unsigned long long offset) {
    // Adds to the stub data only when the sparse block was chosen as its source, by the owner or
    // by parse after an empty main stream.
    if (m_stubStreamId != BACKUP_SPARSE_BLOCK || thisSize == 0) return 0;
    // The block's leading 64-bit offset is left out by its position in the payload, so it is
    // skipped exactly even when it arrives split over several pieces.
    if (offset == 0) m_skipSparseOffset = m_stubData.empty();
    // For pieces of 5 and 20 bytes, the first skips min(8, 5) = 5 and adds nothing; the second, at
    // offset 5, skips min(3, 20) = 3 and adds 17.
    unsigned int skip = 0;
    if (m_skipSparseOffset && offset < 8)
        skip = static_cast<unsigned int>(std::min<unsigned long long>(8 - offset, thisSize));
    appendStub(data + skip, thisSize - skip);
    return 0;
}

// Collects main data without a size limit and without looking at the handle or the stub stream id.
int WinStreamRestoreFSDM::handleData(const char* data, unsigned int thisSize, unsigned long long, unsigned long long) {
    m_backupData.insert(m_backupData.end(), data, data + thisSize);
    return 0;
}

// out is replaced only on success. Just the collected bytes are cleared here, not the parser's
// position, so a stream left unfinished by the previous call is continued and an earlier failure
// still gives -1 until reset is called.
int WinStreamRestoreFSDM::getBackupData(const char* data, unsigned int length, std::vector<char>& out) {
    m_backupData.clear();
    if (parse(data, length) != 0) return -1;
    out = m_backupData;
    return 0;
}

// ---- WinStreamLogger ----------------------------------------------------------------------------

WinStreamLogger::WinStreamLogger() { setDebugPrefix("WINSTREAMLOGGER"); }

// Logs the sizes and at most the first 8 bytes of the piece in hex. It returns 0 in every case, so
// logging never stops the parse.
int WinStreamLogger::logIt(const char* label, const char* data, unsigned int thisSize, unsigned long long totSize,
                           unsigned long long offset) {
    char line[1024];
    int used = std::snprintf(line, sizeof(line), "%s, thisSize %u, totSize %llu, offset %llu", label, thisSize, totSize,
                             offset);
    if (used < 0) return 0;
    // snprintf returns the length the text would have needed, which can exceed the buffer, so the
    // position is held at the terminating zero.
    size_t pos = std::min(static_cast<size_t>(used), sizeof(line) - 1);
    if (thisSize > 0 && pos + 1 < sizeof(line)) {
        line[pos++] = ',';
        line[pos] = '\0';
        for (unsigned int i = 0; i < thisSize && i < 8 && pos < sizeof(line) - 1; ++i) {
            // The step through unsigned char prevents sign extension: byte F0 is printed as F0,
            // not with leading F digits.
            int n = std::snprintf(line + pos, sizeof(line) - pos, " %lX",
                                  static_cast<unsigned long>(static_cast<unsigned char>(data[i])));
            if (n < 0) break;
            pos = std::min(pos + static_cast<size_t>(n), sizeof(line) - 1);
        }
    }
    debug(1, "%s\n", line);
    return 0;
}

// A null name is logged as empty, because %s must not be given a null pointer.
void WinStreamLogger::logName(const char* name) { debug(1, "*** Name '%s' ***\n", name ? name : ""); }
