// The effect's GPU render path, loaded from the real module into the host stand-in, on the
// OpenCL device of the Metal layer (PoCL on the CPU here).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EffectTestSupport.h"
#include "Metal/Metal.h"
#include "plugin.h"
#include "ztAdobeHost.h"
#include "ztHostGPU.h"

using zthost::GPUDevice;
using zthost::GPUFaults;
using zthost::Image;
using zthost::PixelLayout;
using zthost::RenderResult;
using zthost::RenderSettings;

namespace fs = std::filesystem;

namespace {

// Values given to PARAM_INTERPOLATION and PARAM_PIXEL_SHAPE through Settings; both start at 1.
enum { Nearest = 1, Linear = 2, NearestAA = 3 };
enum { Point = 1, Square = 2, Circle = 3 };

// Errors the tests expect from the effect: kGPUFailure when a GPU object, handle or command buffer
// fails; kBadFormat for a world in another pixel format; kMissingSuite when a suite is refused.
constexpr PF_Err kGPUFailure = 512;
constexpr PF_Err kBadFormat = 514;
constexpr PF_Err kMissingSuite = 13;

// Trace files go to a private TMPDIR for the span of a session.
using TempDir = efftest::TempDirEnv;

// The real effect in an After Effects host with one GPU device, set up as the host does at start.
struct Session {
    // Declared first, so it is destroyed after gpu and host, and the trace files stay readable for
    // the session's whole life.
    TempDir tmp;
    std::unique_ptr<zthost::Host> host;
    std::unique_ptr<GPUDevice> gpu;
    // out_flags2 reported by global set-up; tests pass it to GPUDevice::SetUp, sometimes with the
    // GPU flag cleared.
    PF_OutFlags2 global_flags2 = 0;

    // Runs load, register, device creation, global set-up and parameter set-up, then device set-up
    // when setup is true. With setup false, a test can inject faults or refuse suites before
    // calling SetUp itself. Failures are recorded and construction carries on.
    explicit Session(PF_GPU_Framework framework = PF_GPU_Framework_METAL, bool setup = true) {
        host = std::make_unique<zthost::Host>();
        EXPECT_EQ(host->Load(ZT_EFFECT_MODULE), PF_Err_NONE);
        EXPECT_EQ(host->Register(), PF_Err_NONE);
        gpu = std::make_unique<GPUDevice>(*host, framework);
        EXPECT_TRUE(gpu->available()) << gpu->error();
        EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
        global_flags2 = host->out_data.out_flags2;
        EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
        if (setup) {
            EXPECT_EQ(gpu->SetUp(global_flags2), PF_Err_NONE);
        }
    }
    ~Session() { End(); }
    // Set-down, global set-down, and the host goes: the order of a host that quits.
    void End() {
        // A second call, or one after a test has reset host itself, does nothing.
        if (!host) return;
        gpu.reset();
        host->GlobalSetdown();
        host.reset();
    }
};

// Random float pixels: transparent, opaque and partial alphas, colours beyond [0, 1] as float
// projects have them.
Image RandomImage(std::mt19937& rng, int w, int h) {
    // Alpha is 0 or 1 with chance 1/4 each and uniform in [0, 1) otherwise; colours come from
    // [-0.25, 1.75). PF_PixelFloat takes alpha first, then red, green and blue.
    Image img(w, h, PixelLayout::ARGB32F);
    std::uniform_real_distribution<float> colour(-0.25f, 1.75f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int k = kind(rng);
            const float a = k == 0 ? 0.0f : k == 1 ? 1.0f : unit(rng);
            img.set(x, y, PF_PixelFloat{a, colour(rng), colour(rng), colour(rng)});
        }
    }
    return img;
}

