#include <gtest/gtest.h>

#include <fstream>
#include <string>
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

}  // namespace
