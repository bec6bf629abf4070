// The table every image module gives crispel: probe, read, write, and what a file name can hold.
// The formats beyond PNG live in modules of their own (OpenImageIO and its many libraries; libtiff and
// OpenEXR for the common TIFF and EXR files), loaded the first time a file needs one: the commands that
// never touch such a file start fast.
#pragma once
#include <cstddef>
#include <string>

#include "images/pixels.h"

namespace crispel {

struct ImageModule {
    int version;
    // Opens the header only; an empty image is refused.
    bool (*probe)(const std::string& path, FileInfo* info, std::string* error);
    // Reads a file (or the bytes of one, when data is set). max_bytes: what the reader may hold at once
    // (the file's pixels, its tiles, its canvas, its header's attributes; 0: no bound), checked against
    // what the header declares before anything that large is allocated.
    bool (*read)(const std::string& path, const void* data, size_t size, ChooseBits choose, const void* context,
                 size_t max_bytes, RgbaPixels* out, std::string* error);
    // True when a reader knows this file name's extension.
    bool (*can_read_name)(const std::string& path);
    // True when the format of this file name can be written.
    bool (*can_write)(const std::string& path);
    // The deepest depth (8, 16 or 32) the format of this file name holds.
    int (*deepest_depth)(const std::string& path);
    // Encodes the image in the format of `path` and writes it all to fd (already open and empty).
    bool (*write)(const std::string& path, int fd, const RgbaOut& image, std::string* why);
};

constexpr int kImageModuleVersion = 3;
constexpr const char* kImageModuleFile = "crispel-oiio.so";
constexpr const char* kImageModuleEntry = "CrispelImageModule";
// The same table for the common TIFF and EXR files; its probe, read and write decline (false, no reason)
// what they cannot do as the image module would.
constexpr const char* kLightModuleFile = "crispel-tiffexr.so";
constexpr const char* kLightModuleEntry = "CrispelLightImageModule";

}  // namespace crispel
