// The restore-object interface: one object writes one archive item to the destination.
//
// The session calls, in order: openObject, any of the writeOptHeader operations, writeData and
// makeHole as data and hole buffers arrive, closeObject; then it reads the item's paths and type
// for its reports and deletes the object. When openObject fails the object is deleted without
// closeObject.
//
// Every operation that returns int answers 1 for success and 0 for failure; the reason is left in
// the factory's error code (FsRestoreObjectsFactory::setErrCode). The defaults here are harmless:
// the restore objects override what they need.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

struct RKFileHeader;

class FsRestoreObject {
public:
    FsRestoreObject() = default;
    // Copying would share owned members of the concrete objects between two owners.
    FsRestoreObject(const FsRestoreObject&) = delete;
    FsRestoreObject& operator=(const FsRestoreObject&) = delete;

    virtual ~FsRestoreObject() {}

    virtual int openObject() { return 1; }
    virtual int writeData(void* /*data*/, int /*length*/) { return 1; }
    virtual int makeHole(int /*length*/) { return 1; }
    // Zeros that stand for a hole the item's file does not keep as one: written like data, but no
    // data of the item (the job's count of data written leaves them out).
    virtual int writeHoleZeros(const void* zeros, int length) { return writeData(const_cast<void*>(zeros), length); }
    virtual int writeOptHeader(void* /*buffer*/, int /*length*/) { return 1; }
    virtual int writeOptHeader2(void* /*buffer*/, int /*length*/) { return 1; }
    virtual int writeOptHeader3(void* /*buffer*/, int /*length*/) { return 1; }
    virtual int writeOptHeaderHLs(void* /*buffer*/, int /*length*/) { return 1; }
    virtual int writeOptHeaderSparseAllocRanges(void* /*buffer*/, int /*length*/) { return 1; }
    virtual int closeObject() { return 1; }
    // A reference: the name is looked at for every item, and a copy would cost one allocation each.
    virtual const std::string& getTranslatedPathname() {
        static const std::string none;
        return none;
    }
    virtual const char* getOrigPathname() { return nullptr; }
    virtual const char* getDependantPath() { return nullptr; }
    // Not supported by any object: 0, nothing stored.
    virtual int setFileTimes(uint64_t /*atime*/, uint64_t /*mtime*/) { return 0; }
    virtual void setArchFileAppType(unsigned long /*type*/) {}
    virtual void setDocRestore(bool /*docRestore*/) {}
    virtual bool isFileProcessed() { return true; }
    // Whether what stands at the item's name is what its open made there where nothing stood, not
    // yet whole: an item given up before its end takes that away, and nothing else.
    virtual bool madeUnfinishedAtName() const { return false; }
    // The device, inode and kind of what the item's open made or found and kept at its name, for a
    // removal that must take only that object; false when not known.
    virtual bool identityAtName(struct stat* /*st*/) const { return false; }
    virtual std::string GetRestoredItemType() { return std::string(); }
    virtual void resetFilePath(const std::string& /*srcName*/, RKFileHeader* /*header*/, int /*creationVersion*/) {}
    virtual void SetLongPathRestore() {}
    virtual void ResetLongPathRestore() {}
    virtual void SetCreationDispositionOption(unsigned int /*option*/) {}
};
