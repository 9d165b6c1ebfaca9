#include <gtest/gtest.h>

#include <string>

#include "objects/clUnixUtils.h"

namespace {
class InodeTable : public ::testing::Test {
protected:
    void SetUp() override { reset_inode_table(); }
    void TearDown() override { reset_inode_table(); }
};
}  // namespace

TEST_F(InodeTable, LookupNeedsAllFourValues) {
    EXPECT_EQ(find_inode_file(7, 1, 100, 10), nullptr);  // no table yet
    ASSERT_EQ(add_inode(7, "/d/first", 1, 100, 10), 0);
    ASSERT_NE(find_inode_file(7, 1, 100, 10), nullptr);
    EXPECT_STREQ(find_inode_file(7, 1, 100, 10), "/d/first");
    EXPECT_EQ(find_inode_file(7, 1, 100, 11), nullptr);  // other size
    EXPECT_EQ(find_inode_file(7, 1, 101, 10), nullptr);  // other time
    EXPECT_EQ(find_inode_file(7, 2, 100, 10), nullptr);  // other device
    EXPECT_EQ(find_inode_file(8, 1, 100, 10), nullptr);  // other inode
    // Times are 64-bit: values beyond 2^32 are told apart.
    ASSERT_EQ(add_inode(9, "/d/late", 1, 0x100000064ULL, 10), 0);
    EXPECT_EQ(find_inode_file(9, 1, 100, 10), nullptr);
    EXPECT_STREQ(find_inode_file(9, 1, 0x100000064ULL, 10), "/d/late");
}

TEST_F(InodeTable, GrowsAndKeepsEveryRecordReachable) {
    ASSERT_EQ(add_inode(0, "/p0", 0, 0, 0), 0);
    EXPECT_EQ(inode_table_size(), 47);
    for (uint64_t i = 1; i < 47; ++i) ASSERT_EQ(add_inode(i * 47, ("/p" + std::to_string(i)).c_str(), 0, 0, 0), 0);
    EXPECT_EQ(inode_table_size(), 47);                    // full, all in one probe run
    EXPECT_EQ(find_inode_file(12345, 0, 0, 0), nullptr);  // a full table still answers a miss
    ASSERT_EQ(add_inode(5000, "/p47", 0, 0, 0), 0);
    EXPECT_EQ(inode_table_size(), 97);
    for (uint64_t i = 48; i < 98; ++i) ASSERT_EQ(add_inode(10000 + i, "/q", 0, 0, 0), 0);
    EXPECT_EQ(inode_table_size(), 197);
    EXPECT_EQ(inode_table_count(), 98);
    for (uint64_t i = 1; i < 47; ++i)
        EXPECT_STREQ(find_inode_file(i * 47, 0, 0, 0), ("/p" + std::to_string(i)).c_str());
}

TEST_F(InodeTable, DroppedRecordsLeaveTheRestFindable) {
    // Three records sharing one home slot, then the middle one dropped.
    ASSERT_EQ(add_inode(3, "/a", 0, 0, 0), 0);
    ASSERT_EQ(add_inode(3 + 47, "/b", 0, 0, 0), 0);
    ASSERT_EQ(add_inode(3 + 94, "/c", 0, 0, 0), 0);
    EXPECT_EQ(remove_inode(3 + 47, 0, 0, 0), 1);
    EXPECT_EQ(find_inode_file(3 + 47, 0, 0, 0), nullptr);
    EXPECT_STREQ(find_inode_file(3, 0, 0, 0), "/a");
    EXPECT_STREQ(find_inode_file(3 + 94, 0, 0, 0), "/c");
    EXPECT_EQ(remove_inode(3 + 47, 0, 0, 0), 0);
    reset_inode_table();
    EXPECT_EQ(find_inode_file(3, 0, 0, 0), nullptr);  // one job's table does not serve the next
}
