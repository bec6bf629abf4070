/*
 * Implements the ztUtils helpers: local date texts, zero-padded integers, readable file sizes,
 * SMPTE timecodes, lowering a thread's priority, and opening a browser. The helpers are
 * independent of each other. The only shared pieces are ErrorText and PriorityFailure, which turn
 * a pthread error code into a failing ZtResult.
 */
#include "Utils/ztUtils.h"

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Desktop/Browser.h"

namespace ztUtils {

namespace {

// strerror is not safe to call from several threads.
std::string ErrorText(int err) {
    // The string is built from the pointer strerror_r returns (the GNU form), which may point into
    // buf or at a static message, not from buf directly.
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

ZtResult PriorityFailure(int err) {
    return ZtResult::Failure("Failed to set Lowest Priority mode on thread - Error " + ErrorText(err));
}

}  // namespace

ztUtf8String getCurrentDateTimeStr(unsigned char mode) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be computed, every mode returns the empty string.
    if (localtime_r(&now, &local) == nullptr) return ztUtf8String();
    char buf[64];
    switch (mode) {
        case 0:
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
            return ztUtf8String(buf);
        case 1:
            std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
            return ztUtf8String(buf);
        case 2: {
            // English month names whatever the locale.
            static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            // tm_mon runs 0-11, and the modulo keeps the index inside the twelve-entry table.
            std::snprintf(buf, sizeof buf, "%s %02d - %02dh %02dm %02ds", kMonths[local.tm_mon % 12], local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec);
            return ztUtf8String(buf);
        }
        default:
            return ztUtf8String();
    }
}

ztUtf8String intToStringPadding(int value, int width) {
    // The width cap keeps the padded text inside buf. %0*d takes the width from its argument, and
    // a value wider than width prints in full: 5 at width 2 gives "05", 123 at width 2 gives
    // "123".
    if (width >= 100) return ztUtf8String();
    char buf[128];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    return ztUtf8String(buf);
}

ztUtf8String getFileSizePretty(long long bytes, int decimals, int unitMode) {
    // unitMode 0 and 2 use 1000; every other value uses 1024.
    const double kilo = (unitMode == 0 || unitMode == 2) ? 1000.0 : 1024.0;
    struct Unit {
        double size;
        const char* label;
    };
    const Unit units[] = {{kilo * kilo * kilo * kilo, " TB"}, {kilo * kilo * kilo, " GB"}, {kilo * kilo, " MB"},
                          {kilo, " KB"}};
    const double value = static_cast<double>(bytes);
    // Units are tried largest first with a strict greater-than. In mode 0, exactly 1000 bytes
    // gives "1000 B", while 1500 bytes divides to 1.5 and is passed to DoubleToString with " KB".
    for (const Unit& unit : units) {
        if (value > unit.size) return ztUtf8String::DoubleToString(value / unit.size, decimals) + unit.label;
    }
    return ztUtf8String(std::to_string(bytes) + " B");
}

ztUtf8String frameNumberToTimecode(unsigned long long frame, double fps, bool dropFrame) {
    const double rounded = std::round(fps);
    // A rate below one frame per second cannot number frames (and would divide by zero).
    if (!(rounded >= 1.0) || rounded > 1e9) return ztUtf8String();
    const unsigned long long rate = static_cast<unsigned long long>(rounded);
    unsigned long long drop = 0;
    // Drop frame applies only at 30 and 60, where 2 or 4 labels are skipped at the start of each
    // minute except every tenth; 29.97 rounds to 30, so it qualifies.
    if (dropFrame && rate == 30) drop = 2;
    if (dropFrame && rate == 60) drop = 4;
    const char separator = drop != 0 ? ';' : ':';

    // At 30 fps drop frame: an hour holds 108000 - 108 = 107892 frames, ten minutes 18000 - 18 =
    // 17982, the first minute 1800 and each other minute 1798.
    const unsigned long long framesPerHour = rate * 3600 - drop * 54;
    const unsigned long long framesPer10Minutes = rate * 600 - drop * 9;
    const unsigned long long framesFirstMinute = rate * 60;
    const unsigned long long framesOtherMinute = rate * 60 - drop;

    const unsigned long long hours = frame / framesPerHour;
    unsigned long long rest = frame % framesPerHour;
    const unsigned long long tens = rest / framesPer10Minutes;
    rest %= framesPer10Minutes;

    unsigned long long minutes = tens * 10;
    unsigned long long label = rest;  // frame label counted from the start of the minute
    // Worked at 30 fps drop frame, frame 1800: rest is 1800, which reaches the end of the first
    // minute, so rest becomes 0, minutes 1 and label 2, giving 00:01:00;02.
    if (rest >= framesFirstMinute) {
        rest -= framesFirstMinute;
        minutes += 1 + rest / framesOtherMinute;
        // The first `drop` labels of this minute do not exist; the last label is rate * 60 - 1.
        label = rest % framesOtherMinute + drop;
    }
    const unsigned long long seconds = label / rate;
    const unsigned long long frames = label % rate;

    const char* format = frames < 100    ? "%02llu:%02llu:%02llu%c%02llu"
                         : frames < 1000 ? "%02llu:%02llu:%02llu%c%03llu"
                                         : "%02llu:%02llu:%02llu%c%04llu";
    char buf[128];
    std::snprintf(buf, sizeof buf, format, hours, minutes, seconds, separator, frames);
    return ztUtf8String(buf);
}

ztUtf8String getHRESULTerrorMessage(const int& code) { return ztUtf8String(std::to_string(code)); }

ZtResult setThreadLowPriority(std::thread& thread) {
    const pthread_t handle = thread.native_handle();
    int policy = 0;
    sched_param param{};
    // The thread's current policy is kept; only the priority within that policy is lowered, to the
    // policy's minimum.
    int rc = pthread_getschedparam(handle, &policy, &param);
    if (rc != 0) {
        return PriorityFailure(rc);
    }
    const int lowest = sched_get_priority_min(policy);
    const int old = param.sched_priority;
    // A thread already at the minimum is left unchanged and reported as a success notice.
    if (old == lowest) {
        return ZtResult("Thread Policy : " + std::to_string(policy) + " is already at min value : " +
                            std::to_string(old),
                        true);
    }
    param.sched_priority = lowest;
    rc = pthread_setschedparam(handle, policy, &param);
    if (rc != 0) {
        return PriorityFailure(rc);
    }
    sched_param now{};
    int newPolicy = policy;
    // Read back so that the message shows the priority the system actually applied.
    pthread_getschedparam(handle, &newPolicy, &now);
    return ZtResult("Thread with Policy " + std::to_string(policy) + " changed priority from " +
                        std::to_string(old) + " to " + std::to_string(now.sched_priority),
                    true);
}

// The UTF-8 text of url goes to the current browser's OpenURL; nothing is returned.
void openURLInDefaultBrowser(const ztUtf8String& url) { Desktop::CurrentBrowser().OpenURL(url.Str()); }

}  // namespace ztUtils
