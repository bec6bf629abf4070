#include "String/ztUtf8String.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>

#include "String/ztString.h"

namespace {

// Why a walk stopped.
enum class Stop {
    Limit,    // walked as many characters as asked
    End,      // a zero byte (also the terminator at the byte size)
    Invalid,  // a byte that cannot lead a character
    Broken    // the last character is cut short by the end of the bytes
};

struct Walk {
    size_t chars = 0;   // characters walked
    size_t offset = 0;  // byte offset reached (the start of the next character)
    Stop stop = Stop::Limit;
};

// Walks at most `limit` characters from byte offset `from`, looking only at lead bytes.
// Relies on c_str(): the byte at offset size() reads as the terminating zero.
Walk WalkChars(const std::string& s, size_t limit, size_t from = 0) {
    Walk w;
    w.offset = from;
    const char* p = s.c_str();
    while (w.chars < limit) {
        size_t n = ztUtf8String::CharSize(p + w.offset);
        if (n == 0) {
            w.stop = p[w.offset] == 0 ? Stop::End : Stop::Invalid;
            return w;
        }
        if (w.offset + n > s.size()) {
            w.stop = Stop::Broken;
            return w;
        }
        w.offset += n;
        ++w.chars;
    }
    return w;
}

// The character index of the character starting at byte offset `pos`, walking from the
// character boundary `from` that has index `fromIndex`; npos when no character starts there.
size_t OffsetToIndex(const std::string& s, size_t pos, size_t from = 0, size_t fromIndex = 0) {
    const char* p = s.c_str();
    size_t off = from;
    size_t index = fromIndex;
    while (off <= pos) {
        size_t n = ztUtf8String::CharSize(p + off);
        if (n == 0 || off + n > s.size())
            return npos;
        if (off == pos)
            return index;
        off += n;
        ++index;
    }
    return npos;
}

// Byte start and size of every character of the character view; false for a broken string.
bool CharSpans(const std::string& s, std::vector<std::pair<size_t, size_t>>& spans) {
    const char* p = s.c_str();
    size_t off = 0;
    for (;;) {
        size_t n = ztUtf8String::CharSize(p + off);
        if (n == 0)
            return true;
        if (off + n > s.size())
            return false;
        spans.emplace_back(off, n);
        off += n;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ztUtf8Char

ztUtf8Char::ztUtf8Char(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == 0)
        return;
    if (b < 0x80) {  // ASCII is the same in the code page; no need for a converter
        m_bytes.push_back(c);
        return;
    }
    const char in[2] = {c, 0};
    AppendString(ztString::AnsiToUtf8(in));
}

ztUtf8Char::ztUtf8Char(wchar_t c) {
    const wchar_t in[2] = {c, 0};
    AppendString(ztString::Utf32ToUtf8(in));
}

ztUtf8Char::ztUtf8Char(char32_t c) : ztUtf8Char(static_cast<wchar_t>(c)) {}

ztUtf8Char::ztUtf8Char(char16_t c) {
    const char16_t in[2] = {c, 0};
    AppendString(ztString::Utf16ToUtf8(in));
}

ztUtf8Char ztUtf8Char::FromBytes(const char* p, size_t n) {
    ztUtf8Char c;
    if (p != nullptr)
        c.m_bytes.assign(p, p + n);
    return c;
}

void ztUtf8Char::AppendString(const std::string& s) {
    m_bytes.insert(m_bytes.end(), s.begin(), s.end());
}

std::string ztUtf8Char::Str() const {
    return std::string(m_bytes.begin(), m_bytes.end());
}

bool ztUtf8Char::IsDigit() const {
    return m_bytes.size() == 1 && m_bytes[0] >= '0' && m_bytes[0] <= '9';
}

// ---------------------------------------------------------------------------------------------
// Construction

ztUtf8String::ztUtf8String(ztUtf8String&& o) noexcept : m_str(std::move(o.m_str)) {
    o.m_str.clear();
}

ztUtf8String& ztUtf8String::operator=(ztUtf8String&& o) noexcept {
    if (this != &o) {
        m_str = std::move(o.m_str);
        o.m_str.clear();
    }
    return *this;
}

ztUtf8String::ztUtf8String(const ztUtf8Char& c, size_t count) {
    m_str.reserve(c.Size() * count);
    for (size_t i = 0; i < count; ++i)
        m_str.append(c.Data(), c.Size());
}

ztUtf8String::ztUtf8String(const ztUtf8Char& c) : m_str(c.Str()) {}

ztUtf8String::ztUtf8String(ztAnsiPtr s) {
    if (s.p != nullptr)
        m_str = ztString::AnsiToUtf8(s.p);
}

ztUtf8String::ztUtf8String(ztUtf8Ptr s) {
    if (s.p != nullptr)
        m_str = s.p;
}

ztUtf8String::ztUtf8String(const std::u16string& s) : m_str(ztString::Utf16ToUtf8(s.c_str())) {}

ztUtf8String::ztUtf8String(const char16_t* s, size_t n) {
    if (s == nullptr)
        return;
    if (n == npos)
        m_str = ztString::Utf16ToUtf8(s);
    else
        m_str = ztString::Utf16ToUtf8(std::u16string(s, n).c_str());
}

ztUtf8String::ztUtf8String(const std::wstring& s) : m_str(ztString::Utf32ToUtf8(s)) {}

ztUtf8String::ztUtf8String(const wchar_t* s, size_t n) {
    if (s == nullptr)
        return;
    if (n == npos)
        m_str = ztString::Utf32ToUtf8(s);
    else
        m_str = ztString::Utf32ToUtf8(std::wstring(s, n));
}

ztUtf8String::ztUtf8String(const char* s, size_t n) {
    if (s == nullptr)
        return;
    if (n == npos)
        m_str.assign(s);
    else
        m_str.assign(s, n);
}

ztUtf8String::ztUtf8String(const std::string& s) : m_str(s) {}

ztUtf8String ztUtf8String::MoveFromUtf8String(std::string& s) {
    ztUtf8String r;
    r.m_str.swap(s);
    s.clear();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Sizes and positions

size_t ztUtf8String::CharSize(const char* p) {
    if (p == nullptr)
        return 0;
    unsigned char b = static_cast<unsigned char>(*p);
    if (b == 0)
        return 0;
    if (b < 0x80)
        return 1;
    if (b < 0xC0)
        return 0;  // a continuation byte cannot lead
    if (b < 0xE0)
        return 2;
    if (b < 0xF0)
        return 3;
    if (b < 0xF8)
        return 4;
    return 0;
}

size_t ztUtf8String::Length() const {
    Walk w = WalkChars(m_str, npos);
    return w.stop == Stop::Broken ? 0 : w.chars;
}

size_t ztUtf8String::SizeOf(size_t i) const {
    if (i >= Length())
        return 0;
    Walk w = WalkChars(m_str, i);
    return CharSize(m_str.c_str() + w.offset);
}

size_t ztUtf8String::OffsetOf(size_t i) const {
    if (i >= Length())
        return 0;
    return WalkChars(m_str, i).offset;
}

size_t ztUtf8String::PosToBitPos(size_t i) const {
    Walk w = WalkChars(m_str, i);
    if (w.stop == Stop::Invalid || w.stop == Stop::Broken)
        return npos;
    return w.offset;
}

size_t ztUtf8String::PtrToPos(const char* p) const {
    const char* base = m_str.c_str();
    if (p == nullptr || p < base || p >= base + m_str.size() || Length() == 0)
        return npos;
    return OffsetToIndex(m_str, static_cast<size_t>(p - base));
}

ztUtf8Char ztUtf8String::CharAt(size_t i) const {
    if (i >= Length())
        return ztUtf8Char();
    Walk w = WalkChars(m_str, i);
    return ztUtf8Char::FromBytes(m_str.c_str() + w.offset, CharSize(m_str.c_str() + w.offset));
}

ztUtf8Char ztUtf8String::LastChar() const {
    size_t n = Length();
    return n == 0 ? ztUtf8Char() : CharAt(n - 1);
}

// ---------------------------------------------------------------------------------------------
// Views

std::string ztUtf8String::ToAnsi() const {
    return ztString::Utf8ToAnsi(m_str.c_str());
}

std::wstring ztUtf8String::ToWstring() const {
    return ztString::Utf8ToWstring(m_str.c_str());
}

std::wstring ztUtf8String::ToStdWstring() const {
    return ztString::Utf8ToWstring(m_str.c_str());
}

std::ostream& operator<<(std::ostream& os, const ztUtf8String& s) {
    return os.write(s.c_str(), static_cast<std::streamsize>(s.Size()));
}

// ---------------------------------------------------------------------------------------------
// Appending and building

ztUtf8String& ztUtf8String::Append(const ztUtf8String& s) {
    if (&s == this) {
        std::string copy(m_str.c_str());
        m_str += copy;
    } else {
        m_str.append(s.m_str.c_str());
    }
    return *this;
}

ztUtf8String operator+(const char* lhs, const ztUtf8String& rhs) {
    ztUtf8String r(lhs);
    r += rhs;
    return r;
}

ztUtf8String operator+(const std::string& lhs, const ztUtf8String& rhs) {
    ztUtf8String r(lhs);
    r += rhs;
    return r;
}

ztUtf8String ztUtf8String::Join(const std::vector<ztUtf8String>& parts, const ztUtf8Char& sep) {
    ztUtf8String r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            r.m_str.append(sep.Data(), sep.Size());
        r.m_str += parts[i].m_str;
    }
    return r;
}

ztUtf8String ztUtf8String::DoubleToString(double v, int decimals) {
    std::ostringstream os;
    os.imbue(std::locale::classic());  // always a point, never a thousands separator
    os << std::fixed << std::setprecision(std::max(decimals, 0)) << v;
    return ztUtf8String(os.str());
}

// ---------------------------------------------------------------------------------------------
// Editing

bool ztUtf8String::RemoveAt(size_t i) {
    if (i >= Length())
        return false;
    size_t off = WalkChars(m_str, i).offset;
    m_str.erase(off, CharSize(m_str.c_str() + off));
    return true;
}

bool ztUtf8String::InsertAt(size_t i, const ztUtf8Char& c) {
    size_t n = Length();
    if (i == npos || i == n) {
        m_str.append(c.Data(), c.Size());
        return true;
    }
    if (i > n)
        return false;
    m_str.insert(WalkChars(m_str, i).offset, c.Data(), c.Size());
    return true;
}

bool ztUtf8String::ReplaceAt(size_t i, const ztUtf8Char& c) {
    if (i >= Length())
        return false;
    size_t off = WalkChars(m_str, i).offset;
    m_str.replace(off, CharSize(m_str.c_str() + off), c.Data(), c.Size());
    return true;
}

void ztUtf8String::Remove(const ztUtf8Char& c) {
    Replace(c, ztUtf8Char());
}

// An empty `a` would match everywhere and never advance, so it changes nothing.
void ztUtf8String::Replace(const ztUtf8Char& a, const ztUtf8Char& b) {
    if (a.Empty() || a == b)
        return;
    std::vector<std::pair<size_t, size_t>> spans;
    CharSpans(m_str, spans);
    std::string out;
    out.reserve(m_str.size());
    size_t end = 0;
    for (const auto& sp : spans) {
        if (sp.second == a.Size() && m_str.compare(sp.first, sp.second, a.Data(), a.Size()) == 0)
            out.append(b.Data(), b.Size());
        else
            out.append(m_str, sp.first, sp.second);
        end = sp.first + sp.second;
    }
    out.append(m_str, end, npos);  // bytes past the character view are kept as they are
    m_str.swap(out);
}

// An empty `from` would be found again at the same place forever, so it changes nothing and
// returns false. Matches are searched in the original text only, so inserted text is never
// rescanned, even when `to` is not clean UTF-8.
bool ztUtf8String::ReplaceString(const ztUtf8String& from, const ztUtf8String& to) {
    if (from.m_str.empty())
        return false;
    std::string out;
    size_t copied = 0;  // bytes of m_str already moved to out; always a character start
    bool found = false;
    for (;;) {
        size_t pos = m_str.find(from.m_str, copied);
        if (pos == npos || OffsetToIndex(m_str, pos, copied) == npos)
            break;  // none, or not at a character start: the search finds nothing more
        out.append(m_str, copied, pos - copied);
        out += to.m_str;
        copied = pos + from.m_str.size();
        found = true;
    }
    if (!found)
        return false;
    out.append(m_str, copied, npos);
    m_str.swap(out);
    return true;
}

ztUtf8String& ztUtf8String::TrimLeft(const ztUtf8Char& c) {
    std::vector<std::pair<size_t, size_t>> spans;
    if (!CharSpans(m_str, spans)) {
        m_str.clear();
        return *this;
    }
    size_t run = 0;
    while (run < spans.size() && spans[run].second == c.Size() &&
           m_str.compare(spans[run].first, c.Size(), c.Data(), c.Size()) == 0)
        ++run;
    // Bytes past the character view (after an invalid lead byte or a zero byte) are not c: they stay.
    if (run > 0)
        m_str.erase(0, spans[run - 1].first + spans[run - 1].second);
    return *this;
}

ztUtf8String& ztUtf8String::TrimRight(const ztUtf8Char& c) {
    std::vector<std::pair<size_t, size_t>> spans;
    if (!CharSpans(m_str, spans)) {
        m_str.clear();
        return *this;
    }
    // A text whose last bytes lie past the character view does not end with c.
    const size_t viewEnd = spans.empty() ? 0 : spans.back().first + spans.back().second;
    if (viewEnd != m_str.size())
        return *this;
    size_t keep = spans.size();
    while (keep > 0 && spans[keep - 1].second == c.Size() &&
           m_str.compare(spans[keep - 1].first, c.Size(), c.Data(), c.Size()) == 0)
        --keep;
    if (keep == 0) {
        m_str.clear();
    } else if (keep < spans.size()) {
        size_t from = spans[keep].first;
        size_t to = spans.back().first + spans.back().second;
        m_str.erase(from, to - from);
    }
    return *this;
}

ztUtf8String& ztUtf8String::Trim(const ztUtf8Char& c) {
    TrimLeft(c);
    return TrimRight(c);
}

// Each character is trimmed once in this order, so "x\n " loses only the space.
ztUtf8String& ztUtf8String::TrimRightAll() {
    TrimRight(ztUtf8Char('\t'));
    TrimRight(ztUtf8Char('\n'));
    TrimRight(ztUtf8Char('\r'));
    return TrimRight(ztUtf8Char(' '));
}

// Case mapping refuses invalid UTF-8 with an empty result; the text is then kept as it is rather
// than lost.
static std::string MappedOrSame(const std::string& s, std::string mapped) {
    return mapped.empty() && s.c_str()[0] != 0 ? s : mapped;
}

void ztUtf8String::ToLowerCase() {
    m_str = MappedOrSame(m_str, ztString::Utf8ToLower(m_str.c_str()));
}

void ztUtf8String::ToUpperCase() {
    m_str = MappedOrSame(m_str, ztString::Utf8ToUpper(m_str.c_str()));
}

ztUtf8String ztUtf8String::ToLowerCase() const {
    return ztUtf8String(MappedOrSame(m_str, ztString::Utf8ToLower(m_str.c_str())));
}

ztUtf8String ztUtf8String::ToUpperCase() const {
    return ztUtf8String(MappedOrSame(m_str, ztString::Utf8ToUpper(m_str.c_str())));
}

void ztUtf8String::FilterNonPrintableChars() {
    m_str.erase(std::remove_if(m_str.begin(), m_str.end(),
                               [](char ch) {
                                   unsigned char b = static_cast<unsigned char>(ch);
                                   return b < 0x20 || b > 0x7E;
                               }),
                m_str.end());
}

// ---------------------------------------------------------------------------------------------
// Extraction and search

ztUtf8String ztUtf8String::Substr(size_t start, size_t count) const {
    if (start >= Length())
        return ztUtf8String();
    size_t from = WalkChars(m_str, start).offset;
    size_t to = WalkChars(m_str, count, from).offset;
    return ztUtf8String(m_str.substr(from, to - from));
}

// `last` before `first` gives the empty string; npos (or any index past the end) reaches the end.
ztUtf8String ztUtf8String::SubstrToIndex(size_t first, size_t last) const {
    if (last < first)
        return ztUtf8String();
    size_t count = last == npos ? npos : last - first + 1;
    return Substr(first, count);
}

ztUtf8String ztUtf8String::Left(size_t n) const {
    return Substr(0, n);
}

ztUtf8String ztUtf8String::Right(size_t n) const {
    size_t len = Length();
    if (n == 0 || n > len)
        return ztUtf8String();
    if (n == len)
        return *this;
    return Substr(len - n);
}

ztUtf8String ztUtf8String::AfterFirst(const ztUtf8Char& c) const {
    size_t k = IndexOf(c);
    return k == npos ? ztUtf8String() : Substr(k + 1);
}

size_t ztUtf8String::IndexOf(const ztUtf8String& x, size_t from) const {
    Walk w = WalkChars(m_str, from);
    if (w.stop == Stop::Invalid || w.stop == Stop::Broken)
        return npos;
    size_t start = w.stop == Stop::End ? m_str.size() : w.offset;
    size_t pos = m_str.find(x.m_str, start);
    return pos == npos ? npos : OffsetToIndex(m_str, pos);
}

size_t ztUtf8String::LastIndexOf(const ztUtf8String& x, size_t from) const {
    Walk w = WalkChars(m_str, from);
    if (w.stop == Stop::Invalid || w.stop == Stop::Broken)
        return npos;
    size_t start = w.stop == Stop::End ? m_str.size() : w.offset;
    size_t pos = m_str.rfind(x.m_str, start);
    return pos == npos ? npos : OffsetToIndex(m_str, pos);
}

size_t ztUtf8String::Find(const ztUtf8Char& c, bool fromEnd) const {
    return fromEnd ? LastIndexOf(c) : IndexOf(c, 0);
}

// The position is deliberately unused: the whole string is searched.
size_t ztUtf8String::find_last_of(const ztUtf8String& s, size_t /*pos*/) const {
    return LastIndexOf(s);
}

bool ztUtf8String::Includes(const ztUtf8String& x, size_t from) const {
    if (from >= Length())
        return false;
    return IndexOf(x, from) != npos;
}

bool ztUtf8String::StartsWith(const ztUtf8String& x) const {
    return m_str.size() >= x.m_str.size() && m_str.compare(0, x.m_str.size(), x.m_str) == 0;
}

bool ztUtf8String::EndsWith(const ztUtf8String& x) const {
    if (x.m_str.empty())
        return true;
    return Right(x.Length()).m_str == x.m_str;
}

std::vector<ztUtf8String> ztUtf8String::Split(const char* delimiters) const {
    std::set<ztUtf8Char> set;
    if (delimiters != nullptr) {
        for (const char* p = delimiters; size_t n = CharSize(p); p += n) {
            if (std::memchr(p, 0, n) != nullptr)
                break;  // a character cut short by the terminator
            set.insert(ztUtf8Char::FromBytes(p, n));
        }
    }
    return Split(set);
}

std::vector<ztUtf8String> ztUtf8String::Split(const std::set<ztUtf8Char>& delimiters) const {
    std::vector<ztUtf8String> tokens;
    std::vector<std::pair<size_t, size_t>> spans;
    if (!CharSpans(m_str, spans))
        return tokens;
    ztUtf8String current;
    for (const auto& sp : spans) {
        ztUtf8Char c = ztUtf8Char::FromBytes(m_str.data() + sp.first, sp.second);
        if (delimiters.count(c) != 0) {
            tokens.push_back(std::move(current));
            current.Clear();
        } else {
            current.m_str.append(m_str, sp.first, sp.second);
        }
    }
    tokens.push_back(std::move(current));
    return tokens;
}

// ---------------------------------------------------------------------------------------------
// Comparison

// Case mapping refuses invalid text (empty result); then the texts are compared as they are, so
// that two different invalid texts never compare equal.
bool ztUtf8String::IsEqualNoCase(const ztUtf8String& x) const {
    std::string a = ztString::Utf8ToLower(m_str.c_str());
    std::string b = ztString::Utf8ToLower(x.m_str.c_str());
    bool aFailed = a.empty() && m_str.c_str()[0] != 0;
    bool bFailed = b.empty() && x.m_str.c_str()[0] != 0;
    if (aFailed || bFailed)
        return m_str == x.m_str;
    return a == b;
}

// ---------------------------------------------------------------------------------------------
// Numbers

bool ztUtf8String::IsInt() {
    std::vector<std::pair<size_t, size_t>> spans;
    if (!CharSpans(m_str, spans) || spans.empty())
        return false;
    // Bytes past the character view (a zero or an invalid byte) are not part of any number.
    if (spans.back().first + spans.back().second != m_str.size())
        return false;
    size_t i = 0;
    if (m_str[0] == '-')
        i = 1;
    if (i == spans.size())
        return false;
    for (; i < spans.size(); ++i) {
        if (spans[i].second != 1 || m_str[spans[i].first] < '0' || m_str[spans[i].first] > '9')
            return false;
    }
    return true;
}

bool ztUtf8String::ToInt(long& out) const {
    const char* begin = m_str.c_str();
    char* end = nullptr;
    out = std::strtol(begin, &end, 10);
    return end != begin && end == begin + m_str.size();
}

bool ztUtf8String::ToDouble(double& out) const {
    const char* begin = m_str.c_str();
    char* end = nullptr;
    out = std::strtod(begin, &end);
    return end != begin && end == begin + m_str.size() && out < HUGE_VAL;
}

// ---------------------------------------------------------------------------------------------
// Validation

const char* ztUtf8String::Verify(const char* s) {
    if (s == nullptr)
        return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    for (;;) {
        unsigned char b = p[0];
        if (b == 0)
            return nullptr;
        if (b < 0x80) {
            p += 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(p[1]))
                return reinterpret_cast<const char*>(p);
            p += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // Each test stops at the first non-continuation byte, so a zero is never passed.
            if (!cont(p[1]) || (b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0) ||
                !cont(p[2]) || (b == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)))
                return reinterpret_cast<const char*>(p);
            p += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!cont(p[1]) || (b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90) ||
                !cont(p[2]) || !cont(p[3]))
                return reinterpret_cast<const char*>(p);
            p += 4;
        } else {
            return reinterpret_cast<const char*>(p);
        }
    }
}

bool ztUtf8String::Valid(const char* s) {
    return Verify(s) == nullptr;
}

bool ztUtf8String::Valid(const std::string& s) {
    return Verify(s.c_str()) == nullptr;
}
