// Directories: creation, owner and mode, Windows-origin bits, and times that are applied at the
// end of the job, after the directory's contents were written.
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include "FsrJobOptions.h"
#include "acl/AclBlob.h"
#include "FsrScratch.h"
#include "objects/FsRestoreObject.h"
#include "RestoreKindsFixture.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "objects/clRestoreUnixDir.h"
#include "fileio/HbPathWalk.h"
#include "factory/clRestoreUnixFactory.h"
#include "meta/CRestoreTimestampHandler.h"
#include "SessionProbe.h"

namespace {

TEST(KindsDir, DirectoryModeOwnerAndDeferredTimes) {
    FclRestore session;
    SessionProbe::getInternal(session)->SetTimestampRestoreEnabled(true);
    RestoreKindsFixture fx(0, &session);
    KindsItem dir("top/sub", 040751);
    dir.uid = 2001;
    dir.gid = 2002;
    dir.mtime = 1300000000;
    dir.atime = 1200000000;
    KindsResult r = fx.restore(dir);
    ASSERT_EQ(r.open, 1) << std::hex << r.err;
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_TRUE(FsrHasKind(r.path, S_IFDIR));
    EXPECT_TRUE(FsrHasMode(r.path, 0751u));
    if (kindsIsRoot()) {
        EXPECT_EQ(st.st_uid, 2001u);
        EXPECT_EQ(st.st_gid, 2002u);
    }
    boost::shared_ptr<CRestoreTimestampHandler>& handler = session.GetRestoreTimestampHandler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(handler->size(), 1u);
    EXPECT_EQ(handler->records()[0]->GetFileName(), r.path);
    EXPECT_TRUE(SessionProbe::waitsForItsLine(session));

    // A file restored into the directory changes its modification time ...
    ASSERT_EQ(fx.restore(KindsItem("top/sub/f", 0100644, {"x"})).close, 1);
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1300000000);
    // ... and the end of the job puts the archived times back.
    EXPECT_FALSE(handler->Apply().IsError());
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1300000000);
    EXPECT_EQ(st.st_atime, 1200000000);

    // A folder gone by the end cannot take its times: the handler's answer is an error.
    boost::shared_ptr<CTimestampData> gone(new CTimestampData());
    gone->SetFileName(r.path + "/no-such-folder");
    gone->SetReportingFileName(r.path + "/no-such-folder");
    ASSERT_FALSE(handler->Add(gone).IsError());
    CTqError err = handler->Apply();
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString(eErrorOutputMessages).find("1 folder(s) could not be set"));
}

TEST(KindsDir, TimesAreQueuedOnlyWhenEnabledAndClean) {
    struct Case {
        bool enabled;
        uint32_t atime;
        size_t queued;
    };
    for (Case c : {Case{false, 5, 0}, Case{true, 0, 1}}) {
        FclRestore session;
        SessionProbe::getInternal(session)->SetTimestampRestoreEnabled(c.enabled);
        RestoreKindsFixture fx(0, &session);
        KindsItem dir("d", 040755);
        dir.atime = c.atime;
        ASSERT_EQ(fx.restore(dir).close, 1);
        boost::shared_ptr<CRestoreTimestampHandler>& handler = session.GetRestoreTimestampHandler();
        EXPECT_EQ(handler ? handler->size() : 0u, c.queued);
        // An access time of 0 leaves the record's access time unset.
        if (c.queued) {
            EXPECT_TRUE(handler->records()[0]->GetAccessTime().IsClear());
        }
    }
}

