// Image files in and out of the host's pixel layouts: PNG here, other formats through the image modules.
#include "images/image_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/module_loader.h"
#include "base/read_bounds.h"
#include "base/temp_files.h"
#include "images/image_module.h"
#include "images/png_io.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// The image module beside this executable, loaded once on first need. Null with a one-line reason when
// it cannot be.
const ImageModule* Module(std::string* error) {
    static OnceModule<ImageModule> module(kImageModuleFile, kImageModuleEntry, kImageModuleVersion, "image module",
                                          [](const std::string& why) {
                                              return "needs the image module, which cannot be loaded (" + why +
                                                     "); without it only PNG files are read and written";
                                          });
    return module.Get(error);
}

// The light module for the common TIFF and EXR files (libtiff and OpenEXR, loaded in milliseconds), when it
// knows this name. It declines what it cannot read or write exactly as the image module would (false
// with no reason), and that goes to the image module.
const ImageModule* LightModule(const std::string& path) {
    static OnceModule<ImageModule> module(kLightModuleFile, kLightModuleEntry, kImageModuleVersion,
                                          "light image module", [](const std::string& why) { return why; });
    const ImageModule* m = module.Get(nullptr);
    return m && m->can_read_name(path) ? m : nullptr;
}

// The whole of a regular file, or a one-line reason.
bool Slurp(const std::string& path, std::vector<unsigned char>* bytes, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) bytes->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < bytes->size()) {
        const ssize_t r = ::read(fd, bytes->data() + got, bytes->size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0)
            ok = false;
        else
            got += static_cast<size_t>(r);
    }
    if (!ok) *error = path + ": cannot be read (" + (errno ? std::strerror(errno) : "cut short") + ")";
    ::close(fd);
    return ok;
}

// The checks every file input passes before a reader sees it.
bool CheckInputFile(const std::string& path, std::string* error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        *error = path + ": no such file";
        return false;
    }
    if (fs::is_directory(path, ec)) {
        *error = path + ": is a folder, not an image";
        return false;
    }
    // A FIFO or a device would never end (or never begin).
    if (!fs::is_regular_file(path, ec)) {
        *error = path + ": not a regular file";
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        *error = path + ": cannot be read";
        return false;
    }
    return true;
}

// True when the file begins like a PNG.
bool FileIsPng(const std::string& path) {
    unsigned char sig[8];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, sig, sizeof(sig));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof(sig)) && LooksLikePng(sig, sizeof(sig));
}

struct Wanted {
    int depth;
    bool premiere;
    FrameBounds bounds;
};

std::string Size(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), bytes >= (1u << 30) ? "%.1f GB" : "%.0f MB",
                  bytes / (bytes >= (1u << 30) ? 1024.0 * 1024 * 1024 : 1024.0 * 1024));
    return buf;
}

// The depth a layer reads at: the file's own unless one is asked for; Premiere Pro has no 16-bit BGRA here.
// 0 when the header declares more than the run can hold: the file's pixels as read and as RGBA, or the
// world its enlargement needs; said from the header, before any pixel is allocated.
int ChooseDepth(const FileInfo& file, const void* context, std::string* why) {
    const auto* w = static_cast<const Wanted*>(context);
    int depth = w->depth ? w->depth : file.depth;
    if (depth == 16 && w->premiere) depth = 32;
    const FrameBounds& b = w->bounds;
    if (b.frame_bytes <= 0) return depth;
    const double n = static_cast<double>(file.width) * file.height;
    const double bytes = depth / 8.0;
    const double read = n * (std::max(1, file.channels) * std::max(1, file.depth / 8) + 4 * bytes);
    if (file.width <= 0 || file.height <= 0 || read > b.frame_bytes) {
        *why = std::to_string(file.width) + " x " + std::to_string(file.height) + " needs about " + Size(read) +
               " to read, more than --max-memory allows a frame (" + Size(b.frame_bytes) + ")";
        return 0;
    }
    // The output world, as the host makes it: the downsampled layer enlarged, with a pixel's spread.
    const double dw = std::ceil(file.width * static_cast<double>(b.ds_num) / b.ds_den);
    const double dh = std::ceil(file.height * static_cast<double>(b.ds_num) / b.ds_den);
    const double ow = std::ceil(dw * b.scale) + 2, oh = std::ceil(dh * b.scale) + 2;
    const double world = ow * oh * (depth == 8 ? 4 : depth == 16 ? 8 : 16);
    if (world > b.world_bytes) {
        char scale[32];
        std::snprintf(scale, sizeof(scale), "%g", b.scale);
        *why = std::to_string(file.width) + " x " + std::to_string(file.height) + " enlarged " + scale +
               " times needs a world of " + Size(world) + ", more than " +
               (b.world_bytes < kHostMaxWorldBytes ? "--max-memory allows (" : "the host makes (") +
               Size(b.world_bytes) + ")";
        return 0;
    }
    return depth;
}

}  // namespace