RenderSettings Settings(const Image& source, int interpolation, int shape, double scale, double blur) {
    RenderSettings s;
    s.source = source;
    // PARAM_GPU is set to 1 here; whether the host renders through the device is decided
    // separately by rs.gpu, which callers set.
    s.params = {{PARAM_SCALE, scale}, {PARAM_INTERPOLATION, interpolation}, {PARAM_EDGE_BLUR, blur},
                {PARAM_PIXEL_SHAPE, shape}, {PARAM_GPU, 1}};
    return s;
}

// The pipeline the effect keeps in its per-device handle.
Metal::ComputePipelineState* PipelineOf(const GPUDevice& gpu) {
    // Null when the effect kept no data, as with CUDA or a failed or skipped set-up. Otherwise the
    // first pointer-sized bytes of the handle's block are read as the pipeline pointer.
    PF_Handle h = gpu.gpu_data();
    if (!h || !*h) return nullptr;
    Metal::ComputePipelineState* p = nullptr;
    std::memcpy(&p, *h, sizeof(p));
    return p;
}

// True for an empty image, so callers that need real output check its size first, as the CUDA test
// does.
bool AllBytes(const Image& img, uint8_t b) {
    for (uint8_t v : img.bytes) {
        if (v != b) return false;
    }
    return true;
}

// Only return messages flagged as errors, with exactly this text, count.
bool HasMessage(const zthost::Host& host, const std::string& text) {
    for (const auto& m : host.messages()) {
        if (m.kind == zthost::ShownMessage::ReturnMessage && m.text == text && m.error_flag) return true;
    }
    return false;
}

// ---------------------------------------------------------------- device set-up and set-down

TEST(GPUDeviceSetup, AdvertisesFloatRenderingAndKeepsThePipelineInAnEightByteHandle) {
    // Device set-up is left to the test so the handle count can be taken just before it.
    Session s(PF_GPU_Framework_METAL, false);
    ASSERT_TRUE(s.global_flags2 & PF_OutFlag2_SUPPORTS_GPU_RENDER_F32);
    const size_t handles_before = s.host->live_handles();

    EXPECT_EQ(s.gpu->SetUp(s.global_flags2), PF_Err_NONE);
    EXPECT_TRUE(s.gpu->set_up());
    EXPECT_EQ(s.gpu->setup_flags2(), 0x02000000);
    ASSERT_NE(s.gpu->gpu_data(), nullptr);
    // The eight-byte block is what PipelineOf reads the pipeline pointer from.
    EXPECT_EQ(s.host->HandleSize(s.gpu->gpu_data()), 8u);
    Metal::ComputePipelineState* pipeline = PipelineOf(*s.gpu);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_GE(pipeline->threadExecutionWidth(), 1u);
    // Set-up allocates exactly one handle and holds no suite afterwards.
    EXPECT_EQ(s.host->live_handles(), handles_before + 1);
    EXPECT_TRUE(s.host->suites_held().empty());
    EXPECT_TRUE(s.host->leftovers().clean()) << s.host->leftovers().Describe();

    // Set-down releases the pipeline and disposes of the handle itself.
    EXPECT_EQ(s.gpu->SetDown(), PF_Err_NONE);
    EXPECT_EQ(s.host->live_handles(), handles_before);
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
    EXPECT_TRUE(s.host->suites_held().empty());
}

TEST(GPUDeviceSetup, IsNotSentWhenTheEffectDoesNotAdvertiseGPURendering) {
    Session s(PF_GPU_Framework_METAL, false);
    const auto before = s.host->suite_acquisitions();
    // The flags passed omit F32 GPU rendering, and the suite acquisition counts stay unchanged:
    // the effect never got the command.
    EXPECT_EQ(s.gpu->SetUp(s.global_flags2 & ~PF_OutFlag2_SUPPORTS_GPU_RENDER_F32), PF_Err_NONE);
    EXPECT_FALSE(s.gpu->set_up());
    EXPECT_EQ(s.gpu->gpu_data(), nullptr);
    EXPECT_EQ(s.host->suite_acquisitions(), before);
}

