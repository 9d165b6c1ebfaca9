// FsRestoreSpecial: sockets, FIFOs and character and block devices. A node of the item's own kind
// at the name is taken over; anything else is replaced (unconditional overwrite) or the item
// fails; a missing node is made with mknod where the job allows it. A device's contents (a
// raw-device image) are written into it in whole device blocks when the job restores raw-device
// data.
#pragma once

#include <vector>

#include "objects/clRestoreUnixObject.h"

class FsRestoreSpecial : public FsRestoreUnixObject {
public:
    static constexpr int defaultBufSize = 65536;

    FsRestoreSpecial(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreSpecial() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int writeOptHeader(void* buffer, int length) override;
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
    // What stands at the name: taken over when it is of the item's own kind (a trusted link to a
    // device for a device's image), else replaced under the policy or refused; a missing node is
    // made. 1 when the node is in place, 0 with the code set.
    int placeNode(bool deviceData, bool& throughTrustedLink);
    // Whether st is a node of the item's kind (a device: of the item's device number).
    bool isOwnKind(const struct stat& st) const;
    bool mayCreateNode() const;
    // Puts the new node in the place of the item of another kind at the name, whole or not at all
    // (only where the policy replaces it and the node may be made); 1 in place, 0 with the code
    // set and the item at the name as it was.
    int replaceOtherKind(bool deviceData);
    // A device whose image is written: made at its free name at open.
    int makeNode();
    // Anything else is made at the item's end (placeAtEnd), when the item is whole: 1, or 0 with
    // the code set where no node may be made.
    int madeAtEnd();
    // The node made beside its name, given its owner, mode, ACLs and times there and then its
    // name in one step (placeNodeWhole); a cut item makes none.
    int placeAtEnd();

    bool _nodeAtEnd = false;
    std::vector<char> _keptOptHeader;  // its ACL, applied to the node when it is made

    bool _createRawDevice;
    char* _dataBuffer;
    int32_t _dataBufferSize;
    int32_t _dataInBuffer;
    int32_t _blockSize;
};

// Process-wide: the setting nRestoreSockets, -1 until read.
extern int iRestoreSockets;
