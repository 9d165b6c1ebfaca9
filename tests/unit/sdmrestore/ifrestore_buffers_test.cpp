// The index-free engine driven by buffer scripts through its own pipeline reader: interleaved
// archive files, stale and abandoned items, buffers of archive files never announced, ignored and
// unknown buffer types, and a read failure; checked on disk, in the result lines and the log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FsrMessages.h"
#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "RecorderFactory.h"
#include "RestoreKindsFixture.h"
#include "SessionProbe.h"
#include "StreamBuilder.h"
#include "events/CLogWriterInterface.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibResults.h"
#include "objects/clRestorePathSafety.h"

namespace {
// Id of the stream itself. The close record is written under it, while the items use the ids
// below, so one stream can carry several archive files at once.
constexpr uint32_t kStream = 50;
constexpr uint32_t kA = 7;
constexpr uint32_t kB = 9;
// Used for records that have neither an open record nor a header before them, so the engine has no
// item to tie them to.
constexpr uint32_t kNever = 13;

// Builds the 12-byte open record: three 32-bit words, most significant byte first. For kA the
// bytes are 0 0 0 2, 0 0 0 1, 0 0 0 7. Just the interleaving script sends it; the others start at
// a header, which is enough to begin an item.
void openAfile(StreamBuilder& s, uint32_t id) {
    unsigned char words[12] = {};
    words[3] = 2;  // fleet
    words[7] = 1;  // storage policy
    words[8] = static_cast<unsigned char>(id >> 24);
    words[9] = static_cast<unsigned char>(id >> 16);
    words[10] = static_cast<unsigned char>(id >> 8);
    words[11] = static_cast<unsigned char>(id);
    s.as(id).record(PL_FS_OPEN_AFILE, words, sizeof words);
}

// One job: logs, a store for the stream, a destination with the real object factory, the engine.
struct Bench {
    // Member order matters: the session holds a pointer to the factory inside kinds, so kinds must
    // be declared first. Members are destroyed in reverse, which ends the session before its
    // factory and both before the temporary trees.
    FsrTempTree logs;
    FsrTempTree store;
    RestoreKindsFixture kinds{0x20};
    IndexFreeSession session{&kinds.factory()};

    Bench() {
        CLogWriterInterface::setLogDirectory(logs.root());
        session.useStatistics(10);
        session.useInitData(10);
        // results() reads this same path back, so the two must stay in step.
        session.useRawResults(logs.root() + "/results");
    }
    // Being in the destructor, the reset also happens when a failed ASSERT leaves the test early,
    // and the next test does not inherit this log directory.
    ~Bench() { CLogWriterInterface::setLogDirectory(""); }

    // Adds the close record under the stream's own id, writes the stream to the store and has the
    // engine read it. False means that writing or reading failed, and then nothing is settled. It
    // changes the builder and uses the fixed id kStream, so a second stream for the same bench has
    // to be written and read by hand.
    bool run(StreamBuilder& s) {
        s.as(kStream).closeAfile();
        if (!s.writeTo(store.root()) || !session.readStream(store.root(), kStream)) return false;
        // The job's end, which puts in place the containers that waited for all of their extents.
        SessionProbe::settleContainersAtEnd(session, true);
        return true;
    }
    std::string dest(const std::string& name) const { return kinds.dest() + "/" + name; }
    // lstat looks at the name itself, so a symbolic link counts as present even when its target
    // does not exist.
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(dest(name).c_str(), &st) == 0;
    }
    // Result lines by name below the destination, with their status.
    std::map<std::string, int> results() {
        // The results file is closed before it is read, so call this after the last stream of the
        // test.
        session.closeRawResults();
        std::map<std::string, int> out;
        std::istringstream in(FsrReadFile(logs.root() + "/results"));
        std::string line;
        const std::string prefix = kinds.dest() + "/";
        while (std::getline(in, line)) {
            // The status is what follows the last blank, and the name ends at the first double
            // blank. Without a double blank, find gives npos and min falls back to the last blank.
            // A line "/dest/a1  DATA 3" would become "a1" with 3.
            size_t blank = line.rfind(' ');
            if (blank == std::string::npos) continue;
            // "<name>  <item type or reason> <status>"
            std::string name = line.substr(0, std::min(blank, line.find("  ")));
            // A name outside the destination keeps its full path, so an item put in the wrong
            // place shows up as an unexpected key.
            if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
            // A second line for the same name replaces the first, so the map holds the last status
            // written for a name.
            out[name] = std::stoi(line.substr(blank + 1));
        }
        return out;
    }
    std::string log() const { return FsrReadFile(logs.root() + "/hbcl.log"); }
};

