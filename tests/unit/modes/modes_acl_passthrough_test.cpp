// The ACL pass-through switch of impersonated restores: an item is opened only when its own ACL
// lets the restore user have it, and only while the restore runs as that user.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FsrDataObject.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "ModesSession.h"
#include "RecorderFactory.h"
#include "acl/AclBlob.h"
#include "acl/HbACL.h"

namespace {

// A Unix restore object whose open is only counted: what is looked at here is whether the
// companion opens the item, not how a file is made.
class CountingObject : public FsrDataObject {
public:
    using FsrDataObject::FsrDataObject;
    int openObject() override {
        ++opens;
        return openResult;
    }
    int opens = 0;
    int openResult = 1;
};

AclBlob extendedAcl() {
    AclBlob b;
    b.hasAccess = true;
    b.access = {{AclBlob::TAG_USER_OBJ, 6, 0},
                {AclBlob::TAG_USER, 4, 4321},
                {AclBlob::TAG_GROUP_OBJ, 4, 0},
                {AclBlob::TAG_MASK, 4, 0},
                {AclBlob::TAG_OTHER, 0, 0}};
    return b;
}

class AclPassthrough : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has no ACL support";
        savedImpersonated = g_impersonated;
        savedPwd = uPwd;
        uPwd.pw_uid = 4242;  // the restore user
    }
    void TearDown() override {
        g_impersonated = savedImpersonated;
        uPwd = savedPwd;
    }
    bool savedImpersonated = false;
    struct passwd savedPwd {};
    FsrTempTree tree;
    FsrTestFactory factory{0x8 | 0x4 | FSR_OPT_ACL_RESTORE, nullptr};
};

TEST_F(AclPassthrough, UnixItemsOpenOnlyWhenTheirAclLetsTheUserIn) {
    const std::vector<unsigned char> extended = extendedAcl().encodeOptHeader();
    AclBlob attributesOnly;
    attributesOnly.xattrs = {{"user.a", "b"}};
    const std::vector<unsigned char> plain = attributesOnly.encodeOptHeader();
    struct Case {
        const char* what;
        bool impersonated;
        bool switchedOff;  // bDisableACLPassthrough was 1 at start-up
        const std::vector<unsigned char>* acl;
        unsigned owner;
        int openResult;
        bool answer;
        int opens;
        unsigned long err;
    } cases[] = {
        // Without impersonation the switch stays off: the file-header handler opened the item.
        {"not impersonated", false, true, &extended, 0, 1, true, 0, 0},
        {"pass-through left on", true, false, &extended, 0, 1, true, 0, 0},
        {"another user's extended ACL", true, true, &extended, 0, 1, false, 0, FSR_ERR_ACL_PASSTHROUGH},
        {"plain permissions", true, true, &plain, 0, 1, true, 1, 0},
        {"the user's own item", true, true, &extended, 4242, 1, true, 1, 0},
        {"open fails", true, true, &plain, 0, 0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        factory.setErrCode(0);
        g_impersonated = c.impersonated;
        ModesSession s;
        if (c.switchedOff) s.c().DisableACLPassthrough();
        EXPECT_EQ(c.impersonated && c.switchedOff, s.c().IsDisableACLPassthroughFeatureConfigured());
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0640, 1500000000, 1500000000, 4);
        h.h_xflags = FSR_HDRFLAG_OWN_PLATFORM_ACL;
        h.h_uid = c.owner;
        CountingObject obj(&h, &factory, tree.path("f"));
        obj.openResult = c.openResult;
        std::vector<unsigned char> payload = *c.acl;
        EXPECT_EQ(c.answer,
                  s.c().ProcessDisableACLPassthroughFeature(&obj, payload.data(), static_cast<int>(payload.size())));
        EXPECT_EQ(c.opens, obj.opens);
        EXPECT_EQ(c.err, factory.getErrCode());
    }
}

// An object that is not a Unix restore object has no ACL test: it is opened as it stands.
TEST_F(AclPassthrough, OtherObjectsOpenWithoutAnAclTest) {
    g_impersonated = true;
    ModesSession s;
    s.c().DisableACLPassthrough();
    for (unsigned long failOpen : {0ul, 0x17000017ul}) {
        RecorderFactory rf;
        rf.failOpenWith = failOpen;
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0640, 1500000000, 1500000000, 4);
        std::strcpy(h.h_filename, "/item");
        FsRestoreObject* obj = rf.createRestoreObject(&h, 0);
        ASSERT_NE(obj, nullptr);
        std::string garbage = "not an ACL";
        EXPECT_EQ(failOpen == 0,
                  s.c().ProcessDisableACLPassthroughFeature(obj, &garbage[0], static_cast<int>(garbage.size())));
        EXPECT_EQ(1, std::count(rf.calls.begin(), rf.calls.end(), "open " + obj->getTranslatedPathname()));
        delete obj;
    }
}

}  // namespace
