/*
 * Gives each of the five pixel layouts its size, name and format codes, builds packed Images and
 * reduces them nearest-neighbour, and backs the PF_EffectWorld the host lends with its own buffer.
 * A World either zeroes its pixels and fills row padding with kGuard, or borrows a buffer from
 * this thread's pool untouched and hands it back to the pool on destruction. Load, Read and Take
 * move pixels between packed Image rows and the world's padded rows, and PaddingIntact checks the
 * guard bytes afterwards.
 */
#include "ztHostImage.h"

#include <algorithm>
#include <stdexcept>

namespace zthost {

size_t PixelBytes(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8: return sizeof(PF_Pixel);
        case PixelLayout::ARGB16: return sizeof(PF_Pixel16);
        case PixelLayout::ARGB32F: return sizeof(PF_PixelFloat);
        case PixelLayout::BGRA8: return sizeof(PF_Pixel_BGRA_8u);
        case PixelLayout::BGRA32F: return sizeof(PF_Pixel_BGRA_32f);
    }
    // Reached only by a value outside the five enumerators.
    return 4;
}

bool IsBGRA(PixelLayout layout) { return layout == PixelLayout::BGRA8 || layout == PixelLayout::BGRA32F; }
bool IsFloat(PixelLayout layout) { return layout == PixelLayout::ARGB32F || layout == PixelLayout::BGRA32F; }

const char* LayoutName(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8: return "ARGB 8-bit";
        case PixelLayout::ARGB16: return "ARGB 16-bit";
        case PixelLayout::ARGB32F: return "ARGB float";
        case PixelLayout::BGRA8: return "BGRA 8u";
        case PixelLayout::BGRA32F: return "BGRA 32f";
    }
    return "?";
}

PF_PixelFormat PFFormatOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8: return PF_PixelFormat_ARGB32;
        case PixelLayout::ARGB16: return PF_PixelFormat_ARGB64;
        case PixelLayout::ARGB32F: return PF_PixelFormat_ARGB128;
        case PixelLayout::BGRA8: return PF_PixelFormat_BGRA32;
        // Only the BGRA float layout has no PF_PixelFormat here, so the world suite answers
        // invalid for it.
        case PixelLayout::BGRA32F: return PF_PixelFormat_INVALID;
    }
    return PF_PixelFormat_INVALID;
}

PrPixelFormat PrFormatOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8: return PrPixelFormat_ARGB_4444_8u;
        case PixelLayout::BGRA8: return PrPixelFormat_BGRA_4444_8u;
        case PixelLayout::BGRA32F: return PrPixelFormat_BGRA_4444_32f;
        // The two After Effects layouts ARGB16 and ARGB32F have no Premiere format and fall
        // through to invalid.
        default: return PrPixelFormat_Invalid;
    }
}

Image::Image(int w, int h, PixelLayout l) : width(w), height(h), layout(l) {
    if (w < 0 || h < 0) throw std::invalid_argument("image size");
    // The size is multiplied in size_t so that a large w*h does not overflow int.
    bytes.assign(static_cast<size_t>(w) * h * PixelBytes(l), 0);
}

int DownsampledSize(int size, PF_RationalScale d) {
    // A non-positive num or a zero den leaves the size as it is. Otherwise it rounds up: 101 at
    // 1/2 gives (101 + 1) / 2 = 51.
    if (d.num <= 0 || d.den == 0) return size;
    const long long n = static_cast<long long>(size) * d.num;
    return static_cast<int>((n + d.den - 1) / d.den);
}

Image Downsample(const Image& src, PF_RationalScale dx, PF_RationalScale dy) {
    const int w = DownsampledSize(src.width, dx), h = DownsampledSize(src.height, dy);
    // With both sizes unchanged the source is returned as a copy, and map is never called.
    if (w == src.width && h == src.height) return src;
    Image out(w, h, src.layout);
    const size_t z = src.pixel_bytes();
    // Each buffer pixel takes the source pixel under its centre.
    auto map = [](int i, PF_RationalScale d, int limit) {
        // Output pixel i has its centre at i + 0.5, which lies at (i + 0.5) * den / num in the
        // source. At 1/2 this gives 0 -> 1 and 1 -> 3. The clamp keeps the last pixel inside:
        // width 5 to 3 maps i = 2 to 5, clamped to 4.
        long long s = ((2LL * i + 1) * static_cast<long long>(d.den)) / (2LL * d.num);
        return static_cast<int>(std::min<long long>(s, limit - 1));
    };
    for (int y = 0; y < h; ++y) {
        const int sy = map(y, dy, src.height);
        for (int x = 0; x < w; ++x) {
            std::memcpy(out.pixel(x, y), src.pixel(map(x, dx, src.width), sy), z);
        }
    }
    return out;
}

namespace {
// A few buffers per thread: a frame's input and output worlds and its source.
constexpr size_t kPoolBuffers = 4;
thread_local std::vector<std::vector<uint8_t>> t_pool;
}  // namespace