// One row of the table. The disk checks cover just the names listed in files and absent, whereas
// results is compared as a whole map, so an unexpected item is noticed there.
struct Script {
    const char* what;
    std::function<void(StreamBuilder&)> build;
    std::map<std::string, std::string> files;  // restored files and their contents
    std::vector<std::string> absent;           // names that must not exist afterwards
    std::map<std::string, int> results;        // result lines expected, exactly
};

const int kOk = RESTORE_STATUS_SUCCEEDED;
const int kFailed = RESTORE_STATUS_FAILED;

// In these scripts as(id) picks the archive file for the records chained after it. Switching ids
// between a header and its end record is what interleaves the items.
std::vector<Script> scripts() {
    return {
        {"interleaved headers, data and ends of two archive files",
         [](StreamBuilder& s) {
             openAfile(s, kA);
             openAfile(s, kB);
             // a1 announces 5 bytes and gets them as 3 and 2, with b1's 4 bytes in between. Data
             // credited to the wrong item would spoil the contents of both files.
             s.as(kA).preHeader(0, 0, "").header(IndexFreeItemHeader("a1", S_IFREG | 0644, 5));
             s.as(kB).header(IndexFreeItemHeader("b1", S_IFREG | 0600, 4));
             s.as(kA).data("aaa");
             s.as(kB).data("bbbb");
             s.as(kA).data("AA");
             s.as(kB).eof();
             s.as(kA).eof();
             // b2 follows b1 in the same archive file, so the state left by a finished item must
             // be ready for the next one.
             s.as(kB).header(IndexFreeItemHeader("b2", S_IFREG | 0644, 2)).data("b2").eof();
         },
         {{"a1", "aaaAA"}, {"b1", "bbbb"}, {"b2", "b2"}},
         {},
         {{"a1", kOk}, {"b1", kOk}, {"b2", kOk}}},
        {"a stale item fails and its partial file goes; the other archive file goes on",
         [](StreamBuilder& s) {
             // a1 announces 10 bytes but gets 7 and no end record. The next header of kA makes it
             // stale, while b1 stays open across that moment and ends afterwards.
             s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 10)).data("partial");
             s.as(kB).header(IndexFreeItemHeader("b1", S_IFREG | 0644, 3)).data("bbb");
             s.as(kA).preHeader(0, 0, "").header(IndexFreeItemHeader("a2", S_IFREG | 0644, 6)).data("second").eof();
             s.as(kB).eof();
         },
         {{"a2", "second"}, {"b1", "bbb"}},
         {"a1"},
         {{"a1", kFailed}, {"a2", kOk}, {"b1", kOk}}},
        {"a stale header without pre-header fails the item too",
         [](StreamBuilder& s) {
             // Here the header alone has to reveal that a1 was abandoned, since no pre-header
             // announces the next item.
             s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 10)).data("partial");
             s.as(kA).header(IndexFreeItemHeader("a2", S_IFREG | 0644, 3)).data("new").eof();
         },
         {{"a2", "new"}},
         {"a1"},
         {{"a1", kFailed}, {"a2", kOk}}},
        {"a stale directory fails but is never removed",
         [](StreamBuilder& s) {
             // The directory gets no end record before f's header, which makes it stale. Its
             // result line names it with a trailing slash, hence the expected key "d/".
             s.as(kA).header(IndexFreeItemHeader("d", S_IFDIR | 0755));
             s.as(kA).header(IndexFreeItemHeader("f", S_IFREG | 0644, 1)).data("f").eof();
         },
         {{"f", "f"}},
         {},
         {{"d/", kFailed}, {"f", kOk}}},
        {"a hard-link carrier interleaved with another archive file's items",
         [](StreamBuilder& s) {
             // A carrier brings the data of a hard-linked file under a special name; the real
             // names follow in optional headers. The script expects the content under both names
             // and no result line for the carrier's own name.
             RKFileHeader carrier = IndexFreeItemHeader("x", S_IFREG | 0644, 10);
             std::strcpy(carrier.h_filename, "/__HBHardLink@-@-Files__/1.2");
             // The name size counts the terminating null: 28 characters give 29. It is recomputed
             // because the header was built for the shorter name "x".
             carrier.h_namesize = static_cast<uint32_t>(std::strlen(carrier.h_filename) + 1);
             // The link count matches the two optional headers that follow.
             carrier.h_nlink = 2;
             s.as(kA).header(carrier).optHeader2("/src/h1").optHeader2("/src/h2");
             // b1's header falls between the carrier's names and its data, so the names must stay
             // with kA's item and not pass to the item opened last.
             s.as(kB).header(IndexFreeItemHeader("b1", S_IFREG | 0644, 3));
             s.as(kA).data("hardlinked");
             s.as(kB).data("bbb");
             s.as(kA).eof();
             s.as(kB).eof();
         },
         {{"h1", "hardlinked"}, {"h2", "hardlinked"}, {"b1", "bbb"}},
         {},
         {{"h1", kOk}, {"h2", kOk}, {"b1", kOk}}},
        {"an extent item between items of another archive file",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 2)).data("a1").eof();
             // The extent item opens in kA after a1 has ended, and b1 arrives whole up to its end
             // record before the extent's 3 bytes do.
             s.as(kA).header(IndexFreeItemHeader("ext", S_IFREG | 0644, 3, RKF_EXTENT));
             s.as(kB).header(IndexFreeItemHeader("b1", S_IFREG | 0644, 2)).data("b1");
             s.as(kA).data("xyz").eof();
             s.as(kB).eof();
         },
         {{"a1", "a1"}, {"b1", "b1"}, {"ext", "xyz"}},
         {},
         {{"a1", kOk}, {"b1", kOk}, {"ext", kOk}}},
        {"buffers of an archive file never announced change nothing",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 3)).data("abc");
             // Sent while a1 is open. If these were credited to the open item, the data and the
             // hole would change its content and the end record would close it too early.
             s.as(kNever).data("intruder").hole(4096).record(PL_FS_OPT_HDR, "x").eof();
             s.as(kA).eof();
         },
         {{"a1", "abc"}},
         {},
         {{"a1", kOk}}},
        {"ignored, short and unknown buffer types leave the items whole",
         [](StreamBuilder& s) {
             s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 4)).data("ab");
             // These records come between "ab" and "cd", so the expected "abcd" shows that no
             // payload was taken as file data and that none of them ended the item.
             for (uint32_t t : {0x122u, 0x13au, 0x148u, 0x14au, 0x11au, 0x151u, 0x86u, 0x10au, 0x8du})
                 s.as(kA).record(t, "payload");
             s.as(kA).record(PL_FS_RESTORE_HEAD_NAME, "head-without-terminator");
             s.as(kB).record(PL_FS_OPEN_AFILE, "short");  // fewer than 12 bytes
             // Apart from a1's, this is the one header in the script, and it is just 100 bytes of
             // "x". The expected results hold a failed line with an empty name beside a1's, so a
             // header that cannot be used is still reported.
             s.as(kB).record(PL_FS_HDR, std::string(100, 'x')).eof();
             s.as(kA).data("cd").eof();
         },
         {{"a1", "abcd"}},
         {},
         {{"a1", kOk}, {"", RESTORE_STATUS_FAILED}}},
    };
}
}  // namespace

