// PNG through libpng, and through libdeflate for the full-colour frames written most.
#include "images/png_io.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ztHostImage.h"

namespace crispel {

namespace {

// libpng reports errors by longjmp: the message is kept here and the caller's setjmp returns.
struct PngErrors {
    std::string message;
};

void OnError(png_structp png, png_const_charp msg) {
    auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
    if (e && e->message.empty()) e->message = msg ? msg : "PNG error";
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

struct MemSource {
    const unsigned char* data;
    size_t size, pos;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<MemSource*>(png_get_io_ptr(png));
    if (n > src->size - src->pos) png_error(png, "the file is cut short");
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
}

void WriteToVector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void FlushNothing(png_structp) {}

// OpenImageIO's conversions between the file's depth and the one asked for, so that a PNG reads the same
// through either.
inline uint8_t From16To8(uint16_t v) {
    return static_cast<uint8_t>(static_cast<float>(v) * (255.0f / 65535.0f) + 0.5f);
}

// Reads the header and, when pixels is set, the image. Every libpng object lives in this frame.
bool Decode(const std::string& path, const void* data, size_t size, ChooseBits choose, const void* context,
            RgbaPixels* out, FileInfo* info, std::string* error) {
    PngErrors errors;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, OnError, OnWarning);
    if (!png) {
        *error = path + ": out of memory";
        return false;
    }
    png_infop pi = png_create_info_struct(png);
    MemSource src{static_cast<const unsigned char*>(data), size, 0};
    std::vector<png_bytep> rows;  // made before the jump point: nothing is constructed after it
    std::vector<unsigned char> file_px;
    std::string refused;  // why the header's size is refused, said as it is
    volatile bool ok = false;
    if (!pi) {
        errors.message = "out of memory";
    } else if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &src, ReadFromMemory);
        // Large frames are fine: memory is bounded by the run's own check.
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        png_read_info(png, pi);
        const png_uint_32 w = png_get_image_width(png, pi), h = png_get_image_height(png, pi);
        const int bit_depth = png_get_bit_depth(png, pi);
        const int color = png_get_color_type(png, pi);
        const int file_depth = bit_depth == 16 ? 16 : 8;
        int channels = png_get_channels(png, pi) + (png_get_valid(png, pi, PNG_INFO_tRNS) ? 1 : 0);
        if (color == PNG_COLOR_TYPE_PALETTE) channels = png_get_valid(png, pi, PNG_INFO_tRNS) ? 4 : 3;
        FileInfo header;
        header.width = static_cast<int>(w);
        header.height = static_cast<int>(h);
        header.depth = file_depth;
        header.channels = channels;
        if (info) {
            *info = header;
            ok = true;
        } else if ((out->bits = choose(header, context, &refused)) == 0) {
            png_longjmp(png, 1);
        } else {
            if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
            if (color == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            if (png_get_valid(png, pi, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
            if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
            if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, pi, PNG_INFO_tRNS)) {
                png_set_filler(png, bit_depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
            }
            if (bit_depth == 16) png_set_swap(png);  // to this machine's order
            png_set_interlace_handling(png);
            png_read_update_info(png, pi);
            const size_t row_bytes = png_get_rowbytes(png, pi);
            if (row_bytes != static_cast<size_t>(w) * 4 * (file_depth / 8)) png_error(png, "unexpected pixel layout");
            out->width = static_cast<int>(w);
            out->height = static_cast<int>(h);
            out->file_depth = file_depth;
            out->channels = channels;
            // Read straight into the result when it keeps the file's depth.
            std::vector<unsigned char>& dst = out->bits == file_depth ? out->bytes : file_px;
            dst = zthost::TakeBuffer(row_bytes * h);
            rows.resize(h);
            for (png_uint_32 y = 0; y < h; ++y) rows[y] = dst.data() + row_bytes * y;
            png_read_image(png, rows.data());
            ok = true;
        }
    }
    if (!ok) *error = path + ": " + (refused.empty() ? "not a PNG that can be read (" + errors.message + ")" : refused);
    png_destroy_read_struct(&png, pi ? &pi : nullptr, nullptr);
    if (!ok || info || out->bits == out->file_depth) return ok;

    // Another depth than the file's.
    const size_t n = static_cast<size_t>(out->width) * out->height * 4;
    out->bytes.resize(n * (out->bits / 8));
    if (out->file_depth == 8) {
        const uint8_t* s = file_px.data();
        if (out->bits == 16) {
            for (size_t i = 0; i < n; ++i) {
                const uint16_t v = static_cast<uint16_t>(s[i] * 257u);
                std::memcpy(out->bytes.data() + i * 2, &v, 2);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const float v = static_cast<float>(s[i]) * (1.0f / 255.0f);
                std::memcpy(out->bytes.data() + i * 4, &v, 4);
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint16_t v;
            std::memcpy(&v, file_px.data() + i * 2, 2);
            if (out->bits == 8) {
                out->bytes[i] = From16To8(v);
            } else {
                const float f = static_cast<float>(v) * (1.0f / 65535.0f);
                std::memcpy(out->bytes.data() + i * 4, &f, 4);
            }
        }
    }
    return true;
}

// A pixel's RGBA from its bytes in memory order.
void ToRgba(uint32_t c, ByteOrder order, uint8_t rgba[4]) {
    uint8_t b[4];
    std::memcpy(b, &c, 4);
    switch (order) {
        case ByteOrder::RGBA:
            rgba[0] = b[0], rgba[1] = b[1], rgba[2] = b[2], rgba[3] = b[3];
            break;
        case ByteOrder::BGRA:
            rgba[0] = b[2], rgba[1] = b[1], rgba[2] = b[0], rgba[3] = b[3];
            break;
        case ByteOrder::ARGB:
            rgba[0] = b[1], rgba[1] = b[2], rgba[2] = b[3], rgba[3] = b[0];
            break;
    }
}

// The image's distinct colours when there are at most 256 (as RGBA), each pixel's index into them, and
// the palette ordered with the translucent colours first so that the transparency table stays short.
bool MakePalette(const uint8_t* px, size_t w, size_t h, ByteOrder order, std::vector<uint32_t>* palette,
                 std::vector<uint8_t>* index) {
    constexpr size_t kSlots = 1024;  // open addressing, at most a quarter full
    uint32_t keys[kSlots];
    int16_t slot_of[kSlots];
    std::fill(slot_of, slot_of + kSlots, int16_t(-1));
    std::vector<uint32_t> colours;
    colours.reserve(256);
    index->resize(w * h);
    const size_t row_bytes = w * 4;
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = px + y * row_bytes;
        uint8_t* out = index->data() + y * w;
        // Enlarged frames repeat rows: a row like the last has its indices.
        if (y > 0 && std::memcmp(row, row - row_bytes, row_bytes) == 0) {
            std::memcpy(out, out - w, w);
            continue;
        }
        uint32_t last = 0;
        int last_index = -1;
        for (size_t x = 0; x < w; ++x) {
            uint32_t c;
            std::memcpy(&c, row + x * 4, 4);
            if (c != last || last_index < 0) {
                size_t slot = (c * 2654435761u) >> 22;
                while (slot_of[slot] >= 0 && keys[slot] != c) slot = (slot + 1) & (kSlots - 1);
                if (slot_of[slot] < 0) {
                    if (colours.size() == 256) return false;
                    keys[slot] = c;
                    slot_of[slot] = static_cast<int16_t>(colours.size());
                    colours.push_back(c);
                }
                last = c;
                last_index = slot_of[slot];
            }
            out[x] = static_cast<uint8_t>(last_index);
        }
    }
    // As RGBA, translucent colours first.
    for (uint32_t& c : colours) {
        uint8_t rgba[4];
        ToRgba(c, order, rgba);
        std::memcpy(&c, rgba, 4);
    }
    std::vector<int> sorted(colours.size());
    for (size_t k = 0; k < sorted.size(); ++k) sorted[k] = static_cast<int>(k);
    auto translucent = [&](int k) { return (colours[k] >> 24) < 255; };
    std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) { return translucent(a) > translucent(b); });
    uint8_t remap[256];
    palette->resize(colours.size());
    for (size_t k = 0; k < sorted.size(); ++k) {
        (*palette)[k] = colours[sorted[k]];
        remap[sorted[k]] = static_cast<uint8_t>(k);
    }
    for (uint8_t& v : *index) v = remap[v];
    return true;
}

