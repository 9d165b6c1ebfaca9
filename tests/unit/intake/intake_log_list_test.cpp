// The list of log files a PostgreSQL log restore gives the database: it names what was restored
// whole, in the order the results were recorded, and nothing that failed or was kept. Driven
// through the buffer handlers against the real factory and objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "RealFactoryIntake.h"
#include "modes/clRestoreLibCompanion.h"

namespace {

std::vector<unsigned char> headerOf(const RKFileHeader& h) { return BufferOf(HeaderPayload(h)); }

class LogList : public RealFactoryIntake {
protected:
    void startJob(unsigned long options, uint64_t appType) {
        start(options);
        s.useInitData(appType, 10);
    }
    void wholeItem(const std::string& name, const std::string& data) {
        s.route(PL_FS_HDR, headerOf(header(name)));
        s.route(PL_DATA, data);
        s.route(PL_FS_EOF, std::string());
    }
    // Opened and partly written, then cut by a bad end.
    void cutItem(const std::string& name) {
        s.route(PL_FS_HDR, headerOf(header(name)));
        s.route(PL_DATA, std::string("part"));
        s.route(PL_FS_BAD_FILE, std::string());
    }
    const std::vector<std::string>& listed() { return s.m_internal->m_postgresLogFiles; }
};

TEST_F(LogList, APostgresLogRestoreListsOnlyTheFilesRestoredWhole) {
    startJob(FSR_OPT_OVERWRITE | FSR_OPT_LOG_RESTORE, FSR_APP_POSTGRESQL);
    wholeItem("0001", "first log");
    cutItem("0002");
    wholeItem("0003", "third log");
    EXPECT_EQ(1u, failed());
    EXPECT_EQ((std::vector<std::string>{k->destPath("0001"), k->destPath("0003")}), listed());
}

// Only a PostgreSQL job that restores logs keeps a list.
struct NoListCase {
    const char* what;
    unsigned long options;
    uint64_t appType;
};
void PrintTo(const NoListCase& c, std::ostream* os) { *os << c.what; }
class NoLogList : public LogList, public ::testing::WithParamInterface<NoListCase> {};

TEST_P(NoLogList, NothingIsListed) {
    startJob(GetParam().options, GetParam().appType);
    wholeItem("0001", "first log");
    EXPECT_EQ(1u, succeeded());
    EXPECT_TRUE(listed().empty());
}

const NoListCase kNoList[] = {
    {"PostgreSqlWithoutTheBit", FSR_OPT_OVERWRITE, FSR_APP_POSTGRESQL},
    {"FileSystemWithTheBit", FSR_OPT_OVERWRITE | FSR_OPT_LOG_RESTORE, 29},
};
INSTANTIATE_TEST_SUITE_P(Cases, NoLogList, ::testing::ValuesIn(kNoList),
                         [](const ::testing::TestParamInfo<NoListCase>& i) { return std::string(i.param.what); });

}  // namespace
