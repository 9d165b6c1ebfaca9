// The read-error reports of a job on their own: which answers record nothing more, and when the
// controller's wait for the archive file's close ends without the last answers.
#include <gtest/gtest.h>

#include <cstdint>

#include "session/clRestoreLibReadErrorReports.h"
#include "threads/FsrClock.h"

// The answer to a report whose item the pipeline thread recorded already records nothing more:
// only the answer at that place, and only once (a second report at the same place is its own).
TEST(ReadErrorReports, AnItemRecordedAtItsReportIsTakenOnceAndOnlyAtItsPlace) {
    FsrReadErrorReports r;
    r.noteRecorded(7, 100);
    r.noteRecorded(7, 100);
    EXPECT_FALSE(r.takeRecorded(7, 101));
    EXPECT_FALSE(r.takeRecorded(8, 100));
    EXPECT_TRUE(r.takeRecorded(7, 100));
    EXPECT_TRUE(r.takeRecorded(7, 100));
    EXPECT_FALSE(r.takeRecorded(7, 100));
}

// Every report sent and every answer holds the wait again for the whole hold; the wait ends once
// the hold has passed, once.
TEST(ReadErrorReports, TheWaitForTheAnswersEndsOnceWhenTheHoldHasPassed) {
    FsrReadErrorReports r;
    const int64_t before = FsrClock::nowSeconds();
    r.sent();
    r.sent();
    EXPECT_EQ(r.pending(), 2);
    EXPECT_GE(r.deadline(), before + kErrorReportHoldSec);

    r.setWaiting(true);
    EXPECT_FALSE(r.waitOverdue(r.deadline()));
    EXPECT_TRUE(r.waiting());
    const int64_t firstDeadline = r.deadline();
    EXPECT_EQ(r.answered(), 1);
    EXPECT_GE(r.deadline(), firstDeadline);
    EXPECT_FALSE(r.waitOverdue(r.deadline()));

    EXPECT_TRUE(r.waitOverdue(r.deadline() + 1));
    EXPECT_FALSE(r.waiting());
    EXPECT_FALSE(r.waitOverdue(r.deadline() + 1)) << "the wait ends once";
    // Without a wait nothing is overdue.
    EXPECT_EQ(r.answered(), 0);
    EXPECT_FALSE(r.waitOverdue(r.deadline() + 1));
}
