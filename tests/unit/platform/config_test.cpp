#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "FsrChildProcess.h"
#include "FsrScratch.h"
#include "config/HBGlobalParam.h"
#include "config/HBPI.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbKeptFile.h"

namespace {

mode_t umaskValue() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

class SettingsTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        path_ = dir_ + "/settings.ini";
        write(
            "# agent settings\n"
            "[FileSystemAgent]\n"
            "  nCreateRawDeviceOnRestore = 0\n"
            "nSeekMarkerBatchSize=4096\n"
            "nHex=0x1F\n"
            "nBig=0x123456789\n"
            "nNeg=-5\n"
            "nBad=12abc\n"
            "isRestoreAsSparseFile=Yes\n"
            "sEmpty=\n"
            "sWithEquals=a=b=c\n"
            "nDup=1\n"
            "nDup=2\n"
            "; another comment\n"
            "[Fieldkit]\n"
            "HBDebugRestorePipeline=Yes please\n"
            "bOn=true\n"
            "bOff=off\n"
            "bOdd=maybe\n"
            "[Platform]\n"
            "sFocus=Instance002\n"
            "sClientName=client1\n"
            "sHostName=host1.example\n"
            "[FleetClient]\n"
            "dJOBRESULTSDIR=/var/results\n"
            "[GlobalParam]\n"
            "EnforceUnixUserPermissionsOnRestore=1\n"
            "UpdateRecoverySec=300\n"
            "UpdateRecoverySec_29=60\n");
        HBPlatformInfo::setSettingsFile(path_);
    }
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    void write(const std::string& text) {
        std::ofstream out(path_, std::ios::trunc);
        out << text;
    }
    // Replaces text in the file without replacing the file.
    void edit(const std::string& from, const std::string& to) {
        std::string text = read();
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        write(text.replace(at, from.size(), to));
    }
    // Lets the clock pass the file's last change by more than the margin within which a change
    // could carry the same times as the content read. The wait is the point: the file is kept
    // "settled" only once its change time (ctime) lies that far in the past, and no call sets a
    // ctime back (utimensat moves it to now), so only the clock's passing gets there. It waits for
    // that moment, computed from the file's own ctime, not for a fixed time.
    void waitUntilSettled() {
        struct stat st;
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        const auto changed =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
        // 40 ms: a timer tick of the stamping clock plus the 20 ms a precise clock may run ahead of it.
        std::this_thread::sleep_until(changed + std::chrono::milliseconds(40));
    }
    std::string read() {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, path_;
};

