// Regular files of Solr index-database restores: the factory makes the Solr file object, and its
// close feeds a restored index metadata file back to the index and removes it, in place only.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FsrJobOptions.h"
#include "objects/FsRestoreObject.h"
#include "FsrRecords.h"
#include "FsrTempTree.h"
#include "RKFileHeader.h"
#include "apps/SolrIndexApi.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestoreUnixSolrFile.h"

namespace {

// A session for exactly one of the two Solr modes, cloud or index database, with the given index
// object behind it. The mode flag is what separates the jobs that feed metadata to the index from
// those that do not.
class SolrSession : public FclRestore {
public:
    // Takes ownership of db through a shared pointer. Tests that keep the raw pointer may use it
    // only while the session is alive.
    SolrSession(bool cloud, IDBBackup* db) {
        m_initData = &init_;
        init_.destClientName = const_cast<char*>("dest");
        if (cloud)
            m_internal->m_isSolrCloudRestore = true;
        else
            m_internal->m_isSolrDBRestore = true;
        boost::shared_ptr<IDBBackup> p(db);
        SetSolrIndexDB(p);
    }
    // The base class is destroyed after init_, so it must not be left pointing at it.
    ~SolrSession() override { m_initData = nullptr; }

private:
    FSRInitData init_;
};

// An index object of another kind: it resolves paths but cannot take metadata.
class PathOnlyIndex : public IDBBackup {
public:
    explicit PathOnlyIndex(const std::string& root) : m_root(root) {}
    // The actual path is written only when the dummy path parses; on an error it keeps its old
    // value. With the root "/i", "/SolrIndex/3/core/index.meta" gives "/i/core/index.meta".
    // Whether to skip the file is decided by the parser.
    CTqError GetRestorePath(const std::string& dummy, std::string& actual, bool& skip) override {
        RestoreFileDetail d;
        CTqError err = d.ParseDummyFilePath(dummy, skip);
        if (!err.IsError()) actual = m_root + "/" + d.getRelativePath();
        return err;
    }
    // Same rule as GetRestorePath, but the relative part is put below destDir and the index root
    // plays no role.
    CTqError GetOutOfPlaceRestorePath(const std::string& dummy, const std::string& destDir, std::string& dest,
                                      bool& skip) override {
        RestoreFileDetail d;
        CTqError err = d.ParseDummyFilePath(dummy, skip);
        if (!err.IsError()) dest = destDir + "/" + d.getRelativePath();
        return err;
    }

private:
    std::string m_root;
};

std::unique_ptr<FsRestoreUnixObjectsFactory> factoryFor(FclRestore* session, const char* dest, unsigned long opts) {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup("/");
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest), opts, session));
}

// Here mode is octal and includes the type, for example 0100644 for a regular file and 040755 for
// a directory. A restore that writes data must pass the matching size.
RKFileHeader header(const std::string& name, uint64_t mode, uint64_t size = 0) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = mode;
    h.h_size = size;
    h.h_mtime = 1500000000;
    strncpy(h.h_filename, name.c_str(), sizeof(h.h_filename) - 1);
    return h;
}

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The choice of class depends on the item type and not on which Solr mode is set: in both modes
// the regular file gets the Solr object and the directory gets another one.
TEST(SolrFileObject, RegularFilesOfSolrJobsGetTheSolrObject) {
    FsrTempTree t;
    for (bool cloud : {false, true}) {
        SCOPED_TRACE(cloud ? "cloud" : "index");
        SolrSession s(cloud, new CSolrIndexApi(t.path("idx")));
        auto f = factoryFor(&s, t.root().c_str(), FSR_OPT_DEST_GIVEN);
        RKFileHeader file = header("/SolrIndex/1/core/x.dat", 0100644);
        std::unique_ptr<FsRestoreObject> obj(f->createRestoreObject(&file, 0));
        EXPECT_NE(dynamic_cast<FSRestoreSolrDBFile*>(obj.get()), nullptr);
        RKFileHeader dir = header("/SolrIndex/1/core", 040755);
        std::unique_ptr<FsRestoreObject> d(f->createRestoreObject(&dir, 0));
        // dynamic_cast of a null pointer is also null, so without this check the next expectation
        // would pass even if no object had been made.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dynamic_cast<FSRestoreSolrDBFile*>(d.get()), nullptr);
    }
}

