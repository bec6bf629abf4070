// The image formats beyond PNG live in a module of their own (OpenImageIO and its many libraries), which
// crispel loads the first time a file needs it: the commands that never touch such a file start fast.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace crispel {

struct FileInfo;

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

// Given the file's depth, the depth to read it at.
using ChooseBits = int (*)(int file_depth, const void* context);

struct ImageModule {
    int version;
    // Opens the header only; an empty image is refused.
    bool (*probe)(const std::string& path, FileInfo* info, std::string* error);
    // Reads a file (or the bytes of one, when data is set).
    bool (*read)(const std::string& path, const void* data, size_t size, ChooseBits choose, const void* context,
                 RgbaPixels* out, std::string* error);
    // True when a reader knows this file name's extension.
    bool (*can_read_name)(const std::string& path);
    // True when the format of this file name can be written.
    bool (*can_write)(const std::string& path);
    // The deepest depth (8, 16 or 32) the format of this file name holds.
    int (*deepest_depth)(const std::string& path);
    // Encodes the image in the format of `path` and writes it all to fd (already open and empty).
    bool (*write)(const std::string& path, int fd, const RgbaOut& image, std::string* why);
};

// Writes all of data, or says why not.
inline bool WriteAll(int fd, const unsigned char* data, size_t size, std::string* why) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

constexpr int kImageModuleVersion = 2;
constexpr const char* kImageModuleFile = "crispel-oiio.so";
constexpr const char* kImageModuleEntry = "CrispelImageModule";
// The same table for the common TIFF and EXR files; its probe, read and write decline (false, no reason)
// what they cannot do as the image module would.
constexpr const char* kLightModuleFile = "crispel-tiffexr.so";
constexpr const char* kLightModuleEntry = "CrispelLightImageModule";

}  // namespace crispel
