// The host program's reading of a job's results file for its summary: every line counted, however
// large the file, with the first failed and skipped lines kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FsrTempTree.h"
#include "HostJob.h"
#include "HostResults.h"

namespace {

struct ResultsCase {
    const char* what;
    const char* name;  // the file's name: the store's own form or the raw form
    bool raw;
    uint64_t restored;  // item lines of restored items; one failed and one skipped item among them
};

TEST(HostResultsFile, EveryLineIsCountedHoweverLargeTheFile) {
    // 161,601 items of long names make a file of more than 64 MiB.
    const ResultsCase cases[] = {
        {"the store's file, larger than 64 MiB", "RestoreResults.txt", false, 161600},
        {"the raw file", "RestoreResultsRaw.txt", true, 1000},
    };
    for (const ResultsCase& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree t;
        HostJob job;
        job.resultsDir = t.root();
        job.jobId = 42;
        const std::string folder = HostResultsFolder(job);
        ASSERT_TRUE(t.mkdirs(folder.substr(t.root().size() + 1)));
        FILE* f = fopen((folder + "/" + c.name).c_str(), "w");
        ASSERT_NE(nullptr, f);
        const std::string longName = "/restored/" + std::string(400, 'n') + "/file";
        auto item = [&](const std::string& line, int status) {
            if (c.raw)
                fprintf(f, "%s %d\n", line.c_str(), status);
            else
                fprintf(f, "%d %s\n", status, line.c_str());
        };
        fprintf(f, "BeginIndexedRestore pid:1\n");
        for (uint64_t i = 0; i < c.restored; ++i) {
            item(longName + std::to_string(i) + "  DATA ", 5);
            if (i == c.restored / 2) {
                item("/restored/the-failed-one  DATA  [ Not restored:  The item could not be read.  ] ", 3);
                item("/restored/the-skipped-one  DATA  [ Not restored:  It exists there.  ] ", 4);
            }
        }
        fprintf(f, "EndIndexedRestore pid:1\n");
        ASSERT_EQ(0, fclose(f));

        const HostResults r = ReadHostResults(job);
        EXPECT_EQ(folder + "/" + c.name, r.file);
        EXPECT_EQ("", r.error);
        EXPECT_EQ(c.restored, r.succeeded);
        EXPECT_EQ(1u, r.failed);
        EXPECT_EQ(1u, r.skipped);
        // Shown with the status in words, without the number and the item type.
        ASSERT_EQ(1u, r.failures.size());
        EXPECT_EQ("/restored/the-failed-one (failed) [ Not restored:  The item could not be read.  ]", r.failures[0]);
        ASSERT_EQ(1u, r.skips.size());
        EXPECT_EQ("/restored/the-skipped-one (skipped) [ Not restored:  It exists there.  ]", r.skips[0]);
    }
}

// Names reach the terminal as text: UTF-8 characters as they are, control bytes as '?', and any
// byte that is no part of a UTF-8 character as its octal value.
TEST(HostPrintable, NamesThatAreNotUtf8AreShownEscaped) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},                    // UTF-8
        {"caf\xe9", "caf\\351"},                           // Latin-1
        {"\xf0\x9f\x93\x81 dir", "\xf0\x9f\x93\x81 dir"},  // four bytes
        {"a\x1b[2Jb\r", "a?[2Jb?"},                        // control bytes
        {"\xc0\xaf", "\\300\\257"},                        // an overlong '/'
        {"\xed\xa0\x80", "\\355\\240\\200"},               // a surrogate
        {"end\xe2\x82", "end\\342\\202"},                  // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, HostPrintable(c.name)) << c.name;
}