// ---- Truecolour PNG, written here: libpng's filter choice and zlib took nine tenths of a batch ----

void PutU32(std::vector<unsigned char>* out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out->insert(out->end(), b, b + 4);
}

void PutChunk(std::vector<unsigned char>* out, const char type[4], const unsigned char* data, size_t size) {
    PutU32(out, static_cast<uint32_t>(size));
    const size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    if (size) out->insert(out->end(), data, data + size);
    PutU32(out, libdeflate_crc32(0, out->data() + start, size + 4));
}

// A thread's working buffers, kept from frame to frame: fresh ones cost a page fault every 4 KB. Large
// ones are let go, so that a huge frame does not hold its size for the rest of the run.
class ScratchBuffer {
public:
    explicit ScratchBuffer(int slot) : buffer_(Slot(slot)) {}
    ~ScratchBuffer() {
        if (buffer_.capacity() > kKeep) std::vector<unsigned char>().swap(buffer_);
    }
    std::vector<unsigned char>& Get(size_t size) {
        buffer_.resize(size);
        return buffer_;
    }

private:
    static constexpr size_t kKeep = size_t(64) << 20;
    static std::vector<unsigned char>& Slot(int slot) {
        thread_local std::vector<unsigned char> slots[3];
        return slots[slot];
    }
    std::vector<unsigned char>& buffer_;
};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Measured on the 60 enlarged frames of a full-colour test pattern (320x180 x4), against libpng with
// every filter and zlib 6 (0.86 MB, 1.4 s on one thread): the "up" filter alone is smaller (repeated rows
// become zeros; the adaptive choice favoured "sub" and lost that), and libdeflate at level 6 is both
// faster and smaller than zlib at that level.
constexpr int kDeflateLevel = 6;

