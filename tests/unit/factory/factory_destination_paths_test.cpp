// Destination of every item in each restore mode, including the names the factory refuses.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrTempTree.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreUnixFactory.h"

namespace {

// One source path of a job, with the number of leading components to take off the items below it:
// strip 1 turns /data/a/b into a/b.
struct Src {
    std::string path;
    uint64_t strip;
};

// A factory without a session over the given (already sorted) source paths.
std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::vector<Src>& srcs, const char* dest,
                                                         unsigned long opts) {
    // At least one entry is allocated, because calloc may return null for a count of zero.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(srcs.size() ? srcs.size() : 1, sizeof(FSRSrcPath)));
    for (size_t i = 0; i < srcs.size(); ++i) {
        table[i].index = i;
        table[i].stripLevel = srcs[i].strip;
        table[i].path = strdup(srcs[i].path.c_str());
    }
    // Sorting uses the factory's own comparator, so the table has the order that the factory
    // compares by. Each index was set before the sort and so still tells the entry's place in
    // srcs.
    qsort(table, srcs.size(), sizeof(FSRSrcPath), FsRestoreUnixObjectsFactory::cmpFunc);
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(new FsRestoreUnixObjectsFactory(
        nullptr, table, static_cast<int>(srcs.size()), const_cast<char*>(dest), opts, nullptr));
}

// Builds the archived header of one item: type and permissions share h_mode, and h_namesize counts
// the terminating null, so "/a/b" gives 5. Tests pass h_filename on to the factory as the item's
// name, so the header has to outlive that call.
RKFileHeader header(const std::string& name, uint64_t type, uint32_t osType = 0) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = type | 0644;
    h.h_ostype = osType;
    strncpy(h.h_filename, name.c_str(), sizeof(h.h_filename) - 1);
    h.h_namesize = static_cast<uint32_t>(name.size() + 1);
    return h;
}

// These are the file type bits of a Unix mode, regular file and directory. header() adds the
// permissions, so F becomes 0x8000 | 0644.
constexpr uint64_t F = 0x8000;
constexpr uint64_t D = 0x4000;
constexpr int kNoError = 0;
constexpr int kEmpty = -1;  // no destination (empty name, false answer)

// One table row: the job (source paths, destination, options), the archived item, and the outcome.
// The char pointers are borrowed, not copied. A row may still use a temporary such as (longSrc +
// "/g").c_str(), since it lives until the whole runCases call has ended.
struct Case {
    const char* what;
    std::vector<Src> srcs;
    const char* dest;
    unsigned long opts;
    const char* item;
    uint64_t type;
    uint32_t osType;
    const char* expected;  // destination, or "" with error
    int error;             // 0, kEmpty, or the thrown code
};

// Gives each row a factory and header of its own, so no row can affect the next. A row ends in one
// of three ways: a destination, a false answer with an empty destination (kEmpty), or a thrown
// code.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = makeFactory(c.srcs, c.dest, c.opts);
        RKFileHeader h = header(c.item, c.type, c.osType);
        // Starting from "unset" shows that the call itself empties dest when it answers false; a
        // destination left untouched would fail the row.
        std::string dest = "unset", destA;
        try {
            bool ok = f->preapreFileName(h.h_filename, dest, destA, &h);
            if (c.error == kEmpty) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(dest, "");
            } else {
                // A row that names a refusal code must not get this far. If it does, this check
                // fails and prints the path that was produced instead.
                EXPECT_EQ(c.error, kNoError) << "no error thrown, got " << dest;
                EXPECT_TRUE(ok);
                EXPECT_EQ(dest, c.expected);
                EXPECT_EQ(destA, c.expected);
            }
        } catch (const ClExceptError& e) {
            // Rows that expect a path or a false answer also come here when the factory throws,
            // and fail because the code is compared with 0 or -1.
            EXPECT_EQ(e.getErrCode(), c.error) << "unexpected refusal";
        }
    }
}

// With OOP alone only the item's last component goes below the destination, so /x/y restored to /r
// becomes /r/y. STRIP makes the strip level of the covering source path decide how much is kept.
constexpr unsigned long OOP = FSR_OPT_DEST_GIVEN;
constexpr unsigned long STRIP = FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP;

}  // namespace

