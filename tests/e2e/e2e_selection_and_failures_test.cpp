// Restores of chosen items, and jobs that cannot finish: stopped in the middle, a destination
// that fills up, damaged archive files. Whatever the job reports as restored is whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrTestWait.h"
#include "FsrPrivateMounts.h"

namespace {

class Selection : public E2eRestore {};

TEST_F(Selection, OnlyTheSelectedItemsAreRestored) {
    makeTree("sample", "src");
    pack({at("src")});
    const std::vector<std::string> chosen = {"docs/readme.txt", "links/to-readme", "data/sparse.img",
                                             "names/new\nline"};
    std::vector<std::string> args{"--dest", at("out"), "--source", at("src") + ":2", "--sparse"};
    for (const auto& c : chosen) {
        args.push_back("--item");
        args.push_back(at("src/" + c));
    }
    ToolRun r = restore(args);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    std::vector<std::string> only;
    for (const auto& c : chosen) {
        only.push_back("--only");
        only.push_back(c);
    }
    // The chosen items are equal to their sources (their parents are made, not restored).
    ToolRun c = compare(at("src"), at("out/src"), only);
    EXPECT_EQ(0, c.status) << c.out << c.err;
    for (const char* other : {"docs/script.sh", "meta", "special", "links/dangling", "data/large.bin"})
        EXPECT_NE(0, ::access(at(std::string("out/src/") + other).c_str(), F_OK)) << other;
    size_t restored = 0;
    for (const auto& kv : lastResults()) restored += E2eRestoredStatus(kv.second);
    EXPECT_EQ(chosen.size(), restored);
}

// A restore of a subtree holding some names of a hard-linked file whose first name lies outside
// it: the names below are one file with the data, and the name outside is neither restored nor
// named in the results; on both engines.
TEST_F(Selection, ASubtreeGetsItsNamesOfAHardLinkedFileWhoseFirstNameIsOutside) {
    for (const char* d : {"src", "src/a", "src/b"}) ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
    { std::ofstream(at("src/a/f")) << "linked data\n"; }
    ASSERT_EQ(0, ::link(at("src/a/f").c_str(), at("src/b/g").c_str()));
    ASSERT_EQ(0, ::link(at("src/a/f").c_str(), at("src/b/h").c_str()));
    { std::ofstream(at("src/b/plain")) << "plain\n"; }
    for (bool indexFree : {false, true}) {
        SCOPED_TRACE(indexFree ? "index-free" : "indexed");
        std::error_code ec;
        std::filesystem::remove_all(at("store"), ec);
        std::filesystem::remove_all(at("out"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        if (indexFree) {
            // The index-free stream is read whole: it holds the subtree's file and its names.
            ToolRun p =
                E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "2", at("src")});
            ASSERT_EQ(0, p.status) << p.out << p.err;
        } else {
            pack({at("src")});
        }
        std::vector<std::string> args{"--dest", at("out"), "--source", at("src/b") + ":2"};
        if (indexFree) args.push_back("--index-free");
        ToolRun r = restore(args);
        const std::string g = at("out/src/b/g"), h = at("out/src/b/h");
        EXPECT_EQ("linked data\n", E2eReadFile(g)) << E2E_EXPLAIN(r);
        EXPECT_TRUE(FsrAreHardLinked(g, h));
        EXPECT_EQ("plain\n", E2eReadFile(at("out/src/b/plain")));
        EXPECT_TRUE(FsrIsAbsent(at("out/src/a")));
        const auto lines = lastResults();
        for (const auto& kv : lines) {
            EXPECT_EQ(std::string::npos, kv.first.find("/a/f")) << kv.first << " " << kv.second;
            if (kv.first.find("/b/") != std::string::npos) {
                EXPECT_TRUE(E2eRestoredStatus(kv.second)) << kv.first;
            }
        }
        EXPECT_TRUE(lines.count(g) && lines.count(h)) << E2E_EXPLAIN(r);
        // The name outside is no item asked for: not one left unreached.
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
    }
}

// What a selection leaves alone, through the host on both engines, in place and out of place:
// every name outside it (the owner's newer file, an older one, a copy that broke a hard-link pair,
// nothing where a name was) stays exactly as it was under any policy, even where it is another
// name of a selected file; the selected names are restored, the first of a group's selected names
// carrying the data; and the summary counts what was asked for. The same holds for a tree whose
// own path is long (970 bytes): its selected folder is no wider than a short one's.
class SelectionScope : public E2eRestore {
protected:
    static constexpr time_t kArchived = 1600000000;
    // A folder in the test's folder whose path is exactly len bytes, of components of legal length.
    std::string longFolder(size_t len) const {
        std::string p = at("deep");
        char fill = 'a';
        while (p.size() < len) {
            const size_t room = len - p.size() - 1;
            // Never leave a remainder too short for one more "/x".
            const size_t take = room > 240 ? (room - 240 < 2 ? 200 : 240) : room;
            p += "/" + std::string(take, fill);
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
        }
        return p;
    }
    // One name on each side of every group: a/<k> and b/<k> are one file; a/plain and b/plain not.
    // Within each side pair and twin are one file, of which --item selects pair alone.
    const std::vector<std::string> kGroups{"new", "old", "copy", "gone"};
    const std::vector<std::string> kNames{"new", "old", "copy", "gone", "plain", "pair", "twin"};

