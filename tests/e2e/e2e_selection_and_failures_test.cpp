// Restores of chosen items, and jobs that cannot finish: stopped in the middle, a destination
// that fills up, damaged archive files. Whatever the job reports as restored is whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "E2eRestoreFixture.h"

namespace {

class Selection : public E2eRestore {};

TEST_F(Selection, OnlyTheSelectedItemsAreRestored) {
    makeTree("sample", "src");
    pack({at("src")});
    const std::vector<std::string> chosen = {"docs/readme.txt", "links/to-readme", "data/sparse.img",
                                             "names/new\nline"};
    std::vector<std::string> args{"--dest", at("out"), "--source", at("src") + ":2", "--sparse"};
    for (const auto& c : chosen) {
        args.push_back("--item");
        args.push_back(at("src/" + c));
    }
    ToolRun r = restore(args);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    std::vector<std::string> only;
    for (const auto& c : chosen) {
        only.push_back("--only");
        only.push_back(c);
    }
    // The chosen items are equal to their sources (their parents are made, not restored).
    ToolRun c = compare(at("src"), at("out/src"), only);
    EXPECT_EQ(0, c.status) << c.out << c.err;
    for (const char* other : {"docs/script.sh", "meta", "special", "links/dangling", "data/large.bin"})
        EXPECT_NE(0, ::access(at(std::string("out/src/") + other).c_str(), F_OK)) << other;
    size_t restored = 0;
    for (const auto& kv : lastResults()) restored += E2eRestoredStatus(kv.second);
    EXPECT_EQ(chosen.size(), restored);
}

class Failures : public E2eRestore {};

// Offset of the first record at or after `from` in an archive file (records: big-endian type and
// payload length, the 96-byte buffer header, the payload, after a 32-byte file header).
size_t recordAtOrAfter(const std::string& bytes, size_t from) {
    size_t off = 32;
    while (off + 8 <= bytes.size()) {
        if (off >= from) return off;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + off + 4;
        size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
        off += 8 + 96 + len;
    }
    return std::string::npos;
}

TEST_F(Failures, StopInTheMiddleReportsOnlyWholeItemsAsRestored) {
    makeTree("small", "src", {"--files", "15000", "--size", "1024"});
    pack({at("src")});
    pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"),
                                restoreArgs({"--dest", at("out"), "--source", at("src") + ":2"}), at("host.out"));
    ASSERT_GT(pid, 0);
    // Stop once the first folder is being filled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (E2eDirEntries(at("out/src/d0")) < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    const int status = E2eWait(pid, 300);
    const std::string out = E2eReadFile(at("host.out")) + E2eReadFile(at("host.out.err"));
    if (E2eDirEntries(at("out/src/d149")) >= 102) GTEST_SKIP() << "the job ended before the stop arrived";
    EXPECT_EQ(2, status) << out << lastLog();
    EXPECT_NE(std::string::npos, out.find("restore stopped")) << out;
    EXPECT_GT(expectRestoredFilesIntact(at("out/src"), at("src")), 0u) << out;
}

TEST_F(Failures, FullDestinationFailsTheJobAndKeepsWhatWasRestored) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    makeTree("small", "src", {"--files", "300", "--size", "16384"});  // about 5 MiB
    pack({at("src")});
    ASSERT_TRUE(mountTmpfs("full", "2m")) << "cannot mount a tmpfs";
    ToolRun r = restore({"--dest", at("full"), "--source", at("src") + ":2"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore failed")) << r.out;
    EXPECT_GT(expectRestoredFilesIntact(at("full/src"), at("src")), 0u) << r.out;
}

TEST_F(Failures, DamagedArchiveFilesEndTheJobWithoutFalseSuccesses) {
    makeTree("small", "src", {"--files", "400", "--size", "4096"});
    pack({at("src")});
    const std::string afile = at("store/afile_1.fsra");
    ASSERT_EQ(0, ::rename(afile.c_str(), at("pristine").c_str()));
    struct stat st;
    ASSERT_EQ(0, ::stat(at("pristine").c_str(), &st));
    struct Damage {
        const char* name;
        bool truncate;
    } damages[] = {{"a record's length made absurd in the middle", false}, {"cut off at half its length", true}};
    const std::string bytes = E2eReadFile(at("pristine"));
    const size_t victim = recordAtOrAfter(bytes, bytes.size() * 3 / 5);
    ASSERT_NE(std::string::npos, victim);
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        std::filesystem::copy_file(at("pristine"), afile, std::filesystem::copy_options::overwrite_existing);
        int fd = ::open(afile.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        if (d.truncate) {
            ASSERT_EQ(0, ftruncate(fd, st.st_size / 2));
        } else {
            const unsigned char huge[4] = {0x7f, 0xff, 0xff, 0xf0};
            ASSERT_EQ(4, pwrite(fd, huge, 4, off_t(victim + 4)));
        }
        ::close(fd);
        const std::string dest = at(std::string("out-") + (d.truncate ? "cut" : "junk"));
        ToolRun r = restore({"--dest", dest, "--source", at("src") + ":2"});
        // Partial success or failure, never success, never a crash or a hang.
        EXPECT_TRUE(r.status == 1 || r.status == 2) << E2E_EXPLAIN(r);
        EXPECT_GT(expectRestoredFilesIntact(dest + "/src", at("src")), 0u) << r.out;
    }
}

}  // namespace
