// Frame conversion: decoded frames to host layers, rendered worlds to frames to encode, GIF palettes.
#include "movies/module/movie_io.h"
#include "movies/module/movie_palette.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace crispel {

// sws_freeContext does nothing for null, so a converter that never converted a frame is destroyed
// without harm.
FrameConverter::~FrameConverter() {
    sws_freeContext(in_);
    sws_freeContext(out_);
}

namespace {

// Exact shuffles between RGB layouts; full-resolution colour where YUV is involved.
constexpr int kSwsFlags = SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT;
// swscale's vector code may store past the last pixel of a packed output (fuzzing found a frame whose
// conversion wrote over the heap after an exact buffer): its outputs have room to spare.
constexpr size_t kSwsSlack = 64;

// Reads the context's current details so brightness, contrast and saturation are kept, and
// replaces only the matrices and the ranges. A YUV side gets the coefficients for its colour
// space; an RGB side keeps the table it had and is always full range. If the details cannot be
// read, the context is left unchanged.
void SetColour(SwsContext* c, AVPixelFormat src, int src_cs, int src_range, AVPixelFormat dst, int dst_cs) {
    int* inv = nullptr;
    int* table = nullptr;
    int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(c, &inv, &in_full, &table, &out_full, &brightness, &contrast, &saturation) < 0) {
        return;
    }
    const int* in_coeffs = IsYuv(src) ? sws_getCoefficients(src_cs) : inv;
    const int* out_coeffs = IsYuv(dst) ? sws_getCoefficients(dst_cs) : table;
    // Only AVCOL_RANGE_JPEG counts as full range, so an unspecified range is read as limited. A
    // YUV output is always written in limited range.
    in_full = IsYuv(src) ? src_range == AVCOL_RANGE_JPEG : 1;
    out_full = IsYuv(dst) ? 0 : 1;
    sws_setColorspaceDetails(c, in_coeffs, in_full, out_coeffs, out_full, brightness, contrast, saturation);
}

// A layer in the thread's pooled memory: the conversions write every byte.
void PooledImage(int w, int h, zthost::PixelLayout layout, zthost::Image* out) {
    // The pooled buffer is not cleared, so the caller must write every byte of it.
    out->width = w;
    out->height = h;
    out->layout = layout;
    out->bytes = Imported().take_buffer(static_cast<size_t>(w) * h * Imported().pixel_bytes(layout));
}

}  // namespace

