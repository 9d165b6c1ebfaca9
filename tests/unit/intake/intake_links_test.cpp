// Hard links through the buffer handlers: a group announced by pre-headers and a carrier item
// whose link names follow in PL_FS_OPT_HDR2 buffers; links are made on disk beneath the
// destination of the job.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "FsrScratch.h"
#include "FsrMessageIds.h"
#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "IntakeSession.h"
#include "RecorderFactory.h"
#include "StreamBuilder.h"
#include "fileio/HbUtf8Calls.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibBufferLinks.h"
#include "modes/clRestoreLibCompanion.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clUtilClasses.h"

namespace {
std::vector<unsigned char> header(const std::string& name, uint64_t mtime = 2000000000) {
    RKFileHeader h = StreamBuilder::fileHeader(name, S_IFREG | 0644, 1);
    h.h_mtime = mtime;
    return BufferOf(HeaderPayload(h));
}

std::vector<unsigned char> linkName(const std::string& name) {
    return BufferOf(std::vector<unsigned char>(name.c_str(), name.c_str() + name.size() + 1));
}

void touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

class Links : public FsrScratchTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.mkdirs("dest", 0700));
        root = scratch.path("dest");
        FsrRestorePathGuard::instance().beginJob(root);
        f.prefix = root;
        resultsPath = scratch.path("results");
        s.useFactory(&f);
        s.useStatistics(10);
        s.useInitData(33, 10);  // an application type whose lines carry no item type
        s.useRawResults(resultsPath);
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }
    std::string lines() {
        s.closeRawResults();
        std::ifstream in(resultsPath);
        std::stringstream b;
        b << in.rdbuf();
        return b.str();
    }

    RecorderFactory f{0x20 | 0x8};
    IntakeSession s;
    std::string root, resultsPath;
};
}  // namespace

TEST_F(Links, GroupMembersBecomeLinksToTheFirstMember) {
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a")));
    s.route(PL_FS_HDR, header("/src/a"));
    ASSERT_NE(s._ro, nullptr);
    ASSERT_EQ(mkdir((root + "/src").c_str(), 0755), 0);
    touch(root + "/src/a");  // what the restore object writes
    s.route(PL_DATA, std::string("x"));
    s.route(PL_FS_EOF, std::string());

    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_HLINK_MEMBER, 0, "/src/sub/b")));
    EXPECT_TRUE(FsrAreHardLinked(root + "/src/a", root + "/src/sub/b"));  // parent made on the way
    EXPECT_TRUE(s.m_item.bIgnoreOptHeaders);

    // A member whose name climbs out of the destination is not made: it fails with its own line.
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_HLINK_MEMBER, 0, "/src/../../escape")));
    struct stat st;
    EXPECT_NE(lstat((root + "/../escape").c_str(), &st), 0);

    std::string out = lines();
    EXPECT_NE(out.find(root + "/src/a  5\n"), std::string::npos);
    EXPECT_NE(out.find(root + "/src/sub/b  5\n"), std::string::npos);
    EXPECT_NE(out.find("/src/../../escape  [ "), std::string::npos) << out;
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
}

TEST_F(Links, SecondHeaderClosesTheGroupAndSkipsUnsettledMembers) {
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/g/a")));
    s.realLinkPathsMap["/g/a"].push_back(_HLElementByIndex("/g/never", 0, 0, false, false));
    s.route(PL_FS_HDR, header("/g/a"));
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_HDR, header("/g/other"));
    EXPECT_TRUE(s.m_item.previousName.empty());
    EXPECT_TRUE(s.realLinkPathsMap.empty());
    EXPECT_NE(lines().find("/g/never "), std::string::npos);
    EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 1u);
}

// A group's first name that the item header's name field cannot hold is not cut short: the item
// fails for its length (never in the words of an unsafe name), and nothing is made under a
// shortened name.
TEST_F(Links, AFirstNameTooLongForTheHeaderFailsTheItem) {
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/g/a")));
    const std::string longName = "/g/" + std::string(1100, 'n');
    auto& group = s.realLinkPathsMap[s.m_item.previousName];
    ASSERT_FALSE(group.empty());
    group[0].name = longName;  // as a mapping may have made it
    s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/20"));
    EXPECT_EQ(s._ro, nullptr);
    EXPECT_EQ(f.getErrCode(), FSR_ERR_RESTORE_FAILED);
    EXPECT_EQ(f.getErrCause(), FSR_CAUSE_NAME_TOO_LONG);
    DIR* d = opendir((root + "/g").c_str());
    EXPECT_EQ(d, nullptr) << "something was made under the group's folder";
    if (d) closedir(d);
}

