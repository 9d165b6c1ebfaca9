// The host program's script of a job: the item indexes it reads before the job starts are opened
// once, and what it counts and what the controller seeks come from those openings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FsrTempTree.h"
#include "HostJob.h"
#include "StreamBuilder.h"
#include "pipeline/ArchiveFormat.h"

namespace {

// Each job form reads the index before the job starts; with the index gone from its name after
// that, the count still comes from the opening the script holds, as the controller's seeks do.
TEST(HostJobScript, TheJobIsCountedFromTheIndexItsScriptOpened) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, uint64_t>> sources;
        std::vector<std::string> items;
        uint64_t count;
    } cases[] = {
        {"a subtree source path", {{"/src", 1}}, {}, 2},
        {"the whole archive", {{"/", 0}}, {}, 3},
        {"selected items", {{"/", 0}}, {"/src/b"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree tree;
        StreamBuilder s(5);
        s.regularFile("/src/a", "aaa").regularFile("/src/b", "bb").regularFile("/other", "o").closeAfile();
        ASSERT_TRUE(s.writeTo(tree.root()));
        HostJob job;
        job.store = tree.root();
        job.sources = c.sources;
        job.items = c.items;
        std::string why;
        bool ok = false;
        HostSelection selection;
        ControllerScript script = MakeControllerScript(job, "client", &why, &ok, &selection);
        ASSERT_TRUE(ok) << why;
        ASSERT_EQ(1u, script.archives.size());
        ASSERT_EQ(0, ::unlink(ArchiveIndexPath(tree.root(), 5).c_str()));
        EXPECT_EQ(c.count, CountJobItems(job, script));
        EXPECT_EQ(c.count, CountJobItems(job, script, &selection));
    }
}

// Source paths that hold every item of an archive file leave it sought straight from its index, as a
// job without source paths does: the host keeps no list of its items for the whole job. Source paths
// that hold part of it keep the offsets of that part, each once and in order.
TEST(HostJobScript, OnlyAFileRestoredInPartKeepsTheOffsetsOfItsItems) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, uint64_t>> sources;
        size_t offsetsKept;
        uint64_t count;
    } cases[] = {
        {"part of the file", {{"/src", 1}}, 2, 2},
        {"every item of the file", {{"/src", 1}, {"/other", 0}}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree tree;
        StreamBuilder s(5);
        s.regularFile("/src/a", "aaa").regularFile("/src/b", "bb").regularFile("/other", "o").closeAfile();
        ASSERT_TRUE(s.writeTo(tree.root()));
        HostJob job;
        job.store = tree.root();
        job.sources = c.sources;
        std::string why;
        bool ok = false;
        HostSelection selection;
        ControllerScript script = MakeControllerScript(job, "client", &why, &ok, &selection);
        ASSERT_TRUE(ok) << why;
        ASSERT_EQ(1u, script.archives.size());
        EXPECT_TRUE(script.archives[0].items.empty());
        EXPECT_FALSE(script.archives[0].readAll);
        ASSERT_EQ(c.offsetsKept, script.archives[0].itemOffsets.size());
        if (c.offsetsKept) {
            EXPECT_EQ(s.index()[0].offset, script.archives[0].itemOffsets[0]);
            EXPECT_EQ(s.index()[1].offset, script.archives[0].itemOffsets[1]);
        }
        EXPECT_EQ(c.count, CountJobItems(job, script, &selection));
    }
}

}  // namespace