// Eight-bit layers are converted straight into the layer's buffer. Deeper layers are first
// converted to RGBA64 in rgba64_, then reordered and rescaled into the layer's own format.
bool FrameConverter::ToLayer(const AVFrame& frame, int depth, bool premiere, zthost::Image* out, std::string* error) {
    using zthost::PixelLayout;
    const int w = frame.width, h = frame.height;
    const AVPixelFormat src = static_cast<AVPixelFormat>(frame.format);
    const AVPixelFormat dst = depth == 8 ? (premiere ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB) : AV_PIX_FMT_RGBA64;
    // The cached context is reused while size and formats stay the same, so a converter keeps one
    // context across a movie's frames and rebuilds it only when they change.
    in_ = sws_getCachedContext(in_, w, h, src, w, h, dst, kSwsFlags, nullptr, nullptr, nullptr);
    if (!in_) {
        *error = std::string("no conversion from ") + av_get_pix_fmt_name(src) + " to the render's pixels";
        return false;
    }
    // ColourField turns a value outside FFmpeg's enumeration into "unspecified". The 0 passed for
    // the output's colour space has no effect, because the output is RGB.
    SetColour(in_, src, ColourField(frame.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED),
              ColourField(frame.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED), dst, 0);
    const size_t n = static_cast<size_t>(w) * h;
    if (depth == 8) {
        // The thread's pooled buffer: the conversion writes every byte.
        out->width = w;
        out->height = h;
        out->layout = premiere ? PixelLayout::BGRA8 : PixelLayout::ARGB8;
        // The buffer is taken with kSwsSlack bytes to spare for swscale's overrun, then trimmed to
        // its exact size. For a 2x2 frame, n = 4: 80 bytes are taken and 16 are kept.
        out->bytes = Imported().take_buffer(n * 4 + kSwsSlack);
        uint8_t* planes[4] = {out->bytes.data(), nullptr, nullptr, nullptr};
        int strides[4] = {w * 4, 0, 0, 0};
        sws_scale(in_, frame.data, frame.linesize, 0, h, planes, strides);
        out->bytes.resize(n * 4);
        return true;
    }
    // rgba64_ counts uint16_t values, so kSwsSlack / 2 values give the same 64 bytes to spare. The
    // vector is reused from frame to frame.
    rgba64_.resize(n * 4 + kSwsSlack / 2);
    uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(rgba64_.data()), nullptr, nullptr, nullptr};
    int strides[4] = {w * 8, 0, 0, 0};
    sws_scale(in_, frame.data, frame.linesize, 0, h, planes, strides);
    // Only After Effects takes ARGB16. Every other deep case (depth 32, or Premiere Pro at any
    // depth above 8) goes on to float.
    if (depth == 16 && !premiere) {
        PooledImage(w, h, PixelLayout::ARGB16, out);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t* p = &rgba64_[i * 4];
            const uint16_t q[4] = {To32768(p[3]), To32768(p[0]), To32768(p[1]), To32768(p[2])};
            std::memcpy(out->bytes.data() + i * 8, q, 8);
        }
        return true;
    }
    PooledImage(w, h, premiere ? PixelLayout::BGRA32F : PixelLayout::ARGB32F, out);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t* p = &rgba64_[i * 4];
        float q[4];
        if (premiere) {
            // Premiere Pro's order is B, G, R, A and After Effects' is A, R, G, B; RGBA64 holds R,
            // G, B, A. Dividing by 65535 maps 65535 to 1.0 and 0 to 0.0.
            q[0] = p[2] / 65535.0f, q[1] = p[1] / 65535.0f, q[2] = p[0] / 65535.0f, q[3] = p[3] / 65535.0f;
        } else {
            q[0] = p[3] / 65535.0f, q[1] = p[0] / 65535.0f, q[2] = p[1] / 65535.0f, q[3] = p[2] / 65535.0f;
        }
        std::memcpy(out->bytes.data() + i * 16, q, 16);
    }
    return true;
}

// A frame as a palette of its own colours (GIF): exact up to 255 opaque colours and GIF's one clear
// colour, which alpha below half becomes; beyond that a median cut of its colours. The clear colour is
// always the last entry: FFmpeg's GIF encoder takes the first frame's clear index for every later
// frame, whose palettes differ.
bool FrameConverter::ToPalette(const zthost::Image& img, int x0, int y0, AVFrame* out) {
    using zthost::PixelLayout;
    const int w = out->width, h = out->height;
    const size_t pb = Imported().pixel_bytes(img.layout);
    auto argb = [&](int x, int y) -> uint32_t {
        const uint8_t* p = img.bytes.data() + (static_cast<size_t>(y + y0) * img.width + x + x0) * pb;
        uint32_t c[4];  // a, r, g, b
        if (img.layout == PixelLayout::ARGB8) {
            c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = p[3];
        } else if (img.layout == PixelLayout::BGRA8) {
            c[0] = p[3], c[1] = p[2], c[2] = p[1], c[3] = p[0];
        } else if (img.layout == PixelLayout::ARGB16) {
            for (int k = 0; k < 4; ++k) {
                uint16_t v;
                std::memcpy(&v, p + 2 * k, 2);
                // Values above 32768 are clamped, then scaled to 0..255 with rounding: 32768 gives
                // 255, and 16384 gives (16384*255 + 16384) / 32768 = 128.
                c[k] = (std::min<uint32_t>(v, 32768) * 255 + 16384) / 32768;
            }
        } else {
            float f[4];
            std::memcpy(f, p, sizeof(f));
            const bool bgra = img.layout == PixelLayout::BGRA32F;
            // The floats are put in a, r, g, b order, clamped to 0..1 and rounded to 0..255.
            const float in[4] = {bgra ? f[3] : f[0], bgra ? f[2] : f[1], f[bgra ? 1 : 2], bgra ? f[0] : f[3]};
            for (int k = 0; k < 4; ++k)
                c[k] = static_cast<uint32_t>(std::min(1.0f, std::max(0.0f, in[k])) * 255.0f + 0.5f);
        }
        // Alpha below 128 becomes 0, the one clear colour; anything else becomes fully opaque, so
        // partial alpha is lost. For example, alpha 127 turns into clear and alpha 128 into
        // opaque.
        return c[0] < 128 ? 0u : 0xFF000000u | (c[1] << 16) | (c[2] << 8) | c[3];
    };
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = argb(x, y);
    }
    std::vector<uint8_t> indices(pixels.size());
    // The palette is written into data[1] as 32-bit entries. reduced_ never goes back to false, so
    // it stays true once any frame has needed more than 256 colours.
    if (QuantiseFrame(pixels, reinterpret_cast<uint32_t*>(out->data[1]), indices.data())) reduced_ = true;
    // The indices are copied row by row because the frame's rows may be longer than w (linesize).
    for (int y = 0; y < h; ++y) {
        std::memcpy(out->data[0] + static_cast<size_t>(y) * out->linesize[0],
                    indices.data() + static_cast<size_t>(y) * w, static_cast<size_t>(w));
    }
    return true;
}

