// Writer threads for small files in a session, through the real factory and restore objects: a job
// with writers reports what the same job reports without them (the same result lines and
// controller messages, in stream order) around a failing write and a hard-link group, and a stop
// with every writer held and the queue full still finishes and records each item handed over.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <cstring>
#include <thread>
#include <vector>

#include "FsrPrivateMounts.h"
#include "FsrScratch.h"
#include "FsrTestWait.h"
#include "FsrJobOptions.h"
#include "FsrMessages.h"
#include "FsrTempTree.h"
#include "IntakeSession.h"
#include "RestoreKindsFixture.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreUnixFactory.h"
#include "fileio/HbUtf8Calls.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "objects/clRestorePathSafety.h"
#include "sys/FsrProcessExit.h"
#include "SessionProbe.h"

namespace {

constexpr unsigned long kOptions = FSR_OPT_RESULT_LINES | FSR_OPT_NO_ITEM_PROGRESS;

// What a job told: its result lines (the destination written as "<dest>") and the messages that
// reached the controller (type and text).
struct Outcome {
    std::vector<std::string> lines;
    std::vector<std::string> messages;
};

// One job with a number of writer threads (0: none).
class WriterJob {
public:
    explicit WriterJob(unsigned writers, unsigned long options = kOptions)
        : m_settings("[Fieldkit]\nnRestoreWriterThreads=" + std::to_string(writers) + "\n"), k(options, &s) {
        FsrRestorePathGuard::instance().beginJob(k.dest());
        s.useFactory(&k.factory());
        s.useStatistics(1000);
        s.useInitData(29, 1000);
        m_results = k.dest() + ".results";
        s.useRawResults(m_results);
        s.startSmallFileWriters();
        // Without writer threads the queue still holds the items' names and lines.
        EXPECT_TRUE(SessionProbe::smallFileWriters(s) && SessionProbe::smallFileWriters(s)->threads() == writers);
    }
    ~WriterJob() {
        s.stopSmallFileWriters();
        s.dropOpenItem();
        FsrRestorePathGuard::instance().endJob();
        ::unlink(m_results.c_str());
    }

    void file(const std::string& name, const std::vector<std::string>& buffers) {
        KindsItem item;
        item.name = name;
        item.data = buffers;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(k.header(item))));
        for (const std::string& b : buffers) s.route(PL_DATA, b);
        s.route(PL_FS_EOF, std::string());
    }
    void file(const std::string& name, const std::string& content) { file(name, std::vector<std::string>{content}); }
    // An item the pipeline thread restores itself (a folder, a symbolic link, a large file).
    void item(const std::string& name, uint64_t mode, const std::vector<std::string>& buffers = {}) {
        KindsItem it;
        it.name = name;
        it.mode = mode;
        it.data = buffers;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(k.header(it))));
        for (const std::string& b : buffers) s.route(PL_DATA, b);
        s.route(PL_FS_EOF, std::string());
    }
    // The first name of a hard-link group, and a later name linked to it.
    void firstOfGroup(const std::string& name, const std::string& content) {
        s.route(PL_FS_PREHDR,
                BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/" + name)));
        KindsItem item;
        item.name = name;
        item.data = {content};
        RKFileHeader h = k.header(item);
        h.h_nlink = 2;
        h.h_inode_lo = 4711;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
        s.route(PL_DATA, content);
        s.route(PL_FS_EOF, std::string());
    }
    // A buffer that depends on order: every item with a writer is finished and recorded first.
    void barrier() { s.route(PL_FS_LO_WATER_MARK, std::string()); }
    void linkToGroup(const std::string& name) {
        s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_HLINK_MEMBER, 0, "/src/" + name)));
    }

    // Ends the job as the pipeline loop does and answers what it told.
    Outcome finish() {
        s.stopSmallFileWriters();
        s.closeRawResults();
        Outcome out;
        std::ifstream in(m_results);
        for (std::string line; std::getline(in, line);) out.lines.push_back(withoutDest(line));
        for (const SentMessage& m : s.sent())
            out.messages.push_back(std::to_string(m.type) + " " + withoutDest(m.text));
        return out;
    }
    std::string at(const std::string& name) const { return k.destPath(name); }

    ScopedSettings m_settings;
    IntakeSession s;
    RestoreKindsFixture k;

