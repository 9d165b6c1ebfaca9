// macOS file items through the buffer handlers and the real factory: the data file and its
// AppleDouble companion ("._NAME") are one item: written apart from their names and put in place
// together only when the item is whole and the job's overwrite rules let the pair go; a skipped or
// failed item leaves both names as they were. With and without small-file writers.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrScratch.h"
#include "RealFactoryIntake.h"
#include "StreamBuilder.h"
#include "fileio/HbUtf8Calls.h"
#include "job/FsrJobFiles.h"

namespace {

const unsigned kWriterCounts[] = {0, 3};
const time_t kOld = 1000000000;  // before the archived times

size_t stagedNamesIn(const std::string& dir) {
    size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name).find(".fsr-staged") != std::string::npos) ++n;
    ::closedir(d);
    return n;
}

// What a name holds: content, mode and owner.
struct Held {
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    bool operator==(const Held& o) const { return content == o.content && mode == o.mode && uid == o.uid; }
};
Held heldAt(const std::string& path) {
    Held h;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return h;
    h.content = FsrReadFile(path);
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    return h;
}
void PrintTo(const Held& h, std::ostream* os) {
    *os << "[" << h.content.size() << " bytes, mode " << std::oct << h.mode << std::dec << ", uid " << h.uid << "]";
}

class MacFile : public RealFactoryIntake {
protected:
    void SetUp() override {
        // The stream: 600 bytes of data fork, 308 of resource fork, the 92-byte attribute block.
        stream = std::string(600, 'd') + std::string(308, 'R') + std::string(60, 'e') + std::string(32, 'F');
    }
    void TearDown() override {
        if (writersOn) s.stopSmallFileWriters();
        writersOn = false;
        RealFactoryIntake::TearDown();
        settings.reset();
    }
    // Starts the job with these option bits; `never` makes it a job that overwrites nothing.
    void startJob(unsigned long options, bool never, unsigned writers) {
        if (never) {
            settings.reset(new ScopedSettings("[Job]\ndJobFilesDir=" + jobs.root() + "\n"));
            std::ofstream(FsrTaskFilePath(77)) << "option 0x67d7f74f false\n";
        }
        start(options);
        if (never) k->factory().InitializeJobOptions(77);
        ASSERT_EQ(k->factory().getDoNotOverwriteOption(), never);
        if (writers) s.startSmallFileWriters();
        writersOn = writers != 0;
    }
    RKFileHeader macHeader(const std::string& name) {
        RKFileHeader h = header(name);
        h.h_hfsflags[0] = 0x2;
        h.h_offset = 600;
        h.h_size = stream.size();
        h.h_uid = 4321;
        h.h_gid = 4321;
        return h;
    }
    // Plants a file at a destination name (with an old modification time when old is set).
    void plant(const std::string& name, const std::string& content, bool old) {
        ASSERT_TRUE(k->tree().writeFile(k->destRelative(name), content, 0600));
        if (old) {
            struct utimbuf t = {kOld, kOld};
            ASSERT_EQ(0, ::utime(k->destPath(name).c_str(), &t));
        }
    }
    std::string stream;
    bool writersOn = false;
    FsrTempTree jobs;
    std::unique_ptr<ScopedSettings> settings;
};

// A skipped item touches neither its name nor its companion's: the job that overwrites nothing,
// and the default rule with newer files at both names.
// A header whose data-fork length exceeds the item's size (up to 2^64 - 1) sizes no copy beyond
// the item's data: the job neither crashes nor reads outside the buffer it was given, and the
// item is restored from the data that came, its data fork taking all of it.
TEST_F(MacFile, ADataForkLongerThanTheItemIsBoundByTheItemsSize) {
    const uint64_t lengths[] = {uint64_t(1) << 63, (uint64_t(1) << 63) + 5, ~uint64_t(0) - 4095, ~uint64_t(0),
                                uint64_t(1) << 40};
    for (uint64_t length : lengths) {
        SCOPED_TRACE(length);
        startJob(0, false, 0);
        RKFileHeader h = macHeader("doc");
        h.h_offset = length;
        h.h_size = 2;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
        s.route(PL_DATA, std::string("ab"));
        s.route(PL_FS_EOF, std::string());
        EXPECT_EQ(FsrReadFile(k->destPath("doc")), "ab");
        TearDown();
    }
}

TEST_F(MacFile, ASkippedItemLeavesItsCompanionAsItWas) {
    for (unsigned writers : kWriterCounts) {
        for (bool never : {true, false}) {
            SCOPED_TRACE(std::string(never ? "never" : "newer") + (writers ? " with writers" : " without writers"));
            startJob(0, never, writers);
            plant("doc", "their document", false);
            plant("._doc", "their companion", false);
            const Held doc = heldAt(k->destPath("doc")), companion = heldAt(k->destPath("._doc"));
            s.route(PL_FS_HDR, BufferOf(HeaderPayload(macHeader("doc"))));
            s.route(PL_DATA, stream);
            s.route(PL_FS_EOF, std::string());
            if (writers) s.stopSmallFileWriters();
            writersOn = false;
            EXPECT_EQ(heldAt(k->destPath("doc")), doc);
            EXPECT_EQ(heldAt(k->destPath("._doc")), companion);
            EXPECT_EQ(stagedNamesIn(k->dest()), 0u);
            TearDown();
        }
    }
}