// A folder's times are set once: by the restore end when it sets them, else by the close.
TEST(KindsDir, FolderTimesAreSetByTheRestoreEndOrElseByTheClose) {
    struct Case {
        bool enabled;
        bool distributed;
        bool setAtClose;
    };
    for (Case c : {Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(std::string("enabled ") + (c.enabled ? "yes" : "no") + ", distributed " +
                     (c.distributed ? "yes" : "no"));
        FclRestore session;
        SessionProbe::getInternal(session)->SetTimestampRestoreEnabled(c.enabled);
        SessionProbe::getInternal(session)->m_isDistributedRestore = c.distributed;
        RestoreKindsFixture fx(0, &session);
        KindsItem dir("d", 040755);
        dir.mtime = 1300000000;
        dir.atime = 1200000000;
        KindsResult r = fx.restore(dir);
        ASSERT_EQ(r.close, 1) << std::hex << r.err;
        struct stat st;
        ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime == 1300000000, c.setAtClose);
        EXPECT_EQ(st.st_atime == 1200000000, c.setAtClose);
        if (c.setAtClose) continue;
        boost::shared_ptr<CRestoreTimestampHandler>& handler = session.GetRestoreTimestampHandler();
        ASSERT_TRUE(handler);
        EXPECT_FALSE(handler->Apply().IsError());
        ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1300000000);
        EXPECT_EQ(st.st_atime, 1200000000);
    }
}

// Folders the job makes below a folder with a default ACL keep nothing they inherited when the
// archive holds no ACL for them; and below a folder without one nothing is there to remove.
TEST(KindsDir, NewFoldersKeepNoInheritedAcl) {
#ifndef FSR_HAVE_LIBACL
    GTEST_SKIP() << "built without ACL support";
#else
    struct Case {
        const char* what;
        const char* parentDefault;  // null: the parent has no default ACL
    };
    for (Case c : {Case{"parent with a default ACL", "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---"},
                   Case{"parent with a default ACL of the mode bits only", "u::rwx,g::r-x,o::---"},
                   Case{"parent without one", nullptr}}) {
        SCOPED_TRACE(c.what);
        RestoreKindsFixture fx(FSR_OPT_ACL_RESTORE);
        const std::string parent = fx.destRelative("p");
        ASSERT_TRUE(fx.tree().mkdirs(parent, 0755));
        if (c.parentDefault) {
            acl_t acl = acl_from_text(c.parentDefault);
            ASSERT_NE(nullptr, acl);
            const int rc = acl_set_file(fx.destPath("p").c_str(), ACL_TYPE_DEFAULT, acl);
            acl_free(acl);
            if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) GTEST_SKIP() << "no ACLs on this file system";
            ASSERT_EQ(0, rc);
        }
        for (const char* name : {"p/made", "p/made/below"}) {
            KindsResult r = fx.restore(KindsItem(name, 040750));
            ASSERT_EQ(r.close, 1) << name << std::hex << " " << r.err;
            for (const char* attr : {"system.posix_acl_default", "system.posix_acl_access"}) {
                errno = 0;
                EXPECT_LT(getxattr(r.path.c_str(), attr, nullptr, 0), 0) << name << ": " << attr << " stayed";
                EXPECT_EQ(ENODATA, errno) << name << ": " << attr;
            }
            EXPECT_TRUE(FsrHasMode(r.path, 0750u)) << name;
        }
    }
#endif
}

