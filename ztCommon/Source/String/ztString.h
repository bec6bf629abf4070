// Text encoding conversions and small string helpers.
//
// Every conversion between UTF-8 and UTF-16, UTF-32 (std::wstring) and the ANSI code page
// (WINDOWS-1251) goes through here. A failed conversion gives the empty string; nothing throws.
#ifndef ZT_STRING_ZTSTRING_H
#define ZT_STRING_ZTSTRING_H

#include <cstddef>
#include <string>
#include <vector>

#include "String/ztUtf8String.h"

namespace ztString {

// The one iconv conversion: len bytes of data from encoding `from` to encoding `to`. Any error,
// even a partial one, gives the empty result; the result ends at its first zero unit.
// Instantiated for std::string and std::u16string.
template <typename StringT>
StringT macEncodeString(const char* data, size_t len, const char* from, const char* to);

extern template std::string macEncodeString<std::string>(const char*, size_t, const char*, const char*);
extern template std::u16string macEncodeString<std::u16string>(const char*, size_t, const char*,
                                                                const char*);

// UTF-8 <-> UTF-16
std::u16string Utf8ToUtf16(const char* s);
std::string Utf16ToUtf8(const char16_t* s);

// UTF-8 <-> UTF-32 (a wchar_t holds one code point)
std::wstring Utf8ToUtf32(const char* s);
std::wstring Utf8ToWstring(const char* s);
std::string Utf32ToUtf8(const wchar_t* s);
std::string Utf32ToUtf8(const std::wstring& s);
std::string WstringToUtf8(const wchar_t* s);
std::string WstringToUtf8(const std::wstring& s);

// UTF-32 <-> UTF-16
std::u16string WstringToUtf16(const wchar_t* s);
std::u16string WstringToUtf16(const std::wstring& s);
// Exactly `count` units: the text (cut at count) and zeros after it; no terminator when it fills them.
std::vector<char16_t> WstringToUtf16(const wchar_t* s, size_t count);
std::vector<char16_t> WstringToUtf16(const std::wstring& s, size_t count);
// As above, but the last unit is always zero.
std::vector<char16_t> WstringToUtf16z(const wchar_t* s, size_t count);
std::vector<char16_t> WstringToUtf16z(const std::wstring& s, size_t count);
std::wstring Utf16ToWstring(const char16_t* s);
std::wstring Utf16ToWstring(const std::u16string& s);

// ANSI (WINDOWS-1251)
std::string AnsiToUtf8(const char* s);
std::u16string AnsiToUtf16(const char* s);
std::string Utf8ToAnsi(const char* s);
std::string Utf16ToAnsi(const char16_t* s);

// Full Unicode case mapping, no locale. Invalid UTF-8 gives the empty string.
std::string Utf8ToLower(const char* s);
std::string Utf8ToUpper(const char* s);

// Zero-terminated 16-bit strings, like their 8-bit C counterparts.
size_t w16_strlen(const char16_t* s);
char16_t* w16_strcpy(char16_t* dst, const char16_t* src);
char16_t* w16_strncpy(char16_t* dst, const char16_t* src, size_t n);
char16_t* w16_strncpyz(char16_t* dst, const char16_t* src, size_t n);

// Fixed-size character arrays. None writes past the given size.
void CharNull(char* buffer, size_t size);
void CharCopyChar(const char* src, size_t srcLen, char* dst, size_t dstLen);
void ztStringCopyChar(const ztUtf8String& s, char* dst, size_t dstLen);
size_t CopyStrCharToCharArray(const char* src, char* dst, size_t dstLen);
ztUtf8String UTF16UShorttoZtString(const unsigned short* s);

// Base64, standard alphabet with '=' padding.
int Base64encode_len(int len);
int Base64encode(char* dst, const char* src, int len);
int Base64decode_len(const char* src);
int Base64decode(char* dst, const char* src);

// Formatting and console output. The wide format is formatted like printf, cut at 1023 bytes.
ztUtf8String VariadicToZtString(const wchar_t* format, ...);
// Also writes the text and a line feed to standard output, in one write.
ztUtf8String OutputLog(const wchar_t* format, ...);
ztUtf8String OutputLog(const ztUtf8String& text);
// Development output, silent in this build.
ztUtf8String OutputLogIfDevMode(const wchar_t* format, ...);

// Escaping for a command line: every space becomes a backslash and a space.
void EscapeCLArgumentString(const ztUtf8String& in, ztUtf8String& out);
void EscapePathString(const ztUtf8String& in, ztUtf8String& out, bool forCommandLine = true);
// A leading "~" becomes the real user's home folder; returns true when the text changed.
bool ExpandHomeDirectory(ztUtf8String& path);

}  // namespace ztString

// The helpers are also free functions at global scope, as the interfaces that use them expect.
using ztString::Base64decode;
using ztString::Base64decode_len;
using ztString::Base64encode;
using ztString::Base64encode_len;
using ztString::CharCopyChar;
using ztString::CharNull;
using ztString::CopyStrCharToCharArray;
using ztString::EscapeCLArgumentString;
using ztString::EscapePathString;
using ztString::ExpandHomeDirectory;
using ztString::macEncodeString;
using ztString::OutputLog;
using ztString::OutputLogIfDevMode;
using ztString::UTF16UShorttoZtString;
using ztString::VariadicToZtString;
using ztString::w16_strcpy;
using ztString::w16_strlen;
using ztString::w16_strncpy;
using ztString::w16_strncpyz;
using ztString::ztStringCopyChar;

#endif  // ZT_STRING_ZTSTRING_H