private:
    std::string withoutDest(std::string text) const {
        for (size_t p; (p = text.find(k.dest())) != std::string::npos;) text.replace(p, k.dest().size(), "<dest>");
        return text;
    }
    std::string m_results;
};

// Writes beyond a size fail (EFBIG) while this lives: a failing write of a real file.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_signal = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_before;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_before);
        signal(SIGXFSZ, m_signal);
    }

private:
    struct rlimit m_before;
    void (*m_signal)(int);
};

std::string content(int i) { return std::string(100 + i * 37 % 3000, static_cast<char>('a' + i % 26)); }

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Entries with a staged file's temporary name in dir.
size_t stagedLeftIn(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::string(e->d_name).find(".fsr-staged") != std::string::npos) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST(SmallFileWritersInAJob, WhatTheJobReportsIsWhatItReportsWithoutWriters) {
    constexpr size_t kLimit = 64 * 1024;
    struct Case {
        const char* what;
        std::function<void(WriterJob&)> stream;
        std::function<void(WriterJob&)> check;  // on the job with writers, after its end
    } cases[] = {
        {"a failing write among written items",
         [](WriterJob& j) {
             for (int i = 0; i < 40; ++i) {
                 if (i == 17) {
                     // Beyond the size limit: the second buffer's write fails.
                     j.file("big", {std::string(kLimit - 10, 'b'), std::string(100, 'c')});
                 }
                 j.file("f" + std::to_string(i), content(i));
             }
         },
         [](WriterJob& j) {
             for (int i = 0; i < 40; ++i) EXPECT_EQ(FsrReadFile(j.at("f" + std::to_string(i))), content(i)) << i;
         }},
        {"a hard-link group after items held by the writers (no item of an open group goes to a writer)",
         [](WriterJob& j) {
             for (int i = 0; i < 30; ++i) j.file("f" + std::to_string(i), content(i));
             j.firstOfGroup("a", "shared by two names");
             for (int i = 30; i < 60; ++i) j.file("f" + std::to_string(i), content(i));
             j.linkToGroup("b");
             j.file("after", "after the link");
         },
         [](WriterJob& j) {
             EXPECT_EQ(FsrReadFile(j.at("a")), "shared by two names");
             EXPECT_EQ(FsrReadFile(j.at("f59")), content(59));
         }},
        {"folders and links among items held by the writers (their results wait their turn)",
         [](WriterJob& j) {
             // Held, so that the folders' and links' ends come while written items wait.
             if (SessionProbe::smallFileWriters(j.s)) SessionProbe::smallFileWriters(j.s)->holdWriters(true);
             for (int i = 0; i < 10; ++i) j.file("f" + std::to_string(i), content(i));
             j.item("sub", 040755);
             for (int i = 0; i < 10; ++i) j.file("sub/g" + std::to_string(i), content(i));
             j.item("sub/link", 0120777, {"g3"});
             for (int i = 10; i < 20; ++i) j.file("f" + std::to_string(i), content(i));
             j.item("later", 040700);
             if (SessionProbe::smallFileWriters(j.s)) {
                 EXPECT_EQ(SessionProbe::smallFileWriters(j.s)->heldItems(), 33u);
                 SessionProbe::smallFileWriters(j.s)->holdWriters(false);
             }
         },
         [](WriterJob& j) {
             EXPECT_EQ(FsrReadFile(j.at("sub/g9")), content(9));
             EXPECT_EQ(FsrReadFile(j.at("sub/link")), content(3));
             EXPECT_EQ(FsrReadFile(j.at("f19")), content(19));
         }},
    };
    ScopedFileSizeLimit limit(kLimit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome without, with;
        {
            WriterJob job(0);
            c.stream(job);
            without = job.finish();
        }
        {
            WriterJob job(2);
            c.stream(job);
            with = job.finish();
            c.check(job);
        }
        ASSERT_GT(without.lines.size(), 30u);
        EXPECT_EQ(without.lines, with.lines);
        EXPECT_EQ(without.messages, with.messages);
        if (std::string(c.what).find("failing") != std::string::npos) {
            bool failedLine = false;
            for (const std::string& l : with.lines)
                if (l.find("<dest>/big ") == 0 && l.find("  5") == std::string::npos) failedLine = true;
            EXPECT_TRUE(failedLine) << "the big item was not reported failed";
        }
    }
}

