// What both image modules check of an EXR file before OpenEXR reads its header.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace crispel {

namespace exr_header {

// The file's bytes in order, from a file or from memory (a file on standard input).
class Cursor {
public:
    Cursor(std::FILE* f, long long size) : f_(f), size_(size) {}
    Cursor(const unsigned char* d, size_t n) : d_(d), size_(static_cast<long long>(n)) {}
    long long size() const { return size_; }
    long long pos() const { return pos_; }
    int Get() {
        if (pos_ >= size_) return EOF;
        const int c = f_ ? std::fgetc(f_) : d_[pos_];
        if (c != EOF) ++pos_;
        return c;
    }
    bool Read(unsigned char* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const int c = Get();
            if (c == EOF) return false;
            out[i] = static_cast<unsigned char>(c);
        }
        return true;
    }
    void Skip(long long n) {
        pos_ += n;
        if (f_) std::fseek(f_, static_cast<long>(pos_), SEEK_SET);
    }

private:
    std::FILE* f_ = nullptr;
    const unsigned char* d_ = nullptr;
    long long size_ = 0, pos_ = 0;
};

inline int32_t Int(const unsigned char* p) {
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// What OpenEXR sizes its buffers by as it opens a part; what a header leaves out takes OpenEXR's own
// defaults (64 x 64, ZIP).
struct Part {
    long long width = 64, height = 64;
    long long tile_w = 0, tile_h = 0;  // 0: scanlines
    int compression = 3;
    long long pixel_bytes = 0;  // all channels of one pixel
};

// Scanlines a compressed block holds, by compression; an unknown one is taken at the largest.
inline long long LinesPerBlock(int compression) {
    static const int kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return compression >= 0 && compression < 10 ? kLines[compression] : 256;
}

inline void Take(const std::string& name, const std::string& type, const unsigned char* v, int32_t size,
                 Part* p) {
    if (name == "dataWindow" && type == "box2i" && size == 16) {
        p->width = static_cast<long long>(Int(v + 8)) - Int(v) + 1;
        p->height = static_cast<long long>(Int(v + 12)) - Int(v + 4) + 1;
    } else if (name == "tiles" && type == "tiledesc" && size == 9) {
        p->tile_w = static_cast<uint32_t>(Int(v));
        p->tile_h = static_cast<uint32_t>(Int(v + 4));
    } else if (name == "compression" && type == "compression" && size == 1) {
        p->compression = v[0];
    } else if (name == "channels" && type == "chlist") {
        // name\0, pixel type, linear + 3 reserved, x and y sampling; an empty name ends the list
        for (int32_t i = 0; i < size && v[i];) {
            const int32_t end = i + static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(v + i), size - i));
            if (end + 17 > size) break;
            p->pixel_bytes += Int(v + end + 1) == 1 ? 2 : 4;
            i = end + 17;
        }
    }
}

// The types OpenEXR reads at their own size whatever the file declares: a header whose declared size
// differs would be read out of step, its next attribute taken from the middle of another.
inline int FixedSize(const std::string& type) {
    static const struct {
        const char* type;
        int size;
    } kFixed[] = {{"box2i", 16},   {"box2f", 16},    {"chromaticities", 32}, {"compression", 1}, {"double", 8},
                  {"envmap", 1},   {"float", 4},     {"int", 4},             {"keycode", 28},    {"lineOrder", 1},
                  {"m33f", 36},    {"m33d", 72},     {"m44f", 64},           {"m44d", 128},      {"rational", 8},
                  {"tiledesc", 9}, {"timecode", 8},  {"v2i", 8},             {"v2f", 8},         {"v2d", 16},
                  {"v3i", 12},     {"v3f", 12},      {"v3d", 24},            {"deepImageState", 1}};
    for (const auto& f : kFixed) {
        if (type == f.type) return f.size;
    }
    return -1;
}

// The types whose values OpenEXR walks by their contents: each must end where its declared size does.
inline bool Walked(const std::string& type) { return type == "chlist" || type == "preview" || type == "stringvector"; }

inline bool WalkEndsAtSize(const std::string& type, const unsigned char* v, int32_t size) {
    if (type == "chlist") {  // name\0 and 16 bytes a channel, then an empty name
        int32_t i = 0;
        while (i < size && v[i]) {
            const int32_t end = i + static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(v + i), size - i));
            if (end + 17 > size) return false;
            i = end + 17;
        }
        return i + 1 == size;
    }
    if (type == "preview") {  // width, height, then RGBA bytes for each pixel
        return size >= 8 && 8 + 4 * static_cast<long long>(static_cast<uint32_t>(Int(v))) *
                                        static_cast<uint32_t>(Int(v + 4)) == size;
    }
    for (int32_t i = 0; i < size;) {  // stringvector: each string after its length
        if (size - i < 4 || Int(v + i) < 0 || Int(v + i) > size - i - 4) return false;
        i += 4 + Int(v + i);
    }
    return true;
}

inline std::string Mb(double bytes) {
    return std::to_string(static_cast<long long>(bytes / (1 << 20) + 0.5)) + " MB";
}