TEST_F(SettingsTest, NumbersTellAbsentFromZero) {
    HBPlatformInfo info;
    struct Case {
        const char* key;
        int found;
        unsigned long long value;
    } cases[] = {
        {"nCreateRawDeviceOnRestore", 1, 0},
        {"nSeekMarkerBatchSize", 1, 4096},
        {"nHex", 1, 0x1f},
        {"nBig", 1, 0x123456789ULL},
        {"nNeg", 1, 0ULL - 5},
        {"nDup", 1, 2},
        {"nBad", 0, 777},  // not a number: absent, value untouched
        {"sEmpty", 0, 777},
        {"nMissing", 0, 777},
    };
    for (const Case& c : cases) {
        unsigned long long v = 777;
        EXPECT_EQ(info.getNumber("FileSystemAgent", c.key, &v), c.found) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    unsigned long long v = 777;
    EXPECT_EQ(info.getNumber("NoSuchSection", "nSeekMarkerBatchSize", &v), 0);
    EXPECT_EQ(v, 777u);
    long long s = 0;
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nNeg", &s), 1);
    EXPECT_EQ(s, -5);
}

TEST_F(SettingsTest, ThirtyTwoBitFormKeepsLowWordOnlyWhenFound) {
    HBPlatformInfo info;
    unsigned int w = 0xdeadbeef;
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nBig", &w), 1);
    EXPECT_EQ(w, 0x23456789u);
    w = 0xdeadbeef;
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nMissing", &w), 0);
    EXPECT_EQ(w, 0xdeadbeefu);  // untouched when absent
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nCreateRawDeviceOnRestore", &w), 1);
    EXPECT_EQ(w, 0u);
}

TEST_F(SettingsTest, StringsAndBooleans) {
    HBPlatformInfo info;
    std::string s = "unchanged";
    EXPECT_EQ(info.getString("FileSystemAgent", "sWithEquals", s), 1);
    EXPECT_EQ(s, "a=b=c");
    EXPECT_EQ(info.getString("FileSystemAgent", "sEmpty", s), 1);
    EXPECT_EQ(s, "");
    s = "unchanged";
    EXPECT_EQ(info.getString("FileSystemAgent", "nope", s), 0);
    EXPECT_EQ(s, "unchanged");

    char small[10];
    EXPECT_EQ(info.getString("Fieldkit", "HBDebugRestorePipeline", small, sizeof small), 1);
    EXPECT_STREQ(small, "Yes pleas");  // cut to the buffer, terminated

    bool b = false;
    EXPECT_EQ(info.getBoolean("Fieldkit", "bOn", b), 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(info.getBoolean("Fieldkit", "bOff", b), 1);
    EXPECT_FALSE(b);
    b = true;
    EXPECT_EQ(info.getBoolean("Fieldkit", "bOdd", b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(info.getBoolean("FileSystemAgent", "isRestoreAsSparseFile", b), 1);
    EXPECT_TRUE(b);
}

TEST_F(SettingsTest, WritesAreSeenAtOnceAndKeepTheRest) {
    HBPlatformInfo info;
    ASSERT_EQ(info.setNumber("FileSystemAgent", "nRestoreSockets", 1), 1);
    ASSERT_EQ(info.setString("NewSection", "sKey", "value x"), 1);
    unsigned long long v = 0;
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nRestoreSockets", &v), 1);
    EXPECT_EQ(v, 1u);
    std::string s;
    EXPECT_EQ(info.getString("NewSection", "sKey", s), 1);
    EXPECT_EQ(s, "value x");
    EXPECT_NE(read().find("# agent settings"), std::string::npos);

    EXPECT_TRUE(FsrHasMode(path_, 0644u & ~static_cast<unsigned>(umaskValue()), 0777));

    // A value with a line break would forge a line of its own.
    EXPECT_EQ(info.setString("FileSystemAgent", "sBad", "x\n[Other]\nk=v"), 0);

    // A hand edit is seen by the next read.
    write("[FileSystemAgent]\nnSeekMarkerBatchSize=8\n");
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);
    EXPECT_EQ(v, 8u);
}

// Settings read once are kept while the file stays as it was; these changes come after the
// file's times are well in the past (a file changed just before a read is read again anyway).
TEST_F(SettingsTest, ChangesToAKeptFileAreSeen) {
    struct Case {
        const char* what;
        std::function<void()> change;
        int found;
        unsigned long long value;
    };
    const std::vector<Case> cases = {
        {"edited in place, same size", [this] { edit("4096", "8192"); }, 1, 8192},
        {"edited in place, longer", [this] { edit("4096", "40960"); }, 1, 40960},
        {"replaced by a renamed file",
         [this] {
             std::ofstream(dir_ + "/new.ini") << "[FileSystemAgent]\nnSeekMarkerBatchSize=7\n";
             ASSERT_EQ(::rename((dir_ + "/new.ini").c_str(), path_.c_str()), 0);
         },
         1, 7},
        {"removed", [this] { ASSERT_EQ(::unlink(path_.c_str()), 0); }, 0, 0},
        {"another file named",
         [this] {
             std::ofstream(dir_ + "/other.ini") << "[FileSystemAgent]\nnSeekMarkerBatchSize=9\n";
             HBPlatformInfo::setSettingsFile(dir_ + "/other.ini");
         },
         1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        waitUntilSettled();
        HBPlatformInfo info;
        unsigned long long v = 0;
        ASSERT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);
        ASSERT_EQ(v, 4096u);
        ASSERT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);  // from what was kept
        c.change();
        v = 0;
        EXPECT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), c.found);
        EXPECT_EQ(v, c.value);
    }
}