// The pipeline thread routes items while every writer is held and the queue is full; a stop
// arrives. The item that finds no room waits for the oldest to be recorded, and every item handed
// to a writer is finished and recorded, in stream order, before the job ends.
TEST(SmallFileWritersInAJob, AStopWithTheQueueFullFinishesAndRecordsEveryItemInOrder) {
    WriterJob job(2);
    FsrSmallFileWriters* writers = SessionProbe::smallFileWriters(job.s);
    ASSERT_NE(writers, nullptr);
    writers->holdWriters(true);
    const int items = static_cast<int>(writers->maxItems()) + 1;
    std::thread pipeline([&] {
        for (int i = 0; i < items; ++i) job.file("f" + std::to_string(i), content(i));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (writers->heldItems() < writers->maxItems() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(writers->heldItems(), writers->maxItems()) << "the queue holds no more than its bound";
    job.s.terminateReadPipelineThread();
    writers->holdWriters(false);
    pipeline.join();
    Outcome out = job.finish();
    std::vector<std::string> expected;
    for (int i = 0; i < items; ++i) {
        expected.push_back("<dest>/f" + std::to_string(i) + "  DATA  5");
        EXPECT_EQ(FsrReadFile(job.at("f" + std::to_string(i))), content(i)) << i;
    }
    std::vector<std::string> itemLines;
    for (const std::string& l : out.lines)
        if (l.compare(0, 6, "<dest>") == 0) itemLines.push_back(l);
    EXPECT_EQ(itemLines, expected);
}

// The destination changes under the job after the item's open and before its writer creates the
// file. When the open looked (after names were found taken), what is there now is opened as the
// open would have; when it took the item for new without a look, the whole open runs again in the
// item's turn, rules and all. Either way a planted link is never followed, and the item reports
// in stream order.
TEST(SmallFileWritersInAJob, ANameThatChangedBeforeTheWriterCreatesIsHandledInTurn) {
    FsrTempTree outside;
    ASSERT_TRUE(outside.writeFile("target", "outside, untouched"));
    const std::string target = outside.path("target");
    const std::string skipped =
        "  DATA  [ Not restored:  The item on disk is not older than the archived one; it was "
        "skipped.  ]  4";
    const std::string createFailed = "  [ Not restored:  Failed to create the item at the destination.  ]  3";
    struct Case {
        const char* what;
        bool looked;  // the open looked at the name
        const char* name;
        std::function<void(WriterJob&)> change;
        std::string line;     // the item's result line after its name
        std::string content;  // what the name holds after the job ("": nothing there)
    } cases[] = {
        {"looked: a symbolic link planted at the name is replaced", true, "planted",
         [&](WriterJob& j) { ASSERT_EQ(0, ::symlink(target.c_str(), j.at("planted").c_str())); }, "  DATA  5",
         "the archived content"},
        {"looked: a file put at the name is overwritten", true, "raced",
         [](WriterJob& j) { std::ofstream(j.at("raced")) << "somebody else's longer content"; }, "  DATA  5",
         "the archived content"},
        {"taken for new: a planted link is judged by the rules (newer: kept, not followed)", false, "planted",
         [&](WriterJob& j) { ASSERT_EQ(0, ::symlink(target.c_str(), j.at("planted").c_str())); }, skipped,
         "outside, untouched"},
        {"taken for new: a file put at the name is judged by the rules (newer: kept)", false, "raced",
         [](WriterJob& j) { std::ofstream(j.at("raced")) << "somebody else's"; }, skipped, "somebody else's"},
        {"looked: the parent directory removed fails the item", true, "gone/item",
         [](WriterJob& j) { ASSERT_EQ(0, ::rmdir(j.at("gone").c_str())); }, createFailed, ""},
        {"taken for new: the parent directory removed fails the item", false, "gone/item",
         [](WriterJob& j) { ASSERT_EQ(0, ::rmdir(j.at("gone").c_str())); }, createFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriterJob job(2);
        job.s.m_smallFiles.namesInTheWay = c.looked ? 1000 : 0;
        FsrSmallFileWriters* writers = SessionProbe::smallFileWriters(job.s);
        ASSERT_NE(writers, nullptr);
        writers->holdWriters(true);
        job.file("before", "first");
        job.file(c.name, "the archived content");
        job.file("after", "last");
        ASSERT_EQ(writers->heldItems(), 3u) << "the items wait for the writers";
        struct stat st;
        ASSERT_NE(0, ::lstat(job.at(c.name).c_str(), &st)) << "the writer makes the file, not the open";
        c.change(job);
        writers->holdWriters(false);
        Outcome out = job.finish();
        EXPECT_EQ(FsrReadFile(target), "outside, untouched");
        EXPECT_EQ(FsrReadFile(job.at("before")), "first");
        EXPECT_EQ(FsrReadFile(job.at("after")), "last");
        // In stream order; a failed open is recorded under its destination name, as without writers.
        std::vector<std::string> itemLines;
        for (const std::string& l : out.lines)
            if (l.find("/before ") != std::string::npos || l.find("/after ") != std::string::npos ||
                l.find("/" + std::string(c.name) + " ") != std::string::npos)
                itemLines.push_back(l);
        ASSERT_EQ(itemLines.size(), 3u) << ::testing::PrintToString(out.lines);
        EXPECT_EQ(itemLines[0], "<dest>/before  DATA  5");
        EXPECT_EQ(itemLines[2], "<dest>/after  DATA  5");
        EXPECT_EQ(itemLines[1], "<dest>/" + std::string(c.name) + c.line);
        if (c.content.empty())
            EXPECT_TRUE(FsrIsAbsent(job.at(c.name)));
        else
            EXPECT_EQ(FsrReadFile(job.at(c.name)), c.content);
        if (c.looked && !c.content.empty()) {
            ASSERT_EQ(0, ::lstat(job.at(c.name).c_str(), &st));
            EXPECT_TRUE(FsrHasKind(job.at(c.name), S_IFREG)) << "a link at the name is replaced by the file";
        }
    }
}

// A file being restored is written apart from its name and put in place whole at its end: until
// then the name keeps what it held, and an item that does not end well leaves it as it was. With
// and without writers.
TEST(SmallFileWritersInAJob, WhatAnItemDidNotWriteWholeKeepsItsOldContent) {
    constexpr size_t kLimit = 64 * 1024;
    const std::string old = "the content the name held before the job";
    struct Case {
        const char* what;
        std::function<void(WriterJob&)> stream;
        const char* name;
        std::string after;            // what the name holds after the job
        bool failed;                  // the item's result is a failure
        const char* other = nullptr;  // a further name of the item, failed with it and never made
    } cases[] = {
        {"written whole: replaced at its end, and only then",
         [&](WriterJob& j) {
             KindsItem item;
             item.name = "whole";
             j.s.route(PL_FS_HDR, BufferOf(HeaderPayload(j.k.header(item))));
             j.s.route(PL_DATA, std::string("the new content"));
             EXPECT_EQ(FsrReadFile(j.at("whole")), old) << "the name held a file still being written";
             j.s.route(PL_FS_EOF, std::string());
         },
         "whole", "the new content", false},
        {"a write that fails",
         [](WriterJob& j) {
             j.file("big", {std::string(kLimit - 10, 'b'), std::string(100, 'c')});
         },
         "big", old, true},
        {"an item whose end never comes (the next header fails it)",
         [](WriterJob& j) {
             KindsItem item;
             item.name = "cut";
             j.s.route(PL_FS_HDR, BufferOf(HeaderPayload(j.k.header(item))));
             j.s.route(PL_DATA, std::string(3000, 'n'));
             j.file("next", "next");
         },
         "cut", old, true},
        {"an end that comes before the header's size of data arrived",
         [](WriterJob& j) {
             KindsItem item;
             item.name = "short";
             RKFileHeader h = j.k.header(item);
             h.h_size = 3000;
             j.s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
             j.s.route(PL_DATA, std::string(1000, 's'));
             j.s.route(PL_FS_EOF, std::string());
         },
         "short", old, true},
        {"a hard-link group's carrier whose end comes before the header's size of data",
         [](WriterJob& j) {
             KindsItem item;
             RKFileHeader h = j.k.header(item);
             const std::string phony = "/__HBHardLink@-@-Files__/17";
             std::memset(h.h_filename, 0, sizeof h.h_filename);
             std::memcpy(h.h_filename, phony.c_str(), phony.size());
             h.h_namesize = static_cast<uint32_t>(phony.size() + 1);
             h.h_size = 3000;
             h.h_nlink = 2;
             const std::string first = "/src/carried", second = "/src/carried-too";
             j.s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
             j.s.route(PL_FS_OPT_HDR2,
                       BufferOf(std::vector<unsigned char>(first.c_str(), first.c_str() + first.size() + 1)));
             j.s.route(PL_DATA, std::string(1000, 's'));
             j.s.route(PL_FS_OPT_HDR2,
                       BufferOf(std::vector<unsigned char>(second.c_str(), second.c_str() + second.size() + 1)));
             j.s.route(PL_FS_EOF, std::string());
             EXPECT_TRUE(FsrIsAbsent(j.at("carried-too"))) << "a later name of the cut file was made";
         },
         "carried", old, true, "carried-too"},
        {"a close that reports its data lost (a full disk found at the close)",
         [](WriterJob& j) {
             // Only this item's close fails: the items before it are through, those after wait.
             j.barrier();
             HbUtf8InjectFailure("close_utf", ENOSPC, 1);
             j.file("lost", std::string(3000, 'l'));
             j.barrier();
             HbUtf8ClearInjectedFailures();
         },
         "lost", old, true},
    };
    ScopedFileSizeLimit limit(kLimit);
    for (unsigned writers : {0u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (writers ? ", with writers" : ", without writers"));
            WriterJob job(writers, kOptions | FSR_OPT_OVERWRITE);
            for (int i = 0; i < 10; ++i) job.file("f" + std::to_string(i), content(i));
            ASSERT_TRUE(writeFile(job.at(c.name), old));
            c.stream(job);
            for (int i = 10; i < 20; ++i) job.file("f" + std::to_string(i), content(i));
            Outcome out = job.finish();
            EXPECT_EQ(FsrReadFile(job.at(c.name)), c.after);
            for (int i = 0; i < 20; ++i) EXPECT_EQ(FsrReadFile(job.at("f" + std::to_string(i))), content(i)) << i;
            bool found = false;
            for (const std::string& l : out.lines) {
                if (l.find("<dest>/" + std::string(c.name) + " ") != 0) continue;
                found = true;
                EXPECT_EQ(c.failed, l.find("Not restored") != std::string::npos) << l;
            }
            EXPECT_TRUE(found) << ::testing::PrintToString(out.lines);
            if (c.other) {
                size_t otherLines = 0;
                for (const std::string& l : out.lines) {
                    if (l.find("<dest>/" + std::string(c.other) + " ") != 0) continue;
                    ++otherLines;
                    EXPECT_NE(l.find("Not restored"), std::string::npos) << l;
                }
                EXPECT_EQ(otherLines, 1u) << ::testing::PrintToString(out.lines);
                EXPECT_TRUE(FsrIsAbsent(job.at(c.other)));
            }
            // Nothing staged is left beside the items.
            EXPECT_EQ(stagedLeftIn(job.k.dest()), 0u);
        }
    }
}

// An item the pipeline thread finishes in its turn (its name was found taken when a writer put
// it in place) in the middle of an item it writes itself with a byte range: the range holds for
// the rest of that item.
TEST(SmallFileWritersInAJob, AnItemFinishedInItsTurnKeepsTheByteRangeOfTheItemBeingWritten) {
    WriterJob job(2, kOptions | FSR_OPT_OVERWRITE);
    FsrSmallFileWriters* writers = SessionProbe::smallFileWriters(job.s);
    ASSERT_NE(writers, nullptr);
    writers->holdWriters(true);
    job.file("taken", "the archived content");
    ASSERT_EQ(writers->heldItems(), 1u);
    // Taken for new, the item finds the name taken when its writer puts it in place.
    ASSERT_TRUE(writeFile(job.at("taken"), "put there meanwhile"));
    KindsItem mapped;
    mapped.name = "mapped";
    mapped.size = 2 * FsrSmallFileWriters::kMaxItemBytes;  // written by the pipeline thread
    job.s.route(PL_FS_HDR, BufferOf(HeaderPayload(job.k.header(mapped))));
    // The mapping's byte range for this item (as a mapping line with a range sets it).
    fileRange = fileRange_t(0, 4095);
    job.s.route(PL_DATA, std::string(65536, 'm'));
    writers->holdWriters(false);
    // A hole waits for the held items: the taken one is finished here, in its turn.
    std::vector<unsigned char> hole(4);
    hole[0] = 0;
    hole[1] = 1;
    hole[2] = 0;
    hole[3] = 0;
    job.s.route(PL_HOLE, BufferOf(hole));
    job.s.route(PL_DATA, std::string(65536, 'm'));
    job.s.route(PL_FS_EOF, std::string());
    Outcome out = job.finish();
    fileRange = fileRange_t();
    EXPECT_EQ(FsrReadFile(job.at("taken")), "the archived content");
    EXPECT_EQ(FsrReadFile(job.at("mapped")), std::string(4095, 'm'));
    std::vector<std::string> expected{"<dest>/taken  DATA  5", "<dest>/mapped  DATA  5"};
    std::vector<std::string> itemLines;
    for (const std::string& l : out.lines)
        if (l.compare(0, 6, "<dest>") == 0) itemLines.push_back(l);
    EXPECT_EQ(itemLines, expected);
}

// An item that cannot be made because too many files are open fails with that cause, under its
// destination name, with and without writers.
TEST(SmallFileWritersInAJob, AnOpenRefusedForTooManyOpenFilesSaysSo) {
    for (unsigned writers : {0u, 2u}) {
        SCOPED_TRACE(writers ? "with writers" : "without writers");
        WriterJob job(writers);
        FsrSmallFileWriters* held = SessionProbe::smallFileWriters(job.s);
        // Every open fails while the item is made (the process stays at its limit whatever the
        // held items give back): a writer's create leaves the item to the pipeline thread, whose
        // own try fails too once the held items took their names, and the line says why.
        constexpr int kEveryOpen = 1 << 20;
        if (held && held->threads() > 0) {
            // The writer makes the file: the failure is injected once the item waits for it.
            held->holdWriters(true);
            job.file("crowded", "the archived content");
            HbUtf8InjectFailure("open_utf", EMFILE, kEveryOpen);
            held->holdWriters(false);
        } else {
            HbUtf8InjectFailure("open_utf", EMFILE, kEveryOpen);
            job.file("crowded", "the archived content");
        }
        Outcome out = job.finish();
        HbUtf8ClearInjectedFailures();
        const std::string expected =
            "<dest>/crowded  [ Not restored:  Failed to create the item at the destination. Too many files are open in "
            "the restore process or on the system.  ]  3";
        EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), expected), out.lines.end())
            << ::testing::PrintToString(out.lines);
    }
}