// A default ACL the job gives a folder from the archive is no reason for what it makes below to
// keep more than the archive says: the folders and files made there, archived without an ACL,
// keep none of what they inherited from it.
TEST(KindsDir, BelowAFolderTheJobGaveADefaultAclNothingKeepsWhatItInherited) {
#ifndef FSR_HAVE_LIBACL
    GTEST_SKIP() << "built without ACL support";
#else
    RestoreKindsFixture fx(FSR_OPT_ACL_RESTORE);
    KindsItem top("q", 040750);
    top.uid = geteuid();
    top.gid = getegid();
    top.osType = 0x19;  // ACLs of this platform
    AclBlob acl;
    acl.hasDefault = true;
    acl.defaults = {{AclBlob::TAG_USER_OBJ, 7, 0},
                    {AclBlob::TAG_USER, 5, 65534},
                    {AclBlob::TAG_GROUP_OBJ, 5, 0},
                    {AclBlob::TAG_MASK, 5, 0},
                    {AclBlob::TAG_OTHER, 0, 0}};
    const std::vector<unsigned char> encoded = acl.encodeOptHeader();
    KindsResult r = fx.restore(top, {std::string(encoded.begin(), encoded.end())});
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    errno = 0;
    if (getxattr(r.path.c_str(), "system.posix_acl_default", nullptr, 0) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no ACLs on this file system";
    ASSERT_GT(getxattr(r.path.c_str(), "system.posix_acl_default", nullptr, 0), 0);
    for (KindsItem item :
         {KindsItem("q/sub", 040750), KindsItem("q/sub/deeper", 040750), KindsItem("q/sub/deeper/f", 0100640, {"x"})}) {
        item.uid = geteuid();
        item.gid = getegid();
        KindsResult made = fx.restore(item);
        ASSERT_EQ(made.close, 1) << item.name << std::hex << " " << made.err;
        for (const char* attr : {"system.posix_acl_default", "system.posix_acl_access"}) {
            if (S_ISREG(item.mode) && std::string(attr) == "system.posix_acl_default") continue;
            errno = 0;
            EXPECT_LT(getxattr(made.path.c_str(), attr, nullptr, 0), 0) << item.name << ": " << attr << " stayed";
            EXPECT_EQ(ENODATA, errno) << item.name << ": " << attr;
        }
    }
#endif
}

TEST(KindsDir, WindowsOriginDirectoryGetsFixedOwnerAndBits) {
    RestoreKindsFixture fx;
    KindsItem dir("windir", 042775);
    dir.uid = 77;
    dir.gid = 77;
    dir.osType = 2;
    KindsResult r = fx.restore(dir);
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    // Its set-group-id bit goes with the Windows owner (no Unix group to inherit).
    EXPECT_TRUE(FsrHasMode(r.path, 0700u));
    if (kindsIsRoot()) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

// A folder found at the item's name keeps what is in it. It takes the archived mode only when the
// policy replaces it: here it is newer than the archived folder, so without the overwrite bit it
// keeps its own.
TEST(KindsDir, ExistingDirectoryIsKept) {
    for (const unsigned long options : {0ul, static_cast<unsigned long>(FSR_OPT_OVERWRITE)}) {
        SCOPED_TRACE(options ? "overwrite" : "newer");
        RestoreKindsFixture fx(options);
        const KindsItem dir("keep", 040700);
        const std::string rel = fx.destRelative(dir.name);
        ASSERT_TRUE(fx.tree().mkdirs(rel, 0755));
        ASSERT_TRUE(fx.tree().writeFile(rel + "/inside", "kept"));
        KindsResult r = fx.restore(dir);
        ASSERT_EQ(r.open, 1);
        ASSERT_EQ(r.close, 1);
        EXPECT_EQ(fx.tree().readFile(rel + "/inside"), "kept");
        EXPECT_TRUE(FsrHasMode(fx.destPath(dir.name), options ? 0700u : 0755u));
    }
}

// Another user who may write the folder above swaps his own folder in at a new folder's name right
// after the job made and named its folder there: the item's owner, mode and times are for the
// folder the job made, never for his, which keeps his owner and mode.
TEST(KindsDir, AFolderSwappedInRightAfterTheMakeIsLeftAsItWas) {
    if (!kindsIsRoot()) GTEST_SKIP() << "giving the swapped-in folder another owner needs root";
    RestoreKindsFixture fx(0);
    ASSERT_EQ(fx.restore(KindsItem("p", 040777)).close, 1);
    KindsItem dir("p/d", 040750);
    dir.uid = 2001;
    dir.gid = 2002;
    const std::string path = fx.destPath(dir.name);
    bool swapped = false;
    HbWalkSetCheckUseHook([&](const std::string& name) {
        if (name != "d" || swapped) return;
        swapped = ::rename(path.c_str(), (path + ".made").c_str()) == 0 && ::mkdir(path.c_str(), 0700) == 0 &&
                  ::chown(path.c_str(), 3000, 3000) == 0 && ::chmod(path.c_str(), 0777) == 0;
    });
    KindsResult r = fx.restore(dir);
    HbWalkSetCheckUseHook(nullptr);
    ASSERT_TRUE(swapped) << "the swap never came";
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 3000u) << "the swapped-in folder was given away";
    EXPECT_EQ(st.st_gid, 3000u) << "the swapped-in folder was given away";
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "the swapped-in folder's mode was changed";
    EXPECT_FALSE(r.open == 1 && r.close == 1 && r.err == 0) << "the item was restored into another user's folder";
}

}  // namespace
