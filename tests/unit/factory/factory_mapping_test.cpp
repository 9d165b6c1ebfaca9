// Mapped restores: the map file's lines, byte ranges and the lookup that sends items to their
// mapped destinations.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "FsrScratch.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreUnixFactory.h"

namespace {

class MapFileTest : public FsrScratchTest {
protected:
    void SetUp() override { dir_ = scratch.root(); }

    std::string writeMap(const std::string& text) {
        std::string path = dir_ + "/map.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // An out-of-place factory without a session, loaded from the given map file.
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory(const std::string& mapFile, unsigned long opts = 0x8) {
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
        table[0].path = strdup("/");
        std::unique_ptr<FsRestoreUnixObjectsFactory> f(
            new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), opts, nullptr));
        f->setMappingFile(mapFile);
        return f;
    }

    std::string dir_;
};

RKFileHeader fileHeader(const char* name) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = 0x8000 | 0644;
    strncpy(h.h_filename, name, sizeof(h.h_filename) - 1);
    return h;
}

}  // namespace

TEST_F(MapFileTest, LinesRangesAndLookups) {
    std::string map = writeMap(
        "\"/data/db\",\"/restore/db\",4096,8191\n"  // with a byte range
        "\"/data/db\",\"/second/wins/not\"\n"       // a second line for a source is ignored
        "\"/logs/\",\"/restore/logs/\"\r\n"         // trailing slashes and a carriage return
        "\"/empty\",\"\"\n"                         // maps to nothing
        "heading line without separator\n"
        "\"relative\",\"/x\"\n"
        "\"/rel-dest\",\"x\"\n"
        "\"/jobdir\",\"/restore/../elsewhere\"\n"  // the job's own destination is its choice
        "\"/range\",\"/restore/range\",100,50\n"   // end before start: to the end of the file
        "\"/last\",\"/restore/last\"");            // last line without a line feed
    auto f = factory(map);
    ASSERT_TRUE(f->InsertInToMap());
    EXPECT_TRUE(f->isFileMappingEnabled());

    struct {
        const char* item;
        const char* dest;  // "" with error
        int error;
        long long start, end;
    } cases[] = {
        {"/data/db/a/b", "/restore/db/a/b", 0, 4096, 8191},
        {"/data/db", "/restore/db", 0, 4096, 8191},
        {"/logs/x", "/restore/logs/x", 0, 0, -1},
        {"/last/f", "/restore/last/f", 0, 0, -1},
        {"/range/f", "/restore/range/f", 0, 100, -1},
        {"/range", "/restore/range", 0, 100, -1},
        {"/jobdir/f", "/restore/../elsewhere/f", 0, 0, -1},
        {"/empty/f", "", FSR_ERR_TRANSLATE, 0, -1},
        {"/unmapped/f", "", FSR_ERR_MAPPING, 0, -1},
        {"/relative/f", "", FSR_ERR_MAPPING, 0, -1},
        {"/rel-dest/f", "", FSR_ERR_MAPPING, 0, -1},
        {"/data/dbx", "", FSR_ERR_MAPPING, 0, -1},
        {"/data/db/../../etc/passwd", "", FSR_ERR_BAD_PATH, 0, -1},
        {"/logs/a/../../../etc", "", FSR_ERR_BAD_PATH, 0, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.item);
        RKFileHeader h = fileHeader(c.item);
        std::string dest, destA;
        try {
            EXPECT_TRUE(f->preapreFileName(h.h_filename, dest, destA, &h));
            EXPECT_EQ(c.error, 0);
            EXPECT_EQ(dest, c.dest);
            EXPECT_EQ(f->getMappedItemFlag(), 1u);
            EXPECT_EQ(fileRange.start, c.start);
            EXPECT_EQ(fileRange.end, c.end);
        } catch (const ClExceptError& e) {
            EXPECT_EQ(e.getErrCode(), c.error);
        }
    }
}

TEST_F(MapFileTest, LongestMappedSourceWins) {
    auto f = factory(writeMap("\"/a\",\"/ra\"\n\"/a/b\",\"/rab\"\n"));
    ASSERT_TRUE(f->InsertInToMap());
    std::string out;
    std::string p1 = "/a/b/c", p2 = "/a/x", p3 = "/ab";
    EXPECT_TRUE(f->getMappingPath(out, p1));
    EXPECT_EQ(out, "/rab/c");
    EXPECT_TRUE(f->getMappingPath(out, p2));
    EXPECT_EQ(out, "/ra/x");
    EXPECT_FALSE(f->getMappingPath(out, p3));
}

// The map file is configuration: a regular file nobody else could change, reached through a link only
// where nobody else could have put it.
TEST_F(MapFileTest, MapFileMustBeARegularFileNobodyElseCouldChange) {
    std::string real = writeMap("\"/a\",\"/ra\"\n");
    std::string link = dir_ + "/link.txt";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_TRUE(factory(link)->InsertInToMap()) << "this user's own link in its own folder";
    const std::string open = dir_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(symlink(real.c_str(), (open + "/link.txt").c_str()), 0);
    EXPECT_FALSE(factory(open + "/link.txt")->InsertInToMap()) << "a link in a folder anybody may write";
    ASSERT_EQ(chmod(real.c_str(), 0666), 0);
    EXPECT_FALSE(factory(real)->InsertInToMap()) << "a map file anybody may write";
    ASSERT_EQ(chmod(real.c_str(), 0644), 0);
    EXPECT_FALSE(factory(dir_)->InsertInToMap());
    EXPECT_FALSE(factory(dir_ + "/missing")->InsertInToMap());
    EXPECT_FALSE(factory(writeMap("no mapping here\n"))->InsertInToMap());
}

TEST_F(MapFileTest, UnreadableMapFileFailsTheJobUnlessUnmappedItemsAreRestored) {
    auto f = factory(dir_ + "/missing");
    EXPECT_EQ(f->InitializeForMappedRestores(1234), -1);
}
