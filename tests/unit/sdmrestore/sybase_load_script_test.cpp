// The Sybase load script: the exact line for database and transaction dumps of one or more
// stripes, only the first stripe writing it, the refusals of names that do not belong in SQL or in
// a file name, and its creation on disk (no link followed, mode 0644 whatever the umask, owner).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "sdmrestore/SybaseLoadScript.h"

namespace {
// Checks two steps that the tests keep apart: PlanSybaseLoadScript turns a dump name, a folder and
// a kind into a result, a script path and a load line, and WriteSybaseLoadScript puts a given line
// on disk. The plan tests compare whole strings, with dev wrapping a device path in the quotes and
// prefix that a stripe carries. The write tests run in a temporary tree and judge the outcome by
// inode, mode, owner and content. They pass their own short lines, so a change to the planning
// leaves them unaffected.
std::string dev(const std::string& path) { return "\"SybTessaly:: -disk " + path + "\""; }

TEST(SybaseLoadScriptPlan, ExactLinesOfFirstStripes) {
    struct {
        const char* dump;
        // Kind 1 gives "load database", kind 2 "load transaction"; the rest of the line stays the
        // same.
        uint64_t kind;
        const char* path;
        std::string line;
    } cases[] = {
        {"1234-mydb-3.00", 1, "/rst/77/1234--mydb.sql",
         "load database mydb from " + dev("/rst/77/1234-mydb-3.00") + " stripe on " + dev("/rst/77/1234-mydb-3.01") +
             " stripe on " + dev("/rst/77/1234-mydb-3.02")},
        {"1234-mydb-3.00", 2, "/rst/77/1234--mydb.sql",
         "load transaction mydb from " + dev("/rst/77/1234-mydb-3.00") + " stripe on " + dev("/rst/77/1234-mydb-3.01") +
             " stripe on " + dev("/rst/77/1234-mydb-3.02")},
        {"1234-mydb-1.00", 1, "/rst/77/1234--mydb.sql", "load database mydb from " + dev("/rst/77/1234-mydb-1.00")},
        {"1234-my-db-2.00", 1, "/rst/77/1234--my-db.sql",
         "load database my-db from " + dev("/rst/77/1234-my-db-2.00") + " stripe on " + dev("/rst/77/1234-my-db-2.01")},
        {"UNKNOWN_BACKUP_JOB_ID-mydb-1.00", 1, "/rst/77/UNKNOWN_BACKUP_JOB_ID--mydb.sql",
         "load database mydb from " + dev("/rst/77/UNKNOWN_BACKUP_JOB_ID-mydb-1.00")},
        {"-mydb-1.00", 1, "/rst/77/mydb.sql", "load database mydb from " + dev("/rst/77/-mydb-1.00")},
        {"9-d_@#$-1.x.00", 1, "/rst/77/9--d_@#$.sql", "load database d_@#$ from " + dev("/rst/77/9-d_@#$-1.x.00")},
    };
    // The database name lies between the first and the last dash, so "1234-my-db-2.00" gives
    // my-db. The number after the last dash is the stripe count: 3 lists .00, .01 and .02. The
    // text before the first dash starts the script name, followed by "--"; when it is empty, as in
    // "-mydb-1.00", the dashes go too and the script is mydb.sql.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump);
        const SybaseScriptPlan p = PlanSybaseLoadScript(c.dump, "/rst/77", c.kind);
        ASSERT_EQ(p.result, SybaseScriptPlanResult::Write) << p.why;
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.line, c.line);
    }
}

TEST(SybaseLoadScriptPlan, StripeNumbersAreTwoDigitsForEveryStripe) {
    const SybaseScriptPlan p = PlanSybaseLoadScript("5-db-12.00", "/r/1", 1);
    ASSERT_EQ(p.result, SybaseScriptPlanResult::Write) << p.why;
    // Twelve stripes run from .00 to .11, so the step from .09 to .10 shows that the number is
    // padded to two digits; a fixed leading zero would give the .010 ruled out below.
    EXPECT_NE(p.line.find(dev("/r/1/5-db-12.09") + " stripe on " + dev("/r/1/5-db-12.10")), std::string::npos);
    EXPECT_NE(p.line.find(dev("/r/1/5-db-12.11")), std::string::npos);
    EXPECT_EQ(p.line.find("12.010"), std::string::npos);
    // 99 is the highest count accepted; the refused names include 100.
    EXPECT_EQ(PlanSybaseLoadScript("5-db-99.00", "/r/1", 1).result, SybaseScriptPlanResult::Write);
}