TEST(IndexFreeBuffers, ScriptsRestoreEachArchiveFileOnItsOwn) {
    for (const Script& sc : scripts()) {
        SCOPED_TRACE(sc.what);
        // A new bench for each script keeps states, files and result lines of one script out of
        // the next.
        Bench b;
        StreamBuilder s(kStream);
        sc.build(s);
        // ASSERT leaves the whole test, since the later checks mean nothing if the stream was not
        // read. The EXPECT checks below let the remaining scripts run.
        ASSERT_TRUE(b.run(s));
        for (const auto& f : sc.files) EXPECT_EQ(FsrReadFile(b.dest(f.first)), f.second) << f.first;
        for (const auto& name : sc.absent) EXPECT_FALSE(b.exists(name)) << name << " should be gone";
        EXPECT_EQ(b.results(), sc.results);
        // Failed items do not make the job fatal, even in the scripts that expect failures.
        EXPECT_EQ(b.session.isFatal(), 0);
        EXPECT_FALSE(b.session.pipelineAlive());
    }
}

TEST(IndexFreeBuffers, UnknownTypesAreLoggedAndIgnoredTypesAreNot) {
    Bench b;
    StreamBuilder s(kStream);
    s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 1));
    // Three of these types must be logged as unknown: 0x151, 0x86 and 0x10a. The log prints them
    // in hexadecimal without a prefix, as "[151]". The other three are known but not used here.
    for (uint32_t t : {0x151u, 0x86u, 0x10au, 0x14au, 0x122u, 0x148u}) s.as(kA).record(t, "payload");
    s.as(kA).record(PL_FS_RESTORE_HEAD_NAME, "head-without-terminator");
    s.as(kA).data("z").eof();
    ASSERT_TRUE(b.run(s));
    const std::string log = b.log();
    for (const char* type : {"[151]", "[86]", "[10a]"})
        EXPECT_NE(log.find(std::string("Unknown buffer type ") + type), std::string::npos) << type;
    EXPECT_EQ(log.find("Unknown buffer type [14a]"), std::string::npos);
    EXPECT_NE(log.find("WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix."), std::string::npos);
    EXPECT_NE(log.find("WARNING:  Ignoring PL_FS_OPT_HDR_HLS buffer as not relevant on Unix."), std::string::npos);
    // The newline in the expected text fixes where the name ends: the record carries 23 characters
    // and no terminator, and anything read past them would break the match.
    EXPECT_NE(log.find("Restore Head Name = head-without-terminator\n"), std::string::npos);
    EXPECT_EQ(FsrReadFile(b.dest("a1")), "z");
}