// A pre-header name longer than the record holds is never cut to a shorter name (here one that
// would be a plausible file, "/g/d.../f...f"): a group start or stub start fails the item its file
// header brings, opens no group and ends the one before; a further member fails on its own and
// leaves the next item alone.
TEST_F(Links, APreHeaderNameLongerThanTheRecordHoldsFailsItsItem) {
    std::string cut = "/g";
    for (int i = 0; i < 10; ++i) cut += "/" + std::string(99, 'd');
    cut += "/" + std::string(FSR_PREHDR_NAME_MAX - cut.size() - 1, 'f');
    ASSERT_EQ(cut.size(), FSR_PREHDR_NAME_MAX);
    const std::string longName = cut + "-and-more";
    struct Case {
        const char* what;
        uint32_t flags;
        const char* header;  // the file header that follows the pre-header
        bool failsOnItsOwn;  // a further member: recorded at once, the next item is another one
    };
    const Case cases[] = {
        {"group start", FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, "/__HBHardLink@-@-Files__/20", false},
        {"stub start taking the name", FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME, "/g/item", false},
        {"further member", FSR_PREHDR_HLINK_MEMBER, "/g/next", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An open group, with its first member on disk, that the long name must not join or keep.
        ASSERT_EQ(mkdir((root + "/g").c_str(), 0755), 0);
        s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/g/a")));
        s.route(PL_FS_HDR, header("/g/a"));
        ASSERT_NE(s._ro, nullptr);
        touch(root + "/g/a");
        s.route(PL_DATA, std::string("x"));
        s.route(PL_FS_EOF, std::string());
        const uint64_t failedBefore = s.m_stats->getNumFilesFailed();

        s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(c.flags, 0, longName)));
        EXPECT_EQ(s.m_stats->getNumFilesFailed(), failedBefore + (c.failsOnItsOwn ? 1 : 0));
        if (!c.failsOnItsOwn) {
            EXPECT_TRUE(s.m_item.previousName.empty()) << "a group is still open";
        }
        s.route(PL_FS_HDR, header(c.header));
        if (c.failsOnItsOwn) {
            EXPECT_NE(s._ro, nullptr) << "the next item was refused with the member";
        } else {
            EXPECT_EQ(s._ro, nullptr);
            EXPECT_EQ(f.getErrCode(), FSR_ERR_RESTORE_FAILED);
            EXPECT_EQ(f.getErrCause(), FSR_CAUSE_NAME_TOO_LONG);
        }
        struct stat st;
        EXPECT_NE(lstat((root + cut).c_str(), &st), 0) << "made under the cut name";
        s.route(PL_FS_EOF, std::string());
        s.dropOpenItem();
        std::filesystem::remove_all(root + "/g");
    }
}

TEST_F(Links, CarrierItemRestoresItsFirstNameAndLinksTheOthers) {
    s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/17"));
    EXPECT_TRUE(s.m_item.bDelayOpenObject);
    EXPECT_EQ(s._ro, nullptr);
    EXPECT_TRUE(f.calls.empty());

    s.route(PL_FS_OPT_HDR2, linkName("/h/one"));
    ASSERT_NE(s.m_item.m_hlRestoreObject, nullptr);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"create /h/one v0", "open " + root + "/h/one"}));
    ASSERT_EQ(mkdir((root + "/h").c_str(), 0755), 0);
    touch(root + "/h/one");

    s.route(PL_DATA, std::string("data"));
    EXPECT_EQ(f.written[root + "/h/one"], "data");
    s.route(PL_FS_OPT_HDR2, linkName("/h/two"));
    EXPECT_TRUE(FsrIsAbsent(root + "/h/two")) << "a later name is linked to a file still being written";
    s.route(PL_FS_EOF, std::string());
    EXPECT_TRUE(FsrAreHardLinked(root + "/h/one", root + "/h/two"));
    EXPECT_FALSE(s.m_item.bDelayOpenObject);
    EXPECT_EQ(s.m_item.m_hlRestoreObject, nullptr);

    std::string out = lines();
    EXPECT_NE(out.find(root + "/h/one  5\n"), std::string::npos);
    EXPECT_NE(out.find(root + "/h/two  5\n"), std::string::npos);
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 2u);  // the carrier's end records nothing more
}