TEST(GPUDeviceSetup, CudaDeviceIsAdvertisedWithoutEffectDataAndRendersNothing) {
    Session s(PF_GPU_Framework_CUDA);
    EXPECT_TRUE(s.gpu->set_up());
    EXPECT_EQ(s.gpu->setup_flags2(), 0x02000000);
    EXPECT_EQ(s.gpu->gpu_data(), nullptr);

    std::mt19937 rng(7);
    RenderSettings rs = Settings(RandomImage(rng, 9, 7), Linear, Square, 2.5, 1.0);
    rs.gpu = true;
    // The output is pre-filled with 0x3C, and every byte of it must survive the render.
    rs.output_fill = 0x3C;
    const RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_TRUE(r.rendered);
    // Checked first because AllBytes is also true for an empty image.
    EXPECT_GT(r.output.width, 0);
    EXPECT_TRUE(AllBytes(r.output, 0x3C)) << "a CUDA render writes nothing";
    EXPECT_TRUE(r.padding_intact);
    // It still asked for the worlds and bracketed them with exclusive access.
    EXPECT_EQ(s.gpu->world_data_calls(), 2);
    EXPECT_EQ(s.gpu->acquisitions(), 1);
    EXPECT_EQ(s.gpu->releases(), 1);
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
}

TEST(GPUDeviceSetdown, WithoutSetupDoesNothing) {
    Session s(PF_GPU_Framework_METAL, false);
    const auto acquisitions = s.host->suite_acquisitions();
    const size_t handles = s.host->live_handles();
    for (PF_GPU_Framework fw : {PF_GPU_Framework_METAL, PF_GPU_Framework_CUDA}) {
        // The input is zeroed apart from the framework, which takes each value in turn.
        PF_GPUDeviceSetdownInput in;
        std::memset(&in, 0, sizeof(in));
        in.what_gpu = fw;
        PF_GPUDeviceSetdownExtra extra = {&in};
        EXPECT_EQ(s.host->Send(PF_Cmd_GPU_DEVICE_SETDOWN, nullptr, nullptr, &extra), PF_Err_NONE);
        // No device was set up, so the effect must succeed without acquiring suites, touching
        // handles or showing a message.
        EXPECT_TRUE(s.host->last_report().clean());
    }
    EXPECT_EQ(s.host->suite_acquisitions(), acquisitions);
    EXPECT_EQ(s.host->live_handles(), handles);
    EXPECT_TRUE(s.host->messages().empty());
}

// Pairs a case name for SCOPED_TRACE with the faults to inject.
struct SetupFault {
    const char* name;
    GPUFaults faults;
};

TEST(GPUDeviceSetup, LibraryFunctionAndPipelineFailuresGive512WithTheHandleDisposed) {
    GPUFaults library, function, pipeline;
    library.library_build = true;
    function.missing_function = true;
    pipeline.pipeline = true;
    const SetupFault cases[] = {{"library does not build", library},
                                {"no ScaleKernel in the library", function},
                                {"pipeline error", pipeline}};
    for (const SetupFault& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are taken outside the Session scope, so they also cover the session's own host
        // and device.
        const long objects = Metal::liveObjectCount();
        const long cl_objects = Metal::liveOpenCLObjectCount();
        {
            Session s(PF_GPU_Framework_METAL, false);
            s.gpu->SetFaults(c.faults);
            const size_t handles = s.host->live_handles();
            const auto before = s.host->suite_acquisitions();
            EXPECT_EQ(s.gpu->SetUp(s.global_flags2), kGPUFailure);
            EXPECT_FALSE(s.gpu->set_up());
            EXPECT_EQ(s.gpu->gpu_data(), nullptr);
            EXPECT_EQ(s.host->live_handles(), handles);
            EXPECT_TRUE(s.host->suites_held().empty());
            // The device suite was acquired exactly once more during the failed set-up; count()
            // supplies 0 when it had never been acquired before.
            EXPECT_EQ(s.host->suite_acquisitions().at("PF GPU Device Suite v1"),
                      (before.count("PF GPU Device Suite v1") ? before.at("PF GPU Device Suite v1") : 0) + 1);
            // The host sets the device down all the same: nothing to do for the effect.
            EXPECT_EQ(s.gpu->SetDown(), PF_Err_NONE);
            EXPECT_EQ(s.host->live_handles(), handles);
            EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
        }
        EXPECT_EQ(Metal::liveObjectCount(), objects);
        EXPECT_EQ(Metal::liveOpenCLObjectCount(), cl_objects);
    }
}

