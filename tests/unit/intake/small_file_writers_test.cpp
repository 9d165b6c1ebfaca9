// Writer threads for small files: stream order, each item's own code, the bounded queue, and a
// full disk ending an item's writes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "objects/FsRestoreObject.h"

namespace {
class NoObjectsFactory : public FsRestoreObjectsFactory {
public:
    NoObjectsFactory() : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), 0) {}
    FsRestoreObject* createRestoreObject(RKFileHeader*, unsigned long) override { return nullptr; }
    int isReboot() const override { return 0; }
};

// Writes into memory; a write fails with failWith (through the factory, as restore objects do).
class MemoryObject : public FsRestoreObject {
public:
    MemoryObject(FsRestoreObjectsFactory* f, unsigned long failWith) : m_factory(f), m_failWith(failWith) {}
    int writeData(void* data, int length) override {
        ++writes;
        if (m_failWith) {
            m_factory->setErrCode(m_failWith);
            return 0;
        }
        bytes.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return 1;
    }
    int closeObject() override {
        closed = true;
        return 1;
    }
    std::string bytes;
    int writes = 0;
    bool closed = false;

private:
    FsRestoreObjectsFactory* m_factory;
    unsigned long m_failWith;
};

std::unique_ptr<FsrSmallFileJob> makeJob(FsRestoreObjectsFactory* f, const std::string& path, const std::string& text,
                                         unsigned long failWith = 0) {
    std::unique_ptr<FsrSmallFileJob> job(new FsrSmallFileJob());
    job->ro = new MemoryObject(f, failWith);
    job->path = path;
    job->data.assign(text.begin(), text.end());
    // Two buffers: the writer makes one call per buffer, as the pipeline thread would.
    job->pieces = {static_cast<uint32_t>(text.size() / 2), static_cast<uint32_t>(text.size() - text.size() / 2)};
    return job;
}

MemoryObject* objectOf(const FsrSmallFileJob& job) { return static_cast<MemoryObject*>(job.ro); }

size_t threadsOfThisProcess() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
}  // namespace

// A job of a few items costs no thread starts: the submitting thread finishes them in turn. A
// batch of waiting items starts the writers.
TEST(SmallFileWriters, WritersStartOnlyOnceABatchOfItemsWaits) {
    NoObjectsFactory factory;
    const size_t before = threadsOfThisProcess();
    ASSERT_GT(before, 0u);
    FsrSmallFileWriters writers(3);
    for (int i = 0; i < 3; ++i) {
        auto job = makeJob(&factory, "few" + std::to_string(i), "content-" + std::to_string(i));
        ASSERT_TRUE(writers.submit(job));
    }
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<FsrSmallFileJob> job = writers.takeOldest();
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->path, "few" + std::to_string(i));
        EXPECT_TRUE(objectOf(*job)->closed);
        EXPECT_EQ(objectOf(*job)->bytes, "content-" + std::to_string(i));
        delete job->ro;
    }
    EXPECT_EQ(threadsOfThisProcess(), before) << "writer threads were started for three items";
    for (int i = 0; i < 16; ++i) {
        auto job = makeJob(&factory, "many" + std::to_string(i), "content-" + std::to_string(i));
        ASSERT_TRUE(writers.submit(job));
    }
    // At least: a sanitizer may start a helper thread of its own with the first thread.
    EXPECT_GE(threadsOfThisProcess(), before + 3) << "a batch of items waits and no writer runs";
    for (int i = 0; i < 16; ++i) {
        std::unique_ptr<FsrSmallFileJob> job = writers.takeOldest();
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->path, "many" + std::to_string(i));
        EXPECT_EQ(objectOf(*job)->bytes, "content-" + std::to_string(i));
        delete job->ro;
    }
}

TEST(SmallFileWriters, ItemsComeBackInStreamOrderEachWithItsOwnCode) {
    NoObjectsFactory factory;
    factory.setErrCode(0x77);  // the pipeline's current item
    {
        FsrSmallFileWriters writers(3);
        for (int i = 0; i < 40; ++i) {
            auto job =
                makeJob(&factory, "f" + std::to_string(i), "content-" + std::to_string(i), i == 7 ? FSR_ERR_WRITE : 0);
            ASSERT_TRUE(writers.submit(job));
        }
        for (int i = 0; i < 40; ++i) {
            std::unique_ptr<FsrSmallFileJob> job = writers.takeOldest();
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->path, "f" + std::to_string(i));
            EXPECT_TRUE(objectOf(*job)->closed);
            if (i == 7) {
                EXPECT_EQ(job->code, static_cast<uint64_t>(FSR_ERR_WRITE));
                EXPECT_EQ(objectOf(*job)->writes, 2);
            } else {
                EXPECT_EQ(job->code, 0u) << job->path;
                EXPECT_EQ(objectOf(*job)->bytes, "content-" + std::to_string(i));
            }
            delete job->ro;
        }
        EXPECT_TRUE(writers.empty());
    }
    EXPECT_EQ(factory.getErrCode(), 0x77u) << "a writer's code reached the pipeline's item";
}