// A carrier whose attributes could not be set stands with its data, and so do its other names,
// which are that file: each name's line says its attributes were not set, whether data came or not.
TEST_F(Links, TheNamesOfACarrierWhoseAttributesWereRefusedSaySo) {
    f.closeWith = FSR_ERR_ACL_APPLY;
    ASSERT_EQ(mkdir((root + "/h").c_str(), 0755), 0);
    for (bool withData : {true, false}) {
        SCOPED_TRACE(withData ? "with data" : "without data");
        const std::string one = withData ? "/h/one" : "/h/empty-one", two = one + "-two";
        s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/" + std::to_string(withData)));
        s.route(PL_FS_OPT_HDR2, linkName(one));
        touch(root + one);
        if (withData) s.route(PL_DATA, std::string("data"));
        s.route(PL_FS_OPT_HDR2, linkName(two));
        s.route(PL_FS_EOF, std::string());
        EXPECT_TRUE(FsrAreHardLinked(root + one, root + two));
    }
    std::istringstream out(lines());
    std::map<std::string, std::string> statusOf;  // the last word of each name's line
    for (std::string line; std::getline(out, line);)
        statusOf[line.substr(0, line.find("  "))] = line.substr(line.rfind(' ') + 1);
    for (const char* name : {"/h/one", "/h/one-two", "/h/empty-one", "/h/empty-one-two"})
        EXPECT_EQ(statusOf[root + name], "12") << name;
}

// A link name that climbs out fails its item; one longer than the header's name field holds is
// the carrier's as a plain file's long path is: made under the folder that fits, then given its
// whole name before anything is opened.
TEST_F(Links, LinkNamesThatClimbOutFailAndLongOnesAreTakenWhole) {
    s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/18"));
    s.route(PL_FS_OPT_HDR2, linkName("/h/../../x"));
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
    std::string folder = "/h";
    while (folder.size() < 1000) folder += "/" + std::string(200, 'n');
    const std::string longName = folder + "/" + std::string(100, 'f');
    s.route(PL_FS_OPT_HDR2, linkName(longName));
    const std::vector<std::string> made = {"create " + folder + " v0", "reset " + f.prefix + longName + " v0",
                                           "open " + f.prefix + longName};
    EXPECT_EQ(f.calls, made);
    // A name without terminator is bounded by the payload.
    std::string raw = "/h/unterminated";
    s.route(PL_FS_OPT_HDR2, BufferOf(raw));
    EXPECT_EQ(s.m_item.m_pendingLinkNames, std::vector<std::string>{f.prefix + "/h/unterminated"});
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
    s.dropOpenItem();
}

TEST_F(Links, FactoryExceptionForTheFirstNameIsRecorded) {
    f.throwOnCreate = 0x1700005b;
    s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/19"));
    s.route(PL_FS_OPT_HDR2, linkName("/h/one"));
    EXPECT_EQ(s.m_item.m_hlRestoreObject, nullptr);
    EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 1u);  // 0x1700005b counts as skipped
    EXPECT_NE(lines().find("/h/one "), std::string::npos);
}

TEST_F(Links, OverwriteRuleComparesArchiveAndDiskTimes) {
    ASSERT_EQ(mkdir((root + "/o").c_str(), 0755), 0);
    std::string p = root + "/o/f";
    touch(p);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    bool base = false;
    EXPECT_TRUE(IfHLToBeOverWritten(p, static_cast<unsigned long long>(st.st_mtime) + 1, &f, nullptr, base, true));
    EXPECT_FALSE(IfHLToBeOverWritten(p, static_cast<unsigned long long>(st.st_mtime), &f, nullptr, base, true));
    RecorderFactory uncond(0x4);
    EXPECT_TRUE(IfHLToBeOverWritten(p, static_cast<unsigned long long>(st.st_mtime), &uncond, nullptr, base, true));
    f.setRestoreOnlyIfExists(true);
    std::string missing = root + "/o/missing";
    EXPECT_FALSE(IfHLToBeOverWritten(missing, 1, &f, nullptr, base, true));
    EXPECT_TRUE(base);

    // A link already there with the same time is left in place and reported as such.
    std::string existing = root + "/o/f", link = root + "/o/g";
    touch(link);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(CreateHLDirTree(existing, link, static_cast<unsigned long long>(st.st_mtime), &f, nullptr));
    EXPECT_EQ(f.getErrCode(), 0x17000040u);
    EXPECT_FALSE(FsrAreHardLinked(existing, link));
    // Same path as the existing file: answered true, code unchanged.
    f.setErrCode(5);
    EXPECT_TRUE(CreateHLDirTree(existing, existing, 0, &f, nullptr));
    EXPECT_EQ(f.getErrCode(), 5u);
}