// Each row filtered "up" from the one before (the first from zeros), in the file's channel order.
bool EncodeTruecolour(const RgbaOut& img, ByteOrder order, int channels, std::vector<unsigned char>* out,
                      std::string* why) {
    const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
    const size_t bytes = img.bits / 8, src_row = w * 4 * bytes, row = w * channels * bytes;
    // Where each file channel sits in a source pixel (in samples).
    const int r = order == ByteOrder::ARGB ? 1 : order == ByteOrder::BGRA ? 2 : 0;
    const int b = order == ByteOrder::ARGB ? 3 : order == ByteOrder::BGRA ? 0 : 2;
    const int a = order == ByteOrder::ARGB ? 0 : 3;
    const int take[4] = {r, order == ByteOrder::ARGB ? 2 : 1, b, a};
    ScratchBuffer filtered_buf(0), z_buf(1);
    std::vector<unsigned char>& filtered = filtered_buf.Get((row + 1) * h);
    std::vector<unsigned char> cur(row), prev(row, 0);
    const auto* px = static_cast<const unsigned char*>(img.pixels);
    for (size_t y = 0; y < h; ++y) {
        const unsigned char* src = px + y * src_row;
        unsigned char* dst = filtered.data() + y * (row + 1);
        dst[0] = 2;  // up
        if (y > 0 && std::memcmp(src, src - src_row, src_row) == 0) {
            std::memset(dst + 1, 0, row);
            continue;
        }
        if (bytes == 1) {
            for (size_t x = 0; x < w; ++x) {
                for (int k = 0; k < channels; ++k) cur[x * channels + k] = src[x * 4 + take[k]];
            }
        } else {
            for (size_t x = 0; x < w; ++x) {
                for (int k = 0; k < channels; ++k) {
                    uint16_t v;
                    std::memcpy(&v, src + (x * 4 + take[k]) * 2, 2);
                    cur[(x * channels + k) * 2] = static_cast<unsigned char>(v >> 8);
                    cur[(x * channels + k) * 2 + 1] = static_cast<unsigned char>(v);
                }
            }
        }
        for (size_t i = 0; i < row; ++i) dst[1 + i] = static_cast<unsigned char>(cur[i] - prev[i]);
        cur.swap(prev);
    }

    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    if (!compressor) compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor) {
        *why = "out of memory";
        return false;
    }
    std::vector<unsigned char>& z = z_buf.Get(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
    const size_t zsize =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), z.data(), z.size());
    if (zsize == 0) {
        *why = "the image could not be compressed";
        return false;
    }

    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out->insert(out->end(), kSignature, kSignature + 8);
    std::vector<unsigned char> ihdr;
    PutU32(&ihdr, static_cast<uint32_t>(w));
    PutU32(&ihdr, static_cast<uint32_t>(h));
    ihdr.push_back(static_cast<unsigned char>(img.bits));
    ihdr.push_back(channels == 3 ? 2 : 6);  // RGB, RGBA
    ihdr.insert(ihdr.end(), {0, 0, 0});     // deflate, adaptive filters, not interlaced
    PutChunk(out, "IHDR", ihdr.data(), ihdr.size());
    // Where the image lies relative to the layer, as the other formats keep it (pixels, may be negative).
    if (img.x != 0 || img.y != 0) {
        std::vector<unsigned char> offs;
        PutU32(&offs, static_cast<uint32_t>(img.x));
        PutU32(&offs, static_cast<uint32_t>(img.y));
        offs.push_back(0);  // pixels
        PutChunk(out, "oFFs", offs.data(), offs.size());
    }
    // Chunks of at most 1 GB, well below the format's limit.
    constexpr size_t kMaxChunk = size_t(1) << 30;
    for (size_t at = 0; at < zsize; at += kMaxChunk)
        PutChunk(out, "IDAT", z.data() + at, std::min(kMaxChunk, zsize - at));
    PutChunk(out, "IEND", nullptr, 0);
    return true;
}

