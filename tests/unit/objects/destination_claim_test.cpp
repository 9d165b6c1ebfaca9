// The record of the trees running jobs restore into: a job whose trees overlap those of a running
// job of another id is refused with that job named; a record its job no longer holds blocks nobody.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "objects/FsrDestinationClaim.h"

namespace {

using Outcome = FsrDestinationClaim::Outcome;

// claim() shows what a job is told and records() shows what is left on disk, so a test can check
// that the two agree.
class DestinationClaim : public FsrScratchTest {
protected:
    std::string agent() const { return scratch.path("agent"); }
    std::string running() const { return scratch.path("agent/RestoreRestart/Running"); }
    // A name that starts with a slash is passed on as it is, and any other is placed below the
    // scratch folder. That lets a case give scratch.root() itself as a tree above the others.
    Outcome claim(FsrDestinationClaim& c, long long jobId, const std::vector<std::string>& rel, std::string* why) {
        std::vector<std::string> paths;
        for (const std::string& r : rel) paths.push_back(r[0] == '/' ? r : scratch.path(r));
        return c.claim(agent(), jobId, paths, nullptr, why);
    }
    // A folder that cannot be opened gives an empty list, the same as a folder without records.
    // Names come in readdir's order, which is unspecified, so tests index the list only after
    // checking that it has one entry.
    std::vector<std::string> records() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(running().c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
};

TEST_F(DestinationClaim, TreesOverlapWhereOneIsTheOtherOrBelowItOrTheSameFolder) {
    ASSERT_EQ(0, ::mkdir(scratch.path("d").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(scratch.path("d").c_str(), scratch.path("link").c_str()));
    struct Case {
        const char* a;
        const char* b;
        bool overlap;
    } cases[] = {
        {"/x/y", "/x/y", true},   {"/x/y", "/x/y/z", true}, {"/x/y/z", "/x/y", true},  {"/", "/x", true},
        {"/x/y", "/x/yz", false}, {"/x/y", "/x/z", false},  {"/x/./y/", "/x/y", true}, {"/x/a/../y", "/x/y/b", true},
    };
    // A bare prefix comparison would fail here: "/x/y" is a prefix of "/x/yz", yet the two are
    // siblings and must not overlap. Dots, ".." and a trailing slash must be resolved first, so
    // "/x/a/../y" counts as "/x/y" and lies above "/x/y/b". The test creates nothing under /x, so
    // these pairs are judged by their paths.
    for (const Case& c : cases)
        EXPECT_EQ(c.overlap,
                  FsrDestinationClaim::overlap(FsrDestinationClaim::treeAt(c.a), FsrDestinationClaim::treeAt(c.b)))
            << c.a << " and " << c.b;
    // Another name of the same folder: by device and inode.
    EXPECT_TRUE(FsrDestinationClaim::overlap(FsrDestinationClaim::treeAt(scratch.path("d")),
                                             FsrDestinationClaim::treeAt(scratch.path("link"))));
}

TEST_F(DestinationClaim, AJobIntoTheTreesOfARunningJobOfAnotherIdIsRefusedWithThatJobNamed) {
    // This claim is held through the whole loop below, so each case meets the same running job 7
    // on "out".
    FsrDestinationClaim first;
    std::string why;
    ASSERT_EQ(Outcome::Taken, claim(first, 7, {"out"}, &why)) << why;
    ASSERT_EQ(1u, records().size());
    struct Case {
        const char* what;
        long long jobId;
        std::vector<std::string> trees;
        Outcome outcome;
    } cases[] = {
        {"the same tree", 8, {"out"}, Outcome::Held},
        {"a tree below", 8, {"other", "out/a/b"}, Outcome::Held},
        {"a tree above", 8, {scratch.root()}, Outcome::Held},
        {"a tree beside", 8, {"outer"}, Outcome::Taken},
        {"another stream of the same job", 7, {"out"}, Outcome::Taken},
    };
    // The object of each pass is destroyed at the end of that pass, and its record must go with
    // it: the check after the loop expects no record once the first job alone is released. "outer"
    // only shares letters with "out" and is taken. Job 7 may claim "out" twice because the id is
    // its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrDestinationClaim second;
        // Emptied so that a message from an earlier case cannot satisfy the search below.
        why.clear();
        EXPECT_EQ(c.outcome, claim(second, c.jobId, c.trees, &why)) << why;
        if (c.outcome == Outcome::Held) {
            // Both claims are made in this process, so the holder's pid is the test's own. The
            // path named is the holder's tree, not the one asked for: a job wanting "out/a/b" is
            // still told about "out".
            EXPECT_NE(std::string::npos, why.find("job 7 (process " + std::to_string(::getpid()) +
                                                  ") is restoring into " + scratch.path("out")))
                << why;
            EXPECT_EQ(1u, records().size()) << "the refused job left a record";
        }
    }
    // Once the first job has ended, its trees are free.
    first.release();
    EXPECT_TRUE(records().empty());
    FsrDestinationClaim later;
    EXPECT_EQ(Outcome::Taken, claim(later, 8, {"out"}, &why)) << why;
}

TEST_F(DestinationClaim, ARecordNoProcessHoldsIsRemovedAndBlocksNobody) {
    FsrDestinationClaim killed;
    std::string why;
    ASSERT_EQ(Outcome::Taken, claim(killed, 7, {"out"}, &why)) << why;
    // The name and the bytes are taken while the claim is held, because release() removes the
    // file.
    const std::vector<std::string> left = records();
    ASSERT_EQ(1u, left.size());
    // What a killed job leaves: its file, whole, with no lock on it.
    std::ifstream in(running() + "/" + left[0], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    killed.release();
    {
        // Written back under the same name by a plain stream, which takes no lock, so only the
        // missing lock tells it from a live job's record.
        std::ofstream out(running() + "/" + left[0], std::ios::binary);
        out << bytes;
    }
    // The stream creates the file with 0666 less the umask, so the mode is set to the owner alone
    // whatever umask the test runs under.
    ASSERT_EQ(0, ::chmod((running() + "/" + left[0]).c_str(), 0600));
    FsrDestinationClaim next;
    EXPECT_EQ(Outcome::Taken, claim(next, 8, {"out"}, &why)) << why;
    const std::vector<std::string> now = records();
    ASSERT_EQ(1u, now.size());
    // The count is one before and after, so only the changed name proves that the old record went
    // and a new one came.
    EXPECT_NE(left[0], now[0]) << "the killed job's record stays";
}

TEST_F(DestinationClaim, ARecordFolderOthersMayWriteIsNotUsed) {
    ASSERT_EQ(0, ::mkdir(agent().c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(scratch.path("agent/RestoreRestart").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(running().c_str(), 0700));
    // mkdir's mode is cut by the umask, so write access for others is given by a separate chmod.
    ASSERT_EQ(0, ::chmod(running().c_str(), 0777));
    FsrDestinationClaim c;
    std::string why;
    // NotKept is a different answer from Held: no other job is in the way, but no record could be
    // kept. The reason must name the folder so that it can be found.
    EXPECT_EQ(Outcome::NotKept, claim(c, 7, {"out"}, &why));
    EXPECT_NE(std::string::npos, why.find(running())) << why;
    EXPECT_TRUE(records().empty());
}

TEST_F(DestinationClaim, ATornOrForeignRecordIsNoClaim) {
    FsrDestinationClaim::Holder h;
    h.jobId = 12;
    h.pid = 345;
    // The space and the newline in the path must survive encoding, or a folder with such a name
    // would be read back as another tree.
    h.trees.push_back(FsrDestinationClaim::treeAt("/a b\nc"));
    const std::string whole = FsrDestinationClaim::encode(h);
    FsrDestinationClaim::Holder back;
    ASSERT_TRUE(FsrDestinationClaim::parse(whole, back));
    EXPECT_EQ(12, back.jobId);
    EXPECT_EQ(345, back.pid);
    ASSERT_EQ(1u, back.trees.size());
    EXPECT_EQ("/a b\nc", back.trees[0].path);
    // Even one missing last byte must be refused. The cuts run from an empty text to one byte
    // short of the whole.
    for (size_t cut : {size_t(0), size_t(5), whole.size() - 3, whole.size() - 1})
        EXPECT_FALSE(FsrDestinationClaim::parse(whole.substr(0, cut), back)) << "cut at " << cut;
    EXPECT_FALSE(FsrDestinationClaim::parse("FSRFOLD1\njob 1\npid 2\n", back));
}

}  // namespace
