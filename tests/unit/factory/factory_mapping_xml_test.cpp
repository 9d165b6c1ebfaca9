// Map entries that the restore task carries as XML texts: decoded, checked and added to the
// factory's mapping table beside the map file's lines; texts that are not well-formed are dropped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FsrScratch.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"

namespace {

// Runs InitializeForMappedRestores on task files written to disk and then questions the resulting
// mapping table through getMappingPath. A test writes the task, builds a factory, initializes it
// under the same kJobId and only then looks paths up, because the table is filled during
// initialization. Where the task and the log are found depends on process-wide settings, which the
// fixture points into its scratch folder for the length of one test. A dropped entry shows itself
// twice: the lookup answers "-" and the log gains a line.
constexpr long long kJobId = 4242;

class MapXmlTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        // The unnamed stream closes at the end of this statement, so the settings are complete on
        // disk before setSettingsFile names them.
        std::ofstream(dir_ + "/settings") << "[Job]\ndJobFilesDir=" << dir_ << "/jobs\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings");
        CLogWriterInterface::setLogDirectory(dir_);
    }
    void TearDown() override {
        // Both setters are static and their values outlive the fixture; without this reset a later
        // test in the process would keep paths into this test's scratch folder.
        CLogWriterInterface::setLogDirectory("");
        HBPlatformInfo::setSettingsFile("");
    }

    // The task file: each text one option line (line feeds inside a text written as references).
    void writeTask(const std::vector<std::string>& texts, const std::string& extra = "") {
        ASSERT_TRUE(scratch.mkdirs("jobs"));
        std::ofstream task(FsrTaskFilePath(kJobId));
        // Other task lines, such as the schedule line that names a map file, go ahead of the map
        // entries.
        task << extra;
        // The option number is what marks a text as a map entry:
        // NoEntriesAndNoMapFileLeaveTheTableEmpty writes a different number and its table stays
        // empty.
        for (const std::string& t : texts) task << "option 0x5e93ea78 " << t << "\n";
    }

    // The "/r" destination does not show up in any expected lookup, since a mapped path is the
    // entry's destination plus the rest of the item's path. calloc leaves the fields of the source
    // record that are not set here at zero.
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory() {
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
        table[0].path = strdup("/");
        return std::unique_ptr<FsRestoreUnixObjectsFactory>(
            new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), 0x8, nullptr));
    }

    // A log that cannot be opened gives an empty string, so the searches in the tests fail as
    // ordinary expectations.
    std::string log() {
        std::ifstream in(dir_ + "/hbcl.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

// Nothing is escaped here: callers pass references such as &quot; ready-made, and may pass empty
// or relative paths on purpose.
std::string entry(const std::string& src, const std::string& dest) {
    return "<MapFilePath><srcPath>" + src + "</srcPath><destPath>" + dest + "</destPath></MapFilePath>";
}

// The lookup's answer for one path: "-" when no entry covers it.
std::string lookup(FsRestoreUnixObjectsFactory& f, const std::string& path) {
    std::string to = "-";
    std::string from = path;
    // The return value decides, not the text in to: an entry that maps to nothing returns true
    // with "", which has to stay distinct from "-".
    return f.getMappingPath(to, from) ? to : "-";
}

}  // namespace

// Paths are cleaned before they are checked. "/" loses its slash first and is then refused as an
// empty source, and "/restore/web/&#10;" is decoded, then loses the line feed and the slash to
// become "/restore/web". A trailing backslash of a source goes the same way. In the last text the
// destination comes before the source, with blanks between the elements and a CDATA '&', and it
// still counts.
TEST_F(MapXmlTest, EntriesFollowTheEntryRules) {
    writeTask({
        entry("/data/db", "/restore/db"),
        entry("/data/web/", "/restore/web/&#10;"),  // trailing '/' of both and a line feed removed
        entry("/data/db", "/elsewhere"),            // the first destination of a source wins
        entry("/data/tmp", "&quot;"),               // a lone quote: kept, nothing below it restored
        entry("/data/root", "/"),                   // a one-character destination stays
        entry("/data/empty", ""),                   // dropped: no destination
        entry("data/rel", "/restore/rel"),          // dropped: relative source
        entry("/data/reldest", "restore/x"),        // dropped: relative destination
        entry("/", "/restore/all"),                 // dropped: the source is empty once its '/' goes
        "<MapFilePath><srcPath>/data/win\\</srcPath><destPath>/restore/win</destPath></MapFilePath>",
        "<?xml version=\"1.0\"?><!-- an entry --><MapFilePath>\t <destPath>/restore/cd</destPath> "
        "<srcPath><![CDATA[/data/c&d]]></srcPath>\r</MapFilePath>",
    });
    auto f = factory();
    // Dropped entries do not fail the initialization; it returns 0 as long as the rest can be
    // used.
    ASSERT_EQ(f->InitializeForMappedRestores(kJobId), 0);
    ASSERT_TRUE(f->isFileMappingEnabled());

    // A source matches only up to the end of the path or a '/', so "/data/db" covers
    // "/data/db/a/b" but not "/data/dbx". The remainder keeps its leading slash: "/data/root/x"
    // leaves "/x", which after the destination "/" gives "//x".
    struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/data/db", "/restore/db"},
        {"/data/db/a/b", "/restore/db/a/b"},
        {"/data/web/index.html", "/restore/web/index.html"},
        {"/data/tmp/x", ""},
        {"/data/root/x", "//x"},
        {"/data/empty/x", "-"},
        {"/data/rel/x", "-"},
        {"data/rel/x", "-"},
        {"/data/reldest/x", "-"},
        {"/other/x", "-"},
        {"/data/win/x", "/restore/win/x"},
        {"/data/c&d/x", "/restore/cd/x"},
        {"/data/dbx", "-"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lookup(*f, c.path), c.expected);
    }
    // The messages quote source and destination after cleaning, joined by a colon; that is why the
    // line for "/data/empty" ends at the colon and the one for "/" starts with it.
    std::string l = log();
    EXPECT_NE(l.find("Invalid Format.Ignoring map /data/empty:"), std::string::npos);
    EXPECT_NE(l.find("Specify absolute path for source.Ignoring map data/rel:/restore/rel"), std::string::npos);
    EXPECT_NE(l.find("Specify absolute path for destination.Ignoring map /data/reldest:restore/x"), std::string::npos);
    EXPECT_NE(l.find("Source cannot be empty.Ignoring map :/restore/all"), std::string::npos);
}