    void makeTree(const std::string& root) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directories(std::filesystem::path(root).parent_path(), ec);
        for (const char* d : {"", "/a", "/b"}) ASSERT_EQ(0, ::mkdir((root + d).c_str(), 0755));
        for (const auto& k : kGroups) {
            ASSERT_TRUE(E2eWriteWithTime(root + "/a/" + k, "group " + k + "\n", kArchived));
            ASSERT_EQ(0, ::link((root + "/a/" + k).c_str(), (root + "/b/" + k).c_str()));
        }
        for (const char* s : {"a", "b"}) {
            const std::string side = s;
            ASSERT_TRUE(E2eWriteWithTime(root + "/" + side + "/plain", side + " plain\n", kArchived));
            ASSERT_TRUE(E2eWriteWithTime(root + "/" + side + "/pair", side + " pair\n", kArchived));
            ASSERT_EQ(0, ::link((root + "/" + side + "/pair").c_str(), (root + "/" + side + "/twin").c_str()));
        }
    }
    // The owner's changes since the backup: the outside side's names saved anew, older, broken
    // off their group or deleted; the selected side's names deleted, but for a twin the job does
    // not select, which the owner saved anew (older than the backup).
    void changeSince(const std::string& root, const std::string& outside, const std::string& selected,
                     bool twinSelected) {
        const std::string o = root + "/" + outside + "/";
        for (const auto& n : kNames) {
            ASSERT_EQ(0, ::unlink((o + n).c_str()));
            ASSERT_EQ(0, ::unlink((root + "/" + selected + "/" + n).c_str()));
        }
        ASSERT_TRUE(E2eWriteWithTime(o + "new", "the owner's newer work\n", kArchived + 1000));
        ASSERT_TRUE(E2eWriteWithTime(o + "old", "the owner's older file\n", kArchived - 1000));
        ASSERT_TRUE(E2eWriteWithTime(o + "copy", "group copy\n", kArchived));
        ASSERT_TRUE(E2eWriteWithTime(o + "plain", "the owner's plain file\n", kArchived + 1000));
        ASSERT_TRUE(E2eWriteWithTime(o + "twin", "the owner's older twin\n", kArchived - 1000));
        const std::string t = root + "/" + selected + "/twin";
        if (!twinSelected) {
            ASSERT_TRUE(E2eWriteWithTime(t, "the owner's older twin\n", kArchived - 1000));
        }
    }
    struct Seen {
        bool there = false;
        ino_t ino = 0;
        nlink_t links = 0;
        struct timespec mtime = {}, ctime = {};
        std::string content;
    };
    static Seen look(const std::string& p) {
        Seen s;
        struct stat st;
        std::string leaf;
        const int dir = openParentByWalk(p, leaf);
        if (dir < 0) return s;
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            s.there = true;
            s.ino = st.st_ino;
            s.links = st.st_nlink;
            s.mtime = st.st_mtim;
            s.ctime = st.st_ctim;
            s.content = readAt(dir, leaf);
        }
        ::close(dir);
        return s;
    }
    // The folder holding p, reached a component at a time (a path restored below a destination may
    // be longer than one call takes), and p's last component; -1 when it cannot be reached.
    static int openParentByWalk(const std::string& p, std::string& leaf) {
        const size_t slash = p.rfind('/');
        if (p.empty() || p[0] != '/' || slash == std::string::npos) return -1;
        leaf = p.substr(slash + 1);
        int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t at = 1; dir >= 0 && at < slash + 1;) {
            const size_t end = p.find('/', at);
            const std::string name = p.substr(at, end - at);
            at = end + 1;
            if (name.empty()) continue;
            const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(dir);
            dir = next;
        }
        return dir;
    }
    static std::string readAt(int dir, const std::string& leaf) {
        std::string out;
        const int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return out;
    }
};
class SelectionScopeWriters : public E2eWithWriters<SelectionScope> {};
E2E_WITH_AND_WITHOUT_WRITERS(SelectionScopeWriters);

