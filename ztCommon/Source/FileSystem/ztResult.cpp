#include "FileSystem/ztResult.h"

#include <cstring>

#include "String/ztUtf8String.h"

ZtResult::ZtResult(const ztUtf8String& msg, bool isNotice) : error(!isNotice), notice(isNotice) {
    const std::string& bytes = msg.Str();
    size_t n = bytes.size();
    if (n >= kMessageSize) {
        n = kMessageSize - 1;
        // Back up to the start of the character that would be cut, so the field stays UTF-8.
        // A character has at most three continuation bytes; invalid text is cut where it stands.
        for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80; ++k) --n;
    }
    std::memcpy(message, bytes.data(), n);
}
