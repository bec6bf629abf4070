// What the tests of the module inside real hosts (ffmpeg, melt, GStreamer) share: the tools they look
// for, and the files they hand over and take back (PNG pictures, raw RGBA frames).
#pragma once
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frei0r_support.h"

namespace zttest {

inline bool Have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A host's raw RGBA output as frames of w x h.
inline std::vector<Rgba> RawFrames(const std::string& path, int w, int h) {
    const std::string bytes = Slurp(path);
    const size_t frame = size_t(w) * h * 4;
    std::vector<Rgba> frames;
    for (size_t at = 0; at + frame <= bytes.size(); at += frame)
        frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + frame));
    if (bytes.size() % frame) frames.emplace_back();  // a partial frame never equals a frame
    return frames;
}

inline bool WritePng(const std::string& path, const Rgba& img, int w, int h) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, img.data(), 0, nullptr) != 0;
}

inline bool ReadPng(const std::string& path, Rgba* img, int* w, int* h) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    img->assign(PNG_IMAGE_SIZE(image), 0);
    *w = int(image.width);
    *h = int(image.height);
    return png_image_finish_read(&image, nullptr, img->data(), 0, nullptr) != 0;
}

}  // namespace zttest
