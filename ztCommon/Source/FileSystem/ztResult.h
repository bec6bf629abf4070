// ZtResult: the result record of file, folder and popup operations.
//
// A fixed 258-byte record, returned by value and copied whole: a failure flag, a notice flag and a
// zero-padded UTF-8 message. All zero bytes means success.
#ifndef ZT_FILESYSTEM_ZTRESULT_H
#define ZT_FILESYSTEM_ZTRESULT_H

#include <cstddef>
#include <type_traits>

class ztUtf8String;

struct ZtResult {
    static constexpr size_t kMessageSize = 256;

    bool error = false;
    bool notice = false;
    char message[kMessageSize] = {};

    ZtResult() = default;
    // error is the opposite of notice. A message of 256 bytes or more is cut before the last whole
    // character that fits, so the field always ends with a zero byte and stays valid UTF-8.
    ZtResult(const ztUtf8String& msg, bool isNotice);

    // A failure carrying msg.
    static ZtResult Failure(const ztUtf8String& msg) { return ZtResult(msg, false); }

    bool Ok() const { return !error; }
};

static_assert(sizeof(ZtResult) == 258, "ZtResult is a 258-byte record");
static_assert(offsetof(ZtResult, error) == 0, "error is byte 0");
static_assert(offsetof(ZtResult, notice) == 1, "notice is byte 1");
static_assert(offsetof(ZtResult, message) == 2, "message is bytes 2 to 257");
static_assert(std::is_trivially_copyable<ZtResult>::value, "ZtResult is copied with its full size");
static_assert(std::is_standard_layout<ZtResult>::value, "ZtResult has a fixed layout");

#endif  // ZT_FILESYSTEM_ZTRESULT_H
