// Small files of the index-free engine go to the writer threads although other archive files'
// buffers come between an item's header, data and end: each item is collected with its own archive
// file's state, nothing of it is on disk before its end, and it is written, placed and recorded once
// in the order of the ends. An archive file that ends, fails or is stopped while its item is
// collected fails that item once and leaves its name as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrMessages.h"
#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "RestoreKindsFixture.h"
#include "SessionProbe.h"
#include "StreamBuilder.h"
#include "acl/AclBlob.h"
#include "events/CLogWriterInterface.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreLibResults.h"
#include "intake/clRestoreLibSmallFileWriters.h"

namespace {
constexpr uint32_t kStream = 70;
constexpr uint32_t kA = 4;
constexpr uint32_t kB = 8;

class WriterEngine : public IndexFreeSession {
public:
    explicit WriterEngine(FsRestoreObjectsFactory* factory) : IndexFreeSession(factory) {}
    // What the pipeline loop does at its end after a stop.
    using cIFRestore::abandonOpenItems;
};

// One result line: the name below the destination, the line and its status.
struct Line {
    std::string name;
    std::string text;
    int status;
};

// A job with two writer threads, held: an item handed to them waits, not done, until they are let
// go, so what went to a writer shows (a barrier waits for them meanwhile).
struct WritersBench {
    FsrTempTree logs;
    ScopedSettings settings{"[Fieldkit]\nnRestoreWriterThreads=2\n"};
    RestoreKindsFixture kinds;
    WriterEngine session{&kinds.factory()};

    explicit WritersBench(unsigned long options = 0x20) : kinds(options) {
        CLogWriterInterface::setLogDirectory(logs.root());
        session.useStatistics(10);
        session.useInitData(10);
        session.useRawResults(logs.root() + "/results");
        startPipeline();
    }
    ~WritersBench() {
        session.stopSmallFileWriters();
        CLogWriterInterface::setLogDirectory("");
    }
    // The pipeline thread's start and end (an archive file opened and closed): its writers with it.
    void startPipeline() {
        session.startSmallFileWriters();
        ASSERT_NE(writers(), nullptr);
        ASSERT_EQ(writers()->threads(), 2u);
        writers()->holdWriters(true);
    }
    void endPipeline() { session.stopSmallFileWriters(); }
    FsrSmallFileWriters* writers() { return SessionProbe::smallFileWriters(session); }
    void feed(const std::function<void(StreamBuilder&)>& build) {
        StreamBuilder s(kStream);
        build(s);
        session.dispatchRecords(s.bytes());
    }
    // Items handed to the writers and not written yet.
    size_t collectedInQueue() {
        size_t done = 0;
        writers()->forEachDone([&done](FsrSmallFileJob&) { ++done; });
        return writers()->heldItems() - done;
    }
    std::string dest(const std::string& name) const { return kinds.dest() + "/" + name; }
    // What the destination holds, staged names included.
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(kinds.dest())) out.insert(e.path().filename());
        return out;
    }
    std::vector<Line> lines() {
        session.closeRawResults();
        std::vector<Line> out;
        std::istringstream in(FsrReadFile(logs.root() + "/results"));
        const std::string prefix = kinds.dest() + "/";
        for (std::string line; std::getline(in, line);) {
            // Item lines only (the job's end has a line of its own).
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            const size_t blank = line.rfind(' ');
            const std::string name = line.substr(prefix.size(), line.find("  ") - prefix.size());
            out.push_back({name, line, std::stoi(line.substr(blank + 1))});
        }
        return out;
    }
};

std::string names(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) out += l.name + "=" + std::to_string(l.status) + " ";
    return out;
}

// The ACL a file of mode 0644 has anyway, sent after its data.
AclBlob plainAcl() {
    AclBlob acl;
    acl.hasAccess = true;
    acl.access = {{AclBlob::TAG_USER_OBJ, 6, 0}, {AclBlob::TAG_GROUP_OBJ, 4, 0}, {AclBlob::TAG_OTHER, 4, 0}};
    return acl;
}
}  // namespace