TEST_F(MapXmlTest, TextsThatDoNotDecodeAreDroppedAndTheRestApply) {
    // Each text has its own number in the source path, so a lookup that succeeds tells which
    // malformed text got through.
    const std::string malformed[] = {
        "<MapFilePath><srcPath>/bad/1</srcPath><destPath>/x</destPath>",                      // unclosed root
        "<MapFilePath><srcPath>/bad/2</destPath><destPath>/x</srcPath></MapFilePath>",        // crossed tags
        "<MapFilePath><srcPath>/bad/3</srcPath></MapFilePath><MapFilePath/>",                 // second root
        "<MapFilePath><srcPath>/bad/4&nbsp;</srcPath><destPath>/x</destPath></MapFilePath>",  // unknown entity
        "<!DOCTYPE m [<!ENTITY e \"/x\">]><MapFilePath><srcPath>/bad/5</srcPath></MapFilePath>",
        "<MapFilePath><srcPath>/bad/6</srcPath><srcPath>/bad/6b</srcPath><destPath>/x</destPath></MapFilePath>",
        "<MapFilePath><srcPath>/bad/7</srcPath><destPath>/x</destPath><extra/></MapFilePath>",
        "<MapFilePath a=\"1\"><srcPath>/bad/8</srcPath><destPath>/x</destPath></MapFilePath>",
        "<MapFilePath><srcPath>/bad/9<b/></srcPath><destPath>/x</destPath></MapFilePath>",
        "<MapFilePath>/bad/10<srcPath>/bad/10</srcPath><destPath>/x</destPath></MapFilePath>",
        "<OtherMessage><srcPath>/bad/11</srcPath><destPath>/x</destPath></OtherMessage>",
        "junk <MapFilePath><srcPath>/bad/12</srcPath><destPath>/x</destPath></MapFilePath>",
        "<MapFilePath><srcPath>/bad/13</srcPath><destPath>/x&#0;</destPath></MapFilePath>",
        "",
    };
    std::vector<std::string> texts(std::begin(malformed), std::end(malformed));
    // The good entry comes last, which proves that reading goes on after every failed text before
    // it.
    texts.push_back(entry("/good", "/restore/good"));
    writeTask(texts);
    auto f = factory();
    EXPECT_EQ(f->InitializeForMappedRestores(kJobId), 0);
    EXPECT_EQ(lookup(*f, "/good/x"), "/restore/good/x");
    // Stops at 13 because the fourteenth text is empty and has no source to look up; only the
    // message count below covers it.
    for (int i = 1; i <= 13; ++i) {
        std::string p = "/bad/" + std::to_string(i) + "/x";
        SCOPED_TRACE(p);
        EXPECT_EQ(lookup(*f, p), "-");
    }
    std::string l = log();
    size_t count = 0;
    for (size_t at = l.find("initialization of TMMsg::MapFilePath failed"); at != std::string::npos;
         at = l.find("initialization of TMMsg::MapFilePath failed", at + 1))
        ++count;
    // One message per malformed text, the empty one included: 15 texts less the good one make 14.
    EXPECT_EQ(count, texts.size() - 1);
}

TEST_F(MapXmlTest, EntriesJoinTheMapFileAndArchivedNamesCannotClimb) {
    std::ofstream(dir_ + "/map.txt") << "\"/data/a\",\"/restore/a\"\n\"/data/b\",\"/restore/file-b\"\n";
    writeTask({entry("/data/b", "/restore/xml-b"), entry("/data/c", "/restore/c")},
              "schedule 1 0 " + dir_ + "/map.txt\n");
    auto f = factory();
    ASSERT_EQ(f->InitializeForMappedRestores(kJobId), 0);
    EXPECT_EQ(lookup(*f, "/data/a/x"), "/restore/a/x");
    // Both the map file and the task name "/data/b". The file's line wins, because the first
    // destination of a source stays and the file's lines rank ahead of the task's entries.
    EXPECT_EQ(lookup(*f, "/data/b/x"), "/restore/file-b/x");
    EXPECT_EQ(lookup(*f, "/data/c/x"), "/restore/c/x");
    // The destination is the job's choice; what the archive adds below it may not climb out.
    std::string to;
    // Appended to "/restore/c" this would resolve to "/etc/passwd", so the lookup has to throw
    // instead of returning a path.
    std::string from = "/data/c/../../etc/passwd";
    try {
        f->getMappingPath(to, from);
        ADD_FAILURE() << "a climbing name was mapped to " << to;
    } catch (const ClExceptError& e) {
        EXPECT_EQ(e.getErrCode(), FSR_ERR_BAD_PATH);
    }
}

TEST_F(MapXmlTest, NoEntriesAndNoMapFileLeaveTheTableEmpty) {
    writeTask({}, "option 0x12345678 unrelated\n");
    auto f = factory();
    // Having nothing to map is a normal job: the result is 0 and mapping simply stays disabled.
    EXPECT_EQ(f->InitializeForMappedRestores(kJobId), 0);
    EXPECT_FALSE(f->isFileMappingEnabled());
}
