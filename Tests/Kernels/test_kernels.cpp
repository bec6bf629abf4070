// The fast kernels against the scalar reference, bit for bit, on every instruction set Highway
// built that this machine runs; plus the behaviours worth pinning down with explicit values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Kernels/upscale.h"
#include "Kernels/upscale_plan.h"
#include "hwy/tests/hwy_gtest.h"
#include "upscale_reference.h"

namespace {

// Byte every destination starts filled with; a byte that differs afterwards was written by the
// kernel.
constexpr unsigned char kSentinel = 0xA5;

// Prints every field of ScaleParams so a failure message is enough to rebuild the case.
std::string Describe(const ScaleParams& p) {
    std::ostringstream s;
    // Nine significant digits keep floats such as the smallest value above 1 distinct from 1 in
    // the printout.
    s.precision(9);
    s << "src " << p.src_width << "x" << p.src_height << " pitch " << p.src_pitch << ", dst " << p.dst_width << "x"
      << p.dst_height << " pitch " << p.dst_pitch << ", scale " << p.scale << ", type " << p.type << ", e "
      << p.edge_blur_coeff << ", anchor " << p.anchor_x << "," << p.anchor_y << ", shape " << p.pixel_shape;
    return s.str();
}

// Source buffers hold exactly the pixels a kernel may read, so the sanitizer sees any read past them.
template <typename Pixel>
std::vector<Pixel> SourceBuffer(const ScaleParams& p) {
    // A zero size gives an empty buffer.
    if (p.src_width <= 0 || p.src_height <= 0) return {};
    // Every row but the last spans its pitch, the last only its width: 3x2 with pitch 5 gives 1 *
    // 5 + 3 = 8 pixels.
    return std::vector<Pixel>(size_t(p.src_height - 1) * p.src_pitch + p.src_width);
}

// Destination buffers cover whole pitches and start filled with a sentinel, so any byte written
// outside dst_width x dst_height shows up.
template <typename Pixel>
std::vector<Pixel> DestBuffer(const ScaleParams& p) {
    // At least one pixel, so data() points at storage and element 0 exists even for an empty
    // destination.
    std::vector<Pixel> d(std::max<size_t>(1, size_t(p.dst_height) * p.dst_pitch));
    // Filled through void* because the pixel types are structs.
    std::memset(static_cast<void*>(d.data()), kSentinel, d.size() * sizeof(Pixel));
    return d;
}

// Which entry point a case calls; the same choice drives the fast and the reference side.
enum class Call { Dispatch, Bilinear, Nearest };

// Runs the fast kernels; upscale_nearest takes no channel type.
template <typename Pixel, typename Chan>
void RunFast(Call call, const Pixel* src, Pixel* dst, const ScaleParams& p) {
    switch (call) {
        case Call::Dispatch: upscale_dispatch<Pixel, Chan>(src, dst, p); break;
        case Call::Bilinear: upscale_bilinear<Pixel, Chan>(src, dst, p); break;
        case Call::Nearest: upscale_nearest<Pixel>(src, dst, p); break;
    }
}

// Mirrors RunFast on the upscale_reference namespace, so both sides get identical calls.
template <typename Pixel, typename Chan>
void RunReference(Call call, const Pixel* src, Pixel* dst, const ScaleParams& p) {
    switch (call) {
        case Call::Dispatch: upscale_reference::upscale_dispatch<Pixel, Chan>(src, dst, p); break;
        case Call::Bilinear: upscale_reference::upscale_bilinear<Pixel, Chan>(src, dst, p); break;
        case Call::Nearest: upscale_reference::upscale_nearest<Pixel>(src, dst, p); break;
    }
}

// ------------------------------------------------------------------ random cases

float PickFloat(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
// Both bounds inclusive.
int PickInt(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool Chance(std::mt19937& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// One random case: the parameters and which entry point to call.
struct Case {
    ScaleParams p;
    Call call;
};

Case RandomCase(std::mt19937& rng) {
    ScaleParams p{};
    // Scales: whole factors (the common case and the exact-weight shortcuts) and arbitrary ones.
    const int kind = PickInt(rng, 0, 9);
    // Kinds 0 to 3 (40%) take a whole factor from a list weighted toward common ones; 4 any whole
    // factor up to 64; 5 the float just above 1; 6 to 9 an arbitrary scale.
    if (kind < 4) {
        static const int whole[] = {1, 1, 2, 2, 3, 4, 4, 5, 8, 8, 16, 64};
        p.scale = float(whole[PickInt(rng, 0, 11)]);
    } else if (kind == 4) {
        p.scale = float(PickInt(rng, 1, 64));
    } else if (kind == 5) {
        p.scale = std::nextafter(1.0f, 2.0f);
    } else {
        p.scale = PickFloat(rng, 1.0f, 64.0f);
    }
    const float s = p.scale;
    // Sizes 0 to 300; destinations mostly about s times the source, sometimes unrelated.
    const int maxSrc = std::max(1, int(300 / s) + 2);
    // 5% of sizes are 0 to 2, which includes empty sources.
    p.src_width = Chance(rng, 0.05) ? PickInt(rng, 0, 2) : PickInt(rng, 1, std::min(300, maxSrc));
    p.src_height = Chance(rng, 0.05) ? PickInt(rng, 0, 2) : PickInt(rng, 1, std::min(300, maxSrc));
    if (Chance(rng, 0.6)) {
        // ceil(width * scale) plus 0 to 2 extra pixels, capped at 300.
        p.dst_width = uint32_t(std::min(300, int(std::ceil(p.src_width * s)) + PickInt(rng, 0, 2)));
        p.dst_height = uint32_t(std::min(300, int(std::ceil(p.src_height * s)) + PickInt(rng, 0, 2)));
    } else {
        p.dst_width = uint32_t(PickInt(rng, 0, 300));
        p.dst_height = uint32_t(PickInt(rng, 0, 300));
    }
    // A few empty destinations in each dimension, independent of the source.
    if (Chance(rng, 0.03)) p.dst_width = 0;
    if (Chance(rng, 0.03)) p.dst_height = 0;
    // Keep the case count high rather than every case large.
    while (size_t(p.dst_width) * p.dst_height > 16000) p.dst_height /= 2;
    // Half the cases pad each pitch by 1 to 9 pixels beyond the width.
    p.src_pitch = p.src_width + (Chance(rng, 0.5) ? 0 : PickInt(rng, 1, 9));
    p.dst_pitch = int32_t(p.dst_width) + (Chance(rng, 0.5) ? 0 : PickInt(rng, 1, 9));

    const int t = PickInt(rng, 0, 19);
    // t 0 to 5 Nearest, 6 to 11 Linear, 12 to 18 Nearest AA, and 19 an unknown type from 3 to
    // 1000.
    p.type = t < 6 ? ScalingType_Nearest : t < 12 ? ScalingType_Linear : t < 19 ? ScalingType_NearestAA
                                                                                  : uint32_t(PickInt(rng, 3, 1000));
    const int e = PickInt(rng, 0, 9);
    // e picks among no blur, the scale itself, min(1, scale), a tiny 1e-30, or a random value
    // below the scale.
    p.edge_blur_coeff = e == 0 ? 0.0f : e <= 2 ? s : e <= 5 ? std::min(1.0f, s) : e == 6 ? 1e-30f : PickFloat(rng, 0.0f, s);
    // A random draw of exactly 0 becomes the scale, so only e == 0 gives a zero blur.
    if (p.edge_blur_coeff == 0.0f && e != 0) p.edge_blur_coeff = s;
    // Each anchor is 0, 0.5, or (three times in five) a random value in [0, 1).
    const auto anchor = [&]() {
        const int a = PickInt(rng, 0, 4);
        return a == 0 ? 0.0f : a == 1 ? 0.5f : PickFloat(rng, 0.0f, 1.0f);
    };
    p.anchor_x = anchor();
    p.anchor_y = anchor();
    p.pixel_shape = uint32_t(PickInt(rng, 0, 2));

    // Mostly the dispatcher; bilinear directly only with a positive blur, nearest directly one
    // time in ten.
    Case c{p, Call::Dispatch};
    const int call = PickInt(rng, 0, 9);
    if (call == 0 && p.edge_blur_coeff > 0.0f) c.call = Call::Bilinear;
    if (call == 1) c.call = Call::Nearest;
    return c;
}

// Which non-finite values the float images get.
enum class Specials {
    // Only finite values.
    None,
    // Infinities, signed zeros, denormals, huge values and the NaN that x86 itself produces
    // (sign set, payload 0), so every NaN of a run has the same bits.
    DefaultNaN,
    // The same plus a NaN of the other sign. Where two different NaNs meet, IEEE arithmetic leaves
    // open which one comes out, and compilers order the operands of + and * as they like.
    AnyNaN,
};

// Pixel values come from a cheap generator: the images are large and drawn thousands of times.
struct Bits {
    // Whole generator state; seeded from one draw of the test's mt19937.
    uint64_t state;
    // Advances the state by a fixed step, mixes it with shifts and multiplies, and returns the top
    // 32 bits.
    uint32_t Next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    }
};

// Channel values: 8-bit full range; 16-bit up to 32768; floats in [-0.5, 1.5) and, with specials,
// non-finite ones. Alphas are often 0 or full.
template <typename Chan>
Chan RandomChannel(Bits& bits, bool alpha, Specials specials) {
    const uint32_t r = bits.Next();
    const uint32_t pick = r & 0xFF;  // low byte chooses the kind, the rest gives the value
    const uint32_t val = r >> 8;
    if constexpr (std::is_same<Chan, float>::value) {
        // With specials, low bytes below 64 (a quarter of channels) become one of the fixed
        // special values.
        if (specials != Specials::None && pick < 64) {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            const float kSpecial[] = {std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      -nan,
                                      -0.0f,
                                      0.0f,
                                      3.0e38f,
                                      1.0e-40f,
                                      -1.0e-40f,
                                      specials == Specials::AnyNaN ? nan : -nan};
            // val % 9 picks one of the nine; the last is the same NaN as entry three unless any
            // NaN is allowed.
            return kSpecial[val % 9];
        }
        // Alphas with low byte 154 to 204 are 1, 205 to 255 are 0: about 40% of alphas are exact.
        if (alpha && pick >= 154) return pick >= 205 ? 0.0f : 1.0f;
        // val has 24 bits, so val * 2 / 2^24 lies in [0, 2) and the result in [-0.5, 1.5): val
        // 8388608 gives 0.5.
        return float(val) * (2.0f / 16777216.0f) - 0.5f;
    } else {
        // Full scale: 255 for 8-bit channels, 32768 for 16-bit.
        const uint32_t full = sizeof(Chan) == 1 ? 255 : 32768;
        if (alpha && pick >= 154) return Chan(pick >= 205 ? 0 : full);
        // Keeps the value within 0 to full.
        return Chan(val % (full + 1));
    }
}

template <typename Pixel, typename Chan>
void FillRandom(std::vector<Pixel>& img, std::mt19937& rng, Specials specials, int alphaIndex) {
    // One draw seeds the cheap generator, so each image costs the mt19937 the same number of
    // steps.
    Bits bits{rng()};
    // Some images are flat runs, so that whole neighbourhoods share alpha 0 or a value; some are
    // opaque, as footage mostly is.
    const bool runs = Chance(rng, 0.3);
    const bool opaque = Chance(rng, 0.25);
    // Float images without negative values: rows whose every value is a finite, non-negative
    // number let the kernel reuse rows that only such a row separates.
    const bool nonNegative = Chance(rng, 0.3);
    const Chan full = std::is_same<Chan, float>::value ? Chan(1) : sizeof(Chan) == 1 ? Chan(255) : Chan(32768);
    Pixel last{};
    for (auto& px : img) {
        // In run mode a new pixel is drawn one time in five, else the previous one repeats.
        if (!runs || bits.Next() % 5 == 0) {
            Chan* c = reinterpret_cast<Chan*>(&last);
            for (int k = 0; k < 4; ++k) {
                c[k] = RandomChannel<Chan>(bits, k == alphaIndex, specials);
                // Absolute values for all but NaNs, which keep their sign bit; -0 and -inf become
                // 0 and inf.
                if (nonNegative && !std::isnan(float(c[k]))) c[k] = Chan(std::fabs(float(c[k])));
            }
            // Forced after the draw, so opaque images still get random colours.
            if (opaque) c[alphaIndex] = full;
        }
        px = last;
    }
}

// Index of the alpha channel: 3 for the BGRA layouts, 0 for the others.
template <typename Pixel>
constexpr int AlphaOf() {
    return std::is_same<Pixel, PF_Pixel_BGRA_8u>::value || std::is_same<Pixel, PF_Pixel_BGRA_32f>::value ? 3 : 0;
}

template <typename Pixel>
std::string Hex(const Pixel& px) {
    // Bytes in memory order, two hex digits each, a blank after every four: a float pixel prints
    // as four groups.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&px);
    std::ostringstream s;
    s << std::hex;
    for (size_t n = 0; n < sizeof(Pixel); ++n) s << (n && n % 4 == 0 ? " " : "") << (b[n] < 16 ? "0" : "") << int(b[n]);
    return s.str();
}

// Bit for bit; with anyNaN, a NaN channel only has to meet a NaN (float layouts).
template <typename Pixel>
bool Identical(const std::vector<Pixel>& a, const std::vector<Pixel>& b, bool anyNaN) {
    // Equal bytes settle it without looking at channels.
    if (std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel)) == 0) return true;
    // Only 16-byte pixels, the float layouts, get the NaN allowance.
    if (!anyNaN || sizeof(Pixel) != 16) return false;
    const float* x = reinterpret_cast<const float*>(a.data());
    const float* y = reinterpret_cast<const float*>(b.data());
    for (size_t n = 0; n < a.size() * 4; ++n)
        if (std::memcmp(&x[n], &y[n], 4) != 0 && !(std::isnan(x[n]) && std::isnan(y[n]))) return false;
    return true;
}

template <typename Pixel, typename Chan>
void CompareCase(const Case& c, std::mt19937& rng, Specials specials, const char* layout) {
    // The same source feeds both sides, and both destinations start identical.
    std::vector<Pixel> src = SourceBuffer<Pixel>(c.p);
    FillRandom<Pixel, Chan>(src, rng, specials, AlphaOf<Pixel>());
    std::vector<Pixel> want = DestBuffer<Pixel>(c.p);
    std::vector<Pixel> got = DestBuffer<Pixel>(c.p);
    RunReference<Pixel, Chan>(c.call, src.data(), want.data(), c.p);
    RunFast<Pixel, Chan>(c.call, src.data(), got.data(), c.p);
    if (!Identical(want, got, specials == Specials::AnyNaN)) {
        size_t at = 0;
        while (Identical<Pixel>({want[at]}, {got[at]}, specials == Specials::AnyNaN)) ++at;
        // At least 1 so an empty pitch does not divide by zero; index 23 with pitch 10 is x 3, y
        // 2.
        const size_t pitch = std::max<size_t>(1, size_t(c.p.dst_pitch));
        ADD_FAILURE() << layout << " call " << int(c.call) << ": " << Describe(c.p) << "; first difference at x "
                      << at % pitch << " y " << at / pitch << ": " << Hex(want[at]) << " (reference) vs " << Hex(got[at]);
    }
}

// ------------------------------------------------------------------ per-target suite

class KernelsOnTarget : public hwy::TestWithParamTarget {};
// One instantiation per instruction set Highway built that this machine supports.
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(KernelsOnTarget);

TEST_P(KernelsOnTarget, DispatchReachesTheTargetUnderTest) {
    // The fast path must really run on the target under test, or the other checks would compare
    // the same code every time.
    EXPECT_STREQ(hwy::TargetName(GetParam()), upscale_detail::DispatchedTargetName());
}

// Each random case runs through all five pixel layouts; the shared rng gives each layout its own
// image. The loop stops at the first failure to keep the output readable.
void RandomComparison(uint32_t seed, int cases, Specials specials) {
    std::mt19937 rng(seed);
    for (int n = 0; n < cases && !::testing::Test::HasFailure(); ++n) {
        const Case c = RandomCase(rng);
        CompareCase<PF_Pixel, unsigned char>(c, rng, specials, "PF_Pixel");
        CompareCase<PF_Pixel16, unsigned short>(c, rng, specials, "PF_Pixel16");
        CompareCase<PF_PixelFloat, float>(c, rng, specials, "PF_PixelFloat");
        CompareCase<PF_Pixel_BGRA_8u, unsigned char>(c, rng, specials, "PF_Pixel_BGRA_8u");
        CompareCase<PF_Pixel_BGRA_32f, float>(c, rng, specials, "PF_Pixel_BGRA_32f");
    }
}

TEST_P(KernelsOnTarget, MatchesReferenceOnRandomCases) { RandomComparison(20261212u, 2000, Specials::None); }

// Shortcuts skip work where a weight is 0 or 1; non-finite values and signed zeros in the skipped
// neighbours must still come out exactly as the full arithmetic gives them.
TEST_P(KernelsOnTarget, MatchesReferenceWithNonFiniteValues) { RandomComparison(7u, 600, Specials::DefaultNaN); }

TEST_P(KernelsOnTarget, MatchesReferenceWithNaNsOfBothSigns) { RandomComparison(11u, 300, Specials::AnyNaN); }

// Large frames are written through a row buffer with streaming stores; the destination starts one
// pixel into its buffer so that the rows are not aligned.
template <typename Pixel, typename Chan>
void CompareLargeFrame(const ScaleParams& p, const char* layout) {
    // Seeded from type and width, so each frame draws the same image on every run.
    std::mt19937 rng(p.type * 7 + p.dst_width);
    std::vector<Pixel> src = SourceBuffer<Pixel>(p);
    FillRandom<Pixel, Chan>(src, rng, Specials::None, AlphaOf<Pixel>());
    std::vector<Pixel> want = DestBuffer<Pixel>(p), got = DestBuffer<Pixel>(p);
    // One extra sentinel pixel at the end; the kernels write from element 1, so rows start one
    // pixel off the buffer's alignment.
    want.push_back(want[0]);
    got.push_back(got[0]);
    RunReference<Pixel, Chan>(Call::Dispatch, src.data(), want.data() + 1, p);
    RunFast<Pixel, Chan>(Call::Dispatch, src.data(), got.data() + 1, p);
    EXPECT_TRUE(Identical(want, got, false)) << layout << ": " << Describe(p);
}

TEST_P(KernelsOnTarget, StreamedFramesMatchReference) {
    struct Restore {
        // Saves the streaming threshold and restores it when the test ends, so other tests get the
        // default.
        size_t bytes = upscale_detail::StreamingThreshold();
        ~Restore() { upscale_detail::SetStreamingThreshold(bytes); }
    } restore;
    // A one-byte threshold sends every frame below through the streaming path.
    upscale_detail::SetStreamingThreshold(1);
    struct Frame {
        float scale;
        uint32_t type;
        float e;
    };
    const Frame frames[] = {{4.0f, ScalingType_Nearest, 0.0f},
                            {3.7f, ScalingType_Linear, 0.0f},
                            {4.0f, ScalingType_NearestAA, 1.0f},
                            {3.3f, ScalingType_NearestAA, 1.5f}};
    for (const Frame& f : frames) {
        ScaleParams p{};
        p.src_width = 150;
        p.src_height = 136;
        p.src_pitch = 151;
        p.scale = f.scale;
        // Whole destination sizes by truncation: 150 * 3.7 gives 555, 136 * 3.7 gives 503.
        p.dst_width = uint32_t(150 * f.scale);
        p.dst_height = uint32_t(136 * f.scale);
        // Padding of three pixels keeps destination rows from sharing an alignment.
        p.dst_pitch = int32_t(p.dst_width) + 3;
        p.type = f.type;
        p.edge_blur_coeff = f.e;
        p.anchor_x = 0.25f;
        p.anchor_y = 0.5f;
        // Point shape for two layouts, Square for the other two, so both shapes stream.
        p.pixel_shape = PixelShape_Point;
        CompareLargeFrame<PF_Pixel, unsigned char>(p, "PF_Pixel");
        CompareLargeFrame<PF_Pixel_BGRA_32f, float>(p, "PF_Pixel_BGRA_32f");
        p.pixel_shape = PixelShape_Square;
        CompareLargeFrame<PF_Pixel16, unsigned short>(p, "PF_Pixel16");
        CompareLargeFrame<PF_Pixel_BGRA_8u, unsigned char>(p, "PF_Pixel_BGRA_8u");
    }
}

// ------------------------------------------------------------------ explicit edge cases

PF_Pixel Argb(int a, int r, int g, int b) {
    // Fields in the order alpha, red, green, blue.
    return PF_Pixel{A_u_char(a), A_u_char(r), A_u_char(g), A_u_char(b)};
}
// Byte comparison, so every channel must match exactly.
bool Same(const PF_Pixel& x, const PF_Pixel& y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Pitches equal the widths; callers pad them afterwards where needed.
ScaleParams Params(int sw, int sh, uint32_t dw, uint32_t dh, float s, uint32_t type, float e, float ax, float ay,
                   uint32_t shape) {
    ScaleParams p{};
    p.src_width = sw;
    p.src_height = sh;
    p.src_pitch = sw;
    p.dst_width = dw;
    p.dst_height = dh;
    p.dst_pitch = int32_t(dw);
    p.scale = s;
    p.type = type;
    p.edge_blur_coeff = e;
    p.anchor_x = ax;
    p.anchor_y = ay;
    p.pixel_shape = shape;
    return p;
}

// A named hand-built case: parameters, source pixels, and a check that returns an empty string on
// success.
struct EdgeCase {
    const char* name;
    ScaleParams p;
    std::vector<PF_Pixel> src;
    // Checks the destination (dst_pitch == dst_width here); returns a message when it is wrong.
    std::string (*check)(const std::vector<PF_Pixel>& src, const std::vector<PF_Pixel>& dst, const ScaleParams& p);
};

std::vector<PF_Pixel> Column(std::initializer_list<PF_Pixel> px) { return std::vector<PF_Pixel>(px); }

// Alpha (x * 37 + y * 11) % 4 * 85 cycles through 0, 85, 170 and 255 (x 1, y 0 gives 85); the
// colours differ per pixel.
std::vector<PF_Pixel> Ramp(int w, int h, bool opaque) {
    std::vector<PF_Pixel> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back(Argb(opaque ? 255 : (x * 37 + y * 11) % 4 * 85, 10 * x + 1, 20 * y + 2, x ^ y));
    return v;
}

// Empty on a match, else a message with both pixels as alpha/red/green/blue.
std::string ExpectPixel(const std::vector<PF_Pixel>& dst, const ScaleParams& p, int x, int y, PF_Pixel want) {
    const PF_Pixel& got = dst[size_t(y) * p.dst_pitch + x];
    if (Same(got, want)) return {};
    std::ostringstream s;
    s << "pixel (" << x << "," << y << ") is " << int(got.alpha) << "/" << int(got.red) << "/" << int(got.green) << "/"
      << int(got.blue) << ", want " << int(want.alpha) << "/" << int(want.red) << "/" << int(want.green) << "/"
      << int(want.blue);
    return s.str();
}

// The smallest float above 1.
const float kJustAboveOne = std::nextafter(1.0f, 2.0f);

std::vector<EdgeCase> EdgeCases() {
    return {
        {"scale 1 Square Nearest is the identity", Params(5, 3, 5, 3, 1.0f, ScalingType_Nearest, 0, 0, 0, PixelShape_Square),
         Ramp(5, 3, false),
         [](const auto& src, const auto& dst, const ScaleParams&) -> std::string {
             // Every byte of the 5x3 destination must equal the source.
             return std::memcmp(src.data(), dst.data(), src.size() * sizeof(PF_Pixel)) == 0 ? "" : "differs from the source";
         }},
        {"scale 1 Point Nearest with anchor 0.5 shifts by one pixel",
         Params(4, 3, 6, 5, 1.0f, ScalingType_Nearest, 0, 0.5f, 0.5f, PixelShape_Point), Ramp(4, 3, false),
         [](const auto& src, const auto& dst, const ScaleParams& p) -> std::string {
             for (int y = 0; y < 5; ++y)
                 for (int x = 0; x < 6; ++x) {
                     // The 4x3 source lands shifted by one pixel in each direction; the
                     // surrounding ring is all zero.
                     const bool in = x >= 1 && x <= 4 && y >= 1 && y <= 3;
                     const std::string m = ExpectPixel(dst, p, x, y, in ? src[size_t(y - 1) * 4 + (x - 1)] : PF_Pixel{});
                     if (!m.empty()) return m;
                 }
             return {};
         }},
        {"Linear at fy 0.25 weighs the upper row 0.75",
         Params(1, 2, 1, 2, 1.0f, ScalingType_Linear, 0, 0, 0.75f, PixelShape_Square),
         Column({Argb(255, 100, 100, 100), Argb(255, 200, 200, 200)}),
         [](const auto&, const auto& dst, const ScaleParams& p) { return ExpectPixel(dst, p, 0, 1, Argb(255, 125, 125, 125)); }},
        {"Nearest AA k 8 at fy 0.25 takes the upper row",
         Params(1, 2, 1, 16, 8.0f, ScalingType_NearestAA, 1.0f, 0, 0.5f, PixelShape_Square),
         Column({Argb(255, 100, 100, 100), Argb(255, 200, 200, 200)}),
         [](const auto&, const auto& dst, const ScaleParams& p) { return ExpectPixel(dst, p, 0, 6, Argb(255, 100, 100, 100)); }},
        {"Nearest AA k 8 at fy 0.5 mixes half and half",
         Params(1, 2, 1, 16, 8.0f, ScalingType_NearestAA, 1.0f, 0, 0.5f, PixelShape_Square),
         Column({Argb(255, 100, 100, 100), Argb(255, 200, 200, 200)}),
         [](const auto&, const auto& dst, const ScaleParams& p) { return ExpectPixel(dst, p, 0, 8, Argb(255, 150, 150, 150)); }},
        {"a fully transparent neighbourhood gives alpha 0 and colour 0",
         Params(3, 3, 8, 8, 2.5f, ScalingType_Linear, 0, 0.25f, 0.75f, PixelShape_Square),
         std::vector<PF_Pixel>(9, Argb(0, 200, 150, 100)),
         [](const auto&, const auto& dst, const ScaleParams& p) -> std::string {
             for (int y = 0; y < 8; ++y)
                 for (int x = 0; x < 8; ++x) {
                     const std::string m = ExpectPixel(dst, p, x, y, PF_Pixel{});
                     if (!m.empty()) return m;
                 }
             return {};
         }},
        {"opaque 8-bit at scale 2.5 Linear truncates some alphas to 254",
         Params(8, 8, 20, 20, 2.5f, ScalingType_Linear, 0, 0, 0, PixelShape_Square), Ramp(8, 8, true),
         [](const auto&, const auto& dst, const ScaleParams&) -> std::string {
             int n254 = 0;
             for (const auto& px : dst) {
                 // Any alpha other than 255 or 254 fails at once.
                 if (px.alpha != 255 && px.alpha != 254) return "alpha " + std::to_string(px.alpha);
                 n254 += px.alpha == 254;
             }
             // At least one 254 must appear.
             return n254 > 0 ? "" : "no alpha of 254";
         }},
        {"v = -1 exactly is computed from row 0",
         Params(1, 2, 1, 1, 1.0f, ScalingType_Linear, 0, 0, 1.0f, PixelShape_Square),
         Column({Argb(255, 100, 100, 100), Argb(255, 200, 200, 200)}),
         [](const auto&, const auto& dst, const ScaleParams& p) { return ExpectPixel(dst, p, 0, 0, Argb(255, 100, 100, 100)); }},
        {"v just below -1 is cleared",
         Params(1, 2, 1, 1, 1.0f, ScalingType_Linear, 0, 0, kJustAboveOne, PixelShape_Square),
         Column({Argb(255, 100, 100, 100), Argb(255, 200, 200, 200)}),
         [](const auto&, const auto& dst, const ScaleParams& p) { return ExpectPixel(dst, p, 0, 0, PF_Pixel{}); }},
        {"u just below -1 is cleared, u = -1 is not",
         Params(2, 1, 2, 1, 1.0f, ScalingType_Linear, 0, kJustAboveOne, 0, PixelShape_Square),
         Column({Argb(255, 100, 100, 100), Argb(255, 200, 200, 200)}),
         [](const auto&, const auto& dst, const ScaleParams& p) {
             // Pixel 0 must be cleared and pixel 1 must take the first source pixel.
             const std::string m = ExpectPixel(dst, p, 0, 0, PF_Pixel{});
             return m.empty() ? ExpectPixel(dst, p, 1, 0, Argb(255, 100, 100, 100)) : m;
         }},
        {"Square repeats the edge pixels to the border",
         Params(2, 2, 10, 10, 4.0f, ScalingType_Linear, 0, 0.5f, 0.5f, PixelShape_Square),
         std::vector<PF_Pixel>(4, Argb(255, 10, 20, 30)),
         [](const auto&, const auto& dst, const ScaleParams& p) -> std::string {
             for (int y = 0; y < 10; ++y)
                 for (int x = 0; x < 10; ++x) {
                     const std::string m = ExpectPixel(dst, p, x, y, Argb(255, 10, 20, 30));
                     if (!m.empty()) return m;
                 }
             return {};
         }},
        {"Circle repeats the edge pixels like Square",
         Params(2, 2, 10, 10, 4.0f, ScalingType_Linear, 0, 0.5f, 0.5f, PixelShape_Circle),
         std::vector<PF_Pixel>(4, Argb(255, 10, 20, 30)),
         [](const auto&, const auto& dst, const ScaleParams& p) -> std::string {
             for (int y = 0; y < 10; ++y)
                 for (int x = 0; x < 10; ++x) {
                     const std::string m = ExpectPixel(dst, p, x, y, Argb(255, 10, 20, 30));
                     if (!m.empty()) return m;
                 }
             return {};
         }},
        {"Point fades the outer ring to transparent, keeping the colour",
         Params(2, 2, 10, 10, 4.0f, ScalingType_Linear, 0, 0.5f, 0.5f, PixelShape_Point),
         std::vector<PF_Pixel>(4, Argb(255, 10, 20, 30)),
         [](const auto&, const auto& dst, const ScaleParams& p) -> std::string {
             for (int n = 0; n < 10; ++n) {
                 // The first row and first column are fully transparent.
                 for (const std::string& m : {ExpectPixel(dst, p, 0, n, PF_Pixel{}), ExpectPixel(dst, p, n, 0, PF_Pixel{})})
                     if (!m.empty()) return m;
             }
             const auto at = [&](int x, int y) { return dst[size_t(y) * p.dst_pitch + x]; };
             // Along the middle row: 0, rising, then opaque inside.
             if (!(at(1, 5).alpha > 0 && at(1, 5).alpha < at(2, 5).alpha && at(2, 5).alpha < at(3, 5).alpha &&
                   at(3, 5).alpha < 255 && at(4, 5).alpha == 255 && at(8, 5).alpha == 255 && at(9, 5).alpha < 255))
                 return "the border does not fade";
             for (const auto& px : dst)
                 if (px.alpha != 0 && !(px.red == 10 && px.green == 20 && px.blue == 30)) return "colour darkened at the border";
             return {};
         }},
    };
}

TEST_P(KernelsOnTarget, EdgeCases) {
    // Each check runs on both the reference and the fast output, so a wrong expectation shows on
    // both and a kernel fault on one.
    for (const EdgeCase& ec : EdgeCases()) {
        SCOPED_TRACE(ec.name);
        std::vector<PF_Pixel> fast = DestBuffer<PF_Pixel>(ec.p);
        std::vector<PF_Pixel> ref = DestBuffer<PF_Pixel>(ec.p);
        upscale_dispatch<PF_Pixel, unsigned char>(ec.src.data(), fast.data(), ec.p);
        upscale_reference::upscale_dispatch<PF_Pixel, unsigned char>(ec.src.data(), ref.data(), ec.p);
        EXPECT_EQ("", ec.check(ec.src, ref, ec.p)) << "reference";
        EXPECT_EQ("", ec.check(ec.src, fast, ec.p)) << "fast kernel";
    }
}

// Sprites: cells of solid colour, about 40% of them transparent (some with colour left in), some
// of partial or tiny alpha (in floats below the 1e-4 the mix divides by), the values finite and
// without sign bits as images have them; a few rows of floats get -0 and a negative value, which
// the shortcuts for clean rows must leave to the full mix.
template <typename Pixel, typename Chan>
std::vector<Pixel> SpriteSource(const ScaleParams& p, uint32_t seed) {
    // The source buffer sized as the kernels read it, filled from a grid of solid cells.
    std::vector<Pixel> img = SourceBuffer<Pixel>(p);
    std::mt19937 rng(seed);
    const int a = AlphaOf<Pixel>();
    const float full = std::is_same<Chan, float>::value ? 1.0f : sizeof(Chan) == 1 ? 255.0f : 32768.0f;
    // Cells of 1 to 6 pixels on a side.
    const int cell = PickInt(rng, 1, 6);
    // One cell more than fits in each dimension, so partial cells at the edges exist: width 31
    // with cell 4 gives 8 columns.
    std::vector<Pixel> cells(size_t((p.src_width / cell + 1) * (p.src_height / cell + 1)));
    for (Pixel& px : cells) {
        Chan* c = reinterpret_cast<Chan*>(&px);
        const int kind = PickInt(rng, 0, 9);
        for (int k = 0; k < 4; ++k) c[k] = Chan(PickFloat(rng, 0.0f, 1.0f) * full);
        // Kinds 0 to 2 transparent, 3 to 7 opaque, 8 a random alpha, 9 a tiny alpha (5e-5 in
        // floats, 1 in integers).
        c[a] = kind < 3 ? Chan(0) : kind < 8 ? Chan(full) : kind == 8 ? Chan(PickFloat(rng, 0.0f, 1.0f) * full)
                                                                       : std::is_same<Chan, float>::value ? Chan(5e-5f) : Chan(1);
        // Only kind 0 clears the colour; kinds 1 and 2 keep colour under alpha 0.
        if (kind == 0)
            for (int k = 0; k < 4; ++k) c[k] = Chan(0);
    }
    const int cols = p.src_width / cell + 1;
    for (int y = 0; y < p.src_height; ++y)
        for (int x = 0; x < p.src_width; ++x) img[size_t(y) * p.src_pitch + x] = cells[size_t(y / cell) * cols + x / cell];
    if constexpr (std::is_same<Chan, float>::value) {
        // Rows 3, 10, 17 and so on get -0 in channel 1 of their first pixel and -0.25 in channel 2
        // of their last.
        for (int y = 3; y < p.src_height; y += 7) {
            reinterpret_cast<float*>(&img[size_t(y) * p.src_pitch])[1] = -0.0f;
            reinterpret_cast<float*>(&img[size_t(y) * p.src_pitch + p.src_width - 1])[2] = -0.25f;
        }
    }
    return img;
}

template <typename Pixel, typename Chan>
void CompareSprite(const ScaleParams& p, uint32_t seed, const char* layout) {
    const std::vector<Pixel> src = SpriteSource<Pixel, Chan>(p, seed);
    std::vector<Pixel> want = DestBuffer<Pixel>(p), got = DestBuffer<Pixel>(p);
    RunReference<Pixel, Chan>(Call::Dispatch, src.data(), want.data(), p);
    RunFast<Pixel, Chan>(Call::Dispatch, src.data(), got.data(), p);
    // Bit for bit, with no NaN allowance; the sprite images hold no NaN.
    EXPECT_TRUE(Identical(want, got, false)) << layout << ": " << Describe(p);
}

// Nearest AA keeps most columns and rows reading one source pixel at any grid offset and scale;
// these are the cases that plan takes: grids off the pixel, scales between whole ones, transparent
// cells, several edge blurs, odd sizes and padded pitches, every shape.
TEST_P(KernelsOnTarget, SharpTransitionsMatchReference) {
    struct Sharp {
        int sw, sh;
        float scale, e, ax, ay;
        uint32_t shape;
    };
    const Sharp cases[] = {
        {31, 17, 4.0f, 1.0f, 0.5f, 0.5f, PixelShape_Square},   {29, 15, 4.5f, 1.0f, 0.25f, 0.75f, PixelShape_Point},
        {33, 19, 2.5f, 1.0f, 0.0f, 0.0f, PixelShape_Square},   {23, 13, 2.5f, 0.5f, 0.5f, 0.5f, PixelShape_Point},
        {21, 11, 8.0f, 2.0f, 0.3f, 0.9f, PixelShape_Circle},   {17, 9, 3.0f, 1.5f, 0.75f, 0.25f, PixelShape_Point},
        {40, 20, 6.25f, 3.0f, 0.1f, 0.6f, PixelShape_Square},  {5, 4, 64.0f, 1.0f, 0.5f, 0.0f, PixelShape_Point},
        {37, 3, 2.1f, 1.0f, 0.99f, 0.01f, PixelShape_Square},  {13, 27, 5.3f, 0.25f, 0.5f, 0.5f, PixelShape_Square},
    };
    uint32_t seed = 1;
    for (const Sharp& c : cases) {
        // Destination sizes truncate: 29 * 4.5 gives 130.
        ScaleParams p = Params(c.sw, c.sh, uint32_t(float(c.sw) * c.scale), uint32_t(float(c.sh) * c.scale), c.scale,
                               ScalingType_NearestAA, c.e, c.ax, c.ay, c.shape);
        // Source pitch padded by 0, 1 or 2 pixels and destination pitch by 0 or 5 as the seed
        // advances.
        p.src_pitch += int32_t(seed % 3);
        p.dst_pitch += int32_t(seed % 2) * 5;
        ++seed;
        CompareSprite<PF_Pixel, unsigned char>(p, seed, "PF_Pixel");
        CompareSprite<PF_Pixel16, unsigned short>(p, seed, "PF_Pixel16");
        CompareSprite<PF_PixelFloat, float>(p, seed, "PF_PixelFloat");
        CompareSprite<PF_Pixel_BGRA_8u, unsigned char>(p, seed, "PF_Pixel_BGRA_8u");
        CompareSprite<PF_Pixel_BGRA_32f, float>(p, seed, "PF_Pixel_BGRA_32f");
        p.type = ScalingType_Linear;  // the same footage through plain bilinear
        CompareSprite<PF_Pixel, unsigned char>(p, seed, "PF_Pixel");
        CompareSprite<PF_Pixel_BGRA_32f, float>(p, seed, "PF_Pixel_BGRA_32f");
    }
}

// Nothing is written for an empty destination, an unknown type, or outside the requested size.
TEST_P(KernelsOnTarget, WritesNothingItShouldNot) {
    struct Untouched {
        const char* name;
        uint32_t dw, dh, type;
        float e;
    };
    const Untouched cases[] = {
        {"dst_width 0 Nearest", 0, 4, ScalingType_Nearest, 0},   {"dst_width 0 Linear", 0, 4, ScalingType_Linear, 0},
        {"dst_width 0 Nearest AA", 0, 4, ScalingType_NearestAA, 1}, {"dst_height 0 Nearest", 4, 0, ScalingType_Nearest, 0},
        {"dst_height 0 Linear", 4, 0, ScalingType_Linear, 0},       {"dst_height 0 Nearest AA", 4, 0, ScalingType_NearestAA, 1},
        {"unknown type 3", 4, 4, 3, 1},                             {"unknown type 0xFFFFFFFF", 4, 4, 0xFFFFFFFFu, 1},
    };
    const std::vector<PF_Pixel> src = Ramp(3, 3, true);
    for (const Untouched& c : cases) {
        SCOPED_TRACE(c.name);
        // A 3x3 source at scale 2 into a 4x4 buffer, pitch 4, so every destination pixel starts as
        // sentinel.
        ScaleParams p = Params(3, 3, c.dw, c.dh, 2.0f, c.type, c.e, 0, 0, PixelShape_Square);
        p.dst_pitch = 4;
        std::vector<PF_Pixel> dst(16);
        std::memset(static_cast<void*>(dst.data()), kSentinel, dst.size() * sizeof(PF_Pixel));
        const std::vector<PF_Pixel> before = dst;
        upscale_dispatch<PF_Pixel, unsigned char>(src.data(), dst.data(), p);
        // Not one byte of the buffer may change.
        EXPECT_EQ(0, std::memcmp(before.data(), dst.data(), dst.size() * sizeof(PF_Pixel)));
    }
}

// ------------------------------------------------------------------ plain unit tests

TEST(ScaleInfo, CopiesTheFirstThirteenFieldsIntoScaleParams) {
    ScaleInfo info{};
    info.src_pitch = -7;
    info.dst_pitch = 9;
    info.is16f = 1;
    info.dst_width = 11;
    info.dst_height = 12;
    info.src_width = 3;
    info.src_height = 4;
    info.scale = 3.5f;
    info.type = ScalingType_NearestAA;
    info.edge_blur_coeff = 0.25f;
    info.anchor_x = 0.125f;
    info.anchor_y = 0.75f;
    info.pixel_shape = PixelShape_Circle;
    info.use_gpu = true;
    const ScaleParams p = ToScaleParams(info);
    // Byte comparison over the size of ScaleParams: the leading fields must lie at the same
    // offsets with the same values.
    EXPECT_EQ(0, std::memcmp(&p, &info, sizeof p));
}

TEST(ScaleInfo, LinearDispatchUsesScaleAsEdgeBlur) {
    // An edge blur that would make Nearest AA sharp must not change Linear.
    const std::vector<PF_Pixel> src = Ramp(4, 4, true);
    // An edge blur of 0.01 that would matter for Nearest AA.
    ScaleParams p = Params(4, 4, 10, 10, 2.5f, ScalingType_Linear, 0.01f, 0.3f, 0.6f, PixelShape_Square);
    std::vector<PF_Pixel> a = DestBuffer<PF_Pixel>(p), b = DestBuffer<PF_Pixel>(p);
    upscale_dispatch<PF_Pixel, unsigned char>(src.data(), a.data(), p);
    p.edge_blur_coeff = p.scale;
    upscale_bilinear<PF_Pixel, unsigned char>(src.data(), b.data(), p);
    // The dispatcher's Linear output must equal bilinear run with the blur set to the scale.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(PF_Pixel)));
}

}  // namespace