// The settings one step reads together share one look at the file (HbLookBatch): a hand edit made
// meanwhile is seen by the first look-up after the batch; a write through this class and another
// settings file are seen at once, inside it too.
TEST_F(SettingsTest, LookUpBatchSeesChangesWherePromised) {
    struct Case {
        const char* what;
        std::function<void(HBPlatformInfo&)> change;
        unsigned long long inside;  // what the batch's next look-up answers
    };
    const std::vector<Case> cases = {
        {"edited by hand", [this](HBPlatformInfo&) { edit("4096", "8192"); }, 4096},
        {"replaced by hand",
         [this](HBPlatformInfo&) {
             std::ofstream(dir_ + "/new.ini") << "[FileSystemAgent]\nnSeekMarkerBatchSize=8192\n";
             ASSERT_EQ(::rename((dir_ + "/new.ini").c_str(), path_.c_str()), 0);
         },
         4096},
        {"written through the settings",
         [](HBPlatformInfo& info) { ASSERT_EQ(info.setNumber("FileSystemAgent", "nSeekMarkerBatchSize", 8192), 1); },
         8192},
        {"another file named",
         [this](HBPlatformInfo&) {
             std::ofstream(dir_ + "/other.ini") << "[FileSystemAgent]\nnSeekMarkerBatchSize=8192\n";
             HBPlatformInfo::setSettingsFile(dir_ + "/other.ini");
         },
         8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        HBPlatformInfo info;
        unsigned long long v = 0;
        {
            HbLookBatch batch;
            ASSERT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);
            ASSERT_EQ(v, 4096u);
            c.change(info);
            ASSERT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);
            EXPECT_EQ(v, c.inside);
        }
        v = 0;
        ASSERT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);
        EXPECT_EQ(v, 8192u);
    }
}

// A caller that has read a settings file already takes its settings from the text: each answer is
// the one a look-up in a file of that text gives.
TEST_F(SettingsTest, SettingsInATextAnswerAsALookUpInItsFile) {
    const std::string text =
        "k=before any section\n"
        "[Platform]\n"
        "  sClientName = first  \n"
        "; sClientName=commented\n"
        "sClientName=second=with equals\n"
        "[GlobalParam]\n"
        "UpdateRecoverySec=60\n"
        "=empty key\n"
        "[Platform ]\n"
        "sHostName=spaced header\n"
        "[Other]\n"
        "UpdateRecoverySec=1\n";
    write(text);
    const std::pair<const char*, const char*> asked[] = {
        {"Platform", "sClientName"}, {"GlobalParam", "UpdateRecoverySec"}, {"GlobalParam", ""},
        {"Platform", "sHostName"},   {"Other", "UpdateRecoverySec"},       {"", "k"},
        {"Platform", "missing"},     {"Missing", "sClientName"},
    };
    HBPlatformInfo info;
    for (const auto& a : asked) {
        SCOPED_TRACE(std::string("[") + a.first + "] " + a.second);
        std::string fromFile = "unset", fromText = "unset";
        const bool inFile = info.getString(a.first, a.second, fromFile) != 0;
        EXPECT_EQ(HBPlatformInfo::settingInText(text, a.first, a.second, fromText), inFile);
        EXPECT_EQ(fromText, fromFile);
    }
    std::string v;
    ASSERT_TRUE(HBPlatformInfo::settingInText(text, "Platform", "sClientName", v));
    EXPECT_EQ(v, "second=with equals");
}