// The strip level counts components from the root of the item's path, and the last component
// survives any level: strip 5 on /a/b still leaves b. Where several source paths cover an item,
// the deepest one counts. /a/b/x/y lies below both /a (1) and /a/b (2), so two components go and
// /r/x/y remains. Covering goes by whole components, so /a/bcd/x is not below /a/bc and falls back
// to /a, giving /r/bcd/x.
TEST(DestinationPaths, StripLevels) {
    // A source path of 963 bytes, and an item below it.
    const std::string longSrc = "/p/" + std::string(960, 'x');
    const std::string longItem = longSrc + "/f";
    // Strip 1 removes only "p", so the long component stays whole below /r.
    const std::string longDest = "/r/" + std::string(960, 'x') + "/f";
    // One row per case, kept as a table.
    // clang-format off
    runCases({
        {"strip 1 below /r", {{"/data", 1}}, "/r", STRIP, "/data/a/b", F, 0, "/r/a/b", kNoError},
        {"one slash at the join", {{"/data", 1}}, "/r/", STRIP, "/data/a/b", F, 0, "/r/a/b", kNoError},
        {"strip 0 keeps the path", {{"/data", 0}}, "/r", STRIP, "/data/a", F, 0, "/r/data/a", kNoError},
        {"deeper than the path: last component", {{"/a", 5}}, "/r", STRIP, "/a/b", F, 0, "/r/b", kNoError},
        {"directory deeper than the path", {{"/a", 5}}, "/r", STRIP, "/a/b", D, 0, "/r/b", kNoError},
        {"directory keeps its trailing slash", {{"/a", 1}}, "/r", STRIP, "/a/b/c", D, 0, "/r/b/c/", kNoError},
        {"matching source path among several", {{"/a", 1}, {"/data", 2}}, "/r", STRIP, "/data/x/y/z", F, 0, "/r/y/z",
         kNoError},
        {"first strip level serves all", {{"/a", 2}, {"/data", 0}}, "/r", OOP | FSR_OPT_FIRST_STRIP_LEVEL,
         "/data/x/y", F, 0, "/r/y", kNoError},
        {"no source path covers the item", {{"/data", 1}}, "/r", STRIP, "/other/f", F, 0, "", FSR_ERR_NOT_ASKED_FOR},
        {"\"..\" in the archived name", {{"/data", 1}}, "/r", STRIP, "/data/../etc/passwd", F, 0, "", FSR_ERR_BAD_PATH},
        {"\"..\" as the last component", {{"/data", 1}}, "/r", STRIP, "/data/a/..", D, 0, "", FSR_ERR_BAD_PATH},
        {"a name like \"..x\" is a plain name", {{"/data", 1}}, "/r", STRIP, "/data/..x", F, 0, "/r/..x", kNoError},
        // In a Unix name a backslash is an ordinary character, never a separator.
        {"a Unix name \"..\\x\"", {{"/data", 1}}, "/r", STRIP, "/data/..\\x", F, 0, "/r/..\\x", kNoError},
        {"a Unix name \"a\\..\"", {{"/data", 1}}, "/r", STRIP, "/data/a\\..", F, 0, "/r/a\\..", kNoError},
        {"a Unix name \"..\\..\\x\"", {{"/data", 1}}, "/r", STRIP, "/data/d/..\\..\\x", F, 0, "/r/d/..\\..\\x",
         kNoError},
        {"working path of just /", {{"/", 0}}, "/r", STRIP, "/", D, 0, "", kEmpty},
        // Nested source paths: the deepest one that covers the item gives the strip level.
        {"deepest of nested source paths", {{"/0", 0}, {"/a", 1}, {"/a/b", 2}}, "/r", STRIP, "/a/b/x/y", F, 0,
         "/r/x/y", kNoError},
        {"nested directory item", {{"/0", 0}, {"/a", 1}, {"/a/b", 2}}, "/r", STRIP, "/a/b/x", D, 0, "/r/x/", kNoError},
        {"outer source path beside nested ones", {{"/a", 1}, {"/a/b", 2}, {"/a/bc", 3}}, "/r", STRIP, "/a/x/f", F, 0,
         "/r/x/f", kNoError},
        {"sibling sorting after the nested ones", {{"/a", 1}, {"/a/b", 2}, {"/a/bc", 3}}, "/r", STRIP, "/a/bd/f", F, 0,
         "/r/bd/f", kNoError},
        {"prefix by characters is not by component", {{"/a", 1}, {"/a/b", 2}, {"/a/bc", 3}}, "/r", STRIP,
         "/a/bcd/x", F, 0, "/r/bcd/x", kNoError},
        {"exact nested source path", {{"/a", 1}, {"/a/b", 2}, {"/a/bc", 3}}, "/r", STRIP, "/a/bc/x/f", F, 0, "/r/f",
         kNoError},
        // A long source path is matched whole: its siblings are not asked for.
        {"very long source path covers its own items", {{longSrc, 1}}, "/r", STRIP, longItem.c_str(), F, 0,
         longDest.c_str(), kNoError},
        {"very long source path takes in no sibling", {{longSrc, 1}}, "/r", STRIP, "/p/other/f", F, 0, "",
         FSR_ERR_NOT_ASKED_FOR},
        {"very long source path takes in no parent", {{longSrc, 1}}, "/r", STRIP, "/p", D, 0, "",
         FSR_ERR_NOT_ASKED_FOR},
        {"nested source path under a very long sibling", {{longSrc, 1}, {"/p/q", 2}}, "/r", STRIP, "/p/q/g/f", F, 0,
         "/r/g/f", kNoError},
    });
    // clang-format on
}

