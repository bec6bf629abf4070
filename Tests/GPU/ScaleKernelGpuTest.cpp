// The GPU upscaling kernel, run through the GPU compute layer the way the effect dispatches it:
// thread groups as wide as the pipeline's execution width and 16 rows tall, the grid rounded up.
#include "AESDK/PF_Pixel.h"
#include "Kernels/upscale.h"
#include "Metal/Metal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "upscale_reference.h"

// Kernel library bytes and their length, defined in another translation unit; SetUp hands both to
// Data::createNoCopy, so the bytes must stay in place for the whole run.
extern "C" const unsigned char gpu_kernel_metal_data[];
extern "C" const unsigned long gpu_kernel_metal_data_size;

using namespace Metal;

namespace {

// Deleter for Ref: each owned object goes to release() instead of delete, so a Ref leaving scope
// drops the reference its new… or create… call returned.
struct Releaser {
    void operator()(Object* o) const { release(o); }
};
// Owning pointer for the layer's objects; reset() or scope exit releases the object, and the
// live-object counts checked in TearDown depend on that.
template <class T> using Ref = std::unique_ptr<T, Releaser>;

using Pixel = PF_Pixel_BGRA_32f;

// Written where the kernel must not write, so that a stray store shows.
const Pixel kSentinel = {-7.25f, -7.25f, -7.25f, -7.25f};

// Distance between a and b counted in representable floats. The bit test runs before the NaN test,
// so two NaNs with identical bits count as equal, and any other NaN gives UINT32_MAX.
uint32_t ulpDistance(float a, float b) {
    uint32_t ua, ub;
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    if (ua == ub) return 0;
    if (std::isnan(a) || std::isnan(b)) return UINT32_MAX;
    // Map to a monotonic integer line so that -0 and +0 are neighbours.
    auto key = [](uint32_t u) -> int64_t { return (u & 0x80000000u) ? -int64_t(u & 0x7FFFFFFFu) : int64_t(u); };
    // Keys lie within ±0x7FFFFFFF, so d always fits in uint32_t. Example: 1.0f and the next float
    // above it are 1 apart, and -0 and +0 both map to key 0, so they are 0 apart.
    const int64_t d = key(ua) - key(ub);
    return uint32_t(d < 0 ? -d : d);
}

// Host copy of a pixel block laid out like the kernel's buffers: row y starts at y*pitch, and
// columns from width to pitch-1 are padding. at() does no bounds check.
struct Image {
    int width = 0, height = 0, pitch = 0;
    std::vector<Pixel> px;
    Image(int w, int h, int pitch_, Pixel fill = kSentinel)
        : width(w), height(h), pitch(pitch_), px(size_t(pitch_) * size_t(h > 0 ? h : 1) + 1, fill) {}
    Pixel& at(int x, int y) { return px[size_t(y) * pitch + x]; }
    const Pixel& at(int x, int y) const { return px[size_t(y) * pitch + x]; }
};

// True when all four channels are within tol ULPs. With tol 0 this is bitwise equality, except
// that -0 and +0 also match.
bool samePixel(const Pixel& a, const Pixel& b, uint32_t tol = 0) {
    return ulpDistance(a.blue, b.blue) <= tol && ulpDistance(a.green, b.green) <= tol &&
           ulpDistance(a.red, b.red) <= tol && ulpDistance(a.alpha, b.alpha) <= tol;
}

// Nine significant digits tell any two floats apart, so a failure message shows even a difference
// in the last bit.
std::string show(const Pixel& p) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(b %.9g g %.9g r %.9g a %.9g)", p.blue, p.green, p.red, p.alpha);
    return buf;
}

