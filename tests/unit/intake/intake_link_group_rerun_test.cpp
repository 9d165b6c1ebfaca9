// A rerun of a job whose hard-link group lost a further name (its link failed): the first name
// holds the group's file whole from that job, and the rerun, which keeps it as not older, links
// the missing further name to it; names holding a file of the user's are judged by the job's rule
// as always. On the indexed engine (with and without small-file writers) and the index-free one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "E2eTools.h"
#include "FsrJobOptions.h"
#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "IntakeSession.h"
#include "RestoreKindsFixture.h"
#include "StreamBuilder.h"
#include "events/CLogWriterInterface.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibResults.h"
#include "objects/clRestorePathSafety.h"

namespace {

constexpr unsigned long kOptions = FSR_OPT_RESULT_LINES | FSR_OPT_NO_ITEM_PROGRESS;  // the default rule
constexpr uint32_t kStream = 60;
const std::string kGroupData = "linked\n";
constexpr time_t kLongAgo = 1000;
constexpr time_t kLater = 2000000000;

struct Engine {
    const char* what;
    bool indexFree;
    unsigned writers;
};
void PrintTo(const Engine& e, std::ostream* os) { *os << e.what; }

// The group's first name a (the data), its further name b, and the next item.
RKFileHeader groupHeader() {
    RKFileHeader h = IndexFreeItemHeader("a", S_IFREG | 0644, kGroupData.size());
    h.h_nlink = 2;
    return h;
}

// Result lines by name below dest, with their status.
std::map<std::string, int> resultsBelow(const std::string& file, const std::string& dest) {
    std::map<std::string, int> out;
    std::istringstream in(FsrReadFile(file));
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos || line.compare(0, dest.size() + 1, dest + "/") != 0) continue;
        const std::string name = line.substr(dest.size() + 1, std::min(blank, line.find("  ")) - dest.size() - 1);
        out[name] = std::stoi(line.substr(blank + 1));
    }
    return out;
}

// One job of the group's stream on an engine over a destination the test plants first.
class Job {
public:
    explicit Job(const Engine& e)
        : engine(e), settings("[Fieldkit]\nnRestoreWriterThreads=" + std::to_string(e.writers) + "\n") {
        CLogWriterInterface::setLogDirectory(logs.root());
    }
    ~Job() { CLogWriterInterface::setLogDirectory(""); }

    std::string at(const std::string& name) const { return kinds.dest() + "/" + name; }

    // Runs the stream; answers the result lines.
    std::map<std::string, int> run() {
        const std::string results = logs.root() + "/results";
        FsrRestorePathGuard::instance().beginJob(kinds.dest());
        if (engine.indexFree) {
            StreamBuilder b(kStream);
            b.preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a");
            b.header(groupHeader()).data(kGroupData).eof();
            b.preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/b");
            b.header(IndexFreeItemHeader("next", S_IFREG | 0644, 5)).data("next\n").eof();
            b.closeAfile();
            IndexFreeSession s(&kinds.factory());
            s.useStatistics(10);
            s.useInitData(10);
            s.useRawResults(results);
            EXPECT_TRUE(b.writeTo(store.root()) && s.readStream(store.root(), kStream));
            s.closeRawResults();
        } else {
            IntakeSession s;
            s.useFactory(&kinds.factory());
            s.useStatistics(10);
            s.useInitData(29, 10);
            s.useRawResults(results);
            s.startSmallFileWriters();
            s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a")));
            s.route(PL_FS_HDR, BufferOf(HeaderPayload(groupHeader())));
            s.route(PL_DATA, kGroupData);
            s.route(PL_FS_EOF, std::string());
            s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_HLINK_MEMBER, 0, "/src/b")));
            s.route(PL_FS_HDR, BufferOf(HeaderPayload(IndexFreeItemHeader("next", S_IFREG | 0644, 5))));
            s.route(PL_DATA, std::string("next\n"));
            s.route(PL_FS_EOF, std::string());
            s.stopSmallFileWriters();
            s.dropOpenItem();
            s.closeRawResults();
        }
        FsrRestorePathGuard::instance().endJob();
        return resultsBelow(results, kinds.dest());
    }

    const Engine engine;
    ScopedSettings settings;
    FsrTempTree logs;
    FsrTempTree store;
    RestoreKindsFixture kinds{kOptions};
};

