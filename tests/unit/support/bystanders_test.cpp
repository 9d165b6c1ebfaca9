// The bystander check of the end-to-end suites reads no content outside the planted neighbour tree,
// so it must still catch every kind of change there through what it does read: each row makes one
// change to a bystander (putting back the modification time where it can) and expects a line for it;
// the job's own areas may change freely.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "E2eTools.h"
#include "FsrScratch.h"

namespace {

class Bystanders : public FsrScratchTest {
protected:
    std::string at(const std::string& rel) const { return scratch.root() + "/" + rel; }
    void plant() {
        ASSERT_TRUE(scratch.mkdirs("src") && scratch.mkdirs("own"));
        ASSERT_TRUE(scratch.writeFile("src/file.txt", "abcdef"));
        ASSERT_TRUE(scratch.writeFile("src/other.txt", "other"));
        ASSERT_TRUE(scratch.writeFile("own/theirs.txt", "x"));
        ASSERT_TRUE(E2ePlantNeighbour(at("neighbour")));
    }
    // Runs the change between the snapshot and the comparison.
    std::vector<std::string> changesAfter(const std::function<void()>& change) {
        E2eBystanders b;
        b.take(scratch.root(), {at("own")}, {at("neighbour")});
        change();
        return b.changes();
    }
};

// Writes the same number of bytes in place and puts the modification time back, as a careless
// writer of a bystander could: only the change time (or, in the neighbour, the digest) shows it.
void rewriteKeepingTime(const std::string& path, const std::string& text) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::pwrite(fd, text.data(), text.size(), 0));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, ::futimens(fd, times));
    ::close(fd);
}

TEST_F(Bystanders, EveryKindOfChangeOutsideTheJobsAreasIsSeen) {
    struct Row {
        const char* what;
        std::function<void(const std::string& root)> change;
    };
    const Row rows[] = {
        {"content rewritten, time put back",
         [](const std::string& r) { rewriteKeepingTime(r + "/src/file.txt", "ABCDEF"); }},
        {"neighbour content rewritten, time put back",
         [](const std::string& r) { rewriteKeepingTime(r + "/neighbour/notes.txt", "A neighbour's NOTES\n"); }},
        {"mode", [](const std::string& r) { ASSERT_EQ(0, ::chmod((r + "/src/file.txt").c_str(), 0600)); }},
        {"extended attribute",
         [](const std::string& r) { ASSERT_EQ(0, ::setxattr((r + "/src/file.txt").c_str(), "user.x", "1", 1, 0)); }},
        {"replaced by another file of the same size",
         [](const std::string& r) {
             std::FILE* f = std::fopen((r + "/src/new").c_str(), "w");
             std::fputs("abcdef", f);
             std::fclose(f);
             ASSERT_EQ(0, ::rename((r + "/src/new").c_str(), (r + "/src/file.txt").c_str()));
         }},
        {"removed", [](const std::string& r) { ASSERT_EQ(0, ::unlink((r + "/src/other.txt").c_str())); }},
        {"a link more",
         [](const std::string& r) { ASSERT_EQ(0, ::link((r + "/src/file.txt").c_str(), (r + "/own/extra").c_str())); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        plant();
        EXPECT_FALSE(changesAfter([&] { row.change(scratch.root()); }).empty());
        for (const char* rel : {"src", "own", "neighbour"}) ASSERT_TRUE(scratch.remove(rel));
    }
}

TEST_F(Bystanders, WhatTheJobDoesInItsOwnAreasIsNotAChange) {
    plant();
    EXPECT_EQ(std::vector<std::string>{}, changesAfter([&] {
                  ASSERT_TRUE(scratch.writeFile("own/theirs.txt", "rewritten"));
                  ASSERT_TRUE(scratch.mkdirs("own/new") && scratch.writeFile("own/new/file", "made"));
              }));
}

}  // namespace
