// Special files: FIFOs, sockets, character and block devices, and raw-device data written in
// whole device blocks.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "objects/FsRestoreObject.h"
#include "RestoreKindsFixture.h"
#include "session/clRestoreLib.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixSpecial.h"

// Array allocations that may fail (the device data buffer) can be made to fail in this program.
static bool g_failNothrowArrays = false;
// This replaces the library's nothrow array form for the whole program, so a call such as new
// (std::nothrow) char[n] lands here. Plain new[], strings and vectors do not pass through it and
// keep working while the flag is set. With the flag off it forwards to the throwing form and turns
// an exception into null, so the memory still matches the ordinary delete[].
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowArrays) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Settings text for ScopedSettings, used by the tests that make nodes or send data to special
// files.
const char* const kCreateDevices = "[FileSystemAgent]\nnCreateRawDeviceOnRestore=1\n";

// The mode carries both the file type and the permission bits. For S_IFCHR | 0600, which is octal
// 020600, masking with S_IFMT gives 020000 and masking with 07777 gives 0600, and the test checks
// the two parts separately.
struct NodeCase {
    const char* what;
    uint64_t mode;
    // The number is held in 32 bits, and small ones fit unchanged: makedev(1, 3) is 1 * 256 + 3 =
    // 259, and makedev(7, 200) is 7 * 256 + 200 = 1992.
    uint32_t rdev;
};

TEST(KindsSpecial, NodesAreMadeWithTypeModeAndDeviceNumber) {
    if (!kindsIsRoot()) GTEST_SKIP() << "making device nodes needs root";
    ScopedSettings settings(kCreateDevices);
    const std::vector<NodeCase> cases = {
        {"fifo", S_IFIFO | 0640, 0},
        {"char device", S_IFCHR | 0600, static_cast<uint32_t>(makedev(1, 3))},
        {"block device", S_IFBLK | 0660, static_cast<uint32_t>(makedev(7, 200))},
    };
    for (const NodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreKindsFixture fx;
        KindsItem item;
        item.name = std::string("dev/") + c.what;
        item.mode = c.mode;
        item.rdev = c.rdev;
        // The owner and group differ from root and from each other, so ids that are not applied,
        // or are applied the wrong way round, show up below.
        item.uid = 41;
        item.gid = 42;
        KindsResult r = fx.restore(item);
        ASSERT_EQ(r.open, 1) << std::hex << r.err;
        ASSERT_EQ(r.close, 1) << std::hex << r.err;
        struct stat st;
        // lstat looks at the item itself; stat would follow a link at that name and report its
        // target.
        ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
        EXPECT_TRUE(FsrHasKind(r.path, c.mode & S_IFMT));
        EXPECT_TRUE(FsrHasMode(r.path, c.mode & 07777));
        // A FIFO has no device number, so st_rdev means nothing for it and is not compared.
        if (!S_ISFIFO(st.st_mode)) {
            EXPECT_EQ(st.st_rdev, static_cast<dev_t>(c.rdev));
        }
        EXPECT_EQ(st.st_uid, 41u);
        EXPECT_EQ(st.st_gid, 42u);
    }
}

// Three destinations are tried: nothing at the name, a regular file in the way, and a FIFO already
// there. The first two refuse at open with 0x17000017, and the third opens and closes normally.
TEST(KindsSpecial, WithoutCreationOnlyExistingItemsAreUsed) {
    ScopedSettings settings("");
    {
        RestoreKindsFixture fx;
        KindsItem item;
        item.name = "missing-fifo";
        item.mode = S_IFIFO | 0600;
        KindsResult r = fx.restore(item);
        EXPECT_EQ(r.open, 0);
        EXPECT_EQ(r.err, 0x17000017u);
    }
    {
        RestoreKindsFixture fx;  // an existing regular file without unconditional overwrite
        KindsItem item;
        item.name = "busy";
        item.mode = S_IFIFO | 0600;
        item.mtime = static_cast<uint64_t>(time(nullptr)) + 3600;  // newer than what is in the way
        // writeFile takes a path relative to the tree, while destPath gives the full one. With a
        // destination of /tmp/x, cutting 6 + 1 characters from /tmp/x/busy leaves busy.
        ASSERT_TRUE(fx.tree().writeFile(fx.destPath(item.name).substr(fx.dest().size() + 1), "x"));
        KindsResult r = fx.restore(item);
        EXPECT_EQ(r.open, 0);
        EXPECT_EQ(r.err, 0x17000017u);
    }
    {
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);  // an existing FIFO is used as it is
        KindsItem item;
        item.name = "there";
        item.mode = S_IFIFO | 0640;
        std::string path = fx.destPath(item.name);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        KindsResult r = fx.restore(item);
        EXPECT_EQ(r.open, 1) << std::hex << r.err;
        EXPECT_EQ(r.close, 1) << std::hex << r.err;
        EXPECT_TRUE(FsrHasKind(path, S_IFIFO));
    }
}