TEST_P(SelectionScopeWriters, NamesOutsideTheSelectionAreLeftAloneOnBothEnginesInPlaceAndOutOfPlace) {
    enum class Sel { Items, Source, SourceStrip, Map, SourceB };
    struct Row {
        const char* name;
        Sel sel;
        bool inPlace;
    };
    const Row rows[] = {
        {"--item in place", Sel::Items, true},
        {"--source in place", Sel::Source, true},
        {"mapping line onto itself in place", Sel::Map, true},
        {"--source of the later names in place", Sel::SourceB, true},
        {"--item out of place", Sel::Items, false},
        {"--source out of place", Sel::Source, false},
        {"--source with a strip level", Sel::SourceStrip, false},
        {"mapping line out of place", Sel::Map, false},
        {"--source of the later names out of place", Sel::SourceB, false},
    };
    // The archived tree: a short path, and one of 970 bytes whose selected folder's path is longer
    // still.
    const std::string longTree = longFolder(970);
    ASSERT_EQ(970u, longTree.size());
    const std::pair<std::string, bool> passes[] = {
        {at("src"), false}, {at("src"), true}, {longTree, false}, {longTree, true}};
    for (const auto& pass : passes) {
        const std::string& tree = pass.first;
        const bool indexFree = pass.second;
        // The strip level that drops the folders above the tree.
        size_t depth = 0;
        for (char c : tree) depth += c == '/';
        makeTree(tree);
        std::error_code ec;
        std::filesystem::remove_all(at("store"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        if (indexFree) {
            ToolRun p = E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "1", tree});
            ASSERT_EQ(0, p.status) << p.out << p.err;
        } else {
            pack({tree});
        }
        for (const Row& row : rows) {
            if (indexFree && row.sel == Sel::Items) continue;  // the stream is read whole
            for (const char* policy : {"newer", "always"}) {
                SCOPED_TRACE(std::string(tree == longTree ? "970-byte tree, " : "short tree, ") +
                             (indexFree ? "index-free, " : "indexed, ") + row.name + ", " + policy);
                const std::string selected = row.sel == Sel::SourceB ? "b" : "a";
                const std::string outside = row.sel == Sel::SourceB ? "a" : "b";
                std::filesystem::remove_all(at("out"), ec);
                // Where the tree is (or would be) restored: the archived place, or below --dest.
                std::string root = tree;
                std::vector<std::string> args{"--overwrite", policy};
                if (indexFree) args.push_back("--index-free");
                if (row.inPlace) {
                    args.push_back("--in-place");
                } else if (row.sel == Sel::SourceStrip) {
                    root = at("out");
                } else if (row.sel == Sel::Map) {
                    root = at("out/m");
                } else {
                    root = at("out") + tree;
                }
                if (!row.inPlace && row.sel != Sel::Map) args.insert(args.end(), {"--dest", at("out")});
                switch (row.sel) {
                case Sel::Items:
                    for (const char* n : {"new", "old", "copy", "gone", "plain", "pair"})
                        args.insert(args.end(), {"--item", tree + "/a/" + n});
                    break;
                case Sel::Source:
                case Sel::SourceB: args.insert(args.end(), {"--source", tree + "/" + selected}); break;
                case Sel::SourceStrip:
                    args.insert(args.end(), {"--source", tree + "/" + selected + ":" + std::to_string(depth)});
                    break;
                case Sel::Map: {
                    const std::string map = at("map");
                    std::ofstream(map) << "\"" << tree << "/a\",\"" << root << "/a\"\n";
                    args.insert(args.end(), {"--map", map});
                    break;
                }
                }
                // The tree as it stands where the job restores: the archived one, then the owner's
                // changes since.
                makeTree(root);
                const bool twinSelected = row.sel != Sel::Items;
                changeSince(root, outside, selected, twinSelected);
                // The names outside the selection: the outside side's, and a selected file's twin
                // that --item leaves out.
                std::map<std::string, Seen> before;
                for (const auto& n : kNames) {
                    const std::string p = root + "/" + outside + "/" + n;
                    before[p] = look(p);
                }
                const std::string selectedTwin = root + "/" + selected + "/twin";
                if (!twinSelected) before[selectedTwin] = look(selectedTwin);
                bystanders = E2eBystanders();
                ToolRun r = restore(args);
                EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
                EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
                for (const auto& kv : before) {
                    const Seen now = look(kv.first);
                    EXPECT_EQ(kv.second.there, now.there) << kv.first;
                    EXPECT_EQ(kv.second.ino, now.ino) << kv.first;
                    EXPECT_EQ(kv.second.links, now.links) << kv.first;
                    EXPECT_EQ(kv.second.content, now.content) << kv.first;
                    EXPECT_EQ(kv.second.mtime.tv_sec, now.mtime.tv_sec) << kv.first;
                    EXPECT_EQ(kv.second.ctime.tv_sec, now.ctime.tv_sec) << kv.first;
                    EXPECT_EQ(kv.second.ctime.tv_nsec, now.ctime.tv_nsec) << kv.first;
                }
                // The selected names, each its group's first selected one, hold the archived data.
                for (const auto& k : kGroups)
                    EXPECT_EQ("group " + k + "\n", E2eReadFile(root + "/" + selected + "/" + k)) << k;
                EXPECT_EQ(selected + " plain\n", E2eReadFile(root + "/" + selected + "/plain"));
                EXPECT_EQ(selected + " pair\n", E2eReadFile(root + "/" + selected + "/pair"));
                if (twinSelected) {
                    EXPECT_EQ(selected + " pair\n", E2eReadFile(selectedTwin));
                }
                // The results name no outside name; every name they list restored is counted.
                size_t restored = 0;
                // The results name an outside name only as not asked for (a mapping job's and an
                // index-free stream's items that no line or source path covers).
                for (const auto& kv : lastResults()) {
                    if (kv.first.find("/" + outside + "/") != std::string::npos ||
                        (!twinSelected && kv.first == selectedTwin)) {
                        EXPECT_EQ(7, kv.second) << kv.first;
                    }
                    restored += E2eRestoredStatus(kv.second);
                }
                EXPECT_GE(restored, 5u) << r.out;
                EXPECT_NE(std::string::npos, r.out.find("items:     " + std::to_string(restored) + " restored"))
                    << r.out;
            }
        }
    }
}

