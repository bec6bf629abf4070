// Images and worlds of the host stand-in: the pixels a caller hands in or gets back, and the
// PF_EffectWorld the host lends the effect, with rows padded beyond the width as the hosts pad them.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AESDK/AESDK.h"

namespace zthost {

// The five layouts the hosts deliver: After Effects ARGB 8/16/32f, Premiere BGRA 8u/32f.
enum class PixelLayout { ARGB8, ARGB16, ARGB32F, BGRA8, BGRA32F };

size_t PixelBytes(PixelLayout layout);
bool IsBGRA(PixelLayout layout);
bool IsFloat(PixelLayout layout);
const char* LayoutName(PixelLayout layout);
// The formats the world suites answer for a world of this layout.
PF_PixelFormat PFFormatOf(PixelLayout layout);
PrPixelFormat PrFormatOf(PixelLayout layout);

// Pixels in one of the layouts, rows packed without padding.
struct Image {
    int width = 0;
    int height = 0;
    PixelLayout layout = PixelLayout::ARGB8;
    std::vector<uint8_t> bytes;

    Image() = default;
    Image(int w, int h, PixelLayout l);  // zeroed: transparent black

    size_t pixel_bytes() const { return PixelBytes(layout); }
    size_t row_bytes() const { return pixel_bytes() * static_cast<size_t>(width); }
    uint8_t* pixel(int x, int y) { return bytes.data() + (static_cast<size_t>(y) * width + x) * pixel_bytes(); }
    const uint8_t* pixel(int x, int y) const {
        return bytes.data() + (static_cast<size_t>(y) * width + x) * pixel_bytes();
    }
    // Typed access; P must be the layout's pixel type (PF_Pixel, PF_Pixel16, PF_PixelFloat, BGRA...).
    template <typename P>
    P at(int x, int y) const {
        P p;
        std::memcpy(&p, pixel(x, y), sizeof(P));
        return p;
    }
    template <typename P>
    void set(int x, int y, const P& p) {
        std::memcpy(pixel(x, y), &p, sizeof(P));
    }
    bool operator==(const Image& o) const {
        return width == o.width && height == o.height && layout == o.layout && bytes == o.bytes;
    }
    bool operator!=(const Image& o) const { return !(*this == o); }
};

// A nearest-neighbour reduction by num/den on each axis, the way the hosts draft a downsampled layer.
// The size is ceil(size * num / den).
Image Downsample(const Image& src, PF_RationalScale dx, PF_RationalScale dy);
int DownsampledSize(int size, PF_RationalScale d);

// A world the host owns and lends to the effect. Rows are padded by pad_pixels whole pixels
// (the pitch is a multiple of the pixel size, as in the hosts), and the padding holds a guard byte.
// Buffers this thread's frames have finished with, kept for its next frames as a host reuses its
// worlds: no fresh pages to fault in and zero, frame after frame.
// A buffer of exactly `bytes`, its contents unspecified.
std::vector<uint8_t> TakeBuffer(size_t bytes);
// Hands a buffer back for the next TakeBuffer on this thread.
void RecycleBuffer(std::vector<uint8_t>&& buf);

class World {
public:
    static constexpr uint8_t kGuard = 0xA5;

    // Pixels transparent black, padding guarded.
    World(PixelLayout layout, int width, int height, int pad_pixels);
    // For a frame nobody checks: storage from this thread's recycled buffers, pixels and padding left
    // as they are (the effect writes every pixel of its output), the storage recycled when it goes.
    struct Recycled {};
    World(PixelLayout layout, int width, int height, int pad_pixels, Recycled);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    PixelLayout layout() const { return layout_; }
    PF_EffectWorld* def() { return &def_; }
    const PF_EffectWorld& def() const { return def_; }
    size_t byte_size() const { return buf_.size(); }

    // Every pixel byte set to b (the padding keeps its guard).
    void Fill(uint8_t b);
    // Copies img into the world with its pixel (0, 0) at (x, y); what falls outside is dropped.
    void Load(const Image& img, int x, int y);
    // The world's w x h pixels.
    Image Read() const;
    // The same without a copy where the rows are packed; the world is left empty.
    Image Take();
    // No byte beyond a row's width has been written.
    bool PaddingIntact() const;

private:
    void Init(int width, int height, int pad_pixels);

    PixelLayout layout_;
    bool recycled_ = false;
    std::vector<uint8_t> buf_;
    PF_EffectWorld def_;
};

}  // namespace zthost