// Fixture: SetUp builds the device, queue and ScaleKernel pipeline from the embedded library, and
// each test calls run() as often as it needs. TearDown releases those three objects and checks
// that the live Metal and OpenCL object counts are back where SetUp found them. A buffer or
// command object leaked by run() therefore fails the test.
class ScaleKernelGpu : public ::testing::Test {
protected:
    void SetUp() override {
        // Counts are taken before anything is created, so everything made from here on, per-run
        // buffers included, must be gone by TearDown.
        m_objects = liveObjectCount();
        m_clObjects = liveOpenCLObjectCount();
        AutoreleasePool pool;
        Error* error = nullptr;
        device.reset(createSystemDefaultDevice(&error));
        ASSERT_TRUE(device) << (error ? error->localizedDescription() : "");
        queue.reset(device->newCommandQueue());
        // data, library and fn are Refs local to SetUp and are released when it returns; only the
        // pipeline is kept in a member.
        Ref<Data> data(Data::createNoCopy(gpu_kernel_metal_data, gpu_kernel_metal_data_size));
        Ref<Library> library(device->newLibraryWithData(data.get(), &error));
        ASSERT_TRUE(library) << (error ? error->localizedDescription() : "");
        Ref<Function> fn(library->newFunctionWithName("ScaleKernel"));
        ASSERT_TRUE(fn);
        pipeline.reset(device->newComputePipelineStateWithFunction(fn.get(), &error));
        ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    }

    // Members are reset in reverse order of creation and before the counts are compared. Objects
    // left to the fixture's destructor would still be alive at the comparison.
    void TearDown() override {
        pipeline.reset();
        queue.reset();
        device.reset();
        EXPECT_EQ(liveObjectCount(), m_objects);
        EXPECT_EQ(liveOpenCLObjectCount(), m_clObjects);
    }

    // Number of groups needed to cover a threads. Examples: 13 columns at width 32 need 1 group,
    // 33 need 2, and 0 needs 0, so an empty destination dispatches nothing.
    static size_t divideRoundUp(size_t a, size_t b) { return a == 0 ? 0 : (a + b - 1) / b; }

    // Runs the kernel on `src` into a copy of `dst`; p's pitches and sizes must describe them.
    Image run(const Image& src, const Image& dst, const ScaleParams& p) {
        AutoreleasePool pool;
        // The output buffer starts as a copy of dst, sentinel included, so anything the kernel
        // does not write comes back unchanged after the download.
        Image out = dst;
        Ref<Buffer> in(device->newBufferWithBytes(src.px.data(), src.px.size() * sizeof(Pixel),
                                                  ResourceStorageModePrivate));
        Ref<Buffer> o(device->newBufferWithBytes(out.px.data(), out.px.size() * sizeof(Pixel),
                                                 ResourceStorageModePrivate));
        Ref<Buffer> params(device->newBufferWithBytes(&p, sizeof p, ResourceStorageModeManaged));
        EXPECT_TRUE(in && o && params);
        // If any allocation failed, the test is already marked failed and the untouched copy is
        // returned without dispatching.
        if (!in || !o || !params) return out;
        const size_t w = pipeline->threadExecutionWidth();
        CommandBuffer* cb = queue->commandBuffer();
        ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline.get());
        enc->setBuffer(in.get(), 0, 0);
        enc->setBuffer(o.get(), 0, 1);
        enc->setBuffer(params.get(), 0, 2);
        // Example: with dst_width 13 and execution width 32, each group row has 19 threads past
        // the last column; expectUntouchedOutside checks that they stored nothing.
        enc->dispatchThreadgroups(Size{divideRoundUp(p.dst_width, w), divideRoundUp(p.dst_height, 16), 1},
                                  Size{w, 16, 1});
        enc->endEncoding();
        cb->commit();
        EXPECT_EQ(cb->error(), nullptr) << cb->error()->localizedDescription();
        // The status check and the download wait until the queue is idle, so they see the finished
        // command buffer.
        queue->waitUntilIdle();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
        Error* error = nullptr;
        // The whole buffer is copied back, including pitch padding, rows below and the trailing
        // element, so stray stores anywhere become visible.
        EXPECT_TRUE(o->download(0, out.px.data(), out.px.size() * sizeof(Pixel), &error))
            << (error ? error->localizedDescription() : "");
        return out;
    }

    // Fills ScaleParams from the two images. Value-initialisation leaves every field not set here,
    // such as is16f, at zero. Destination sizes are cast to uint32_t, so an empty destination
    // gives a zero-sized grid.
    static ScaleParams params(const Image& src, const Image& dst, float scale, uint32_t type, uint32_t shape,
                         float edgeBlur = 0.0f, float ax = 0.0f, float ay = 0.0f) {
        ScaleParams p{};
        p.src_pitch = src.pitch;
        p.dst_pitch = dst.pitch;
        p.dst_width = uint32_t(dst.width);
        p.dst_height = uint32_t(dst.height);
        p.src_width = src.width;
        p.src_height = src.height;
        p.scale = scale;
        p.type = type;
        p.edge_blur_coeff = edgeBlur;
        p.anchor_x = ax;
        p.anchor_y = ay;
        p.pixel_shape = shape;
        return p;
    }

    // Everything outside dst_width x dst_height (pitch padding, rows below) still holds the sentinel.
    static void expectUntouchedOutside(const Image& out, const ScaleParams& p) {
        // Index i maps back to (i % pitch, i / pitch), so the trailing element lands at column 0
        // of row height and is checked too. Example: pitch 21 and height 5 give 106 elements, and
        // i = 105 is (0, 5).
        for (size_t i = 0; i < out.px.size(); ++i) {
            const size_t x = i % size_t(out.pitch), y = i / size_t(out.pitch);
            if (x < p.dst_width && y < p.dst_height) continue;
            ASSERT_TRUE(samePixel(out.px[i], kSentinel)) << "written outside the destination at " << x << "," << y;
        }
    }

    // These live for the whole test; run() uses all three, and TearDown releases them in reverse
    // order.
    Ref<Device> device;
    Ref<CommandQueue> queue;
    Ref<ComputePipelineState> pipeline;