// A selection whose own path is long: a folder of exactly 1024 bytes (its items' headers can hold
// only its parent's path), one of 1100 bytes and a file of 4095 bytes (the longest path the
// system takes), by --source and by --item, in place and out of place, on both engines. Every
// item below the selection is restored; every name beside it (a sibling file, a sibling folder of
// the same length and its file, the sibling of the long file) is kept as the owner left it in
// place and not made out of place.
TEST_F(SelectionScope, ALongSelectionRestoresEveryItemBelowItAndNothingBeside) {
    struct Row {
        size_t len;
        bool folder;
    };
    const Row rows[] = {{1024, true}, {1100, true}, {4095, false}};
    for (const Row& row : rows) {
        std::error_code ec;
        std::filesystem::remove_all(at("deep"), ec);
        // The selection, what is below it and what is beside it, as archived.
        std::string sel, parent;
        std::vector<std::string> inside, outside;
        if (row.folder) {
            sel = longFolder(row.len);
            parent = sel.substr(0, sel.rfind('/'));
            std::string sibling = sel;
            sibling.back() = sibling.back() == 'q' ? 'r' : 'q';
            inside = {sel + "/f", sel + "/d/g"};
            outside = {parent + "/out", sibling + "/h"};
            std::filesystem::create_directories(sel + "/d", ec);
            std::filesystem::create_directories(sibling, ec);
        } else {
            parent = longFolder(row.len - 2);
            sel = parent + "/f";
            inside = {sel};
            outside = {parent + "/o"};
            std::filesystem::create_directories(parent, ec);
        }
        ASSERT_EQ(row.len, sel.size());
        for (const auto& p : inside)
            ASSERT_TRUE(E2eWriteWithTime(p, "archived " + p.substr(p.rfind('/')) + "\n", kArchived));
        for (const auto& p : outside) ASSERT_TRUE(E2eWriteWithTime(p, "archived beside\n", kArchived));
        for (bool indexFree : {false, true}) {
            std::filesystem::remove_all(at("store"), ec);
            ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
            if (indexFree) {
                ToolRun p =
                    E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "1", at("deep")});
                ASSERT_EQ(0, p.status) << p.out << p.err;
            } else {
                pack({at("deep")});
            }
            for (bool byItem : {false, true}) {
                if (indexFree && byItem) continue;  // the index-free stream is read whole
                for (bool inPlace : {true, false}) {
                    SCOPED_TRACE(std::to_string(row.len) + (row.folder ? "-byte folder, " : "-byte file, ") +
                                 (indexFree ? "index-free, " : "indexed, ") + (byItem ? "--item, " : "--source, ") +
                                 (inPlace ? "in place" : "out of place"));
                    std::filesystem::remove_all(at("out"), ec);
                    const std::string root = inPlace ? std::string() : at("out");
                    std::vector<std::string> args{"--overwrite", "always"};
                    if (indexFree) args.push_back("--index-free");
                    if (inPlace)
                        args.push_back("--in-place");
                    else
                        args.insert(args.end(), {"--dest", at("out")});
                    if (!byItem) {
                        args.insert(args.end(), {"--source", sel});
                    } else {
                        args.insert(args.end(), {"--item", sel});
                        if (row.folder) args.insert(args.end(), {"--item", sel + "/d"});
                        for (const auto& p : inside)
                            if (p != sel) args.insert(args.end(), {"--item", p});
                    }
                    // In place the owner deleted the names below the selection since the backup, and
                    // saved those beside it anew: the job puts back the first and leaves the others.
                    if (inPlace) {
                        for (const auto& p : inside) ASSERT_EQ(0, ::unlink(p.c_str())) << p;
                        for (const auto& p : outside)
                            ASSERT_TRUE(E2eWriteWithTime(p, "the owner's\n", kArchived + 1000));
                    }
                    std::map<std::string, Seen> before;
                    for (const auto& p : outside) before[root + p] = look(root + p);
                    bystanders = E2eBystanders();
                    ToolRun r = restore(args);
                    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
                    for (const auto& p : inside)
                        EXPECT_EQ("archived " + p.substr(p.rfind('/')) + "\n", look(root + p).content)
                            << root + p << "\n"
                            << E2E_EXPLAIN(r);
                    for (const auto& kv : before) {
                        const Seen now = look(kv.first);
                        EXPECT_EQ(kv.second.there, now.there) << kv.first;
                        EXPECT_EQ(kv.second.ino, now.ino) << kv.first;
                        EXPECT_EQ(kv.second.content, now.content) << kv.first;
                        EXPECT_EQ(kv.second.ctime.tv_sec, now.ctime.tv_sec) << kv.first;
                        EXPECT_EQ(kv.second.ctime.tv_nsec, now.ctime.tv_nsec) << kv.first;
                    }
                    // The results count what was restored, and name nothing beside the selection but
                    // as not asked for.
                    size_t restored = 0;
                    for (const auto& kv : lastResults()) {
                        for (const auto& p : outside) {
                            if (kv.first == root + p) {
                                EXPECT_EQ(7, kv.second) << kv.first;
                            }
                        }
                        restored += E2eRestoredStatus(kv.second);
                    }
                    EXPECT_GE(restored, inside.size()) << r.out;
                    EXPECT_NE(std::string::npos, r.out.find("items:     " + std::to_string(restored) + " restored"))
                        << r.out;
                }
            }
        }
        // The in-place rows left the archived content below the selection; the next row's tree is
        // made afresh.
    }
}