// The progress line: done of total with the percentage, bytes and rate, the time left at that
// rate, and the end of the current item's name, never wider than the terminal less one column.
TEST(HostProgressLine, FieldsFitTheTerminal) {
    const std::string item = "/data/projects/alpha/reports/2025/quarterly-summary-final.pdf";
    const struct {
        uint64_t done, total, bytes;
        double seconds;
        size_t width;
        std::vector<const char*> has;
        double share = -1;  // the part of the job's archive bytes read (-1: not known)
    } cases[] = {
        {50, 200, 10 << 20, 10, 120, {"50 of 200 items (25%)", ", 10.0 MiB, 1.0 MiB/s", ", 0:30 left", item.c_str()}},
        {50, 200, 10 << 20, 10, 70, {"50 of 200 items (25%)", "0:30 left  ...", "final.pdf"}},
        {50, 200, 10 << 20, 10, 20, {"50 of 200 items (25"}},
        // Too little done, or too soon, to tell.
        {1, 7200, 0, 1, 200, {"1 of 7200 items (0%)", "time left not known yet"}},
        {2, 4, 0, 0.5, 200, {"2 of 4 items (50%)", "time left not known yet"}, 0.5},
        {2, 4, 0, 10, 200, {"time left not known yet"}, 0.005},
        // The bytes decide: half the bytes of a quarter of the items, a tenth of three quarters.
        {1, 4, 0, 10, 200, {"1 of 4 items (25%)", ", 0:10 left"}, 0.5},
        {3, 4, 0, 10, 200, {"3 of 4 items (75%)", ", 1:30 left"}, 0.1},
        {0, 10, 0, 0, 200, {"0 of 10 items (0%)", "time left not known yet"}},
        {10, 10, 4096, 2, 200, {"10 of 10 items (100%)", "0:00 left"}},
        // Every byte read while an item is still being finished (a large file's sync): no time
        // is left to tell, and none of 0:00 while items remain.
        {5, 6, 400 << 20, 5, 200, {"5 of 6 items (83%)", ", 400.0 MiB, 80.0 MiB/s, finishing"}, 1.0},
        {12, 0, 0, 1, 200, {"12 items, 0 B, 0 B/s  "}},
    };
    for (const auto& c : cases) {
        const std::string line = HostProgressLine(c.done, c.total, c.bytes, c.seconds, item, c.width, c.share);
        SCOPED_TRACE(line);
        EXPECT_LT(line.size(), c.width);
        for (const char* h : c.has) EXPECT_NE(std::string::npos, line.find(h)) << h;
    }
    // The name is cut from its start, and never inside a character.
    std::string accented = "/x/";
    for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";
    const std::string wide = HostProgressLine(1, 2, 0, 1, accented + "end", 60);
    EXPECT_LT(wide.size(), 60u);
    const size_t cut = wide.find("  ...");
    ASSERT_NE(std::string::npos, cut);
    EXPECT_NE(0x80, static_cast<unsigned char>(wide[cut + 5]) & 0xc0) << "cut inside a character";
    EXPECT_EQ("end", wide.substr(wide.size() - 3));
}

// The summary's data line: the bytes written and the job's time always; rates only for a job long
// enough to give them, and an item rate that a slow job does not round to nothing.
TEST(HostDataLine, RatesOnlyWhereTheyMeanSomething) {
    const struct {
        uint64_t bytes, items;
        double seconds;
        const char* line;
    } cases[] = {
        {600, 4, 0.042, "600 B written in 42 ms (too short to give rates)"},
        {0, 3, 0.0004, "0 B written in 0 ms (too short to give rates)"},
        {1 << 20, 40, 0.5, "1.0 MiB written in 500 ms (2.0 MiB/s, 80 items/s)"},
        // Shown as 100 ms, so it goes by 100 ms: a time and "too short" never disagree.
        {0, 30, 0.0997, "0 B written in 100 ms (0 B/s, 300 items/s)"},
        {0, 30, 0.0994, "0 B written in 99 ms (too short to give rates)"},
        {8192, 1, 4, "8.0 KiB written in 4.00 s (2.0 KiB/s, 0.2 items/s)"},
        {0, 0, 2, "0 B written in 2.00 s (0 B/s, 0 items/s)"},
        {3u << 30, 25000, 100, "3.0 GiB written in 100.00 s (30.7 MiB/s, 250 items/s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, HostDataLine(c.bytes, c.items, c.seconds));
}

}  // namespace