bool FrameConverter::FromImage(const zthost::Image& img, int x0, int y0, AVFrame* out, int colorspace,
                               std::string* error) {
    using zthost::PixelLayout;
    // Palette frames skip swscale entirely.
    if (out->format == AV_PIX_FMT_PAL8) return ToPalette(img, x0, y0, out);
    const int w = out->width, h = out->height;
    const size_t pb = Imported().pixel_bytes(img.layout);
    // For 8-bit layers swscale reads the rectangle where it lies in the image: it starts at (x0,
    // y0) and steps a whole image row at a time.
    const uint8_t* src_data = img.bytes.data() + (static_cast<size_t>(y0) * img.width + x0) * pb;
    int src_stride = static_cast<int>(img.width * pb);
    AVPixelFormat src = img.layout == PixelLayout::ARGB8 ? AV_PIX_FMT_ARGB : AV_PIX_FMT_BGRA;
    if (img.layout != PixelLayout::ARGB8 && img.layout != PixelLayout::BGRA8) {
        // Deeper worlds pass through 16 bits a channel, the most any encoder here takes.
        src = AV_PIX_FMT_RGBA64;
        // Deeper pixels are first packed into rgba64_, w*8 bytes per row, at the rectangle's size,
        // and swscale reads from there.
        rgba64_.resize(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = img.bytes.data() + (static_cast<size_t>(y0 + y) * img.width + x0 + x) * pb;
                uint16_t* q = &rgba64_[(static_cast<size_t>(y) * w + x) * 4];
                if (img.layout == PixelLayout::ARGB16) {
                    uint16_t c[4];
                    std::memcpy(c, p, 8);
                    // ARGB16 is reordered to R, G, B, A, with each value scaled by To65535.
                    q[0] = To65535(c[1]), q[1] = To65535(c[2]), q[2] = To65535(c[3]), q[3] = To65535(c[0]);
                    continue;
                }
                float c[4], f[4];
                std::memcpy(c, p, 16);
                if (img.layout == PixelLayout::BGRA32F) {
                    // For BGRA32F, c holds b, g, r, a, so f gets r, g, b, a.
                    f[0] = c[2], f[1] = c[1], f[2] = c[0], f[3] = c[3];
                } else {
                    f[0] = c[1], f[1] = c[2], f[2] = c[3], f[3] = c[0];
                }
                for (int k = 0; k < 4; ++k) {
                    const float v = std::min(1.0f, std::max(0.0f, f[k]));  // NaN becomes 0
                    q[k] = static_cast<uint16_t>(v * 65535.0f + 0.5f);
                }
            }
        }
        src_data = reinterpret_cast<const uint8_t*>(rgba64_.data());
        src_stride = w * 8;
    }
    const AVPixelFormat dst = static_cast<AVPixelFormat>(out->format);
    out_ = sws_getCachedContext(out_, w, h, src, w, h, dst, kSwsFlags, nullptr, nullptr, nullptr);
    if (!out_) {
        *error = std::string("no conversion from the render's pixels to ") + av_get_pix_fmt_name(dst);
        return false;
    }
    // The source is RGB, so its colour space and range arguments are not used; colorspace selects
    // the YUV matrix of the output.
    SetColour(out_, src, 0, 0, dst, colorspace);
    const uint8_t* planes[4] = {src_data, nullptr, nullptr, nullptr};
    const int strides[4] = {src_stride, 0, 0, 0};
    // out's planes must already be allocated: swscale writes into them using out's own linesize.
    sws_scale(out_, planes, strides, 0, h, out->data, out->linesize);
    return true;
}

}  // namespace crispel
