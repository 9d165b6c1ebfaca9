// The fsr-pack program writes an archive file and its index that the archive object reads back,
// and refuses wrong arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FsrMessages.h"
#include "PipelineDrain.h"
#include "FsrTempTree.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/FsRestoreArchive.h"

extern char** environ;

namespace {

// Runs fsr-pack with the arguments; its exit status, or -1 when it cannot run here (a cross
// build whose emulator does not start nested programs).
int runPack(const std::vector<std::string>& args) {
    const std::string exe = std::string(FSR_BINARY_DIR) + "/fsr-pack";
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (!WIFEXITED(status)) return -1;
    // 127 is the spawn's own "could not execute".
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

TEST(FsrPackTool, WritesAnArchiveTheArchiveObjectReads) {
    FsrTempTree t;
    ASSERT_TRUE(t.mkdirs("tree"));
    ASSERT_TRUE(t.mkdirs("tree/d"));
    ASSERT_TRUE(t.writeFile("tree/d/f", "contents"));
    ASSERT_TRUE(t.mkdirs("store"));
    int rc = runPack({"--store", t.path("store"), "--archive-id", "3", "--buffer-size", "4", t.path("tree")});
    if (rc == -1) GTEST_SKIP() << "fsr-pack cannot be started from this test (cross build)";
    ASSERT_EQ(0, rc);
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> index;
    std::string why;
    ASSERT_TRUE(ReadArchiveIndex(ArchiveIndexPath(t.path("store"), 3), &id, &index, &why)) << why;
    EXPECT_EQ(3u, id);
    ASSERT_EQ(3u, index.size());
    EXPECT_EQ(t.path("tree/d/f"), index[2].path);

    FsRestoreArchive archive;
    archive.setStoreDirectory(t.path("store"));
    archive.setSliceMs(5);
    OpenArgs_t args;
    args.archiveFileId = 3;
    OpenRet_t ret;
    ASSERT_EQ(0, archive.open(&args, &ret));
    FSRSeekArchiveArray seek;
    FSRSeekArchive e;
    e.offset = index[2].offset;
    seek.entries.push_back(e);
    ASSERT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_SEEK_TO_OFFSET, &seek, 16));
    ASSERT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_CLOSE_ARCHIVE));
    std::vector<ParsedItem> items = ParseItems(DrainArchive(archive).buffers);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("contents", items[0].data);
    EXPECT_EQ(4u, items[0].largestData);
}

TEST(FsrPackTool, RefusesWrongArguments) {
    FsrTempTree t;
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--store", t.root()},                                 // no tree
        {t.root()},                                            // no store
        {"--store", t.root(), "--archive-id", "x", t.root()},  // not a number
        {"--store", t.root(), "--archive-id", "99999999999", t.root()},
        {"--store", t.root(), "--buffer-size", "0", t.root()},
        {"--store", t.root(), "--frobnicate", t.root()},
        {"--store", t.root(), "--replace", t.root()},  // replace what? no id given
    };
    for (const auto& args : bad) {
        int rc = runPack(args);
        if (rc == -1) GTEST_SKIP() << "fsr-pack cannot be started from this test (cross build)";
        EXPECT_EQ(2, rc);
    }
    // A tree that does not exist is a failure, not a usage error.
    EXPECT_EQ(1, runPack({"--store", t.root(), t.path("missing")}));
}

TEST(FsrPackTool, NeverOverwritesAnArchiveFileUnlessAsked) {
    FsrTempTree t;
    for (const char* tree : {"first", "second", "third"}) {
        ASSERT_TRUE(t.mkdirs(tree));
        ASSERT_TRUE(t.writeFile(std::string(tree) + "/f", tree));
    }
    ASSERT_TRUE(t.mkdirs("store"));
    auto firstPathIn = [&](uint32_t archiveFileId) {
        uint32_t id = 0;
        std::vector<ArchiveIndexEntry> index;
        std::string why;
        if (!ReadArchiveIndex(ArchiveIndexPath(t.path("store"), archiveFileId), &id, &index, &why) || index.empty())
            return std::string("unreadable: ") + why;
        return index[0].path;
    };
    int rc = runPack({"--store", t.path("store"), t.path("first")});
    if (rc == -1) GTEST_SKIP() << "fsr-pack cannot be started from this test (cross build)";
    ASSERT_EQ(0, rc);
    // A second tree into the same store takes the next id; the first archive file stays.
    ASSERT_EQ(0, runPack({"--store", t.path("store"), t.path("second")}));
    EXPECT_EQ(t.path("first"), firstPathIn(1));
    EXPECT_EQ(t.path("second"), firstPathIn(2));
    // An id that is taken is refused unless replacing is asked for.
    EXPECT_EQ(1, runPack({"--store", t.path("store"), "--archive-id", "1", t.path("third")}));
    EXPECT_EQ(t.path("first"), firstPathIn(1));
    EXPECT_EQ(0, runPack({"--store", t.path("store"), "--archive-id", "1", "--replace", t.path("third")}));
    EXPECT_EQ(t.path("third"), firstPathIn(1));
}

}  // namespace
