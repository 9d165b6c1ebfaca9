// Destinations and restore-object rules that depend on the session's restore modes: version
// suffixes and extensions, database path lists, raw devices and Solr index items.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "apps/SolrIndexApi.h"
#include "session/clRestoreLib.h"
#include "objects/FsRestoreObject.h"
#include "modes/clRestoreLibCompanion.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestorePathSafety.h"

namespace {

// A session whose restore modes a test sets directly.
class ModeSession : public FclRestore {
public:
    // The session reads its init data through m_initData, which points at the member init_, so the
    // data lives as long as the session. Members are already constructed when this body runs, so
    // filling init_ here is allowed.
    ModeSession() {
        m_initData = &init_;
        init_.destClientName = const_cast<char*>("dest");
    }
    // The base destructor runs after init_ has been destroyed. Clearing the pointer first keeps
    // FclRestore from being left with the address of a dead member.
    ~ModeSession() override { m_initData = nullptr; }
    void setAppType(unsigned long long t) { init_.appType = t; }
    // The extension travels as a key and value pair, and the key text must stay exactly as
    // written. The const_casts only satisfy the field types: callers pass string literals, which
    // must not be written through these fields.
    void setExtension(const char* ext) {
        init_.extraKey = const_cast<char*>("for clrestore file extension");
        init_.extraValue = const_cast<char*>(ext);
    }
    void setHoleThreshold(int n) { m_holeThreshold = n; }
    // The personal workstation mode is switched on whatever the argument is; the argument only
    // says whether the data came from another machine.
    void setPersonalWorkstation(bool crossMachine) {
        m_personalWorkstation = true;
        m_crossMachine = crossMachine;
    }
    FclRestoreUNIX* companion() { return m_internal; }

private:
    FSRInitData init_;
};

// Builds a factory with a table of one source path. calloc leaves the entry's other fields zero,
// and strip is the number of leading levels dropped from item names: with src "/dev" and strip 1,
// "/dev/disk1/part" becomes "/disk1/part" below the destination. The factory keeps working with
// the session, so tests declare the session first and the factory is destroyed before it.
std::unique_ptr<FsRestoreUnixObjectsFactory> factoryFor(FclRestore* session, const char* dest, unsigned long opts,
                                                        const char* src = "/", uint64_t strip = 0) {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].stripLevel = strip;
    table[0].path = strdup(src);
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest), opts, session));
}

// mode carries the file type bits as well as the permissions, for example 0x8000 | 0644. A name
// too long for h_filename is cut, and the last byte of the field keeps what clearAll left there.
RKFileHeader header(const std::string& name, uint64_t mode, uint32_t osType = 0) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = mode;
    h.h_ostype = osType;
    strncpy(h.h_filename, name.c_str(), sizeof(h.h_filename) - 1);
    return h;
}

// Creates the item's object; the destination is computed whether or not its class exists here.
int create(FsRestoreUnixObjectsFactory& f, RKFileHeader& h, unsigned long version = 0) {
    try {
        // The object itself is thrown away, because the tests look at the header and at
        // getFilename. Deleting a null pointer does nothing, so a null result also counts as 0.
        delete f.createRestoreObject(&h, version);
        return 0;
    } catch (const ClExceptError& e) {
        // Only ClExceptError is turned into a return value; another exception type leaves create
        // and fails the test.
        return e.getErrCode();
    }
}

}  // namespace

