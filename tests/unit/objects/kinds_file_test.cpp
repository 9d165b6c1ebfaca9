// Regular files, the deny list, Windows-stream files and cache-database files, restored through the
// factory and checked on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "FsrChildProcess.h"
#include "FsrRecords.h"
#include "RestoreKindsFixture.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "objects/clRestoreUnixCacheDb.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clRestoreUnixWinStream.h"
#include "objects/clUnixUtils.h"
#include "fileio/HbUtf8Calls.h"
#include "fileio/RKFile.h"
#include "SessionProbe.h"

namespace {

struct DenyCase {
    const char* path;
    bool denied;
};

TEST(KindsFile, DenyListComparesNormalisedPaths) {
    FsrTempTree tree;
    ASSERT_TRUE(tree.symlink("/etc", "etclink"));
    const std::string viaLink = tree.path("etclink/hb_backup_denylist");
    const std::vector<DenyCase> cases = {
        {"/etc/hb_backup_denylist", true},         {"/etc/hb_backup_blacklist", true},
        {"/etc//hb_backup_denylist", true},        {"//etc///hb_backup_blacklist", true},
        {"/etc/./hb_backup_denylist", true},       {"/etc/../etc/hb_backup_denylist", true},
        {"/usr/../etc/hb_backup_blacklist", true}, {viaLink.c_str(), true},
        {"/etc/hb_backup_denylist.old", false},    {"/srv/etc/hb_backup_denylist", false},
        {"/home/u/hb_backup_denylist", false},     {"/etc/other", false},
    };
    for (const DenyCase& c : cases) EXPECT_EQ(FsRestoreFile::isDenyListed(c.path), c.denied) << c.path;
}

TEST(KindsFile, RegularFileContentOwnerModeTimes) {
    RestoreKindsFixture fx;
    KindsItem item("dir/a.txt", 0100640, {"hello ", "world"});
    item.uid = 1234;
    item.gid = 5678;
    KindsResult r = fx.restore(item);
    ASSERT_EQ(r.open, 1) << std::hex << r.err;
    EXPECT_EQ(r.write, 1);
    EXPECT_EQ(r.close, 1) << std::hex << r.err;
    EXPECT_EQ(r.err, 0u);
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0) << r.path;
    EXPECT_TRUE(FsrHasKind(r.path, S_IFREG));
    EXPECT_TRUE(FsrHasMode(r.path, 0640u));
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(st.st_atime, 1400000000);
    if (kindsIsRoot()) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(fx.readRestored(r.path), "hello world");
}

TEST(KindsFile, ExistingFileIsTruncatedAndReplaced) {
    RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
    const KindsItem item("b.txt", 0100644, {"new"});
    ASSERT_FALSE(fx.destPath(item.name).empty());
    ASSERT_TRUE(fx.tree().writeFile(fx.destRelative(item.name), "old and much longer content"));
    KindsResult r = fx.restore(item);
    ASSERT_EQ(r.open, 1);
    ASSERT_EQ(r.close, 1);
    EXPECT_EQ(fx.readRestored(r.path), "new");
}

// A file system that refuses to rename the new file over the old one across file systems (EXDEV)
// fails the item with that cause, not as a link leading outside the destination; the old file
// stays.
TEST(KindsFile, APlacementRefusedAcrossFileSystemsIsToldAsSuch) {
    RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
    const KindsItem item("b.txt", 0100644, {"new"});
    ASSERT_TRUE(fx.tree().writeFile(fx.destRelative(item.name), "old"));
    HbUtf8InjectFailure("rename_utf", EXDEV, 1);
    KindsResult r = fx.restore(item);
    HbUtf8ClearInjectedFailures();
    EXPECT_NE(r.err, 0u);
    EXPECT_EQ(fx.factory().getErrCause(), FSR_CAUSE_CROSS_DEVICE);
    EXPECT_EQ(fx.tree().readFile(fx.destRelative(item.name)), "old");
}

