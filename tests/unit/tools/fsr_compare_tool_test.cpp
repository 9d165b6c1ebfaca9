// The fsr-compare program finds each kind of difference between a tree and its copy, says which
// item and which aspect, and answers 0 only for equal trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#ifdef FSR_HAVE_LIBACL
#include <sys/acl.h>
#endif

#include "E2eTools.h"
#include "FsrScratch.h"

namespace {

// Runs fsr-compare on a generated sample tree and a cp -a copy of it, and judges it by its exit
// status and the lines it prints. A test takes a copy, changes it where a difference is wanted,
// and compares. Changes meant to show only as content or blocks go through a helper that notes the
// item's times first and puts them back last, without following links, so that no time difference
// joins in. A failed ASSERT inside a helper or a change leaves only that function, and the calling
// test goes on.
void keepTimes(const std::string& p, const std::function<void()>& change) {
    struct stat st;
    ASSERT_EQ(0, lstat(p.c_str(), &st));
    change();
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

// A change that writes one byte at off of the file and keeps its times.
std::function<void(const std::string&)> byteAt(off_t off) {
    // The offset is captured by value because the returned function runs after byteAt has ended;
    // the inner lambda may use references, as keepTimes calls it at once.
    return [off](const std::string& p) {
        keepTimes(p, [&] {
            int fd = open(p.c_str(), O_WRONLY);
            ASSERT_EQ(1, pwrite(fd, "#", 1, off));
            close(fd);
        });
    };
}

class CompareTool : public FsrScratchTest {
protected:
    std::string dir;
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on
    // dir and on the sample tree under src.
    void SetUp() override {
        std::string why;
        if (!E2eToolsRunnable(&why)) GTEST_SKIP() << why;
        dir = scratch.root();
        ASSERT_EQ(0, E2eRun("fsr-gentree", {"sample", dir + "/src"}).status);
    }
    // A fresh exact copy of the source.
    std::string copy() {
        // The old copy has to go first: cp -a into an existing folder would put the tree at
        // copy/src and leave earlier changes in place. On the first call there is nothing to
        // remove, which also counts as success.
        EXPECT_TRUE(scratch.remove("copy"));
        ToolRun r = E2eRunProgram("/bin/cp", {"-a", dir + "/src", dir + "/copy"});
        EXPECT_EQ(0, r.status) << r.err;
        // The slash at the end lets callers append an item's relative path directly, as in copy()
        // + "data/sparse.img".
        return dir + "/copy/";
    }
};

TEST_F(CompareTool, EqualTreesAnswerZero) {
    copy();
    ToolRun r = E2eRun("fsr-compare", {dir + "/src", dir + "/copy"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" 0 differences")) << r.out;
}

// Comparing reads both trees without moving their access times, even where any read would move
// them on (an access time not later than the modification time): a second comparison sees what
// the first saw.
TEST_F(CompareTool, ComparingLeavesAccessTimesAsTheyWere) {
    const std::string copied = copy();
    std::vector<std::string> items;
    for (const std::string& side : {dir + "/src", dir + "/copy"})
        for (const char* rel : {"", "/docs", "/docs/readme.txt"}) items.push_back(side + rel);
    // Access and modification time get the same second, which meets the "not later" condition.
    // Both sides get the same stamps, so the trees still compare as equal.
    const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const auto& p : items) ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW)) << p;
    for (int round = 0; round < 2; ++round) {
        ToolRun r = E2eRun("fsr-compare", {dir + "/src", copied});
        EXPECT_EQ(0, r.status) << r.out << r.err;
    }
    for (const auto& p : items) {
        struct stat st;
        ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
        EXPECT_EQ(1600000000, st.st_atime) << p;
    }
}

