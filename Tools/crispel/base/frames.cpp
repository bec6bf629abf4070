// Frames by name: patterns of numbered files, natural order, and --frames ranges.
#include "base/frames.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace crispel {

namespace {

// Only ExpandPattern uses this test: any of these characters makes a name worth matching against
// the folder.
bool HasPatternChars(const std::string& name) { return name.find_first_of("#%*?") != std::string::npos; }

}  // namespace

// True when the file name holds a '#', or when its first '%' is followed by optional digits and a
// 'd'. For example "f%04d.png" is a pattern and "50%.png" is not; a later '%' is never looked at.
bool IsFramePattern(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name.find('#') != std::string::npos) return true;
    const size_t pc = name.find('%');
    if (pc == std::string::npos) return false;
    size_t j = pc + 1;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    return j < name.size() && name[j] == 'd';
}

// Replaces only the first '#' run, or failing that the first %Nd, with n. For example
// "out/f####.png" with n = 7 gives "out/f0007.png". A number longer than the width is kept whole,
// so "##" with 12345 gives "12345".
std::string FrameName(const std::string& pattern, long n) {
    const fs::path p(pattern);
    std::string name = p.filename().string();
    const size_t hash = name.find('#');
    if (hash != std::string::npos) {
        size_t end = hash;
        while (end < name.size() && name[end] == '#') ++end;
        std::string digits = std::to_string(n);
        // The run's length is the width, capped at kMaxFrameDigits.
        const size_t width = std::min(end - hash, kMaxFrameDigits);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        name.replace(hash, end - hash, digits);
    } else {
        const size_t pc = name.find('%');
        size_t j = pc + 1, width = 0;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') {
            // The width is capped at every step, so a long run of digits such as %99999999999d
            // cannot overflow.
            width = std::min<size_t>(width * 10 + (name[j++] - '0'), kMaxFrameDigits);
        }
        std::string digits = std::to_string(n);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        // The replaced span runs from the '%' through the 'd' at j.
        name.replace(pc, j + 1 - pc, digits);
    }
    return (p.parent_path() / name).string();
}

// Returns an empty string when the output name is usable, and otherwise one message for the first
// problem met.
std::string OutputPatternProblem(const std::string& output) {
    const std::string name = fs::path(output).filename().string();
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '#') {
            size_t end = i;
            while (end < name.size() && name[end] == '#') ++end;
            if (end - i > kMaxFrameDigits) {
                return "a frame number has at most " + std::to_string(kMaxFrameDigits) + " digits, not " +
                       std::to_string(end - i);
            }
            // Skip the whole run so that it is measured once.
            i = end - 1;
        } else if (name[i] == '%') {
            size_t j = i + 1, digits = 0;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j, ++digits;
            // A '%' needs digits and then a 'd'. The quoted part of the message is cut to 12
            // characters so that a long name stays readable.
            if (j >= name.size() || name[j] != 'd') {
                return "'%" + name.substr(i + 1, std::min<size_t>(j + 1 - i - 1, 12)) +
                       "' is not a frame number: name the frames with %d, %04d or ####";
            }
            // The width without its leading zeros, read without overflowing.
            size_t k = i + 1;
            while (k < j && name[k] == '0') ++k;
            // More than two significant digits is too wide without parsing, which keeps stoul away
            // from long digit strings. For example "%0100d" strips one zero, leaving "100", and is
            // refused.
            if (j - k > 2 || (j > k && std::stoul(name.substr(k, j - k)) > kMaxFrameDigits)) {
                return "a frame number has at most " + std::to_string(kMaxFrameDigits) +
                       " digits: " + (digits > 12 ? name.substr(i, 12) + "..." : name.substr(i, j + 1 - i)) +
                       " asks for more";
            }
            i = j;
        }
    }
    return std::string();
}

// On failure only *error is written and *range keeps its old value.
bool ParseFrameRange(const std::string& text, FrameRange* range, std::string* error) {
    // A-B, A-B:STEP, A- (to the end) or A alone.
    const size_t colon = text.find(':');
    const std::string span = text.substr(0, colon);
    const size_t dash = span.find('-');
    // At most 9 digits always fits in a long, and zero is refused, so a step of 0 fails.
    auto number = [](const std::string& t, long* v) {
        if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        *v = std::stol(t);
        return *v >= 1;
    };
    FrameRange r;
    bool ok = number(span.substr(0, dash), &r.first);
    if (ok && dash != std::string::npos) {
        const std::string last = span.substr(dash + 1);
        // With "A-", last keeps FrameRange's own value.
        ok = last.empty() || number(last, &r.last);
    } else if (ok) {
        r.last = r.first;
    }
    if (ok && colon != std::string::npos) ok = number(text.substr(colon + 1), &r.step);
    // A reversed span such as "10-3" is refused here.
    if (!ok || r.last < r.first) {
        *error = "--frames must read A-B or A-B:STEP with 1 <= A <= B, like 1-100 or 1-100:2, not '" + text + "'";
        return false;
    }
    *range = r;
    return true;
}

// Compares digit runs by their value and every other character by its byte value. For example "f2"
// < "f10": the runs "2" and "10" differ in significant length, 1 against 2.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            // Numbers compare by value: strip leading zeros, then the longer is larger.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0;
            // The runs have equal value and differ only in padding.
            if (ie - i != je - j) return ie - i > je - j;  // 007 before 7: the padded first
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one side runs out, that side (the prefix) sorts first.
    return a.size() - i < b.size() - j;
}

// Returns false without touching *files when the name has no pattern characters. '*' and '?' pass
// into the glob unchanged and act as wildcards.
bool ExpandPattern(const std::string& input, std::vector<std::string>* files) {
    const fs::path p(input);
    const std::string name = p.filename().string();
    if (!HasPatternChars(name)) return false;
    // As a shell glob: each '#' and each digit of %0Nd is one digit; %d is any run of digits.
    std::string glob;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '#') {
            glob += "[0-9]";
        } else if (c == '%') {
            size_t j = i + 1;
            // Only one leading '0' is skipped; the remaining digits are read as the width.
            if (j < name.size() && name[j] == '0') ++j;
            size_t width = 0;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
                width = width * 10 + (name[j] - '0');
                ++j;
            }
            if (j < name.size() && name[j] == 'd' && width <= 32) {
                // A width of 0 (%d or %0d) becomes "[0-9]*": one digit, then anything '*' matches.
                glob += width ? std::string() : std::string("[0-9]*");
                for (size_t k = 0; k < width; ++k) glob += "[0-9]";
                i = j;
            } else {
                // A '%' without a valid width and 'd' stays a literal '%'.
                glob += "%";
            }
        } else if (c == '[' || c == ']' || c == '\\') {
            glob += '\\';
            glob += c;
        } else {
            glob += c;
        }
    }
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    files->clear();
    std::error_code ec;
    // An error ends the listing quietly. The result can then be empty yet still true.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        // Hidden files and anything but regular files are left out. Each result keeps the input's
        // own folder form, so a name with no folder stays bare.
        if (it->is_regular_file() && f[0] != '.' && fnmatch(glob.c_str(), f.c_str(), 0) == 0) {
            files->push_back((p.parent_path() / f).string());
        }
    }
    std::sort(files->begin(), files->end(), NaturalLess);  // f2 before f10, as %d numbers them
    return true;
}

}  // namespace crispel