// Calls the name step directly, without making an object, and with a fresh session and factory for
// each row so that no mode carries over. The options are 0, so "/r" shows up only in the row whose
// application type asks for it; there the destination, a slash and the full item name are joined,
// which gives the double slash in "/r//d/f".
TEST(SessionModes, VersionSuffixesAndExtensions) {
    // With version 7, "/d/A;1" becomes "/d/A,7;1" when os is 0x31 and "/d/A;1,7" when os is 0. The
    // extension is added before the version, so "/d/f" gives "/d/f.bak,7", not "/d/f,7.bak".
    struct {
        const char* what;
        unsigned long long appType;
        const char* ext;
        const char* item;
        uint64_t type;
        uint32_t os;
        unsigned long version;
        const char* dest;
    } cases[] = {
        {"no version", 0, nullptr, "/d/A;1", 0x8000, 0, 0, "/d/A;1"},
        {"version before the system's own version", 0, nullptr, "/d/A;1", 0x8000, 0x31, 7, "/d/A,7;1"},
        {"version at the end", 0, nullptr, "/d/A;1", 0x8000, 0, 7, "/d/A;1,7"},
        {"extension then version", 0, ".bak", "/d/f", 0x8000, 0, 7, "/d/f.bak,7"},
        {"directories get no extension", 0, ".bak", "/d/dir", 0x4000, 0, 7, "/d/dir,7"},
        {"application type without versions", 0x80, nullptr, "/d/f", 0x8000, 0, 7, "/d/f"},
        {"application type restored under the destination", 0x67, nullptr, "/d/f", 0x8000, 0, 7, "/r//d/f"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModeSession s;
        s.setAppType(c.appType);
        // Rows with a null ext leave the key unset as well, so they test a session without the
        // extension setting rather than one with an empty extension.
        if (c.ext) s.setExtension(c.ext);
        auto f = factoryFor(&s, "/r", 0);
        RKFileHeader h = header(c.item, c.type | 0644, c.os);
        // The version must be set on the factory before the name is prepared, since the call below
        // has no version argument.
        f->setVersion(c.version);
        std::string dest, destA;
        EXPECT_TRUE(f->preapreFileName(h.h_filename, dest, destA, &h));
        EXPECT_EQ(dest, c.dest);
    }
}

// Items take their destinations from the session's path list in order, instead of from their own
// names or "/r". The list has one usable path, one relative path and one of 1101 characters, so
// the first item succeeds and the next three are refused with the same error code.
TEST(SessionModes, DatabasePathListIsBoundsChecked) {
    ModeSession s;
    s.companion()->setDBRestoreFromMultiplexedBackup(true);
    s.getDBPathRestoreList() = {"/db/p1", "relative/p2", "/" + std::string(1100, 'n')};
    auto f = factoryFor(&s, "/r", FSR_OPT_DEST_GIVEN);

    RKFileHeader h1 = header("/archived/piece", 0x6000 | 0640);
    // The result is ignored here, because the checks below concern the name and header fields,
    // which are settled before an object is returned.
    create(*f, h1);
    EXPECT_EQ(f->getFilename(), "/db/p1");
    EXPECT_STREQ(h1.h_filename, "/db/p1");
    // The block device type 0x6000 gives way to the regular file type 0x8000. The bits of 0640 all
    // lie within 0755, so the expected mode is 0x81ED.
    EXPECT_EQ(h1.h_mode, static_cast<uint64_t>(0x8000 | 0755 | 0640));  // type replaced, permissions kept
    EXPECT_EQ(h1.h_dev, 0x80u);

    RKFileHeader h2 = header("/archived/piece2", 0x8000 | 0644);
    EXPECT_EQ(create(*f, h2), FSR_ERR_BAD_PATH);  // not a full path
    RKFileHeader h3 = header("/archived/piece3", 0x8000 | 0644);
    EXPECT_EQ(create(*f, h3), FSR_ERR_BAD_PATH);  // too long for the item header's name
    // A refused path must leave the header as it was, so the name still reads as the archived one
    // and not as a cut-off copy of the list entry.
    EXPECT_STREQ(h3.h_filename, "/archived/piece3");
    RKFileHeader h4 = header("/archived/piece4", 0x8000 | 0644);
    EXPECT_EQ(create(*f, h4), FSR_ERR_BAD_PATH);  // the list is used up
}

// Pieces of a database path list and the folders an in-place job on a personal workstation makes
// belong to the owner of the folder they go into when no restore-as user says otherwise.
class OwnerTest : public FsrScratchTest {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp returns from it and also keeps the test body from running, so the
        // bodies can rely on root rights and on the folder made below.
        if (geteuid() != 0) GTEST_SKIP() << "giving a folder another owner needs root";
        base_ = scratch.root();
        ASSERT_EQ(0, ::mkdir((base_ + "/home").c_str(), 0755));
        // These ids differ from root's and from the 77 and 78 that a test puts in its header, so
        // finding them later proves that they came from this folder.
        ASSERT_EQ(0, ::chown((base_ + "/home").c_str(), 4321, 8765));
    }
    // Uses lstat, so a link's own owner is reported and not its target's. A path that cannot be
    // read gives the pair (-1, -1), which matches none of the expected owners and so fails the
    // comparison.
    static std::pair<uid_t, gid_t> ownerOf(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 ? std::make_pair(st.st_uid, st.st_gid)
                                            : std::make_pair(uid_t(-1), gid_t(-1));
    }
    std::string base_;
};

