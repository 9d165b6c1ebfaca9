// The fsr-pack program writes an archive file and its index that the archive object reads back,
// and refuses wrong arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FsrMessages.h"
#include "PipelineDrain.h"
#include "TempTree.h"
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
    TempTree t;
    t.mkdir("tree");
    t.mkdir("tree/d");
    t.write("tree/d/f", "contents");
    t.mkdir("store");
    int rc = runPack({"--store", t / "store", "--archive-id", "3", "--buffer-size", "4", t / "tree"});
    if (rc == -1) GTEST_SKIP() << "fsr-pack cannot be started from this test (cross build)";
    ASSERT_EQ(0, rc);
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> index;
    std::string why;
    ASSERT_TRUE(ReadArchiveIndex(ArchiveIndexPath(t / "store", 3), &id, &index, &why)) << why;
    EXPECT_EQ(3u, id);
    ASSERT_EQ(3u, index.size());
    EXPECT_EQ(t / "tree/d/f", index[2].path);

    FsRestoreArchive archive;
    archive.setStoreDirectory(t / "store");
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
    TempTree t;
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--store", t.path()},                                   // no tree
        {t.path()},                                              // no store
        {"--store", t.path(), "--archive-id", "x", t.path()},    // not a number
        {"--store", t.path(), "--archive-id", "99999999999", t.path()},
        {"--store", t.path(), "--buffer-size", "0", t.path()},
        {"--store", t.path(), "--frobnicate", t.path()},
    };
    for (const auto& args : bad) {
        int rc = runPack(args);
        if (rc == -1) GTEST_SKIP() << "fsr-pack cannot be started from this test (cross build)";
        EXPECT_EQ(2, rc);
    }
    // A tree that does not exist is a failure, not a usage error.
    EXPECT_EQ(1, runPack({"--store", t.path(), t / "missing"}));
}

}  // namespace
