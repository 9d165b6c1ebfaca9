// Data pieces and holes reach the disk byte-exact, sparse where the source was sparse, and never
// leave old bytes showing through a hole.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "FsrDataObject.h"
#include "FsrMessageIds.h"
#include "FsrTempTree.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "objects/clRestorePathSafety.h"

namespace {
const unsigned kFile = S_IFREG | 0644;
const uint64_t kT = 1500000000;

class ObjectData : public FsrDataObjectTest {
protected:
    void TearDown() override {
        FsrDataObjectTest::TearDown();
        fileRange = fileRange_t();
        FsRestoreUnixObject::setMinHoleSize(512);
    }
    // Restores content through writeData in pieces of the given size; answers the restored path.
    std::string restore(const std::string& name, const std::string& content, size_t piece) {
        RKFileHeader h = FsrMakeHeader(kFile, kT, kT, content.size());
        FsrDataObject o(&h, &factory, tree.path("dest/" + name));
        EXPECT_EQ(o.openAsFile(), 1);
        for (size_t off = 0; off < content.size(); off += piece) {
            std::string p = content.substr(off, piece);
            EXPECT_EQ(o.writeData(&p[0], static_cast<int>(p.size())), 1);
        }
        EXPECT_EQ(o.closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
        return o.getTranslatedPathname();
    }
};

// Data with zero runs of every length around the hole threshold, and long ones.
std::string mixedContent() {
    std::mt19937 rng(7);
    std::string s;
    const size_t runs[] = {1, 7, 511, 512, 513, 1023, 4096, 70000, 200000};
    for (size_t r : runs) {
        for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(1 + rng() % 255));
        s.append(r, '\0');
    }
    s.append("tail");
    return s;
}
}  // namespace

TEST(ZeroRunScan, CountsRunsAsDocumented) {
    alignas(8) char buf[64] = {};
    EXPECT_EQ(find_hole(buf + 1, 13), 13);
    memset(buf, 1, sizeof buf);
    EXPECT_EQ(find_data(buf, 13), 8);  // the tail after the last whole word is not counted
    EXPECT_EQ(find_data(buf + 3, 13), 13);
    buf[12] = 0;
    memset(buf + 16, 0, 8);
    EXPECT_EQ(find_data(buf, 64), 16);  // a word with a zero byte still counts; an all-zero word stops
    EXPECT_EQ(find_hole(buf, 64), 0);
    memset(buf, 0, sizeof buf);
    buf[37] = 5;
    EXPECT_EQ(find_hole(buf, 64), 37);
}

TEST_F(ObjectData, ByteExactInEveryPieceSize) {
    const std::string content = mixedContent();
    for (size_t piece : {size_t(1000), size_t(511), size_t(4096), size_t(65536), size_t(65537), content.size()}) {
        for (int holes : {0, 1}) {
            FsRestoreUnixObject::createHoles(holes);
            std::string name = "f" + std::to_string(piece) + "_" + std::to_string(holes);
            std::string path = restore(name, content, piece);
            ASSERT_EQ(FsrReadFile(path), content) << "piece " << piece << " holes " << holes;
        }
    }
}

TEST_F(ObjectData, HolesGiveTheSourcesAllocation) {
    // A source with data, a 1 MiB hole, data and a trailing 1 MiB hole.
    const std::string src = tree.path("source");
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'a');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 4096 + (1 << 20)), 4096);
    ASSERT_EQ(::ftruncate(fd, 2 * 4096 + (2 << 20)), 0);
    ::close(fd);
    const struct stat srcSt = FsrStat(src);

    // Hole buffers, as the archive carries them.
    RKFileHeader h = FsrMakeHeader(kFile, kT, kT, static_cast<uint64_t>(srcSt.st_size));
    FsrDataObject o(&h, &factory, tree.path("dest/holes"));
    ASSERT_EQ(o.openAsFile(), 1);
    EXPECT_EQ(o.writeData(&block[0], 4096), 1);
    EXPECT_EQ(o.makeHole(1 << 20), 1);
    EXPECT_EQ(o.writeData(&block[0], 4096), 1);
    EXPECT_EQ(o.makeHole(1 << 20), 1);
    EXPECT_EQ(o.closeObject(), 1);
    struct stat st = FsrStat(tree.path("dest/holes"));
    EXPECT_EQ(st.st_size, srcSt.st_size);
    EXPECT_EQ(st.st_blocks, srcSt.st_blocks);
    EXPECT_EQ(FsrReadFile(tree.path("dest/holes")), FsrReadFile(src));

    // The same bytes as data pieces: the zero-run scan finds the holes itself.
    std::string path = restore("scanned", FsrReadFile(src), 65536);
    st = FsrStat(path);
    EXPECT_EQ(st.st_size, srcSt.st_size);
    EXPECT_EQ(st.st_blocks, srcSt.st_blocks);
}

