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

// The store every case reads: archive file 5 with /src/a, /src/b and /other, and the script of a
// job of the given source paths and items over it.
struct ScriptedStore {
    FsrTempTree tree;
    StreamBuilder stream{5};
    HostJob job;
    HostSelection selection;
    ControllerScript script;

    ScriptedStore(const std::vector<std::pair<std::string, uint64_t>>& sources, const std::vector<std::string>& items) {
        stream.regularFile("/src/a", "aaa").regularFile("/src/b", "bb").regularFile("/other", "o").closeAfile();
        EXPECT_TRUE(stream.writeTo(tree.root()));
        job.store = tree.root();
        job.sources = sources;
        job.items = items;
        std::string why;
        bool ok = false;
        script = MakeControllerScript(job, "client", &why, &ok, &selection);
        EXPECT_TRUE(ok) << why;
    }
};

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
        ScriptedStore st(c.sources, c.items);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(1u, st.script.archives.size());
        ASSERT_EQ(0, ::unlink(ArchiveIndexPath(st.tree.root(), 5).c_str()));
        EXPECT_EQ(c.count, CountJobItems(st.job, st.script));
        EXPECT_EQ(c.count, CountJobItems(st.job, st.script, &st.selection));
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
        ScriptedStore st(c.sources, {});
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(1u, st.script.archives.size());
        const auto& archive = st.script.archives[0];
        EXPECT_TRUE(archive.items.empty());
        EXPECT_FALSE(archive.readAll);
        ASSERT_EQ(c.offsetsKept, archive.itemOffsets.size());
        if (c.offsetsKept) {
            EXPECT_EQ(st.stream.index()[0].offset, archive.itemOffsets[0]);
            EXPECT_EQ(st.stream.index()[1].offset, archive.itemOffsets[1]);
        }
        EXPECT_EQ(c.count, CountJobItems(st.job, st.script, &st.selection));
    }
}

}  // namespace
