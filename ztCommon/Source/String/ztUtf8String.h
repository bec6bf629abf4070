// ztUtf8String: the one string type of the system.
//
// The bytes are UTF-8 (not checked on entry). Sizes (`Size`, `length`, `c_str`) count bytes; every
// index, count and position of the character operations counts characters (code points). The
// character view ends at the first zero byte or the first invalid lead byte; a string whose last
// character is cut short is "broken" and counts as empty.
#ifndef ZT_STRING_ZTUTF8STRING_H
#define ZT_STRING_ZTUTF8STRING_H

#include <cstddef>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

// The largest size_t: "not found" for searches, "to the end" for counts and starts.
constexpr size_t npos = std::string::npos;

// Tags saying how a plain `const char*` argument is encoded.
struct ztAnsiPtr {
    explicit ztAnsiPtr(const char* s) : p(s) {}
    const char* p;  // zero-terminated WINDOWS-1251 bytes
};

struct ztUtf8Ptr {
    explicit ztUtf8Ptr(const char* s) : p(s) {}
    const char* p;  // zero-terminated UTF-8 bytes
};

// One character as its 1 to 4 UTF-8 bytes, no terminator. No bytes: the empty character.
class ztUtf8Char {
public:
    ztUtf8Char() = default;
    ztUtf8Char(const ztUtf8Char&) = default;
    ztUtf8Char(ztUtf8Char&&) noexcept = default;
    ztUtf8Char& operator=(const ztUtf8Char&) = default;
    ztUtf8Char& operator=(ztUtf8Char&&) noexcept = default;

    ztUtf8Char(char c);      // one ANSI byte; the zero byte gives the empty character
    ztUtf8Char(wchar_t c);   // one UTF-32 code point
    ztUtf8Char(char32_t c);  // one UTF-32 code point
    ztUtf8Char(char16_t c);  // one UTF-16 unit (a lone surrogate gives the empty character)

    // Takes the bytes of one already encoded character as they are.
    static ztUtf8Char FromBytes(const char* p, size_t n);

    void AppendString(const std::string& s);
    std::string Str() const;
    bool IsDigit() const;

    const std::vector<char>& Bytes() const { return m_bytes; }
    const char* Data() const { return m_bytes.data(); }
    size_t Size() const { return m_bytes.size(); }
    bool Empty() const { return m_bytes.empty(); }

    bool operator==(const ztUtf8Char& o) const { return m_bytes == o.m_bytes; }
    bool operator!=(const ztUtf8Char& o) const { return !(*this == o); }
    bool operator==(char c) const { return *this == ztUtf8Char(c); }
    bool operator!=(char c) const { return !(*this == c); }
    bool operator==(wchar_t c) const { return *this == ztUtf8Char(c); }
    bool operator!=(wchar_t c) const { return !(*this == c); }
    bool operator==(char16_t c) const { return *this == ztUtf8Char(c); }
    bool operator!=(char16_t c) const { return !(*this == c); }
    bool operator==(char32_t c) const { return *this == ztUtf8Char(c); }
    bool operator!=(char32_t c) const { return !(*this == c); }
    // Byte order (signed char); only used to keep characters in a std::set.
    bool operator<(const ztUtf8Char& o) const { return m_bytes < o.m_bytes; }

private:
    std::vector<char> m_bytes;
};

class ztUtf8String;
ztUtf8String operator+(const char* lhs, const ztUtf8String& rhs);
ztUtf8String operator+(const std::string& lhs, const ztUtf8String& rhs);

// Every argument kind an operation accepts; each is turned into UTF-8 first.
#define ZT_UTF8_ARG_KINDS(X)  \
    X(const char*)            \
    X(const std::string&)     \
    X(ztUtf8Ptr)              \
    X(ztAnsiPtr)              \
    X(const char16_t*)        \
    X(const std::u16string&)  \
    X(const wchar_t*)         \
    X(const std::wstring&)    \
    X(const ztUtf8Char&)

class ztUtf8String {
public:
    static constexpr size_t npos = ::npos;

    // Construction. A failed conversion gives the empty string.
    ztUtf8String() = default;
    ztUtf8String(const ztUtf8String&) = default;
    ztUtf8String(ztUtf8String&& o) noexcept;  // leaves o empty
    ztUtf8String(const ztUtf8Char& c, size_t count);
    ztUtf8String(const ztUtf8Char& c);
    ztUtf8String(ztAnsiPtr s);
    ztUtf8String(ztUtf8Ptr s);
    ztUtf8String(const std::u16string& s);
    ztUtf8String(const char16_t* s, size_t n = npos);
    ztUtf8String(const std::wstring& s);
    ztUtf8String(const wchar_t* s, size_t n = npos);
    ztUtf8String(const char* s, size_t n = npos);
    ztUtf8String(const std::string& s);