TEST(GPUDeviceSetup, MissingSuitesGive13WithTheMessage) {
    // Each suite is refused in a fresh session, and the refusal is lifted before that session is
    // torn down.
    for (const char* suite : {kPFGPUDeviceSuite, kPFHandleSuite}) {
        SCOPED_TRACE(suite);
        Session s(PF_GPU_Framework_METAL, false);
        s.host->RefuseSuite(suite);
        s.host->ClearMessages();
        EXPECT_EQ(s.gpu->SetUp(s.global_flags2), kMissingSuite);
        EXPECT_FALSE(s.gpu->set_up());
        EXPECT_EQ(s.gpu->gpu_data(), nullptr);
        EXPECT_TRUE(HasMessage(*s.host, "Not able to acquire AEFX Suite."));
        EXPECT_TRUE(s.host->suites_held().empty());
        s.host->ClearRefusals();
    }
}

TEST(GPUDeviceSetup, AHandleThatCannotBeAllocatedGives512WithoutLeakingThePipeline) {
    const long objects = Metal::liveObjectCount();
    const long cl_objects = Metal::liveOpenCLObjectCount();
    {
        Session s(PF_GPU_Framework_METAL, false);
        // Taken after session start-up but before device set-up, so a failed handle allocation
        // must leave no pipeline alive.
        const long before_setup = Metal::liveObjectCount();
        s.host->FailHandleAllocation(true);
        EXPECT_EQ(s.gpu->SetUp(s.global_flags2), kGPUFailure);
        // Handle allocation works again for the rest of the session and its tear-down.
        s.host->FailHandleAllocation(false);
        EXPECT_FALSE(s.gpu->set_up());
        EXPECT_EQ(s.gpu->gpu_data(), nullptr);
        EXPECT_EQ(Metal::liveObjectCount(), before_setup);
        EXPECT_TRUE(s.host->suites_held().empty());
    }
    EXPECT_EQ(Metal::liveObjectCount(), objects);
    EXPECT_EQ(Metal::liveOpenCLObjectCount(), cl_objects);
}

TEST(GPUDeviceSetdown, WithoutTheHandleSuiteReleasesThePipelineAndReports13) {
    // A default Session has already set the device up.
    Session s;
    ASSERT_TRUE(s.gpu->set_up());
    const long with_pipeline = Metal::liveObjectCount();
    s.host->RefuseSuite(kPFHandleSuite);
    s.host->ClearMessages();
    EXPECT_EQ(s.gpu->SetDown(), kMissingSuite);
    s.host->ClearRefusals();
    EXPECT_TRUE(HasMessage(*s.host, "Not able to acquire AEFX Suite."));
    // The pipeline is gone; the handle the effect could not dispose of is the host's to free.
    EXPECT_LT(Metal::liveObjectCount(), with_pipeline);
    // One handle is left with the device for the host to free, while the host's own leftovers stay
    // clean.
    EXPECT_EQ(s.gpu->leftovers().gpu_data_kept, 1);
    EXPECT_TRUE(s.host->leftovers().clean()) << s.host->leftovers().Describe();
}

// ---------------------------------------------------------------- GPU renders