TEST(SybaseLoadScriptPlan, LaterStripesWriteNothing) {
    // The ending is compared as text: .000 and .0 are zero as numbers, yet only .00 marks the
    // first stripe.
    for (const char* dump : {"1234-mydb-3.01", "1234-mydb-3.02", "1234-mydb-3.000", "1234-mydb-3.0"}) {
        SCOPED_TRACE(dump);
        EXPECT_EQ(PlanSybaseLoadScript(dump, "/rst/77", 1).result, SybaseScriptPlanResult::NotFirstStripe);
    }
}

TEST(SybaseLoadScriptPlan, RefusedNames) {
    struct {
        const char* dump;
        const char* dir;
    } cases[] = {
        {"nodot", "/r"},            // no stripe number
        {"nodash.00", "/r"},        // no prefix
        {"1234-nodb.00", "/r"},     // no database
        {"1234-db-3", "/r"},        // "." only in the stripe: no count
        {"1234-db-x3.y.00", "/r"},  // count not a number
        {"1234-db-+3.00", "/r"},    // sign
        {"1234-db- 3.00", "/r"},    // blank
        {"1234-db-0.00", "/r"},     // below 1
        {"1234-db-100.00", "/r"},   // beyond two-digit stripes
        {"1234-db-99999999999999999999.00", "/r"},
        {"1234-d\"b-1.00", "/r"},  // quote in the database name
        {"1234-d;b-1.00", "/r"},
        {"1234-d b-1.00", "/r"},
        {"1234-d/b-1.00", "/r"},
        {"1234-db; drop-1.00", "/r"},
        {"1234--1.00", "/r"},        // empty database name
        {"1234-db-1.x\".00", "/r"},  // quote in the dump name
        {"1234-db-1.x\n.00", "/r"},  // control character in the dump name
        {"1234-db-1.00", "/r\"x"},   // quote in the folder
        {"1234-db-1.00", "/r'x"},
        {"1234-db-1.00", "/r\tx"},
        {"../../x-db-1.00", "/r"},  // the script name would leave the folder
    };
    for (const auto& c : cases) {
        // The folder is part of the trace because several rows share the dump name 1234-db-1.00
        // and differ only there.
        SCOPED_TRACE(std::string(c.dump) + " in " + c.dir);
        const SybaseScriptPlan p = PlanSybaseLoadScript(c.dump, c.dir, 1);
        EXPECT_EQ(p.result, SybaseScriptPlanResult::Refused);
        // A refusal must say why; the text is checked only for being there, not for its wording.
        EXPECT_FALSE(p.why.empty());
    }
}

struct SybaseScriptFile : ::testing::Test {
    FsrTempTree tree;
    std::string path() const { return tree.path("1234--mydb.sql"); }
};

