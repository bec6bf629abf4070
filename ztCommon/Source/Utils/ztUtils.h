// Small utilities shared across the library and both programs: date texts, padded numbers, file
// sizes, timecodes, thread priority, opening a web address, and trivial min/max helpers.
#ifndef ZT_UTILS_ZTUTILS_H
#define ZT_UTILS_ZTUTILS_H

#include <cstddef>
#include <thread>

#include "FileSystem/ztResult.h"
#include "String/ztUtf8String.h"

namespace ztUtils {

// The current local time. mode 0: "%Y-%m-%d %H:%M:%S"; 1: "%Y-%m-%d_%H-%M-%S" (for file names);
// 2: "Dec 11 - 23h 05m 09s"; any other mode: the empty string.
ztUtf8String getCurrentDateTimeStr(unsigned char mode);

// value with leading zeros up to width digits; the empty string when width is 100 or more.
ztUtf8String intToStringPadding(int value, int width);

// bytes in the largest unit it exceeds (TB, GB, MB, KB, strictly greater), with `decimals` digits;
// else "<bytes> B". Units are powers of 1000 for unitMode 0 and 2, of 1024 otherwise.
ztUtf8String getFileSizePretty(long long bytes, int decimals, int unitMode);

// SMPTE timecode "hh:mm:ss:ff" of a frame number. Drop-frame numbering ("hh:mm:ss;ff") applies when
// dropFrame is set and fps rounds to 30 or 60. Frame labels of 100 and more take 3 or 4 digits.
// The empty string when fps does not round to a positive rate.
ztUtf8String frameNumberToTimecode(unsigned long long frame, double fps, bool dropFrame);

// The code in decimal: this platform has no system text for it.
ztUtf8String getHRESULTerrorMessage(const int& code);

// Gives the thread the lowest priority of its scheduling policy. A notice tells what happened (also
// when it was already at the lowest); an error when the system refuses.
ZtResult setThreadLowPriority(std::thread& thread);

// Opens url (an absolute address, e.g. "https://...") in the default browser; nothing is reported.
void openURLInDefaultBrowser(const ztUtf8String& url);

}  // namespace ztUtils

inline int int_min(int a, int b) { return a < b ? a : b; }
inline int int_max(int a, int b) { return a > b ? a : b; }
inline size_t st_min(size_t a, size_t b) { return a < b ? a : b; }
inline size_t st_max(size_t a, size_t b) { return a > b ? a : b; }
inline long long s64_min(long long a, long long b) { return a < b ? a : b; }
inline long long s64_max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long u64_min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long u64_max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
// Returns a unchanged; callers keep b for a later hash.
inline int halvi_lame_hash(int a, int /*b*/) { return a; }

#endif  // ZT_UTILS_ZTUTILS_H