TEST(IndexFreeBuffers, ResourceConsumerIdGoesToTheJobOnceAndStatesOutliveTheThread) {
    Bench b;
    StreamBuilder s(kStream);
    s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 1)).data("1").eof();
    // a2 gets no end record, so it is still open when the stream closes.
    s.as(kA).header(IndexFreeItemHeader("a2", S_IFREG | 0644, 1)).data("2");
    ASSERT_TRUE(b.run(s));
    const std::string log = b.log();
    const std::string line = "Got rcid from the hbarchive as [";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching again from one past the first match proves that the line was logged once, although
    // two items were read.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
    // The open item waits in its archive file's state for the next chunk of the stream.
    ASSERT_NE(b.session.state(kA), nullptr);
    EXPECT_TRUE(b.session.state(kA)->isOpen);
    // The second stream has its own id, 51, but its data still comes under kA, which is how the
    // engine finds the open item. run() cannot be used here because it closes and reads kStream.
    StreamBuilder next(kStream + 1);
    next.as(kA).data("2").eof();
    next.as(kStream + 1).closeAfile();
    ASSERT_TRUE(next.writeTo(b.store.root()));
    ASSERT_TRUE(b.session.readStream(b.store.root(), kStream + 1));
    // a2's header announced 1 byte and each stream brought one. The expected "22" shows that the
    // second chunk was appended to the first.
    EXPECT_EQ(FsrReadFile(b.dest("a2")), "22");
    EXPECT_EQ(b.results(), (std::map<std::string, int>{{"a1", kOk}, {"a2", kOk}}));
}

TEST(IndexFreeBuffers, ReadFailureStopsTheJobAndTellsTheController) {
    Bench b;
    EXPECT_EQ(b.session.readWithoutArchive(), 0u);
    EXPECT_EQ(b.session.isFatal(), 1);
    // rfind with position 0 matches at the very start, so this checks that the text begins with
    // the sentence and leaves the rest open.
    EXPECT_EQ(b.session.getFailureText().rfind("Restore: Failed to get messages from the datamover.", 0), 0u);
    bool fatalSent = false;
    // The fatal message may stand anywhere among those sent, so the loop gathers over the whole
    // list.
    for (const SentMessage& m : b.session.sent()) fatalSent |= m.type == FSR_MSG_FATAL_ERROR;
    EXPECT_TRUE(fatalSent);
    EXPECT_FALSE(b.session.pipelineAlive());
    EXPECT_NE(b.log().find("Exiting the thread..."), std::string::npos);
}