TEST(SmallFileWriters, HeldItemsAndBytesAreBounded) {
    NoObjectsFactory factory;
    struct Case {
        const char* what;
        size_t firstBytes;
        size_t fits;  // items of firstBytes that fit
    } cases[] = {
        {"items", 16, FsrSmallFileWriters(2).maxItems()},
        {"bytes", FsrSmallFileWriters::kMaxBytes / 4, 4},
    };
    for (const Case& c : cases) {
        FsrSmallFileWriters writers(2);
        writers.holdWriters(true);
        for (size_t i = 0; i < c.fits; ++i) {
            auto job = makeJob(&factory, "f" + std::to_string(i), std::string(c.firstBytes, 'x'));
            ASSERT_TRUE(writers.submit(job)) << c.what << " " << i;
        }
        auto extra = makeJob(&factory, "extra", std::string(c.firstBytes, 'y'));
        EXPECT_FALSE(writers.submit(extra)) << c.what;
        ASSERT_NE(extra, nullptr) << "the refused item stays with the caller";
        EXPECT_EQ(writers.heldItems(), c.fits) << c.what;
        delete extra->ro;
        writers.holdWriters(false);
        // Taking one makes room for one.
        std::unique_ptr<FsrSmallFileJob> first = writers.takeOldest();
        delete first->ro;
        auto again = makeJob(&factory, "again", std::string(c.firstBytes, 'z'));
        EXPECT_TRUE(writers.submit(again)) << c.what;
        while (std::unique_ptr<FsrSmallFileJob> job = writers.takeOldest()) delete job->ro;
    }
}

// An item at a held item's name, at a folder above one or beneath one waits for it (the
// pipeline's barrier): each name is asked while items are held, and again once the items at its
// name or around it are taken, so that the held names are counted in and out as items come and go.
TEST(SmallFileWriters, AnItemAtOrAboveOrBeneathAHeldNameIsHeldUpAndNoOtherIs) {
    NoObjectsFactory factory;
    FsrSmallFileWriters writers(0);
    // Two items at one name, then one elsewhere; the first two are taken before the last asks.
    const std::vector<std::string> held = {"/dst/a/b/f", "/dst/a/b/f", "/dst/a/c/g"};
    for (const std::string& path : held) {
        auto job = makeJob(&factory, path, "x");
        ASSERT_TRUE(writers.holdDone(job));
    }
    struct Case {
        const char* path;
        bool whileAllHeld;
        bool onceFirstTaken;  // one of the two items at /dst/a/b/f is still held
        bool onceBothTaken;   // only /dst/a/c/g is held
    } cases[] = {
        {"/dst/a/b/f", true, true, false},     // the same name
        {"/dst/a/b", true, true, false},       // a folder above it
        {"/dst/a", true, true, true},          // above both
        {"", true, true, true},                // above every absolute name
        {"/dst/a/b/f/x", true, true, false},   // beneath a held name
        {"/dst/a/c/g", true, true, true},      // the other one's name
        {"/dst/a/b/ff", false, false, false},  // a name that only begins like one
        {"/dst/a/b/", true, true, false},      // the folder above it, given with a trailing "/"
        {"/dst/a/b//", true, true, false},
        {"/dst/a/b/f/", true, true, false},  // the held name itself, as a folder's
        {"/dst/a/c/", true, true, true},
        {"/", true, true, true},  // the root, above every absolute name
        {"/dst/a/b/ff/", false, false, false},
        {"/dst/a/c/h/", false, false, false},
        {"/dst/a/bf", false, false, false},
        {"/dst/a/c/h", false, false, false},  // a sibling
        {"/dst/x", false, false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(writers.holds(c.path), c.whileAllHeld) << c.path;
    std::unique_ptr<FsrSmallFileJob> first = writers.takeDone();
    ASSERT_NE(first, nullptr);
    delete first->ro;
    for (const Case& c : cases) EXPECT_EQ(writers.holds(c.path), c.onceFirstTaken) << c.path;
    std::unique_ptr<FsrSmallFileJob> second = writers.takeDone();
    ASSERT_NE(second, nullptr);
    delete second->ro;
    for (const Case& c : cases) EXPECT_EQ(writers.holds(c.path), c.onceBothTaken) << c.path;
    std::unique_ptr<FsrSmallFileJob> last = writers.takeDone();
    ASSERT_NE(last, nullptr);
    delete last->ro;
    for (const Case& c : cases) EXPECT_FALSE(writers.holds(c.path)) << c.path << " with nothing held";
}

TEST(SmallFileWriters, AFullDiskEndsTheItemsWritesAndLeavesItUnclosed) {
    NoObjectsFactory factory;
    FsrSmallFileWriters writers(1);
    auto job = makeJob(&factory, "full", "0123456789", FCL_ERR_DISK_FULL);
    ASSERT_TRUE(writers.submit(job));
    std::unique_ptr<FsrSmallFileJob> done = writers.takeOldest();
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->diskFull);
    EXPECT_EQ(objectOf(*done)->writes, 1);
    EXPECT_FALSE(objectOf(*done)->closed) << "the pipeline's full-disk handling closes it";
    delete done->ro;
}
