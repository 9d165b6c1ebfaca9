// The data and end-of-item steps (bodies: clRestoreLibBufferData.cpp), asked by the small-file
// writers' side of the pipeline thread too.
#ifndef CLRESTORE_CLRESTORELIBBUFFERDATA_H
#define CLRESTORE_CLRESTORELIBBUFFERDATA_H

#include <string>

#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

struct FclRestore::DataSteps {
    FclRestore& s;

    // The current object still waits for the real path of its index header, so it is not open:
    // with or without a saved optional header, nothing may be written into it or closed as
    // restored.
    bool waitsForRealPath() const;
    // The item's end came before the data its header announced (bytes and holes): a regular file
    // being written whose stream moved on early.
    bool endCameShort(const RKFileHeader* hdr) const;
    // A hard-link group's carrier has closed: its first name's result, with the close's code.
    void recordCarrierEnd(const std::string& path, FsRestoreObject* carrier);
    // A job restoring to a virtual machine hands each item restored without error to it.
    bool restoresToVirtualMachine() const;
    void handItemToVirtualMachine(const std::string& name, RKFileHeader* hdr);
};

#endif
