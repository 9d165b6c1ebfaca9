// FsRestoreSpecial: sockets, FIFOs and character and block devices. The node is made with mknod
// where the job allows it, otherwise an existing one is used; a device's contents (a raw-device
// image) are written into it in whole device blocks when the job restores raw-device data.
#pragma once

#include "objects/clRestoreUnixObject.h"

class FsRestoreSpecial : public FsRestoreUnixObject {
public:
    static constexpr int defaultBufSize = 65536;

    FsRestoreSpecial(RKFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSpecial() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int makeHole(int length) override;
    int closeObject() override;

    int dataInBuffer() const { return _dataInBuffer; }
    // Bytes taken into the buffer, -1 when no buffer can be had.
    int addDataToBuffer(const char* data, int length);
    // Writes the whole blocks waiting (all bytes with flushAll): 1 success, 0 failure.
    int writeDataBuffer(bool flushAll);

    int blockSize() const { return _blockSize; }
    int bufferCapacity() const { return _dataBufferSize; }

private:
    int makeNode();

    bool _createRawDevice;
    char* _dataBuffer;
    int32_t _dataBufferSize;
    int32_t _dataInBuffer;
    int32_t _blockSize;
};

// Process-wide: the setting nRestoreSockets, -1 until read.
extern int iRestoreSockets;
