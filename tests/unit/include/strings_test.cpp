/*
 * Checks three kinds of string code: C-style bounded copies that report trouble by a code, a
 * counted string class, and static helpers that work on std::string. Several tests push a table of
 * inputs through one call and compare both the result and what the call left behind, so a new edge
 * case is usually a new row. The tests share no state. Inside a test, later checks often use the
 * value that earlier ones left, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CTqString.h"
#include "TqStringHelpers.h"
#include "util/FXString.h"

namespace {

// The size includes the terminator: with 4, "abc" just fits, while "abcd" is cut to "abc" and
// reported. A size of 1 leaves room for the terminator alone, and a null source copies as an empty
// string.
TEST(BoundedCopy, ResultsAndWhatIsWritten) {
    struct Case {
        const char* src;
        size_t size;
        int32_t result;
        const char* kept;  // null: nothing may be written
    } cases[] = {
        {"abc", 0, STRSAFE_E_INVALID_PARAMETER, nullptr},
        {"abc", static_cast<size_t>(0x80000000u), STRSAFE_E_INVALID_PARAMETER, nullptr},
        {"abcdef", 4, STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
        {"abc", 4, 0, "abc"},
        {"abcd", 4, STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
        {"", 4, 0, ""},
        {"x", 1, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
        {nullptr, 4, 0, ""},
    };
    for (const auto& c : cases) {
        char buffer[16];
        // A filler that no source contains makes every stray write visible.
        std::memset(buffer, '#', sizeof(buffer));
        // Sizes beyond the buffer are refused before anything is written.
        EXPECT_EQ(StringCbCopyA(buffer, c.size, c.src), c.result) << (c.src ? c.src : "(null)") << " " << c.size;
        if (c.kept) {
            EXPECT_STREQ(buffer, c.kept);
            // For "abc" this looks at bytes 4 to 15, so a copy that padded the rest with zeros
            // would fail as well.
            for (size_t i = std::strlen(c.kept) + 1; i < sizeof(buffer); ++i)
                EXPECT_EQ(buffer[i], '#') << "written past the terminator at " << i;
        } else {
            // A refused call may not even store a terminator.
            EXPECT_EQ(buffer[0], '#');
        }
    }
}

TEST(BoundedCopy, WorkerReportsKeptLengthAndHonoursCopyLimit) {
    char buffer[8];
    // Starts at a value no check expects, so a call that fails to set it is noticed.
    size_t kept = 99;
    // The buffer size decides here: 8 bytes hold 7 characters and the terminator, although 100
    // characters were allowed.
    EXPECT_EQ(StringCopyWorkerA(buffer, sizeof(buffer), &kept, "abcdefghij", 100), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(kept, 7u);
    EXPECT_STREQ(buffer, "abcdefg");
    // Now the copy limit ends the copy. Stopping after 3 of 10 characters is success, not
    // truncation.
    EXPECT_EQ(StringCopyWorkerA(buffer, sizeof(buffer), &kept, "abcdefghij", 3), 0);
    EXPECT_EQ(kept, 3u);
    EXPECT_STREQ(buffer, "abc");
    // A size equal to the maximum is still accepted; one more is refused.
    EXPECT_EQ(StringValidateDestA(buffer, 8, 8), 0);
    EXPECT_EQ(StringValidateDestA(buffer, 9, 8), STRSAFE_E_INVALID_PARAMETER);
    // Case is ignored and only 3 characters count, so the differing x and y matter only in the
    // next check.
    EXPECT_EQ(_strnicmp("ABCx", "abcy", 3), 0);
    EXPECT_NE(_strnicmp("ABCx", "abcy", 4), 0);
}

// A marker already in the text passes through unchanged, so the output cannot be turned back into
// the input with certainty.
TEST(ResultLineName, LineBreaksAreWrittenAsMarkers) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\nb", "a<CR><LF>b"}, {"plain/name.txt", "plain/name.txt"}, {"\n\n\r", "<LF><LF><CR>"}, {"", ""},
        {"x<CR>y", "x<CR>y"},
    };
    for (const auto& c : cases) EXPECT_EQ(restoreOutTranslate(c.in), c.out);
    EXPECT_EQ(restoreOutTranslate(nullptr), "");
}

TEST(Misc, StrdupKeepsSpareBytesAndThreadIdIsStable) {
    char* copy = myStrdup("name");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "name");
    // Index 4 is the terminator and 5 to 24 are 20 spare bytes, all zero. The append below uses
    // ten of them.
    for (int i = 4; i < 4 + 21; ++i) EXPECT_EQ(copy[i], '\0');
    std::strcat(copy, "0123456789");  // the spare room is usable
    // The caller owns the copy and releases it with free, so it must come from malloc or its
    // relatives, not from new.
    std::free(copy);
    EXPECT_EQ(myStrdup(nullptr), nullptr);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    EXPECT_EQ(hbcast::lu<unsigned long>(42u), 42ul);
}

TEST(CountedString, EmptyIsNeverNull) {
    const CTqString empty;
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.Length(), 0u);
    const CTqString fromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ(static_cast<const char*>(fromNull), "");
    CTqString s;
    // Appending null counts as appending nothing.
    s += nullptr;
    s += "";
    EXPECT_STREQ(s.c_str(), "");
}

TEST(CountedString, ConcatenationCopiesAndMapOrder) {
    CTqString a("key");
    // The sum is a new string: a is checked below to still hold "key".
    const CTqString b = a + ":" + CTqString("table");
    EXPECT_STREQ(b.c_str(), "key:table");
    EXPECT_EQ(b.Length(), 9u);
    EXPECT_STREQ(a.c_str(), "key");
    a += "space";
    EXPECT_STREQ(a.c_str(), "keyspace");
    a += a;  // appending itself survives the reallocation
    EXPECT_STREQ(a.c_str(), "keyspacekeyspace");
    EXPECT_STREQ(CTqString(-17).c_str(), "-17");
    EXPECT_STREQ((CTqString(5) + "|" + "item").c_str(), "5|item");

    // Keys go in as b, a, empty and come out sorted, which shows that the ordering compares text
    // rather than addresses.
    std::map<CTqString, CTqString> m;
    m["b"] = "2";
    m["a"] = "1";
    m[CTqString("")] = "0";
    std::vector<std::string> order;
    for (const auto& kv : m) order.push_back(kv.first.str() + "=" + kv.second.str());
    EXPECT_EQ(order, (std::vector<std::string>{"=0", "a=1", "b=2"}));

    CTqString moved(std::move(a));
    EXPECT_STREQ(moved.c_str(), "keyspacekeyspace");
    EXPECT_STREQ(a.c_str(), "");  // NOLINT: a moved-from string is empty
    CTqString lower("INST1");
    EXPECT_STREQ(lower.ToLower().c_str(), "inst1");
    // The length argument limits how much of the source is taken.
    EXPECT_STREQ(CTqString("abcdef", 3).c_str(), "abc");
}

// The two families answer in opposite ways: CompareLeft gives 0 for a match, like strcmp, while
// MatchRight gives true. A text shorter than the prefix or suffix does not match, and an empty
// suffix matches.
TEST(StringStatics, PrefixAndSuffixTests) {
    EXPECT_EQ(FXString::CompareLeft("/%CACHEDB%/x", "/%CACHEDB%/"), 0);
    EXPECT_NE(FXString::CompareLeft("ab", "abc"), 0);
    EXPECT_EQ(FXString::CompareLeftNoCase("/%cachedb%/x", "/%CACHEDB%/"), 0);
    EXPECT_NE(FXString::CompareLeftNoCase("ab", "ABC"), 0);
    EXPECT_TRUE(FXString::MatchRight("MYLIB.LIB", ".LIB"));
    EXPECT_FALSE(FXString::MatchRight("LIB", ".LIB"));
    EXPECT_FALSE(FXString::MatchRight("mylib.lib", ".LIB"));
    EXPECT_TRUE(FXString::MatchRightNoCase("mylib.lib", ".LIB"));
    EXPECT_FALSE(FXString::MatchRightNoCase("b", "ab"));
    EXPECT_TRUE(FXString::MatchRight("x", ""));
}

// Every piece is kept, so callers tell a missing field from an empty one by position.
TEST(StringStatics, SplitKeepsEmptyPieces) {
    struct Case {
        const char* text;
        const char* delimiter;
        int flags;
        std::vector<std::string> pieces;
    };
    // Splitting yields at least one piece, even for an empty text. A delimiter at the end adds a
    // last empty piece, and an empty delimiter returns the text whole.
    const Case cases[] = {
        {"/QSYS.LIB/A.LIB", "/", 1, {"", "QSYS.LIB", "A.LIB"}},
        {"a//b/", "/", 0, {"a", "", "b", ""}},
        {"~KEYSPACE~ks1~KEYSPACE~ks2", "~KEYSPACE~", 0, {"", "ks1", "ks2"}},
        {"", ",", 0, {""}},
        {"abc", "", 0, {"abc"}},
        // A sync identity: GUID, real path, version tag; an empty or a missing tag is told apart.
        {"g|/r|v", "|", 0, {"g", "/r", "v"}},
        {"g|/r|", "|", 0, {"g", "/r", ""}},
        {"g|/r", "|", 0, {"g", "/r"}},
        // Mount options with empty items, and a share path with a trailing '/'.
        {",ro,,user=u,", ",", 0, {"", "ro", "", "user=u", ""}},
        {"host/share/", "/", 0, {"host", "share", ""}},
    };
    for (const Case& c : cases) {
        // The old entry must be gone afterwards: Split replaces the contents of the vector instead
        // of adding to them.
        std::vector<std::string> p{"stale"};
        EXPECT_EQ(FXString::Split(c.text, c.delimiter, p, c.flags), c.pieces.size()) << c.text;
        EXPECT_EQ(p, c.pieces) << c.text;
    }
}

TEST(StringStatics, EditingHelpers) {
    std::string s = "a//b//c";
    EXPECT_EQ(FXString::ReplaceAll(s, "//", "/"), 2u);
    EXPECT_EQ(s, "a/b/c");
    // A replacement that contains the pattern does not loop.
    EXPECT_EQ(FXString::CopyAndReplaceAll("aa", "a", "aa"), "aaaa");
    // An empty pattern matches nothing, so the text comes back unchanged.
    EXPECT_EQ(FXString::CopyAndReplaceAll("abc", "", "x"), "abc");

    std::string t = "name///";
    FXString::TrimRight(t, "/");
    EXPECT_EQ(t, "name");
    t = "///";
    FXString::TrimRight(t, "/");
    EXPECT_EQ(t, "");

    std::string r = "/prefix/rest";
    EXPECT_TRUE(FXString::RemoveLeft(r, "/prefix"));
    EXPECT_EQ(r, "/rest");
    // The prefix went with the first call, so the second reports false and leaves "/rest".
    EXPECT_FALSE(FXString::RemoveLeft(r, "/prefix"));
    EXPECT_TRUE(FXString::RemoveRight(r, "st"));
    EXPECT_EQ(r, "/re");

    // With the last argument true, case is ignored: ".LOG" starts after the five characters of
    // "DB2.0".
    EXPECT_EQ(FXString::FindStringPos("DB2.0.LOG.001", ".log", true), 5u);
    EXPECT_EQ(FXString::FindStringPos("DB2.0.LOG.001", ".log", false), std::string::npos);
    EXPECT_EQ(FXString::FindStringPos("ab", "abc", true), std::string::npos);

    EXPECT_EQ(FXString::Format("%s (%d)%s", "IMG_1", 2, ".jpg"), "IMG_1 (2).jpg");
    // Long enough to show up a formatter that cuts its output at a small fixed buffer.
    const std::string big(3000, 'z');
    EXPECT_EQ(FXString::Format("[%s]", big.c_str()), "[" + big + "]");
}

}  // namespace