private:
    // Live Metal and OpenCL object counts taken at the start of SetUp and compared in TearDown.
    long m_objects = 0;
    long m_clObjects = 0;
};

// Blue is x/8, green y/4, red 0.5 + (x+y)/16 and alpha 1. These are small binary fractions held
// exactly, so a copied pixel compares bit for bit. Pitch columns beyond w keep the sentinel.
Image gradient(int w, int h, int pitch) {
    Image img(w, h, pitch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(x, y) = {0.125f * float(x), 0.25f * float(y), 0.5f + 0.0625f * float(x + y), 1.0f};
    return img;
}

TEST_F(ScaleKernelGpu, ScaleOneNearestSquareCopiesTheSource) {
    // Source and destination pitches differ (16 and 21), so a kernel that reads or writes with the
    // wrong pitch shifts rows and fails here.
    const Image src = gradient(13, 5, 16);
    const Image dst(13, 5, 21);
    const ScaleParams p = params(src, dst, 1.0f, ScalingType_Nearest, PixelShape_Square);
    const Image out = run(src, dst, p);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x)
            ASSERT_TRUE(samePixel(out.at(x, y), src.at(x, y))) << x << "," << y << " " << show(out.at(x, y));
    expectUntouchedOutside(out, p);
}

// A layer on whole pixels with the Point shape: the destination is one pixel larger on each side.
TEST_F(ScaleKernelGpu, ScaleOnePointShiftsByOnePixel) {
    const Image src = gradient(9, 4, 9);
    const Image dst(11, 6, 11);
    const ScaleParams p = params(src, dst, 1.0f, ScalingType_Nearest, PixelShape_Point, 0.0f, 0.5f, 0.5f);
    const Image out = run(src, dst, p);
    const Pixel zero{0, 0, 0, 0};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 11; ++x) {
            // At scale 1 with anchors 0.5, destination (x, y) for x in 1..9 and y in 1..4 shows
            // source (x-1, y-1). The one-pixel ring around it must be transparent black.
            const bool inside = x >= 1 && x <= 9 && y >= 1 && y <= 4;
            const Pixel& want = inside ? src.at(x - 1, y - 1) : zero;
            ASSERT_TRUE(samePixel(out.at(x, y), want)) << x << "," << y << " " << show(out.at(x, y));
        }
}

// Positions exactly half-way round away from zero; 0.49999997 below half rounds toward zero,
// even where adding a plain 0.5 would round the sum up to a whole number.
TEST_F(ScaleKernelGpu, HalfPositionsRoundAwayFromZero) {
    const Image src = gradient(6, 3, 6);
    const Pixel zero{0, 0, 0, 0};
    struct Case {
        float anchor;
        // Whether column 0 still shows source column 0. With anchor 0.5 it becomes transparent
        // black; with 0.49999997 and 0 the whole image is copied unchanged.
        bool firstColumnKept;
    };
    for (Case c : {Case{0.5f, false}, Case{0.49999997f, true}, Case{0.0f, true}}) {
        SCOPED_TRACE("anchor " + std::to_string(c.anchor));
        const Image dst(6, 3, 6);
        const ScaleParams p = params(src, dst, 1.0f, ScalingType_Nearest, PixelShape_Square, 0.0f, c.anchor, 0.0f);
        const Image out = run(src, dst, p);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 6; ++x) {
                const Pixel& want = (x == 0 && !c.firstColumnKept) ? zero : src.at(x, y);
                ASSERT_TRUE(samePixel(out.at(x, y), want)) << x << "," << y << " " << show(out.at(x, y));
            }
    }
}

