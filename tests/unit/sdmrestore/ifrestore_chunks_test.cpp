// Chunk ends and progress of the index-free engine: which archive files' states a chunk end
// removes and what it removes on disk, the lowest chunk id in the progress text, and the bounded
// print behind it. One test runs chunk ends on a second thread while the pipeline reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FsrMessages.h"
#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "RecorderFactory.h"
#include "RestoreKindsFixture.h"
#include "StreamBuilder.h"
#include "TqStringHelpers.h"
#include "events/CLogWriterInterface.h"
#include "factory/clRestoreUnixFactory.h"
#include "modes/clRestoreLibCompanion.h"
#include "pipeline/FsRestoreArchive.h"
#include "SessionProbe.h"

namespace {
constexpr uint32_t kStream = 60;
constexpr uint32_t kA = 3;
constexpr uint32_t kB = 0xFFFFFFF0u;  // arrives in a chunk-end list as the signed word -16

struct ChunkBench {
    FsrTempTree logs;
    FsrTempTree store;
    RestoreKindsFixture kinds;
    IndexFreeSession session{&kinds.factory()};
    uint32_t nextStream = kStream;

    explicit ChunkBench(unsigned long options = 0x20) : kinds(options) {
        CLogWriterInterface::setLogDirectory(logs.root());
        session.useStatistics(5);
        session.useInitData(5);
    }
    ~ChunkBench() { CLogWriterInterface::setLogDirectory(""); }

    // Reads one chunk of the stream in the given chunk.
    void chunk(long long id, const std::function<void(StreamBuilder&)>& build) {
        session.setChunk(id);
        StreamBuilder s(nextStream);
        build(s);
        s.as(nextStream).closeAfile();
        ASSERT_TRUE(s.writeTo(store.root()));
        ASSERT_TRUE(session.readStream(store.root(), nextStream));
        ++nextStream;
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat((kinds.dest() + "/" + name).c_str(), &st) == 0;
    }
    std::string log() const { return FsrReadFile(logs.root() + "/hbcl.log"); }
    bool endChunk(std::vector<int32_t> ids) {
        FSRArchFileIdArray msg;
        msg.ids = std::move(ids);
        return session.OnMsgArchFilesEndingInChunk(&msg);
    }
    // The progress report's text and files-to-restore word.
    std::pair<std::string, uint64_t> progress() {
        session.sent();
        session.updateRestoreProgress(0);
        for (const SentMessage& m : session.sent())
            if (m.type == FSR_MSG_PROGRESS_REPORT_5_9 && m.record.size() >= sizeof(FSRProgressReport_5_9)) {
                FSRProgressReport_5_9 rep;
                std::memcpy(static_cast<void*>(&rep), m.record.data(), sizeof rep);
                return {m.text, rep.filesToRestore};
            }
        return {"(none)", 0};
    }
};
}  // namespace

