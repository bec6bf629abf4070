// Popup::ParseStdOutResult on arbitrary captured output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Popup/PopupFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    ZT_JSON reply;
    const ZtResult r = Popup::ParseStdOutResult(output, reply);
    if (r.message[ZtResult::kMessageSize - 1] != '\0') abort();
    if (!r.error) {
        // Success is the all-zero record, and only with a reply line at the start of a line.
        static const ZtResult zero;
        if (std::memcmp(&r, &zero, sizeof r) != 0) abort();
        if (output.compare(0, 5, "json:") != 0 && output.find("\njson:") == std::string::npos) abort();
    } else if (std::strcmp(r.message, Popup::kNoReplyMessage) != 0 &&
               std::strcmp(r.message, Popup::kReplyParseMessage) != 0) {
        abort();
    } else if (std::strcmp(r.message, Popup::kNoReplyMessage) == 0 &&
               (output.compare(0, 5, "json:") == 0 || output.find("\njson:") != std::string::npos)) {
        abort();
    }
    return 0;
}