    ztUtf8String& operator=(const ztUtf8String& o) = default;
    ztUtf8String& operator=(ztUtf8String&& o) noexcept;
#define ZT_DECL_ASSIGN(T) ztUtf8String& operator=(T x) { return *this = ztUtf8String(x); }
    ZT_UTF8_ARG_KINDS(ZT_DECL_ASSIGN)
#undef ZT_DECL_ASSIGN

    // Takes over the bytes of s without copying; s is left empty.
    static ztUtf8String MoveFromUtf8String(std::string& s);

    // Lead-byte size: 1 to 4, or 0 for a null pointer, a zero byte or an invalid lead byte.
    static size_t CharSize(const char* p);

    // Sizes and positions.
    size_t Length() const;
    size_t Size() const { return m_str.size(); }
    size_t length() const { return m_str.size(); }
    bool Empty() const { return Length() == 0; }
    size_t SizeOf(size_t i) const;
    size_t OffsetOf(size_t i) const;
    size_t PosToBitPos(size_t i) const;
    size_t PtrToPos(const char* p) const;
    ztUtf8Char CharAt(size_t i) const;
    ztUtf8Char at(size_t i) const { return CharAt(i); }
    ztUtf8Char operator[](size_t i) const { return CharAt(i); }
    ztUtf8Char LastChar() const;
    ztUtf8Char Last() const { return LastChar(); }

    // Byte and library views.
    const char* c_str() const { return m_str.c_str(); }
    operator const char*() const { return m_str.c_str(); }
    const std::string& Str() const { return m_str; }
    operator const std::string&() const { return m_str; }
    std::string ToUtf8() const { return m_str; }
    std::string ToNativeString() const { return m_str; }
    std::string ToAnsi() const;
    std::wstring ToWstring() const;
    std::wstring ToStdWstring() const;

    // Appending. A ztUtf8String argument is appended up to its first zero byte.
    ztUtf8String& Append(const ztUtf8String& s);
    ztUtf8String& operator+=(const ztUtf8String& s) { return Append(s); }
    ztUtf8String& operator+=(char c) { return Append(ztUtf8String(ztUtf8Char(c))); }
    ztUtf8String operator+(const ztUtf8String& s) const { return ztUtf8String(*this) += s; }
    ztUtf8String operator+(char c) const { return ztUtf8String(*this) += c; }
#define ZT_DECL_APPEND(T)                                                        \
    ztUtf8String& operator+=(T x) { return Append(ztUtf8String(x)); }           \
    ztUtf8String operator+(T x) const { return ztUtf8String(*this) += ztUtf8String(x); }
    ZT_UTF8_ARG_KINDS(ZT_DECL_APPEND)
#undef ZT_DECL_APPEND

    // Joins the parts with sep between neighbours.
    static ztUtf8String Join(const std::vector<ztUtf8String>& parts, const ztUtf8Char& sep);
    // Fixed notation with exactly `decimals` digits after the point.
    static ztUtf8String DoubleToString(double v, int decimals);

    // Editing, in place, by character index.
    bool RemoveAt(size_t i);
    bool InsertAt(size_t i, const ztUtf8Char& c);
    bool ReplaceAt(size_t i, const ztUtf8Char& c);
    void Clear() { m_str.clear(); }
    void Remove(const ztUtf8Char& c);
    void Replace(const ztUtf8Char& a, const ztUtf8Char& b);
    bool ReplaceString(const ztUtf8String& from, const ztUtf8String& to);
    ztUtf8String& TrimLeft(const ztUtf8Char& c = ztUtf8Char(' '));
    ztUtf8String& TrimRight(const ztUtf8Char& c = ztUtf8Char(' '));
    ztUtf8String& Trim(const ztUtf8Char& c = ztUtf8Char(' '));
    ztUtf8String& TrimRightAll();
    void ToLowerCase();
    void ToUpperCase();
    ztUtf8String ToLowerCase() const;
    ztUtf8String ToUpperCase() const;
    void FilterNonPrintableChars();