// An empty destination with no options means in place: the archived path is the destination, and
// the source paths only select. The other rows use a destination in special ways. Synthetic full
// ignores /r, and the DMR row takes /r/file as the complete name. The basename rule adds its slash
// without looking at the destination, so "/r/" gives /r//y, where the STRIP rows join with one
// slash. Component indexing keeps the last two components, so /z has too few and gets a false
// answer rather than a refusal.
TEST(DestinationPaths, InPlaceAndWholeDestination) {
    const std::string longSrc = "/p/" + std::string(960, 'x');
    // This serves as an item in one row and as a source path in another. There the sibling ending
    // in "/g" differs only in its 965th and last byte, so a comparison that stops early would let
    // it through.
    const std::string longItem = longSrc + "/f";
    // One row per case, kept as a table.
    // clang-format off
    runCases({
        {"in place keeps the archived path", {{"/data", 0}}, "", 0, "/data/a/b", F, 0, "/data/a/b", kNoError},
        {"in place refuses \"..\"", {{"/data", 0}}, "", 0, "/data/../../etc/shadow", F, 0, "", FSR_ERR_BAD_PATH},
        {"in place refuses a relative name", {{"/data", 0}}, "", 0, "data/a", F, 0, "", FSR_ERR_BAD_PATH},
        // In place the source paths select as they do out of place: nothing outside them is asked for.
        {"in place, the whole tree", {{"/", 0}}, "", 0, "/any/f", F, 0, "/any/f", kNoError},
        {"in place, the source path's own folder", {{"/data/a", 0}}, "", 0, "/data/a", D, 0, "/data/a", kNoError},
        {"in place, outside every source path", {{"/data/a", 0}}, "", 0, "/data/b/y", F, 0, "", FSR_ERR_NOT_ASKED_FOR},
        {"in place, the folder above a source path", {{"/data/a", 0}}, "", 0, "/data", D, 0, "",
         FSR_ERR_NOT_ASKED_FOR},
        {"in place, a sibling named alike", {{"/data/a", 0}}, "", 0, "/data/ab", F, 0, "", FSR_ERR_NOT_ASKED_FOR},
        {"in place, a selected item alone", {{"/data/a/x", 0}, {"/data/c", 0}}, "", 0, "/data/a/y", F, 0, "",
         FSR_ERR_NOT_ASKED_FOR},
        {"in place, below a very long source path", {{longSrc, 0}}, "", 0, longItem.c_str(), F, 0, longItem.c_str(),
         kNoError},
        {"in place, a sibling of a very long source path", {{longSrc, 0}}, "", 0, "/p/y", F, 0, "",
         FSR_ERR_NOT_ASKED_FOR},
        {"in place, a very long item's sibling", {{longItem, 0}}, "", 0, (longSrc + "/g").c_str(), F, 0, "",
         FSR_ERR_NOT_ASKED_FOR},
        {"synthetic full keeps the path", {{"/data", 1}}, "/r", STRIP | FSR_OPT_SYNTHETIC_FULL, "/data/a", F, 0,
         "/data/a", kNoError},
        {"recall into the destination itself", {{"/data", 1}}, "/r/file", OOP | FSR_OPT_DMR, "/data/a", F, 0, "/r/file",
         kNoError},
        {"basename rule", {{"/x", 0}}, "/r", OOP, "/x/y", F, 0, "/r/y", kNoError},
        {"basename rule adds one slash", {{"/x", 0}}, "/r/", OOP, "/x/y", F, 0, "/r//y", kNoError},
        {"basename rule, outside every source path", {{"/x", 0}}, "/r", OOP, "/y/z", F, 0, "", FSR_ERR_NOT_ASKED_FOR},
        {"component indexing: last two components", {{"/x", 0}}, "/r", OOP | FSR_OPT_COMPONENT_INDEX | FSR_OPT_INDEX_CACHE,
         "/x/y/z", F, 0, "/r/y/z", kNoError},
        {"component indexing: one component has no destination", {{"/x", 0}}, "/r",
         OOP | FSR_OPT_COMPONENT_INDEX | FSR_OPT_INDEX_CACHE, "/z", F, 0, "", kEmpty},
    });
    // clang-format on
}

