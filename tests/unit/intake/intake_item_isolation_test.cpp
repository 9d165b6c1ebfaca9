// One item cannot take the job or the next item down: a name the factory refuses fails its item
// (never the process), an item that ends badly or never ends fails and leaves nothing of itself
// to the next item. Driven through the buffer handlers against the real factory and objects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "RealFactoryIntake.h"
#include "ByteOrder.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrScratch.h"
#include "StreamBuilder.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestorePathSafety.h"
#include "pipeline/IndexHeader.h"

namespace {

constexpr uint32_t kWindowsOs = 2;

std::vector<unsigned char> headerOf(const RKFileHeader& h) { return BufferOf(HeaderPayload(h)); }

class Isolation : public RealFactoryIntake {
protected:
    void SetUp() override { start(FSR_OPT_OVERWRITE); }

    // A whole ordinary item "/src/<name>" with its data.
    void plainItem(const std::string& name, const std::string& data) {
        s.route(PL_FS_HDR, headerOf(header(name)));
        s.route(PL_DATA, data);
        s.route(PL_FS_EOF, std::string());
    }
};

// The real path of a long-path item arrives in its index header; one the factory refuses fails
// that item, and the next item is restored as usual.
TEST_F(Isolation, RefusedRealPathFailsOnlyItsItem) {
    struct Case {
        const char* what;
        std::string realPath;
        uint32_t osType;
        unsigned long code;
        uint32_t cause;  // a name too long is never refused in the words of an unsafe one
    };
    const std::vector<Case> cases = {
        {"a dot-dot component", "/src/a/../../../escaped", 0, FSR_ERR_BAD_PATH, FSR_CAUSE_NONE},
        {"a Windows name too long to convert", "C:\\" + std::string(1100, 'w'), kWindowsOs, FSR_ERR_RESTORE_FAILED,
         FSR_CAUSE_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t failedBefore = failed(), succeededBefore = succeeded();
        s.route(PL_FS_HDR, headerOf(header("long", RKF_LONG_PATH, c.osType)));
        s.route(PL_FS_INDEX_HDR, BufferOf(EncodeIndexHeader({{INDEX_META_REAL_PATH, c.realPath}}, false)));
        EXPECT_EQ(s._ro, nullptr);
        s.route(PL_DATA, std::string("lost"));
        s.route(PL_FS_EOF, std::string());
        EXPECT_EQ(failed(), failedBefore + 1);
        EXPECT_EQ(k->factory().getErrCode(), c.code);
        EXPECT_EQ(k->factory().getErrCause(), c.cause);

        plainItem("after", "next");
        EXPECT_EQ(succeeded(), succeededBefore + 1);
        EXPECT_EQ(FsrReadFile(k->destPath("after")), "next");
    }
    struct stat st;
    EXPECT_NE(0, lstat((k->dest() + "/../escaped").c_str(), &st));
}

// A Windows container or extent item whose name cannot be converted fails; the job goes on.
TEST_F(Isolation, ContainerItemWithUnconvertibleWindowsNameFails) {
    for (uint32_t flags : {RKF_CONTAINER_FILE, RKF_EXTENT}) {
        SCOPED_TRACE(flags);
        const uint64_t failedBefore = failed();
        RKFileHeader h = header("x", flags, kWindowsOs);
        memset(h.h_filename, 'c', 1024);  // no leading separator: one more byte once converted
        h.h_filename[1024] = '\0';
        s.route(PL_FS_HDR, headerOf(h));
        EXPECT_EQ(s._ro, nullptr);
        s.route(PL_FS_EOF, std::string());
        EXPECT_EQ(failed(), failedBefore + 1);
    }
    plainItem("after", "next");
    EXPECT_EQ(FsrReadFile(k->destPath("after")), "next");
}

// The copy of a stub named by a pre-header: a name that leaves the destination is recorded as
// failed, one that no source path covers as skipped (the job did not ask for it, as for any item
// outside its source paths); neither copies anything.
TEST_F(Isolation, StubCopyWithRefusedNameIsRecordedFailed) {
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME, 0, "/src/stub")));
    plainItem("stub", "stub data");
    ASSERT_EQ(FsrReadFile(k->destPath("stub")), "stub data");
    const uint64_t failedBefore = failed();
    const uint64_t skippedBefore = s.m_stats->getNumFilesSkipped();
    for (const char* copy : {"/src/../../../copied", "/elsewhere/copied"}) {
        SCOPED_TRACE(copy);
        s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_TAKE_NAME, 0, copy)));
    }
    EXPECT_EQ(failed(), failedBefore + 1);
    EXPECT_EQ(s.m_stats->getNumFilesSkipped(), skippedBefore + 1);
    struct stat st;
    EXPECT_NE(0, lstat((k->dest() + "/../../copied").c_str(), &st));
    EXPECT_NE(0, lstat((k->dest() + "/copied").c_str(), &st));
}