TEST(IndexFreeChunks, ChunkEndFailsOpenItemsAndForgetsCompleteOnes) {
    ChunkBench b;
    b.session.useRawResults(b.logs.root() + "/results");
    b.chunk(1, [](StreamBuilder& s) {
        s.as(kA).header(IndexFreeItemHeader("open", S_IFREG | 0644, 10)).data("part");
        s.as(kB).header(IndexFreeItemHeader("done", S_IFREG | 0644, 4)).data("done").eof();
    });
    EXPECT_FALSE(b.exists("open"));  // written apart from its name until it is whole
    EXPECT_TRUE(b.endChunk({static_cast<int32_t>(kA), -16, 12345}));
    EXPECT_FALSE(b.exists("open"));  // nothing of the open item is left
    EXPECT_TRUE(b.exists("done"));
    EXPECT_EQ(b.session.states(), 0u);
    // The cut item is failed, never dropped without a word.
    EXPECT_EQ(b.session.m_stats->getNumFilesFailed(), 1u);
    EXPECT_EQ(b.session.m_stats->getNumFilesSucceeded(), 1u);
    // A later buffer of an ended archive file starts a new state.
    b.chunk(2,
            [](StreamBuilder& s) { s.as(kA).header(IndexFreeItemHeader("again", S_IFREG | 0644, 1)).data("x").eof(); });
    ASSERT_NE(b.session.state(kA), nullptr);
    EXPECT_EQ(b.session.state(kA)->chunkId, 2);
    FSRArchFileIdArray* none = nullptr;
    EXPECT_FALSE(b.session.OnMsgArchFilesEndingInChunk(none));
    EXPECT_EQ(b.session.states(), 1u);
    b.session.closeRawResults();
    const std::string results = FsrReadFile(b.logs.root() + "/results");
    const size_t open = results.find(b.kinds.dest() + "/open ");
    ASSERT_NE(open, std::string::npos) << results;
    const std::string line = results.substr(open, results.find('\n', open) - open);
    // The archive file ended before the item: its line says so, never that a write failed.
    const std::string tail = "the archive file of its rest is missing or empty. (archive file 3)  ]  10";
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << results;
}

// A stop cuts the stream in the middle of items; what a later chunk still brings of them must not
// complete them as if nothing had been lost: they fail at the cut.
TEST(IndexFreeChunks, ItemsCutByAStopFailNotCompletedLater) {
    ChunkBench b;
    b.session.useRawResults(b.logs.root() + "/results");
    // The stop comes while chunk 1 streams; the restore head ends the chunk early.
    b.session.markStopReceived();
    b.chunk(1, [](StreamBuilder& s) {
        s.as(kA).header(IndexFreeItemHeader("cut", S_IFREG | 0644, 6)).data("cu");
        s.as(kB).header(IndexFreeItemHeader("whole", S_IFREG | 0644, 5)).data("whole").eof();
    });
    b.chunk(2, [](StreamBuilder& s) { s.as(kA).data("cut").eof(); });
    b.session.closeRawResults();
    EXPECT_FALSE(b.exists("cut"));
    EXPECT_TRUE(b.exists("whole"));
    const std::string results = FsrReadFile(b.logs.root() + "/results");
    EXPECT_NE(results.find("/cut  DATA  [ "), std::string::npos) << results;
    EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 2) << results;
    EXPECT_EQ(b.session.m_stats->getNumFilesFailed(), 1u);
}

// Items whose end never came by the restore end fail then, with their result lines, before the
// job's summary; names that waited on them fail with them.
TEST(IndexFreeChunks, ItemsUnfinishedAtRestoreEndFail) {
    ChunkBench b;
    b.session.useRawResults(b.logs.root() + "/results");
    b.chunk(1, [](StreamBuilder& s) {
        s.as(kA).header(IndexFreeItemHeader("never", S_IFREG | 0644, 10)).data("part");
        RKFileHeader carrier = IndexFreeItemHeader("x", S_IFLNK | 0777, 6);
        std::strcpy(carrier.h_filename, "/__HBHardLink@-@-Files__/5.6");
        carrier.h_namesize = static_cast<uint32_t>(std::strlen(carrier.h_filename) + 1);
        carrier.h_nlink = 2;
        s.as(kB).header(carrier).optHeader2("/src/l1").optHeader2("/src/l2");
    });
    // A file being written is not at its name until it is whole.
    ASSERT_FALSE(b.exists("never"));
    EXPECT_TRUE(b.session.OnMsgRestoreEnd());
    b.session.closeRawResults();
    EXPECT_FALSE(b.exists("never"));
    EXPECT_EQ(b.session.states(), 2u);
    const std::string results = FsrReadFile(b.logs.root() + "/results");
    for (const char* name : {"/never  DATA  [ ", "/l1  DATA  [ ", "/l2  [ "})
        EXPECT_NE(results.find(b.kinds.dest() + name), std::string::npos) << name << "\n" << results;
    // The link's first name was recorded when its object was made; its failure follows.
    EXPECT_EQ(b.session.m_stats->getNumFilesFailed(), 3u);
}