TEST_F(SybaseScriptFile, WrittenWithModeIndependentOfUmaskAndOwner) {
    // With this umask a plain create with mode 0644 would end up as 0600. The umask belongs to the
    // whole process, so it is put back before the first ASSERT, which could leave the test early.
    const mode_t old = ::umask(0077);
    std::string why;
    const SybaseScriptWrite w = WriteSybaseLoadScript(path(), "load database mydb from x", ::getuid(), ::getgid(),
                                                      SybaseScriptPolicy::ReplaceIfOlder, &why);
    ::umask(old);
    ASSERT_EQ(SybaseScriptWrite::Written, w) << why;
    EXPECT_TRUE(FsrHasMode(path(), 0644u));
    // The writer adds the newline; the line passed in has none.
    EXPECT_EQ(FsrReadFile(path()), "load database mydb from x\n");
    // Under "always" a second first stripe replaces it whole, as a new file.
    struct stat before {};
    ASSERT_EQ(::lstat(path().c_str(), &before), 0);
    ASSERT_EQ(SybaseScriptWrite::Written, WriteSybaseLoadScript(path(), "load transaction db from y", ::getuid(),
                                                                ::getgid(), SybaseScriptPolicy::Replace, &why))
        << why;
    EXPECT_EQ(FsrReadFile(path()), "load transaction db from y\n");
    struct stat after {};
    ASSERT_EQ(::lstat(path().c_str(), &after), 0);
    // Different inode numbers show that a new file took the name; truncating and rewriting the old
    // one would have kept the number.
    EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(SybaseScriptFile, GivenToTheDatabaseUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    std::string why;
    // User and group get different numbers, so that swapping the two would show.
    ASSERT_EQ(SybaseScriptWrite::Written,
              WriteSybaseLoadScript(path(), "l", 4321, 4322, SybaseScriptPolicy::Replace, &why))
        << why;
    struct stat st {};
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

// What is at the script's name is never written into or through: the policy keeps it, or a new
// file takes its name; a folder is never replaced.
TEST_F(SybaseScriptFile, WhatIsAtTheNameIsKeptOrReplacedNeverWrittenThrough) {
    // HandEdited and FutureScript are the same plain file with different times. SecondName is a
    // hard link, so the script's name and the victim share one inode.
    enum There { Nothing, HandEdited, FutureScript, LinkToVictim, SecondName, Fifo, Folder };
    struct Case {
        const char* what;
        There there;
        // The row texts use other words for the policies: "never" is Keep, "always" is Replace,
        // "newer" is ReplaceIfOlder, and "existing" or "existing only" is OnlyIfThere.
        SybaseScriptPolicy policy;
        SybaseScriptWrite expect;
    } cases[] = {
        {"nothing, never", Nothing, SybaseScriptPolicy::Keep, SybaseScriptWrite::Written},
        {"nothing, existing only", Nothing, SybaseScriptPolicy::OnlyIfThere, SybaseScriptWrite::Kept},
        {"hand-edited script, never", HandEdited, SybaseScriptPolicy::Keep, SybaseScriptWrite::Kept},
        {"hand-edited script, newer", HandEdited, SybaseScriptPolicy::ReplaceIfOlder, SybaseScriptWrite::Written},
        {"newer script, newer", FutureScript, SybaseScriptPolicy::ReplaceIfOlder, SybaseScriptWrite::Kept},
        {"hand-edited script, existing", HandEdited, SybaseScriptPolicy::OnlyIfThere, SybaseScriptWrite::Written},
        {"link, never", LinkToVictim, SybaseScriptPolicy::Keep, SybaseScriptWrite::Kept},
        {"link, always", LinkToVictim, SybaseScriptPolicy::Replace, SybaseScriptWrite::Written},
        {"second name, always", SecondName, SybaseScriptPolicy::Replace, SybaseScriptWrite::Written},
        {"FIFO, always", Fifo, SybaseScriptPolicy::Replace, SybaseScriptWrite::Written},
        {"folder, always", Folder, SybaseScriptPolicy::Replace, SybaseScriptWrite::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)tree.remove("1234--mydb.sql");
        // The victim is written afresh for each row, so damage done in one row cannot show up as a
        // failure of the next.
        ASSERT_TRUE(tree.writeFile("victim", "keep\n"));
        switch (c.there) {
        case Nothing: break;
        case HandEdited:
        case FutureScript: {
            // Edited long ago, or (a clock ahead) later than now.
            ASSERT_TRUE(tree.writeFile("1234--mydb.sql", "edited by hand\n"));
            // ReplaceIfOlder compares this time with the present: the first value lies in the past
            // and the script is replaced, the second lies ahead of the clock and it is kept.
            const time_t when = c.there == HandEdited ? 946684800 : 4102444800;
            const struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, path().c_str(), times, AT_SYMLINK_NOFOLLOW));
            break;
        }
        case LinkToVictim: ASSERT_TRUE(tree.symlink(tree.path("victim"), "1234--mydb.sql")); break;
        // There is no symbolic link to refuse here: opening the name for writing would reach the
        // victim's data directly, so only a new file under the name keeps the victim intact.
        case SecondName: ASSERT_EQ(::link(tree.path("victim").c_str(), path().c_str()), 0); break;
        // A plain open of a FIFO for writing blocks until a reader comes, so a writer that opened
        // what is at the name would hang here.
        case Fifo: ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); break;
        case Folder: ASSERT_EQ(::mkdir(path().c_str(), 0700), 0); break;
        }
        struct stat before {};
        // lstat describes the link itself; stat would report the victim's inode and hide whether
        // the link was replaced.
        const bool had = ::lstat(path().c_str(), &before) == 0;
        std::string why;
        EXPECT_EQ(c.expect, WriteSybaseLoadScript(path(), "x", ::getuid(), ::getgid(), c.policy, &why)) << why;
        EXPECT_EQ(tree.readFile("victim"), "keep\n");
        struct stat after {};
        const bool has = ::lstat(path().c_str(), &after) == 0;
        if (c.expect == SybaseScriptWrite::Written) {
            EXPECT_TRUE(FsrHasKind(path(), S_IFREG));
            EXPECT_EQ(FsrReadFile(path()), "x\n");
            EXPECT_TRUE(!had || after.st_ino != before.st_ino) << "a new file, never the old one rewritten";
        } else {
            // Kept must give a reason just as Failed does.
            EXPECT_FALSE(why.empty());
            // Covers OnlyIfThere with nothing at the name too: the call must not leave a file
            // behind.
            EXPECT_EQ(had, has);
            if (had) {
                EXPECT_EQ(before.st_ino, after.st_ino);
            }
            // Only the plain files are read back. The victim behind a link was checked above, and
            // a folder has no content to read.
            if (c.there == HandEdited || c.there == FutureScript) {
                EXPECT_EQ(FsrReadFile(path()), "edited by hand\n");
            }
        }
    }
}
}  // namespace
