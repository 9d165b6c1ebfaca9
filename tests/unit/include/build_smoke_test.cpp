#include <gtest/gtest.h>
#include <boost/unordered_map.hpp>

// The toolchain, Boost headers and the test runner work for this target.
TEST(BuildSmoke, BoostHeadersAreUsable) {
    boost::unordered_map<int, int> m;
    m[1] = 2;
    EXPECT_EQ(m.at(1), 2);
}
