// The restart-info file of a job: created empty, read back, rewritten in place.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "FsrScratch.h"
#include "intake/clRestoreGen.h"
#include "factory/clRestoreRestart.h"
#include "config/HBPlatformInfo.h"

namespace {

class RestartInfoTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        std::ofstream(dir_ + "/settings")
            << "[Platform]\nsClientName=client1\n[FileSystemAgent]\ndAGENTDIR=" << dir_ << "/agent\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings");
    }
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    std::string restartFile(long fleet, long long job) {
        return dir_ + "/agent/RestoreRestart/" + std::to_string(fleet) + "/" + std::to_string(job) + "/RestartInfo";
    }
    // The file's record as stored: file number (host order) and name; false unless exactly one
    // record is there.
    bool storedRecord(long fleet, long long job, uint64_t& num, std::string& name) {
        std::ifstream in(restartFile(fleet, job), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() != static_cast<size_t>(FsRestoreRestart::kRecordBytes)) return false;
        memcpy(&num, bytes.data(), sizeof num);
        name = std::string(bytes.c_str() + 8);
        return true;
    }
    std::string dir_;
};

}  // namespace

TEST_F(RestartInfoTest, NewJobCreatesAnEmptyPrivateFile) {
    FsRestoreRestart r;
    ASSERT_TRUE(r.init(2, 77, nullptr));
    EXPECT_TRUE(FsrHasMode(restartFile(2, 77), 0600, 0777));
    struct stat st;
    ASSERT_EQ(stat(restartFile(2, 77).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(r.getRestartFileNum(), 0u);
    EXPECT_EQ(r.getRestartFileName(), nullptr);
    EXPECT_EQ(r.getRestartFileNum(), 0u);
}

TEST_F(RestartInfoTest, RecordIsReadBackAndItsNameAlwaysTerminated) {
    {
        FsRestoreRestart first;
        ASSERT_TRUE(first.init(2, 78, nullptr));
    }
    unsigned char record[FsRestoreRestart::kRecordBytes];
    memset(record, 'x', sizeof record);  // a name without a terminator
    uint64_t num = 250;
    memcpy(record, &num, sizeof num);
    int fd = open(restartFile(2, 78).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record, sizeof record), static_cast<ssize_t>(sizeof record));
    close(fd);

    FsRestoreRestart r;
    ASSERT_TRUE(r.init(2, 78, nullptr));
    EXPECT_EQ(r.getRestartFileNum(), 250u);
    char* name = r.getRestartFileName();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(strlen(name), 1023u);
}

TEST_F(RestartInfoTest, MissingAgentDirectoryFailsInit) {
    std::ofstream(dir_ + "/settings") << "[Platform]\nsClientName=client1\n";
    HBPlatformInfo::setSettingsFile(dir_ + "/settings");
    FsRestoreRestart r;
    EXPECT_FALSE(r.init(2, 79, nullptr));
    EXPECT_EQ(r.getRestartFileNum(), 0u);
}

TEST_F(RestartInfoTest, RecordIsRewrittenInPlaceAfterEachMebibyteRestored) {
    FsRestoreStatistics stats(10);
    FsRestoreRestart r;
    ASSERT_TRUE(r.init(2, 81, &stats));
    uint64_t num = 0;
    std::string name;

    // Less than 1 MiB restored: nothing is written.
    stats.setCurrFileSize(1000);
    stats.fileSucceeded();
    char first[] = "/data/first";
    EXPECT_TRUE(r.updateRestartInfo(first));
    struct stat st;
    ASSERT_EQ(stat(restartFile(2, 81).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // Exactly 1 MiB in all: the record holds the current file number and the name given.
    stats.setCurrFileSize(1048576 - 1000);
    stats.fileSucceeded();
    char second[] = "/data/second";
    EXPECT_TRUE(r.updateRestartInfo(second));
    ASSERT_TRUE(storedRecord(2, 81, num, name));
    EXPECT_EQ(num, stats.getCurrFileNum());
    EXPECT_EQ(num, 2u);
    EXPECT_EQ(name, "/data/second");

    // One byte short of the next MiB since that write: the record stays.
    stats.bytesSucceeded(1048575);
    stats.setCurrFileSize(0);
    stats.fileSucceeded();
    char third[] = "/data/third";
    EXPECT_TRUE(r.updateRestartInfo(third));
    ASSERT_TRUE(storedRecord(2, 81, num, name));
    EXPECT_EQ(num, 2u);
    EXPECT_EQ(name, "/data/second");

    // The byte that completes it: rewritten in place, the file does not grow, a long name is cut.
    stats.bytesSkipped(1);
    std::string longName(3000, 'n');
    EXPECT_TRUE(r.updateRestartInfo(&longName[0]));
    ASSERT_TRUE(storedRecord(2, 81, num, name));
    EXPECT_EQ(num, 3u);
    EXPECT_EQ(name, std::string(1023, 'n'));

    // A restarted job reads what the last write left.
    FsRestoreRestart again;
    ASSERT_TRUE(again.init(2, 81, nullptr));
    EXPECT_EQ(again.getRestartFileNum(), 3u);
    EXPECT_EQ(std::string(again.getRestartFileName()), std::string(1023, 'n'));
}