TEST_F(ObjectData, HoleThresholdSwitchesToZeros) {
    const std::string content = std::string(4096, 'x') + std::string(256 * 1024, '\0') + std::string(4096, 'y');
    struct Case {
        int createHoles;
        int minHole;
        uint64_t noHolesFlag;
        bool sparse;
    } cases[] = {
        {1, 512, 0, true},
        {0, 512, 0, false},                     // the hole switch off: zeros are written
        {1, 512 * 1024, 0, false},              // runs shorter than the threshold stay data
        {1, 512, FSR_HDRFLAG_NO_HOLES, false},  // the item forbids holes
    };
    int i = 0;
    for (const Case& c : cases) {
        FsRestoreUnixObject::createHoles(c.createHoles);
        FsRestoreUnixObject::setMinHoleSize(c.minHole);
        RKFileHeader h = FsrMakeHeader(kFile, kT, kT, content.size());
        h.h_xflags = c.noHolesFlag;
        std::string path = tree.path("dest/t" + std::to_string(i++));
        FsrDataObject o(&h, &factory, path);
        ASSERT_EQ(o.openAsFile(), 1);
        std::string copy = content;
        EXPECT_EQ(o.writeData(&copy[0], static_cast<int>(copy.size())), 1);
        EXPECT_EQ(o.closeObject(), 1);
        EXPECT_EQ(FsrReadFile(path), content);
        struct stat st = FsrStat(path);
        if (c.sparse)
            EXPECT_LT(st.st_blocks * 512, 64 * 1024) << "case " << i;
        else
            EXPECT_GE(st.st_blocks * 512, static_cast<long>(content.size())) << "case " << i;
    }
}

TEST_F(ObjectData, PartialRestoreWindowWritesOnlyItsRange) {
    std::string content(1000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 26);
    fileRange = fileRange_t(100, 200);
    RKFileHeader h = FsrMakeHeader(kFile, kT, kT, content.size());
    FsrDataObject o(&h, &factory, tree.path("dest/window"));
    ASSERT_EQ(o.openAsFile(), 1);
    EXPECT_EQ(o.writeData(&content[0], 1000), 1);
    EXPECT_EQ(fileRange.current, 1000);
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_EQ(FsrReadFile(tree.path("dest/window")), content.substr(100, 100));

    // A window that starts beyond the first piece skips it whole.
    fileRange = fileRange_t(600, 0);
    FsrDataObject late(&h, &factory, tree.path("dest/late"));
    ASSERT_EQ(late.openAsFile(), 1);
    EXPECT_EQ(late.writeData(&content[0], 500), 1);
    EXPECT_EQ(FsrStat(tree.path("dest/late")).st_size, 0);
    EXPECT_EQ(late.writeData(&content[500], 500), 1);
    EXPECT_EQ(late.closeObject(), 1);
    EXPECT_EQ(FsrReadFile(tree.path("dest/late")), content.substr(600));
}

TEST_F(ObjectData, HoleInsideExistingDataLeavesNoOldBytes) {
    // A restore into a file that already holds data (opened without truncation).
    const std::string path = tree.path("dest/existing");
    ASSERT_TRUE(tree.writeFile("dest/existing", std::string(64 * 1024, 'X')));
    RKFileHeader h = FsrMakeHeader(kFile, kT, kT, 64 * 1024);
    FsrDataObject o(&h, &factory, path);
    o._handle = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW);
    ASSERT_GE(o._handle, 0);
    std::string data(4096, 'n');
    std::string zeros(16 * 1024, '\0');
    EXPECT_EQ(o.writeData(&data[0], 4096), 1);
    EXPECT_EQ(o.makeHole(8192), 1);
    EXPECT_EQ(o.writeData(&zeros[0], static_cast<int>(zeros.size())), 1);  // a zero run found by the scan
    EXPECT_EQ(o.writeData(&data[0], 4096), 1);
    EXPECT_EQ(o.closeObject(), 1);
    std::string expect = data + std::string(8192 + zeros.size(), '\0') + data;
    expect += std::string(64 * 1024 - expect.size(), 'X');
    EXPECT_EQ(FsrReadFile(path), expect);
}