TEST_F(OwnerTest, DatabasePathListPieceTakesItsFoldersOwner) {
    ModeSession s;
    s.companion()->setDBRestoreFromMultiplexedBackup(true);
    s.getDBPathRestoreList() = {base_ + "/home/p1"};
    auto f = factoryFor(&s, "/r", FSR_OPT_DEST_GIVEN);
    RKFileHeader h = header("/archived/piece", 0x8000 | 0640);
    // The archived owner 77:78 must be replaced: after create the header holds 4321:8765, the
    // owner of "home", where the piece goes.
    h.h_uid = 77;
    h.h_gid = 78;
    create(*f, h);
    EXPECT_EQ(4321u, h.h_uid);
    EXPECT_EQ(8765u, h.h_gid);
}

TEST_F(OwnerTest, FoldersMadeInPlaceFromAnotherMachineTakeTheOwnerOfTheirSourcePath) {
    const std::string src = base_ + "/home";
    ModeSession s;
    s.setPersonalWorkstation(true);
    // The levels that existed before the job (those of the scratch folder and "home") are skipped.
    auto f =
        factoryFor(&s, "", FSR_OPT_STRIP, src.c_str(), static_cast<uint64_t>(std::count(src.begin(), src.end(), '/')));
    // What the job made below the source path, as root.
    const std::string made = src + "/new";
    // The outer folder comes first because mkdir makes one level at a time. Both are made by root,
    // so a changed owner can only come from the call under test.
    for (const std::string& folder : {made, made + "/sub"}) {
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        struct stat st;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
        // The guard is told which folders the job made, identified by their stat data. The scratch
        // folder and "home" are not reported to it.
        FsrRestorePathGuard::instance().noteMadeFolder(st);
    }
    // Only the deepest folder is named, yet both new levels must change owner. The strip level
    // equals the number of slashes in src, so the levels up to "home" are passed over and "new"
    // and "new/sub" remain.
    f->resetMkdirPermOwnerGroup(made + "/sub", 0, 0750, 0, 0);
    EXPECT_EQ(std::make_pair(uid_t(4321), gid_t(8765)), ownerOf(made));
    EXPECT_EQ(std::make_pair(uid_t(4321), gid_t(8765)), ownerOf(made + "/sub"));
    // What existed before the job is left alone.
    EXPECT_EQ(std::make_pair(uid_t(0), gid_t(0)), ownerOf(base_));
}

// With restoreDataInRawDev set, an item's data goes into an existing device node, which may sit at
// a parent level of the item's mapped path. The tests strip one source level, build nodes or links
// in the scratch folder and check which node is chosen.
class RawDeviceTest : public FsrScratchTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
        base_ = scratch.root();
        session_.restoreDataInRawDev = 1;
    }
    std::string base_;
    ModeSession session_;
};