// A hard-linked file whose names pass 1024 bytes below the destination (archived names of 1010
// bytes) or in the archive itself (names of 1100 bytes) is restored out of place as a plain file of
// that length is: every name, one file, its data; on both engines.
TEST_F(SelectionScope, AHardLinkedFileWhoseNamesPass1024BytesIsRestoredOutOfPlace) {
    std::error_code ec;
    std::vector<std::vector<std::string>> groups;
    for (size_t len : {1010u, 1100u}) {
        const std::string folder = longFolder(len - 2);
        std::filesystem::create_directories(folder, ec);
        const std::string a = folder + "/a", b = folder + "/b";
        ASSERT_TRUE(E2eWriteWithTime(a, "linked " + std::to_string(len) + "\n", kArchived));
        ASSERT_EQ(0, ::link(a.c_str(), b.c_str()));
        ASSERT_TRUE(E2eWriteWithTime(folder + "/plain", "plain\n", kArchived));
        groups.push_back({a, b, folder + "/plain"});
    }
    for (bool indexFree : {false, true}) {
        SCOPED_TRACE(indexFree ? "index-free" : "indexed");
        std::filesystem::remove_all(at("store"), ec);
        std::filesystem::remove_all(at("out"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        if (indexFree) {
            ToolRun p =
                E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "1", at("deep")});
            ASSERT_EQ(0, p.status) << p.out << p.err;
        } else {
            pack({at("deep")});
        }
        std::vector<std::string> args{"--dest", at("out"), "--source", at("deep")};
        if (indexFree) args.push_back("--index-free");
        ToolRun r = restore(args);
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        const auto lines = lastResults();
        for (const auto& g : groups) {
            const std::string a = at("out") + g[0], b = at("out") + g[1];
            ASSERT_GT(a.size(), 1024u);
            EXPECT_EQ(E2eReadFile(g[0]), E2eReadFile(a)) << a << "\n" << E2E_EXPLAIN(r);
            EXPECT_TRUE(FsrAreHardLinked(a, b)) << a;
            for (const auto& n : {a, b}) {
                auto line = lines.find(n);
                EXPECT_TRUE(line != lines.end() && E2eRestoredStatus(line->second)) << n;
            }
        }
    }
}

class Failures : public E2eRestore {};
class FailuresWriters : public E2eWithWriters<Failures> {
protected:
    void expectJobEndsAtFullDestination();
};
E2E_WITH_AND_WITHOUT_WRITERS(FailuresWriters);

// Offset of the first record at or after `from` in an archive file the archive writer made
// (version 2 records: big-endian type, payload length and checksum, the 96-byte buffer header,
// the payload, after a 32-byte file header).
size_t recordAtOrAfter(const std::string& bytes, size_t from) {
    size_t off = 32;
    while (off + 8 <= bytes.size()) {
        if (off >= from) return off;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + off + 4;
        size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
        off += 12 + 96 + len;
    }
    return std::string::npos;
}

// Entries below dir whose name is a staged file's temporary name.
size_t stagedLeftBelow(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename().string().find(".fsr-staged") != std::string::npos) ++n;
    return n;
}

// Folders below restored (the src folder and its dN folders) whose modification time is not their
// source's, leaving out the last dN made (the stop may have come before its close).
std::vector<std::string> foldersWithOtherTimes(const std::string& restored, const std::string& source) {
    std::vector<std::string> names{""};
    int last = -1;
    for (int n = 0; ::access((restored + "/d" + std::to_string(n)).c_str(), F_OK) == 0; ++n) last = n;
    for (int n = 0; n < last; ++n) names.push_back("/d" + std::to_string(n));
    std::vector<std::string> other;
    for (const auto& name : names) {
        struct stat r, s;
        if (::lstat((restored + name).c_str(), &r) != 0 || ::lstat((source + name).c_str(), &s) != 0 ||
            r.st_mtime != s.st_mtime)
            other.push_back(name.empty() ? "." : name);
    }
    return other;
}

