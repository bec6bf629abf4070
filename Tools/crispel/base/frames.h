// Frames by name: patterns of numbered files, natural order, and --frames ranges.
#pragma once
#include <climits>
#include <string>
#include <vector>

namespace crispel {

// True when a file name has a frame number's place: a '#' run or %0Nd (%d).
bool IsFramePattern(const std::string& path);
// The file name of frame n in a pattern: the first '#' run or %0Nd takes n, zero-padded (to at most
// kMaxFrameDigits).
std::string FrameName(const std::string& pattern, long n);
// A frame number has at most this many digits (2^31 has ten): a wider field is refused.
constexpr size_t kMaxFrameDigits = 10;
// Empty when OUTPUT's file name can name many frames, else why not: a field wider than a frame number,
// or a '%' that is not one (%s, %n, %x: printf's, never a frame's).
std::string OutputPatternProblem(const std::string& output);
// Names in natural order: numbers by value (f2 before f10), else as strings.
bool NaturalLess(const std::string& a, const std::string& b);

// --frames A-B or A-B:STEP: the frames of a sequence or movie to render, numbered from 1 as in the whole.
struct FrameRange {
    long first = 1, last = LONG_MAX, step = 1;
    bool Has(long n) const { return n >= first && n <= last && (n - first) % step == 0; }
};
// False with a reason when the text is not a range.
bool ParseFrameRange(const std::string& text, FrameRange* range, std::string* error);

// The frames a pattern names: '#' runs and %0Nd stand for digits, '*' and '?' as in the shell.
// Sorted; empty when nothing matches. False when input is not a pattern.
bool ExpandPattern(const std::string& input, std::vector<std::string>* files);

}  // namespace crispel
