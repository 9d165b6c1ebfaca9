#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "FsrScratch.h"
#include "fileio/HbKeptFile.h"

namespace {

using State = HbKeptFile::State;

class KeptFileTest : public FsrScratchTest {
protected:
    std::string path(const std::string& name) const { return scratch.root() + "/" + name; }
    void write(const std::string& name, const std::string& text) { std::ofstream(path(name), std::ios::trunc) << text; }
};

TEST_F(KeptFileTest, ReadOnceThenKeptUntilItChanges) {
    write("f", "abc\n");
    HbKeptFile kept;
    ASSERT_EQ(kept.refresh(path("f"), false), State::Changed);
    EXPECT_EQ(kept.text(), "abc\n");
    EXPECT_EQ(kept.refresh(path("f"), false), State::Unchanged);
    // Same size, same inode, as soon as after the read as a test can make it.
    write("f", "xyz\n");
    EXPECT_EQ(kept.refresh(path("f"), false), State::Changed);
    EXPECT_EQ(kept.text(), "xyz\n");
    write("g", "other\n");
    ASSERT_EQ(::rename(path("g").c_str(), path("f").c_str()), 0);
    EXPECT_EQ(kept.refresh(path("f"), false), State::Changed);
    EXPECT_EQ(kept.text(), "other\n");
    EXPECT_EQ(kept.refresh(path("g"), false), State::Unreadable);  // another name: gone
    EXPECT_EQ(kept.text(), "");
    EXPECT_EQ(kept.refresh(path("f"), false), State::Changed);
    ASSERT_EQ(::unlink(path("f").c_str()), 0);
    EXPECT_EQ(kept.refresh(path("f"), false), State::Unreadable);
}

TEST_F(KeptFileTest, OnlyRegularFilesAreRead) {
    write("real", "text\n");
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // would block an open that waits
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    write("big", std::string(100, 'x'));
    struct Case {
        const char* name;
        bool noFollow;
        size_t maxBytes;
        State state;
    } cases[] = {
        {"link", false, 1 << 20, State::Changed},
        {"link", true, 1 << 20, State::Unreadable},
        {"fifo", false, 1 << 20, State::Unreadable},
        {"dir", false, 1 << 20, State::Unreadable},
        {"missing", false, 1 << 20, State::Unreadable},
        {"big", false, 99, State::Unreadable},
        {"big", false, 100, State::Changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.noFollow ? " (no follow)" : ""));
        HbKeptFile kept;
        EXPECT_EQ(kept.refresh(path(c.name), c.noFollow, c.maxBytes), c.state);
        if (c.state == State::Unreadable) {
            EXPECT_EQ(kept.text(), "");
        }
    }
}

// Look-ups of one batch share one look at the file; the first look-up after the batch, another
// thread's look-up, a reader that dropped what it kept and another name all look again.
TEST_F(KeptFileTest, LookUpBatchSharesOneLookAndChangesAreSeenAfterIt) {
    struct Case {
        const char* what;
        // Made inside the batch, after its first look and the change of the file; answers the
        // state a refresh then finds.
        std::function<State(HbKeptFile&)> inside;
        State state;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"the same thread looks again", [this](HbKeptFile& k) { return k.refresh(path("f"), false); }, State::Unchanged,
         "old\n"},
        {"a batch inside it ends",
         [this](HbKeptFile& k) {
             { HbLookBatch inner; }
             return k.refresh(path("f"), false);
         },
         State::Unchanged, "old\n"},
        {"another thread looks",
         [this](HbKeptFile& k) {
             State s = State::Unreadable;
             std::thread([&] { s = k.refresh(path("f"), false); }).join();
             return s;
         },
         State::Changed, "new text\n"},
        {"the reader dropped what it kept",
         [this](HbKeptFile& k) {
             k.forget();
             return k.refresh(path("f"), false);
         },
         State::Changed, "new text\n"},
        {"another name", [this](HbKeptFile& k) { return k.refresh(path("g"), false); }, State::Changed, "other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("f", "old\n");
        write("g", "other\n");
        HbKeptFile kept;
        {
            HbLookBatch batch;
            ASSERT_EQ(kept.refresh(path("f"), false), State::Changed);
            write("f", "new text\n");
            EXPECT_EQ(c.inside(kept), c.state);
            EXPECT_EQ(kept.text(), c.text);
        }
        // The first look-up after the batch sees the file as it is now.
        const State after = kept.refresh(path("f"), false);
        EXPECT_EQ(kept.text(), "new text\n");
        EXPECT_EQ(after, std::string(c.text) == "new text\n" ? State::Unchanged : State::Changed);
    }
}

}  // namespace
