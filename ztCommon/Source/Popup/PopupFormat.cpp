/*
 * Builds the default request text, the popup position and the client's failure results, and reads
 * the application's reply out of its output. ParseStdOutResult scans the output line by line for
 * the reply prefix and hands the rest of that line to ZT_JSON. DefaultRequestText writes the
 * enumeration numbers that the application reads back.
 */
#include "Popup/PopupFormat.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "Utils/ztLogging.h"

namespace Popup {

ztUtf8String DefaultRequestText() {
    std::string text = std::string("{\"popup\": \"") + kHostSettings + "\"";
    text += ", \"tab\": " + std::to_string(TABS_ID_SETTINGS);
    text += ", \"plugin\": " + std::to_string(ZT_PLUGIN_STANDALONE);
    text += ", \"host\": " + std::to_string(DRV_HOST_DESKTOP);
    text += ", \"owner\": 0}";
    return ztUtf8String::MoveFromUtf8String(text);
}

// The sum is taken in 64 bits. Example: X = INT_MAX gives 2147483679, which is clamped to INT_MAX,
// and X = -40 gives -8.
Position PopupPosition(const int* x, const int* y) {
    if (x == nullptr || y == nullptr) return Position{kPositionOffset, kPositionOffset};
    // The coordinates come from the request text; X + 32 must not overflow for X near INT_MAX.
    auto shifted = [](int v) {
        int64_t s = static_cast<int64_t>(v) + kPositionOffset;
        return static_cast<int>(std::min<int64_t>(s, INT_MAX));
    };
    return Position{shifted(*x), shifted(*y)};
}

ZtResult AppNotFoundResult(const ztUtf8String& path) { return ZtResult::Failure(kAppNotFoundMessage + path); }

ZtResult ParseStdOutResult(const std::string& output, ZT_JSON& reply) {
    const size_t prefixSize = std::strlen(kReplyPrefix);
    size_t start = 0;
    // Using <= lets a last line with no newline be checked. Setting start to end + 1 past the end
    // stops the loop.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        // Example: in "options:{...}\njson:{\"a\":1}\r\n" the second line matches. Every '\r' is
        // removed before parsing, not only a trailing one.
        if (output.compare(start, prefixSize, kReplyPrefix) == 0 && end - start >= prefixSize) {
            std::string line = output.substr(start + prefixSize, end - start - prefixSize);
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            const ztUtf8String text = ztUtf8String::MoveFromUtf8String(line);
            if (reply.readJSONStr(text) != ZT_JSON_NO_ERROR) {
                if (g_logger.isLoggingActivated(ZT_LOG_LVL::ERR)) {
                    g_logger.log(kReplyParseLogMessage + text, ZT_LOG_LVL::ERR, kLogSource, "ParseStdOutResult");
                }
                return ZtResult::Failure(kReplyParseMessage);
            }
            return ZtResult();  // only the first reply line counts
        }
        start = end + 1;
    }
    return ZtResult::Failure(kNoReplyMessage);
}

}  // namespace Popup
