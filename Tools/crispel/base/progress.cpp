// The progress line of a long run on a terminal.
#include "base/progress.h"

#include <cstdio>

namespace crispel {

std::string ProgressLine(size_t done, size_t total, double secs) {
    auto clock = [](double s) {
        // Rounds to whole seconds: 3725.4 gives 3725, shown as 1:02:05; under an hour, 72 shows as
        // 1:12.
        const long n = static_cast<long>(s + 0.5);
        char buf[32];
        if (n >= 3600) {
            std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", n / 3600, n / 60 % 60, n % 60);
        } else {
            std::snprintf(buf, sizeof(buf), "%ld:%02ld", n / 60, n % 60);
        }
        return std::string(buf);
    };
    // With no time elapsed the rate is 0, which words the time left as "?".
    const double fps = secs > 0 ? done / secs : 0;
    char buf[160];
    // A total of 0, or one already passed, shows only the count; else 12 of 300 at 24 fps leaves
    // 288 / 24 = 12 s, shown as 0:12.
    if (total >= done && total > 0) {
        std::snprintf(buf, sizeof(buf), "%scrispel: rendering: %zu/%zu frames, %.1f fps, %s left", kClearLine, done,
                      total, fps, fps > 0 ? clock((total - done) / fps).c_str() : "?");
    } else {
        std::snprintf(buf, sizeof(buf), "%scrispel: rendering: %zu frames, %.1f fps", kClearLine, done, fps);
    }
    return buf;
}

}  // namespace crispel