// An item offered to the writers whose open fails is gone with its object: nothing of the session
// still names it when buffers of that item come after its header (a hole, an optional header, its
// end), and the item is recorded failed as without writers.
TEST(SmallFileWritersInAJob, AnItemWhoseOpenFailedIsNamedNowhereAfterItsHeader) {
    for (unsigned writers : {0u, 2u}) {
        SCOPED_TRACE(writers ? "with writers" : "without writers");
        WriterJob job(writers);
        // A file where the item's folder would be: the open finds no folder to make it in.
        ASSERT_TRUE(writeFile(job.at("blocker"), "a file, not a folder"));
        KindsItem item;
        item.name = "blocker/refused";
        item.data = {"the archived content"};
        job.s.route(PL_FS_HDR, BufferOf(HeaderPayload(job.k.header(item))));
        ASSERT_EQ(job.s._ro, nullptr) << "the open was meant to fail";
        EXPECT_EQ(job.s.m_smallFiles.offeredFile, nullptr) << "the object offered to the writers was deleted";
        job.s.route(PL_HOLE, BufferOf(std::string("\0\0\x10\0", 4)));
        job.s.route(PL_FS_OPT_HDR, std::string("x"));
        job.s.route(PL_FS_EOF, std::string());
        job.file("after", "last");
        Outcome out = job.finish();
        EXPECT_EQ(FsrReadFile(job.at("blocker")), "a file, not a folder");
        EXPECT_EQ(FsrReadFile(job.at("after")), "last");
        const std::string failed =
            "<dest>/blocker/refused  [ Not restored:  Failed to create the item at the destination.";
        EXPECT_NE(std::find_if(out.lines.begin(), out.lines.end(),
                               [&](const std::string& l) { return l.compare(0, failed.size(), failed) == 0; }),
                  out.lines.end())
            << ::testing::PrintToString(out.lines);
    }
}

