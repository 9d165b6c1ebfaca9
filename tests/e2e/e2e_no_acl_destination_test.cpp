// A destination file system that keeps no ACLs or extended attributes (ramfs): every file whose
// data is whole stays, its line says that its ACLs or attributes could not be set, and a file
// whose ACL could not be set gives its owning group no more than that ACL did.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "E2eRestoreFixture.h"

namespace {

class NoAclDestination : public E2eRestore {};

TEST_F(NoAclDestination, KeepsWholeFilesAndSaysWhatCouldNotBeSet) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    for (const char* f : {"acl.txt", "xattr.txt", "plain.txt"}) std::ofstream(at(std::string("src/") + f)) << f << "\n";
    ASSERT_EQ(0, ::setxattr(at("src/xattr.txt").c_str(), "user.note", "kept", 4, 0));
    bool withAcl = false;
#ifdef FSR_HAVE_LIBACL
    // The mask gives the group class read and write; the owning group itself gets nothing.
    acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::---,m::rw-,o::---");
    ASSERT_NE(nullptr, acl);
    withAcl = acl_set_file(at("src/acl.txt").c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
#endif
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
    if (::mount("ramfs", at("out").c_str(), "ramfs", 0, "mode=755") != 0) GTEST_SKIP() << "ramfs cannot be mounted";
    mounts.push_back(at("out"));
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos,
              r.out.find("Its data is in place, but its ACLs or extended attributes could not be set."))
        << r.out;
    for (const char* f : {"acl.txt", "xattr.txt", "plain.txt"})
        EXPECT_EQ(std::string(f) + "\n", E2eReadFile(at(std::string("out/src/") + f))) << f << " was not kept";
    const auto lines = lastResults();
    for (const char* f : {"acl.txt", "xattr.txt", "plain.txt"})
        EXPECT_NE(lines.end(), lines.find(at(std::string("out/src/") + f))) << f << " has no line";
    if (withAcl) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at("out/src/acl.txt").c_str(), &st));
        EXPECT_EQ(0u, st.st_mode & 070) << "the owning group got the mask's rights without the ACL";
    }
}

}  // namespace