bool Encode(const RgbaOut& img, ByteOrder given, std::vector<unsigned char>* encoded, std::string* why) {
    const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
    const auto* px = static_cast<const uint8_t*>(img.pixels);
    // Kept in memory: a register may not survive libpng's longjmp back to the setjmp below.
    const volatile ByteOrder order = img.bits == 8 ? given : ByteOrder::RGBA;
    std::vector<uint32_t> palette;
    std::vector<uint8_t> index;
    const volatile int channels = img.channels >= 1 && img.channels <= 4 ? img.channels : 4;
    const volatile bool grey = channels <= 2;
    const bool paletted = img.bits == 8 && !grey && MakePalette(px, w, h, order, &palette, &index);
    if (!paletted && !grey) return EncodeTruecolour(img, order, channels, encoded, why);
    // Grey files take their red channel (and alpha), packed here: libpng writes grey only from grey rows.
    std::vector<uint8_t> grey_px;
    if (grey) {
        const size_t bytes = img.bits / 8, n = w * h;
        const int red = order == ByteOrder::ARGB ? 1 : order == ByteOrder::BGRA ? 2 : 0;
        const int alpha = order == ByteOrder::ARGB ? 0 : 3;
        grey_px.resize(n * channels * bytes);
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(&grey_px[i * channels * bytes], px + (i * 4 + red) * bytes, bytes);
            if (channels == 2) std::memcpy(&grey_px[(i * 2 + 1) * bytes], px + (i * 4 + alpha) * bytes, bytes);
        }
    }

    PngErrors errors;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, OnError, OnWarning);
    if (!png) {
        *why = "out of memory";
        return false;
    }
    png_infop pi = png_create_info_struct(png);
    std::vector<png_const_bytep> rows(h);
    std::vector<png_color> plte(palette.size());
    std::vector<png_byte> trns;
    volatile bool ok = false;
    if (!pi) {
        errors.message = "out of memory";
    } else if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, encoded, WriteToVector, FlushNothing);
        // Measured on enlarged pixel art: zlib level 6 is half the size of level 3 at twice the time,
        // and level 9 a tenth smaller at six times it; palette rows compress best unfiltered.
        png_set_compression_level(png, 6);
        if (paletted) {
            const size_t n = palette.size();
            const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
            png_set_IHDR(png, pi, img.width, img.height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            for (size_t k = 0; k < n; ++k) {
                const uint32_t c = palette[k];
                plte[k] =
                    png_color{static_cast<png_byte>(c), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c >> 16)};
                // Written without alpha (an opaque render's rounding), the table is left out.
                if ((c >> 24) < 255 && channels == 4) trns.push_back(static_cast<png_byte>(c >> 24));
            }
            // An RGBA source keeps a transparency table, opaque or not, so that readers see its four
            // channels; an RGB one has none.
            if (trns.empty() && channels == 4) trns.push_back(static_cast<png_byte>(palette[0] >> 24));
            png_set_PLTE(png, pi, plte.data(), static_cast<int>(n));
            if (!trns.empty()) png_set_tRNS(png, pi, trns.data(), static_cast<int>(trns.size()), nullptr);
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
            for (size_t y = 0; y < h; ++y) rows[y] = index.data() + y * w;
        } else if (grey) {
            png_set_IHDR(png, pi, img.width, img.height, img.bits,
                         channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
            const size_t row_bytes = w * channels * (img.bits / 8);
            for (size_t y = 0; y < h; ++y) rows[y] = grey_px.data() + y * row_bytes;
        } else {
            png_set_IHDR(png, pi, img.width, img.height, img.bits,
                         channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
            const size_t row_bytes = w * 4 * (img.bits / 8);
            for (size_t y = 0; y < h; ++y) rows[y] = px + y * row_bytes;
        }
        // Where the image lies relative to the layer, as the other formats keep it (pixels, may be negative).
        if (img.x != 0 || img.y != 0) png_set_oFFs(png, pi, img.x, img.y, PNG_OFFSET_PIXEL);
        png_write_info(png, pi);
        if (paletted) png_set_packing(png);
        const bool rgb = !paletted && !grey;
        if (rgb && order == ByteOrder::BGRA) png_set_bgr(png);
        // RGB from four bytes a pixel: libpng drops the alpha byte as filler.
        if (rgb && channels == 3)
            png_set_filler(png, 0, order == ByteOrder::ARGB ? PNG_FILLER_BEFORE : PNG_FILLER_AFTER);
        if (rgb && channels == 4 && order == ByteOrder::ARGB) png_set_swap_alpha(png);
        if (img.bits == 16) png_set_swap(png);
        png_write_image(png, const_cast<png_bytepp>(rows.data()));
        png_write_end(png, pi);
        ok = true;
    }
    if (!ok) *why = errors.message;
    png_destroy_write_struct(&png, pi ? &pi : nullptr);
    return ok;
}

}  // namespace

bool LooksLikePng(const void* data, size_t size) {
    return size >= 8 && png_sig_cmp(static_cast<png_const_bytep>(data), 0, 8) == 0;
}

bool IsPngName(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "png";
}

bool ReadPng(const std::string& path, const void* data, size_t size, ChooseBits choose, const void* context,
             RgbaPixels* out, std::string* error) {
    return Decode(path, data, size, choose, context, out, nullptr, error);
}

bool ProbePng(const std::string& path, const void* data, size_t size, FileInfo* info, std::string* error) {
    return Decode(path, data, size, nullptr, nullptr, nullptr, info, error);
}

bool WritePng(int fd, const RgbaOut& image, std::string* why, ByteOrder order) {
    ScratchBuffer buffer(2);
    std::vector<unsigned char>& encoded = buffer.Get(0);
    encoded.reserve(static_cast<size_t>(image.width) * image.height / 2 + 1024);
    return Encode(image, order, &encoded, why) && WriteAll(fd, encoded.data(), encoded.size(), why);
}

}  // namespace crispel
