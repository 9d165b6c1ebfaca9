// A whole archive file through the session's own pipeline loop: items restored through the
// handlers, and buffer types the engine does not know given back without effect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "FsrMessages.h"
#include "IntakeSession.h"
#include "PipelineDrain.h"
#include "RecorderFactory.h"
#include "StreamBuilder.h"
#include "FsrTempTree.h"
#include "intake/clRestoreGen.h"
#include "pipeline/FsRestoreArchive.h"

namespace {
// Runs the session's pipeline loop, with the factory and statistics for two items, over the whole
// archive file as the restore head serves it.
void readWholeArchive(const StreamBuilder& s, IntakeSession& session, RecorderFactory& f) {
    session.useFactory(&f);
    session.useStatistics(2);
    FsrTempTree tree;
    ASSERT_TRUE(s.writeTo(tree.root()));
    FsRestoreArchive archive;
    archive.setStoreDirectory(tree.root());
    archive.setSliceMs(5);
    OpenArgs_t args;
    args.archiveFileId = s.archiveFileId();
    OpenRet_t ret;
    ASSERT_EQ(0, archive.open(&args, &ret)) << archive.lastError();
    FSROpenArchive open;
    open.archiveFileId = s.archiveFileId();
    ASSERT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_OPEN_ARCHIVE, &open, 8));
    ASSERT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_READ_ALL));
    ASSERT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_CLOSE_ARCHIVE));
    session._archive = &archive;
    session.readPipeline();
    session._archive = nullptr;
}
}  // namespace

TEST(IntakeLoop, UnknownBufferTypesAreGivenBackSilently) {
    constexpr uint32_t kId = 5;
    StreamBuilder s(kId);
    s.item("/a").header(StreamBuilder::fileHeader("/a", S_IFREG | 0644, 3)).data("abc").eof();
    for (uint32_t t : {0x83u, 0x99u, 0x150u, 0x1u, 0x200u}) s.record(t, "ignored payload");
    s.item("/b").header(StreamBuilder::fileHeader("/b", S_IFREG | 0644, 2)).data("bc").eof();
    s.closeAfile();

    RecorderFactory f(0x20);
    IntakeSession session;
    readWholeArchive(s, session, f);

    std::vector<std::string> expected = {"create /a v0", "open /a", "write /a 3", "close /a", "delete /a",
                                         "create /b v0", "open /b", "write /b 2", "close /b", "delete /b"};
    EXPECT_EQ(f.calls, expected);
    EXPECT_EQ(session.m_stats->getNumFilesSucceeded(), 2u);
    EXPECT_EQ(session.m_stats->getNumFilesFailed(), 0u);
    EXPECT_EQ(session.isFatal(), 0);
}

// An archive file that ends inside an item (no end-of-file record before the close): the item is
// closed and fails; it is never left counted as nothing, or as restored.
TEST(IntakeLoop, ItemCutByTheEndOfTheStreamFails) {
    constexpr uint32_t kId = 6;
    StreamBuilder s(kId);
    s.item("/a").header(StreamBuilder::fileHeader("/a", S_IFREG | 0644, 3)).data("abc").eof();
    s.item("/cut").header(StreamBuilder::fileHeader("/cut", S_IFREG | 0644, 9)).data("par");
    s.closeAfile();

    RecorderFactory f(0x20);
    IntakeSession session;
    readWholeArchive(s, session, f);

    EXPECT_EQ(session._ro, nullptr);
    EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "close /cut"), f.calls.end());
    EXPECT_EQ(session.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(session.m_stats->getNumFilesFailed(), 1u);
}

// A refusal that escapes a handler (here from a write) fails the item it belongs to; the loop
// goes on with the next item instead of ending the process.
TEST(IntakeLoop, RefusalEscapingAHandlerFailsOnlyItsItem) {
    constexpr uint32_t kId = 7;
    StreamBuilder s(kId);
    s.item("/refused").header(StreamBuilder::fileHeader("/refused", S_IFREG | 0644, 3)).data("abc").eof();
    s.item("/b").header(StreamBuilder::fileHeader("/b", S_IFREG | 0644, 2)).data("bc").eof();
    s.closeAfile();

    RecorderFactory f(0x20);
    f.throwOnWrite = 0x1700002e;
    f.throwOnWriteOf = "/refused";
    IntakeSession session;
    readWholeArchive(s, session, f);

    EXPECT_EQ(f.written["/b"], "bc");
    EXPECT_EQ(session.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(session.m_stats->getNumFilesFailed(), 1u);
    EXPECT_EQ(session.isFatal(), 0);
}