TEST(KindsSpecial, SocketsFollowTheSetting) {
    // The open result and the error code are separate expectations. In the first case the open
    // succeeds although no socket is made, and the code 0x17000065 is what tells the two apart.
    struct Case {
        const char* settings;
        int open;
        unsigned long err;
        bool exists;
    };
    const std::vector<Case> cases = {
        {"", 1, 0x17000065, false},
        {"[FileSystemAgent]\nnRestoreSockets=1\n", 1, 0, true},
        {"[FileSystemAgent]\nnRestoreSockets=2\n", 0, 0x17000017, false},  // not made, none there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ScopedSettings settings(c.settings);
        // This global outlives the fixture, so it is put back to -1 before each case; a value left
        // by the previous settings could otherwise decide the next case.
        iRestoreSockets = -1;
        RestoreKindsFixture fx;
        KindsItem item;
        item.name = "sock";
        item.mode = S_IFSOCK | 0755;
        KindsResult r = fx.restore(item);
        EXPECT_EQ(r.open, c.open);
        EXPECT_EQ(r.err, c.err);
        struct stat st;
        // Existence is tested apart from the open result, because an open that returns 1 does not
        // prove that a socket was made.
        bool exists = lstat(fx.destPath(item.name).c_str(), &st) == 0;
        EXPECT_EQ(exists, c.exists);
        if (exists) {
            EXPECT_TRUE(FsrHasKind(fx.destPath(item.name), S_IFSOCK));
        }
    }
    // Later tests in the same program must not inherit the value of the last case.
    iRestoreSockets = -1;
}

// Data that arrives for a FIFO is dropped without opening it: an open for writing would block.
TEST(KindsSpecial, FifoDataIsNeverOpened) {
    ScopedSettings settings(kCreateDevices);
    // The session is declared before the fixture that receives its address, so it is destroyed
    // after the fixture.
    FclRestore session;
    session.restoreDataInRawDev = 1;
    RestoreKindsFixture fx(0, &session);
    KindsItem item;
    item.name = "pipe";
    item.mode = S_IFIFO | 0600;
    item.data = {std::string(5000, 'p')};
    // Opening a FIFO for writing waits until a reader appears, and there is none here. SIGALRM
    // then ends the whole test program, so the alarm has to be cancelled as soon as the restore
    // returns.
    alarm(20);  // a blocking open would hang the test otherwise
    KindsResult r = fx.restore(item);
    alarm(0);
    EXPECT_EQ(r.open, 1) << std::hex << r.err;
    // Dropped data counts as written, so the item goes on to a normal close.
    EXPECT_EQ(r.write, 1);
    EXPECT_EQ(r.close, 1);
}