// The file was written just now (SetUp): a change in the same clock step can carry the same
// times and size, so only its bytes tell.
TEST_F(SettingsTest, SameSizeEditsRightAfterAReadAreSeen) {
    HBPlatformInfo info;
    unsigned long long v = 0;
    for (const char* value : {"4096", "8192", "1234"}) {
        SCOPED_TRACE(value);
        if (v != 0) edit(std::to_string(v), value);
        ASSERT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);
        EXPECT_EQ(v, std::stoull(value));
    }
}

// A job that goes on as another user holds its root-only settings first: it reads them, and the
// changes made to that file, through the descriptor it kept, whether or not the user may reach the
// file's folder. A name that by then leads to another file the user may not open is no longer the
// job's settings. A setting that cannot be read answers absent and is named, once.
TEST_F(SettingsTest, HeldSettingsAreReadAsAnotherUserAndUnreadOnesAreNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
    const std::string unread = "[FileSystemAgent] nSeekMarkerBatchSize (Permission denied)";
    auto editInPlace = [](const std::string& file) {
        std::ofstream(file, std::ios::trunc) << "[FileSystemAgent]\nnSeekMarkerBatchSize=8192\n";
    };
    auto replace = [](const std::string& file) {
        const std::string other = file + ".new";
        std::ofstream(other) << "[FileSystemAgent]\nnSeekMarkerBatchSize=7\n";
        if (::chmod(other.c_str(), 0600) != 0 || ::rename(other.c_str(), file.c_str()) != 0) std::abort();
    };
    struct Case {
        const char* what;
        mode_t folderMode;  // of the folder that holds the root-only settings file
        bool held;
        std::function<void(const std::string&)> change;  // made by root after the hold
        int found;
        unsigned long long value;
        std::string unread;  // empty: nothing named
    } cases[] = {
        {"held, in a folder the user may not search", 0700, true, nullptr, 1, 4096, ""},
        {"held, then edited in place, folder closed", 0700, true, editInPlace, 1, 8192, ""},
        {"held, then edited in place, folder searchable", 0711, true, editInPlace, 1, 8192, ""},
        {"held, then replaced by another root-only file", 0711, true, replace, 0, 0, unread},
        {"not held", 0700, false, nullptr, 0, 0, unread},
    };
    ASSERT_EQ(0, ::chmod(dir_.c_str(), 0711));  // the user reaches the folders below
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir_ + "/held" + std::to_string(++n);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), c.folderMode));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.folderMode));
        const std::string file = folder + "/settings.ini";
        std::ofstream(file) << "[FileSystemAgent]\nnSeekMarkerBatchSize=4096\n";
        ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
        const int rc = FsrRunInChild([&]() {
            HBPlatformInfo::setSettingsFile(file);
            (void)HBPlatformInfo::takeUnreadSettings();
            HBPlatformInfo info;  // its focus is read here, as root
            std::string why;
            if (c.held && !HBPlatformInfo::holdSettings(&why)) return 10;
            if (c.change) c.change(file);
            if (FsrBecomeNobody() != 0) return 90;
            unsigned long long v = 0;
            if (info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v) != c.found || v != c.value) return 1;
            (void)info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v);
            const std::vector<std::string> named = HBPlatformInfo::takeUnreadSettings();
            if (c.unread.empty() ? !named.empty() : named != std::vector<std::string>{c.unread}) return 2;
            return 0;
        });
        EXPECT_EQ(0, rc) << "10: not held, 1: wrong answer, 2: wrong settings named";
    }
}

TEST_F(SettingsTest, DeleteFieldByFocusQualifiedSection) {
    HBPlatformInfo info;
    ASSERT_EQ(info.getFocus(), "Instance002");
    ASSERT_EQ(info.setString("FileSystemAgent", "sSyncRestoreInProgress", "1"), 1);
    std::string section = "Tessaly/" + HBPI_Focus::getFocus() + "/FileSystemAgent";
    std::string s;
    EXPECT_EQ(info.getString(section.c_str(), "sSyncRestoreInProgress", s), 1);
    EXPECT_EQ(info.delRegField(section.c_str(), "sSyncRestoreInProgress"), 1);
    EXPECT_EQ(info.getString("FileSystemAgent", "sSyncRestoreInProgress", s), 0);
    EXPECT_EQ(info.delRegField("FileSystemAgent", "sSyncRestoreInProgress"), 1);  // already gone
    unsigned long long v = 0;
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 1);  // neighbours stay
    // Another focus names other settings.
    EXPECT_EQ(info.getString("Tessaly/Other/FileSystemAgent", "nSeekMarkerBatchSize", s), 0);
}

