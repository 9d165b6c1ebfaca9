// Account look-ups by name: an unknown or empty name is told from a failed look-up by errno, and
// an entry too long for the first work buffer is still found.
#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accounts/HbPwEnt.h"

namespace {

TEST(AccountLookup, ByName) {
    struct passwd* own = ::getpwuid(::geteuid());
    ASSERT_NE(nullptr, own);
    const std::string ownName = own->pw_name;
    const uid_t ownUid = own->pw_uid;
    const gid_t ownGid = own->pw_gid;
    struct Case {
        const char* name;
        bool found;
    } cases[] = {
        {ownName.c_str(), true},
        {"no-such-account-fsr", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        struct passwd pw;
        // A work buffer too small for any entry must grow rather than fail.
        std::vector<char> work(1);
        errno = EINVAL;
        ASSERT_EQ(c.found, HB_getpwnam(c.name, pw, work));
        if (c.found) {
            EXPECT_EQ(ownUid, pw.pw_uid);
            EXPECT_EQ(ownGid, pw.pw_gid);
            EXPECT_EQ(ownName, pw.pw_name);
        } else {
            EXPECT_EQ(0, errno) << "an unknown name is not a failed look-up";
        }
        HbPwEnt ent(c.name ? c.name : "");
        EXPECT_EQ(c.found, ent.valid());
        if (c.found) {
            EXPECT_EQ(ownUid, ent.getUid());
            EXPECT_EQ(ownGid, ent.getGid());
        }
    }
}

}  // namespace