// Square shape, no offset, scale 2: destination pixel 1 sits at fraction 0.25 in both axes.
TEST_F(ScaleKernelGpu, WeightsFollowTheEdgeBlur) {
    Image src(2, 2, 2);
    src.at(0, 0) = {1.0f, 0.0f, 0.0f, 1.0f};
    src.at(1, 0) = {0.0f, 1.0f, 0.0f, 1.0f};
    src.at(0, 1) = {0.0f, 0.0f, 1.0f, 1.0f};
    src.at(1, 1) = {0.5f, 0.5f, 0.5f, 1.0f};
    struct Case {
        const char* what;
        uint32_t type;
        float scale, edgeBlur, anchor;
        int x, y;
        Pixel want;
    };
    // Linear at 0.25: weights 0.75/0.25 per axis -> 0.5625, 0.1875, 0.1875, 0.0625.
    // Nearest AA at scale 8, edge blur 1 (k = 8), anchors 0.5: pixel 6 is at 0.25 (all weight on
    // the near sample), pixel 8 at 0.5 (half and half).
    const Case cases[] = {
        {"linear at a quarter", ScalingType_Linear, 2.0f, 2.0f, 0.0f, 1, 1, {0.59375f, 0.21875f, 0.21875f, 1.0f}},
        {"linear ignores edge blur", ScalingType_Linear, 2.0f, 0.25f, 0.0f, 1, 1, {0.59375f, 0.21875f, 0.21875f, 1.0f}},
        {"sharp at a quarter", ScalingType_NearestAA, 8.0f, 1.0f, 0.5f, 6, 6, {1.0f, 0.0f, 0.0f, 1.0f}},
        {"sharp at the middle", ScalingType_NearestAA, 8.0f, 1.0f, 0.5f, 8, 8, {0.375f, 0.375f, 0.375f, 1.0f}},
        {"nearest AA without blur is nearest", ScalingType_NearestAA, 8.0f, 0.0f, 0.5f, 8, 8, {0.5f, 0.5f, 0.5f, 1.0f}},
    };
    // Linear at a quarter: 0.5625·(1,0,0) + 0.1875·(0,1,0) + 0.1875·(0,0,1) + 0.0625·(0.5,0.5,0.5)
    // gives blue 0.59375, and green and red 0.21875. Half and half gives each corner 0.25, so
    // every colour channel is 0.25 + 0.125 = 0.375. Without blur, the middle rounds away from zero
    // to source (1, 1), which is grey 0.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // n = 2*scale makes the destination the scaled 2x2 source (4 or 16 pixels). Its pitch is 3
        // wider, so padding writes are caught.
        const int n = int(2 * c.scale);
        const Image dst(n, n, n + 3);
        const ScaleParams p = params(src, dst, c.scale, c.type, PixelShape_Square, c.edgeBlur, c.anchor, c.anchor);
        const Image out = run(src, dst, p);
        EXPECT_TRUE(samePixel(out.at(c.x, c.y), c.want)) << show(out.at(c.x, c.y)) << " want " << show(c.want);
        expectUntouchedOutside(out, p);
    }
}

// Every source pixel is coloured but fully transparent. Both filtering modes must give zero in all
// four channels, not the source colour with zero alpha. The 7x7 destination is smaller than the
// 7.5 pixels the source covers at scale 2.5.
TEST_F(ScaleKernelGpu, TransparentNeighbourhoodGivesTransparentBlack) {
    Image src(3, 3, 3);
    for (Pixel& px : src.px) px = {0.7f, 0.2f, 0.9f, 0.0f};
    const Image dst(7, 7, 7);
    for (uint32_t type : {ScalingType_Linear, ScalingType_NearestAA}) {
        const ScaleParams p = params(src, dst, 2.5f, type, PixelShape_Square, 1.0f, 0.3f, 0.6f);
        const Image out = run(src, dst, p);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x)
                ASSERT_TRUE(samePixel(out.at(x, y), Pixel{0, 0, 0, 0})) << x << "," << y << " " << show(out.at(x, y));
    }
}