// Items here start with the marker %IDXDB% and no slash, while the source path is written with
// one. The strip level counts from below the marker, not from the root: strip 0 drops the marker
// alone and gives /r/a/b/c, strip 1 also drops a. As elsewhere, the last component is kept when
// the level exceeds the depth.
TEST(DestinationPaths, IndexDatabasePathLists) {
    const unsigned long IDX = OOP | FSR_OPT_INDEX_RECONSTRUCTION;
    // One row per case, kept as a table.
    // clang-format off
    runCases({
        {"strip 0", {{"/%IDXDB%", 0}}, "/r", IDX, "%IDXDB%/a/b/c", F, 0, "/r/a/b/c", kNoError},
        {"strip 1", {{"/%IDXDB%", 1}}, "/r", IDX, "%IDXDB%/a/b/c", F, 0, "/r/b/c", kNoError},
        {"strip beyond the depth joins with a slash", {{"/%IDXDB%", 5}}, "/r", IDX, "%IDXDB%/a/b/c", F, 0, "/r/c",
         kNoError},
        {"marker without a separator", {{"/%IDXDB%", 0}}, "/r", IDX, "%IDXDB%a/b", F, 0, "/r/a/b", kNoError},
        {"\"..\" below the marker", {{"/%IDXDB%", 0}}, "/r", IDX, "%IDXDB%/a/../../x", F, 0, "", FSR_ERR_BAD_PATH},
    });
    // clang-format on
}

// The rows use source system 2 for Windows and 8 for NetWare. Their names become Unix paths before
// matching and stripping, so the drive counts as a component: strip 1 on C:\dir\sub\f leaves
// dir/sub/f. Windows source paths match without regard to case, but the destination keeps the
// item's spelling, so c:\a\x\f below /C:/A goes to /r/a/x/f. A backslash separates components
// here, which is why "..\" is refused although a Unix item may contain it.
TEST(DestinationPaths, WindowsAndNetWareSources) {
    // One row per case, kept as a table.
    // clang-format off
    runCases({
        {"Windows item in place", {{"/C:/dir", 0}}, "", 0, "C:\\dir\\f", F, 2, "/C:/dir/f", kNoError},
        {"Windows item stripped", {{"/C:/dir", 1}}, "/r", STRIP, "C:\\dir\\sub\\f", F, 2, "/r/dir/sub/f", kNoError},
        {"Windows sources match without case", {{"/C:/Dir", 2}}, "/r", STRIP, "c:\\dir\\sub\\f", F, 2, "/r/sub/f",
         kNoError},
        {"Windows nested source paths without case", {{"/C:/A", 1}, {"/C:/A/b", 2}, {"/C:/A/bc", 3}}, "/r", STRIP,
         "c:\\a\\x\\f", F, 2, "/r/a/x/f", kNoError},
        {"Windows deepest source path without case", {{"/C:/0", 0}, {"/C:/A", 1}, {"/C:/A/b", 3}}, "/r", STRIP,
         "c:\\a\\B\\x\\f", F, 2, "/r/x/f", kNoError},
        {"NetWare item", {{"/VOL1/dir", 0}}, "", 0, "VOL1\\dir\\f", F, 8, "/VOL1/dir/f", kNoError},
        {"Windows \"..\"", {{"/C:/dir", 0}}, "", 0, "C:\\dir\\..\\..\\x", F, 2, "", FSR_ERR_BAD_PATH},
        {"NetWare \"..\"", {{"/VOL1/dir", 0}}, "", 0, "VOL1\\dir\\..\\x", F, 8, "", FSR_ERR_BAD_PATH},
    });
    // clang-format on
}

