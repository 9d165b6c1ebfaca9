// A restore object for tests of the data, hole, ACL, macOS and close steps: the kit's test object
// with the members those steps read opened up, and helpers to look at what reached the disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FsrObjectTestKit.h"
#include "clRestoreUnixObjectData.h"

class FsrDataObject : public FsrTestObject {
public:
    using FsrTestObject::FsrTestObject;
    using FsRestoreUnixObject::_aclHelper;
    using FsRestoreUnixObject::_atime;
    using FsRestoreUnixObject::_hdrFlags;
    using FsRestoreUnixObject::_hfsStreams;
    using FsRestoreUnixObject::_hsmEnabled;
    using FsRestoreUnixObject::_isStub;
    using FsRestoreUnixObject::_itemFlags;
    using FsRestoreUnixObject::_lastWasHole;
    using FsRestoreUnixObject::_mtime;
    using FsRestoreUnixObject::_openSpecialFile;
    using FsRestoreUnixObject::_osType;
    using FsRestoreUnixObject::_rsrchandle;
    using FsRestoreUnixObject::_rsrcName;
    using FsRestoreUnixObject::_stubData;
    using FsRestoreUnixObject::_transparentAccess;
    using FsRestoreUnixObject::_dontRestore;

    // Opens the AppleDouble companion as the file object does for an item with a resource fork.
    bool openCompanion() {
        _rsrcName = HB_DFMF_NAME(_filename);
        _rsrchandle = ::open(_rsrcName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        return _rsrchandle >= 0;
    }
};

// The whole content of a file ("" when it cannot be read).
inline std::string FsrReadAll(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

inline struct stat FsrStat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}