// An item that ends in a bad end, or whose end never comes before the next header, fails; its
// partial file is removed; the next item gets its own data and its own result.
TEST_F(Isolation, UnfinishedItemFailsAndKeepsNothingForTheNext) {
    struct Case {
        const char* what;
        bool badEnd;
    };
    for (const Case& c : {Case{"bad end", true}, Case{"no end before the next header", false}}) {
        SCOPED_TRACE(c.what);
        const uint64_t failedBefore = failed(), succeededBefore = succeeded();
        const std::string first = std::string("cut-") + (c.badEnd ? "bad" : "missing");
        s.route(PL_FS_HDR, headerOf(header(first)));
        s.route(PL_DATA, std::string("part"));
        if (c.badEnd) s.route(PL_FS_BAD_FILE, std::string());
        plainItem("whole-" + first, "whole");
        EXPECT_EQ(failed(), failedBefore + 1);
        EXPECT_EQ(succeeded(), succeededBefore + 1);
        struct stat st;
        EXPECT_NE(0, lstat(k->destPath(first).c_str(), &st)) << "partial file left";
        EXPECT_EQ(FsrReadFile(k->destPath("whole-" + first)), "whole");
    }
}

// A hard-link carrier that ends badly: its object and its delayed-open flag do not survive into
// the next item, which is restored with its own data and counted.
TEST_F(Isolation, BadEndOfHardLinkCarrierReleasesTheCarrier) {
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "data had arrived" : "no data yet");
        const std::string tag = withData ? "d" : "n";
        RKFileHeader carrier = header("ignored");
        strcpy(carrier.h_filename, "/__HBHardLink@-@-Files__/1.2");
        carrier.h_nlink = 2;
        s.route(PL_FS_HDR, headerOf(carrier));
        const std::string name = "/src/link-" + tag;
        s.route(PL_FS_OPT_HDR2, BufferOf(std::vector<unsigned char>(name.c_str(), name.c_str() + name.size() + 1)));
        ASSERT_NE(s.m_item.m_hlRestoreObject, nullptr);
        if (withData) s.route(PL_DATA, std::string("carrier"));
        s.route(PL_FS_BAD_FILE, std::string());
        EXPECT_FALSE(s.m_item.bDelayOpenObject);
        EXPECT_EQ(s.m_item.m_hlRestoreObject, nullptr);

        const uint64_t succeededBefore = succeeded();
        plainItem("next-" + tag, "own data");
        EXPECT_EQ(succeeded(), succeededBefore + 1);
        EXPECT_EQ(FsrReadFile(k->destPath("next-" + tag)), "own data");
        EXPECT_EQ(FsrReadFile(k->destPath("link-" + tag)).find("own data"), std::string::npos);
    }
}

