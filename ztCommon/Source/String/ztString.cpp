/*
 * Converts text between UTF-8, UTF-16LE, 32-bit wide strings and the single-byte code page named
 * by kAnsi, and also handles case mapping, fixed-size buffer copies, Base64, formatted console
 * lines and home-folder expansion. Most code-page conversions funnel into macEncodeString, which
 * runs iconv once and returns an empty string on any failure. UTF-8 and wide text are converted by
 * hand, except that UTF-8 to wide goes through UTF-16 and then recombines surrogate pairs.
 * Functions return an empty result for null or invalid input rather than throwing.
 */
#include "String/ztString.h"

#include <iconv.h>
#include <pwd.h>
#include <unistd.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace ztString {

namespace {

const char* const kUtf8 = "UTF-8";
const char* const kUtf16 = "UTF-16LE";
// The single-byte code page used by every Ansi conversion in both directions, always with UTF-16LE
// as the other side.
const char* const kAnsi = "WINDOWS-1251";

// A converter is opened and closed on every call; nothing is cached between calls.
struct IconvHandle {
    iconv_t cd;
    // iconv_open takes the target first, so the arguments are swapped here relative to this
    // constructor's own order.
    IconvHandle(const char* from, const char* to) : cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (ok())
            iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
};

// Only the std::string and std::u16string specialisations below exist, so macEncodeString works
// with these two result types alone.
template <typename StringT>
StringT ReadUpToZero(const std::vector<char>& buf, size_t bytes);

template <>
std::string ReadUpToZero<std::string>(const std::vector<char>& buf, size_t bytes) {
    // The converted text ends at its first zero byte; anything after it is dropped.
    const char* zero = static_cast<const char*>(std::memchr(buf.data(), 0, bytes));
    return std::string(buf.data(), zero != nullptr ? static_cast<size_t>(zero - buf.data()) : bytes);
}

template <>
std::u16string ReadUpToZero<std::u16string>(const std::vector<char>& buf, size_t bytes) {
    std::u16string r;
    r.reserve(bytes / 2);
    // An odd trailing byte is ignored, since i + 1 < bytes stops before a half unit.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        // UTF-16LE, read byte by byte so the host's byte order does not matter.
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(buf[i]) |
                                           (static_cast<unsigned char>(buf[i + 1]) << 8));
        if (u == 0)
            break;
        r.push_back(u);
    }
    return r;
}

// The UTF-16LE bytes of zero-terminated 16-bit text, for iconv.
std::vector<char> Utf16LeBytes(const char16_t* s) {
    std::vector<char> bytes;
    // A null string gives no bytes, and macEncodeString then returns empty because its length is
    // zero.
    if (s == nullptr)
        return bytes;
    for (; *s != 0; ++s) {
        bytes.push_back(static_cast<char>(*s & 0xFF));
        bytes.push_back(static_cast<char>(*s >> 8));
    }
    return bytes;
}

// Appends code point cp as UTF-8; false for a surrogate or a value past U+10FFFF.
bool AppendUtf8(std::string& out, uint32_t cp) {
    // For example U+00E9 takes the second branch: 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9,
    // giving C3 A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return false;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        return false;
    }
    return true;
}

