// A restore object for tests of the data, hole, ACL, macOS and close steps: the kit's test object
// with the members those steps read opened up, and helpers to look at what reached the disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FsrObjectTestKit.h"
#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObjectData.h"

class FsrDataObject : public FsrTestObject {
public:
    using FsRestoreUnixObject::_aclHelper;
    using FsRestoreUnixObject::_atime;
    using FsRestoreUnixObject::_dontRestore;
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
    using FsrTestObject::FsrTestObject;

    // Opens the AppleDouble companion as the file object does for an item with a resource fork.
    bool openCompanion() { return openAppleDoubleCompanion(); }
};

// The ground of a data-step test: the destination "dest" in a fresh tree under the path guard,
// holes made from 512 zero bytes on, and a factory of an out-of-place restore that overwrites.
class FsrDataObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.mkdirs("dest"));
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
        fileRange = fileRange_t();
        FsRestoreUnixObject::createHoles(1);
        FsRestoreUnixObject::setMinHoleSize(512);
    }
    void TearDown() override {
        FsrRestorePathGuard::instance().endJob();
        FsRestoreUnixObject::createHoles(0);
    }
    FsrTempTree tree;
    FsrTestFactory factory{0x8 | 0x4, nullptr};
};

inline struct stat FsrStat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}
