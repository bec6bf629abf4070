// The OpenImageIO module on arbitrary files, and on their bytes in memory as from standard input: the
// formats crispel reads through it (JPEG, GIF, WebP, BMP, TGA, PNM, HDR, DPX, SGI, ICO, JPEG 2000,
// HEIF/AVIF, and the TIFF and EXR layouts the light module leaves to it), each told by its first bytes,
// and the refusal of every other. The file is named .tga, the one format without a signature, so that
// bytes no signature matches reach that reader too.
#include <OpenImageIO/imageio.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image_fuzz_support.h"

extern "C" const crispel::ImageModule* CrispelImageModule();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const crispel::ImageModule* m = [] {
        OIIO::attribute("threads", 1);  // one thread: a finding is reproducible
        return CrispelImageModule();
    }();
    // crispel reads PNG itself and never hands one to this module (OpenImageIO's PNG reader leaks an error
    // text as libpng jumps out of a file cut short).
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return 0;
    static fuzz_images::InputFile file(".tga");
    const std::string& path = file.Write(data, size);
    fuzz_images::ProbeAndRead(m, path, data, size);
    return 0;
}
