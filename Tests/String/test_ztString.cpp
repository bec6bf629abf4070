/*
 * Checks the string helpers by their exact results: conversions between the ANSI code page, UTF-8,
 * UTF-16 and wide strings, the encoding-name conversion underneath them, case mapping, fixed-size
 * copies, Base64, formatted logging to standard output, path escaping and home-folder expansion.
 * Most tests walk a table of rows and compare whole byte strings, so a change in a cut point, a
 * padding rule or failure handling shows up as a mismatch. Failed conversions are expected to give
 * an empty result rather than a partly converted one. The logging tests capture standard output
 * and check the printed lines alongside the returned text.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "String/ztString.h"

using namespace ztString;

namespace {

// Byte forms reused by several tests, a two-byte and a four-byte UTF-8 character, so byte counts
// and character counts differ.
const std::string kEAcute = "\xC3\xA9";
const std::string kGrin = "\xF0\x9F\x98\x80";

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(Convert, Ansi) {
    EXPECT_EQ(AnsiToUtf8("\xE9"), "\xD0\xB9");  // the Cyrillic letter of the code page
    EXPECT_EQ(AnsiToUtf16("\xE9"), u"\u0439");
    EXPECT_EQ(AnsiToUtf8("a\x88"), "a\xE2\x82\xAC");  // the euro sign
    // Empty and null input both give an empty string, with nothing else to signal the difference.
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(AnsiToUtf8(nullptr), "");
    EXPECT_EQ(AnsiToUtf8("\x98"), "");  // unassigned position
    EXPECT_EQ(Utf8ToAnsi("\xD0\x9F\xD1\x80\xD0\xB8"), "\xCF\xF0\xE8");  // При
    // A character the code page lacks spoils the whole text, not just that character.
    EXPECT_EQ(Utf8ToAnsi(("abc" + kEAcute + "def").c_str()), "");
    // The all-or-nothing rule holds from UTF-16 too: one character the code page lacks empties the
    // result.
    EXPECT_EQ(Utf16ToAnsi(u"ab\u00E9"), "");
    EXPECT_EQ(Utf16ToAnsi(u"\u0439"), "\xE9");
    EXPECT_EQ(ztUtf8String("\xD0\xB9").ToAnsi(), "\xE9");
}

// Any malformed UTF-8 (a stray continuation byte, a character cut at the end, an encoded
// surrogate) empties the whole conversion instead of stopping at the bad byte.
TEST(Convert, Utf8Utf16) {
    EXPECT_EQ(Utf8ToUtf16(""), u"");
    EXPECT_EQ(Utf8ToUtf16(nullptr), u"");
    EXPECT_EQ(Utf8ToUtf16(("a" + kEAcute + kGrin).c_str()), u"a\u00E9\U0001F600");
    EXPECT_EQ(Utf8ToUtf16("ab\x80"), u"");          // invalid byte
    EXPECT_EQ(Utf8ToUtf16("ab\xC3"), u"");          // cut character
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"");    // encoded surrogate
    EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\U0001F600"), "a" + kEAcute + kGrin);
    // A lone low surrogate after 'a' is refused the same way on the way back to UTF-8.
    const char16_t lone[] = {u'a', 0xDC00, 0};
    EXPECT_EQ(Utf16ToUtf8(lone), "");
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
}

// Wide strings hold one element per code point here, so the four-byte character becomes a single
// wchar_t.
TEST(Convert, Utf32) {
    EXPECT_EQ(Utf8ToUtf32(kGrin.c_str()), std::wstring(1, static_cast<wchar_t>(0x1F600)));
    EXPECT_EQ(Utf8ToWstring(("x" + kEAcute).c_str()), L"x\u00E9");
    EXPECT_EQ(Utf8ToUtf32("\xFF"), L"");
    EXPECT_EQ(Utf32ToUtf8(L"a\u00E9\U0001F600"), "a" + kEAcute + kGrin);
    EXPECT_EQ(WstringToUtf8(std::wstring(L"\U0010FFFF")), "\xF4\x8F\xBF\xBF");
    // Each row starts with an element that is no valid code point (a high or low surrogate, a
    // value above the Unicode range, or -1), and any of them empties the result.
    const wchar_t bad[][3] = {{L'a', 0xD800, 0}, {0xDFFF, L'a', 0}, {0x110000, 0, 0}, {-1, 0, 0}};
    for (const auto& s : bad)
        EXPECT_EQ(Utf32ToUtf8(s), "") << std::hex << static_cast<unsigned>(s[0]);
    EXPECT_EQ(Utf32ToUtf8(static_cast<const wchar_t*>(nullptr)), "");

    EXPECT_EQ(WstringToUtf16(L"\U0001F600"), u"\U0001F600");
    EXPECT_EQ(Utf16ToWstring(u"\U0001F600x"), std::wstring(L"\U0001F600x"));
    EXPECT_EQ(Utf16ToWstring(std::u16string(u"ab")), L"ab");
    // A high surrogate followed by a letter instead of its low pair fails the wide conversion.
    const char16_t highThenA[] = {0xD83D, u'a', 0};
    EXPECT_EQ(Utf16ToWstring(highThenA), L"");
}

// The counted forms always return exactly n units: the plain form truncates with no terminator
// (abcdef to abcd), the z form keeps n-1 units and a zero (abc, 0), and both pad a shorter source
// with zeros.
TEST(Convert, WstringToFixedUnits) {
    const std::wstring six = L"abcdef";
    std::vector<char16_t> plain = WstringToUtf16(six, 4);
    EXPECT_EQ(plain, (std::vector<char16_t>{u'a', u'b', u'c', u'd'}));  // no terminator
    std::vector<char16_t> z = WstringToUtf16z(six, 4);
    EXPECT_EQ(z, (std::vector<char16_t>{u'a', u'b', u'c', 0}));
    EXPECT_EQ(WstringToUtf16(L"ab", 4), (std::vector<char16_t>{u'a', u'b', 0, 0}));
    EXPECT_EQ(WstringToUtf16z(L"ab", 4), (std::vector<char16_t>{u'a', u'b', 0, 0}));
    // With n of zero the z form returns an empty vector, not a lone terminator.
    EXPECT_TRUE(WstringToUtf16z(L"ab", 0).empty());
}

// The length is only an upper bound: conversion stops at the first zero unit of the source
// encoding, so a, zero, b with length 3 gives just a.
TEST(Convert, CentralConversion) {
    const char withZero[] = {'a', 0, 'b'};
    EXPECT_EQ(macEncodeString<std::string>(withZero, 3, "UTF-8", "UTF-8"), "a");  // cut at zero
    EXPECT_EQ(macEncodeString<std::u16string>(withZero, 3, "UTF-8", "UTF-16LE"), u"a");
    EXPECT_EQ(macEncodeString<std::string>("abc", 0, "UTF-8", "UTF-8"), "");
    // An unknown encoding name gives empty rather than an error.
    EXPECT_EQ(macEncodeString<std::string>("abc", 3, "NO-SUCH-CODE", "UTF-8"), "");
    // UTF-16LE read as bytes ends at the first zero byte.
    EXPECT_EQ(macEncodeString<std::string>("abc", 3, "UTF-8", "UTF-16LE"), "a");
}

// Case mapping uses full mappings that may lengthen the text (the sharp s row becomes SS) and,
// like the conversions, empties on malformed input.
TEST(Convert, CaseMapping) {
    struct Row {
        std::string in, lower, upper;
    };
    const Row table[] = {
        {"Abc", "abc", "ABC"},
        {"\xC3\xA9\xC3\xA0\xC3\xBC", "\xC3\xA9\xC3\xA0\xC3\xBC", "\xC3\x89\xC3\x80\xC3\x9C"},  // éàü
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},                                    // full mapping: ß
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},  // İ lower-cases to i + dot above in the root locale
        {"\xD0\x9F\xD1\x80", "\xD0\xBF\xD1\x80", "\xD0\x9F\xD0\xA0"},
        {"", "", ""},
        {"a\xFF", "", ""},           // invalid input
        {"\xED\xA0\x80", "", ""},    // encoded surrogate
    };
    for (const auto& r : table) {
        EXPECT_EQ(Utf8ToLower(r.in.c_str()), r.lower) << r.in;
        EXPECT_EQ(Utf8ToUpper(r.in.c_str()), r.upper) << r.in;
    }
    // The upper-case form can be longer than the text in bytes and in UTF-16 units.
    const char* accented = "\xC5\x89\xC3\x9F";  // ŉ ß: each becomes two characters
    // Four UTF-8 bytes in give five bytes out, while the input is only two UTF-16 units, so no
    // buffer sized from the input can hold the result.
    std::string up = Utf8ToUpper(accented);
    EXPECT_EQ(up, "\xCA\xBCNSS");
    EXPECT_GT(up.size(), Utf8ToUtf16(accented).size());
    EXPECT_EQ(Utf8ToUpper(nullptr), "");
}

// ---------------------------------------------------------------------------------------------
// 16-bit strings and fixed-size arrays

TEST(Fixed, W16Helpers) {
    EXPECT_EQ(w16_strlen(u"abc"), 3u);
    EXPECT_EQ(w16_strlen(u""), 0u);
    // Filled with '#' so any unit a copy leaves unwritten stays visible.
    char16_t dst[6];
    std::fill(std::begin(dst), std::end(dst), u'#');
    // w16_strcpy returns dst and writes the terminator but nothing past it: unit 3 stays '#'.
    EXPECT_EQ(w16_strcpy(dst, u"ab"), dst);
    EXPECT_EQ(std::u16string(dst, 4), std::u16string(u"ab\0#", 4));

    struct Row {
        const char16_t* src;
        size_t n;
        std::u16string plain, z;  // the first n units of each result, then '#' untouched
    };
    const Row table[] = {
        {u"ab", 4, std::u16string(u"ab\0\0", 4), std::u16string(u"ab\0\0", 4)},
        {u"abcdef", 4, u"abcd", std::u16string(u"abc\0", 4)},
        {u"abcd", 4, u"abcd", std::u16string(u"abc\0", 4)},
        {u"abc", 0, u"", u""},
    };
    // w16_strncpy pads with zeros and leaves no terminator when the source has n units or more;
    // w16_strncpyz always puts a zero at n-1; neither touches dst[n], and n of zero writes
    // nothing.
    for (const auto& r : table) {
        std::fill(std::begin(dst), std::end(dst), u'#');
        w16_strncpy(dst, r.src, r.n);
        EXPECT_EQ(std::u16string(dst, r.n), r.plain);
        EXPECT_EQ(dst[r.n], u'#');  // never writes past n
        std::fill(std::begin(dst), std::end(dst), u'#');
        w16_strncpyz(dst, r.src, r.n);
        EXPECT_EQ(std::u16string(dst, r.n), r.z);
        EXPECT_EQ(dst[r.n], u'#');
    }
}

// CharCopyChar copies at most dstLen-1 bytes and zero-fills the rest up to dstLen: ten digits into
// 4 give 012 and a zero, with byte 4 untouched.
TEST(Fixed, CharCopies) {
    char dst[12];
    std::memset(dst, '#', sizeof dst);
    CharCopyChar("0123456789", 10, dst, 4);
    EXPECT_EQ(std::string(dst, 5), std::string("012\0#", 5));

    std::memset(dst, '#', sizeof dst);
    CharCopyChar("ab", 2, dst, 6);
    EXPECT_EQ(std::string(dst, 7), std::string("ab\0\0\0\0#", 7));

    std::memset(dst, '#', sizeof dst);
    CharCopyChar("ab", 2, dst, 0);
    EXPECT_EQ(dst[0], '#');

    std::memset(dst, '#', sizeof dst);
    // ztStringCopyChar keeps the same rule: xyz into 3 bytes keeps xy and a zero.
    ztStringCopyChar(ztUtf8String("xyz"), dst, 3);
    EXPECT_EQ(std::string(dst, 4), std::string("xy\0#", 4));

    std::memset(dst, '#', sizeof dst);
    // CharNull zeros exactly the count given.
    CharNull(dst, 3);
    EXPECT_EQ(std::string(dst, 4), std::string("\0\0\0#", 4));

    struct Row {
        const char* src;
        size_t dstLen;
        size_t ret;
        std::string written;  // dstLen bytes after the call ('#' is untouched)
    };
    // CopyStrCharToCharArray returns the full source length however much fits: hello into 4 bytes
    // writes hel and a zero yet returns 5, and only one zero follows the text, with no padding as
    // in CharCopyChar.
    const Row table[] = {
        {"hello", 8, 5, std::string("hello\0##", 8)},
        {"hello", 4, 3, std::string("hel\0", 4)},
        {"hello", 1, 5, std::string("\0", 1)},
        {"", 4, 0, std::string("\0###", 4)},
        {"hello", 0, 5, ""},
    };
    for (const auto& r : table) {
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(CopyStrCharToCharArray(r.src, dst, r.dstLen), r.ret) << r.src << " " << r.dstLen;
        EXPECT_EQ(std::string(dst, r.dstLen), r.written) << r.src << " " << r.dstLen;
        EXPECT_EQ(dst[r.dstLen], '#');
    }
}

// The unsigned short units are read as UTF-16, so the surrogate pair joins into the one four-byte
// character.
TEST(Fixed, UShortText) {
    const unsigned short text[] = {0x00E9, '.', 't', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(UTF16UShorttoZtString(text).Str(), kEAcute + ".t" + kGrin);
    EXPECT_EQ(UTF16UShorttoZtString(nullptr).Str(), "");
}

// ---------------------------------------------------------------------------------------------
// Base64

TEST(Base64, KnownFigures) {
    char out[32];
    // Base64encode_len counts the terminating zero: 3 bytes give 4 characters plus 1, and
    // Base64encode returns that same figure.
    EXPECT_EQ(Base64encode_len(3), 5);
    EXPECT_EQ(Base64encode(out, "abc", 3), 5);
    EXPECT_STREQ(out, "YWJj");
    // Base64decode_len gives a buffer size, 4 here for 3 decoded bytes, so the zero written after
    // the bytes fits.
    EXPECT_EQ(Base64decode_len("YWJj"), 4);
    EXPECT_EQ(Base64decode(out, "YWJj"), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(Base64decode(out, "YQ=="), 1);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(Base64decode(out, "YWI="), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(Base64decode(out, "YW\nJj"), 1);  // a line break ends the input
    EXPECT_EQ(Base64decode(out, ""), 0);

    // Each encoded buffer is sized exactly from Base64encode_len and each decoded one from
    // Base64decode_len, which must exceed the decoded count for the trailing zero; the last row
    // holds a zero byte, so decoding must not stop at it.
    const std::pair<std::string, std::string> table[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\0", 3), "//4A"}};
    for (const auto& row : table) {
        int len = static_cast<int>(row.first.size());
        std::vector<char> enc(static_cast<size_t>(Base64encode_len(len)), '#');
        EXPECT_EQ(Base64encode(enc.data(), row.first.data(), len), Base64encode_len(len));
        EXPECT_EQ(std::string(enc.data()), row.second);

        std::vector<char> dec(static_cast<size_t>(Base64decode_len(row.second.c_str())), '#');
        int n = Base64decode(dec.data(), row.second.c_str());
        ASSERT_LT(n, static_cast<int>(dec.size()));
        EXPECT_EQ(std::string(dec.data(), static_cast<size_t>(n)), row.first);
        EXPECT_EQ(dec[static_cast<size_t>(n)], '\0');
    }
}

// ---------------------------------------------------------------------------------------------
// Formatting and output

TEST(Output, VariadicFormatting) {
    // The format string is wide and the output UTF-8, capped at 1023 bytes, so 2000 a's come back
    // as 1023.
    EXPECT_EQ(VariadicToZtString(L"%d-%s-%.2f", 42, "x", 1.5).Str(), "42-x-1.50");
    EXPECT_EQ(VariadicToZtString(L"\u00E9 %i", 3).Str(), kEAcute + " 3");
    std::string big(2000, 'a');
    EXPECT_EQ(VariadicToZtString(L"%s", big.c_str()).Size(), 1023u);
    // A cut never leaves half a character behind.
    std::string accents;
    // 600 two-byte characters make 1200 bytes, far past the cap.
    for (int i = 0; i < 600; ++i)
        accents += kEAcute;
    // At an odd offset the 1023 bytes end on a whole character; at an even one the last lead byte
    // would stand alone and must go.
    ztUtf8String odd = VariadicToZtString(L"x%s", accents.c_str());
    // With the leading x, bytes 1 to 1022 hold 511 whole characters, so all 1023 bytes stay.
    EXPECT_EQ(odd.Size(), 1023u);
    EXPECT_TRUE(ztUtf8String::Valid(odd.Str()));
    ztUtf8String even = VariadicToZtString(L"%s", accents.c_str());
    // Without it, byte 1023 would be a lone lead byte; dropping it leaves 1022 bytes and 511
    // characters.
    EXPECT_EQ(even.Size(), 1022u);
    EXPECT_TRUE(ztUtf8String::Valid(even.Str()));
    EXPECT_EQ(even.Length(), 511u);
    // Exactly 1023 bytes are kept whole.
    EXPECT_EQ(VariadicToZtString(L"%s", std::string(1023, 'a').c_str()).Size(), 1023u);
    // In this run OutputLogIfDevMode prints nothing and returns empty.
    EXPECT_EQ(OutputLogIfDevMode(L"%d", 1).Str(), "");
}

// OutputLog returns the formatted text and prints it to standard output followed by one newline
// per call.
TEST(Output, OutputLogWritesOneLine) {
    testing::internal::CaptureStdout();
    ztUtf8String a = OutputLog(L"AEGP_GetLayerID() failed. Error %i", 7);
    ztUtf8String b = OutputLog(ztUtf8String("second"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.Str(), "AEGP_GetLayerID() failed. Error 7");
    EXPECT_EQ(b.Str(), "second");
    EXPECT_EQ(out, "AEGP_GetLayerID() failed. Error 7\nsecond\n");
}

// Four threads print 200 lines each at once; every captured line must parse back whole with all 48
// dots and the total must be 800, so no line was split or merged with another.
TEST(Output, ConcurrentLinesNeverInterleave) {
    const int threads = 4, lines = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                OutputLog(L"render %d line %d %s", t, i, "................................................");
        });
    for (auto& th : pool)
        th.join();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        // 64 bytes against a scan width of 63 leaves room for the terminator.
        char dots[64] = {0};
        ASSERT_EQ(std::sscanf(line.c_str(), "render %d line %d %63s", &t, &i, dots), 3) << line;
        EXPECT_EQ(std::strlen(dots), 48u) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

// ---------------------------------------------------------------------------------------------
// Escaping and the home folder

TEST(Escape, Spaces) {
    // Escaping puts a backslash before each space in these inputs and changes nothing else.
    ztUtf8String out;
    EscapeCLArgumentString(ztUtf8String("/Users/me/My Files/a b.txt"), out);
    EXPECT_EQ(out.Str(), "/Users/me/My\\ Files/a\\ b.txt");
    ztUtf8String same("x y");
    EscapePathString(same, same, false);  // in and out may be one object
    EXPECT_EQ(same.Str(), "x\\ y");
    EscapePathString(ztUtf8String("nospace"), out, true);
    EXPECT_EQ(out.Str(), "nospace");
}

// The expected home comes from the password database. Only a leading tilde, alone or before a
// slash, is expanded, and the return value is true exactly when the text changed.
TEST(Escape, ExpandHomeDirectory) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    const std::pair<std::string, std::string> table[] = {
        {"~/Library/Logs", home + "/Library/Logs"},
        {"~", home},
        {"/tmp/~x", "/tmp/~x"},
        {"", ""},
        {"a~", "a~"},
    };
    for (const auto& row : table) {
        ztUtf8String p(row.first);
        EXPECT_EQ(ExpandHomeDirectory(p), row.first != row.second);
        EXPECT_EQ(p.Str(), row.second);
    }
}

}  // namespace