namespace {
// A factory that declines to prepare the pipeline thread and counts the thread's end.
class DecliningFactory : public RecorderFactory {
public:
    // False makes the engine leave the thread before it reads a record.
    bool initializeThread() override { return false; }
    void terminateThread() override { ++ended; }
    int ended = 0;
};
}  // namespace

TEST(IndexFreeBuffers, DeclinedThreadStartStillRunsTheExitSteps) {
    FsrTempTree logs, store;
    CLogWriterInterface::setLogDirectory(logs.root());
    DecliningFactory f;
    IndexFreeSession s(&f);
    StreamBuilder b(kStream);
    b.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 1)).data("1").eof();
    b.as(kStream).closeAfile();
    ASSERT_TRUE(b.writeTo(store.root()));
    // The call succeeds although no item was restored: its result does not tell whether the thread
    // got to work, which is why the checks below look at the factory and the log.
    ASSERT_TRUE(s.readStream(store.root(), kStream));
    EXPECT_TRUE(f.calls.empty());  // nothing was read
    // The thread's end is reported once even though its start was declined, so a factory must cope
    // with an end that follows a failed start.
    EXPECT_EQ(f.ended, 1);
    EXPECT_FALSE(s.pipelineAlive());
    EXPECT_NE(FsrReadFile(logs.root() + "/hbcl.log").find("Thread initialization failed. Exiting..."),
              std::string::npos);
    CLogWriterInterface::setLogDirectory("");
}

// Abandoning an item never removes what was at its name before the job, whatever its kind and
// in any job: a regular file is planted where each item goes (its objects here make nothing).
TEST(IndexFreeBuffers, AbandonedItemsNeverRemoveWhatWasAtTheirNames) {
    struct Case {
        const char* what;
        uint64_t mode;
        bool validateOnly;
    };
    const Case cases[] = {
        {"regular file", S_IFREG | 0644, false}, {"regular file, validate only", S_IFREG | 0644, true},
        {"directory", S_IFDIR | 0755, false},    {"symbolic link", S_IFLNK | 0777, false},
        {"socket", S_IFSOCK | 0644, false},      {"character device", S_IFCHR | 0644, false},
        {"block device", S_IFBLK | 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree dest, store, logs;
        CLogWriterInterface::setLogDirectory(logs.root());
        // The path guard is one shared instance, so every case begins its own job here and ends it
        // before the next case sets a new destination.
        FsrRestorePathGuard::instance().beginJob(dest.root());
        RecorderFactory f(0x20);
        f.prefix = dest.root();
        f.setValidateOnly(c.validateOnly);
        ASSERT_EQ(0, mkdir((dest.root() + "/src").c_str(), 0755));
        const std::string planted = dest.root() + "/src/item";
        // The planted text is 7 bytes long, the size the item's header announces, so the older
        // file cannot be told from the item's own output by its size.
        std::ofstream(planted) << "partial";
        IndexFreeSession s(&f);
        StreamBuilder b(kStream);
        b.as(kA).header(StreamBuilder::fileHeader("/src/item", c.mode, 7));
        // This second header in the same archive file, with no end record before it, is what
        // abandons the first item.
        b.as(kA).header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 0)).eof();
        b.as(kStream).closeAfile();
        ASSERT_TRUE(b.writeTo(store.root()));
        ASSERT_TRUE(s.readStream(store.root(), kStream));
        EXPECT_EQ(FsrReadFile(planted), "partial");
        FsrRestorePathGuard::instance().endJob();
        CLogWriterInterface::setLogDirectory("");
    }
}

