// Client names by GUID with their cache, reference-copy paths and restores, and the list of restored
// PostgreSQL log files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FsrChildProcess.h"
#include "FsrTempTree.h"
#include "ModesSession.h"

namespace {

class RefCopy : public ::testing::Test {
protected:
    FsrTempTree tree;
    ModesSettings settings{tree};
    void SetUp() override {
        table(
            "client src refcopy=1 guid=G0\n"
            "client plain refcopy=0\n"
            "client alpha guid=6f1d2c3e-1111-4000-8000-00000000000a short=alpha\n"
            "client longer guid=G2 short=averyveryverylongname\n"
            "client slash guid=G3 short=a/b\n"
            "client dots guid=G4 short=..\n"
            "client dot guid=G6 short=.\n");
        settings.write("[ConfigDb]\nsTableFile=" + tree.path("config") +
                       "\n[Platform]\nsClientName=me\n"
                       "[FleetClient]\ndJOBRESULTSDIR=" +
                       tree.path("results") + "\n");
    }
    void table(const std::string& text) { tree.writeFile("config", text); }
};

TEST_F(RefCopy, GuidsMapToUsableShortNamesAndFailuresAreRemembered) {
    struct Case {
        std::string guid;
        int rc;
        std::string name;
    } cases[] = {
        {"", -1, "keep"},   {"6f1d2c3e-1111-4000-8000-00000000000a", 0, "alpha"},
        {"G2", 0, "av"},  // cut to the GUID's length: a rewritten path never grows
        {"G3", -2, "keep"}, {"G4", -2, "keep"},
        {"G6", -2, "keep"}, {"G5", -2, "keep"},
    };
    ModesSession s;
    for (Case& c : cases) {
        std::string name = "keep";
        EXPECT_EQ(c.rc, s.c().GetClientNameFromGuid(c.guid, name)) << c.guid;
        EXPECT_EQ(c.name, name) << c.guid;
    }
    // Answers come from the cache from now on, also after the table learns the missing client.
    table("client late guid=G5 short=late\nclient other guid=6f1d2c3e-1111-4000-8000-00000000000a short=other\n");
    std::string g5 = "G5", g1 = "6f1d2c3e-1111-4000-8000-00000000000a", name;
    EXPECT_EQ(-3, s.c().GetClientNameFromGuid(g5, name));
    EXPECT_EQ(0, s.c().GetClientNameFromGuid(g1, name));
    EXPECT_EQ("alpha", name);
}

TEST_F(RefCopy, PathsNameTheirClientByShortName) {
    struct Case {
        const char* path;
        int rc;
        const char* out;
    } cases[] = {
        {"/6f1d2c3e-1111-4000-8000-00000000000a", 0, "/alpha"},
        {"/6f1d2c3e-1111-4000-8000-00000000000a/home/u/f", 0, "/alpha/home/u/f"},
        {"/G2/x", 0, "/av/x"},
        {"/G5/x", -2, "/G5/x"},
        {"/G5/y", -3, "/G5/y"},
        {"/G3/x", -2, "/G3/x"},
        {"", -1, "keep"},
        {nullptr, -1, "keep"},
    };
    ModesSession s;
    for (const Case& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(c.rc, s.c().GetRefCopyPath(c.path, out)) << (c.path ? c.path : "null");
        EXPECT_EQ(c.out, out);
    }
}

TEST_F(RefCopy, OnlyReferenceCopyClientsMakeReferenceCopyRestores) {
    struct Case {
        const char* source;
        int rc;
        bool refCopy;
    } cases[] = {{"src", 0, true}, {"plain", 0, false}, {"alpha", -1, false}, {"unknown", -1, false}};
    for (const Case& c : cases) {
        ModesSession s;
        s.setInit(29, 77, c.source);
        EXPECT_EQ(c.rc, s.c().CheckIfRefCopyRestore(s.init())) << c.source;
        EXPECT_EQ(c.refCopy, s.c().IsRefCopyRestore()) << c.source;
    }
}

TEST_F(RefCopy, ItemNamesAreMappedOnlyInReferenceCopyRestoresWithADestination) {
    ModesSession s;
    std::string name = "/6f1d2c3e-1111-4000-8000-00000000000a/a";
    EXPECT_FALSE(s.mapRefCopyName(name));
    s.c().m_isRefCopyRestore = true;
    EXPECT_FALSE(s.mapRefCopyName(name));  // in place: no destination
    EXPECT_EQ("/6f1d2c3e-1111-4000-8000-00000000000a/a", name);
}

TEST_F(RefCopy, LogFileListHoldsOneLinePerRestoredLogInOrder) {
    const std::string dir = "results/HB_JobResults/2/0/77";
    ModesSession s;
    s.c().m_postgresLogFiles = {"/r/wal/0001", "/r/wal/0002", "/r/wal/0003"};
    // The folder is not made here.
    EXPECT_EQ(-1, s.c().copyLogFilesList(77));
    ASSERT_TRUE(tree.mkdirs(dir));
    tree.writeFile(dir + "/postgresLog_77", "an older and longer list of names\n");
    EXPECT_EQ(0, s.c().copyLogFilesList(77));
    EXPECT_EQ("/r/wal/0001\n/r/wal/0002\n/r/wal/0003\n", tree.readFile(dir + "/postgresLog_77"));
}

// The temporary name the list is written under (made from the list's own name, the same in every
// run, so that a job finds what a killed one left there).
std::string keyedStagedName(const std::string& leaf) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : leaf) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char name[48];
    std::snprintf(name, sizeof name, ".fsr-staged.k%016llx", static_cast<unsigned long long>(h));
    return name;
}

