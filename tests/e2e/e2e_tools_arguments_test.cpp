// The helper tools as a new user meets them: --help on standard output, counts and sizes that
// would fill the disk refused before anything is made, a tree kind, aspect or path that matches
// nothing named, a format or chunk count not offered and a store folder that is missing told with
// what to do.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "E2eRestoreFixture.h"

namespace {

class ToolArguments : public E2eRestore {};

TEST_F(ToolArguments, EachToolTellsWhatIsWrongAndMakesNothing) {
    makeTree("small", "tree", {"--files", "3"});
    ASSERT_EQ(0, ::mkdir(at("same").c_str(), 0755));
    std::ofstream(at("same/f")) << "x";
    ASSERT_EQ(0, ::mkdir(at("other").c_str(), 0755));
    std::ofstream(at("other/f")) << "x";
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int status;
        bool onStdout;       // the text is on standard output (else on standard error)
        const char* text;    // in it
        const char* made;    // made by the call ("" none), relative
        const char* absent;  // not made by the call ("" none), relative
    } cases[] = {
        {"fsr-gentree", {"--help"}, 0, true, "usage: fsr-gentree", "", ""},
        {"fsr-gentree",
         {"small", at("g1"), "--files", "-5"},
         2,
         false,
         "--files -5: give a whole number from 1 to",
         "",
         "g1"},
        {"fsr-gentree",
         {"small", at("g2"), "--size", "99999999999999999"},
         2,
         false,
         "--size 99999999999999999: give a whole number from 1 to",
         "",
         "g2"},
        {"fsr-gentree",
         {"deep", at("g3"), "--files", "100000"},
         2,
         false,
         "give a whole number from 1 to 300",
         "",
         "g3"},
        {"fsr-gentree",
         {"large", at("g4"), "--files", "1000000", "--size", "1099511627776"},
         2,
         false,
         "the tree needs about",
         "",
         "g4"},
        {"fsr-gentree",
         {"bogus", at("g6")},
         2,
         false,
         "no tree kind \"bogus\": give sample, small, large, sparse, empty or deep",
         "",
         "g6"},
        {"fsr-gentree", {"small", at("g5"), "--files", "3"}, 0, true, "small tree at", "g5", ""},
        {"fsr-pack", {"--help"}, 0, true, "usage: fsr-pack", "", ""},
        {"fsr-pack",
         {"--store", at("store"), "--format", "3", at("tree")},
         2,
         false,
         "--format 3 is not offered",
         "",
         "store/afile_1.fsri"},
        {"fsr-pack", {"--store", at("no-store"), at("tree")}, 1, false, "there is no store folder", "", "no-store"},
        {"fsr-pack",
         {"--store", at("store"), "--interleave", "0", at("tree"), at("same")},
         2,
         false,
         "--interleave 0: give the stream's chunks as a whole number from 1 to 1000",
         "",
         "store/afile_1.fsri"},
        {"fsr-pack", {"--store", at("store"), at("tree")}, 0, true, "archive file 1:", "store/afile_1.fsri", ""},
        {"fsr-compare", {"--help"}, 0, true, "usage: fsr-compare", "", ""},
        {"fsr-compare",
         {"--skip", "mtime,colour", at("same"), at("other")},
         2,
         false,
         "--skip: no aspect \"colour\"",
         "",
         ""},
        {"fsr-compare",
         {"--only", "nothere", at("same"), at("other")},
         2,
         false,
         "--only nothere matched nothing: it is in neither tree",
         "",
         ""},
        {"fsr-compare",
         {"--only", "f", "--skip", "mtime,atime", at("same"), at("other")},
         0,
         true,
         "differences",
         "",
         ""},
    };
    for (const Case& c : cases) {
        std::string line = c.tool;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        ToolRun r = E2eRun(c.tool, c.args);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, (c.onStdout ? r.out : r.err).find(c.text)) << r.out << r.err;
        if (*c.made) {
            EXPECT_TRUE(std::filesystem::exists(at(c.made)));
        }
        if (*c.absent) {
            EXPECT_FALSE(std::filesystem::exists(at(c.absent)));
        }
    }
    ToolRun missing = E2eRun("fsr-pack", {"--store", at("no-store"), at("tree")});
    EXPECT_NE(std::string::npos, missing.err.find("make it first (mkdir -p " + at("no-store") + ")")) << missing.err;
}

// An index-free restore reads the whole stream: --item is a wrong argument there (3, as --archive-id
// is), refused before anything is made and with the way that does it, the item's path as --source;
// that way restores the item alone.
TEST_F(ToolArguments, IndexFreeTakesAnItemAsASourcePath) {
    ASSERT_EQ(0, ::mkdir(at("one").c_str(), 0755));
    std::ofstream(at("one/a")) << "first\n";
    std::ofstream(at("one/b")) << "second\n";
    makeTree("small", "two", {"--files", "3"});
    ToolRun p =
        E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "2", at("one"), at("two")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--item", at("one/a")}, std::vector<std::string>{"--archive-id", "1"}}) {
        SCOPED_TRACE(wrong[0]);
        std::vector<std::string> args{"--index-free", "--dest", at("out"), "--source", at("one") + ":2"};
        args.insert(args.end(), wrong.begin(), wrong.end());
        ToolRun r = E2eRun("fsr-restore", restoreArgs(args, false));
        expectBystandersUnchanged();
        EXPECT_EQ(3, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("give each item's path, or a folder's, as --source PATH")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(at("out")));
        EXPECT_FALSE(std::filesystem::exists(results)) << "the refused job made its results folder";
    }
    ToolRun r = restore({"--index-free", "--dest", at("out"), "--source", at("one/a") + ":2"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("first\n", E2eReadFile(at("out/one/a")));
    EXPECT_FALSE(std::filesystem::exists(at("out/one/b")));
}

}  // namespace