// A later name over an older file: the link takes the name in one step, so a link that cannot be
// made (a full disk, an I/O error) leaves the older file where it was.
TEST_F(Links, ALaterNameReplacesAnOlderFileWholeOrNotAtAll) {
    ASSERT_EQ(mkdir((root + "/o").c_str(), 0755), 0);
    std::string existing = root + "/o/f", link = root + "/o/older";
    std::ofstream(existing) << "the group's file";
    struct {
        const char* what;
        int err;  // of every link to a temporary name; 0: none fails
    } cases[] = {{"a full disk", ENOSPC}, {"an I/O error", EIO}, {"no fault", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(link, std::ios::trunc) << "older";
        const struct timespec old[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW));
        f.setErrCode(0);
        if (c.err) HbUtf8InjectFailure("linkat_empty_utf", c.err, 64);
        const bool made = CreateHLDirTree(existing, link, 100, &f, nullptr);
        HbUtf8ClearInjectedFailures();
        if (c.err) {
            EXPECT_FALSE(made);
            EXPECT_NE(f.getErrCode(), 0u);
            std::ifstream in(link);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older") << "the older file is gone";
        } else {
            EXPECT_TRUE(made);
            EXPECT_TRUE(FsrAreHardLinked(existing, link));
        }
        // No temporary name is left beside it.
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(root + "/o")) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 2u);
    }
}

// A group's base file, made only to carry the data of names that exist, is removed at the group's
// end through the walk that judges links: never through another user's link to what is not theirs,
// and only while its name holds the file its item made.
TEST_F(Links, TheBaseFileIsRemovedOnlyWhereTheRuleForLinksLetsTheWalkGo) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    constexpr uid_t kOther = 4321;
    ASSERT_TRUE(scratch.mkdirs("dest/rootdir", 0755));
    ASSERT_TRUE(scratch.mkdirs("dest/other", 0755));
    touch(root + "/rootdir/base");
    ASSERT_EQ(0, chown((root + "/other").c_str(), kOther, kOther));
    ASSERT_EQ(0, symlink("../rootdir", (root + "/other/link").c_str()));
    ASSERT_EQ(0, lchown((root + "/other/link").c_str(), kOther, kOther));
    struct Case {
        const char* what;
        std::string base;
        bool madeByItem;  // else another file took the name after the item made its own
        bool removed;
    } cases[] = {
        {"through another user's link to root's folder", root + "/other/link/base", true, false},
        {"a file put at its name since", root + "/rootdir/base", false, false},
        {"in its own folder", root + "/rootdir/base", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What the base file's item made there, kept when its object went.
        struct stat made;
        ASSERT_EQ(0, ::lstat((root + "/rootdir/base").c_str(), &made));
        if (!c.madeByItem) made.st_ino += 1;
        s.m_item.m_hlBaseMadePath = c.base;
        s.m_item.m_hlBaseMade = made;
        _HLElementByIndex first{};
        first.name = c.base;
        s.m_item.previousName = "/__HBHardLink@-@-Files__/30";
        s.realLinkPathsMap[s.m_item.previousName] = {first};
        s.HlinkBaseFileRef() = true;
        s.closeHardLinkGroup(nullptr, "Unlinking HlinkBaseFile = %s");
        EXPECT_EQ(c.removed, access((root + "/rootdir/base").c_str(), F_OK) != 0);
        EXPECT_TRUE(s.realLinkPathsMap.empty());
    }
}