// Seeded random cases: every mode and shape, non-integer scales, edge blurs up to the scale,
// anchors anywhere in the layer, odd sizes, row padding and downsampled previews.
TEST(SmartRenderGPU, EqualsTheCpuRenderBitForBit) {
    Session s;
    ASSERT_TRUE(s.gpu->set_up());
    Metal::ComputePipelineState* pipeline = PipelineOf(*s.gpu);
    ASSERT_NE(pipeline, nullptr);
    const int w = static_cast<int>(pipeline->threadExecutionWidth());

    std::mt19937 rng(20261212);
    // Source sizes go up to 41 by 23, with row padding from 0 to 5.
    std::uniform_int_distribution<int> size_w(1, 41), size_h(1, 23), pad(0, 5);
    std::uniform_real_distribution<double> scale_d(1.0, 6.5), frac(0.0, 1.0);
    int partial = 0, cases = 0;
    for (int interp : {Nearest, Linear, NearestAA}) {
        for (int shape : {Point, Square, Circle}) {
            for (int rep = 0; rep < 4; ++rep) {
                const Image src = RandomImage(rng, size_w(rng), size_h(rng));
                // Two decimals, as the slider keeps them; never a whole number.
                double scale = std::round(scale_d(rng) * 100.0) / 100.0;
                // Example: 3.00 becomes 3.37, so the scale is never whole.
                if (scale == std::floor(scale)) scale += 0.37;
                // Rep 0 has no blur; the other reps round a blur in [0, scale) to hundredths.
                const double blur = rep == 0 ? 0.0 : std::round(frac(rng) * scale * 100.0) / 100.0;
                RenderSettings rs = Settings(src, interp, shape, scale, blur);
                rs.anchor = std::make_pair(frac(rng) * src.width, frac(rng) * src.height);
                rs.row_padding = pad(rng);
                // Rep 3 renders at half resolution on both axes.
                if (rep == 3) rs.downsample_x = rs.downsample_y = PF_RationalScale{1, 2};
                std::ostringstream what;
                what << "interp " << interp << " shape " << shape << " scale " << scale << " blur " << blur << " "
                     << src.width << "x" << src.height << " pad " << rs.row_padding;
                SCOPED_TRACE(what.str());

                // The CPU render comes first, with the default fill, and is the reference.
                const RenderResult cpu = s.host->RenderAE(rs);
                const int renders_before = s.gpu->acquisitions();
                rs.gpu = true;
                rs.output_fill = 0x5A;  // what the GPU leaves unwritten must show
                const RenderResult gpu = s.host->RenderAE(rs);
                ASSERT_EQ(cpu.err, PF_Err_NONE) << cpu.host_error;
                ASSERT_EQ(gpu.err, PF_Err_NONE) << gpu.host_error;
                // Exactly one more exclusive acquisition shows that the frame went through the
                // device.
                ASSERT_EQ(s.gpu->acquisitions(), renders_before + 1) << "the frame did not go through the GPU";
                ASSERT_EQ(gpu.output.width, cpu.output.width);
                ASSERT_EQ(gpu.output.height, cpu.output.height);
                EXPECT_TRUE(gpu.output.bytes == cpu.output.bytes);
                EXPECT_TRUE(gpu.padding_intact);
                EXPECT_TRUE(gpu.input_intact);
                // Such a width leaves threads past the end of the row in the last group.
                if (gpu.output.width % w != 0) partial++;
                cases++;
            }
        }
    }
    EXPECT_GT(partial, 0) << "no case had a partial thread group (execution width " << w << ")";
    // 3 modes × 3 shapes × 4 reps = 36.
    EXPECT_EQ(cases, 36);
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
}

TEST(SmartRenderGPU, AnUnknownModeWritesNothingOnEitherPath) {
    Session s;
    std::mt19937 rng(3);
    RenderSettings rs = Settings(RandomImage(rng, 5, 4), Linear, Square, 3.0, 1.0);
    // Interpolation is forced to 4, outside the three modes.
    rs.raw_params = {{PARAM_INTERPOLATION, 4}};
    rs.output_fill = 0x11;
    const RenderResult cpu = s.host->RenderAE(rs);
    rs.gpu = true;
    const RenderResult gpu = s.host->RenderAE(rs);
    EXPECT_EQ(cpu.err, PF_Err_NONE);
    EXPECT_EQ(gpu.err, PF_Err_NONE);
    // Only the GPU render counts, and it takes the device even though it draws nothing.
    EXPECT_EQ(s.gpu->acquisitions(), 1);
    EXPECT_TRUE(AllBytes(gpu.output, 0x11));
    EXPECT_TRUE(gpu.output.bytes == cpu.output.bytes);
}

