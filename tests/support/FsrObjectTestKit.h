// A small kit for tests of the Unix restore objects: a factory whose job options a test sets, and
// a restore object that exposes its state and performs the steps of an item the way the concrete
// objects do (decide and open, create the file, owner and mode).
#pragma once

#include <string>

#include "RKFileHeader.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestoreUnixObject.h"

class FsrTestFactory : public FsRestoreUnixObjectsFactory {
public:
    explicit FsrTestFactory(unsigned long options, const char* destDir = nullptr, FclRestore* session = nullptr);
    void setOverwriteStubsOnly(bool v) { m_overwriteStubsOnly = v; }
    void setRestoreOnlyIfExists(bool v) { m_restoreOnlyIfExists = v; }
    void setDoNotOverwrite(bool v) { m_doNotOverwrite = v; }
    void setRestoreDataNotStub(bool v) { m_restoreDataNotStub = v; }
    void setPreserveOwnership(bool v) { m_preserveOwnership = v; }
};

// A header of one item: type and permission bits in mode, times in seconds.
RKFileHeader FsrMakeHeader(unsigned mode, uint64_t mtime, uint64_t ctime, uint64_t size = 0, uint32_t nlink = 1,
                           uint64_t inode = 0);

class FsrTestObject : public FsRestoreUnixObject {
public:
    FsrTestObject(RKFileHeader* hdr, FsrTestFactory* factory, const std::string& path)
        : FsRestoreUnixObject(hdr, factory) {
        _filename = path;
        _realName = path;
    }
    using FsRestoreUnixObject::_dontRestoreStubWithGUID;
    using FsRestoreUnixObject::_extentFileOffset;
    using FsRestoreUnixObject::_filename;
    using FsRestoreUnixObject::_gid;
    using FsRestoreUnixObject::_handle;
    using FsRestoreUnixObject::_hardLinkFirst;
    using FsRestoreUnixObject::_hsmCtx;
    using FsRestoreUnixObject::_hsmEnabled;
    using FsRestoreUnixObject::_isStub;
    using FsRestoreUnixObject::_longPathHandler;
    using FsRestoreUnixObject::_mode;
    using FsRestoreUnixObject::_statReturn;
    using FsRestoreUnixObject::_uid;
    using FsRestoreUnixObject::hfsAttrSize;
    using FsRestoreUnixObject::hfsDataSize;
    using FsRestoreUnixObject::hfsRsrcSize;
    using FsRestoreUnixObject::isFromHFS;

    // Open as a regular-file object would: the decision, then create the file and apply owner
    // and mode through its descriptor. Answers openObject's result; the file is left open.
    int openAsFile();
};