std::wstring Utf16ToUtf32Units(const std::u16string& u) {
    std::wstring r;
    r.reserve(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        char16_t c = u[i];
        if (c < 0xD800 || c > 0xDFFF) {
            r.push_back(static_cast<wchar_t>(c));
        } else if (c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            r.push_back(static_cast<wchar_t>((c - 0xD800) * 1024 + (u[i + 1] - 0xDC00) + 0x10000));
            ++i;
        } else {
            return std::wstring();  // a lone surrogate spoils the whole text
        }
    }
    return r;
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Full Unicode case mapping with the root locale (no language-specific rules).
std::string MapCase(const char* s, CaseFn fn) {
    // Invalid UTF-8, a null pointer and an empty string all give an empty result before ICU is
    // opened.
    if (s == nullptr || !ztUtf8String::Valid(s))
        return std::string();
    size_t len = std::strlen(s);
    if (len == 0)
        return std::string();
    // Bounds the input so that len * 3 + 4 still fits the int32_t capacity ICU takes.
    if (len > static_cast<size_t>(INT32_MAX / 3))
        return std::string();
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale name selects the root locale.
    std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &err), ucasemap_close);
    if (U_FAILURE(err) || !map)
        return std::string();
    // A full mapping grows a character at most threefold in UTF-8 (for example U+0390 to three
    // characters); a second pass with the exact size covers anything larger.
    std::string out(len * 3 + 4, '\0');
    int32_t n = fn(map.get(), &out[0], static_cast<int32_t>(out.size()), s, static_cast<int32_t>(len), &err);
    // On overflow ICU reports the length it needs in n; one extra byte is allocated and the
    // mapping runs again.
    if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
        err = U_ZERO_ERROR;
        out.assign(static_cast<size_t>(n) + 1, '\0');
        n = fn(map.get(), &out[0], static_cast<int32_t>(out.size()), s, static_cast<int32_t>(len), &err);
    }
    if (U_FAILURE(err) || n < 0)
        return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