// The pre-header of an abandoned item does not carry over to the next item of its archive file,
// while another archive file's pre-header stays with its own item.
TEST(IndexFreeBuffers, StalePreHeaderGoesWithItsItem) {
    FsrTempTree store, logs;
    CLogWriterInterface::setLogDirectory(logs.root());
    RecorderFactory f(0x20);
    IndexFreeSession s(&f);
    StreamBuilder b(kStream);
    b.as(kA).preHeader(FSR_PREHDR_VERSION_VALID, 7, "").header(StreamBuilder::fileHeader("/a1", S_IFREG | 0644, 5));
    // kB's pre-header waits here while kA abandons one item and starts another, and it must still
    // be there when b1's header comes.
    b.as(kB).preHeader(FSR_PREHDR_VERSION_VALID, 9, "");
    b.as(kA).header(StreamBuilder::fileHeader("/a2", S_IFREG | 0644, 0)).eof();
    b.as(kB).header(StreamBuilder::fileHeader("/b1", S_IFREG | 0644, 0)).eof();
    b.as(kStream).closeAfile();
    ASSERT_TRUE(b.writeTo(store.root()));
    ASSERT_TRUE(s.readStream(store.root(), kStream));
    // Versions in the order the items were started: a1 has 7 from its pre-header, a2 has none and
    // gets 0 instead of a1's 7, and b1 has the 9 that was kept for it.
    EXPECT_EQ(f.versions, (std::vector<unsigned long>{7, 0, 9}));
    CLogWriterInterface::setLogDirectory("");
}

// An item keeps all of its own state while items of another archive file end in between: the
// further names of a hard-linked symbolic link wait for that link's own close (never another
// item's), and a skipped item's result keeps the cause it was given.
TEST(IndexFreeBuffers, AnItemKeepsItsOwnStateWhileAnotherArchiveFileEndsItems) {
    Bench b;
    StreamBuilder s(kStream);
    // The carrier is a symbolic link this time, and its 6 bytes of data are the link's target, the
    // text "target".
    RKFileHeader carrier = IndexFreeItemHeader("x", S_IFLNK | 0777, 6);
    std::strcpy(carrier.h_filename, "/__HBHardLink@-@-Files__/3.4");
    carrier.h_namesize = static_cast<uint32_t>(std::strlen(carrier.h_filename) + 1);
    carrier.h_nlink = 2;
    s.as(kA).header(carrier).optHeader2("/src/l1").optHeader2("/src/l2");
    // b1 ends while l2 still waits for its link. If waiting names were served at whichever item
    // closes next, l2 would become a name of b1.
    s.as(kB).header(IndexFreeItemHeader("b1", S_IFREG | 0644, 3)).data("bbb").eof();
    // The socket is skipped at its header, but its end record comes after the link's, so the cause
    // of the skip has to survive another item's close.
    s.as(kB).header(IndexFreeItemHeader("sock", S_IFSOCK | 0644));  // skipped by the settings
    s.as(kA).data("target").eof();
    s.as(kB).eof();
    ASSERT_TRUE(b.run(s));
    EXPECT_EQ(b.results(),
              (std::map<std::string, int>{{"l1", kOk}, {"l2", kOk}, {"b1", kOk}, {"sock", RESTORE_STATUS_SKIPPED}}));
    // results() above has already closed this file, so its lines can be read here in full.
    const std::string lines = FsrReadFile(b.logs.root() + "/results");
    const size_t sock = lines.find(b.dest("sock"));
    // The search starts at the socket's own line. If that line were missing, sock would be npos
    // and the search would fail as well.
    EXPECT_NE(lines.find("Sockets are skipped by the settings", sock), std::string::npos) << lines;
    struct stat l1, l2, b1;
    ASSERT_EQ(lstat(b.dest("l1").c_str(), &l1), 0);
    ASSERT_EQ(lstat(b.dest("l2").c_str(), &l2), 0);
    ASSERT_EQ(lstat(b.dest("b1").c_str(), &b1), 0);
    EXPECT_TRUE(S_ISLNK(l1.st_mode));
    // Two names with the same inode are hard links to one object, here the symbolic link itself,
    // because lstat does not follow it.
    EXPECT_EQ(l1.st_ino, l2.st_ino) << "the further name is not a name of the link";
    // A count of 1 proves that no further name was attached to b1.
    EXPECT_EQ(b1.st_nlink, 1u);
    EXPECT_EQ(FsrReadFile(b.dest("b1")), "bbb");
}