// Items a and b of two archive files, their buffers interleaved: up to `open` both have begun and
// neither has ended, and nothing of either is on disk; the rest ends them. Each item collected goes
// to a writer (a buffer of an item other than its data and end has it made on the pipeline thread,
// where it ends as before); both end whole, each recorded once as restored, in the order of ends.
TEST(IndexFreeWriters, InterleavedItemsAreCollectedForTheWritersAndRestoredWhole) {
    const int kOk = RESTORE_STATUS_SUCCEEDED;
    struct Case {
        const char* what;
        std::function<void(StreamBuilder&)> open;
        bool pipelineEndsBetween;  // the archive file is closed and opened again before the rest
        std::function<void(StreamBuilder&)> rest;
        size_t collected;                // items still with the writers after the rest
        std::string a, b;                // their contents
        std::vector<std::string> order;  // of the result lines
    } cases[] = {
        {"the other's whole item between an item's header and its data",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 5));
             s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 4)).data("bb");
         },
         false,
         [](StreamBuilder& s) {
             s.as(kB).data("BB").eof();
             s.as(kA).data("aaaaa").eof();
         },
         2,
         "aaaaa",
         "bbBB",
         {"b", "a"}},
        {"the other's header and data between an item's data and its end, its end after",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 5)).data("aaa");
             s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 4)).data("bbbb");
         },
         false,
         [](StreamBuilder& s) {
             s.as(kA).data("AA").eof();
             s.as(kB).eof();
         },
         2,
         "aaaAA",
         "bbbb",
         {"a", "b"}},
        {"the data of both alternating, piece by piece",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 6));
             s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 4));
             s.as(kA).data("aaa");
             s.as(kB).data("bb");
         },
         false,
         [](StreamBuilder& s) {
             s.as(kA).data("AAA");
             s.as(kB).data("BB").eof();
             s.as(kA).eof();
         },
         2,
         "aaaAAA",
         "bbBB",
         {"b", "a"}},
        {"an item's hole between its data: it is made here, the other still goes to a writer",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 8));
             s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 2));
             s.as(kA).data("aa");
         },
         false,
         [](StreamBuilder& s) {
             s.as(kA).hole(4);
             s.as(kB).data("bb");
             s.as(kA).data("AA").eof();
             s.as(kB).eof();
         },
         1,
         std::string("aa\0\0\0\0AA", 8),
         "bb",
         {"a", "b"}},
        {"the other's ACL after its data: it is made here, the item stays collected",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 5)).data("aaa");
             s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 4)).data("bbbb");
         },
         false,
         [](StreamBuilder& s) {
             s.as(kB).optHeader(plainAcl()).eof();
             s.as(kA).data("AA").eof();
         },
         1,
         "aaaAA",
         "bbbb",
         {"b", "a"}},
        {"the archive file closed and opened again while both are collected",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 5)).data("aaa");
             s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 4)).data("bb");
         },
         true,
         [](StreamBuilder& s) {
             s.as(kB).data("BB").eof();
             s.as(kA).data("AA").eof();
         },
         2,
         "aaaAA",
         "bbBB",
         {"b", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WritersBench b;
        b.feed(c.open);
        // Collected: the items' data waits in memory, their files are made by the writers.
        EXPECT_EQ(b.entries(), std::set<std::string>{});
        if (c.pipelineEndsBetween) {
            b.endPipeline();
            EXPECT_EQ(b.entries(), std::set<std::string>{});
            b.startPipeline();
        }
        b.feed(c.rest);
        EXPECT_EQ(b.collectedInQueue(), c.collected);
        b.writers()->holdWriters(false);
        b.endPipeline();
        EXPECT_EQ(FsrReadFile(b.dest("a")), c.a);
        EXPECT_EQ(FsrReadFile(b.dest("b")), c.b);
        EXPECT_EQ(b.entries(), (std::set<std::string>{"a", "b"}));
        const std::vector<Line> lines = b.lines();
        ASSERT_EQ(lines.size(), c.order.size()) << names(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].name, c.order[i]) << names(lines);
            EXPECT_EQ(lines[i].status, kOk) << lines[i].text;
        }
        EXPECT_EQ(b.session.m_stats->getNumFilesSucceeded(), 2u);
        EXPECT_EQ(b.session.m_stats->getNumFilesFailed(), 0u);
    }
}

