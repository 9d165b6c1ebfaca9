// The restart-info file of a job: created empty, read back, rewritten in place.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "clRestoreRestart.h"
#include "config/HBPlatformInfo.h"

namespace {

// Gives each test its own temporary agent directory, named in a settings file, so that restart
// files of different tests never meet.
class RestartInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp replaces the X characters in place with the
        // name it chose.
        char tmpl[] = "/tmp/fsr_restartXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The stream is a temporary, closed at the end of this statement, so the settings are on
        // disk before the next line names the file.
        std::ofstream(dir_ + "/settings") << "[Platform]\nsClientName=client1\n[FileSystemAgent]\ndAGENTDIR="
                                          << dir_ << "/agent\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings");
    }
    void TearDown() override {
        HBPlatformInfo::setSettingsFile("");
        std::system(("rm -rf " + dir_).c_str());
    }
    // Fleet 2 and job 77 give "agent/RestoreRestart/2/77/RestartInfo" below the temporary
    // directory.
    std::string restartFile(long fleet, long long job) {
        return dir_ + "/agent/RestoreRestart/" + std::to_string(fleet) + "/" + std::to_string(job) + "/RestartInfo";
    }
    std::string dir_;
};

}  // namespace

TEST_F(RestartInfoTest, NewJobCreatesAnEmptyPrivateFile) {
    FsRestoreRestart r;
    ASSERT_TRUE(r.init(2, 77, nullptr));
    struct stat st;
    ASSERT_EQ(stat(restartFile(2, 77).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(r.getRestartFileNum(), 0u);
    EXPECT_EQ(r.getRestartFileName(), nullptr);
    // Asked a second time to show that looking for a name in an empty file does not change the
    // number.
    EXPECT_EQ(r.getRestartFileNum(), 0u);
}

TEST_F(RestartInfoTest, RecordIsReadBackAndItsNameAlwaysTerminated) {
    {
        // Lives in its own block so that it is destroyed before the file is overwritten below.
        FsRestoreRestart first;
        ASSERT_TRUE(first.init(2, 78, nullptr));
    }
    unsigned char record[FsRestoreRestart::kRecordBytes];
    memset(record, 'x', sizeof record);  // a name without a terminator
    uint64_t num = 250;
    // The number takes the first eight bytes of the record and the name follows, still all 'x'.
    memcpy(record, &num, sizeof num);
    // Opened without O_CREAT, so this fails unless init has made the file.
    int fd = open(restartFile(2, 78).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record, sizeof record), static_cast<ssize_t>(sizeof record));
    close(fd);

    FsRestoreRestart r;
    ASSERT_TRUE(r.init(2, 78, nullptr));
    EXPECT_EQ(r.getRestartFileNum(), 250u);
    char* name = r.getRestartFileName();
    ASSERT_NE(name, nullptr);
    // A full 1024-byte name loses its last character to the terminator, which leaves 1023.
    EXPECT_EQ(strlen(name), 1023u);
}

TEST_F(RestartInfoTest, MissingAgentDirectoryFailsInit) {
    // Opening the stream truncates the file, so the agent directory entry from SetUp is gone.
    std::ofstream(dir_ + "/settings") << "[Platform]\nsClientName=client1\n";
    HBPlatformInfo::setSettingsFile(dir_ + "/settings");
    FsRestoreRestart r;
    EXPECT_FALSE(r.init(2, 79, nullptr));
    EXPECT_EQ(r.getRestartFileNum(), 0u);
}
