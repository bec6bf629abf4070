// The light image module (TIFF through libtiff, EXR through OpenEXR) on arbitrary files: its probe and its
// read, as crispel calls them, with a bound on what a read may hold.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image_fuzz_support.h"

extern "C" const crispel::ImageModule* CrispelLightImageModule();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const crispel::ImageModule* m = CrispelLightImageModule();
    static fuzz_images::InputFile tif(".tif"), exr(".exr");
    const bool is_exr = size >= 4 && std::memcmp(data, "\x76\x2f\x31\x01", 4) == 0;
    const std::string& path = (is_exr ? exr : tif).Write(data, size);
    fuzz_images::ProbeAndRead(m, path, data, size);
    return 0;
}