// An item collected for a writer when its archive file ends, fails or the job stops: the item
// whose end came before is whole and recorded first; the collected one fails once, with the cut's
// cause, and its name holds what it held (an older file, or nothing), with no name of the job's
// own left beside it.
TEST(IndexFreeWriters, AnItemCollectedWhenItsArchiveFileIsCutFailsOnceAndLeavesItsName) {
    const char* const kEnded =
        "The archive ends before the item does: the archive file of its rest is missing or empty.";
    struct Cut {
        const char* what;
        std::function<void(WritersBench&)> cut;
        const char* cause;  // in the item's result line
        const char* next;   // an item the cut brings, restored after it (null: none)
    } cuts[] = {
        {"its archive file's chunk end",
         [](WritersBench& b) {
             FSRArchFileIdArray msg;
             msg.ids = {static_cast<int32_t>(kA)};
             EXPECT_TRUE(b.session.OnMsgArchFilesEndingInChunk(&msg));
         },
         kEnded, nullptr},
        {"a place of the stream that cannot be read",
         [](WritersBench& b) { b.feed([](StreamBuilder& s) { s.as(kStream).readError(77, kStream); }); },
         "could not be read from the archive. (archive file 70, offset 77)", nullptr},
        {"a header of its archive file before its end",
         [](WritersBench& b) {
             b.feed([](StreamBuilder& s) {
                 s.as(kA).header(IndexFreeItemHeader("next", S_IFREG | 0644, 1)).data("n").eof();
             });
         },
         "Write error on the destination file.", "next"},
        {"a stop",
         [](WritersBench& b) {
             b.session.markStopReceived();
             b.endPipeline();
             b.session.abandonOpenItems();
         },
         "The job was stopped before the item was whole.", nullptr},
        {"the restore end after the pipeline thread's",
         [](WritersBench& b) {
             b.endPipeline();
             EXPECT_TRUE(b.session.OnMsgRestoreEnd());
         },
         kEnded, nullptr},
    };
    for (const Cut& c : cuts) {
        for (bool older : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (older ? ", an older file at its name" : ", nothing at its name"));
            WritersBench b(0x20 | FSR_OPT_OVERWRITE);
            if (older) std::ofstream(b.dest("a")) << "older";
            const std::set<std::string> before = b.entries();
            b.feed([](StreamBuilder& s) {
                s.as(kA).header(IndexFreeItemHeader("a", S_IFREG | 0644, 8)).data("part");
                s.as(kB).header(IndexFreeItemHeader("b", S_IFREG | 0644, 4)).data("bbbb").eof();
            });
            // Collected: b waits for its writer, and a's data in memory (where nothing was at its
            // name, its create too: nothing of it is on disk).
            if (!older) {
                EXPECT_EQ(b.entries(), before);
            }
            EXPECT_EQ(b.collectedInQueue(), 1u);
            b.writers()->holdWriters(false);
            c.cut(b);
            // What the stream still brings of the item completes nothing.
            b.feed([](StreamBuilder& s) { s.as(kA).data("rest").eof(); });
            b.endPipeline();

            EXPECT_EQ(FsrReadFile(b.dest("b")), "bbbb");
            if (older) {
                EXPECT_EQ(FsrReadFile(b.dest("a")), "older");
            }
            std::set<std::string> want = before;
            want.insert("b");
            if (c.next) want.insert(c.next);
            EXPECT_EQ(b.entries(), want);
            const std::vector<Line> lines = b.lines();
            ASSERT_EQ(lines.size(), c.next ? 3u : 2u) << names(lines);
            EXPECT_EQ(lines[0].name, "b");
            EXPECT_EQ(lines[0].status, RESTORE_STATUS_SUCCEEDED) << lines[0].text;
            EXPECT_EQ(lines[1].name, "a");
            EXPECT_TRUE(lines[1].status == RESTORE_STATUS_FAILED || lines[1].status == RESTORE_STATUS_FAILED_10)
                << lines[1].text;
            EXPECT_NE(lines[1].text.find(c.cause), std::string::npos) << lines[1].text;
            if (c.next) {
                EXPECT_EQ(lines[2].name, c.next);
            }
            EXPECT_EQ(b.session.m_stats->getNumFilesFailed(), 1u);
            EXPECT_EQ(b.session.m_stats->getNumFilesSucceeded(), c.next ? 2u : 1u);
        }
    }
}