// What opening a part asks for, against what the file can hold and what a frame may use.
// *damaged says which: a header no file could honour, or a sound one too large for the run.
inline std::string PartRefused(const Part& p, long long file_size, size_t max_bytes, const std::string& bound,
                               bool* damaged) {
    if (p.width <= 0 || p.height <= 0) return {};  // OpenEXR refuses it
    const bool tiled = p.tile_w > 0 || p.tile_h > 0;
    const double chunks = tiled ? std::ceil(static_cast<double>(p.width) / std::max(1LL, p.tile_w)) *
                                      std::ceil(static_cast<double>(p.height) / std::max(1LL, p.tile_h))
                                : std::ceil(static_cast<double>(p.height) / LinesPerBlock(p.compression));
    // Every chunk has its offset, 8 bytes, in the file.
    *damaged = true;
    if (chunks * 8 > static_cast<double>(file_size)) {
        return "it declares " + std::to_string(p.width) + " x " + std::to_string(p.height) + " pixels in " +
               std::to_string(static_cast<long long>(chunks)) + " chunks, more than a file of " +
               std::to_string(file_size) + " bytes holds";
    }
    // OpenEXR holds a whole chunk, at the size the file declares, before a pixel is read.
    *damaged = false;
    const double chunk = tiled ? static_cast<double>(p.tile_w) * p.tile_h * p.pixel_bytes
                               : static_cast<double>(p.width) * LinesPerBlock(p.compression) * p.pixel_bytes;
    if (chunk > static_cast<double>(max_bytes)) {
        return (tiled ? "tiles of " + std::to_string(p.tile_w) + " x " + std::to_string(p.tile_h)
                      : "blocks of " + std::to_string(LinesPerBlock(p.compression)) + " lines") +
               " need " + Mb(chunk) + " each, more than " + bound + " (" + Mb(static_cast<double>(max_bytes)) + ")";
    }
    return {};
}

}  // namespace exr_header

// Bound on one chunk when no --max-memory is known, as when a file is only probed.
constexpr size_t kExrChunkBytes = size_t(1) << 30;

// OpenEXR allocates each header attribute, its chunk offsets and a chunk's buffer at the sizes the file
// declares: they are checked against the file's own length and max_bytes first (a damaged or hostile
// header would ask for gigabytes).
inline bool ExrHeaderFits(exr_header::Cursor& in, const std::string& path, size_t max_bytes, std::string* error) {
    using namespace exr_header;
    const std::string bound = max_bytes ? "--max-memory allows a frame" : "crispel holds for one";
    if (!max_bytes) max_bytes = kExrChunkBytes;
    const long long end = in.size();
    unsigned char head[8];
    bool ok = in.Read(head, 8);
    const bool multipart = ok && (head[5] & 0x10);
    auto text = [&](std::string* s) {
        s->clear();
        for (int c; (c = in.Get()) != 0;) {
            if (c == EOF || s->size() > 255) return false;
            s->push_back(static_cast<char>(c));
        }
        return true;
    };
    std::string name, type, why, value;
    bool damaged = true;
    for (bool header_empty = false; ok && !header_empty && why.empty();) {
        header_empty = true;
        Part part;
        while ((ok = text(&name)) && !name.empty()) {
            header_empty = false;
            unsigned char sz[4];
            ok = text(&type) && in.Read(sz, 4);
            if (!ok) break;
            const int32_t size = Int(sz);
            if (size < 0 || size > end - in.pos()) {
                why = "attribute " + name + " claims " + std::to_string(size) + " bytes of a file of " +
                      std::to_string(end);
                ok = false;
                break;
            }
            const int fixed = FixedSize(type);
            if (fixed >= 0 && size != fixed) {
                why = "attribute " + name + " of type " + type + " claims " + std::to_string(size) + " bytes, not " +
                      std::to_string(fixed);
                ok = false;
                break;
            }
            const bool wanted = name == "dataWindow" || name == "tiles" || name == "compression" || name == "channels";
            if (wanted || Walked(type)) {
                value.resize(static_cast<size_t>(size));
                ok = in.Read(reinterpret_cast<unsigned char*>(value.data()), value.size());
                if (!ok) break;
                const auto* v = reinterpret_cast<const unsigned char*>(value.data());
                if (Walked(type) && !WalkEndsAtSize(type, v, size)) {
                    why = "attribute " + name + " of type " + type + " does not end at its " + std::to_string(size) +
                          " bytes";
                    ok = false;
                    break;
                }
                Take(name, type, v, size, &part);
            } else {
                in.Skip(size);
            }
        }
        if (ok && !header_empty) why = PartRefused(part, end, max_bytes, bound, &damaged);
        if (!why.empty()) ok = false;
        if (!multipart) break;
    }
    if (!ok && !damaged) {
        *error = path + ": " + why;
    } else if (!ok) {
        *error = path + ": damaged EXR header" + (why.empty() ? std::string() : " (" + why + ")");
    }
    return ok;
}

inline bool ExrHeaderFits(const std::string& path, size_t max_bytes, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return true;  // OpenEXR says why
    std::fseek(f, 0, SEEK_END);
    exr_header::Cursor in(f, std::ftell(f));
    std::fseek(f, 0, SEEK_SET);
    const bool ok = ExrHeaderFits(in, path, max_bytes, error);
    std::fclose(f);
    return ok;
}

}  // namespace crispel