// The longest prefix of s, at most max bytes, that does not cut a UTF-8 character.
size_t CutAtCharBoundary(const char* s, size_t len, size_t max) {
    if (len <= max)
        return len;
    size_t cut = max;
    // s[cut] is inside the text because len > max; the loop steps back over continuation bytes.
    // For "ab" followed by E2 82 AC and max 3, s[3] is 0x82, so cut becomes 2 and only "ab" is
    // kept.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

const size_t kFormatBytes = 1024;

std::string FormatV(const wchar_t* format, va_list args) {
    if (format == nullptr)
        return std::string();
    // The format is converted as UTF-8 whatever the process locale is.
    std::string fmt = Utf32ToUtf8(format);
    // The format itself is limited to 1023 bytes, also cut on a character boundary.
    fmt.resize(CutAtCharBoundary(fmt.c_str(), fmt.size(), kFormatBytes - 1));
    // One byte more than is kept: the byte after the cut tells whether the cut splits a character,
    // and it must be the text's own byte, not the terminator.
    char buf[kFormatBytes + 1];
    int n = std::vsnprintf(buf, sizeof buf, fmt.c_str(), args);
    if (n < 0)
        return std::string();
    // n is the length vsnprintf wanted; with n = 2000 only 1024 bytes are held, and the cut then
    // keeps at most 1023.
    size_t held = std::min(static_cast<size_t>(n), kFormatBytes);
    // A cut inside a character would leave a broken string.
    return std::string(buf, CutAtCharBoundary(buf, held, kFormatBytes - 1));
}

// One write of text and line feed, so lines of concurrent renders never interleave.
void WriteLine(const std::string& text) {
    std::string line = text;
    line.push_back('\n');
    // Locking stdout makes the write and flush one unit with respect to other threads using the
    // same stream.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The central conversion

template <typename StringT>
StringT macEncodeString(const char* data, size_t len, const char* from, const char* to) {
    if (data == nullptr || len == 0 || from == nullptr || to == nullptr)
        return StringT();
    IconvHandle conv(from, to);
    if (!conv.ok())
        return StringT();
    // Room for four output bytes per input byte; if that proves too little, iconv fails with a
    // full buffer and the whole result is empty.
    std::vector<char> out(4 * len, 0);
    char* in = const_cast<char*>(data);  // iconv's signature; the input is not written
    size_t inLeft = len;
    char* outPtr = out.data();
    size_t outLeft = out.size();
    // Any error (invalid or incomplete input, an unconvertible character, a full buffer)
    // discards everything: no partial text is ever returned.
    if (iconv(conv.cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
        return StringT();
    // The flush call emits any pending shift sequence the target encoding needs at its end.
    if (iconv(conv.cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return StringT();
    return ReadUpToZero<StringT>(out, out.size() - outLeft);
}

// Explicit instantiations so other files can call macEncodeString with these two result types.
template std::string macEncodeString<std::string>(const char*, size_t, const char*, const char*);
template std::u16string macEncodeString<std::u16string>(const char*, size_t, const char*, const char*);

// ---------------------------------------------------------------------------------------------
// Conversions

std::u16string Utf8ToUtf16(const char* s) {
    if (s == nullptr)
        return std::u16string();
    return macEncodeString<std::u16string>(s, std::strlen(s), kUtf8, kUtf16);
}

std::string Utf16ToUtf8(const char16_t* s) {
    std::vector<char> bytes = Utf16LeBytes(s);
    return macEncodeString<std::string>(bytes.data(), bytes.size(), kUtf16, kUtf8);
}

std::wstring Utf8ToUtf32(const char* s) {
    // Invalid UTF-8 or a lone surrogate makes the whole result empty.
    return Utf16ToUtf32Units(Utf8ToUtf16(s));
}

std::wstring Utf8ToWstring(const char* s) {
    return Utf8ToUtf32(s);
}

std::string Utf32ToUtf8(const wchar_t* s) {
    std::string out;
    if (s == nullptr)
        return out;
    for (; *s != 0; ++s) {
        // Any surrogate or value past U+10FFFF, including a negative wchar_t once cast, empties
        // the whole result.
        if (!AppendUtf8(out, static_cast<uint32_t>(*s)))
            return std::string();
    }
    return out;
}

std::string Utf32ToUtf8(const std::wstring& s) {
    return Utf32ToUtf8(s.c_str());
}

std::string WstringToUtf8(const wchar_t* s) {
    return Utf32ToUtf8(s);
}

std::string WstringToUtf8(const std::wstring& s) {
    return Utf32ToUtf8(s.c_str());
}

std::u16string WstringToUtf16(const wchar_t* s) {
    return Utf8ToUtf16(Utf32ToUtf8(s).c_str());
}

std::u16string WstringToUtf16(const std::wstring& s) {
    return WstringToUtf16(s.c_str());
}

std::vector<char16_t> WstringToUtf16(const wchar_t* s, size_t count) {
    std::u16string u = WstringToUtf16(s);
    // The result always has exactly count units: shorter text is padded with zeros, longer text is
    // cut and then carries no terminator.
    std::vector<char16_t> r(count, 0);
    std::copy_n(u.begin(), std::min(count, u.size()), r.begin());
    return r;
}

std::vector<char16_t> WstringToUtf16(const std::wstring& s, size_t count) {
    return WstringToUtf16(s.c_str(), count);
}

std::vector<char16_t> WstringToUtf16z(const wchar_t* s, size_t count) {
    std::vector<char16_t> r = WstringToUtf16(s, count);
    // Forces a terminator in the last slot: "abc" with count 3 becomes a, b, 0 here instead of a,
    // b, c.
    if (count > 0)
        r[count - 1] = 0;
    return r;
}

std::vector<char16_t> WstringToUtf16z(const std::wstring& s, size_t count) {
    return WstringToUtf16z(s.c_str(), count);
}

std::wstring Utf16ToWstring(const char16_t* s) {
    // Two conversions, UTF-16 to UTF-8 by iconv and then UTF-8 back to UTF-16 and on to wide
    // units, so any invalid unit empties the result.
    return Utf8ToUtf32(Utf16ToUtf8(s).c_str());
}

std::wstring Utf16ToWstring(const std::u16string& s) {
    return Utf16ToWstring(s.c_str());
}

std::string AnsiToUtf8(const char* s) {
    // Goes through UTF-16, since iconv is only ever asked for pairs with UTF-16LE on one side.
    return Utf16ToUtf8(AnsiToUtf16(s).c_str());
}

std::u16string AnsiToUtf16(const char* s) {
    if (s == nullptr)
        return std::u16string();
    return macEncodeString<std::u16string>(s, std::strlen(s), kAnsi, kUtf16);
}

std::string Utf8ToAnsi(const char* s) {
    return Utf16ToAnsi(Utf8ToUtf16(s).c_str());
}

std::string Utf16ToAnsi(const char16_t* s) {
    std::vector<char> bytes = Utf16LeBytes(s);
    return macEncodeString<std::string>(bytes.data(), bytes.size(), kUtf16, kAnsi);
}

std::string Utf8ToLower(const char* s) {
    return MapCase(s, ucasemap_utf8ToLower);
}

std::string Utf8ToUpper(const char* s) {
    return MapCase(s, ucasemap_utf8ToUpper);
}

// ---------------------------------------------------------------------------------------------
// 16-bit strings

size_t w16_strlen(const char16_t* s) {
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0)
            ++n;
    return n;
}

char16_t* w16_strcpy(char16_t* dst, const char16_t* src) {
    size_t i = 0;
    do {
        // The terminator is copied too; dst must have room for src's length plus one.
        dst[i] = src[i];
    } while (src[i++] != 0);
    return dst;
}

char16_t* w16_strncpy(char16_t* dst, const char16_t* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != 0; ++i)
        dst[i] = src[i];
    // As with strncpy, when src has n or more units dst is not terminated; w16_strncpyz below
    // forces the last unit to zero.
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

char16_t* w16_strncpyz(char16_t* dst, const char16_t* src, size_t n) {
    w16_strncpy(dst, src, n);
    if (n != 0)
        dst[n - 1] = 0;
    return dst;
}

// ---------------------------------------------------------------------------------------------
// Fixed-size character arrays

void CharNull(char* buffer, size_t size) {
    if (buffer != nullptr && size != 0)
        std::memset(buffer, 0, size);
}

void CharCopyChar(const char* src, size_t srcLen, char* dst, size_t dstLen) {
    if (dst == nullptr || dstLen == 0)
        return;
    // At most dstLen - 1 bytes are copied and srcLen is trusted as is, so zero bytes inside the
    // source are copied too.
    size_t n = src == nullptr ? 0 : std::min(dstLen - 1, srcLen);
    if (n != 0)
        std::memcpy(dst, src, n);
    // Every byte after the copy is zeroed, so dst is always terminated and holds no stale text.
    std::memset(dst + n, 0, dstLen - n);
}

void ztStringCopyChar(const ztUtf8String& s, char* dst, size_t dstLen) {
    CharCopyChar(s.c_str(), s.Size(), dst, dstLen);
}

// With an empty source or a one-byte destination nothing fits, but the destination is still
// terminated so it never holds stale text.
size_t CopyStrCharToCharArray(const char* src, char* dst, size_t dstLen) {
    size_t len = src == nullptr ? 0 : std::strlen(src);
    if (dst == nullptr || dstLen == 0)
        return len;
    // Here the full source length is returned even though nothing was copied: "hello" into a
    // one-byte buffer returns 5, while into three bytes it copies "he" and returns 2.
    if (len == 0 || dstLen == 1) {
        dst[0] = 0;
        return len;
    }
    size_t n = std::min(len, dstLen - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

ztUtf8String UTF16UShorttoZtString(const unsigned short* s) {
    std::u16string u;
    if (s != nullptr)
        for (; *s != 0; ++s)
            u.push_back(static_cast<char16_t>(*s));
    return ztUtf8String(u);
}

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

// The standard Base64 alphabet; a value from 0 to 63 indexes it directly.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Counts leading alphabet characters, so decoding stops at the first '=', line break or any other
// character.
size_t B64AlphabetRun(const char* src) {
    size_t n = 0;
    if (src != nullptr)
        while (B64Value(src[n]) >= 0)
            ++n;
    return n;
}

}  // namespace

int Base64encode_len(int len) {
    // Four characters per started group of three bytes, plus the terminator: 4 bytes give (6 / 3)
    // * 4 + 1 = 9.
    return ((len + 2) / 3) * 4 + 1;
}

int Base64encode(char* dst, const char* src, int len) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    char* p = dst;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        *p++ = kB64[in[i] >> 2];
        *p++ = kB64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *p++ = kB64[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
        *p++ = kB64[in[i + 2] & 0x3F];
    }
    // One leftover byte yields two characters and two '=', two leftover bytes yield three
    // characters and one '='. The byte 'M' (0x4D) encodes as 19 and 16, that is "TQ==".
    if (i < len) {
        *p++ = kB64[in[i] >> 2];
        if (i + 1 == len) {
            *p++ = kB64[(in[i] & 0x03) << 4];
            *p++ = '=';
        } else {
            *p++ = kB64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
            *p++ = kB64[(in[i + 1] & 0x0F) << 2];
        }
        *p++ = '=';
    }
    *p++ = '\0';
    // The count includes the terminator, so encoding "M" returns 5.
    return static_cast<int>(p - dst);
}

int Base64decode_len(const char* src) {
    size_t n = B64AlphabetRun(src);
    // An upper bound from the alphabet run alone: "TQ==" has a run of 2, giving (5 / 4) * 3 + 1 =
    // 4.
    return static_cast<int>(((n + 3) / 4) * 3 + 1);
}

int Base64decode(char* dst, const char* src) {
    size_t n = B64AlphabetRun(src);
    unsigned char* out = reinterpret_cast<unsigned char*>(dst);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 < n; i += 4) {
        int a = B64Value(src[i]), b = B64Value(src[i + 1]), c = B64Value(src[i + 2]),
            d = B64Value(src[i + 3]);
        // The casts to unsigned char drop the bits shifted past eight; for "TQ" the remainder step
        // gives (19 << 2) | (16 >> 4) = 77, which is 'M'.
        out[o++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        out[o++] = static_cast<unsigned char>((b << 4) | (c >> 2));
        out[o++] = static_cast<unsigned char>((c << 6) | d);
    }
    size_t rest = n - i;  // 0 to 3 characters; a single one carries no whole byte
    if (rest >= 2) {
        int a = B64Value(src[i]), b = B64Value(src[i + 1]);
        out[o++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (rest == 3) {
            int c = B64Value(src[i + 2]);
            out[o++] = static_cast<unsigned char>((b << 4) | (c >> 2));
        }
    }
    // The output is terminated but the returned count excludes the terminator.
    out[o] = 0;
    return static_cast<int>(o);
}

// ---------------------------------------------------------------------------------------------
// Formatting and console output

ztUtf8String VariadicToZtString(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return ztUtf8String::MoveFromUtf8String(text);
}

ztUtf8String OutputLog(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    WriteLine(text);
    return ztUtf8String::MoveFromUtf8String(text);
}

ztUtf8String OutputLog(const ztUtf8String& text) {
    WriteLine(text.Str());
    return text;
}

// Neither formats nor writes anything; the arguments are ignored and an empty text is returned.
ztUtf8String OutputLogIfDevMode(const wchar_t* /*format*/, ...) {
    return ztUtf8String();
}

// ---------------------------------------------------------------------------------------------
// Escaping and the home folder

void EscapeCLArgumentString(const ztUtf8String& in, ztUtf8String& out) {
    std::string r;
    r.reserve(in.Size());
    for (char c : in.Str()) {
        if (c == ' ')
            r.push_back('\\');
        r.push_back(c);
    }
    out = ztUtf8String::MoveFromUtf8String(r);
}

// The flag only matters on platforms with another path syntax.
void EscapePathString(const ztUtf8String& in, ztUtf8String& out, bool /*forCommandLine*/) {
    EscapeCLArgumentString(in, out);
}

bool ExpandHomeDirectory(ztUtf8String& path) {
    // Only a leading '~' is expanded, to the current user's home; "~/x" becomes home plus "/x",
    // and "~name" becomes home plus "name".
    if (path.Size() == 0 || path.Str()[0] != '~')
        return false;
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc;
    // The buffer doubles while the lookup reports ERANGE, up to about one mebibyte; on any other
    // failure the path is left untouched and false is returned.
    while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr)
        return false;
    path = ztUtf8String(std::string(found->pw_dir) + path.Str().substr(1));
    return true;
}

}  // namespace ztString
