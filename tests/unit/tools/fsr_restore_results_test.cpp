// The host program's reading of a job's results file for its summary: every line counted, however
// large the file, with the first failed and skipped lines kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
        ASSERT_EQ(1u, r.failures.size());
        EXPECT_NE(std::string::npos, r.failures[0].find("the-failed-one"));
        ASSERT_EQ(1u, r.skips.size());
        EXPECT_NE(std::string::npos, r.skips[0].find("the-skipped-one"));
    }
}

}  // namespace