// An unknown mode and 16-bit float buffers (never sent) leave the destination as it was.
TEST_F(ScaleKernelGpu, UnknownModeWritesNothing) {
    const Image src = gradient(4, 4, 4);
    const Image dst(12, 12, 13);
    // None of these values is among the modes used elsewhere. For each one, every element, padding
    // and tail included, must still equal the sentinel.
    for (uint32_t type : {3u, 7u, 0xFFFFFFFFu}) {
        const ScaleParams p = params(src, dst, 3.0f, type, PixelShape_Square, 1.0f);
        const Image out = run(src, dst, p);
        for (const Pixel& px : out.px) ASSERT_TRUE(samePixel(px, kSentinel)) << "type " << type;
    }
    ScaleParams p = params(src, dst, 3.0f, ScalingType_Linear, PixelShape_Square, 1.0f);
    // Mode and sizes are valid and only is16f is set; the kernel must still write nothing.
    p.is16f = 1;
    const Image out = run(src, dst, p);
    for (const Pixel& px : out.px) ASSERT_TRUE(samePixel(px, kSentinel)) << "is16f";
}

// With Point the outer ring fades out; Square and Circle carry the edge to the border.
TEST_F(ScaleKernelGpu, PointFadesTheBorderSquareRepeatsIt) {
    Image src(2, 2, 2);
    for (Pixel& px : src.px) px = {0.25f, 0.5f, 0.75f, 1.0f};
    const Image dst(10, 10, 10);
    // Ten columns are the eight scaled ones plus two, and edge blur equals the scale. Pixel (0, 5)
    // lies on the outer column and must be mostly transparent, while (5, 5) is inside and must
    // equal the uniform colour exactly.
    const Image point = run(src, dst, params(src, dst, 4.0f, ScalingType_Linear, PixelShape_Point, 4.0f, 0.5f, 0.5f));
    EXPECT_LT(point.at(0, 5).alpha, 0.5f);
    EXPECT_TRUE(samePixel(point.at(5, 5), src.at(0, 0)));
    for (uint32_t shape : {PixelShape_Square, PixelShape_Circle}) {
        // With no offset, the first 8 rows and columns (two source pixels at scale 4) must repeat
        // the uniform colour bit for bit, right up to the top and left borders.
        const Image sq = run(src, dst, params(src, dst, 4.0f, ScalingType_Linear, shape, 4.0f, 0.0f, 0.0f));
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(samePixel(sq.at(0, i), src.at(0, 0))) << "shape " << shape << " row " << i;
            EXPECT_TRUE(samePixel(sq.at(i, 0), src.at(0, 0))) << "shape " << shape << " column " << i;
        }
    }
}

TEST_F(ScaleKernelGpu, EmptyDestinationRunsNothing) {
    const Image src = gradient(4, 4, 4);
    // A 0x0 destination still owns 4*1+1 = 5 sentinel pixels; the grid has zero groups, and all
    // five must stay unchanged.
    const Image dst(0, 0, 4);
    const Image out = run(src, dst, params(src, dst, 2.0f, ScalingType_Linear, PixelShape_Square, 2.0f));
    for (const Pixel& px : out.px) ASSERT_TRUE(samePixel(px, kSentinel));
}

// Allowed distance between GPU and CPU channels in units in the last place. Exact by default;
// a device with fast-math division may need more (ZT_GPU_ULP_TOLERANCE).
uint32_t ulpTolerance() {
    const char* env = std::getenv("ZT_GPU_ULP_TOLERANCE");
    // An unset variable gives 0, meaning exact; a non-numeric value also parses to 0.
    return env ? uint32_t(std::strtoul(env, nullptr, 10)) : 0u;
}