// One item restored through open, one data buffer and close.
class SolrCloseTest : public ::testing::Test {
protected:
    // close starts at -1, which no test expects, so an item for which no object was made cannot be
    // mistaken for a close that returned 0 or 1.
    struct Outcome {
        int close = -1;
        unsigned long err = 0;
        std::string path;
    };
    // Runs the calls in the order the object needs: create, open, write, close. The object is
    // declared after the factory, so it is destroyed first. The 11 bytes of data go out in one
    // buffer and match h_size.
    Outcome restore(FclRestore& s, unsigned long opts, const std::string& item, uint64_t xflags = 0) {
        auto f = factoryFor(&s, opts & FSR_OPT_DEST_GIVEN ? t.path("out").c_str() : "", opts);
        const std::string data = "segments_7\n";
        RKFileHeader h = header(item, 0100644, data.size());
        h.h_xflags = xflags;
        std::unique_ptr<FsRestoreObject> obj(f->createRestoreObject(&h, 0));
        Outcome o;
        if (!obj) return o;
        // The destination is settled when the object is created, so it can be read before the
        // open.
        o.path = f->getFilename();
        EXPECT_EQ(obj->openObject(), 1) << std::hex << f->getErrCode();
        EXPECT_EQ(obj->writeData(const_cast<char*>(data.data()), static_cast<int>(data.size())), 1);
        o.close = obj->closeObject();
        // Read after the close, because the tests check whether the close itself leaves an error
        // code on the item.
        o.err = f->getErrCode();
        return o;
    }
    // "idx/core" exists beforehand for the in-place tests. Only "out" is made for the other case,
    // so "out/core" is left for the restore to create.
    void SetUp() override {
        ASSERT_TRUE(t.mkdirs("idx/core"));
        ASSERT_TRUE(t.mkdirs("out"));
    }
    FsrTempTree t;
};

// The restored file is only a carrier: the close hands its path to the index once and then deletes
// it, so success means one recorded update and no file left on disk.
TEST_F(SolrCloseTest, InPlaceIndexMetadataFileIsFedToTheIndexAndRemoved) {
    CSolrIndexApi* index = new CSolrIndexApi(t.path("idx"));
    SolrSession s(false, index);
    Outcome o = restore(s, 0, "/SolrIndex/3/core/index.meta");
    EXPECT_EQ(o.path, t.path("idx/core/index.meta"));
    EXPECT_EQ(o.close, 1);
    EXPECT_EQ(o.err, 0u);
    ASSERT_EQ(index->metadataUpdates().size(), 1u);
    EXPECT_EQ(index->metadataUpdates()[0], t.path("idx/core/index.meta"));
    EXPECT_FALSE(exists(t.path("idx/core/index.meta")));
}

TEST_F(SolrCloseTest, OtherFilesKeepTheirPlaceAndTheIndexIsNotAsked) {
    // Each row breaks one condition of the update while the rest hold: the file is not index.meta,
    // a destination was given, or the job is a cloud restore. In all of them the close succeeds
    // and the file stays.
    struct {
        const char* what;
        bool cloud;
        unsigned long opts;
        const char* item;
        uint64_t xflags;
        const char* kept;
    } cases[] = {
        {"index file of another kind", false, 0, "/SolrIndex/1/core/_0.cfs", 0, "idx/core/_0.cfs"},
        {"metadata file, out of place", false, FSR_OPT_DEST_GIVEN, "/SolrIndex/3/core/index.meta", 0,
         "out/core/index.meta"},
        {"metadata file of a cloud restore", true, 0, "/SolrIndex/3/core/index.meta", 0, "idx/core/index.meta"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSolrIndexApi* index = new CSolrIndexApi(t.path("idx"));
        SolrSession s(c.cloud, index);
        Outcome o = restore(s, c.opts, c.item, c.xflags);
        EXPECT_EQ(o.close, 1);
        EXPECT_TRUE(index->metadataUpdates().empty());
        EXPECT_TRUE(exists(t.path(c.kept)));
        // Removes the file so that a later row cannot find one left by an earlier row.
        unlink(t.path(c.kept).c_str());
    }
}

// The item carries a real path instead of a "/SolrIndex/..." name, and the flag tells the factory
// to take it as it is. It lies inside the index folder, yet it is not offered to the index.
TEST_F(SolrCloseTest, TroubleshootingContentIsRestoredUnderItsNameWithoutUpdate) {
    CSolrIndexApi* index = new CSolrIndexApi(t.path("idx"));
    SolrSession s(false, index);
    const std::string name = t.path("idx/core/solr.log");
    Outcome o = restore(s, 0, name, RKXF_SOLR_TROUBLESHOOTING);
    EXPECT_EQ(o.path, name);
    EXPECT_EQ(o.close, 1);
    EXPECT_TRUE(index->metadataUpdates().empty());
    EXPECT_TRUE(exists(name));
}

// A failed update shows only in the result of closeObject: it returns 0 while the item's error
// code stays 0, so callers must check both. The file is kept, since removal comes only after a
// successful update.
TEST_F(SolrCloseTest, FailedUpdateFailsTheCloseAndKeepsTheItemCode) {
    CSolrIndexApi* index = new CSolrIndexApi(t.path("idx"));
    index->failMetadataUpdates(5);
    SolrSession s(false, index);
    Outcome o = restore(s, 0, "/SolrIndex/3/core/index.meta");
    EXPECT_EQ(o.close, 0);
    EXPECT_EQ(o.err, 0u);
    EXPECT_TRUE(exists(t.path("idx/core/index.meta")));
}

// PathOnlyIndex can resolve the path, so open and write work, and the failure appears at close,
// when the metadata has to be handed over. The file stays on disk, as with a failed update.
TEST_F(SolrCloseTest, IndexObjectThatCannotTakeMetadataFailsTheClose) {
    SolrSession s(false, new PathOnlyIndex(t.path("idx")));
    Outcome o = restore(s, 0, "/SolrIndex/3/core/index.meta");
    EXPECT_EQ(o.close, 0);
    EXPECT_TRUE(exists(t.path("idx/core/index.meta")));
}