// An ACL-only job: an existing file keeps its content and gets the archived mode; a missing one is
// skipped, not made; members of a hard-link group that are separate files on disk stay separate.
TEST(KindsFile, AnAclOnlyJobWritesNoContent) {
    reset_inode_table();
    FclRestore session;
    SessionProbe::getInternal(session)->m_dontRestoreData = true;
    RestoreKindsFixture fx(FSR_OPT_OVERWRITE | FSR_OPT_ACL_ONLY, &session);
    auto rel = [&](const std::string& name) { return fx.destRelative(name); };
    struct Case {
        const char* name;
        const char* onDisk;  // null: missing
        uint32_t nlink;
        unsigned long err;
    } cases[] = {
        {"a.txt", "local content, longer than the archived one", 1, 0},
        {"missing.txt", nullptr, 1, FSR_ERR_SKIPPED},
        {"h1", "local one", 2, 0},
        {"h2", "local two", 2, 0},
        {"mac.txt", "local data fork", 1, 0},  // with a resource fork: its companion stays too
    };
    for (const Case& c : cases) {
        if (c.onDisk) {
            ASSERT_TRUE(fx.tree().writeFile(rel(c.name), c.onDisk));
            ASSERT_EQ(0, ::chmod(fx.destPath(c.name).c_str(), 0666));
        }
    }
    ASSERT_TRUE(fx.tree().writeFile(rel("._mac.txt"), "local companion"));
    // A macOS stream: the data fork, a 4-byte resource fork and the 92-byte attribute block.
    const std::string macStream = "archived" + std::string("RRRR") + std::string(92, 'e');
    for (const Case& c : cases) {
        KindsItem item(c.name, 0100640);
        const bool mac = std::string(c.name) == "mac.txt";
        std::string data = mac ? macStream : "archived";
        item.size = data.size();
        RKFileHeader hdr = fx.header(item);
        hdr.h_nlink = c.nlink;
        hdr.h_inode_lo = 4711;
        if (mac) {
            hdr.h_hfsflags[0] = 0x2;
            hdr.h_offset = 8;
        }
        std::unique_ptr<FsRestoreObject> o(fx.factory().createRestoreObject(&hdr, 0));
        ASSERT_TRUE(o) << c.name;
        fx.factory().setErrCode(0);
        ASSERT_EQ(1, o->openObject()) << c.name;
        EXPECT_EQ(1, o->writeData(&data[0], static_cast<int>(data.size()))) << c.name;
        EXPECT_EQ(1, o->closeObject()) << c.name;
        EXPECT_EQ(c.err, fx.factory().getErrCode()) << c.name;
    }
    struct stat h1, h2;
    for (const Case& c : cases) {
        struct stat st;
        if (!c.onDisk) {
            EXPECT_TRUE(FsrIsAbsent(fx.destPath(c.name))) << c.name << " was made";
            continue;
        }
        EXPECT_EQ(c.onDisk, fx.tree().readFile(rel(c.name))) << c.name;
        ASSERT_EQ(0, ::lstat(fx.destPath(c.name).c_str(), &st));
        EXPECT_TRUE(FsrHasMode(fx.destPath(c.name), 0640u)) << c.name;
        if (std::string(c.name) == "h1") h1 = st;
        if (std::string(c.name) == "h2") h2 = st;
    }
    EXPECT_NE(h1.st_ino, h2.st_ino);
    EXPECT_EQ("local companion", fx.tree().readFile(rel("._mac.txt")));
    reset_inode_table();
}

