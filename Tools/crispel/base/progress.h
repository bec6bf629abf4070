// The progress line of a long run on a terminal.
#pragma once
#include <cstddef>
#include <string>

namespace crispel {

// "rendering: 12/300 frames, 24.0 fps, 0:12 left" (total 0: unknown), drawn over the line before;
// kClearLine clears it for the summary.
constexpr const char* kClearLine = "\r\033[K";
std::string ProgressLine(size_t done, size_t total, double secs);

}  // namespace crispel
