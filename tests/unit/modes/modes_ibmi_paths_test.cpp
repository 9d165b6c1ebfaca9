// IBM i library-system paths through the session's forwarders.
#include <gtest/gtest.h>

#include <string>

#include "ModesSession.h"

namespace {

TEST(IbmiPaths, LibrarySystemPathsAreWellFormed) {
    struct Case {
        const char* path;
        bool qsys;
        bool iasp;
    } cases[] = {
        {"/QSYS.LIB", true, false},
        {"/POOL1/QSYS.LIB", true, true},
        {"/QSYS.LIB/MYLIB.LIB", true, false},
        {"/POOL1/QSYS.LIB/MYLIB.LIB", true, true},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", true, false},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR1.MBR", true, false},
        {"/POOL1/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR1.MBR", true, true},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR1.MBR/X", false, false},
        {"/QSYS.LIB/QSYSPRT.OUTQ", true, false},
        {"/QSYS.LIB/MYFILE.FILE/MBR1.MBR", true, false},
        {"/QSYS.LIB/MYFILE.FILE/MBR1.MBR/X", false, false},
        {"/QSYS.LIB/LIB1.LIB/LIB2.LIB", false, false},
        {"/QSYS.LIB/lib1.lib/lib2.Lib", false, false},
        {"/QSYS.LIB/mylib.lib/f.file/m.mbr", true, false},
        {"/QSYS.LIB/QSYS.LIB", false, true},
        {"/POOL1/QSYS.LIB/QSYS.LIB", false, true},
        {"/QSYS.LIB/POOL1/QSYS.LIB", false, false},
        {"/qsys.lib", false, false},
        {"/home/user/file", false, false},
        {"", false, false},
    };
    ModesSession s;
    for (const Case& c : cases) {
        EXPECT_EQ(c.qsys, s.isValidQSYSPath(c.path)) << c.path;
        EXPECT_EQ(c.iasp, s.isValidIASPPath(c.path)) << c.path;
    }
}

TEST(IbmiPaths, StripRemovesLeadingComponents) {
    struct Case {
        const char* path;
        int level;
        const char* expected;
    } cases[] = {
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", 1, "MYLIB.LIB/MYFILE.FILE"},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", 0, "QSYS.LIB/MYLIB.LIB/MYFILE.FILE"},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", 2, "MYFILE.FILE"},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", 3, ""},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", 4, ""},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", -1, ""},
        {"/QSYS.LIB//MYLIB.LIB/", 1, "MYLIB.LIB"},
        {"/", 0, ""},
    };
    ModesSession s;
    for (const Case& c : cases) EXPECT_EQ(c.expected, s.stripPathLevlel(c.path, c.level)) << c.path << " " << c.level;
}

}  // namespace