// However an item is cut off (a stale header, a place of its archive file that cannot be read, a
// close record in the middle of it, a chunk that never came or cannot be opened, its archive file's
// chunk end, a stop, the restore end), what
// was at its name before the job stays there: an older file keeps its content where the item was
// written apart from its name, and its name where the item was written in place (a path of 1,024
// bytes or more); only a file the item itself made goes. What a later chunk still brings of it
// completes nothing.
TEST(IndexFreeChunks, AnUnfinishedItemLeavesWhatWasAtItsName) {
    struct Cut {
        const char* what;
        std::function<void(ChunkBench&)> before;      // before the item's chunk
        std::function<void(StreamBuilder&)> inChunk;  // after the item's first data, in its chunk
        std::function<void(ChunkBench&)> after;       // after the item's chunk
        const char* cause;                            // in the item's result line
    };
    const auto none = [](ChunkBench&) {};
    const auto openChunk = [](ChunkBench& b, uint64_t id) {
        FSROpenChunk open;
        open.words[4] = id;
        EXPECT_TRUE(b.session.OnMsgOpenChunk(&open));
    };
    const auto rest = [](ChunkBench& b) { b.chunk(2, [](StreamBuilder& s) { s.as(kA).data("rest").eof(); }); };
    const char* const kWrite = "Write error on the destination file.";
    const char* const kEnded =
        "The archive ends before the item does: the archive file of its rest is missing or empty.";
    const Cut cuts[] = {
        {"a stale header", none,
         [](StreamBuilder& s) { s.as(kA).header(IndexFreeItemHeader("next", S_IFREG | 0644, 1)).data("n").eof(); },
         none, kWrite},
        {"a read error", none, [](StreamBuilder& s) { s.as(kStream).readError(77, kStream); }, rest,
         "could not be read from the archive. (archive file 60, offset 77)"},
        {"a close record in the middle", none,
         [](StreamBuilder& s) {
             s.as(kStream).closeAfile();
             s.as(kA).data("rest").eof();
             s.as(kB).header(IndexFreeItemHeader("after", S_IFREG | 0644, 1)).data("a").eof();
         },
         rest, "could not be read from the archive. (archive file 60, offset "},
        {"its chunk end", none, [](StreamBuilder&) {},
         [](ChunkBench& b) { EXPECT_TRUE(b.endChunk({static_cast<int32_t>(kA)})); }, kEnded},
        {"a chunk that never came", [&](ChunkBench& b) { openChunk(b, 1); }, [](StreamBuilder&) {},
         [&](ChunkBench& b) {
             openChunk(b, 3);
             b.chunk(3, [](StreamBuilder& s) { s.as(kA).data("rest").eof(); });
         },
         "could not be read from the archive. (chunk 2 never came)"},
        {"an archive file that cannot be opened", none, [](StreamBuilder&) {},
         [&](ChunkBench& b) {
             FsRestoreArchive archive;
             archive.setStoreDirectory(b.store.root());
             b.session.useArchive(&archive);
             b.session.useEvents();
             FSROpenArchive open;
             open.archiveFileId = 999;
             b.session.OnMsgOpenArchive(&open);
             b.session.useArchive(nullptr);
             rest(b);
         },
         "could not be read from the archive. (archive file 999 could not be opened)"},
        {"an end before the header's size of data came", none, [](StreamBuilder& s) { s.as(kA).eof(); }, none,
         "could not be read from the archive."},
        {"a stop", [](ChunkBench& b) { b.session.markStopReceived(); }, [](StreamBuilder&) {}, rest,
         "The job was stopped before the item was whole."},
        {"the restore end", none, [](StreamBuilder&) {},
         [](ChunkBench& b) { EXPECT_TRUE(b.session.OnMsgRestoreEnd()); }, kEnded},
    };
    const std::string component(200, 'L');
    const std::string longName =
        component + "/" + component + "/" + component + "/" + component + "/" + component + "/f";
    for (const Cut& cut : cuts) {
        for (const std::string& name : {std::string("f"), longName}) {
            for (bool older : {true, false}) {
                SCOPED_TRACE(std::string(cut.what) + (name.size() > 1 ? ", long path" : ", short path") +
                             (older ? ", an older file there" : ", nothing there"));
                ChunkBench b(0x20 | FSR_OPT_OVERWRITE);
                b.session.useRawResults(b.logs.root() + "/results");
                const std::string path = b.kinds.dest() + "/" + name;
                if (name.size() > 1) {
                    ASSERT_GE(path.size(), 1024u);
                }
                if (older) {
                    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
                    std::ofstream(path) << "older";
                }
                cut.before(b);
                b.chunk(1, [&](StreamBuilder& s) {
                    s.as(kA).header(IndexFreeItemHeader(name, S_IFREG | 0644, 8)).data("part");
                    cut.inChunk(s);
                });
                cut.after(b);
                b.session.closeRawResults();
                if (!older) {
                    EXPECT_FALSE(b.exists(name));
                } else if (name.size() == 1) {
                    EXPECT_EQ(FsrReadFile(path), "older");
                } else {
                    // Written in place: the file the item began to write over stays at its name.
                    EXPECT_TRUE(b.exists(name));
                }
                EXPECT_FALSE(b.exists("after"));
                const std::string results = FsrReadFile(b.logs.root() + "/results");
                const size_t at = results.find(path + "  DATA  [ ");
                EXPECT_NE(at, std::string::npos) << results;
                if (at != std::string::npos) {
                    const std::string line = results.substr(at, results.find('\n', at) - at);
                    EXPECT_NE(line.find(cut.cause), std::string::npos) << line;
                }
                EXPECT_EQ(b.session.m_stats->getNumFilesFailed(), 1u) << results;
            }
        }
    }
}