// The full disk is met by a held item while the pipeline thread makes room for the next one: that
// next item, dropped before any of it was made, is never reported restored, and its name keeps
// what it held. (The writers are held until the pipeline thread waits for room, so that the full
// disk comes exactly then.)
TEST(SmallFileWritersInAJob, AnItemDroppedAtAFullDiskMetWhileMakingRoomForItIsNotReported) {
    FsrTempTree area;
    std::string why;
    static int exits = 0;
    const int rc = FsrRunInPrivateMounts(
        area.root(),
        [&] {
            const FsrProcessExitHook previous = FsrSetProcessExitHook([](int) { ++exits; });
            ::setenv("TMPDIR", area.root().c_str(), 1);
            int failed = 0;
            {
                WriterJob job(2, kOptions | FSR_OPT_OVERWRITE);
                FsrSmallFileWriters* writers = SessionProbe::smallFileWriters(job.s);
                if (!writers) return 2;
                // Room for the small items, not for the first one.
                const std::string small = job.k.dest() + "/small";
                if (::mkdir(small.c_str(), 0755) != 0 ||
                    ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0 ||
                    !writeFile(job.at("small/dropped"), "old"))
                    return 3;
                writers->holdWriters(true);
                std::atomic<pid_t> pipelineTid{0};
                std::thread pipeline([&] {
                    job.file("small/big", std::string(FsrSmallFileWriters::kMaxItemBytes - 4096, 'b'));
                    for (size_t i = 1; i < writers->maxItems(); ++i)
                        job.file("small/f" + std::to_string(i), content(static_cast<int>(i)));
                    pipelineTid = FsrThreadId();
                    job.file("small/dropped", "the archived content");
                });
                while (pipelineTid.load() == 0) std::this_thread::yield();
                if (!FsrAwaitThreadAsleep(pipelineTid.load())) failed |= 4;
                writers->holdWriters(false);
                pipeline.join();
                Outcome out = job.finish();
                if (exits == 0) failed |= 8;  // the full disk did not end the job
                for (const std::string& l : out.lines)
                    if (l.find("<dest>/small/dropped ") == 0 && l.find("Not restored") == std::string::npos) {
                        std::fprintf(stderr, "reported: %s\n", l.c_str());
                        failed |= 16;
                    }
                if (FsrReadFile(job.at("small/dropped")) != "old") failed |= 32;
                ::umount2(small.c_str(), MNT_DETACH);
            }
            FsrSetProcessExitHook(previous);
            return failed;
        },
        &why);
    if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
    EXPECT_EQ(0, rc) << "2/3: set-up failed; 4: the pipeline thread never waited for room; 8: the job did not end at "
                        "the full disk; 16: the dropped item was reported restored; 32: its name lost what it held";
}