// The data file and its companion are one item, judged once: both are replaced where the rules
// let the pair go (an older pair, or any pair under "always"), and neither where they keep one of
// the two (a newer file or a newer companion under the default rule, a companion there under a job
// that overwrites nothing); the result says which.
TEST_F(MacFile, TheFileAndItsCompanionAreReplacedTogetherOrNotAtAll) {
    struct Case {
        const char* what;
        unsigned long options;
        bool never;
        int docOld;        // the file at the item's name: -1 none, 0 newer, 1 older than the archived item
        int companionOld;  // the same for the companion
        bool replaced;
    } cases[] = {
        {"older pair, default rule", 0, false, 1, 1, true},
        {"older file, newer companion, default rule", 0, false, 1, 0, false},
        {"newer file, older companion, default rule", 0, false, 0, 1, false},
        {"new file, older companion, default rule", 0, false, -1, 1, true},
        {"no file, a companion there, overwrite nothing", 0, true, -1, 1, false},
        {"newer pair, overwrite", FSR_OPT_OVERWRITE, false, 0, 0, true},
    };
    for (unsigned writers : kWriterCounts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (writers ? " with writers" : " without writers"));
            startJob(c.options, c.never, writers);
            if (c.docOld >= 0) plant("doc", "their document", c.docOld == 1);
            plant("._doc", "their companion", c.companionOld == 1);
            const Held doc = heldAt(k->destPath("doc")), companion = heldAt(k->destPath("._doc"));
            s.route(PL_FS_HDR, BufferOf(HeaderPayload(macHeader("doc"))));
            s.route(PL_DATA, stream);
            s.route(PL_FS_EOF, std::string());
            if (writers) s.stopSmallFileWriters();
            writersOn = false;
            if (c.replaced) {
                EXPECT_EQ(FsrReadFile(k->destPath("doc")), std::string(600, 'd'));
                EXPECT_EQ(FsrReadFile(k->destPath("._doc")).size(), 462u);
            } else {
                EXPECT_EQ(heldAt(k->destPath("doc")), doc);
                EXPECT_EQ(heldAt(k->destPath("._doc")), companion);
            }
            EXPECT_EQ(succeeded(), c.replaced ? 1u : 0u);
            EXPECT_EQ(s.m_stats->getNumFilesSkipped(), c.replaced ? 0u : 1u);
            EXPECT_EQ(failed(), 0u);
            EXPECT_EQ(stagedNamesIn(k->dest()), 0u);
            TearDown();
        }
    }
}

// A pair that cannot be put in place whole leaves both names as they were: the companion's data
// not confirmed, its name not taken (the rename fails, or a folder came to it), or the file not
// taking its name after the companion took its own (the companion is taken back and the user's
// returns).
TEST_F(MacFile, APairThatCannotBePlacedWholeLeavesBothNamesAsTheyWere) {
    struct Case {
        const char* what;
        const char* injected;  // the call that fails once at the close, or null
        const char* folderAt;  // a folder takes this name while the item is written, or null
    } cases[] = {
        {"the companion's close fails", "close_utf", nullptr},
        {"the companion cannot take its name", "rename_utf", nullptr},
        {"a folder came to the companion's name", nullptr, "._doc"},
        {"the file cannot take its name", nullptr, "doc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startJob(FSR_OPT_OVERWRITE, false, 0);
        plant("doc", "their document", true);
        plant("._doc", "their companion", true);
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(macHeader("doc"))));
        s.route(PL_DATA, stream);
        if (c.folderAt) {
            ASSERT_EQ(0, ::unlink(k->destPath(c.folderAt).c_str()));
            ASSERT_EQ(0, ::mkdir(k->destPath(c.folderAt).c_str(), 0700));
        }
        const Held doc = heldAt(k->destPath("doc")), companion = heldAt(k->destPath("._doc"));
        if (c.injected) HbUtf8InjectFailure(c.injected, EIO, 1);
        s.route(PL_FS_EOF, std::string());
        HbUtf8ClearInjectedFailures();
        for (const char* name : {"doc", "._doc"})
            EXPECT_TRUE(
                FsrHasKind(k->destPath(name), c.folderAt && std::string(c.folderAt) == name ? S_IFDIR : S_IFREG));
        EXPECT_EQ(heldAt(k->destPath("doc")), doc);
        EXPECT_EQ(heldAt(k->destPath("._doc")), companion);
        EXPECT_EQ(failed(), 1u);
        EXPECT_EQ(succeeded(), 0u);
        EXPECT_EQ(stagedNamesIn(k->dest()), 0u);
        TearDown();
    }
}

// An item that fails while its data arrives leaves the file at its name and its companion as
// they were, a macOS item as well as a plain one.
TEST_F(MacFile, AnItemThatFailsMidDataKeepsTheFilesAtItsNames) {
    for (unsigned writers : kWriterCounts) {
        for (bool mac : {true, false}) {
            SCOPED_TRACE(std::string(mac ? "macOS item" : "plain item") +
                         (writers ? " with writers" : " without writers"));
            startJob(FSR_OPT_OVERWRITE, false, writers);
            plant("doc", "another user's document", false);
            plant("._doc", "their companion", false);
            const Held doc = heldAt(k->destPath("doc")), companion = heldAt(k->destPath("._doc"));
            RKFileHeader h = mac ? macHeader("doc") : header("doc");
            if (!mac) h.h_size = stream.size();
            s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
            s.route(PL_DATA, stream.substr(0, 700));
            s.route(PL_FS_BAD_FILE, std::string());
            if (writers) s.stopSmallFileWriters();
            writersOn = false;
            EXPECT_EQ(heldAt(k->destPath("doc")), doc);
            EXPECT_EQ(heldAt(k->destPath("._doc")), companion);
            EXPECT_EQ(stagedNamesIn(k->dest()), 0u);
            TearDown();
        }
    }
}

}  // namespace