// Whatever a local user (or an earlier item of the archive) left at a file's name is replaced,
// never written into: a FIFO must not block the job, a device must not take the data, a hard link
// must not carry it to a file outside.
TEST(KindsFile, WhatSitsAtTheNameIsReplacedNeverWrittenInto) {
    struct Case {
        const char* name;
        bool needsRoot;
        bool (*plant)(const std::string& at, const std::string& outside);
    } cases[] = {
        {"FIFO", false, [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; }},
        {"hard link to a file outside", false,
         [](const std::string& at, const std::string& outside) { return ::link(outside.c_str(), at.c_str()) == 0; }},
        {"symbolic link to a file outside", false,
         [](const std::string& at, const std::string& outside) { return ::symlink(outside.c_str(), at.c_str()) == 0; }},
        {"character device", true,
         [](const std::string& at, const std::string&) {
             return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // the null device's numbers
         }},
    };
    FsrTempTree outsideTree;
    ASSERT_TRUE(outsideTree.writeFile("keep", "outside data", 0640));
    const std::string outside = outsideTree.path("keep");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !kindsIsRoot()) {
            std::printf("skipped '%s': needs root to make device nodes\n", c.name);
            continue;
        }
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
        KindsItem item("item", 0100600, {"restored data"});
        item.uid = geteuid();
        item.gid = getegid();
        const std::string at = fx.destPath(item.name);
        ASSERT_TRUE(c.plant(at, outside));
        // In a child with an alarm: an open that waits for a FIFO's reader ends the child, not the suite.
        int rc = FsrRunInChild([&]() {
            ::alarm(20);
            KindsResult r = fx.restore(item);
            if (r.open != 1 || r.close != 1 || r.err != 0) return 1;
            struct stat st;
            if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return 2;
            if (fx.tree().readFile("item") != "restored data") return 3;
            return 0;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(outsideTree.readFile("keep"), "outside data");
        struct stat st;
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        EXPECT_TRUE(FsrHasMode(outside, 0640u));
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

// An ordinary user's failed items: an existing file of the user keeps its content, owner and mode
// when the archived owner cannot be given; a file the item made is removed (no empty set-id file).
TEST(KindsFile, AnOrdinaryUsersFailedItemLeavesTheDiskAsItWas) {
    if (!kindsIsRoot()) GTEST_SKIP() << "needs root to switch to an ordinary user";
    struct Case {
        const char* name;
        bool existing;
        uint64_t mode, uid, gid;
    } cases[] = {
        {"own file, archived owner another user", true, 0100644, 4242, 65534},
        {"own file, archived set-user-id of another user", true, 0104755, 4242, 65534},
        {"new set-user-id file of another user", false, 0104755, 4242, 65534},
        {"new set-group-id file of a foreign group", false, 0102755, 65534, 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
        ASSERT_EQ(::chmod(fx.dest().c_str(), 0777), 0);
        KindsItem item("file", c.mode, {"archived data"});
        item.uid = c.uid;
        item.gid = c.gid;
        const std::string at = fx.destPath(item.name);
        if (c.existing) {
            ASSERT_TRUE(fx.tree().writeFile("file", "the user's own data", 0640));
            ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        }
        int rc = FsrRunInChild([&]() {
            if (FsrBecomeNobody() != 0) return 90;
            KindsResult r = fx.restore(item);
            return r.open == 0 && r.err != 0 ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "the item was not reported failed";
        struct stat st {};
        if (!c.existing) {
            EXPECT_NE(::lstat(at.c_str(), &st), 0) << "the failed item left a file of mode 0" << std::oct << st.st_mode;
            continue;
        }
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_EQ(fx.tree().readFile("file"), "the user's own data");
        EXPECT_TRUE(FsrHasMode(at, 0640u));
        EXPECT_EQ(st.st_uid, 65534u);
    }
}

TEST(KindsFile, SymbolicLinkAtTheItemsNameIsReplacedInBothPathModes) {
    // Short names take the ordinary calls; names of 1024 bytes or more the long-path handler.
    for (int dirs : {1, 4}) {
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
        ASSERT_TRUE(fx.tree().writeFile("outside", "keep"));
        KindsItem item("", 0100644, {"new"});
        for (int i = 0; i < dirs; ++i) item.name += std::string(250, 'd') + "/";
        item.name += "f";
        const std::string path = fx.destPath(item.name);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(dirs == 4, path.size() >= 1024) << "both modes are exercised";
        const std::string rel = fx.relative(path);
        ASSERT_TRUE(fx.tree().mkdirs(rel.substr(0, rel.rfind('/'))));
        ASSERT_TRUE(fx.tree().symlink(fx.tree().path("outside"), rel));
        KindsResult r = fx.restore(item);
        EXPECT_EQ(r.open, 1) << path.size() << std::hex << " " << r.err;
        EXPECT_EQ(r.close, 1) << path.size();
        EXPECT_TRUE(FsrHasKind(path, S_IFREG)) << path.size();
        EXPECT_EQ(fx.tree().readFile(rel), "new") << path.size();
        EXPECT_EQ(fx.tree().readFile("outside"), "keep") << path.size();
    }
}

TEST(KindsFile, DenyListedItemFailsBeforeAnythingIsTouched) {
    // In place, the deny list is refused before the overwrite decision looks at the disk.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup("/etc");
    FsRestoreUnixObjectsFactory factory(nullptr, table, 1, nullptr, 0, nullptr);
    for (const char* name : {"/etc/hb_backup_denylist", "/etc//hb_backup_blacklist"}) {
        RKFileHeader hdr;
        hdr.clearAll();
        hdr.h_version = 2;
        hdr.h_mode = 0100644;
        hdr.h_nlink = 1;
        strncpy(hdr.h_filename, name, sizeof(hdr.h_filename) - 1);
        hdr.h_namesize = static_cast<uint32_t>(strlen(name) + 1);
        std::unique_ptr<FsRestoreObject> obj(factory.createRestoreObject(&hdr, 0));
        ASSERT_TRUE(obj);
        EXPECT_EQ(obj->openObject(), 0) << name;
        EXPECT_EQ(factory.getErrCode(), 0x1700008cu) << name;
    }
    // Out of place the path is not the system one: restored like any file.
    RestoreKindsFixture fx;
    KindsResult r = fx.restore(KindsItem("etc/hb_backup_denylist", 0100644, {"x"}));
    EXPECT_EQ(r.open, 1);
    EXPECT_EQ(r.close, 1);
}

std::string le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

std::string winStream(uint32_t id, const std::string& payload, const std::string& name = "") {
    std::string out = le(id, 4) + le(0, 4) + le(payload.size(), 8) + le(name.size() * 2, 4);
    for (char c : name) out += std::string(1, c) + std::string(1, '\0');
    return out + payload;
}

TEST(KindsFile, WindowsFileHoldsOnlyItsDataStream) {
    RestoreKindsFixture fx;
    std::string stream = winStream(BACKUP_SECURITY_DATA, std::string(40, 's')) +
                         winStream(BACKUP_DATA, "file content") + winStream(BACKUP_ALTERNATE_DATA, "ads", "zone");
    // Set-id and group/other bits from the source: a Windows owner is no Unix owner, so the file
    // root gets keeps no set-id bit (it would run as root).
    KindsItem item("win.doc", 0106664, {stream.substr(0, 7), stream.substr(7, 30), stream.substr(37)});
    item.osType = 2;  // a Windows source
    item.uid = 500;
    item.gid = 500;
    KindsResult r = fx.restore(item);
    ASSERT_EQ(r.open, 1) << std::hex << r.err;
    EXPECT_EQ(r.write, 1);
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_EQ(fx.readRestored(r.path), "file content");
    EXPECT_TRUE(FsrHasMode(r.path, 0700u));
    if (kindsIsRoot()) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

TEST(KindsFile, WindowsFileWithANegativeDataLengthFails) {
    RestoreKindsFixture fx;
    KindsItem item("neg.doc");
    item.osType = 2;
    std::unique_ptr<FsRestoreObject> obj = fx.open(item);
    ASSERT_TRUE(obj) << std::hex << fx.factory().getErrCode();
    char byte = 0;
    EXPECT_EQ(obj->writeData(&byte, -1), 0);
    EXPECT_EQ(fx.factory().getErrCode(), 0x17000012u);
    // Whatever follows does not make the item whole again.
    const std::string stream = winStream(BACKUP_DATA, "data");
    EXPECT_EQ(obj->writeData(const_cast<char*>(stream.data()), static_cast<int>(stream.size())), 0);
}

TEST(KindsFile, WindowsFileFailuresAreFinal) {
    struct Case {
        const char* what;
        int injectErrno;  // 0: a stream that does not parse
        unsigned long code;
    };
    for (Case c : {Case{"disk full", ENOSPC, 0x17000046}, Case{"i/o error", EIO, 0x17000012},
                   Case{"bad stream", 0, 0x17000012}}) {
        SCOPED_TRACE(c.what);
        RestoreKindsFixture fx;
        KindsItem item("w.bin");
        item.osType = 2;
        std::unique_ptr<FsRestoreObject> obj = fx.open(item);
        ASSERT_TRUE(obj) << std::hex << fx.factory().getErrCode();
        std::string stream = c.injectErrno ? winStream(BACKUP_DATA, std::string(100, 'd')) : winStream(42, "x");
        if (c.injectErrno) RKFile::injectShortWrite(10, c.injectErrno);
        EXPECT_EQ(obj->writeData(&stream[0], static_cast<int>(stream.size())), 0);
        RKFile::injectShortWrite(0, 0);
        EXPECT_EQ(fx.factory().getErrCode(), c.code);
        std::string more = winStream(BACKUP_DATA, "more");
        EXPECT_EQ(obj->writeData(&more[0], static_cast<int>(more.size())), 0);
        // Written apart from its name until it is whole: only its own descriptor shows the file.
        EXPECT_TRUE(FsrIsAbsent(obj->getTranslatedPathname()));
        auto* file = dynamic_cast<FsRestoreUnixObject*>(obj.get());
        ASSERT_NE(file, nullptr);
        struct stat st;
        ASSERT_EQ(fstat(file->handle(), &st), 0);
        EXPECT_EQ(st.st_size, c.injectErrno ? 10 : 0);
    }
}

TEST(KindsFile, WindowsStubKeepsItsStubStream) {
    struct Case {
        const char* what;
        uint32_t attributes;
        unsigned stubStream;
        int sessionType;
        std::string fileContent;
    };
    const std::string stream = winStream(BACKUP_DATA, "stubbed data") + winStream(BACKUP_REPARSE_DATA, "reparse");
    for (Case c : {Case{"reparse point", 0x400, BACKUP_REPARSE_DATA, 1, "stubbed data"},
                   Case{"stub in the data stream", 0x20, BACKUP_DATA, 2, ""}}) {
        SCOPED_TRACE(c.what);
        FclRestore session;
        SessionProbe::getInternal(session)->SetSourceStubType(1);
        RestoreKindsFixture fx(0, &session);
        KindsItem item("stub.doc");
        item.osType = 2;
        item.flags = 0x4;  // an HSM stub
        item.dev = c.attributes;
        RKFileHeader hdr;
        unsigned long err = 0;
        std::unique_ptr<FsRestoreObject> obj = fx.create(item, hdr, err);
        ASSERT_TRUE(obj);
        auto* win = dynamic_cast<FsRestoreWindowsFile*>(obj.get());
        ASSERT_NE(win, nullptr);
        EXPECT_EQ(win->streamRestore().getStubdataStreamId(), c.stubStream);
        EXPECT_EQ(SessionProbe::getInternal(session)->GetSourceStubType(), c.sessionType);
        ASSERT_EQ(obj->openObject(), 1) << std::hex << fx.factory().getErrCode();
        std::string data = stream;
        EXPECT_EQ(obj->writeData(&data[0], static_cast<int>(data.size())), 1);
        std::string kept(win->streamRestore().getStubData().begin(), win->streamRestore().getStubData().end());
        EXPECT_EQ(kept, c.stubStream == BACKUP_DATA ? "stubbed datareparse" : "reparse");
        // Written apart, the stub takes its name at its close.
        obj->closeObject();
        EXPECT_EQ(fx.readRestored(obj->getTranslatedPathname()), c.fileContent);
    }
}

// In a cache-database restore the folder the job made above a top-level item takes the item's
// mode once the item's source path is known (resetFilePath): a file's with owner and group execute
// added, a folder's as it is. Without a source path, or in a sync restore, the folder keeps the mode
// it was made with; outside a cache-database restore the plain object's own step does it.
TEST(KindsFile, CacheItemsResetTheFoldersMadeAboveThemFromTheirSourcePath) {
    struct Case {
        const char* what;
        bool dir;
        bool cacheDb;
        bool sourceGiven;
        bool sync;
        mode_t made;  // the mode of the folder made above the item afterwards
    } cases[] = {
        {"file with its source path", false, true, true, false, 0714},
        {"folder with its source path", true, true, true, false, 0751},
        {"file without a source path", false, true, false, false, 0700},
        {"folder without a source path", true, true, false, false, 0700},
        {"file of a sync restore", false, true, true, true, 0700},
        {"file outside a cache-database restore", false, false, true, false, 0714},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree tree;
        const std::string r = tree.path("r");  // made by the job
        FclRestore session;
        SessionProbe::getInternal(session)->m_isCacheDBRestore = c.cacheDb;
        SessionProbe::getInternal(session)->m_isSyncRestore = c.sync;
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
        table[0].stripLevel = 2;
        table[0].path = strdup("/home/user/docs");
        FsRestoreUnixObjectsFactory factory(nullptr, table, 1, const_cast<char*>(r.c_str()),
                                            FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP | FSR_OPT_OVERWRITE, &session);
        FsrRestorePathGuard::instance().beginJob(r);
        RKFileHeader hdr;
        hdr.clearAll();
        hdr.h_version = 2;
        hdr.h_mode = c.dir ? (S_IFDIR | 0751) : (S_IFREG | 0604);
        hdr.h_uid = geteuid();
        hdr.h_gid = getegid();
        hdr.h_nlink = 1;
        // A file that is the source path itself; a folder below it (the source folder itself is the
        // destination).
        const std::string source = c.dir ? "/home/user/docs/sub" : "/home/user/docs";
        std::strcpy(hdr.h_filename, source.c_str());
        // The factory names the item; the cache object is made for it whatever the job.
        std::unique_ptr<FsRestoreObject> named(factory.createRestoreObject(&hdr, 0));
        ASSERT_TRUE(named);
        std::unique_ptr<FsRestoreObject> obj;
        if (c.dir)
            obj.reset(new FsRestoreUnixCacheDirectory(&hdr, &factory));
        else
            obj.reset(new FsRestoreUnixCacheFile(&hdr, &factory));
        if (c.sourceGiven) obj->resetFilePath(source, &hdr, 0);
        EXPECT_EQ(obj->getTranslatedPathname(), r + (c.dir ? "/sub/" : "/docs"));
        EXPECT_EQ(obj->openObject(), 1) << std::hex << factory.getErrCode();
        obj->closeObject();
        FsrRestorePathGuard::instance().endJob();
        EXPECT_TRUE(FsrHasMode(r, c.made));
    }
}

TEST(KindsFile, CacheFileWithoutSourcePathActsAsRegularFile) {
    RestoreKindsFixture fx;
    const KindsItem item("cache/f", 0100600, {"abc"});
    RKFileHeader hdr;
    unsigned long err = 0;
    // The factory names the item; the cache object takes that name as a regular file would.
    std::unique_ptr<FsRestoreObject> plain = fx.create(item, hdr, err);
    ASSERT_TRUE(plain);
    FsRestoreUnixCacheFile obj(&hdr, &fx.factory());
    ASSERT_EQ(obj.openObject(), 1);
    ASSERT_EQ(obj.writeData(const_cast<char*>("abc"), 3), 1);
    ASSERT_EQ(obj.closeObject(), 1);
    EXPECT_EQ(fx.readRestored(obj.getTranslatedPathname()), "abc");
    // Outside a cache-database restore a new source name moves the item but keeps no source path.
    obj.resetFilePath("/src/cache/g", &hdr, 0);
    EXPECT_EQ(obj.getTranslatedPathname(), fx.destPath("cache/g"));
    EXPECT_TRUE(obj.sourcePath().empty());
}

}  // namespace