// A header that asks to take a group's name while no group is open is dropped; a bad end of it
// must not make the next ordinary item vanish too.
TEST_F(Isolation, ExchangeFlagDoesNotOutliveABadEnd) {
    RKFileHeader h = header("exchange");
    h.h_xflags = 0x2000000000000000ULL | 0x4000000000000000ULL | 0x0100000000000000ULL;
    s.route(PL_FS_HDR, headerOf(h));
    s.route(PL_FS_BAD_FILE, std::string());
    EXPECT_FALSE(s.m_item.m_exchange);
    const uint64_t succeededBefore = succeeded();
    plainItem("ordinary", "kept");
    EXPECT_EQ(succeeded(), succeededBefore + 1);
    EXPECT_EQ(FsrReadFile(k->destPath("ordinary")), "kept");
}

// A job that replaces only older items (no unconditional overwrite).
class IsolationKeeping : public RealFactoryIntake {
protected:
    void SetUp() override { start(0); }
};

// An item whose end never comes takes away only what its open made at its name: a file the rules
// keep (a newer one stands there) stays as it is, a link is never made over the older file at its
// name, and a link that carries a hard-link group leaves its names empty; however the item ends.
TEST_F(IsolationKeeping, AnUnfinishedItemLeavesWhatItDidNotMakeAtItsName) {
    struct Case {
        const char* what;
        uint64_t mode;
        bool carrier;   // a hard-link group's carrier, with two names
        time_t before;  // the modification time of the file at the name (0: nothing there)
    };
    const Case cases[] = {
        {"a file the rules keep", S_IFREG | 0644, false, 1600000000},
        {"a link over an older file", S_IFLNK | 0777, false, 1000000000},
        {"a link carrying a group", S_IFLNK | 0777, true, 0},
    };
    const char* endings[] = {"a read error", "a bad end", "the next header", "the job's stop"};
    int n = 0;
    for (const Case& c : cases) {
        for (const char* ending : endings) {
            SCOPED_TRACE(std::string(c.what) + ", cut by " + ending);
            const std::string name = "item-" + std::to_string(++n);
            std::vector<std::string> names = {name};
            RKFileHeader h = header(name, 0, 0, c.mode);
            h.h_size = 6;
            h.h_nlink = c.carrier ? 2 : 1;
            if (c.carrier) {
                names.push_back(name + "-b");
                snprintf(h.h_filename, sizeof h.h_filename, "/__HBHardLink@-@-Files__/1.%d", n);
            }
            if (c.before != 0) {
                ASSERT_TRUE(k->tree().writeFile(k->destRelative(name), "mine\n"));
                const struct timeval times[2] = {{c.before, 0}, {c.before, 0}};
                ASSERT_EQ(0, utimes(k->destPath(name).c_str(), times));
            }
            s.route(PL_FS_HDR, headerOf(h));
            for (const std::string& member : names) {
                if (!c.carrier) break;
                const std::string path = "/src/" + member;
                s.route(PL_FS_OPT_HDR2,
                        BufferOf(std::vector<unsigned char>(path.c_str(), path.c_str() + path.size() + 1)));
            }
            s.route(PL_DATA, std::string("target"));
            if (ending == endings[0]) {
                std::vector<unsigned char> report(80, 0);
                store_be64(&report[48], 1);  // the archive file
                s.route(PL_FS_READ_ERR, BufferOf(report));
            } else if (ending == endings[1]) {
                s.route(PL_FS_BAD_FILE, std::string());
            } else if (ending == endings[2]) {
                s.route(PL_FS_HDR, headerOf(header(name + "-next")));
                s.route(PL_FS_EOF, std::string());
            } else {
                s.dropUnfinishedItem();
            }
            for (const std::string& member : names) {
                if (c.before != 0) {
                    EXPECT_TRUE(FsrHasKind(k->destPath(member), S_IFREG));
                    EXPECT_EQ(FsrReadFile(k->destPath(member)), "mine\n");
                } else {
                    EXPECT_TRUE(FsrIsAbsent(k->destPath(member)));
                }
            }
        }
    }
}

}  // namespace