class LinkGroupRerun : public ::testing::TestWithParam<Engine> {};

}  // namespace

// What a job whose link of b failed left (a whole, b missing or the user's older file still
// there), and what the user may have put at either name since: the rerun makes b a name of a's
// file where the rule lets it replace what is at b and a holds the group's file; otherwise
// nothing of the user's is touched and b is not linked to it.
TEST_P(LinkGroupRerun, TheMissingFurtherNameIsLinkedToTheFirstNameAnEarlierJobRestored) {
    enum Held { kNothing, kGroupFile, kOlderOwn, kNewerOwn };
    struct Case {
        const char* what;
        Held a, b;
        bool linked;  // b is then a name of a's file, and its line says restored
    } cases[] = {
        {"the link failed at a missing name", kGroupFile, kNothing, true},
        {"the link failed over the user's older file", kGroupFile, kOlderOwn, true},
        {"the user put a newer file at the further name since", kGroupFile, kNewerOwn, false},
        {"the user put a newer file at the first name since", kNewerOwn, kNothing, false},
    };
    const RKFileHeader archived = groupHeader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job(GetParam());
        auto plant = [&](const std::string& name, Held held) {
            if (held == kGroupFile) {
                ASSERT_TRUE(E2eWriteWithTime(job.at(name), kGroupData, static_cast<time_t>(archived.h_mtime)));
            } else if (held != kNothing) {
                ASSERT_TRUE(E2eWriteWithTime(job.at(name), "mine\n", held == kOlderOwn ? kLongAgo : kLater));
            }
        };
        plant("a", c.a);
        plant("b", c.b);
        struct stat before {};
        ASSERT_EQ(0, ::lstat(job.at("a").c_str(), &before));

        const std::map<std::string, int> lines = job.run();

        struct stat a {
        }, b{};
        ASSERT_EQ(0, ::lstat(job.at("a").c_str(), &a));
        EXPECT_EQ(before.st_ino, a.st_ino) << "the first name, kept as not older, was replaced";
        EXPECT_EQ(c.a == kGroupFile ? kGroupData : "mine\n", FsrReadFile(job.at("a")));
        const bool atB = ::lstat(job.at("b").c_str(), &b) == 0;
        const auto line = lines.find("b");
        if (c.linked) {
            ASSERT_TRUE(atB) << "the further name was not made";
            EXPECT_TRUE(FsrAreHardLinked(job.at("a"), job.at("b")));
            EXPECT_EQ(2u, a.st_nlink);
            ASSERT_NE(line, lines.end());
            EXPECT_EQ(RESTORE_STATUS_SUCCEEDED, line->second);
        } else {
            EXPECT_EQ(c.b != kNothing, atB);
            if (atB) {
                EXPECT_NE(a.st_ino, b.st_ino) << "the further name was linked to a file not the group's";
                EXPECT_EQ("mine\n", FsrReadFile(job.at("b")));
            }
            EXPECT_EQ(1u, a.st_nlink);
            if (line != lines.end()) {
                EXPECT_NE(RESTORE_STATUS_SUCCEEDED, line->second);
            }
        }
        EXPECT_EQ("next\n", FsrReadFile(job.at("next")));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LinkGroupRerun,
                         ::testing::Values(Engine{"indexed", false, 0}, Engine{"indexed with writers", false, 3},
                                           Engine{"index-free", true, 0}),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                             return std::string(i.param.indexFree ? "IndexFree" : "Indexed") +
                                    (i.param.writers ? "Writers" : "");
                         });
