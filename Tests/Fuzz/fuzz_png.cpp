// crispel's own PNG reader (libpng) on arbitrary bytes: the header probe and the read at the file's depth,
// with a bound on what a read may hold; what it reads is encoded again and must read back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image_fuzz_support.h"
#include "images/png_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crispel::FileInfo info;
    std::string error;
    crispel::ProbePng("fuzz.png", data, size, &info, &error);
    crispel::RgbaPixels px;
    if (!crispel::ReadPng("fuzz.png", data, size, fuzz_images::Choose, nullptr, &px, &error)) return 0;
    const size_t n = static_cast<size_t>(px.width) * px.height;
    if (px.bytes.size() != n * 4 * (px.bits / 8)) abort();
    if (n > (1u << 16)) return 0;  // the round trip for small images only
    crispel::RgbaOut out;
    out.width = px.width;
    out.height = px.height;
    out.bits = px.bits;
    out.pixels = px.bytes.data();
    out.full_w = px.width;
    out.full_h = px.height;
    // Encoded into a temporary file, then read back.
    FILE* file = tmpfile();
    std::string why;
    if (!file || !crispel::WritePng(fileno(file), out, &why)) abort();
    const off_t end = lseek(fileno(file), 0, SEEK_END);
    std::vector<unsigned char> again(static_cast<size_t>(end));
    if (pread(fileno(file), again.data(), again.size(), 0) != end) abort();
    fclose(file);
    crispel::RgbaPixels back;
    if (!crispel::ReadPng("again.png", again.data(), again.size(), fuzz_images::Choose, nullptr, &back, &why)) abort();
    if (back.bits != px.bits || back.bytes != px.bytes) abort();
    return 0;
}
