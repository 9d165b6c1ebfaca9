// A factory given a made-up job (its facts and a job of the test's own) follows it: the job's
// kinds decide the names it gives items, and it acts on that job, not on a session.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrRecords.h"
#include "FsrScratch.h"
#include "RKFileHeader.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsrJobView.h"

namespace {

// A job that answers what a test tells it and records what the factory asks of it.
class FakeJob : public FsrNoJob {
public:
    bool isIphotoFileRestore() override { return iphoto; }
    bool nextDBPath(std::string& path) override {
        if (dbPaths.empty()) return false;
        path = dbPaths.front();
        dbPaths.erase(dbPaths.begin());
        return true;
    }
    void ownerFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) override {
        ownerAsked.push_back(path);
        uid = 501;
        gid = 20;
    }
    bool translateIphotoPath(std::string& dest, const std::string&, const std::string& destDir, std::string&) override {
        dest = destDir + "/Photos/free-name.jpg";
        return true;
    }
    void markRawDeviceItem() override { ++rawDeviceItems; }

    bool iphoto = false;
    std::vector<std::string> dbPaths;
    std::vector<std::string> ownerAsked;
    int rawDeviceItems = 0;
};

std::unique_ptr<FsRestoreUnixObjectsFactory> factoryFor(const FsrJobFacts& facts, FakeJob& job, const char* dest,
                                                        unsigned long opts, const char* src = "/", uint64_t strip = 0) {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].stripLevel = strip;
    table[0].path = strdup(src);
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest), opts, facts, job));
}

RKFileHeader header(const std::string& name, uint64_t mode) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = mode;
    strncpy(h.h_filename, name.c_str(), sizeof(h.h_filename) - 1);
    return h;
}

}  // namespace

TEST(FakeJob, TheJobsKindsDecideTheNames) {
    struct Case {
        const char* what;
        std::function<void(FsrJobFacts&, FakeJob&)> job;
        const char* dest;
        unsigned long opts;
        unsigned long version;
        const char* item;
        const char* expected;
        uint64_t mode = 0x8000 | 0644;
    } cases[] = {
        {"no job: the archived name", [](FsrJobFacts&, FakeJob&) {}, "", 0, 7, "/d/f", "/d/f"},
        {"a job that names versions", [](FsrJobFacts& f, FakeJob&) { f.versionedNames = true; }, "", 0, 7, "/d/f",
         "/d/f,7"},
        {"a folder's version goes after its name, not after its slash",
         [](FsrJobFacts& f, FakeJob&) { f.versionedNames = true; }, "", 0, 7, "/d/sub/", "/d/sub,7/", 0x4000 | 0755},
        {"a job that gives files an extension", [](FsrJobFacts& f, FakeJob&) { f.fileExtension = std::string(".bak"); },
         "", 0, 0, "/d/f", "/d/f.bak"},
        {"a database path list",
         [](FsrJobFacts& f, FakeJob& j) {
             f.dbFromMultiplexedBackup = true;
             j.dbPaths = {"/db/piece1"};
         },
         "/r", FSR_OPT_DEST_GIVEN, 0, "/archived/piece", "/db/piece1"},
        {"an iPhoto link", [](FsrJobFacts&, FakeJob& j) { j.iphoto = true; }, "/r", FSR_OPT_DEST_GIVEN, 0,
         "/lib/img.jpg", "/r/Photos/free-name.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrJobFacts facts;
        FakeJob job;
        c.job(facts, job);
        auto f = factoryFor(facts, job, c.dest, c.opts);
        RKFileHeader h = header(c.item, c.mode);
        f->setVersion(c.version);
        std::string dest, destA;
        EXPECT_TRUE(f->preapreFileName(h.h_filename, dest, destA, &h));
        EXPECT_EQ(dest, c.expected);
    }
}

// A piece of a database path list is owned as the job says the folder it goes into is.
TEST(FakeJob, DatabasePiecesTakeTheOwnerTheJobNames) {
    FsrJobFacts facts;
    facts.dbFromMultiplexedBackup = true;
    FakeJob job;
    job.dbPaths = {"/db/sub/piece1"};
    auto f = factoryFor(facts, job, "/r", FSR_OPT_DEST_GIVEN);
    RKFileHeader h = header("/archived/piece", 0x8000 | 0640);
    std::string dest, destA;
    ASSERT_TRUE(f->preapreFileName(h.h_filename, dest, destA, &h));
    EXPECT_EQ(job.ownerAsked, std::vector<std::string>{"/db/sub"});
    EXPECT_EQ(h.h_uid, 501u);
    EXPECT_EQ(h.h_gid, 20u);
    // The list used up, the next piece has no destination.
    RKFileHeader next = header("/archived/piece2", 0x8000 | 0640);
    EXPECT_THROW(f->preapreFileName(next.h_filename, dest, destA, &next), ClExceptError);
}

class FakeJobRawDevice : public FsrScratchTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
        ASSERT_EQ(mknod((scratch.root() + "/disk1").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    }
};

// Where the job sends device contents into the devices found, an item is restored into the device
// its name leads to, and the job is told that it met one; otherwise it is a device node of its own.
TEST_F(FakeJobRawDevice, TheJobIsToldOfAnItemRestoredIntoADevice) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        FsrJobFacts facts;
        facts.rawDeviceDataMode = mode;
        FakeJob job;
        auto f = factoryFor(facts, job, scratch.root().c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/dev", 1);
        RKFileHeader h = header("/dev/disk1/part", 0x6000 | 0600);
        h.h_rdev = 1;
        std::unique_ptr<FsRestoreObject> obj(f->createRestoreObject(&h, 0));
        ASSERT_TRUE(obj);
        EXPECT_EQ(f->getFilename(), mode ? scratch.root() + "/disk1" : scratch.root() + "/disk1/part");
        EXPECT_EQ(h.h_rdev, mode ? static_cast<uint32_t>(makedev(7, 200)) : 1u);
        EXPECT_EQ(job.rawDeviceItems, mode);
    }
}
