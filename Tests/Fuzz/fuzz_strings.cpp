// Drives the character walk, validation, searches, Split, ReplaceString, the trims and
// SubstrToIndex of ztUtf8String on arbitrary bytes and checks their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "String/ztString.h"
#include "String/ztUtf8String.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// The character view covers every byte and no character is cut short.
bool Clean(const ztUtf8String& s) {
    size_t len = s.Length();
    return (len > 0 || s.Size() == 0) && s.PosToBitPos(len) == s.Size();
}

// glibc's converter accepts the noncharacters U+FFFE and U+FFFF, which Verify refuses; apart from
// them both must agree on what is well-formed.
bool WellFormedForConverter(const std::string& s) {
    std::string t = s;
    for (size_t p = 0; (p = t.find("\xEF\xBF", p)) != std::string::npos;) {
        if (p + 2 < t.size() && (t[p + 2] == '\xBE' || t[p + 2] == '\xBF'))
            t.replace(p, 3, "a");
        else
            p += 2;
    }
    return ztUtf8String::Valid(t);
}

void Walk(const ztUtf8String& s) {
    size_t len = s.Length();
    Check(len <= s.Size());
    Check(s.Empty() == (len == 0));
    // Offsets rise with the index (bounded: each call walks from the start).
    size_t limit = len < 64 ? len : 64;
    size_t prev = 0;
    for (size_t i = 0; i < limit; ++i) {
        size_t off = s.OffsetOf(i);
        Check(i == 0 ? off == 0 : off > prev);
        Check(s.SizeOf(i) >= 1 && s.SizeOf(i) <= 4);
        Check(s.PtrToPos(s.c_str() + off) == i);
        prev = off;
    }
    if (len >= 2)
        Check(s.OffsetOf(len - 1) > s.OffsetOf(len - 2));
    Check(s.CharAt(len).Empty());
    Check(s.LastChar().Empty() == (len == 0));
    if (Clean(s)) {
        Check(s.Substr(0) == s);
        Check(s.Left(len) == s);
        Check(s.Right(len) == s);
    } else if (len == 0) {
        Check(s.Substr(0).Size() == 0);
    }
}

void RoundTrip(const std::string& bytes) {
    const std::string text = bytes.c_str();  // the conversions read up to the first zero
    std::string back = ztString::Utf16ToUtf8(ztString::Utf8ToUtf16(text.c_str()).c_str());
    if (WellFormedForConverter(text))
        Check(back == text);
    else
        Check(back.empty());
    // UTF-32 through code of our own must agree with the converter.
    if (ztUtf8String::Valid(text))
        Check(ztString::Utf32ToUtf8(ztString::Utf8ToUtf32(text.c_str())) == text);
    std::string lower = ztString::Utf8ToLower(text.c_str());
    Check(ztUtf8String::Valid(text) || lower.empty());
}

void SplitJoin(const ztUtf8String& s, const ztUtf8Char& delim) {
    if (delim.Empty())
        return;
    std::string d = delim.Str();
    std::vector<ztUtf8String> parts = s.Split(d.c_str());
    if (s.Length() == 0 && s.Size() != 0 && !Clean(s)) {
        // Broken or starting with an invalid byte: empty vector or one empty token.
        Check(parts.size() <= 1);
        return;
    }
    if (Clean(s))
        Check(ztUtf8String::Join(parts, delim) == s);
}

void Search(const ztUtf8String& s, const ztUtf8String& needle, size_t from) {
    size_t len = s.Length();
    size_t k = s.IndexOf(needle, from);
    // A broken text still answers searches; it only has no characters to check against.
    if (k != npos && len > 0) {
        Check(k >= from && k < len);
        Check(s.Includes(needle, from));
        if (Clean(needle))
            Check(s.Substr(k, needle.Length()) == needle);
    }
    size_t last = s.LastIndexOf(needle);
    if (last != npos)
        Check(last < len);
    if (k != npos && last != npos && from == 0)
        Check(last >= k);
    Check(s.StartsWith(needle) == (s.Str().compare(0, needle.Size(), needle.Str()) == 0 &&
                                   s.Size() >= needle.Size()));

    ztUtf8String r = s;
    bool found = r.ReplaceString(needle, needle);
    Check(r == s);  // replacing a text by itself changes nothing
    if (!found && needle.Size() != 0 && Clean(s) && Clean(needle))
        Check(s.IndexOf(needle) == npos);
    ztUtf8String gone = s;
    ztUtf8String empty;
    if (gone.ReplaceString(needle, empty)) {
        Check(gone.Size() < s.Size());
    } else {
        Check(gone == s);
    }

    ztUtf8String sub = s.SubstrToIndex(from, from + (needle.Size() % 8));
    Check(sub.Length() <= 8);
    Check(sub.Size() <= s.Size());
}

void Trims(const ztUtf8String& s, const ztUtf8Char& c) {
    ztUtf8String l = s, r = s, t = s, all = s;
    l.TrimLeft(c);
    r.TrimRight(c);
    t.Trim(c);
    all.TrimRightAll();
    Check(l.Size() <= s.Size() && r.Size() <= s.Size() && all.Size() <= s.Size());
    Check(t.Size() <= l.Size() && t.Size() <= r.Size());
    if (Clean(s) && !c.Empty()) {
        if (!l.Empty())
            Check(l.CharAt(0) != c);
        if (!r.Empty())
            Check(r.LastChar() != c);
        Check(s.StartsWith(r));
        Check(s.EndsWith(l));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte splits the rest into a needle and a text, and picks a start index.
    size_t cut = data[0] % 16;
    size_t from = (data[0] >> 4) % 8;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restSize = size - 1;
    if (cut > restSize)
        cut = restSize;
    ztUtf8String needle(std::string(rest, cut));
    ztUtf8String text(std::string(rest + cut, restSize - cut));
    ztUtf8String whole(std::string(rest, restSize));

    Walk(whole);
    Walk(text);
    const char* fault = ztUtf8String::Verify(whole.c_str());
    Check(fault == nullptr || (fault >= whole.c_str() && fault < whole.c_str() + whole.Size()));
    RoundTrip(whole.Str());

    ztUtf8Char first = needle.CharAt(0);
    SplitJoin(text, ztUtf8Char(','));
    SplitJoin(text, first);
    Search(text, needle, from);
    Trims(text, first);
    Trims(text, ztUtf8Char(' '));
    return 0;
}