namespace {
// The buffers the session's own handlers serve about an item (extents, extent data, parameters,
// padding, item metadata), each noting whose item it finds in the session: the archive file of the
// buffer and the destination of the object it finds ("none": no object).
class SeenItemEngine : public IndexFreeSession {
public:
    using IndexFreeSession::IndexFreeSession;
    std::vector<std::string> seen;
    std::string dest;

    // The overrides record what they find and do not call the base handlers, so these buffers
    // cannot change the restored files.
    void OnBufferPlFsExtents(void* buf, int) override { note("extents", buf); }
    void OnBufferPlFsExtentData(void* buf, int) override { note("extent data", buf); }
    void OnBufferPlSdmParameters(void* buf, int) override { note("parameters", buf); }
    void OnBufferPlSdmPadding(void* buf, int) override { note("padding", buf); }
    void OnBufferPlFSSystemStateItemMetadataHdr(void* buf, int) override { note("item metadata", buf); }

private:
    // Adds one line built from the buffer's archive file id and the session's current object. With
    // b1 current, an extents buffer of archive file 9 gives "extents of 9: /b1". The destination
    // is cut off so that the text does not depend on the temporary folder.
    void note(const char* what, void* buf) {
        std::string found = _ro ? _ro->getTranslatedPathname() : "none";
        if (found.compare(0, dest.size(), dest) == 0) found.erase(0, dest.size());
        seen.push_back(std::string(what) + " of " + std::to_string(PipelineBufferArchiveFileId(buf)) + ": " + found);
    }
};
}  // namespace

// Interleaved archive files: a buffer about an item is served with its own archive file's item in
// the session, never with another's or with none while its own is open; one of an archive file
// with no item yet is not served at all; and the items on either side come out whole.
TEST(IndexFreeBuffers, BuffersAboutAnItemAreServedWithTheirOwnArchiveFilesItem) {
    FsrTempTree logs;
    CLogWriterInterface::setLogDirectory(logs.root());
    RestoreKindsFixture kinds(0x20);
    SeenItemEngine session(&kinds.factory());
    // Must be set before the records are dispatched, because note() uses it to shorten the paths.
    session.dest = kinds.dest();
    session.useStatistics(10);
    session.useInitData(10);
    StreamBuilder s(kStream);
    s.as(kA).header(IndexFreeItemHeader("a1", S_IFREG | 0644, 6)).data("aaa");
    s.as(kB).record(PL_FS_EXTENTS, "before b's first header");
    s.as(kB).header(IndexFreeItemHeader("b1", S_IFREG | 0644, 3));
    s.as(kB).record(PL_FS_EXTENTS, "b");
    // From here to the item metadata record, each buffer belongs to the other archive file than
    // the one before it, so the session has to change its current item every time.
    s.as(kA).record(PL_FS_EXTENT_DATA, "a");
    s.as(kB).record(PL_SDM_PARAMERTERS, "b");
    s.as(kA).record(PL_SDM_PADDING, "a");
    s.as(kB).record(PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR, "b");
    s.as(kNever).record(PL_SDM_PARAMERTERS, "never announced");
    s.as(kB).data("bbb").eof();
    // Unlike the extents sent before b's first header, this buffer is served: kB has had an item
    // by now, but none is open, so the handler finds no object.
    s.as(kB).record(PL_FS_EXTENT_DATA, "after b's item ended");
    s.as(kA).data("AAA").eof();
    // The records go straight from the builder to the engine, without a store file or a close
    // record.
    session.dispatchRecords(s.bytes());
    const std::string a = std::to_string(kA);
    const std::string b = std::to_string(kB);
    // Eight such buffers were sent and six are expected. The one before b's first header and the
    // one of kNever never reach a handler.
    EXPECT_EQ(session.seen, (std::vector<std::string>{
                                "extents of " + b + ": /b1",
                                "extent data of " + a + ": /a1",
                                "parameters of " + b + ": /b1",
                                "padding of " + a + ": /a1",
                                "item metadata of " + b + ": /b1",
                                "extent data of " + b + ": none",
                            }));
    EXPECT_EQ(FsrReadFile(kinds.destPath("a1")), "aaaAAA");
    EXPECT_EQ(FsrReadFile(kinds.destPath("b1")), "bbb");
    CLogWriterInterface::setLogDirectory("");
}