// Conversion turns backslashes into slashes and adds a leading slash where there is none, so dir\f
// becomes /dir/f. A share name already starts with two and gains no third. With the synthetic full
// option the name is returned unchanged, and that still counts as success.
TEST(WindowsPaths, ConversionTable) {
    struct {
        const char* in;
        unsigned long opts;
        const char* out;
        bool ok;
    } cases[] = {
        {"C:\\dir\\f", 0, "/C:/dir/f", true},
        {"dir\\f", 0, "/dir/f", true},
        {"/a/b", 0, "/a/b", true},
        {"\\\\srv\\share\\f", 0, "//srv/share/f", true},
        {"C:\\dir\\f", FSR_OPT_SYNTHETIC_FULL, "C:\\dir\\f", true},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(windowsPathToUnixPath(c.in, out, c.opts), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    // Both strings are 1024 bytes long. The first already has its leading slash and passes; the
    // second would need one more byte for it and is rejected.
    std::string slash1024 = "/" + std::string(1023, 'a');
    std::string plain1024(1024, 'a');
    std::string out;
    EXPECT_TRUE(windowsPathToUnixPath(slash1024.c_str(), out, 0));
    EXPECT_FALSE(windowsPathToUnixPath(plain1024.c_str(), out, 0));
    // On failure out holds the unconverted input, so callers have to go by the return value and
    // not by whether out is empty.
    EXPECT_EQ(out, plain1024);
    // A Unix path needs no conversion: it is taken as it is at any length the system takes; one in
    // Windows form still meets the conversion's limit.
    const std::string unix4095 = "/" + std::string(4094, 'u');
    EXPECT_TRUE(windowsPathToUnixPath(unix4095.c_str(), out, 0));
    EXPECT_EQ(out, unix4095);
    // At 1 + 1100 + 2 = 1103 bytes this is much shorter than the path accepted above, but its
    // single backslash puts it in Windows form and so under the limit.
    const std::string mixed = "/" + std::string(1100, 'm') + "\\x";
    EXPECT_FALSE(windowsPathToUnixPath(mixed.c_str(), out, 0));
}

// Numbers beside accepted ones, such as 1, 201 and 214, must be turned down, which a simple range
// test would get wrong. 14 and 100 belong to neither family, and 2 is Windows but not Novell.
TEST(WindowsPaths, SourceOperatingSystems) {
    for (int w : {2, 3, 21, 24, 27, 34, 35, 39, 46, 48, 62, 67, 93, 94, 200, 208, 213})
        EXPECT_TRUE(FsRestoreUnixObjectsFactory::isWindowsOsType(w)) << w;
    for (int n : {0, 1, 14, 100, 201, 214}) EXPECT_FALSE(FsRestoreUnixObjectsFactory::isWindowsOsType(n)) << n;
    for (int n : {8, 13, 31, 32, 41, 99}) EXPECT_TRUE(FsRestoreUnixObjectsFactory::isNovellCrossRestore(n)) << n;
    for (int n : {14, 100, 2}) EXPECT_FALSE(FsRestoreUnixObjectsFactory::isNovellCrossRestore(n)) << n;
    EXPECT_TRUE(FsRestoreUnixObjectsFactory::isUfsDumpFile(0x1));
    EXPECT_FALSE(FsRestoreUnixObjectsFactory::isUfsDumpFile(0x2));
}

// The comparators work as lookups with the item first and the table entry second. A result of 0
// means that the item is the entry or lies below it, not that the two are equal. Swapping the
// arguments changes the answer: /a/b/c against /a/b gives 0, the reverse gives -1.
TEST(SourcePathOrder, ComparatorsMatchBySegments) {
    auto cmp = [](const char* a, const char* b, bool nocase = false) {
        FSRSrcPath ka(0, 0, const_cast<char*>(a)), kb(0, 0, const_cast<char*>(b));
        int r = nocase ? FsRestoreUnixObjectsFactory::cmpFuncCase(&ka, &kb)
                       : FsRestoreUnixObjectsFactory::cmpFunc(&ka, &kb);
        // The entries only borrow the caller's strings, so the pointers are cleared before ka and
        // kb are destroyed.
        ka.path = kb.path = nullptr;
        return r;
    };
    EXPECT_EQ(cmp("/a/b/c", "/a/b"), 0);
    EXPECT_EQ(cmp("/a/b", "/a/b/c"), -1);
    EXPECT_NE(cmp("/ab", "/a"), 0);
    EXPECT_EQ(cmp("/A/B/c", "/a/b", true), 0);
    EXPECT_NE(cmp("/A/B/c", "/a/b"), 0);
    // A 0 from the comparator is therefore not enough to select an item. StripLevels expects
    // preapreFileName to refuse siblings of a very long source path, which takes a check over the
    // full length.
    std::string longSrc = "/top/" + std::string(960, 'x');
    std::string item = "/top/other";
    EXPECT_EQ(cmp(item.c_str(), longSrc.c_str()), 0);  // a very long entry covers its parent's items
    // The basename is whatever follows the last slash, so a name without a slash and a name ending
    // in one both give an empty string.
    EXPECT_EQ(FsRestoreUnixObjectsFactory::getBasename("/x/y"), "y");
    EXPECT_EQ(FsRestoreUnixObjectsFactory::getBasename("noslash"), "");
    EXPECT_EQ(FsRestoreUnixObjectsFactory::getBasename("/x/"), "");

    // Each call moves on to the next component, so the order of these checks matters. Doubled and
    // trailing slashes produce no empty components, and null marks the end.
    PathSegment seg("/a//b/");
    EXPECT_STREQ(seg.getNextSegment(), "a");
    EXPECT_STREQ(seg.getNextSegment(), "b");
    EXPECT_EQ(seg.getNextSegment(), nullptr);
}

// Items below a symbolic link that this job restored fail; links that were already there still
// lead an in-place restore.
TEST(DestinationPaths, ItemsBelowALinkThisJobRestoredFail) {
    FsrTempTree tree;
    const std::string base = tree.root();
    std::string target = base + "/target";
    // Both links lead to the same real directory, so the rows can differ only in whether the
    // factory was told of the link.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), (base + "/restored").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (base + "/existing").c_str()), 0);

    // In place with "/" as source path, every absolute item is covered and keeps its name, so a
    // refusal here comes from the link check and not from selection.
    auto f = makeFactory({{"/", 0}}, "", 0);
    // The link has to be registered before any name is prepared, because the factory cannot tell
    // from the disk alone which links this job made.
    f->rememberRestoredSymlink(base + "/restored");
    struct {
        std::string item;
        int error;
    } cases[] = {
        {base + "/restored/f", FSR_ERR_BAD_PATH},
        {base + "/restored/sub/f", FSR_ERR_BAD_PATH},
        {base + "/restored", kNoError},  // the link itself is the item, never followed
        {base + "/existing/f", kNoError},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.item);
        RKFileHeader h = header(c.item, F);
        std::string dest, destA;
        try {
            EXPECT_TRUE(f->preapreFileName(h.h_filename, dest, destA, &h));
            // Rows that expect a refusal fail here if the call returns normally.
            EXPECT_EQ(c.error, kNoError);
            EXPECT_EQ(dest, c.item);
        } catch (const ClExceptError& e) {
            EXPECT_EQ(e.getErrCode(), c.error);
        }
    }
}