TEST(SmartRenderGPU, AnEmptyRequestRendersAnEmptyWorld) {
    Session s;
    std::mt19937 rng(4);
    // Square adds nothing around the rectangle, so nothing of the layer means nothing to draw.
    RenderSettings rs = Settings(RandomImage(rng, 5, 4), NearestAA, Square, 2.0, 0.5);
    rs.request = PF_LRect{1000, 1000, 1010, 1010};  // nowhere near the layer
    rs.gpu = true;
    const RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_TRUE(r.rendered);
    // The result is a zero-area world rather than an error, and the device is still taken once and
    // given back.
    EXPECT_EQ(static_cast<size_t>(r.output.width) * r.output.height, 0u);
    EXPECT_EQ(s.gpu->acquisitions(), 1);
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
}

// The format is checked before the device is asked for anything: no access is taken, so none is
// given back (a release without an acquisition would be unbalanced), and the device stays usable.
TEST(SmartRenderGPU, AWrongPixelFormatGives514WithoutTakingTheDevice) {
    Session s;
    std::mt19937 rng(5);
    RenderSettings rs = Settings(RandomImage(rng, 6, 6), Nearest, Square, 2.0, 0.0);
    rs.gpu = true;
    rs.output_fill = 0x22;
    // Each reported format fails. Across all three renders, no acquisition, release or world-data
    // call happens, and the fill survives.
    for (PF_PixelFormat f : {PF_PixelFormat_ARGB128, PF_PixelFormat_ARGB32, PF_PixelFormat_INVALID}) {
        rs.report_format = f;
        const RenderResult r = s.host->RenderAE(rs);
        EXPECT_EQ(r.render_err, kBadFormat);
        EXPECT_TRUE(AllBytes(r.output, 0x22));
        EXPECT_EQ(s.gpu->acquisitions(), 0);
        EXPECT_EQ(s.gpu->releases(), 0);
        EXPECT_EQ(s.gpu->world_data_calls(), 0);
        EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    }
    rs.report_format.reset();
    // With the real format restored, the same session renders normally once.
    const RenderResult good = s.host->RenderAE(rs);
    EXPECT_EQ(good.render_err, PF_Err_NONE);
    EXPECT_FALSE(AllBytes(good.output, 0x22));
    EXPECT_EQ(s.gpu->acquisitions(), 1);
    EXPECT_EQ(s.gpu->releases(), 1);
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
}

struct CallFault {
    const char* call;
    PF_Err err;
    // Counts expected after one render with the named call failing.
    int acquisitions;  // expected after one render
    int releases;
};

TEST(SmartRenderGPU, HostCallFailuresAreReturnedAndAccessIsAlwaysGivenBack) {
    // A failing GetDeviceInfo or acquisition leaves nothing to release. A failure after acquiring
    // still releases once, and a failing release is counted and its error returned.
    const CallFault cases[] = {
        {"GetDeviceInfo", PF_Err_BAD_CALLBACK_PARAM, 0, 0},
        {"AcquireExclusiveDeviceAccess", PF_Err_OUT_OF_MEMORY, 0, 0},
        {"GetGPUWorldData", PF_Err_INVALID_CALLBACK, 1, 1},
        {"ReleaseExclusiveDeviceAccess", PF_Err_INTERNAL_STRUCT_DAMAGED, 1, 1},
    };
    std::mt19937 rng(11);
    const Image src = RandomImage(rng, 8, 5);
    for (const CallFault& c : cases) {
        SCOPED_TRACE(c.call);
        // A fresh session per case, so the counters start at zero.
        Session s;
        s.gpu->FailCall(c.call, c.err);
        RenderSettings rs = Settings(src, NearestAA, Point, 2.25, 0.5);
        rs.gpu = true;
        const RenderResult r = s.host->RenderAE(rs);
        EXPECT_EQ(r.render_err, c.err);
        EXPECT_EQ(s.gpu->acquisitions(), c.acquisitions);
        EXPECT_EQ(s.gpu->releases(), c.releases);
        EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    }
}

