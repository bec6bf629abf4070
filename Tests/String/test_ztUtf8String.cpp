/*
 * Pins down how ztUtf8String counts, finds and edits text by walking characters from their lead
 * bytes. The walk sizes each character from its lead byte alone and stops at a zero byte, at a
 * byte that is no lead, or at a character cut short by the end. A cut character at the end empties
 * the whole character view, while an earlier stop only ends it there, leaving the later bytes in
 * Size but out of Length, searches and edits. Position arguments count characters, with npos
 * meaning not found or to the end, and most tests run tables of rows in loops.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "String/ztUtf8String.h"

namespace {

// Bytes as they are, embedded zeros included.
ztUtf8String Raw(const std::string& bytes) {
    // Built from a std::string, every byte is kept, zeros included, so Size counts bytes past an
    // embedded zero.
    return ztUtf8String(bytes);
}

const std::string kEAcute = "\xC3\xA9";         // é
const std::string kGrin = "\xF0\x9F\x98\x80";   // U+1F600
const std::string kEText = kEAcute + ".txt";    // é.txt: 5 characters, 6 bytes
const std::string kBroken = "ab\xC3";           // last character cut short
const std::string kInvalid = "ab\x80" "cd";     // walk stops at the continuation byte

// ---------------------------------------------------------------------------------------------
// The character walk

struct WalkCase {
    const char* name;
    std::string bytes;
    // Characters the walk counts before it stops.
    size_t length;
    // Bytes stored, including any after the point where the walk stopped.
    size_t size;
};

class WalkTest : public testing::TestWithParam<WalkCase> {};

// Size and length() both give bytes and Length gives characters; Empty follows Length, so a 3-byte
// broken text reports empty.
TEST_P(WalkTest, LengthSizeAndEmpty) {
    const WalkCase& c = GetParam();
    ztUtf8String s = Raw(c.bytes);
    EXPECT_EQ(s.Length(), c.length);
    EXPECT_EQ(s.Size(), c.size);
    EXPECT_EQ(s.length(), c.size);
    EXPECT_EQ(s.Empty(), c.length == 0);
    EXPECT_LE(s.Length(), s.Size());
}

// é.txt is 5 characters in 6 bytes and x with the four-byte character is 2 in 5; an invalid lead
// or a zero byte cuts Length to the characters before it while Size keeps every byte.
INSTANTIATE_TEST_SUITE_P(
    Strings, WalkTest,
    testing::Values(WalkCase{"empty", "", 0, 0}, WalkCase{"ascii", "abc", 3, 3},
                    WalkCase{"eAcuteTxt", kEText, 5, 6}, WalkCase{"fourByte", "x" + kGrin, 2, 5},
                    WalkCase{"threeByte", "\xE2\x82\xAC", 1, 3},
                    WalkCase{"broken", kBroken, 0, 3},
                    WalkCase{"brokenFourByte", "a\xF0\x9F\x98", 0, 4},
                    WalkCase{"invalidLeadInside", kInvalid, 2, 5},
                    WalkCase{"invalidLeadFirst", "\x80" "abc", 0, 4},
                    WalkCase{"leadF8", "a\xF8" "b", 1, 3},
                    WalkCase{"zeroInside", std::string("ab\0cd", 5), 2, 5},
                    // Only lead bytes are examined: C3 41 is one "character" of two bytes.
                    WalkCase{"unCheckedContinuation", "\xC3" "A", 1, 2}),
    [](const testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

// CharSize reads only the first byte: 1 for 01 to 7F, 2 for C0 to DF, 3 for E0 to EF, 4 for F0 to
// F7, and 0 for zero, continuation bytes and F8 up, which is what ends the walk; C0 and C1 count
// as 2 here though Verify refuses them.
TEST(CharSize, LeadByteTable) {
    const std::pair<unsigned, size_t> table[] = {
        {0x00, 0}, {0x01, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3},
        {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFF, 0}};
    for (const auto& row : table) {
        char b[2] = {static_cast<char>(row.first), 0};
        EXPECT_EQ(ztUtf8String::CharSize(b), row.second) << std::hex << row.first;
    }
    EXPECT_EQ(ztUtf8String::CharSize(nullptr), 0u);
}

// In é.txt character 1 starts at byte 2. OffsetOf and SizeOf give 0 for an index past the end,
// while PosToBitPos clamps to the byte size, 6, at both 5 and 99; PtrToPos accepts only character
// starts, so a pointer inside é or at the end gives npos.
TEST(Positions, EAcuteText) {
    ztUtf8String s(kEText);
    EXPECT_TRUE(s.EndsWith(".txt"));
    EXPECT_EQ(s.IndexOf("."), 1u);
    EXPECT_EQ(s.OffsetOf(0), 0u);
    EXPECT_EQ(s.OffsetOf(1), 2u);
    EXPECT_EQ(s.OffsetOf(5), 0u);  // no character 5
    EXPECT_EQ(s.SizeOf(0), 2u);
    EXPECT_EQ(s.SizeOf(1), 1u);
    EXPECT_EQ(s.SizeOf(5), 0u);
    EXPECT_EQ(s.PosToBitPos(1), 2u);
    EXPECT_EQ(s.PosToBitPos(5), 6u);
    EXPECT_EQ(s.PosToBitPos(99), 6u);
    EXPECT_EQ(s.PtrToPos(s.c_str()), 0u);
    EXPECT_EQ(s.PtrToPos(s.c_str() + 1), npos);  // inside é
    EXPECT_EQ(s.PtrToPos(s.c_str() + 2), 1u);
    EXPECT_EQ(s.PtrToPos(s.c_str() + 6), npos);  // the end pointer
    EXPECT_EQ(s.CharAt(0).Str(), kEAcute);
    EXPECT_EQ(s[1], '.');
    EXPECT_TRUE(s.at(5).Empty());
    EXPECT_EQ(s.LastChar(), 't');
}

// For a text whose last character is cut, CharAt, SizeOf and PtrToPos treat even character 0 as
// absent, while PosToBitPos still maps positions 0 to 2 and gives npos at 3, where the cut
// character sits.
TEST(Positions, BrokenAndInvalid) {
    ztUtf8String broken(kBroken);
    EXPECT_TRUE(broken.LastChar().Empty());
    EXPECT_TRUE(broken.CharAt(0).Empty());
    EXPECT_EQ(broken.SizeOf(0), 0u);
    EXPECT_EQ(broken.PosToBitPos(2), 2u);
    EXPECT_EQ(broken.PosToBitPos(3), npos);  // the broken tail comes first
    EXPECT_EQ(broken.PtrToPos(broken.c_str()), npos);

    // With an invalid byte at 2 the view ends after two characters: OffsetOf(2) gives 0 like any
    // missing index, and PosToBitPos gives 2 at the boundary but npos past it, not the clamp seen
    // with é.txt.
    ztUtf8String invalid(kInvalid);
    EXPECT_EQ(invalid.OffsetOf(1), 1u);
    EXPECT_EQ(invalid.OffsetOf(2), 0u);
    EXPECT_EQ(invalid.PosToBitPos(2), 2u);
    EXPECT_EQ(invalid.PosToBitPos(3), npos);
    EXPECT_EQ(invalid.LastChar(), 'b');
    EXPECT_EQ(invalid.PtrToPos(invalid.c_str() + 3), npos);  // past the character view

    ztUtf8String zero(std::string("ab\0cd", 5));
    EXPECT_EQ(zero.PosToBitPos(7), 2u);  // the walk stopped at the zero byte
}

// ---------------------------------------------------------------------------------------------
// Construction from every argument kind

TEST(Construct, EveryArgumentKind) {
    // Every source ends up as UTF-8: char pointers and std::string are taken as UTF-8 bytes,
    // ztAnsiPtr goes through the code page, UTF-16 and wide sources are converted, a ztUtf8Char
    // with a count is repeated, and null pointers give empty.
    const std::string e = kEText;
    EXPECT_EQ(ztUtf8String(e.c_str()).Str(), e);
    EXPECT_EQ(ztUtf8String(e).Str(), e);
    EXPECT_EQ(ztUtf8String(ztUtf8Ptr(e.c_str())).Str(), e);
    EXPECT_EQ(ztUtf8String(ztAnsiPtr("\xE9")).Str(), "\xD0\xB9");  // Cyrillic й in WINDOWS-1251
    EXPECT_EQ(ztUtf8String(u"\u00E9.txt").Str(), e);
    EXPECT_EQ(ztUtf8String(std::u16string(u"\u00E9.txt")).Str(), e);
    EXPECT_EQ(ztUtf8String(L"\u00E9.txt").Str(), e);
    EXPECT_EQ(ztUtf8String(std::wstring(L"\U0001F600")).Str(), kGrin);
    EXPECT_EQ(ztUtf8String(ztUtf8Char(L'\u00E9')).Str(), kEAcute);
    EXPECT_EQ(ztUtf8String(ztUtf8Char('-'), 3).Str(), "---");
    EXPECT_EQ(ztUtf8String(ztUtf8Char(L'\u00E9'), 2).Str(), kEAcute + kEAcute);
    EXPECT_TRUE(ztUtf8String(static_cast<const char*>(nullptr)).Str().empty());
    EXPECT_TRUE(ztUtf8String(ztAnsiPtr(nullptr)).Str().empty());
}

// The counted forms take exactly n source units; for narrow input that includes zeros, so a, zero,
// b keeps 3 bytes, and npos with a wide source reads up to its terminator.
TEST(Construct, CountedSources) {
    EXPECT_EQ(ztUtf8String("abcdef", 3).Str(), "abc");
    EXPECT_EQ(ztUtf8String(std::string("a\0b", 3).c_str(), 3).Size(), 3u);  // n bytes, zero too
    EXPECT_EQ(ztUtf8String(u"abcdef", 2).Str(), "ab");
    EXPECT_EQ(ztUtf8String(L"abcdef", 4).Str(), "abcd");
    EXPECT_EQ(ztUtf8String(L"abcdef", ztUtf8String::npos).Str(), "abcdef");
}

TEST(Construct, FailedConversionsGiveEmpty) {
    // Each source holds something a conversion refuses: an unpaired high surrogate in UTF-16 or
    // wide form, or a wide value above the Unicode range.
    const char16_t loneHigh[] = {u'a', 0xD800, 0};
    const wchar_t surrogate[] = {L'a', 0xD800, 0};
    const wchar_t tooLarge[] = {0x110000, 0};
    EXPECT_TRUE(ztUtf8String(loneHigh).Str().empty());
    EXPECT_TRUE(ztUtf8String(surrogate).Str().empty());
    EXPECT_TRUE(ztUtf8String(tooLarge).Str().empty());
    EXPECT_TRUE(ztUtf8String(ztAnsiPtr("\x98")).Str().empty());  // unassigned in the code page
    // The failed argument becomes the empty string and the operation goes on with it.
    ztUtf8String s("abc");
    // loneHigh converts to empty, and an empty needle matches at character 0.
    EXPECT_EQ(s.IndexOf(loneHigh), 0u);
    EXPECT_TRUE(s.StartsWith(surrogate));
}

// A move, by construction or assignment, leaves the source at size 0.
TEST(Construct, MoveLeavesSourceEmpty) {
    ztUtf8String a("abc");
    ztUtf8String b(std::move(a));
    EXPECT_EQ(b, "abc");
    EXPECT_EQ(a.Size(), 0u);  // NOLINT(bugprone-use-after-move): the type promises it
    ztUtf8String c;
    c = std::move(b);
    EXPECT_EQ(b.Size(), 0u);  // NOLINT(bugprone-use-after-move)

    std::string bytes(100, 'x');  // longer than any in-object buffer
    const char* data = bytes.c_str();
    // MoveFromUtf8String takes over the std::string's storage: the source is emptied and c_str()
    // still equals the old data pointer.
    ztUtf8String d = ztUtf8String::MoveFromUtf8String(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(d.c_str(), data);  // taken over, not copied
}

// Each appended kind is converted by its own rule first; the ztAnsiPtr byte gives the same two
// bytes as the ANSI construction above, not é.
TEST(Construct, AssignAndAppendEveryKind) {
    ztUtf8String s;
    s = L"w";
    s += u"\u00E9";
    s += std::string("s");
    s += ztUtf8Ptr("t");
    s += ztAnsiPtr("\xE9");
    s += 'x';
    s += ztUtf8Char(U'\U0001F600');
    EXPECT_EQ(s.Str(), "w" + kEAcute + "st\xD0\xB9x" + kGrin);
    EXPECT_EQ((s + "!").Str(), s.Str() + "!");
    EXPECT_EQ(("<" + ztUtf8String("a")).Str(), "<a");
    EXPECT_EQ((std::string("<") + ztUtf8String("a") + '>').Str(), "<a>");
}

// Appending stops at the first zero byte of the appended text, so b, zero, c adds only b;
// appending a string to itself doubles it.
TEST(Construct, AppendStopsAtZeroByte) {
    ztUtf8String s("a");
    s += Raw(std::string("b\0c", 3));
    EXPECT_EQ(s.Str(), "ab");
    s.Append(s);
    EXPECT_EQ(s.Str(), "abab");
}

// ---------------------------------------------------------------------------------------------
// Search

struct SearchCase {
    std::string text;
    std::string needle;
    // Character index the search starts from.
    size_t from;
    size_t index;  // IndexOf (needle, from)
};

// IndexOf and find_first_of give character indexes and search only the character view: an empty
// needle matches at from while from is below Length, a byte match across two characters does not
// count, and text past an invalid or zero byte is never reached.
TEST(Search, IndexOfTable) {
    const SearchCase table[] = {
        {kEText, ".", 0, 1},
        {kEText, "t", 3, 4},
        {kEText, "t", 5, npos},
        {kEText, "x", 99, npos},
        {"abc", "", 0, 0},
        {"abc", "", 2, 2},
        {"abc", "", 3, npos},  // an empty needle never matches at Length
        {"", "", 0, npos},
        {"aXbX", "X", 2, 3},
        {kEAcute + kEAcute + "z", "z", 0, 2},
        {kBroken, "a", 0, 0},
        {kBroken, "a", 3, npos},          // the broken tail comes before character 3
        {kInvalid, "c", 0, npos},         // beyond the character view
        {kInvalid, "b", 0, 1},
        {"\xC3\xA9\xC3\xA9", "\xA9\xC3", 0, npos},  // a byte match inside characters
        {std::string("ab\0ab", 5), "b", 2, npos},    // the text ends at the zero byte
    };
    for (const auto& c : table) {
        ztUtf8String s = Raw(c.text);
        EXPECT_EQ(s.IndexOf(c.needle, c.from), c.index) << c.text << " / " << c.needle << " / " << c.from;
        EXPECT_EQ(s.find_first_of(ztUtf8String(c.needle), c.from), c.index);
    }
}

// LastIndexOf searches back from the character index given, npos for the end: from 2 in a/b/c it
// finds the slash at 1, from 0 nothing, and an empty needle gives npos.
TEST(Search, LastIndexOfTable) {
    const SearchCase table[] = {
        {"a/b/c", "/", npos, 3},
        {"a/b/c", "/", 2, 1},
        {"a/b/c", "/", 0, npos},
        {kEAcute + "/" + kEAcute + "/", "/", npos, 3},
        {"abc", "", npos, npos},  // the match at the end is not a character start
        {"abc", "z", npos, npos},
    };
    for (const auto& c : table) {
        ztUtf8String s(c.text);
        EXPECT_EQ(s.LastIndexOf(c.needle, c.from), c.index) << c.text << " / " << c.from;
    }
    ztUtf8String p("a/b/c");
    EXPECT_EQ(p.find_last_of('/', 0), 3u);  // the position is not used
    // Find searches from the end when its flag is true and from the start when false.
    EXPECT_EQ(p.Find('/', true), 3u);
    EXPECT_EQ(p.Find('/', false), 1u);
    EXPECT_EQ(p.find_first_of('/', 2), 3u);
}

// Includes(needle, from) follows IndexOf: from at Length fails even for an empty needle and a
// broken text contains nothing; StartsWith and EndsWith accept both the empty needle and the full
// text.
TEST(Search, IncludesStartsEndsWith) {
    ztUtf8String s(kEText);
    EXPECT_TRUE(s.Includes("txt"));
    EXPECT_TRUE(s.Includes(L".t", 1));
    EXPECT_FALSE(s.Includes(".", 2));
    EXPECT_FALSE(s.Includes("", 5));  // from at Length, even for an empty needle
    EXPECT_TRUE(s.Includes("", 4));
    EXPECT_FALSE(Raw(kBroken).Includes("a"));
    EXPECT_TRUE(s.StartsWith(kEAcute));
    EXPECT_TRUE(s.StartsWith(""));
    EXPECT_FALSE(s.StartsWith(kEText + "x"));
    EXPECT_TRUE(s.EndsWith(u"txt"));
    EXPECT_TRUE(s.EndsWith(""));
    EXPECT_TRUE(s.EndsWith(kEText));
    EXPECT_FALSE(s.EndsWith("x" + kEText));
    EXPECT_FALSE(s.EndsWith(".tx"));
}

// AfterFirst returns what follows the first occurrence of the character, or empty when it does not
// occur.
TEST(Search, AfterFirst) {
    EXPECT_EQ(ztUtf8String("~/Documents").AfterFirst('~').Str(), "/Documents");
    EXPECT_EQ(ztUtf8String("Documents").AfterFirst('~').Str(), "");
    EXPECT_EQ(ztUtf8String(kEAcute + "=" + kEAcute).AfterFirst('=').Str(), kEAcute);
}

// ---------------------------------------------------------------------------------------------
// Extraction

TEST(Extract, SubstrLeftRight) {
    // Substr takes a character start and count clipped to the end; a start at Length or a broken
    // text gives empty, and an invalid byte limits the result to the view before it.
    struct Row {
        std::string text;
        size_t start, count;
        std::string expected;
    };
    const Row substr[] = {
        {kEText, 0, npos, kEText}, {kEText, 0, 1, kEAcute}, {kEText, 1, 2, ".t"},
        {kEText, 4, 9, "t"},       {kEText, 5, npos, ""},   {kBroken, 0, npos, ""},
        {kInvalid, 1, npos, "b"},  {"", 0, npos, ""},
    };
    for (const auto& r : substr)
        EXPECT_EQ(Raw(r.text).Substr(r.start, r.count).Str(), r.expected) << r.text << " " << r.start;

    ztUtf8String s(kEText);
    EXPECT_EQ(s.Left(2).Str(), kEAcute + ".");
    EXPECT_EQ(s.Left(99).Str(), kEText);
    // Right asking for more characters than exist gives empty, whereas Left clips to the whole
    // text.
    EXPECT_EQ(s.Right(3).Str(), "txt");
    EXPECT_EQ(s.Right(5).Str(), kEText);
    EXPECT_EQ(s.Right(6).Str(), "");
    EXPECT_EQ(s.Right(0).Str(), "");
    // SubstrToIndex includes its last index, so (1, 2) gives two characters and (0, 0) one.
    EXPECT_EQ(s.SubstrToIndex(1, 2).Str(), ".t");
    EXPECT_EQ(s.SubstrToIndex(0, 0).Str(), kEAcute);
    EXPECT_EQ(s.SubstrToIndex(3, 2).Str(), "");        // last before first
    EXPECT_EQ(s.SubstrToIndex(0, npos).Str(), kEText);  // npos reaches the end
    EXPECT_EQ(s.SubstrToIndex(2, npos).Str(), "txt");
}

// Split breaks at any single delimiter from the set, keeps empty tokens at both ends and between
// adjacent delimiters, gives one empty token for empty text, and stops at an invalid byte; a
// broken text yields no tokens at all.
TEST(Extract, Split) {
    struct Row {
        std::string text;
        std::vector<std::string> tokens;
    };
    const Row table[] = {
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a", ""}},
        {"", {""}},
        {",", {"", ""}},
        {"a;b,c", {"a", "b", "c"}},
        {kEAcute + "," + kEAcute, {kEAcute, kEAcute}},
        {kInvalid, {"ab"}},
    };
    for (const auto& r : table) {
        std::vector<ztUtf8String> got = Raw(r.text).Split(",;");
        std::vector<std::string> bytes;
        for (const auto& t : got)
            bytes.push_back(t.Str());
        EXPECT_EQ(bytes, r.tokens) << r.text;
    }
    EXPECT_TRUE(Raw(kBroken).Split(",").empty());

    // A multi-byte delimiter given as a set, and joined back.
    std::set<ztUtf8Char> delims = {ztUtf8Char(L'\u00E9')};
    std::vector<ztUtf8String> parts = ztUtf8String("x" + kEAcute + "y").Split(delims);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(ztUtf8String::Join(parts, ztUtf8Char(L'\u00E9')).Str(), "x" + kEAcute + "y");
    EXPECT_EQ(ztUtf8String::Join({}, ztUtf8Char(',')).Str(), "");
    EXPECT_EQ(ztUtf8String::Join({"a", "", "b"}, ztUtf8Char(',')).Str(), "a,,b");
}

// ---------------------------------------------------------------------------------------------
// Editing

TEST(Edit, CharacterIndexedEdits) {
    // RemoveAt, InsertAt and ReplaceAt take character indexes and return false out of range;
    // InsertAt also accepts Length or npos to append, so in a 7-character text 8 is refused.
    ztUtf8String s(kEText);
    EXPECT_TRUE(s.RemoveAt(0));
    EXPECT_EQ(s.Str(), ".txt");
    EXPECT_FALSE(s.RemoveAt(4));
    EXPECT_TRUE(s.InsertAt(0, ztUtf8Char(L'\u00E9')));
    EXPECT_EQ(s.Str(), kEText);
    EXPECT_TRUE(s.InsertAt(5, '!'));
    EXPECT_TRUE(s.InsertAt(npos, '?'));
    EXPECT_EQ(s.Str(), kEText + "!?");
    EXPECT_FALSE(s.InsertAt(8, 'x'));
    EXPECT_TRUE(s.ReplaceAt(1, ztUtf8Char(U'\U0001F600')));
    EXPECT_EQ(s.Str(), kEAcute + kGrin + "txt!?");
    EXPECT_FALSE(s.ReplaceAt(7, 'x'));

    // A broken text refuses edits even at index 0 and keeps its bytes unchanged.
    ztUtf8String broken(kBroken);
    EXPECT_FALSE(broken.RemoveAt(0));
    EXPECT_FALSE(broken.ReplaceAt(0, 'x'));
    EXPECT_EQ(broken.Str(), kBroken);
}

TEST(Edit, RemoveAndReplaceCharacters) {
    // Replace and Remove act on every occurrence of a character; an empty ztUtf8Char changes
    // nothing, and with an invalid byte only the view before it is rewritten.
    ztUtf8String s("a" + kEAcute + "b" + kEAcute);
    s.Replace(ztUtf8Char(L'\u00E9'), 'e');
    EXPECT_EQ(s.Str(), "aebe");
    s.Replace('e', 'e');
    EXPECT_EQ(s.Str(), "aebe");
    s.Replace(ztUtf8Char(), 'x');  // an empty character changes nothing
    EXPECT_EQ(s.Str(), "aebe");
    s.Remove('e');
    EXPECT_EQ(s.Str(), "ab");
    ztUtf8String withTail(kInvalid);
    withTail.Replace('a', 'z');
    EXPECT_EQ(withTail.Str(), "zb\x80" "cd");  // bytes past the character view stay
}

TEST(Edit, ReplaceStringTable) {
    struct Row {
        std::string text, from, to, expected;
        bool found;
    };
    // ReplaceString returns whether anything was replaced and resumes after each inserted text, so
    // aaa with a to aa gives six a's instead of looping; matches must align with characters, so
    // the byte pair inside two é's stays.
    const Row table[] = {
        {"a.b.c", ".", "::", "a::b::c", true},
        {"aaa", "a", "aa", "aaaaaa", true},  // inserted text is never rescanned
        {"abab", "ab", "", "", true},
        {"abc", "x", "y", "abc", false},
        {"abc", "", "y", "abc", false},       // an empty needle changes nothing
        {kEText, kEAcute, "e", "e.txt", true},
        {"x" + kEAcute + "x", "x", kGrin, kGrin + kEAcute + kGrin, true},
        {"\xC3\xA9\xC3\xA9", "\xA9\xC3", "-", "\xC3\xA9\xC3\xA9", false},
    };
    for (const auto& r : table) {
        ztUtf8String s(r.text);
        EXPECT_EQ(s.ReplaceString(r.from, r.to), r.found) << r.text;
        EXPECT_EQ(s.Str(), r.expected) << r.text;
    }
}

// Trims remove runs of the given character from the ends of the character view: a broken text is
// cleared, and bytes from an invalid lead byte or a zero onward are kept, so a right trim never
// reaches spaces after them.
TEST(Edit, Trims) {
    struct Row {
        std::string text;
        std::string left, right, both;
    };
    const Row table[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
        {kBroken, "", "", ""},  // a broken string is cleared
        // Bytes past the character view are kept: an invalid lead byte first, or in the middle.
        {"\xFF a ", "\xFF a ", "\xFF a ", "\xFF a "},
        {"  \x80", "\x80", "  \x80", "\x80"},
        {"a  \xFF  ", "a  \xFF  ", "a  \xFF  ", "a  \xFF  "},
        {std::string(" a \0 ", 5), std::string("a \0 ", 4), std::string(" a \0 ", 5), std::string("a \0 ", 4)},
        {" " + kEAcute + " ", kEAcute + " ", " " + kEAcute, kEAcute},
    };
    for (const auto& r : table) {
        ztUtf8String l(r.text), rt(r.text), b(r.text);
        EXPECT_EQ(l.TrimLeft(' ').Str(), r.left) << r.text;
        EXPECT_EQ(rt.TrimRight(' ').Str(), r.right) << r.text;
        EXPECT_EQ(b.Trim(' ').Str(), r.both) << r.text;
    }
    ztUtf8String e(kEAcute + kEAcute + "x");
    EXPECT_EQ(e.TrimLeft(ztUtf8Char(L'\u00E9')).Str(), "x");
}

// From the table, the order is tab, line feed, carriage return, then space, each run trimmed once:
// space, CR, LF, tab empties only because it ends in exactly that order read backwards.
TEST(Edit, TrimRightAllHasAFixedOrder) {
    const std::pair<std::string, std::string> table[] = {
        {"x \n", "x"},          // the line feed goes before the space is looked at
        {"x\n ", "x\n"},        // the space is last in order, so the line feed stays
        {"x\t\n\r ", "x\t\n\r"},
        {"x \t", "x"},
        {"x\r\n", "x"},
        {" \r\n\t", ""},       // exactly the fixed order, one after the other
        {"x  \n\n", "x"},       // each trim takes the whole run
    };
    for (const auto& row : table) {
        ztUtf8String s(row.first);
        EXPECT_EQ(s.TrimRightAll().Str(), row.second);
    }
}

// The const case forms return a changed copy and the non-const forms change the string itself;
// when the mapping refuses invalid text, the original bytes stay.
TEST(Edit, CaseAndFilter) {
    ztUtf8String s("\xC3\x89" "cole");  // École
    const ztUtf8String& cs = s;
    EXPECT_EQ(cs.ToLowerCase().Str(), kEAcute + "cole");
    EXPECT_EQ(s.Str(), "\xC3\x89" "cole");  // the const form leaves it
    s.ToUpperCase();
    EXPECT_EQ(s.Str(), "\xC3\x89" "COLE");
    s.ToLowerCase();
    EXPECT_EQ(s.Str(), kEAcute + "cole");

    ztUtf8String invalid("AB\xFF");
    invalid.ToLowerCase();
    EXPECT_EQ(invalid.Str(), "AB\xFF");  // refused by the case mapping, but not lost
    EXPECT_EQ(static_cast<const ztUtf8String&>(invalid).ToUpperCase().Str(), "AB\xFF");

    // The filter drops the tab, the DEL byte and the non-ASCII character here, keeping abc.
    ztUtf8String f("a\tb" + kEAcute + "c\x7F");
    f.FilterNonPrintableChars();
    EXPECT_EQ(f.Str(), "abc");
}

// ---------------------------------------------------------------------------------------------
// Comparison

TEST(Compare, BytesAndOrder) {
    // Equality compares all stored bytes, sizes included, and accepts UTF-8, wide and UTF-16
    // operands.
    ztUtf8String s(kEText);
    EXPECT_TRUE(s == kEText);
    EXPECT_TRUE(kEText == s);
    EXPECT_TRUE(kEText.c_str() == s);
    EXPECT_FALSE("x" == s);
    EXPECT_TRUE(s != "x");
    EXPECT_TRUE(s == L"\u00E9.txt");
    EXPECT_TRUE(s.IsEqual(u"\u00E9.txt"));
    EXPECT_FALSE(Raw(std::string("a\0", 2)) == "a");  // sizes differ
    // Unsigned byte order: é (C3) sorts after z; a prefix sorts first.
    EXPECT_TRUE(ztUtf8String(kEAcute) > "z");
    EXPECT_TRUE(ztUtf8String("z") < kEAcute);
    EXPECT_TRUE(ztUtf8String("ab") < "abc");
    EXPECT_TRUE(ztUtf8String("b") > 'a');
    EXPECT_FALSE(ztUtf8String("a") < 'a');
}

TEST(Compare, NoCase) {
    // The no-case comparison matches the two-byte capital with é, not only ASCII letters.
    EXPECT_TRUE(ztUtf8String("\xC3\x89" "COLE").IsEqualNoCase(kEAcute + "cole"));
    EXPECT_TRUE(ztUtf8String("ABC").IsEqualNoCase(L"abc"));
    EXPECT_FALSE(ztUtf8String("abc").IsEqualNoCase("abd"));
    // Case mapping refuses invalid text; that must not make different texts equal.
    EXPECT_FALSE(ztUtf8String("a\xFF").IsEqualNoCase("b\xFF"));
    EXPECT_TRUE(ztUtf8String("a\xFF").IsEqualNoCase("a\xFF"));
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(Numbers, IsInt) {
    // IsInt accepts an optional minus and one or more digits of any length, and rejects a plus,
    // spaces, a decimal point, and any byte past the character view, zero included.
    const std::pair<std::string, bool> table[] = {
        {"-42", true},  {"007", true},  {"0", true},   {"123456789012345678901234567890", true},
        {"-", false},   {"+1", false},  {" 1", false}, {"1.0", false},
        {"", false},    {"1a", false},  {"--1", false}, {kBroken, false},
        {"12\x80", false}, {std::string("1\0" "2", 3), false},
    };
    for (const auto& row : table) {
        ztUtf8String s = Raw(row.first);
        EXPECT_EQ(s.IsInt(), row.second) << row.first;
    }
}

// ToInt skips leading spaces and a plus, returns false on trailing characters but still stores the
// number read so far, stores 0 when nothing parses, and clamps overflow to LONG_MAX while
// returning true.
TEST(Numbers, ToInt) {
    struct Row {
        const char* text;
        bool ok;
        long value;
    };
    const Row table[] = {
        {"12", true, 12},   {" 12", true, 12},  {"+12", true, 12}, {"-7", true, -7},
        {"12a", false, 12}, {"", false, 0},     {"x", false, 0},   {"99999999999999999999", true, LONG_MAX},
    };
    for (const auto& r : table) {
        long out = -1;
        EXPECT_EQ(ztUtf8String(r.text).ToInt(out), r.ok) << r.text;
        EXPECT_EQ(out, r.value) << r.text;
    }
}

TEST(Numbers, ToDouble) {
    struct Row {
        const char* text;
        bool ok;
    };
    // Trailing characters and empty text fail; the -2e3 row is also read back below as -2000.
    const Row table[] = {{"1.5", true},  {"-2e3", true}, {"1e400", false}, {"inf", false},
                         {"-inf", true}, {"-1e400", true}, {"1.5x", false}, {"", false}};
    for (const auto& r : table) {
        double out = 0;
        EXPECT_EQ(ztUtf8String(r.text).ToDouble(out), r.ok) << r.text;
    }
    double v = 0;
    ASSERT_TRUE(ztUtf8String("-2e3").ToDouble(v));
    EXPECT_EQ(v, -2000.0);
}

TEST(Numbers, DoubleToString) {
    EXPECT_EQ(ztUtf8String::DoubleToString(1.5, 3).Str(), "1.500");
    // With 0 decimals no point is printed.
    EXPECT_EQ(ztUtf8String::DoubleToString(2.0, 0).Str(), "2");
    EXPECT_EQ(ztUtf8String::DoubleToString(-0.125, 2).Str(), "-0.12");  // round half to even
    EXPECT_EQ(ztUtf8String::DoubleToString(1234567.0, 1).Str(), "1234567.0");
}

// ---------------------------------------------------------------------------------------------
// Validation

TEST(Validation, VerifyTable) {
    // Verify returns a pointer to the first byte of the first malformed sequence, or null when all
    // is well formed; unlike the lead-byte walk it refuses overlong forms, surrogates, values
    // above the maximum, bad continuations and FFFF and FFFE, while FFFD passes.
    struct Row {
        const char* name;
        std::string bytes;
        size_t faultAt;  // npos: well-formed
    };
    const Row table[] = {
        {"ascii", "abc", npos},
        {"twoByte", kEAcute, npos},
        {"grin", kGrin, npos},
        {"maxCodePoint", "\xF4\x8F\xBF\xBF", npos},
        {"U+FFFD", "\xEF\xBF\xBD", npos},
        {"surrogate", "a\xED\xA0\x80", 1},
        {"overlongC0", "\xC0\xAF", 0},
        {"overlongC1", "\xC1\xBF", 0},
        {"overlongE0", "\xE0\x80\x80", 0},
        {"overlongF0", "\xF0\x80\x80\x80", 0},
        {"U+FFFF", "\xEF\xBF\xBF", 0},
        {"U+FFFE", "x\xEF\xBF\xBE", 1},
        {"aboveMax", "\xF4\x90\x80\x80", 0},
        {"leadF5", "\xF5\x80\x80\x80", 0},
        {"loneContinuation", "ab\x80", 2},
        {"cutByZero", "a\xC3", 1},
        {"cutThree", "\xE2\x82", 0},
        {"badContinuation", "\xC3" "A", 0},
    };
    for (const auto& r : table) {
        const char* p = r.bytes.c_str();
        const char* fault = ztUtf8String::Verify(p);
        if (r.faultAt == npos) {
            EXPECT_EQ(fault, nullptr) << r.name;
            EXPECT_TRUE(ztUtf8String::Valid(r.bytes)) << r.name;
        } else {
            EXPECT_EQ(fault, p + r.faultAt) << r.name;
            EXPECT_FALSE(ztUtf8String::Valid(p)) << r.name;
        }
    }
    EXPECT_EQ(ztUtf8String::Verify(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// ztUtf8Char

TEST(Utf8Char, ConstructionAndComparison) {
    // A narrow char goes through the code page, so E9 is not é; UTF-16 and wide values are taken
    // as code points and a surrogate gives an empty character; equal characters collapse in the
    // set, so ordering is strict.
    EXPECT_EQ(ztUtf8Char('A').Bytes(), std::vector<char>{0x41});
    EXPECT_TRUE(ztUtf8Char('\0').Empty());
    EXPECT_EQ(ztUtf8Char('\xE9').Str(), "\xD0\xB9");  // ANSI, not Latin-1
    EXPECT_EQ(ztUtf8Char(L'\u20AC').Str(), "\xE2\x82\xAC");
    EXPECT_EQ(ztUtf8Char(U'\U0001F600').Str(), kGrin);
    EXPECT_EQ(ztUtf8Char(u'\u00E9').Str(), kEAcute);
    EXPECT_TRUE(ztUtf8Char(static_cast<char16_t>(0xD800)).Empty());
    EXPECT_TRUE(ztUtf8Char(static_cast<wchar_t>(0xDFFF)).Empty());
    EXPECT_TRUE(ztUtf8Char('7').IsDigit());
    EXPECT_FALSE(ztUtf8Char('a').IsDigit());
    EXPECT_FALSE(ztUtf8Char().IsDigit());
    EXPECT_TRUE(ztUtf8Char(L'\u00E9') == u'\u00E9');
    EXPECT_TRUE(ztUtf8Char(L'\u00E9') == U'\u00E9');
    EXPECT_TRUE(ztUtf8Char('a') != L'b');
    ztUtf8Char c('a');
    // AppendString lets one ztUtf8Char hold several characters.
    c.AppendString("bc");
    EXPECT_EQ(c.Str(), "abc");
    std::set<ztUtf8Char> set = {ztUtf8Char('b'), ztUtf8Char('a'), ztUtf8Char('a')};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
