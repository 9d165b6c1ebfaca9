// Restores of chosen items, and jobs that cannot finish: stopped in the middle, a destination
// that fills up, damaged archive files. Whatever the job reports as restored is whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// Offset of the first record at or after `from` in an archive file the archive writer made
// (version 2 records: big-endian type, payload length and checksum, the 96-byte buffer header,
// the payload, after a 32-byte file header).
size_t recordAtOrAfter(const std::string& bytes, size_t from) {
    size_t off = 32;
    while (off + 8 <= bytes.size()) {
        if (off >= from) return off;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + off + 4;
        size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
        off += 12 + 96 + len;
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
    const auto started = std::chrono::steady_clock::now();
    ToolRun r = restore({"--dest", at("full"), "--source", at("src") + ":2"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore failed")) << r.out;
    EXPECT_GT(expectRestoredFilesIntact(at("full/src"), at("src")), 0u) << r.out;
    // The item that met the full disk is counted failed and says why; the items never reached
    // are told; the job ends without idling.
    EXPECT_NE(std::string::npos, r.out.find(" 1 failed")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The destination file system is full.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("not reached: ")) << r.out;
    EXPECT_LT(seconds, 9.0) << r.out;
}

TEST_F(Failures, SummaryCountsEveryItemAndSaysWhyItemsWereNotRestored) {
    makeTree("sample", "src");
    ToolRun p = E2eRun("fsr-pack", {"--store", at("store"), at("src")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    unsigned archiveId = 0;
    unsigned long long packed = 0;
    ASSERT_EQ(2, sscanf(p.out.c_str(), "archive file %u: %llu items", &archiveId, &packed)) << p.out;
    // Default settings: sockets are skipped, device nodes and FIFOs are not made.
    { std::ofstream(at("settings"), std::ios::trunc) << "\n"; }
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    unsigned long long restored = 0, skipped = 0, failed = 0;
    const size_t pos = r.out.find("items:");
    ASSERT_NE(std::string::npos, pos) << r.out;
    ASSERT_EQ(
        3, sscanf(r.out.c_str() + pos, "items: %llu restored, %llu skipped, %llu failed", &restored, &skipped, &failed))
        << r.out;
    EXPECT_EQ(packed, restored + skipped + failed) << r.out;
    EXPECT_EQ(1u, skipped) << r.out;
    EXPECT_EQ(3u, failed) << r.out;  // two device nodes and a FIFO
    EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Sockets are skipped by the settings (nRestoreSockets).")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("made only when the settings ask for them (nCreateRawDeviceOnRestore)"))
        << r.out;
    // Folders have their lines too.
    EXPECT_TRUE(E2eRestoredStatus(lastResults()[at("out/src/docs")])) << r.out;
}

TEST_F(Failures, ItemsBehindALinkLeadingOutOfTheDestinationAreRefusedWithTheCause) {
    makeTree("small", "src", {"--files", "5"});
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("elsewhere").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(at("elsewhere").c_str(), at("out/src").c_str()));
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    EXPECT_NE(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(2u, E2eDirEntries(at("elsewhere"))) << "nothing is written through the link";
    EXPECT_NE(std::string::npos, r.out.find("A symbolic link on its path leads outside the destination.")) << r.out;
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