TEST_F(CompareTool, EachDifferenceIsNamedByItemAndAspect) {
    const bool root = geteuid() == 0;
    // The aspect serves twice: as the word expected in the output line and as the argument of
    // --skip.
    struct Case {
        const char* item;
        const char* aspect;
        std::function<void(const std::string&)> change;  // on the copy's path of the item
        bool needsRoot;
    } cases[] = {
        {"data/large.bin", "content", byteAt(4000000), false},
        {"data/sparse.img", "blocks",
         [](const std::string& p) {
             // Reading turns holes into zero bytes, and writing them all back allocates blocks for
             // them while size and content stay the same. The temporary stream closes at the end
             // of its statement, before keepTimes restores the times.
             keepTimes(p, [&] {
                 std::string all = E2eReadFile(p);
                 std::ofstream(p, std::ios::trunc | std::ios::binary) << all;
             });
         },
         false},
        {"data/hole-at-end.img", "content", byteAt(5000000), false},
        {"docs/readme.txt", "mode", [](const std::string& p) { ASSERT_EQ(0, chmod(p.c_str(), 0600)); }, false},
        {"docs/setid", "mode", [](const std::string& p) { ASSERT_EQ(0, chmod(p.c_str(), 0750)); }, false},
        {"meta/owned", "owner", [](const std::string& p) { ASSERT_EQ(0, lchown(p.c_str(), 0, 0)); }, true},
        {"docs/empty", "mtime",
         [](const std::string& p) {
             // The first entry is the access time and the second the modification time; UTIME_OMIT
             // leaves its entry untouched, so one of the two moves alone.
             struct timespec ts[2] = {{0, UTIME_OMIT}, {1, 0}};
             ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, 0));
         },
         false},
        {"docs/empty", "atime",
         [](const std::string& p) {
             struct timespec ts[2] = {{1, 0}, {0, UTIME_OMIT}};
             ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, 0));
         },
         false},
        {"links/to-dir", "linktime",
         [](const std::string& p) {
             struct timespec ts[2] = {{0, UTIME_OMIT}, {1, 0}};
             // Without AT_SYMLINK_NOFOLLOW the call would stamp the folder the link points to, not
             // the link.
             ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW));
         },
         false},
        {"links/dangling", "link",
         [](const std::string& p) {
             ASSERT_EQ(0, unlink(p.c_str()));
             ASSERT_EQ(0, symlink("elsewhere", p.c_str()));
         },
         false},
        {"special/chardev", "rdev",
         [](const std::string& p) {
             ASSERT_EQ(0, unlink(p.c_str()));
             ASSERT_EQ(0, mknod(p.c_str(), S_IFCHR | 0620, makedev(1, 5)));
         },
         true},
        {"links/trio-1", "hardlinks",
         [](const std::string& p) {
             // Swaps the last character, so links/trio-1 leads to links/trio-2. That partner is
             // rewritten as a separate file with the same data, which breaks the link without
             // touching the item named in the row.
             const std::string other = p.substr(0, p.size() - 1) + "2";
             std::string data = E2eReadFile(other);
             ASSERT_EQ(0, unlink(other.c_str()));
             std::ofstream(other) << data;
         },
         false},
        {"meta/xattrs", "xattr", [](const std::string& p) { ASSERT_EQ(0, lremovexattr(p.c_str(), "user.comment")); },
         false},
#ifdef FSR_HAVE_LIBACL
        {"meta/acl-file", "acl",
         [](const std::string& p) {
             acl_t a = acl_from_text("u::rw-,u:99:r--,g::r--,m::r--,o::---");
             ASSERT_EQ(0, acl_set_file(p.c_str(), ACL_TYPE_ACCESS, a));
             acl_free(a);
         },
         false},
        {"meta/acl-dir", "acl", [](const std::string& p) { ASSERT_EQ(0, acl_delete_def_file(p.c_str())); }, false},