TEST(SmartRenderGPU, ACommandBufferErrorGives512AfterGivingAccessBack) {
    Session s;
    GPUFaults faults;
    faults.foreign_world_buffer = true;
    // The injected fault ends the render in kGPUFailure, and access must still be taken and
    // released exactly once.
    s.gpu->SetFaults(faults);
    std::mt19937 rng(13);
    RenderSettings rs = Settings(RandomImage(rng, 7, 7), Linear, Circle, 1.5, 1.5);
    rs.gpu = true;
    const RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.render_err, kGPUFailure);
    EXPECT_EQ(s.gpu->acquisitions(), 1);
    EXPECT_EQ(s.gpu->releases(), 1);
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
}

TEST(SmartRenderGPU, AMissingDeviceSuiteGives13) {
    Session s;
    s.host->RefuseSuite(kPFGPUDeviceSuite);
    std::mt19937 rng(17);
    RenderSettings rs = Settings(RandomImage(rng, 4, 4), Nearest, Square, 2.0, 0.0);
    rs.gpu = true;
    const RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.render_err, kMissingSuite);
    // kMissingSuite comes with this return message.
    EXPECT_EQ(std::string(r.out_data.return_msg), "Not able to acquire AEFX Suite.");
    EXPECT_EQ(s.gpu->acquisitions(), 0);
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    s.host->ClearRefusals();
}