TEST(IndexFreeChunks, ProgressCarriesTheLowestChunkStillHeld) {
    ChunkBench b;
    b.session.setChunk(4);
    auto first = b.progress();
    EXPECT_EQ(first.first, " [4]");
    EXPECT_EQ(first.second, 5u);  // the first report announces the files to restore
    EXPECT_EQ(b.progress().second, 0u);

    b.chunk(3, [](StreamBuilder& s) { s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 1)).data("a").eof(); });
    b.session.setChunk(5);
    EXPECT_EQ(b.progress().first, " [3]");  // ended in chunk 3, kept until its chunk end
    // An extent item's header keeps the state's chunk; any other header moves it.
    b.chunk(5,
            [](StreamBuilder& s) { s.as(kA).header(IndexFreeItemHeader("ext", S_IFREG | 0644, 0, RKF_EXTENT)).eof(); });
    EXPECT_EQ(b.progress().first, " [3]");
    b.chunk(6, [](StreamBuilder& s) { s.as(kA).header(IndexFreeItemHeader("b", S_IFREG | 0644, 1)).data("b").eof(); });
    EXPECT_EQ(b.progress().first, " [6]");
    b.session.setChunk(7);
    EXPECT_EQ(b.progress().first, " [6]");
    EXPECT_TRUE(b.endChunk({static_cast<int32_t>(kA)}));
    EXPECT_EQ(b.progress().first, " [7]");
}