bool ProbeImage(const std::string& path, FileInfo* info, std::string* error) {
    if (!CheckInputFile(path, error)) return false;
    if (FileIsPng(path)) {
        // The header is at the start: a few kilobytes are plenty.
        std::vector<unsigned char> head(4096);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::read(fd, head.data(), head.size()) : -1;
        if (fd >= 0) ::close(fd);
        if (n > 0) {
            head.resize(static_cast<size_t>(n));
            if (ProbePng(path, head.data(), head.size(), info, error)) {
                if (info->width > 0 && info->height > 0) return true;
                *error = path + ": the image is empty";
                return false;
            }
            // A header beyond the first kilobytes: read it all.
            std::vector<unsigned char> all;
            if (!Slurp(path, &all, error)) return false;
            return ProbePng(path, all.data(), all.size(), info, error);
        }
    }
    if (const ImageModule* light = LightModule(path)) {
        if (light->probe(path, info, error) || !error->empty()) return error->empty();
    }
    const ImageModule* m = Module(error);
    if (!m) {
        *error = path + ": " + *error;
        return false;
    }
    return m->probe(path, info, error);
}

bool ReadLayer(const std::string& path, const void* data, size_t size, int depth, bool premiere, zthost::Image* out,
               LayerFile* file_out, std::string* error) {
    using zthost::Image;
    using zthost::PixelLayout;
    // The sample and bytes in memory are small; files keep to the run's bounds.
    const Wanted wanted{depth, premiere, data ? FrameBounds() : GetFrameBounds()};
    const size_t max_bytes = static_cast<size_t>(std::min(wanted.bounds.frame_bytes, 1e18));
    RgbaPixels px;
    std::vector<unsigned char> file;
    if (!data) {
        if (!CheckInputFile(path, error)) return false;
        if (FileIsPng(path)) {
            if (!Slurp(path, &file, error)) return false;
            data = file.data();
            size = file.size();
        }
    }
    if (data && LooksLikePng(data, size)) {
        if (!ReadPng(path, data, size, ChooseDepth, &wanted, &px, error)) return false;
    } else {
        const ImageModule* light = LightModule(path);
        if (!light || !light->read(path, data, size, ChooseDepth, &wanted, max_bytes, &px, error)) {
            if (!error->empty()) return false;
            const ImageModule* m = Module(error);
            if (!m) {
                *error = path + ": " + *error;
                return false;
            }
            if (!m->read(path, data, size, ChooseDepth, &wanted, max_bytes, &px, error)) return false;
        }
    }
    std::vector<unsigned char>().swap(file);
    if (px.width <= 0 || px.height <= 0) {
        *error = path + ": the image is empty";
        return false;
    }
    file_out->depth = px.file_depth;
    file_out->channels = px.channels;
    file_out->associated = px.associated;
    const int w = px.width, h = px.height;
    const size_t n = static_cast<size_t>(w) * h;

    // In place: every layout keeps the size of the RGBA pixel it comes from.
    uint8_t* q = px.bytes.data();
    PixelLayout layout;
    if (px.bits == 8) {
        layout = premiere ? PixelLayout::BGRA8 : PixelLayout::ARGB8;
        for (size_t i = 0; i < n; ++i, q += 4) {
            const uint8_t r = q[0], g = q[1], b = q[2], a = q[3];
            if (premiere) {
                q[0] = b, q[1] = g, q[2] = r, q[3] = a;
            } else {
                q[0] = a, q[1] = r, q[2] = g, q[3] = b;
            }
        }
    } else if (px.bits == 16) {
        layout = PixelLayout::ARGB16;
        for (size_t i = 0; i < n; ++i, q += 8) {
            uint16_t p[4];
            std::memcpy(p, q, sizeof(p));
            const PF_Pixel16 v{To32768(p[3]), To32768(p[0]), To32768(p[1]), To32768(p[2])};
            std::memcpy(q, &v, sizeof(v));
        }
    } else {
        // Float files, and 16-bit files in Premiere Pro.
        layout = premiere ? PixelLayout::BGRA32F : PixelLayout::ARGB32F;
        for (size_t i = 0; i < n; ++i, q += 16) {
            float p[4], v[4];
            std::memcpy(p, q, sizeof(p));
            if (premiere) {
                v[0] = p[2], v[1] = p[1], v[2] = p[0], v[3] = p[3];
            } else {
                v[0] = p[3], v[1] = p[0], v[2] = p[1], v[3] = p[2];
            }
            std::memcpy(q, v, sizeof(v));
        }
    }
    if (px.bytes.size() != n * zthost::PixelBytes(layout)) {
        *error = path + ": unexpected pixel data";
        return false;
    }
    out->width = w;
    out->height = h;
    out->layout = layout;
    out->bytes = std::move(px.bytes);
    return true;
}