TEST(SmartRenderGPU, TheGPUCheckboxOffRendersOnTheCpu) {
    Session s;
    std::mt19937 rng(19);
    RenderSettings rs = Settings(RandomImage(rng, 6, 5), Linear, Square, 2.5, 2.5);
    const RenderResult cpu = s.host->RenderAE(rs);
    // Appended after the PARAM_GPU 1 from Settings. The render must not flag a possible GPU
    // render, must never take the device, and must match the CPU bytes.
    rs.params.push_back({PARAM_GPU, 0});
    rs.gpu = true;
    const RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_FALSE(r.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
    EXPECT_EQ(s.gpu->acquisitions(), 0);
    EXPECT_TRUE(r.output.bytes == cpu.output.bytes);
}

// Frames rendered on several threads at once share the device under exclusive access.
TEST(SmartRenderGPU, ThreadedRendersMatchTheCpu) {
    Session s;
    std::mt19937 rng(23);
    std::vector<RenderSettings> frames;
    std::vector<RenderResult> cpu;
    for (int i = 0; i < 6; ++i) {
        // For frame i, interpolation cycles 1, 2, 3 and shape is 1 for i < 3 and 2 after. Width is
        // 10+3i, height 7+i, scale 1.75+0.5i and blur 0.5+0.25i.
        RenderSettings rs = Settings(RandomImage(rng, 10 + i * 3, 7 + i), 1 + i % 3, 1 + (i / 3) % 3, 1.75 + i * 0.5,
                                     0.5 + i * 0.25);
        // The CPU references are rendered one by one before any thread starts.
        cpu.push_back(s.host->RenderAE(rs));
        rs.gpu = true;
        frames.push_back(rs);
    }
    // Sized up front so each thread writes only its own slot and the vector never reallocates
    // while threads run.
    std::vector<RenderResult> gpu(frames.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < frames.size(); ++i) {
        // i is captured by value; frames, gpu and the session by reference, and all outlive the
        // joins.
        threads.emplace_back([&, i] { gpu[i] = s.host->RenderAE(frames[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gpu[i].err, PF_Err_NONE) << gpu[i].host_error;
        EXPECT_TRUE(gpu[i].output.bytes == cpu[i].output.bytes);
    }
    EXPECT_EQ(s.gpu->acquisitions(), static_cast<int>(frames.size()));
    EXPECT_EQ(s.gpu->releases(), static_cast<int>(frames.size()));
    EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
}

// ---------------------------------------------------------------- a whole session

TEST(GPUSession, LeavesNoSuiteHandleDeviceAccessOrOpenCLObject) {
    const long objects = Metal::liveObjectCount();
    const long cl_objects = Metal::liveOpenCLObjectCount();
    fs::path trace_dir;
    {
        Session s;
        ASSERT_TRUE(s.gpu->set_up());
        std::mt19937 rng(29);
        for (int i = 0; i < 8; ++i) {
            // Interpolation cycles 1..3, and shape alternates between Point and Square.
            RenderSettings rs = Settings(RandomImage(rng, 12, 9), 1 + i % 3, 1 + i % 2, 2.0 + i * 0.3, 0.75);
            // Frames 3 and 7 render on the CPU.
            rs.gpu = i % 4 != 3;
            // Frame 5 fails with kBadFormat, so its leftovers and the balance of acquisitions are
            // checked too.
            if (i == 5) rs.report_format = PF_PixelFormat_ARGB128;  // a failing frame among them
            const RenderResult r = s.host->RenderAE(rs);
            EXPECT_EQ(r.render_err, i == 5 ? kBadFormat : PF_Err_NONE) << i;
            EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
        }
        EXPECT_TRUE(s.gpu->leftovers().clean()) << s.gpu->leftovers().Describe();
        EXPECT_EQ(s.gpu->acquisitions(), s.gpu->releases());
        EXPECT_GT(Metal::liveObjectCount(), objects);  // the device, queue and pipeline are alive now

        // The host is kept through a raw pointer because the device is reset first.
        zthost::Host* host = s.host.get();
        s.gpu.reset();  // set-down
        EXPECT_TRUE(host->leftovers().clean()) << host->leftovers().Describe();
        host->GlobalSetdown();
        EXPECT_EQ(host->live_handles(), 0u);
        EXPECT_TRUE(host->suites_held().empty());

        // Every GPU command left a balanced trace.
        std::string trace;
        // Every regular file in the session's temporary directory whose name starts with the trace
        // prefix is appended to one string.
        for (auto& e : fs::directory_iterator(s.tmp.path())) {
            if (!e.is_regular_file() || e.path().filename().string().rfind("crispel_trace-", 0) != 0) continue;
            std::ifstream f(e.path());
            trace.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        for (const char* name : {"GPUDeviceSetup", "SmartRenderGPU", "GPUDeviceSetdown"}) {
            size_t begins = 0, ends = 0;
            const std::string key = std::string("\"name\":\"") + name + "\"";
            // For each occurrence of the name, the event starts at the nearest preceding {"cat",
            // and its phase is looked for between that start and the name. Begins and ends must be
            // equal and nonzero for each command.
            for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
                // An event reads {"cat":...,"ph":"B","name":"...",...}.
                const size_t start = trace.rfind("{\"cat\"", at);
                if (start == std::string::npos) continue;
                const std::string rest = trace.substr(start, at - start);
                if (rest.find("\"ph\":\"B\"") != std::string::npos) begins++;
                if (rest.find("\"ph\":\"E\"") != std::string::npos) ends++;
            }
            EXPECT_GT(begins, 0u) << name;
            EXPECT_EQ(begins, ends) << name;
        }
        // With the host reset here, End in the destructor finds nothing to do, and the temporary
        // directory goes when the scope closes.
        s.host.reset();
    }
    // Compared after the whole session and its directory are gone.
    EXPECT_EQ(Metal::liveObjectCount(), objects);
    EXPECT_EQ(Metal::liveOpenCLObjectCount(), cl_objects);
}

}  // namespace