// Stopped while the stream holds inside an item, after half the tree: the job cannot have ended
// before the stop, and the item cut by it is not reported restored.
TEST_P(FailuresWriters, StopInTheMiddleReportsOnlyWholeItemsAsRestored) {
    makeTree("small", "src", {"--files", "300", "--size", "1024"});
    pack({at("src")});
    holdStreamAfter(150);
    pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"),
                                restoreArgs({"--dest", at("out"), "--source", at("src") + ":2"}), at("host.out"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
    ASSERT_EQ(0, kill(pid, SIGTERM));
    const int status = E2eWait(pid, 300);
    expectBystandersUnchanged({at("host.out"), at("host.out.err")});
    const std::string out = E2eReadFile(at("host.out")) + E2eReadFile(at("host.out.err"));
    EXPECT_EQ(2, status) << out << lastLog();
    EXPECT_NE(std::string::npos, out.find("restore stopped")) << out;
    // The stop ended the job: nothing opened after it waited for a stream that never came.
    EXPECT_EQ(std::string::npos, out.find("no answer")) << out;
    EXPECT_NE(0, ::access(at("out/src/d2").c_str(), F_OK)) << "the job went past the place it was held at";
    EXPECT_GT(expectRestoredFilesIntact(at("out/src"), at("src")), 0u) << out;
    EXPECT_EQ(0u, stagedLeftBelow(at("out"))) << "a staged file was left behind";
    // The folders restored before the stop have their archived times.
    EXPECT_EQ(std::vector<std::string>{}, foldersWithOtherTimes(at("out/src"), at("src")));
}

// A job of small files into a destination that fills up: the item that met the full disk is the
// one counted failed and says why; every item after it is restored whole (a writer finished it) or
// not reached, with and without writers, whenever the writers met the full disk too. The items never
// reached are told; the job ends on its own (the host never gave up waiting for an answer).
void FailuresWriters::expectJobEndsAtFullDestination() {
    makeTree("small", "src", {"--files", "300", "--size", "16384"});  // about 5 MiB
    pack({at("src")});
    ASSERT_TRUE(mountTmpfs("full", "2m")) << "cannot mount a tmpfs";
    ToolRun r = restore({"--dest", at("full"), "--source", at("src") + ":2"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore failed")) << r.out;
    EXPECT_GT(expectRestoredFilesIntact(at("full/src"), at("src")), 0u) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" 0 skipped, 1 failed")) << r.out;
    const size_t failedLine = r.out.find("  failed:    ");
    ASSERT_NE(std::string::npos, failedLine) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("  failed:    ", failedLine + 1)) << r.out;
    const std::string why = r.out.substr(failedLine, r.out.find('\n', failedLine) - failedLine);
    EXPECT_NE(std::string::npos, why.find("The destination file system is full.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("not reached: ")) << r.out;
    EXPECT_FALSE(hostGaveUp(r.out)) << r.out;
    EXPECT_EQ(0u, stagedLeftBelow(at("full"))) << "a staged file was left behind";
}

TEST_P(FailuresWriters, FullDestinationFailsTheJobAndKeepsWhatWasRestored) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    expectJobEndsAtFullDestination();
}

// Progress at every item: the items the writers hold are recorded at the next item's header, so
// the full disk a writer met ends the job there, before that item is begun.
TEST_P(FailuresWriters, FullDestinationMetAtAProgressReportBeginsNoFurtherItem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    reportProgressEvery(0);
    expectJobEndsAtFullDestination();
}

// A destination that fills up while the job replaces files that are there: every name keeps
// either its old content or the whole restored one; what the job reports restored is whole, and
// what it did not write keeps its old content. With and without writers.
TEST_P(FailuresWriters, FullDestinationKeepsTheOldContentOfWhatItDidNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    makeTree("small", "src", {"--files", "40", "--size", "153600"});  // about 6 MiB
    pack({at("src")});
    ASSERT_TRUE(mountTmpfs("full", "3m")) << "cannot mount a tmpfs";
    ASSERT_EQ(0, ::mkdir(at("full/src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("full/src/d0").c_str(), 0755));
    for (int i = 0; i < 40; ++i) {
        const std::string name = "/src/d0/f" + std::to_string(i);
        std::ofstream(at("full" + name)) << "old " << name;
    }
    ToolRun r = restore({"--dest", at("full"), "--source", at("src") + ":2", "--overwrite", "always"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("The destination file system is full.")) << r.out;
    const size_t restored = expectRestoredFilesIntact(at("full/src"), at("src"));
    if (GetParam() == 0 || restored > 0) {
        EXPECT_GT(restored, 0u) << r.out;
    } else {
        // With writers the first item may be the one that meets the full disk (the others filled
        // it while its writer waited): the job ends there, and that item alone is failed for it.
        size_t failedLines = 0;
        for (size_t pos = r.out.find("  failed:    "); pos != std::string::npos;
             pos = r.out.find("  failed:    ", pos + 1))
            ++failedLines;
        EXPECT_EQ(1u, failedLines) << r.out;
    }
    size_t kept = 0;
    std::map<std::string, int> lines = lastResults();
    for (int i = 0; i < 40; ++i) {
        const std::string name = "/src/d0/f" + std::to_string(i);
        const std::string now = E2eReadFile(at("full" + name));
        const bool isNew = now == E2eReadFile(at("src/d0/f" + std::to_string(i)));
        EXPECT_TRUE(isNew || now == "old " + name) << name << " is neither its old nor its restored content";
        if (!isNew) {
            ++kept;
            auto it = lines.find(at("full" + name));
            EXPECT_TRUE(it == lines.end() || !E2eRestoredStatus(it->second)) << name << " reported restored";
        }
    }
    EXPECT_GT(kept, 0u) << "the destination never filled up";
    EXPECT_EQ(restored + kept, 40u) << r.out;
    EXPECT_EQ(0u, stagedLeftBelow(at("full"))) << "a staged file was left behind";
}

// Small files restored over a destination that another program has all but filled, every other
// name holding an older file of the user's: every item reported restored holds its restored
// content once the job has ended, every other name keeps what it held (an older file stays, a
// missing name stays missing or gets its whole file). Rounds with more and less room left, as the
// stop may come at any item.
TEST_P(FailuresWriters, AFullDiskLeavesEveryNameWithItsOldOrItsWholeRestoredContent) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system in a namespace of its own needs root";
    makeTree("small", "src", {"--files", "120", "--size", "3000"});  // fills the room of every round
    pack({at("src")});
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at("src"), ec))
        if (e.is_regular_file()) names.push_back(e.path().string().substr(at("src").size()));
    std::sort(names.begin(), names.end());
    const std::string area = at("area");
    ASSERT_EQ(0, ::mkdir(area.c_str(), 0755));
    for (unsigned pagesLeft = 16; pagesLeft <= 76; pagesLeft += 10) {
        SCOPED_TRACE(std::to_string(pagesLeft) + " pages left");
        std::vector<std::string> args =
            restoreArgs({"--dest", area, "--source", at("src") + ":2", "--overwrite", "always"}, false);
        const auto inArea = [&]() {
            std::error_code made;
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string n = names[i];
                std::filesystem::create_directories(area + "/src" + n.substr(0, n.rfind('/')), made);
                if (i % 2) std::ofstream(area + "/src" + n) << "old " << n;
            }
            // Another program has taken all but a few pages.
            struct statvfs vfs;
            if (::statvfs(area.c_str(), &vfs) != 0) return 2;
            const unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
            const unsigned long long keep = static_cast<unsigned long long>(pagesLeft) << 12;
            if (room < keep) return 3;
            std::ofstream(area + "/filler") << std::string(room - keep, 'x');
            ToolRun r = E2eRun("fsr-restore", args);
            const auto lines = lastResults();
            std::string failed;
            size_t kept = 0;
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string& n = names[i];
                const std::string p = area + "/src" + n;
                const bool there = ::access(p.c_str(), F_OK) == 0;
                const std::string now = E2eReadFile(p);
                const bool isNew = there && now == E2eReadFile(at("src") + n);
                const bool isOld = (i % 2) ? there && now == "old " + n : !there;
                auto it = lines.find(p);
                const bool reported = it != lines.end() && E2eRestoredStatus(it->second);
                if (!isNew && !isOld) failed += n + " holds neither what it held nor its restored content\n";
                if (reported && !isNew) failed += n + " is reported restored without its restored content\n";
                if (!isNew) ++kept;
            }
            if (r.status != 2) failed += "the job did not fail on the full disk\n";
            if (kept == 0) failed += "the destination never filled up\n";
            if (!failed.empty()) {
                std::fprintf(stderr, "%s%s\n", failed.c_str(), r.out.c_str());
                return 1;
            }
            return 0;
        };
        std::string why;
        const int status = FsrRunInPrivateMounts(area, inArea, &why, "64m");
        if (status == kFsrNoPrivateMounts) GTEST_SKIP() << why;
        EXPECT_EQ(0, status);
        expectBystandersUnchanged();
    }
}

