// The OpenImageIO module on arbitrary files: the formats crispel reads through it (JPEG, GIF, WebP, BMP,
// TGA, PNM, HDR, DPX, SGI, ICO, JPEG 2000, HEIF/AVIF, and the TIFF and EXR layouts the light module leaves
// to it), each told by its first bytes, and the refusal of every other. The file is named .tga, the one
// format without a signature, so that bytes no signature matches reach that reader too.
#include <OpenImageIO/imageio.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image_fuzz_support.h"
#include "images/image_module.h"

extern "C" const crispel::ImageModule* CrispelImageModule();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const crispel::ImageModule* m = [] {
        OIIO::attribute("threads", 1);  // one thread: a finding is reproducible
        return CrispelImageModule();
    }();
    static fuzz_images::InputFile file(".tga");
    const std::string& path = file.Write(data, size);
    crispel::FileInfo info;
    std::string error;
    m->probe(path, &info, &error);
    crispel::RgbaPixels px;
    if (m->read(path, nullptr, 0, fuzz_images::Choose, nullptr, fuzz_images::kMaxBytes, &px, &error)) {
        if (px.bytes.size() != static_cast<size_t>(px.width) * px.height * 4 * (px.bits / 8)) abort();
    }
    return 0;
}