// The stream stalls while small files wait in the writers' queue for their names: they take
// their names and get their lines then, and the progress report that follows counts every one of
// them, not the first alone (a report is due once at the first record, and not again for long).
TEST(SmallFileWritersInAJob, ProgressWhileTheStreamStallsCountsEveryItemRecorded) {
    // Without writer threads every queued item is written at once and waits for its name.
    WriterJob job(0);
    job.s.sent();
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i) job.file("f" + std::to_string(i), content(i));
    job.s.streamStalls();
    uint64_t lastCount = 0;
    size_t reports = 0;
    for (const SentMessage& m : job.s.sent()) {
        if (m.type != FSR_MSG_PROGRESS_REPORT_5_9) continue;
        FSRProgressReport_5_9 rep;
        ASSERT_GE(m.record.size(), sizeof(rep));
        memcpy(&rep, m.record.data(), sizeof(rep));
        lastCount = rep.filesSucceeded + rep.filesSkipped + rep.filesFailed;
        ++reports;
    }
    EXPECT_GT(reports, 0u) << "no progress was reported while the stream stalled";
    EXPECT_EQ(static_cast<uint64_t>(kFiles), job.s.m_stats->getNumFilesSucceeded());
    EXPECT_EQ(static_cast<uint64_t>(kFiles), lastCount);
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(FsrReadFile(job.at("f" + std::to_string(i))), content(i)) << i;
}
