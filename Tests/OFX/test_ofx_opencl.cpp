// The OpenFX plug-in on the host's OpenCL device (PoCL here, on the CPU): the GPU kernel for float RGBA,
// through memory for the rest, and in both cases the CPU render's pixels, bit for bit.
#include "ofx_test_support.h"

using namespace ofxtest;
using ztofx::Image;
using ztofx::RenderRequest;
using ztofx::RenderResult;

namespace {

// Odd sides, so the centre lies half way through a pixel; the same 13 by 9 size sets both the
// source picture and each instance's region.
constexpr int kW = 13, kH = 9;

}  // namespace

// Each case of the shared table is rendered twice on the same instance and request, first on the
// CPU and then with OpenCL, so any difference in the pixels can only come from the device path.
TEST(OfxOpenCL, DeviceRendersAreTheCpuRenders) {
    auto host = StartHost();
    ASSERT_TRUE(host);
    const Image src = Picture(kW, kH, Depth::Float, Components::RGBA, 41);
    for (const Case& c : Table(kW, kH)) {
        SCOPED_TRACE(Describe(c));
        // A fresh instance for each case keeps one case's settings from carrying over into the
        // next.
        auto inst = host->CreateInstance(OfxRectD{0, 0, kW, kH});
        ASSERT_TRUE(inst);
        Apply(*inst, c, kH);
        RenderRequest q;
        q.source = src;
        // Identity is not asked, so both renders really draw, even for settings where the host
        // could skip the render.
        q.ask_identity = false;
        const RenderResult cpu = inst->Render(q);
        ASSERT_EQ(cpu.status, kOfxStatOK);
        // Between the two renders only the OpenCL flag changes; the request is otherwise reused as
        // it is.
        q.opencl = true;
        const RenderResult gpu = inst->Render(q);
        ASSERT_EQ(gpu.status, kOfxStatOK) << gpu.failed_action;
        EXPECT_EQ(FirstDifference(gpu.output, cpu.output), "");
        EXPECT_TRUE(gpu.outside_intact);
    }
}

// Tiles, rows stored downwards, padded rows, a window inside a larger image, and what goes through
// memory (8 and 16 bits, RGB, a premultiplied clip, the GPU control off).
TEST(OfxOpenCL, TilesRowsAndTheMemoryPath) {
    auto host = StartHost();
    ASSERT_TRUE(host);
    // One fixed case serves every variant, so only the depth, components, premultiplication and
    // GPU control differ between them.
    const Case c{2.5, 2, 0.5, 0, false, 4.25, 6.1};
    struct Variant {
        const char* what;
        Depth depth;
        Components comps;
        const char* premult;
        bool gpu;
    };
    for (const Variant& v : {Variant{"float", Depth::Float, Components::RGBA, kOfxImageUnPreMultiplied, true},
                             Variant{"8-bit", Depth::Byte, Components::RGBA, kOfxImageUnPreMultiplied, true},
                             Variant{"16-bit", Depth::Short, Components::RGBA, kOfxImageUnPreMultiplied, true},
                             Variant{"RGB", Depth::Float, Components::RGB, kOfxImageOpaque, true},
                             Variant{"premultiplied", Depth::Float, Components::RGBA, kOfxImagePreMultiplied, true},
                             Variant{"GPU off", Depth::Float, Components::RGBA, kOfxImageUnPreMultiplied, false}}) {
        SCOPED_TRACE(v.what);
        auto inst = host->CreateInstance(OfxRectD{0, 0, kW, kH});
        Apply(*inst, c, kH);
        // Only the last variant turns the GPU control off; its OpenCL render below must still
        // match the reference.
        inst->SetInt("gpu", v.gpu ? 1 : 0);
        RenderRequest q;
        q.source = Picture(kW, kH, v.depth, v.comps, 43);
        q.premultiplication = v.premult;
        // This whole render leaves opencl unset and serves as the reference for the device
        // renders.
        const RenderResult whole = inst->Render(q);
        ASSERT_EQ(whole.status, kOfxStatOK);
        // R, the region of definition in pixels, bounds both the tiles and the window below.
        const OfxRectI R = whole.rod_pixels;
        for (bool negative : {false, true}) {
            RenderRequest t = q;
            t.opencl = true;
            t.negative_row_bytes = negative;
            // The padded rows, and on the second pass the rows stored downwards, make the output
            // layout differ from a packed image.
            t.row_padding = 3;
            // The three tiles cover R exactly, with no overlap: a strip 7 pixels wide at full
            // height on the left, and the rest split 5 rows above R's bottom edge.
            t.tiles = {OfxRectI{R.x1, R.y1, R.x1 + 7, R.y2}, OfxRectI{R.x1 + 7, R.y1, R.x2, R.y1 + 5},
                       OfxRectI{R.x1 + 7, R.y1 + 5, R.x2, R.y2}};
            const RenderResult joined = inst->Render(t);
            ASSERT_EQ(joined.status, kOfxStatOK) << joined.failed_action;
            EXPECT_TRUE(joined.outside_intact);
            EXPECT_EQ(FirstDifference(joined.output, whole.output), "") << (negative ? "rows down" : "rows up");
        }
        RenderRequest w = q;
        w.opencl = true;
        // The window is inset from R, and the output image reaches 4 pixels beyond R on every
        // side, so a stray write on any side of the window shows up in outside_intact.
        w.window = OfxRectI{R.x1 + 2, R.y1 + 3, R.x2 - 3, R.y2 - 2};
        w.output_bounds = OfxRectI{R.x1 - 4, R.y1 - 4, R.x2 + 4, R.y2 + 4};
        const RenderResult part = inst->Render(w);
        ASSERT_EQ(part.status, kOfxStatOK);
        EXPECT_TRUE(part.outside_intact);
    }
    // Checked once, after every variant's instance has gone out of scope at the end of its loop
    // pass.
    EXPECT_TRUE(host->held().clean());
}