bool CanReadName(const std::string& path) {
    if (IsPngName(path) || LightModule(path)) return true;
    const ImageModule* m = Module(nullptr);
    return m && m->can_read_name(path);
}

bool NeedsImageModule(const std::string& path) { return !IsPngName(path) && !LightModule(path); }

bool CanWriteFormat(const std::string& path, std::string* error) {
    if (IsPngName(path) || LightModule(path)) return true;
    std::string why;
    const ImageModule* m = Module(&why);
    if (!m && error) *error = path + ": " + why;
    return m && m->can_write(path);
}

namespace {

// Counts a GIF's images, at most two: blocks are walked, their data skipped.
bool GifHasTwoImages(const std::vector<unsigned char>& d) {
    size_t p = 13;
    if (d.size() < p || std::memcmp(d.data(), "GIF8", 4) != 0) return false;
    if (d[10] & 0x80) p += 3u * (1u << ((d[10] & 7) + 1));  // the global colour table
    auto skip_sub_blocks = [&]() {
        while (p < d.size() && d[p] != 0) p += d[p] + 1u;
        ++p;
    };
    int images = 0;
    while (p < d.size()) {
        const unsigned char block = d[p++];
        if (block == 0x21) {  // extension: label, then sub-blocks
            ++p;
            skip_sub_blocks();
        } else if (block == 0x2C) {  // image: descriptor, local table, LZW size, sub-blocks
            if (++images == 2) return true;
            if (p + 9 > d.size()) return false;
            const unsigned char flags = d[p + 8];
            p += 9;
            if (flags & 0x80) p += 3u * (1u << ((flags & 7) + 1));
            ++p;
            skip_sub_blocks();
        } else {
            return false;  // the trailer, or damage
        }
    }
    return false;
}

bool PngHasAnimation(const std::vector<unsigned char>& d) {
    if (d.size() < 8 || !LooksLikePng(d.data(), d.size())) return false;
    for (size_t p = 8; p + 8 <= d.size();) {
        const uint32_t len = (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
        const char* type = reinterpret_cast<const char*>(&d[p + 4]);
        if (std::memcmp(type, "acTL", 4) == 0) {
            // frames: the first four bytes of the chunk
            if (p + 12 > d.size()) return false;
            const uint32_t frames =
                (uint32_t(d[p + 8]) << 24) | (uint32_t(d[p + 9]) << 16) | (uint32_t(d[p + 10]) << 8) | d[p + 11];
            return frames > 1;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) return false;
        p += 12u + len;
    }
    return false;
}

}  // namespace

Animation AnimationOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Animation::kNone;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Animation::kNone;
    }
    // A GIF's second image may lie anywhere: the whole file, up to a bound no still GIF needs.
    std::vector<unsigned char> d(static_cast<size_t>(std::min<off_t>(st.st_size, 64 << 20)));
    size_t got = 0;
    while (got < d.size()) {
        const ssize_t n = ::read(fd, d.data() + got, d.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    d.resize(got);
    if (GifHasTwoImages(d)) return Animation::kGif;
    if (PngHasAnimation(d)) return Animation::kApng;
    // WebP: RIFF, WEBP, then VP8X whose flags carry the animation bit.
    if (d.size() >= 21 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBPVP8X", 8) == 0 &&
        (d[20] & 0x02)) {
        return Animation::kWebp;
    }
    return Animation::kNone;
}

bool IsAnimationName(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".gif" || ext == ".apng" || ext == ".png" || ext == ".webp";
}

int DeepestDepth(const std::string& path) {
    if (IsPngName(path)) return 16;
    if (const ImageModule* light = LightModule(path)) return light->deepest_depth(path);
    const ImageModule* m = Module(nullptr);
    return m ? m->deepest_depth(path) : 8;
}

namespace {

// The channels a render is written with: the source's, with alpha added where the render has
// translucent pixels (a canvas, the edge of a point-shaped pixel) and colour where it is not grey.
int ChannelsFor(const zthost::Image& img, int source_channels) {
    using zthost::PixelLayout;
    int ch = source_channels >= 1 && source_channels <= 4 ? source_channels : 4;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    const uint8_t* p = img.bytes.data();
    const size_t pb = img.pixel_bytes();
    const bool bgra = zthost::IsBGRA(img.layout);
    const bool is_float = zthost::IsFloat(img.layout);
    auto channel = [&](size_t i, int k) -> float {  // k: 0 r, 1 g, 2 b, 3 a
        const int slot = bgra ? (k == 3 ? 3 : 2 - k) : (k == 3 ? 0 : k + 1);
        const uint8_t* q = p + i * pb;
        if (is_float) {
            float v;
            std::memcpy(&v, q + slot * 4, 4);
            return v;
        }
        if (img.layout == PixelLayout::ARGB16) {
            uint16_t v;
            std::memcpy(&v, q + slot * 2, 2);
            return v / 32768.0f;
        }
        return q[slot] / 255.0f;
    };
    // An alpha a step or two short of opaque is the kernels' rounding of weights that sum to one (linear
    // and Nearest AA between whole pixels), not transparency: an opaque input stays opaque.
    constexpr float kOpaque = 1.0f - 1.0f / 128;
    if (ch == 1 || ch == 3) {
        for (size_t i = 0; i < n; ++i) {
            if (channel(i, 3) < kOpaque) {
                ++ch;
                break;
            }
        }
    }
    if (ch <= 2) {
        for (size_t i = 0; i < n; ++i) {
            const float r = channel(i, 0);
            if (channel(i, 1) != r || channel(i, 2) != r) {
                ch += 2;
                break;
            }
        }
    }
    return ch;
}

}  // namespace

bool WriteImage(const std::string& path, zthost::Image* image, const ImageWrite& how, std::string* error,
                std::string* staged) {
    const int depth = how.depth;
    const LayerFile& like = how.like;
    using zthost::PixelLayout;
    zthost::Image& img = *image;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    const int channels = ChannelsFor(img, like.channels);
    const bool bgra = zthost::IsBGRA(img.layout);
    const bool is_float = zthost::IsFloat(img.layout);
    const size_t type_size = depth == 8 ? 1 : depth == 16 ? 2 : 4;

    const bool png = IsPngName(path) && depth != 32;
    // 8-bit pixels go to PNG as they are: the writer knows their byte order.
    const bool as_is = png && depth == 8 && img.pixel_bytes() == 4;
    const ByteOrder order = bgra ? ByteOrder::BGRA : ByteOrder::ARGB;

    // Else RGBA in the file's type, from the world's layout: in place when a pixel keeps its size (each
    // pixel is read whole before it is written), else in a buffer of its own.
    std::vector<uint8_t> rgba;
    uint8_t* dst = img.bytes.data();
    if (img.pixel_bytes() != 4 * type_size) {
        rgba.resize(n * 4 * type_size);
        dst = rgba.data();
    }
    for (size_t i = 0; i < (as_is ? 0 : n); ++i) {
        const uint8_t* p = img.bytes.data() + i * img.pixel_bytes();
        float f[4];  // r, g, b, a
        if (img.layout == PixelLayout::ARGB16) {
            uint16_t c[4];
            std::memcpy(c, p, sizeof(c));
            const uint16_t v[4] = {To65535(c[1]), To65535(c[2]), To65535(c[3]), To65535(c[0])};
            if (depth == 16) {
                std::memcpy(&dst[i * 8], v, sizeof(v));
                continue;
            }
            for (int k = 0; k < 4; ++k) f[k] = v[k] / 65535.0f;
        } else if (is_float) {
            float c[4];
            std::memcpy(c, p, sizeof(c));
            if (bgra) {
                f[0] = c[2], f[1] = c[1], f[2] = c[0], f[3] = c[3];
            } else {
                f[0] = c[1], f[1] = c[2], f[2] = c[3], f[3] = c[0];
            }
        } else {
            uint8_t c[4];
            if (bgra) {
                c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = p[3];
            } else {
                c[0] = p[1], c[1] = p[2], c[2] = p[3], c[3] = p[0];
            }
            if (depth == 8) {
                std::memcpy(&dst[i * 4], c, 4);
                continue;
            }
            for (int k = 0; k < 4; ++k) f[k] = c[k] / 255.0f;
        }
        if (depth == 32) {
            std::memcpy(&dst[i * 16], f, sizeof(f));
        } else if (depth == 16) {
            for (int k = 0; k < 4; ++k) {
                const float c = std::min(1.0f, std::max(0.0f, f[k]));
                const uint16_t v = static_cast<uint16_t>(c * 65535.0f + 0.5f);
                std::memcpy(&dst[i * 8 + k * 2], &v, 2);
            }
        } else {
            for (int k = 0; k < 4; ++k) {
                const float c = std::min(1.0f, std::max(0.0f, f[k]));
                dst[i * 4 + k] = static_cast<uint8_t>(c * 255.0f + 0.5f);
            }
        }
    }

    const ImageModule* light = png ? nullptr : LightModule(path);
    const ImageModule* module = nullptr;
    if (!png && !light) {
        module = Module(error);
        if (!module) {
            *error = path + ": " + *error;
            return false;
        }
    }
    RgbaOut rgba_out;
    rgba_out.width = img.width;
    rgba_out.height = img.height;
    rgba_out.bits = depth;
    rgba_out.x = how.place.x;
    rgba_out.y = how.place.y;
    rgba_out.full_w = how.place.full_w;
    rgba_out.full_h = how.place.full_h;
    rgba_out.pixels = dst;
    rgba_out.channels = channels;
    rgba_out.associated = like.associated;

    std::string tmp, why;
    // A FIFO or a device is written to as it is (there is nothing to rename into its place); a file
    // through a temporary file beside it.
    const int special = OpenSpecialOutput(path, &why);
    if (special >= 0 && staged) {
        ::close(special);
        *error = path + ": cannot write (a FIFO or a device among many frames' outputs)";
        return false;
    }
    const int fd = special != -2 ? special : CreateTempBeside(path, &tmp, &why);
    if (fd < 0) {
        *error = path + ": cannot write (" + why + ")";
        return false;
    }
    bool ok = true;
    if (png) {
        ok = WritePng(fd, rgba_out, &why, as_is ? order : ByteOrder::RGBA);
    } else if (!light || !(ok = light->write(path, fd, rgba_out, &why))) {
        // Declined by the light module: nothing is written yet.
        if (why.empty()) module = Module(&why);
        ok = why.empty() && module->write(path, fd, rgba_out, &why);
    }
    if (special >= 0) {
        if (::close(fd) != 0 && ok) {
            ok = false;
            why = std::strerror(errno);
        }
    } else {
        ok = staged ? StageTemp(fd, tmp, ok, &why) : FinishTemp(fd, tmp, path, ok, &why);
        if (ok && staged) *staged = tmp;  // still listed: an interruption removes it
    }
    if (!ok) *error = path + ": cannot write (" + why + ")";
    return ok;
}

}  // namespace crispel
