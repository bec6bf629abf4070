// Pixels as the image readers and writers pass them: a file's header, its pixels as RGBA, what is written.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace crispel {

// A file's pixels at their depth: 8, 16 or 32 (float). Alpha is full scale when the file has none.
struct FileInfo {
    int width = 0, height = 0;
    int depth = 8;  // the file's own depth, as crispel renders it
    int channels = 4;
};

// A file's pixels as RGBA, 4 channels of `bits` (8, 16 or 32 for float) each.
struct RgbaPixels {
    int width = 0, height = 0;
    int file_depth = 8;
    int channels = 4;         // the file's own: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    bool associated = false;  // its alpha is associated (premultiplied), as TIFF and EXR may say
    int bits = 8;
    std::vector<unsigned char> bytes;
};

// What the file is written as: given as RGBA of `bits`, its pixel (0, 0) at (x, y) of a full_w x full_h
// layer; stored with `channels` of them (1 grey from red, 2 grey and alpha, 3 RGB, 4 RGBA).
struct RgbaOut {
    int width = 0, height = 0;
    int bits = 8;
    int channels = 4;
    bool associated = false;  // label the alpha associated, as the source's was
    int x = 0, y = 0, full_w = 0, full_h = 0;
    const void* pixels = nullptr;
};

// Given the file's header (its size, depth and channels), the depth to read it at: 8, 16 or 32; 0 refuses
// the file before its pixels are allocated (too large for the run), with the reason in *why.
using ChooseBits = int (*)(const FileInfo& file, const void* context, std::string* why);

// The host's 16-bit range and a file's, each way with rounding.
inline unsigned short To32768(unsigned v) {
    return static_cast<unsigned short>((static_cast<unsigned long long>(v) * 65536u + 65535u) / 131070u);
}
inline unsigned short To65535(unsigned v) {
    if (v > 32768u) v = 32768u;
    return static_cast<unsigned short>((v * 65535u + 16384u) / 32768u);
}

// Writes all of data, or says why not.
inline bool WriteAll(int fd, const unsigned char* data, size_t size, std::string* why) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file-size limit (ulimit -f) is a destination that refuses the bytes, as a full disk is.
            *why = n == 0           ? "nothing written"
                   : errno == EFBIG ? "the file-size limit is reached"
                                    : std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace crispel