// A job killed while it writes files (held inside an item, half the tree restored) leaves no name
// holding a file cut short, and a rerun with the default overwrite rule completes the tree: the
// folders the killed job filled get their archived times, except one the user changed since.
TEST_P(FailuresWriters, AKilledJobLeavesNoFileCutShortAndARerunCompletesIt) {
    useAgentFolder();
    makeTree("small", "src", {"--files", "300", "--size", "32768"});
    pack({at("src")});
    holdStreamAfter(150);
    pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"),
                                restoreArgs({"--dest", at("out"), "--source", at("src") + ":2"}), at("host.out"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
    {
        // The files written take their names a batch at a time, their data on disk first: the job
        // is killed once the first batch has.
        FsrFolderWatch watch({at("out"), at("out/src"), at("out/src/d0")});
        watch.wakeOnEndOf(pid);
        EXPECT_TRUE(watch.until([&] { return ::access(at("out/src/d0/f0").c_str(), F_OK) == 0; }))
            << "no file took its name";
    }
    ASSERT_EQ(0, kill(pid, SIGKILL));
    E2eWait(pid, 300);
    expectBystandersUnchanged({at("host.out"), at("host.out.err")});
    EXPECT_NE(0, ::access(at("out/src/d2").c_str(), F_OK)) << "the job went past the place it was held at";
    // Every file at its name is whole.
    size_t present = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "/src/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
        struct stat st;
        if (::lstat(at("out" + rel).c_str(), &st) != 0) continue;
        ++present;
        EXPECT_TRUE(E2eReadFile(at("out" + rel)) == E2eReadFile(at("src") + rel.substr(4))) << rel << " is cut short";
    }
    EXPECT_GT(present, 0u);
    // The user's own later work in a folder the killed job had gone on from (it made d1 there,
    // then wrote into d1).
    { std::ofstream(at("out/src/mine")) << "mine"; }
    const struct timespec later[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("out/src").c_str(), later, 0));
    holdStreamAfter(0);
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"}, false);
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "/src/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
        EXPECT_TRUE(E2eReadFile(at("out" + rel)) == E2eReadFile(at("src") + rel.substr(4))) << rel;
    }
    EXPECT_EQ("mine", E2eReadFile(at("out/src/mine")));
    EXPECT_EQ(0u, stagedLeftBelow(at("out"))) << "a staged file was left behind";
    const auto mtimeOf = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : time_t(-1);
    };
    for (const std::string& f : {std::string("/d0"), std::string("/d1"), std::string("/d2")})
        EXPECT_EQ(mtimeOf(at("src" + f)), mtimeOf(at("out/src" + f))) << "folder src" << f << E2E_EXPLAIN(r);
    // The user's folder is skipped: it keeps no archived time (the rerun made d2 in it).
    EXPECT_NE(mtimeOf(at("src")), mtimeOf(at("out/src"))) << "the user's newer folder was taken";
    const auto lines = lastResults();
    auto line = lines.find(at("out/src/"));
    if (line == lines.end()) line = lines.find(at("out/src"));
    ASSERT_NE(lines.end(), line) << r.out;
    EXPECT_FALSE(E2eRestoredStatus(line->second)) << r.out;
    // Nothing of the killed job's record is left once its folders are settled.
    EXPECT_EQ(2u, E2eDirEntries(at("agent/RestoreRestart/Folders")));
    // A rerun that overwrites gives the user's folder its archived time too.
    r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "always"}, false);
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(mtimeOf(at("src")), mtimeOf(at("out/src")));
}