// Seeded random renders: all modes, shapes, non-integer scales, edge blurs, offsets, widths that
// are not a multiple of the execution width and pitches wider than the rows. The GPU output must
// equal the CPU kernels' (upscale_reference) bit for bit, inside and outside the destination.
TEST_F(ScaleKernelGpu, MatchesTheCpuKernelsOnRandomRenders) {
    const uint32_t tol = ulpTolerance();
    // ZT_GPU_SEED replays a reported case; otherwise the fixed seed makes every run draw the same
    // cases.
    const unsigned seed = std::getenv("ZT_GPU_SEED") ? unsigned(std::strtoul(std::getenv("ZT_GPU_SEED"), nullptr, 10))
                                                       : 20261212u;
    std::mt19937 rng(seed);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };

    constexpr int kCases = 160;
    int mismatches = 0;
    // The loop ends after the first case with any mismatch, and at most five pixels of that case
    // are reported.
    for (int n = 0; n < kCases && mismatches == 0; ++n) {
        const int sw = pick(1, 24), sh = pick(1, 18);
        float scale;
        // Scale is a whole number 1..8, a value in [1, 2), a value in [1, 9), or exactly 2.5, one
        // in four each.
        switch (pick(0, 3)) {
        case 0: scale = float(pick(1, 8)); break;
        case 1: scale = uni(1.0f, 2.0f); break;
        case 2: scale = uni(1.0f, 9.0f); break;
        default: scale = 2.5f; break;
        }
        uint32_t type = uint32_t(pick(0, 2));
        // About one case in 31 uses mode 3, which writes nothing, so both sides must keep the
        // sentinel everywhere.
        if (pick(0, 30) == 0) type = 3;
        const uint32_t shape = uint32_t(pick(0, 2));
        float edge;
        // Edge blur is zero, the scale, 1, a tiny value, a value below the scale, or a value
        // beyond the scale, one in six each.
        switch (pick(0, 5)) {
        default:
        case 0: edge = 0.0f; break;
        case 1: edge = scale; break;
        case 2: edge = 1.0f; break;
        case 3: edge = uni(0.001f, 0.1f); break;
        case 4: edge = uni(0.0f, scale); break;
        case 5: edge = uni(scale, 2.0f * scale); break; // beyond the scale: k stays 1
        }
        // Each anchor is 0.5 one time in three; otherwise it is 0 or a value in [0, 0.999), with
        // equal chance.
        const float ax = pick(0, 2) == 0 ? 0.5f : (pick(0, 1) ? 0.0f : uni(0.0f, 0.999f));
        const float ay = pick(0, 2) == 0 ? 0.5f : (pick(0, 1) ? 0.0f : uni(0.0f, 0.999f));
        // Destination about the scaled source, sometimes a pixel or two larger or smaller.
        const int dw = std::max(0, int(std::ceil(float(sw) * scale)) + pick(-2, 3));
        const int dh = std::max(0, int(std::ceil(float(sh) * scale)) + pick(-2, 3));

        // Source padding is transparent black rather than the sentinel, and the pitch can be up to
        // five pixels wider than the row.
        Image src(sw, sh, sw + pick(0, 5), Pixel{0, 0, 0, 0});
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                Pixel& px = src.at(x, y);
                px = {uni(0, 1), uni(0, 1), uni(0, 1), 1.0f};
                // Alpha is zero, random, or below 0.0002 with chance 1/6 each; otherwise the pixel
                // stays opaque.
                switch (pick(0, 5)) {
                case 0: px.alpha = 0.0f; break;
                case 1: px.alpha = uni(0, 1); break;
                case 2: px.alpha = uni(0, 0.0002f); break;
                default: break;
                }
            }
        const Image dst(dw, dh, dw + pick(0, 9));
        const ScaleParams p = params(src, dst, scale, type, shape, edge, ax, ay);

        // Both sides start from the same sentinel-filled copy of dst, so the comparison also
        // covers padding, rows below and the trailing element.
        Image want = dst;
        upscale_reference::upscale_dispatch<PF_Pixel_BGRA_32f, float>(src.px.data(), want.px.data(), p);
        const Image got = run(src, dst, p);

        for (size_t i = 0; i < got.px.size(); ++i) {
            if (samePixel(got.px[i], want.px[i], tol)) continue;
            ADD_FAILURE() << "case " << n << " (seed " << seed << "): src " << sw << "x" << sh << " dst " << dw << "x"
                          << dh << " scale " << scale << " type " << type << " shape " << shape << " edge " << edge
                          << " anchor " << ax << "," << ay << " at " << i % size_t(dst.pitch) << ","
                          << i / size_t(dst.pitch) << ": gpu " << show(got.px[i]) << " cpu " << show(want.px[i]);
            // Five reported pixels end this case, and the outer loop then stops.
            if (++mismatches >= 5) break;
        }
    }
}

} // namespace
