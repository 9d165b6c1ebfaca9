// What the small files held for their batch's sync keep in memory: a batch holds up to a thousand
// written items until its data is durable and they take their names, so a written item keeps none
// of its data (its staged file holds it).
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "FsrJobOptions.h"
#include "FsrLiveBytes.h"
#include "FsrTempTree.h"
#include "IntakeSession.h"
#include "RestoreKindsFixture.h"
#include "SessionProbe.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "objects/clRestorePathSafety.h"

using fsrtest::g_liveBytes;

namespace {

constexpr unsigned long kOptions = FSR_OPT_RESULT_LINES | FSR_OPT_NO_ITEM_PROGRESS;

void routeFile(IntakeSession& s, RestoreKindsFixture& k, const std::string& name, const std::string& content) {
    KindsItem item;
    item.name = name;
    item.data = {content};
    s.route(PL_FS_HDR, BufferOf(HeaderPayload(k.header(item))));
    s.route(PL_DATA, content);
    s.route(PL_FS_EOF, std::string());
}

TEST(HeldSmallFileMemory, AWrittenItemWaitingForItsBatchKeepsNoneOfItsData) {
    constexpr size_t kItems = 64;
    constexpr size_t kDataBytes = 16 * 1024;
    for (unsigned writers : {0u, 2u}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        ScopedSettings settings("[Fieldkit]\nnRestoreWriterThreads=" + std::to_string(writers) + "\n");
        IntakeSession s;
        RestoreKindsFixture k(kOptions, &s);
        FsrRestorePathGuard::instance().beginJob(k.dest());
        s.useFactory(&k.factory());
        s.useStatistics(1000);
        s.useInitData(29, 1000);
        const std::string results = k.dest() + ".results";
        s.useRawResults(results);
        s.startSmallFileWriters();
        FsrSmallFileWriters* held = SessionProbe::smallFileWriters(s);
        ASSERT_NE(held, nullptr);
        // What the job makes once (its first line, the writers' start, the folder) is made first.
        for (size_t i = 0; i < 8; ++i) routeFile(s, k, "first-" + std::to_string(i), std::string(kDataBytes, 'f'));
        s.route(PL_FS_LO_WATER_MARK, std::string());
        ASSERT_EQ(held->heldItems(), 0u);

        const long long before = g_liveBytes.load();
        for (size_t i = 0; i < kItems; ++i)
            routeFile(s, k, "item-" + std::to_string(i), std::string(kDataBytes, static_cast<char>('a' + i % 26)));
        held->waitAllDone();
        ASSERT_EQ(held->heldItems(), kItems) << "the items wait for their batch's sync";
        const long long perItem = (g_liveBytes.load() - before) / static_cast<long long>(kItems);
        // Its restore object, its name and what the queue keeps of it, far below its data's size.
        EXPECT_LT(perItem, static_cast<long long>(kDataBytes / 4)) << "bytes kept per held item";

        s.stopSmallFileWriters();
        s.closeRawResults();
        for (size_t i = 0; i < kItems; i += 9)
            EXPECT_EQ(FsrReadFile(k.destPath("item-" + std::to_string(i))),
                      std::string(kDataBytes, static_cast<char>('a' + i % 26)));
        s.dropOpenItem();
        FsrRestorePathGuard::instance().endJob();
        ::unlink(results.c_str());
    }
}

}  // namespace