// A restart begins at the chunk the report names: while an item whose header came in an earlier
// chunk waits for its batch's sync (no name yet), the report names that chunk, not the one its
// archive file's state has moved on to.
TEST(IndexFreeChunks, ProgressStaysAtTheChunkOfAnItemStillHeld) {
    ChunkBench b;
    b.session.startSmallFileWriters();
    b.session.setChunk(2);
    StreamBuilder first(kStream);
    first.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 8)).data("part");
    b.session.dispatchRecords(first.bytes());
    b.session.setChunk(3);
    StreamBuilder second(kStream);
    second.as(kA).data("rest").eof().header(IndexFreeItemHeader("b", S_IFREG | 0644, 1));
    b.session.dispatchRecords(second.bytes());
    ASSERT_EQ(b.session.state(kA)->chunkId, 3);  // its archive file's state moved on with b
    const bool heldBefore = !b.exists("a");
    const std::string text = b.progress().first;
    // A batch is synced once its oldest item has waited a second; a machine that stalled that long
    // placed the item already, and the report cannot show the rule.
    if (!heldBefore || b.exists("a")) GTEST_SKIP() << "the item's batch was synced before the report";
    EXPECT_EQ(text, " [2]");
    b.session.stopSmallFileWriters();
    EXPECT_EQ(FsrReadFile(b.kinds.dest() + "/a"), "partrest");
    EXPECT_EQ(b.progress().first, " [3]");
}

TEST(IndexFreeChunks, DistributedRestoreNamesTheResourceConsumer) {
    ChunkBench b;
    FsRestoreArchive archive;
    archive.setResourceConsumerId(12);
    b.session.useArchive(&archive);
    SessionProbe::getInternal(b.session)->m_isDistributedRestore = true;
    std::strcpy(b.session.currentItemName(), "/data/f");
    b.session.updateRestoreProgress(1);
    std::string item;
    FSRProgressReport_5_9 rep;
    for (const SentMessage& m : b.session.sent()) {
        if (m.type == FSR_MSG_RESTORE_ITEM) item = m.text;
        if (m.type == FSR_MSG_PROGRESS_REPORT_5_9) std::memcpy(static_cast<void*>(&rep), m.record.data(), sizeof rep);
    }
    b.session.useArchive(nullptr);
    EXPECT_EQ(item, "12|/data/f");
    EXPECT_EQ(rep.sequenceNumber, 12u);
    EXPECT_EQ(rep.finalReport, 1);
}

TEST(IndexFreeChunks, ChunkEndsOnTheProcessThreadWhileThePipelineReads) {
    ChunkBench b;
    StreamBuilder s(kStream);
    std::string block(512, 'q');
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        s.as(kA).header(IndexFreeItemHeader("a" + n, S_IFREG | 0644, block.size())).data(block);
        s.as(kB).header(IndexFreeItemHeader("b" + n, S_IFREG | 0644, block.size())).data(block).eof();
        s.as(kA).eof();
    }
    s.as(kStream).closeAfile();
    ASSERT_TRUE(s.writeTo(b.store.root()));
    std::atomic<bool> done{false};
    std::thread pipeline([&] {
        b.session.readStream(b.store.root(), kStream);
        done = true;
    });
    int ends = 0;
    while (!done) {
        b.endChunk({static_cast<int32_t>(kA)});
        ++ends;
        std::this_thread::yield();
    }
    pipeline.join();
    EXPECT_GT(ends, 0);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(FsrReadFile(b.kinds.dest() + "/b" + std::to_string(i)), block) << "b" << i;
    }
}

TEST(IndexFreeChunks, BoundedPrintCutsAndTerminates) {
    struct Case {
        size_t size;
        int32_t rc;
        const char* text;  // what the buffer holds afterwards (null: untouched)
    };
    const Case cases[] = {
        {16, STRSAFE_S_OK, " [12345]"},
        {9, STRSAFE_S_OK, " [12345]"},
        {8, STRSAFE_E_INSUFFICIENT_BUFFER, " [12345"},
        {1, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
        {0, STRSAFE_E_INVALID_PARAMETER, nullptr},
        {0x80000000u, STRSAFE_E_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(StringCbPrintfA(buf, c.size, " [%lld]", 12345LL), c.rc);
        if (c.text)
            EXPECT_STREQ(buf, c.text);
        else
            EXPECT_EQ(buf[0], '#');
    }
}
