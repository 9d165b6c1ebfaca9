// The archive manager stand-in: the table the archive writer keeps next to its archive files,
// and the three questions the engines ask of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <string>
#include <vector>

#include "FsrTempTree.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/ArchiveWriter.h"

namespace {
// Builds a table row whose fields are told apart by value. The name follows from the number, so
// row 5 is "afile 5", and number 5 alone gets backup kind 1, so a kind of 1 read back later must
// have come from that row and not from a default. The fleet is 2 unless the caller gives another.
ArchiveFileTableRow row(uint32_t number, uint64_t app, uint64_t job, uint64_t listWord, uint32_t fleet = 2) {
    ArchiveFileTableRow r;
    r.number = number;
    r.storagePolicy = 1;
    r.fleet = fleet;
    r.name = "afile " + std::to_string(number);
    r.appId = app;
    r.backupKind = number == 5 ? 1 : 0;
    r.backupJobId = job;
    r.listWord = listWord;
    return r;
}
}  // namespace

// Enters rows through the same call the writer side uses, then puts the three questions to one
// client: one archive file by number and fleet, a filtered list, and the files of one job.
TEST(ArchiveManager, AnswersFromTheTable) {
    FsrTempTree store;
    const std::string table = ArchiveFileTablePath(store.root());
    std::string why;
    // Number 4 is entered twice, for fleet 2 with job 700 and for fleet 3 with job 703. Both rows
    // must live side by side, since fleet and number together are the key.
    for (const auto& r :
         {row(4, 10, 700, 1), row(5, 10, 700, 1), row(6, 11, 701, 1), row(7, 10, 702, 2), row(4, 10, 703, 1, 3)})
        ASSERT_TRUE(PutArchiveFileTableRow(table, r, &why)) << why;
    // A later row of the same fleet and number replaces the earlier one.
    ASSERT_TRUE(PutArchiveFileTableRow(table, row(6, 11, 704, 1), &why)) << why;

    ArMgrClientAPI api(table);
    GetAfileInfoArgsFL_t args;
    args.afileNumber = 5;
    args.fleetId = 0;  // read as fleet 2
    GetAfileInfoRetFL_t info;
    ASSERT_EQ(api.getAfileInfo(args, info), 0);
    EXPECT_EQ(info.afileNumber, 5u);
    EXPECT_EQ(info.fleetId, 2u);
    EXPECT_EQ(info.afileName, "afile 5");
    EXPECT_EQ(info.appId, 10u);
    // Only row 5 carries kind 1, so this value shows that the row asked for was the one read.
    EXPECT_EQ(info.backupKind, 1u);
    EXPECT_EQ(info.backupJobId, 700u);
    EXPECT_EQ(info.listWord, 1u);
    // The same number under fleet 3 must lead to job 703 and not to fleet 2's job 700, so the
    // fleet takes part in the match.
    args.afileNumber = 4;
    args.fleetId = 3;
    ASSERT_EQ(api.getAfileInfo(args, info), 0);
    EXPECT_EQ(info.backupJobId, 703u);
    // A readable table without the row gives kNotFound, which callers can tell from
    // kTableUnreadable.
    args.afileNumber = 99;
    EXPECT_EQ(api.getAfileInfo(args, info), ArMgrClientAPI::kNotFound);

    ListArgs_t la;
    // The three filters must hold together. Of fleet 2's rows, 6 falls out because its application
    // is 11 and 7 because its list word is 2, while fleet 3's row 4 falls out by fleet. That
    // leaves 4 and 5, in that order.
    la.appWords[0] = 10;
    la.fleetId = 2;
    la.listWords[0] = 1;
    ListRet_t lr;
    ASSERT_EQ(api.list(la, lr), 0);
    ASSERT_EQ(lr.afiles.size(), 2u);
    EXPECT_EQ(lr.afiles[0].afileNumber, 4u);
    EXPECT_EQ(lr.afiles[1].afileNumber, 5u);
    EXPECT_EQ(lr.afiles[1].storagePolicyNumber, 1u);

    GetArchFileListForJobArgsFL_t ja;
    ja.fleetId = 2;
    // Row 6 was first entered with job 701 and then replaced with job 704, so asking for 704 finds
    // it only if the replacement took effect.
    ja.backupJobId = 704;
    std::vector<GetArchFileListForJobRetFL_t> jr;
    ASSERT_EQ(api.getArchFileListForJob(ja, jr), 0);
    ASSERT_EQ(jr.size(), 1u);
    EXPECT_EQ(jr[0].afileId(), 6u);
    EXPECT_EQ(jr[0].afileName, "afile 6");
}