// The settings are written only in a folder nobody but root or this user may write: elsewhere
// another user could swap the temporary file or the settings file's name while it is replaced.
TEST_F(SettingsTest, SettingsAreWrittenOnlyInATrustedFolder) {
    const std::string open = dir_ + "/open";
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
    HBPlatformInfo info;
    HBPlatformInfo::setSettingsFile(open + "/new.ini");
    EXPECT_EQ(info.setString("A", "b", "c"), 0);
    EXPECT_NE(0, ::access((open + "/new.ini").c_str(), F_OK)) << "written in a folder others may write";
    HBPlatformInfo::setSettingsFile(dir_ + "/new.ini");
    EXPECT_EQ(info.setString("A", "b", "c"), 1);
    std::string value;
    EXPECT_EQ(info.getString("A", "b", value), 1);
    EXPECT_EQ(value, "c");
    HBPlatformInfo::setSettingsFile(path_);
}

TEST_F(SettingsTest, NoSettingsFileMeansEverythingAbsent) {
    HBPlatformInfo::setSettingsFile(dir_ + "/missing.ini");
    HBPlatformInfo info;
    unsigned long long v = 3;
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &v), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(info.getFocus(), "Instance001");
    HBPlatformInfo::setSettingsFile("");
    EXPECT_EQ(info.setString("A", "b", "c"), 0);
}

TEST_F(SettingsTest, FocusAndIdentity) {
    HBPlatformInfo info;
    EXPECT_EQ(info.setFocus(""), 0);
    EXPECT_EQ(info.setFocus("a/b"), 0);
    EXPECT_EQ(info.getFocus(), "Instance002");
    EXPECT_EQ(info.setFocus("vm17"), 1);
    EXPECT_EQ(info.getFocus(), "vm17");

    EXPECT_EQ(HBPI_Focus::getFocusClientName(true), "client1");
    EXPECT_EQ(info.getPhysicalMachine(), "client1");
    EXPECT_EQ(info.getClientNameFromHostName("host1.example"), "client1");
    EXPECT_EQ(info.getClientNameFromHostName("elsewhere"), "");

    HBPI_FleetClient fleet;
    EXPECT_EQ(fleet.invalidHBPlatform(), 0);
    EXPECT_EQ(fleet.getJobResultsDirectory("client1"), "/var/results");
    EXPECT_EQ(fleet.getJobResultsDirectory("client2"), "");
    HBPI_FileSystemAgent fs;
    EXPECT_EQ(fs.invalidApplicationAgentType("client1"), 0);
    EXPECT_NE(fs.invalidApplicationAgentType("client2"), 0);
    EXPECT_EQ(fs.getAgentDirectory("client1"), "");  // not configured
    EXPECT_FALSE(fs.getRemoveBeforeOpen());
    HBPI_Datamover dm;
    EXPECT_NE(dm.invalidHBPlatform(), 0);
}

TEST_F(SettingsTest, GlobalParameters) {
    std::string v = "x";
    EXPECT_EQ(HBGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", v), 0);
    EXPECT_EQ(v, "1");
    EXPECT_NE(HBGlobalParam::getProperty("Missing", v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(HBGlobalParam::getUpdateRecoverySec(29, v, nullptr), 0);
    EXPECT_EQ(v, "60");
    EXPECT_EQ(HBGlobalParam::getUpdateRecoverySec(5, v, nullptr), 0);
    EXPECT_EQ(v, "300");
}

}  // namespace