std::vector<uint8_t> TakeBuffer(size_t bytes) {
    // The smallest that holds the bytes, else the largest (grown).
    size_t best = t_pool.size();
    // The first entry starts as the best. A later entry replaces it if the entry fits and the best
    // does not, or if both fit and the entry is smaller, or if neither fits and the entry is
    // larger. For capacities 100, 300, 200 and a request of 150, the choice goes 100, then 300,
    // then 200.
    for (size_t i = 0; i < t_pool.size(); ++i) {
        const size_t c = t_pool[i].capacity();
        if (best == t_pool.size()) {
            best = i;
            continue;
        }
        const size_t b = t_pool[best].capacity();
        if ((c >= bytes && (b < bytes || c < b)) || (b < bytes && c > b)) best = i;
    }
    std::vector<uint8_t> buf;
    if (best < t_pool.size()) {
        buf = std::move(t_pool[best]);
        // The moved-from slot is removed so that the pool never holds empty vectors.
        t_pool.erase(t_pool.begin() + static_cast<std::ptrdiff_t>(best));
    }
    buf.resize(bytes);
    return buf;
}

void RecycleBuffer(std::vector<uint8_t>&& buf) {
    if (buf.capacity() == 0) return;
    // The pool keeps at most kPoolBuffers. New buffers go to the back, so the front is the oldest.
    if (t_pool.size() == kPoolBuffers) t_pool.erase(t_pool.begin());  // the oldest goes
    t_pool.push_back(std::move(buf));
}

World::World(PixelLayout layout, int width, int height, int pad_pixels) : layout_(layout) {
    Init(width, height, pad_pixels);
    // Exactly the rows, so that a write past the last row is an overrun the sanitizers see.
    buf_.assign(std::max<size_t>(static_cast<size_t>(def_.rowbytes) * height, 1), kGuard);
    def_.data = buf_.data();
    Fill(0);
}

World::World(PixelLayout layout, int width, int height, int pad_pixels, Recycled) : layout_(layout), recycled_(true) {
    Init(width, height, pad_pixels);
    buf_ = TakeBuffer(std::max<size_t>(static_cast<size_t>(def_.rowbytes) * height, 1));
    def_.data = buf_.data();
}

World::~World() {
    if (recycled_) RecycleBuffer(std::move(buf_));
}

void World::Init(int width, int height, int pad_pixels) {
    if (width < 0 || height < 0 || pad_pixels < 0) throw std::invalid_argument("world size");
    // Example: ARGB32F, width 10, pad 2 gives (10 + 2) * 16 = 192 rowbytes.
    const size_t rowbytes = (static_cast<size_t>(width) + pad_pixels) * PixelBytes(layout_);
    // Every field not set below stays zero.
    std::memset(&def_, 0, sizeof(def_));
    def_.rowbytes = static_cast<A_long>(rowbytes);
    def_.width = width;
    def_.height = height;
    def_.extent_hint = {0, 0, width, height};
    def_.pix_aspect_ratio = {1, 1};
}

void World::Fill(uint8_t b) {
    const size_t row = static_cast<size_t>(def_.width) * PixelBytes(layout_);
    for (A_long y = 0; y < def_.height; ++y) std::memset(buf_.data() + y * static_cast<size_t>(def_.rowbytes), b, row);
}

void World::Load(const Image& img, int x, int y) {
    if (img.layout != layout_) throw std::invalid_argument("image and world layouts differ");
    const size_t z = PixelBytes(layout_);
    // Clipped to the world. With x = -3, an image 10 wide and a world 8 wide, columns 0..6 are
    // copied starting from image column 3.
    const int x0 = std::max(0, x), x1 = std::min<int>(def_.width, x + img.width);
    if (x1 <= x0) return;
    for (int row = std::max(0, y); row < std::min<int>(def_.height, y + img.height); ++row) {
        std::memcpy(buf_.data() + row * static_cast<size_t>(def_.rowbytes) + x0 * z, img.pixel(x0 - x, row - y),
                    (x1 - x0) * z);
    }
}

Image World::Read() const {
    Image img(def_.width, def_.height, layout_);
    for (A_long y = 0; y < def_.height; ++y) {
        std::memcpy(img.pixel(0, y), buf_.data() + y * static_cast<size_t>(def_.rowbytes), img.row_bytes());
    }
    return img;
}

Image World::Take() {
    const size_t row = static_cast<size_t>(def_.width) * PixelBytes(layout_);
    Image img;
    // The buffer is moved out only when rows are packed and non-empty. Otherwise the pixels are
    // copied through Read.
    if (row == 0 || def_.height == 0 || static_cast<size_t>(def_.rowbytes) != row) {
        img = Read();
    } else {
        img.width = def_.width;
        img.height = def_.height;
        img.layout = layout_;
        img.bytes = std::move(buf_);
    }
    // The world is left empty with null data and zero size, so later Fill, Read and PaddingIntact
    // loops run over no rows.
    buf_ = std::vector<uint8_t>();
    def_.data = nullptr;
    def_.width = def_.height = 0;
    return img;
}

bool World::PaddingIntact() const {
    const size_t row = static_cast<size_t>(def_.width) * PixelBytes(layout_);
    for (A_long y = 0; y < def_.height; ++y) {
        const uint8_t* p = buf_.data() + y * static_cast<size_t>(def_.rowbytes);
        // The bytes from the end of the pixel row up to rowbytes are the padding, and they must
        // all still hold kGuard.
        for (size_t i = row; i < static_cast<size_t>(def_.rowbytes); ++i) {
            if (p[i] != kGuard) return false;
        }
    }
    return true;
}

}  // namespace zthost