TEST(ArchiveManager, RefusesDamagedTablesAndNames) {
    FsrTempTree store;
    const std::string table = ArchiveFileTablePath(store.root());
    std::string why;
    ArchiveFileTableRow bad = row(1, 1, 1, 0);
    // A tab separates the fields of a table line, so a name holding one would shift every field
    // after it. The row is refused, and the client made next on the same path still finds no
    // readable table.
    bad.name = "two\tfields";
    EXPECT_FALSE(PutArchiveFileTableRow(table, bad, &why));
    ArMgrClientAPI missing(table);
    GetAfileInfoArgsFL_t args;
    GetAfileInfoRetFL_t info;
    EXPECT_EQ(missing.getAfileInfo(args, info), ArMgrClientAPI::kTableUnreadable);
    // A full line has eight fields. The first line here has seven, the second has eight but ends
    // in "x" where a number belongs, and the third has a file number of 99999999999, above the
    // 32-bit limit of 4294967295.
    for (const char* line :
         {"1\t1\t2\tname\t1\t0\t0\n", "1\t1\t2\tname\t1\t0\t0\tx\n", "99999999999\t1\t2\tn\t1\t0\t0\t0\n"}) {
        // The unnamed stream truncates the table and is closed at the end of this statement, so
        // the client reads one complete damaged line in each pass.
        std::ofstream(table) << line;
        ArMgrClientAPI api(table);
        EXPECT_EQ(api.getAfileInfo(args, info), ArMgrClientAPI::kTableUnreadable) << line;
        // Adding a good row to a damaged table is refused as well, so a writer cannot carry on
        // over lines it could not read.
        EXPECT_FALSE(PutArchiveFileTableRow(table, row(2, 1, 1, 0), &why)) << line;
    }
}

// Covers the path from a backup run to the look-up: the rows come from ArchiveWriter itself, with
// no direct call to PutArchiveFileTableRow.
TEST(ArchiveManager, ArchiveWriterEntersEachArchiveFile) {
    FsrTempTree store, tree;
    ASSERT_TRUE(tree.writeFile("f", "data"));
    // Two runs share one store, with jobs 903 and 908. The second must add its row without
    // disturbing the look-up by job, which then has to pick one of the two.
    for (uint32_t id : {3u, 8u}) {
        ArchiveWriterOptions opt;
        opt.store = store.root();
        opt.archiveFileId = id;
        opt.backupJobId = 900 + id;
        ArchiveWriter w(opt);
        // The steps run in this order and stop at the first that fails, whose reason error() then
        // prints.
        ASSERT_TRUE(w.begin() && w.addTree(tree.root()) && w.finish()) << w.error();
    }
    // A client made without a table path takes its table from this default store, so the default
    // has to be set before the client is constructed.
    ArMgrClientAPI::SetDefaultStore(store.root());
    ArMgrClientAPI api;
    GetArchFileListForJobArgsFL_t ja;
    // The options above name no fleet, and the row is found under fleet 2.
    ja.fleetId = 2;
    ja.backupJobId = 908;
    std::vector<GetArchFileListForJobRetFL_t> jr;
    ASSERT_EQ(api.getArchFileListForJob(ja, jr), 0) << api.lastError();
    ASSERT_EQ(jr.size(), 1u);
    EXPECT_EQ(jr[0].afileId(), 8u);
    EXPECT_EQ(jr[0].afileName, "afile_8");
    // The default belongs to the class and not to one client, so it is cleared here to keep this
    // test's store out of later tests.
    ArMgrClientAPI::SetDefaultStore("");
}

// A new archive file takes its names only while its temporary names hold the files written
// there: a file moved in at a temporary name meanwhile (one of the store's other files, as the
// store folder's owner could) is not named an archive file, and stays where it was put.
TEST(ArchiveManager, OnlyTheFilesWrittenTakeTheArchiveFilesNames) {
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "kept");
        FsrTempTree store;
        const uint32_t id = 7;
        std::string why;
        {
            // The inner block ends the lives of the writers and of the names object before the
            // folder is looked at, so the checks below see what is left after their destructors
            // have run.
            ArchiveNewFiles made(store.root(), id);
            ASSERT_TRUE(made.claim(&why)) << why;
            ArchiveFileWriter file;
            ArchiveIndexWriter index;
            ASSERT_TRUE(file.create(made.filePart(), id, true));
            ASSERT_TRUE(index.create(made.indexPart(), id, true));
            // Both files are finished before publish, so the names are given to complete files
            // only.
            ASSERT_TRUE(file.finish());
            ASSERT_TRUE(index.finish());
            if (swap) {
                ASSERT_TRUE(store.writeFile("other", "another file of the store"));
                // The written index is moved aside and another regular file takes its temporary
                // name. The name still exists and is no link, so a check that something is there
                // would pass; only comparing it with the file that was written can tell.
                ASSERT_EQ(0, ::rename(made.indexPart().c_str(), store.path("written").c_str()));
                ASSERT_EQ(0, ::rename(store.path("other").c_str(), made.indexPart().c_str()));
            }
            EXPECT_EQ(made.publish(&why), !swap) << why;
            if (swap) {
                EXPECT_NE(why.find("was replaced while it was written"), std::string::npos) << why;
            }
        }
        struct stat st;
        // lstat looks at the name itself, so even a dangling link left at the index's final name
        // would count as taken.
        EXPECT_EQ(::lstat(ArchiveIndexPath(store.root(), id).c_str(), &st) == 0, !swap)
            << "the file moved in took the index's name";
        if (swap) {
            // The stranger's file must keep both its place and its content: publish neither
            // renames it nor clears it away.
            EXPECT_EQ(store.readFile(std::string("afile_7.fsri") + ARCHIVE_PART_SUFFIX), "another file of the store");
        }
    }
}