// What a job killed while it wrote the list left at the list's temporary name goes when the next
// job writes the list; what cannot be a job's file stays and is named. The list is whole either way.
TEST_F(RefCopy, WhatAKilledListWriterLeftGoesOrIsNamed) {
    const std::string dir = "results/HB_JobResults/2/0/77", left = dir + "/" + keyedStagedName("postgresLog_77");
    for (const bool aFolder : {false, true}) {
        SCOPED_TRACE(aFolder ? "a folder at the temporary name" : "a list cut short at the temporary name");
        ASSERT_TRUE(tree.mkdirs(dir));
        ASSERT_TRUE(aFolder ? tree.mkdirs(left) : tree.writeFile(left, "/r/wal/0001\n/r/wa", 0600));
        ModesSession s;
        s.c().m_postgresLogFiles = {"/r/wal/0001", "/r/wal/0002"};
        std::string why, kept;
        EXPECT_EQ(0, s.c().copyLogFilesList(77, &why, &kept)) << why;
        EXPECT_EQ("/r/wal/0001\n/r/wal/0002\n", tree.readFile(dir + "/postgresLog_77"));
        struct stat st {};
        EXPECT_EQ(aFolder, ::lstat(tree.path(left).c_str(), &st) == 0) << "the leftover's fate";
        EXPECT_EQ(aFolder ? tree.path(left) : std::string(), kept);
        ASSERT_TRUE(tree.remove("results"));
    }
}

TEST_F(RefCopy, LogFileListThatCannotBeWrittenWholeIsAFailure) {
    ASSERT_TRUE(tree.mkdirs("results/HB_JobResults/2/0/77"));
    const int status = FsrRunInChild([&] {
        // A file-size limit fails the writes the way a full disk does.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {8, 8};
        setrlimit(RLIMIT_FSIZE, &lim);
        ModesSession s;
        s.c().m_postgresLogFiles = {"/r/wal/000000010000000000000001", "/r/wal/000000010000000000000002"};
        return s.c().copyLogFilesList(77) == -1 ? 0 : 1;
    });
    EXPECT_EQ(0, status);
}

}  // namespace