#endif
        {"docs/readme.txt", "presence", [](const std::string& p) { ASSERT_EQ(0, unlink(p.c_str())); }, false},
        {"special/fifo", "type",
         [](const std::string& p) {
             // The unlink must come first: opening the fifo itself for writing would wait for a
             // reader.
             ASSERT_EQ(0, unlink(p.c_str()));
             std::ofstream(p) << "";
         },
         false},
    };
    // Changes to different items share one copy of the tree, each showing as its own line; a case
    // on an item already changed waits for the next round.
    std::vector<std::vector<const Case*>> rounds;
    for (const auto& k : cases) {
        if (k.needsRoot && !root) continue;
        auto round = std::find_if(rounds.begin(), rounds.end(), [&](const std::vector<const Case*>& r) {
            return std::none_of(r.begin(), r.end(), [&](const Case* o) { return std::string(o->item) == k.item; });
        });
        // Inserting may move the vector's elements, so the iterator is taken anew from insert.
        if (round == rounds.end()) round = rounds.insert(rounds.end(), std::vector<const Case*>{});
        round->push_back(&k);
    }
    // Gives "docs/readme.txt: mode:", for example. The closing colon matters: without it,
    // "links/dangling: link" would also match a linktime line of the same item.
    auto lineOf = [](const Case* k) { return std::string(k->item) + ": " + k->aspect + ":"; };
    for (const auto& round : rounds) {
        const std::string c = copy();
        for (const Case* k : round) {
            SCOPED_TRACE(std::string(k->item) + " " + k->aspect);
            k->change(c + k->item);
        }
        ToolRun r = E2eRun("fsr-compare", {dir + "/src", dir + "/copy"});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        for (const Case* k : round) EXPECT_NE(std::string::npos, r.out.find(lineOf(k))) << r.out;
        // Skipping an aspect hides its lines and no other.
        std::set<std::string> aspects;
        // A set, because cases in one round may share an aspect, as the two content cases do, and
        // one --skip run covers them together.
        for (const Case* k : round) aspects.insert(k->aspect);
        for (const std::string& aspect : aspects) {
            SCOPED_TRACE("--skip " + aspect);
            r = E2eRun("fsr-compare", {"--skip", aspect, dir + "/src", dir + "/copy"});
            // Checks both directions at once: a line must be missing if its aspect is the skipped
            // one and present otherwise.
            for (const Case* k : round)
                EXPECT_EQ(aspect != k->aspect, r.out.find(lineOf(k)) != std::string::npos) << lineOf(k) << "\n"
                                                                                           << r.out;
        }
    }
}

// Zeros written into a hole leave the content equal and cost allocated blocks: one block more than
// the source is the file system's own bookkeeping a fragmented restore may cost, two are a filled hole.
TEST_F(CompareTool, OneBlockMoreThanTheSourceIsBookkeepingTwoAreAFilledHole) {
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/src/data/sparse.img").c_str(), &st));
    const size_t block = static_cast<size_t>(st.st_blksize);
    for (int blocks : {1, 2}) {
        SCOPED_TRACE(std::to_string(blocks) + " block(s) of zeros in a hole");
        const std::string p = copy() + "data/sparse.img";
        keepTimes(p, [&] {
            int fd = open(p.c_str(), O_WRONLY);
            const std::string zeros(block * static_cast<size_t>(blocks), '\0');
            // The offset is 5 MiB, a multiple of the usual block sizes, so the zeros start on a
            // block boundary: with 4096-byte blocks, two blocks are 8192 bytes and touch exactly
            // two.
            ASSERT_EQ(ssize_t(zeros.size()), pwrite(fd, zeros.data(), zeros.size(), 5 << 20));
            // File systems may delay allocation, so the block count can be relied on only after
            // the data has been flushed.
            ASSERT_EQ(0, fsync(fd));
            close(fd);
        });
        ToolRun r = E2eRun("fsr-compare", {dir + "/src", dir + "/copy"});
        EXPECT_EQ(blocks == 1 ? 0 : 1, r.status) << r.out << r.err;
        EXPECT_EQ(blocks != 1, r.out.find("data/sparse.img: blocks:") != std::string::npos) << r.out;
    }
}

TEST_F(CompareTool, OnlyLimitsTheComparisonAndWrongArgumentsAreRefused) {
    const std::string c = copy();
    // The deletion confines the difference to docs: limiting the comparison to data and links must
    // answer 0, and limiting it to docs must answer 1.
    ASSERT_EQ(0, unlink((c + "docs/readme.txt").c_str()));
    EXPECT_EQ(0, E2eRun("fsr-compare", {"--only", "data", "--only", "links", dir + "/src", dir + "/copy"}).status);
    EXPECT_EQ(1, E2eRun("fsr-compare", {"--only", "docs", dir + "/src", dir + "/copy"}).status);
    // Status 2 sets a refused call apart from 1, which means that the trees differ; an unknown
    // aspect, a single tree and a missing tree all get it.
    EXPECT_EQ(2, E2eRun("fsr-compare", {"--skip", "colour", dir + "/src", dir + "/copy"}).status);
    EXPECT_EQ(2, E2eRun("fsr-compare", {dir + "/src"}).status);
    EXPECT_EQ(2, E2eRun("fsr-compare", {dir + "/src", dir + "/missing"}).status);
}

}  // namespace