TEST(KindsSpecial, DeviceDataGoesInWholeBlocks) {
    if (!kindsIsRoot()) GTEST_SKIP() << "making device nodes needs root";
    ScopedSettings settings(kCreateDevices);
    FclRestore session;
    session.restoreDataInRawDev = 1;
    RestoreKindsFixture fx(FSR_OPT_OVERWRITE, &session);
    KindsItem item;
    item.name = "null";
    item.mode = S_IFCHR | 0666;
    item.rdev = static_cast<uint32_t>(makedev(1, 3));  // data into the null device
    // Raw-device data goes only into a device that exists at the destination.
    ASSERT_EQ(mknod(fx.destPath(item.name).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // The header is declared before the object made from it, so it outlives the object.
    RKFileHeader hdr;
    unsigned long err = 0;
    std::unique_ptr<FsRestoreObject> obj = fx.create(item, hdr, err);
    ASSERT_TRUE(obj);
    // The cast gives access to the buffer counters and also shows that the factory chose the
    // special-file class for this mode.
    auto* special = dynamic_cast<FsRestoreSpecial*>(obj.get());
    ASSERT_NE(special, nullptr);
    ASSERT_EQ(obj->openObject(), 1) << std::hex << fx.factory().getErrCode();
    // The length is not a multiple of any common block size, so a rest must stay in the buffer
    // after the write.
    std::string data(10000, 'd');
    ASSERT_EQ(obj->writeData(&data[0], static_cast<int>(data.size())), 1) << std::hex << fx.factory().getErrCode();
    // This has to hold before the next check, which divides by the block size.
    ASSERT_GT(special->blockSize(), 0);
    // Whole blocks go out at once and the rest waits. With blocks of 4096 bytes, 8192 are written
    // and 1808 stay; with 512 it would be 9728 and 272.
    EXPECT_EQ(special->dataInBuffer(), 10000 % special->blockSize());
    EXPECT_GE(special->bufferCapacity(), FsRestoreSpecial::defaultBufSize);
    // The close has to deal with the incomplete last block, which leaves the buffer empty. The
    // null device keeps nothing, so the test can judge the counters but not the content.
    EXPECT_EQ(obj->closeObject(), 1) << std::hex << fx.factory().getErrCode();
    EXPECT_EQ(special->dataInBuffer(), 0);
}

// A device data buffer that cannot be allocated fails the item; nothing is written.
TEST(KindsSpecial, DeviceBufferWithoutMemoryFailsTheItem) {
    if (!kindsIsRoot()) GTEST_SKIP() << "making device nodes needs root";
    ScopedSettings settings(kCreateDevices);
    FclRestore session;
    session.restoreDataInRawDev = 1;
    RestoreKindsFixture fx(FSR_OPT_OVERWRITE, &session);
    KindsItem item;
    item.name = "null";
    item.mode = S_IFCHR | 0666;
    item.rdev = static_cast<uint32_t>(makedev(1, 3));
    ASSERT_EQ(mknod(fx.destPath(item.name).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    RKFileHeader hdr;
    unsigned long err = 0;
    std::unique_ptr<FsRestoreObject> obj = fx.create(item, hdr, err);
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->openObject(), 1);
    std::string data(100, 'd');
    // The flag is raised after the open has succeeded and covers just one write, so the failure
    // can only come from the buffer. The result is kept in rc so that the flag is down again
    // before the checks run.
    g_failNothrowArrays = true;
    int rc = obj->writeData(&data[0], static_cast<int>(data.size()));
    g_failNothrowArrays = false;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fx.factory().getErrCode(), 0x1700000bu);
    // Memory can be had again at this point, so a second 0 shows that the failure is remembered
    // and not merely repeated.
    EXPECT_EQ(obj->writeData(&data[0], static_cast<int>(data.size())), 0);  // the item stays failed
}

}  // namespace

// A loop device over a small image file, released at the end; skipped where none can be had.
class LoopDevice {
public:
    // Makes a temporary image file, stretches it to the wanted size, asks the loop driver for a
    // free device and binds the image to it. A failure on the way leaves m_fd at -1, so callers
    // must check ok() before using the device.
    explicit LoopDevice(size_t size) {
        char tmpl[] = "/tmp/fsr-loop-image-XXXXXX";
        int img = mkstemp(tmpl);
        if (img < 0) return;
        // The name is noted before anything else can fail, so that the destructor removes the file
        // after an early return too.
        m_image = tmpl;
        if (ftruncate(img, static_cast<off_t>(size)) != 0) {
            close(img);
            return;
        }
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        // The driver reports a free number without reserving it, so another process can bind that
        // device first. Five attempts bound the search, and a device that cannot be opened uses up
        // one of them.
        for (int attempt = 0; ctl >= 0 && attempt < 5 && m_fd < 0; ++attempt) {
            int n = ioctl(ctl, LOOP_CTL_GET_FREE);
            if (n < 0) break;
            std::string dev = "/dev/loop" + std::to_string(n);
            int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            // Once bound, the driver holds its own reference to the image, which is why img can be
            // closed below while the device stays usable.
            if (ioctl(fd, LOOP_SET_FD, img) == 0) {
                m_fd = fd;
                m_dev = dev;
            } else {
                close(fd);  // taken by someone else meanwhile: try the next free one
            }
        }
        if (ctl >= 0) close(ctl);
        close(img);
    }
    ~LoopDevice() {
        if (m_fd >= 0) {
            // The detach request needs the open descriptor, so it comes before the close.
            ioctl(m_fd, LOOP_CLR_FD, 0);
            close(m_fd);
        }
        if (!m_image.empty()) unlink(m_image.c_str());
    }
    bool ok() const { return m_fd >= 0; }
    const std::string& path() const { return m_dev; }
    // Gives 0 when no device is bound, because fstat fails on a descriptor of -1.
    dev_t rdev() const {
        struct stat st;
        return fstat(m_fd, &st) == 0 ? st.st_rdev : 0;
    }
    // Writes from the start of the device, and a short write counts as a failure.
    bool write(const std::string& bytes) const {
        return pwrite(m_fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    // The device's first n bytes, read through the device itself.
    std::string read(size_t n) const {
        std::string out(n, '\0');
        ssize_t got = pread(m_fd, &out[0], n, 0);
        // The string is cut to what was really read. Otherwise a failed read would return n zero
        // bytes and pass for an untouched device.
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

private:
    std::string m_image, m_dev;
    int m_fd = -1;
};

// Data and holes of a raw-device image reach the device in stream order, through the device node
// at the item's name or through a link the administrator left there that leads to a device; never
// through a link this job restored, never into anything but a device.
TEST(KindsSpecial, DeviceImageLandsInStreamOrderThroughAllowedNamesOnly) {
    if (!kindsIsRoot()) GTEST_SKIP() << "loop devices need root";
    LoopDevice loop(64 * 1024);
    if (!loop.ok()) GTEST_SKIP() << "no loop device can be set up here";
    enum Kind { NODE, LINK_BEFORE_JOB, LINK_RESTORED_BY_JOB, LINK_TO_FILE };
    struct Case {
        const char* what;
        Kind kind;
        bool lands;
    };
    const Case cases[] = {
        {"device node at the name", NODE, true},
        {"link left by the administrator", LINK_BEFORE_JOB, true},
        {"link restored by this job", LINK_RESTORED_BY_JOB, false},
        {"link to a regular file", LINK_TO_FILE, false},
    };
    const std::string a(1000, 'A'), b(1000, 'B');
    // The 1000 bytes of A end inside a block, so the hole has to be placed behind bytes that may
    // still be buffered. A fills offsets 0 to 999, zeros run from 1000 to 5095, and B from 5096 to
    // 6095.
    const std::string expected = a + std::string(4096, '\0') + b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zeros(expected.size(), '\0');
        // The cases share one device. Without clearing it, bytes left by a case that lands would
        // satisfy the next one or spoil a case that must not land.
        ASSERT_TRUE(loop.write(zeros));
        FclRestore session;
        session.restoreDataInRawDev = 1;
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE, &session);
        FsrRestorePathGuard::instance().beginJob(fx.dest());
        KindsItem item;
        item.name = "disk";
        item.mode = S_IFBLK | 0600;
        item.rdev = static_cast<uint32_t>(loop.rdev());
        const std::string at = fx.destPath(item.name);
        const std::string plain = fx.dest() + "/plain";
        if (c.kind == NODE) {
            ASSERT_EQ(mknod(at.c_str(), S_IFBLK | 0600, loop.rdev()), 0);
        }
        if (c.kind == LINK_TO_FILE) {
            ASSERT_TRUE(fx.tree().writeFile("plain", "keep"));
        }
        if (c.kind != NODE) {
            ASSERT_EQ(symlink(c.kind == LINK_TO_FILE ? plain.c_str() : loop.path().c_str(), at.c_str()), 0);
        }
        // This note is the one difference from the administrator's link: both links have the same
        // name and lead to the same device.
        if (c.kind == LINK_RESTORED_BY_JOB) FsrRestorePathGuard::instance().noteRestoredLink(at);

        RKFileHeader hdr;
        unsigned long err = 0;
        std::unique_ptr<FsRestoreObject> obj = fx.create(item, hdr, err);
        // A refusal may come from the factory (no object) or from the object's open.
        int ok = obj ? obj->openObject() : 0;
        // A failed step skips the remaining writes. The close below still runs whenever there is
        // an object, and stands first in its expression so that an earlier failure cannot skip it.
        ok = ok && obj->writeData(const_cast<char*>(a.data()), static_cast<int>(a.size()));
        ok = ok && obj->makeHole(4096);
        ok = ok && obj->writeData(const_cast<char*>(b.data()), static_cast<int>(b.size()));
        if (obj) ok = obj->closeObject() && ok;
        FsrRestorePathGuard::instance().endJob();

        if (c.lands) {
            EXPECT_TRUE(ok) << std::hex << fx.factory().getErrCode();
            EXPECT_TRUE(loop.read(expected.size()) == expected);
        } else {
            // A refusal may show as a failed step or as an error code, and either is accepted; the
            // untouched device is the firm evidence.
            EXPECT_FALSE(ok && fx.factory().getErrCode() == 0);
            EXPECT_TRUE(loop.read(expected.size()) == zeros);
        }
        if (c.kind == LINK_TO_FILE) {
            EXPECT_EQ(fx.tree().readFile("plain"), "keep");
        }
    }
}