// "/dev/disk1/part" maps to "disk1/part" in the scratch folder. Nothing can exist below a device
// node, so the search goes up one level and settles on disk1.
TEST_F(RawDeviceTest, DeviceFoundAboveTheDestinationTakesTheItem) {
    ASSERT_EQ(mknod((base_ + "/disk1").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    auto f = factoryFor(&session_, base_.c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/dev", 1);
    RKFileHeader h = header("/dev/disk1/part", 0x6000 | 0600);
    // A deliberately wrong device number: the header must end up with the number of the node that
    // was found, not the archived one.
    h.h_rdev = 1;
    create(*f, h);
    EXPECT_EQ(f->getFilename(), base_ + "/disk1");
    EXPECT_EQ(h.h_rdev, static_cast<uint32_t>(makedev(7, 200)));
    EXPECT_EQ(session_.m_rawDeviceItem, 1);
}

// The scratch folder is empty, so no level of the mapped path is a device. The item must fail
// rather than have a new node or file made for it.
TEST_F(RawDeviceTest, MissingDeviceFailsTheItem) {
    auto f = factoryFor(&session_, base_.c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/dev", 1);
    RKFileHeader h = header("/dev/disk1/part", 0x6000 | 0600);
    EXPECT_EQ(create(*f, h), FSR_ERR_NO_DESTINATION);
}

TEST_F(RawDeviceTest, LinksAreFollowedBeneathTheDestinationOnly) {
    ASSERT_EQ(mkdir((base_ + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base_ + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(mknod((base_ + "/a/x").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // The target is relative on purpose: it has to be resolved from the folder that holds the
    // link, not from the destination or the current directory.
    ASSERT_EQ(symlink("../x", (base_ + "/a/b/link").c_str()), 0);
    auto f = factoryFor(&session_, base_.c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/src", 1);
    RKFileHeader h = header("/src/a/b/link/part", 0x2000 | 0600);
    create(*f, h);
    EXPECT_EQ(f->getFilename(), base_ + "/a/x");  // "../x" seen from the link's directory /a/b
}

TEST_F(RawDeviceTest, LinkOutsideTheDestinationIsNotFollowed) {
    // The target is a real character device, the same type as the item, so only its place outside
    // the destination can be the reason for refusal.
    ASSERT_EQ(symlink("/dev/null", (base_ + "/out").c_str()), 0);
    auto f = factoryFor(&session_, base_.c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/src", 1);
    RKFileHeader h = header("/src/out/part", 0x2000 | 0600);
    EXPECT_EQ(create(*f, h), FSR_ERR_NO_DESTINATION);
}

// l1 and l2 point at each other, and both targets lie beneath the destination, so the rule about
// outside links does not stop the walk. It has to end by itself and report that there is no
// destination.
TEST_F(RawDeviceTest, CircularLinksEndTheWalk) {
    ASSERT_EQ(symlink((base_ + "/l2").c_str(), (base_ + "/l1").c_str()), 0);
    ASSERT_EQ(symlink((base_ + "/l1").c_str(), (base_ + "/l2").c_str()), 0);
    auto f = factoryFor(&session_, base_.c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/src", 1);
    RKFileHeader h = header("/src/l1/part", 0x2000 | 0600);
    EXPECT_EQ(create(*f, h), FSR_ERR_NO_DESTINATION);
}

// Without a destination the item keeps its own name, and m_rawDeviceItem stays 0 although the raw
// device mode is on.
TEST_F(RawDeviceTest, InPlaceDevicesAreSpecialItems) {
    auto f = factoryFor(&session_, "", 0);
    RKFileHeader h = header("/dev/somedev", 0x2000 | 0600);
    create(*f, h);
    EXPECT_EQ(f->getFilename(), "/dev/somedev");
    EXPECT_EQ(session_.m_rawDeviceItem, 0);
}

// The item is a symbolic link (0xa000) below a name that is a block device in the destination. It
// is not sent to the device: it keeps its full archived path, with neither the strip level nor the
// destination applied.
TEST_F(RawDeviceTest, LinkOfARawDeviceDatabaseIsRestoredInPlace) {
    ASSERT_EQ(mknod((base_ + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 201)), 0);
    auto f = factoryFor(&session_, base_.c_str(), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, "/src", 1);
    RKFileHeader h = header("/src/blk/lnk", 0xa000 | 0777);
    create(*f, h);
    EXPECT_EQ(f->getFilename(), "/src/blk/lnk");
}

TEST(SessionModes, SolrIndexItems) {
    ModeSession s;
    s.companion()->m_isSolrDBRestore = true;
    boost::shared_ptr<IDBBackup> db(new CSolrIndexApi("/idx"));
    s.SetSolrIndexDB(db);
    // In "/SolrIndex/1/core/x.dat" the first two parts are only a wrapper: out of place the rest
    // goes below "/r", in place below the index root "/idx". A 0 in the second part marks a file
    // to skip, reported as FSR_ERR_MAPPING. A name without the wrapper is troubleshooting content:
    // out of place it loses "C:\" and goes under "Troubleshooting" with its other backslashes
    // kept. The ".." row would climb out of "/r", so it is refused.
    struct {
        const char* what;
        const char* dest;
        unsigned long opts;
        const char* item;
        uint64_t xflags;
        const char* expected;
        int error;
    } cases[] = {
        {"out of place", "/r", FSR_OPT_DEST_GIVEN, "/SolrIndex/1/core/x.dat", 0, "/r/core/x.dat", 0},
        {"skipped file", "/r", FSR_OPT_DEST_GIVEN, "/SolrIndex/0/core/x.dat", 0, "", FSR_ERR_MAPPING},
        {"troubleshooting content", "/r", FSR_OPT_DEST_GIVEN, "C:\\data\\core\\x.dat", 0,
         "/r/Troubleshooting/data\\core\\x.dat", 0},
        {"in place", "", 0, "/SolrIndex/1/core/x.dat", 0, "/idx/core/x.dat", 0},
        {"in place, not an index path, troubleshooting", "", 0, "/var/log/solr.log", RKXF_SOLR_TROUBLESHOOTING,
         "/var/log/solr.log", 0},
        {"climbing dummy path", "/r", FSR_OPT_DEST_GIVEN, "/SolrIndex/1/../../etc/passwd", 0, "", FSR_ERR_BAD_PATH},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = factoryFor(&s, c.dest, c.opts);
        RKFileHeader h = header(c.item, 0x8000 | 0644);
        // Set after header(), which clears the whole structure first.
        h.h_xflags = c.xflags;
        EXPECT_EQ(create(*f, h), c.error);
        // Rows that expect an error have no destination to compare, so only their error code is
        // checked.
        if (*c.expected) {
            EXPECT_EQ(f->getFilename(), c.expected);
        }
    }
}