TEST_F(Failures, SummaryCountsEveryItemAndSaysWhyItemsWereNotRestored) {
    makeTree("sample", "src");
    ToolRun p = E2eRun("fsr-pack", {"--store", at("store"), at("src")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    unsigned archiveId = 0;
    unsigned long long packed = 0;
    ASSERT_EQ(2, sscanf(p.out.c_str(), "archive file %u: %llu items", &archiveId, &packed)) << p.out;
    // Default settings: sockets are skipped, device nodes and FIFOs are not made.
    { std::ofstream(at("settings"), std::ios::trunc) << "\n"; }
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    unsigned long long restored = 0, skipped = 0, failed = 0;
    const size_t pos = r.out.find("items:");
    ASSERT_NE(std::string::npos, pos) << r.out;
    ASSERT_EQ(
        3, sscanf(r.out.c_str() + pos, "items: %llu restored, %llu skipped, %llu failed", &restored, &skipped, &failed))
        << r.out;
    EXPECT_EQ(packed, restored + skipped + failed) << r.out;
    EXPECT_EQ(1u, skipped) << r.out;
    EXPECT_EQ(3u, failed) << r.out;  // two device nodes and a FIFO
    EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Sockets are skipped by the settings (nRestoreSockets).")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("made only when the settings ask for them (nCreateRawDeviceOnRestore)"))
        << r.out;
    // Folders have their lines too.
    EXPECT_TRUE(E2eRestoredStatus(lastResults()[at("out/src/docs")])) << r.out;
}

TEST_F(Failures, ItemsBehindALinkLeadingOutOfTheDestinationAreRefusedWithTheCause) {
    makeTree("small", "src", {"--files", "5"});
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("elsewhere").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(at("elsewhere").c_str(), at("out/src").c_str()));
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
    EXPECT_NE(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(2u, E2eDirEntries(at("elsewhere"))) << "nothing is written through the link";
    EXPECT_NE(std::string::npos, r.out.find("A symbolic link on its path leads outside the destination.")) << r.out;
}

TEST_F(Failures, DamagedArchiveFilesEndTheJobWithoutFalseSuccesses) {
    makeTree("small", "src", {"--files", "400", "--size", "4096"});
    pack({at("src")});
    const std::string afile = at("store/afile_1.fsra");
    ASSERT_EQ(0, ::rename(afile.c_str(), at("pristine").c_str()));
    struct stat st;
    ASSERT_EQ(0, ::stat(at("pristine").c_str(), &st));
    struct Damage {
        const char* name;
        bool truncate;
    } damages[] = {{"a record's length made absurd in the middle", false}, {"cut off at half its length", true}};
    const std::string bytes = E2eReadFile(at("pristine"));
    const size_t victim = recordAtOrAfter(bytes, bytes.size() * 3 / 5);
    ASSERT_NE(std::string::npos, victim);
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        std::filesystem::copy_file(at("pristine"), afile, std::filesystem::copy_options::overwrite_existing);
        int fd = ::open(afile.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        if (d.truncate) {
            ASSERT_EQ(0, ftruncate(fd, st.st_size / 2));
        } else {
            const unsigned char huge[4] = {0x7f, 0xff, 0xff, 0xf0};
            ASSERT_EQ(4, pwrite(fd, huge, 4, off_t(victim + 4)));
        }
        ::close(fd);
        const std::string dest = at(std::string("out-") + (d.truncate ? "cut" : "junk"));
        ToolRun r = restore({"--dest", dest, "--source", at("src") + ":2"});
        // Partial success or failure, never success, never a crash or a hang.
        EXPECT_TRUE(r.status == 1 || r.status == 2) << E2E_EXPLAIN(r);
        EXPECT_GT(expectRestoredFilesIntact(dest + "/src", at("src")), 0u) << r.out;
    }
}

}  // namespace