TEST_F(ObjectData, RawDeviceUsesTheExistingNodeOnly) {
    // A regular file where the device should be is neither written, replaced nor removed.
    ASSERT_TRUE(tree.writeFile("dest/notadevice", "keep"));
    RKFileHeader h = FsrMakeHeader(S_IFBLK | 0600, kT, kT, 0);
    FsrDataObject plain(&h, &factory, tree.path("dest/notadevice"));
    plain._openSpecialFile = 1;
    std::string piece(1024, 'd');
    EXPECT_EQ(plain.writeData(&piece[0], 1024), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_CREATE);
    EXPECT_EQ(tree.readFile("dest/notadevice"), "keep");

    // A missing node is not created.
    factory.setErrCode(0);
    FsrDataObject missing(&h, &factory, tree.path("dest/nodev"));
    missing._openSpecialFile = 1;
    EXPECT_EQ(missing.makeHole(1024), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_CREATE);
    EXPECT_NE(::access(tree.path("dest/nodev").c_str(), F_OK), 0);

    // Device pieces larger than the usual staging area, and holes, go to the node itself (the
    // system's own nodes: an in-place job, where the archived path is the destination).
    FsrRestorePathGuard::instance().beginJob("");
    factory.setErrCode(0);
    FsRestoreUnixObject::createHoles(0);
    FsrDataObject dev(&h, &factory, "/dev/null");
    dev._openSpecialFile = 1;
    std::string big(256 * 1024, 'b');
    EXPECT_EQ(dev.writeData(&big[0], static_cast<int>(big.size())), 1);
    EXPECT_EQ(dev.makeHole(300 * 1024), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    EXPECT_TRUE(FsrHasKind("/dev/null", S_IFCHR));

    // A device that is full reports a full disk.
    FsrDataObject full(&h, &factory, "/dev/full");
    full._openSpecialFile = 1;
    EXPECT_EQ(full.writeData(&piece[0], 1024), 0);
    EXPECT_EQ(factory.getErrCode(), FCL_ERR_DISK_FULL);
}

TEST_F(ObjectData, RefusedAndUnwritablePieces) {
    RKFileHeader h = FsrMakeHeader(kFile, kT, kT, 10);
    FsrDataObject o(&h, &factory, tree.path("dest/neg"));
    ASSERT_EQ(o.openAsFile(), 1);
    char c = 'x';
    EXPECT_EQ(o.writeData(&c, -1), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_WRITE);
    EXPECT_EQ(FsrStat(tree.path("dest/neg")).st_size, 0);

    // A piece longer than the item has left fails.
    factory.setErrCode(0);
    h.h_hfsflags[0] = 0x2;
    h.h_offset = 4;
    h.h_size = 4 + 92;
    FsrDataObject mac(&h, &factory, tree.path("dest/mac"));
    ASSERT_EQ(mac.openAsFile(), 1);
    std::string tooLong(200, 'm');
    EXPECT_EQ(mac.writeData(&tooLong[0], 200), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_WRITE);

    // An HSM item written through the HSM layer cannot be written here: never a silent success.
    factory.setErrCode(0);
    h = FsrMakeHeader(kFile, kT, kT, 10);
    FsrDataObject hsm(&h, &factory, tree.path("dest/hsm"));
    hsm._hsmEnabled = true;
    hsm._transparentAccess = true;
    EXPECT_EQ(hsm.writeData(&tooLong[0], 10), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_WRITE);
    factory.setErrCode(0);
    EXPECT_EQ(hsm.makeHole(10), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_WRITE);

    // A stub's data is collected for the stub, holes as zeros.
    factory.setErrCode(0);
    FsrDataObject stub(&h, &factory, tree.path("dest/stub"));
    stub._hsmEnabled = true;
    stub._isStub = true;
    EXPECT_EQ(stub.writeData(&tooLong[0], 3), 1);
    EXPECT_EQ(stub.makeHole(2), 1);
    EXPECT_EQ(std::string(stub._stubData.begin(), stub._stubData.end()), std::string("mmm\0\0", 5));
    EXPECT_EQ(factory.getErrCode(), 0u);
}

namespace {
// A factory whose items hand their data to a handler: the handler keeps what it is given and
// answers as the case says, leaving its own buffer and length when it answers a length.
class HandlerFactory : public FsrTestFactory {
public:
    HandlerFactory() : FsrTestFactory(0x8 | 0x4, nullptr) {}
    bool isSpecialHandlingRequired() override { return true; }
    long long writeToDataHandler(const int& fd, void** buffer, long long& length) override {
        fds.push_back(fd);
        taken.append(static_cast<const char*>(*buffer), static_cast<size_t>(length));
        if (answer > 0) {
            *buffer = &left[0];
            length = static_cast<long long>(left.size());
        }
        return answer;
    }
    long long answer = 0;
    std::string left;
    std::string taken;
    std::vector<int> fds;
};
}  // namespace

TEST_F(ObjectData, ItemsWithADataHandlerHandItTheirPieces) {
    struct Case {
        const char* what;
        long long answer;
        const char* left;  // what the handler leaves to be written
        int result;
        unsigned long code;
        const char* onDisk;
    } cases[] = {
        {"taken by the handler", 0, "", 1, 0, ""},
        {"handler leaves a converted piece", 9, "converted", 1, 0, "convertedconverted"},
        {"handler fails", -1, "", 0, FSR_ERR_WRITE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandlerFactory handler;
        handler.answer = c.answer;
        handler.left = c.left;
        RKFileHeader h = FsrMakeHeader(kFile, kT, kT, 10);
        FsrDataObject o(&h, &handler, tree.path(std::string("dest/") + c.what));
        ASSERT_EQ(o.openAsFile(), 1);
        std::string piece = "0123456789";
        EXPECT_EQ(o.writeData(&piece[0], 10), c.result);
        EXPECT_EQ(handler.getErrCode(), c.code);
        if (c.result == 1) {
            EXPECT_EQ(o.writeData(&piece[0], 10), 1);
        }
        // The handler gets the item's own descriptor and every piece as it came.
        ASSERT_FALSE(handler.fds.empty());
        EXPECT_GE(handler.fds[0], 0);
        EXPECT_EQ(handler.taken.substr(0, 10), "0123456789");
        o.closeObject();
        EXPECT_EQ(FsrReadFile(o.getTranslatedPathname()), c.onDisk);
    }
}