TEST_F(Links, LinkParentsAreMadeLikeEveryOtherParent) {
    ASSERT_EQ(mkdir((root + "/o").c_str(), 0755), 0);
    std::string existing = root + "/o/f", link = root + "/n1/n2/g";
    touch(existing);
    // A job that keeps the owners of the folders it makes records them with the job.
    FsrTestFactory job(0x20 | 0x8, root.c_str());
    job.setPreserveOwnership(true);
    EXPECT_TRUE(CreateHLDirTree(existing, link, 1, &job, nullptr));
    EXPECT_TRUE(FsrAreHardLinked(existing, link));
    for (const std::string& dir : {root + "/n1", root + "/n1/n2"}) {
        EXPECT_TRUE(FsrHasMode(dir, 0700)) << "private until the job ends";
        EXPECT_EQ(job.foldersMadeForOwner()->count(dir), 1u) << dir << ": recorded as made by this job";
    }
}

TEST(LinkPaths, WindowsFormsBecomeUnixForms) {
    RecorderFactory f(0);
    std::string out;
    HLConvertWindowsPathToUnixPath("dir\\file", out, &f, nullptr);
    EXPECT_EQ(out, std::string("/dir/file\0", 10));
    RecorderFactory keep(0x200);
    HLConvertWindowsPathToUnixPath("dir\\file", out, &keep, nullptr);
    EXPECT_EQ(out, "dir\\file");
    std::string longName(1024, 'a');
    EXPECT_THROW(HLConvertWindowsPathToUnixPath(longName.c_str(), out, &f, nullptr), ClExceptError);
}

// A stream that ends inside a carrier item, after its data began: the item's one object is closed
// and freed once, and nothing keeps pointing at it.
TEST_F(Links, CarrierCutOffInItsDataIsFreedOnce) {
    s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/18"));
    s.route(PL_FS_OPT_HDR2, linkName("/cut/one"));
    ASSERT_NE(s.m_item.m_hlRestoreObject, nullptr);
    s.route(PL_DATA, std::string("part"));
    ASSERT_EQ(s._ro, s.m_item.m_hlRestoreObject);
    s.closeOpenItemAtEnd(s.hdr);
    EXPECT_EQ(s._ro, nullptr);
    EXPECT_EQ(s.m_item.m_hlRestoreObject, nullptr);
}

// A link the file system refuses (the file has as many links as it may have; the names are on
// different file systems) fails its item with that cause, in both forms a group arrives in; it is
// never counted as skipped.
class RefusedLink : public Links {
protected:
    static constexpr const char* kTooMany =
        "The file it links to has as many hard links as the destination file system allows.";
    static constexpr const char* kAcross = "(it answered that the names are on different file systems)";
    void run(bool carrier, int err, const std::string& cause) {
        if (carrier) {
            s.route(PL_FS_HDR, header("/__HBHardLink@-@-Files__/17"));
            s.route(PL_FS_OPT_HDR2, linkName("/h/one"));
            ASSERT_EQ(mkdir((root + "/h").c_str(), 0755), 0);
            touch(root + "/h/one");
            s.route(PL_DATA, std::string("data"));
            HbUtf8InjectFailure("link_utf", err, 1);
            s.route(PL_FS_OPT_HDR2, linkName("/h/two"));
            s.route(PL_FS_EOF, std::string());
        } else {
            s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/h/one")));
            s.route(PL_FS_HDR, header("/h/one"));
            ASSERT_EQ(mkdir((root + "/h").c_str(), 0755), 0);
            touch(root + "/h/one");
            s.route(PL_DATA, std::string("x"));
            s.route(PL_FS_EOF, std::string());
            HbUtf8InjectFailure("link_utf", err, 1);
            s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_HLINK_MEMBER, 0, "/h/two")));
        }
        HbUtf8ClearInjectedFailures();
        std::string out = lines();
        const size_t at = out.find(root + "/h/two ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(cause), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 2), " 3") << line;
        EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 0u);
        EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
        struct stat st;
        EXPECT_NE(lstat((root + "/h/two").c_str(), &st), 0);
    }
};

TEST_F(RefusedLink, OfACarrierItemFailsWithItsCause) { run(true, EMLINK, kTooMany); }
TEST_F(RefusedLink, OfAGroupMemberFailsWithItsCause) { run(false, EMLINK, kTooMany); }
// Not a symbolic link leading outside the destination, which a walk's EXDEV would be.
TEST_F(RefusedLink, OfACarrierItemAcrossFileSystemsFailsWithThatCause) { run(true, EXDEV, kAcross); }
TEST_F(RefusedLink, OfAGroupMemberAcrossFileSystemsFailsWithThatCause) { run(false, EXDEV, kAcross); }
