// PNG through libpng directly: the frames crispel reads and writes most, without loading the image module.
#pragma once
#include <cstddef>
#include <string>

#include "images/pixels.h"

namespace crispel {

// True when the bytes begin like a PNG file.
bool LooksLikePng(const void* data, size_t size);
// True when the file name asks for PNG.
bool IsPngName(const std::string& path);

// Decodes a PNG held in memory to RGBA at the depth `choose` picks from the file's (8 or 16).
// Values pass as stored: no gamma, no premultiplication.
bool ReadPng(const std::string& path, const void* data, size_t size, ChooseBits choose, const void* context,
             RgbaPixels* out, std::string* error);
// The header's size and depth only.
bool ProbePng(const std::string& path, const void* data, size_t size, FileInfo* info, std::string* error);

// The order of an 8-bit pixel's bytes in memory, for WritePng.
enum class ByteOrder { RGBA, BGRA, ARGB };

// Encodes RGBA of 8 or 16 bits to PNG and writes it all to fd. An 8-bit image of at most 256 distinct
// colours is written as a palette with its transparency, which decodes to the same RGBA. 8-bit pixels
// may come in another byte order, which the file does not keep.
bool WritePng(int fd, const RgbaOut& image, std::string* why, ByteOrder order = ByteOrder::RGBA);

}  // namespace crispel
