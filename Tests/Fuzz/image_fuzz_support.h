// What the image-reader fuzzers share: a file of the fuzzer's bytes (the readers open files by name, as
// crispel hands them over) and the depth choice crispel makes, with its bound on what a read may hold.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "images/image_module.h"
#include "images/pixels.h"

namespace fuzz_images {

// Bounded as a run with --max-memory 256M would be: a file may not ask for more.
constexpr size_t kMaxBytes = size_t(256) << 20;

// The file's own depth, refused when its pixels alone pass the bound.
inline int Choose(const crispel::FileInfo& f, const void*, std::string* why) {
    const double bytes = static_cast<double>(f.width) * f.height * 4 * (f.depth / 8) * 2;
    if (f.width <= 0 || f.height <= 0 || bytes > kMaxBytes) {
        *why = "too large";
        return 0;
    }
    return f.depth == 16 || f.depth == 32 ? f.depth : 8;
}

// A file named with ext, rewritten with each input.
class InputFile {
public:
    explicit InputFile(const std::string& ext) {
        std::string t = "/tmp/crispel-fuzz-XXXXXX" + ext;
        fd_ = mkstemps(t.data(), static_cast<int>(ext.size()));
        path_ = t;
    }
    ~InputFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }
    const std::string& Write(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) abort();
        return path_;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// The module's probe, then its read of the file and of the same bytes in memory (as from standard
// input); what a read gives back is whole: RGBA of its depth for every pixel.
inline void ProbeAndRead(const crispel::ImageModule* m, const std::string& path, const uint8_t* data, size_t size) {
    crispel::FileInfo info;
    std::string error;
    m->probe(path, &info, &error);
    for (const uint8_t* bytes : {static_cast<const uint8_t*>(nullptr), data}) {
        crispel::RgbaPixels px;
        if (m->read(path, bytes, bytes ? size : 0, Choose, nullptr, kMaxBytes, &px, &error) &&
            px.bytes.size() != static_cast<size_t>(px.width) * px.height * 4 * (px.bits / 8)) {
            abort();
        }
    }
}

}  // namespace fuzz_images