    // Extraction and search, by character index.
    ztUtf8String Substr(size_t start, size_t count = npos) const;
    ztUtf8String SubstrToIndex(size_t first, size_t last) const;
    ztUtf8String Left(size_t n) const;
    ztUtf8String Right(size_t n) const;
    ztUtf8String AfterFirst(const ztUtf8Char& c) const;
    size_t IndexOf(const ztUtf8String& x, size_t from = 0) const;
    size_t LastIndexOf(const ztUtf8String& x, size_t from = npos) const;
    size_t Find(const ztUtf8Char& c, bool fromEnd = false) const;
    size_t find_first_of(const ztUtf8String& s, size_t pos = 0) const { return IndexOf(s, pos); }
    size_t find_last_of(const ztUtf8String& s, size_t pos = npos) const;
    size_t find_first_of(char c, size_t pos = 0) const { return IndexOf(ztUtf8String(ztUtf8Char(c)), pos); }
    size_t find_last_of(char c, size_t pos = npos) const { return find_last_of(ztUtf8String(ztUtf8Char(c)), pos); }
    bool Includes(const ztUtf8String& x, size_t from = 0) const;
    bool StartsWith(const ztUtf8String& x) const;
    bool EndsWith(const ztUtf8String& x) const;
    std::vector<ztUtf8String> Split(const char* delimiters) const;
    std::vector<ztUtf8String> Split(const std::set<ztUtf8Char>& delimiters) const;

    // Comparison: bytes exactly; the order is unsigned-byte lexicographic.
    bool IsEqual(const ztUtf8String& x) const { return m_str == x.m_str; }
    bool IsEqualNoCase(const ztUtf8String& x) const;
    bool operator==(const ztUtf8String& x) const { return m_str == x.m_str; }
    bool operator!=(const ztUtf8String& x) const { return m_str != x.m_str; }
    bool operator<(const ztUtf8String& x) const { return m_str.compare(x.m_str) < 0; }
    bool operator>(const ztUtf8String& x) const { return m_str.compare(x.m_str) > 0; }
    bool operator<(char c) const { return *this < ztUtf8String(ztUtf8Char(c)); }
    bool operator>(char c) const { return *this > ztUtf8String(ztUtf8Char(c)); }
#define ZT_DECL_COMPARE(T)                                                                          \
    size_t IndexOf(T x, size_t from = 0) const { return IndexOf(ztUtf8String(x), from); }          \
    size_t LastIndexOf(T x, size_t from = npos) const { return LastIndexOf(ztUtf8String(x), from); } \
    size_t find_first_of(T x, size_t pos = 0) const { return IndexOf(ztUtf8String(x), pos); }      \
    size_t find_last_of(T x, size_t pos = npos) const { return find_last_of(ztUtf8String(x), pos); } \
    bool Includes(T x, size_t from = 0) const { return Includes(ztUtf8String(x), from); }          \
    bool StartsWith(T x) const { return StartsWith(ztUtf8String(x)); }                              \
    bool EndsWith(T x) const { return EndsWith(ztUtf8String(x)); }                                  \
    bool IsEqual(T x) const { return IsEqual(ztUtf8String(x)); }                                    \
    bool IsEqualNoCase(T x) const { return IsEqualNoCase(ztUtf8String(x)); }                        \
    bool operator==(T x) const { return *this == ztUtf8String(x); }                                 \
    bool operator!=(T x) const { return *this != ztUtf8String(x); }                                 \
    bool operator<(T x) const { return *this < ztUtf8String(x); }                                   \
    bool operator>(T x) const { return *this > ztUtf8String(x); }
    ZT_UTF8_ARG_KINDS(ZT_DECL_COMPARE)
#undef ZT_DECL_COMPARE

    // Numbers.
    bool IsInt();
    bool ToInt(long& out) const;
    bool ToDouble(double& out) const;

    // Validation: Verify returns the first byte at which s stops being well-formed UTF-8, or null.
    static const char* Verify(const char* s);
    static bool Valid(const char* s);
    static bool Valid(const std::string& s);
    static bool Valid(const ztUtf8String& s) { return Valid(s.m_str); }

private:
    std::string m_str;
};

// The left-hand side is another kind of text; without these the implicit `const char*` view would
// make `"x" == s` a pointer comparison.
inline bool operator==(const char* lhs, const ztUtf8String& rhs) { return rhs == lhs; }
inline bool operator!=(const char* lhs, const ztUtf8String& rhs) { return rhs != lhs; }
inline bool operator==(const std::string& lhs, const ztUtf8String& rhs) { return rhs == lhs; }
inline bool operator!=(const std::string& lhs, const ztUtf8String& rhs) { return rhs != lhs; }

// Writes every byte, also past a zero byte.
std::ostream& operator<<(std::ostream& os, const ztUtf8String& s);

#include "String/ztString.h"

#endif  // ZT_STRING_ZTUTF8STRING_H
