// One float frame, 960x540 enlarged x4 (3840x2160), on the CPU kernels and on the GPU kernel through
// the Metal layer (OpenCL; PoCL runs it on this machine's CPU cores, so the figures are for
// information only). CPU: one kernel call on one thread. GPU: one command buffer, committed and
// waited for, with the worlds resident on the device as After Effects keeps them; "+transfers"
// adds the upload of the source and the download of the result. Wall-clock times.
//
// The GPU kernel's source is read from Source/ztCrispel/Kernels/ScaleKernel.cl, found from the
// current folder or from the program's (build-*/bin), or named by ZT_SCALE_KERNEL_CL.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Kernels/upscale.h"
#include "Metal/Metal.h"

namespace {

// Each destination dimension is the source's times kScale, so the kernels, the buffer sizes and
// the Mpix/s counters all work on one frame size.
constexpr int kSrcW = 960, kSrcH = 540, kScale = 4;
constexpr int kDstW = kSrcW * kScale, kDstH = kSrcH * kScale;
// This is the number of rows per threadgroup in Render; the threadgroup's width is taken from the
// pipeline at run time.
constexpr size_t kThreadgroupHeight = 16;

// Builds the parameter block that both the CPU call and the GPU params buffer receive. Pitches
// equal widths in pixels because both frames are tightly packed.
ScaleParams Params(int mode) {
    ScaleParams p;
    // Zeroing every byte, padding included, leaves the fields not set below (such as anchor_x and
    // anchor_y) at zero, and makes the bytes copied to the GPU identical from call to call.
    std::memset(&p, 0, sizeof(p));
    p.src_pitch = kSrcW;
    p.dst_pitch = kDstW;
    p.dst_width = kDstW;
    p.dst_height = kDstH;
    p.src_width = kSrcW;
    p.src_height = kSrcH;
    p.scale = static_cast<float>(kScale);
    // The mode is the ScalingType value passed in as the benchmark argument.
    p.type = static_cast<uint32_t>(mode);
    p.edge_blur_coeff = 1.0f;
    p.pixel_shape = PixelShape_Square;
    return p;
}

// Footage with random colours and some soft alpha: every tap counts.
std::vector<float> SourceFloats() {
    // Four floats per pixel with no padding. Per pixel, element 3 is alpha; the other three are
    // random colour channels.
    std::vector<float> v(size_t(kSrcW) * kSrcH * 4);
    // The fixed seed makes every call return the same frame, so CheckSameFrame, BM_CPU and BM_GPU
    // all see identical input.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (size_t i = 0; i < v.size(); i += 4) {
        v[i] = u(rng);
        v[i + 1] = u(rng);
        v[i + 2] = u(rng);
        // Pixels 0, 7, 14, … get a random alpha; all other pixels are opaque.
        v[i + 3] = (i / 4) % 7 == 0 ? u(rng) : 1.0f;
    }
    return v;
}

// Tries the candidates in order: the environment variable, the path from the current folder, then
// the path from the executable's folder. Returns the first file that opens, or an empty string,
// which the GPU constructor turns into an error.
std::string ReadKernelSource() {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("ZT_SCALE_KERNEL_CL")) candidates.push_back(env);
    const std::string rel = "Source/ztCrispel/Kernels/ScaleKernel.cl";
    candidates.push_back(rel);
    char exe[4096];
    // readlink does not add a terminator, hence the size minus one and the explicit zero below. A
    // failure (n <= 0) only drops this candidate.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));  // build-*/bin
        candidates.push_back(dir + "/../../" + rel);
    }
    for (const std::string& path : candidates) {
        std::ifstream f(path, std::ios::binary);
        if (f) return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return std::string();
}

// The GPU side, made once: device, queue, pipeline and the two worlds.
struct GPU {
    Metal::Device* device = nullptr;
    Metal::CommandQueue* queue = nullptr;
    Metal::ComputePipelineState* pipeline = nullptr;
    Metal::Buffer* src = nullptr;
    Metal::Buffer* dst = nullptr;
    // Empty on success. Any setup failure sets it and returns early, leaving the later members
    // null. BM_GPU and CheckSameFrame check it before touching the device.
    std::string error;

    GPU() {
        Metal::AutoreleasePool pool;
        const std::string source = ReadKernelSource();
        if (source.empty()) {
            error = "ScaleKernel.cl not found (run from the repository, or set ZT_SCALE_KERNEL_CL)";
            return;
        }
        Metal::Error* err = nullptr;
        device = Metal::createSystemDefaultDevice(&err);
        if (!device) {
            error = err ? err->localizedDescription() : "no OpenCL device";
            return;
        }
        queue = device->newCommandQueue();
        // Compiles the kernel text at run time. A failure at the library, function or pipeline
        // step falls through to the check below, which uses err's description when one was set.
        Metal::Library* library = device->newLibraryWithSource(source.data(), source.size(), &err);
        Metal::Function* function = library ? library->newFunctionWithName("ScaleKernel") : nullptr;
        if (function) pipeline = device->newComputePipelineStateWithFunction(function, &err);
        Metal::release(function);
        Metal::release(library);
        if (!queue || !pipeline) {
            error = err ? err->localizedDescription() : "no pipeline for ScaleKernel";
            return;
        }
        const std::vector<float> s = SourceFloats();
        // The source is uploaded once here into private storage; the timed loop uploads it again
        // only in the +transfers runs.
        src = device->newBufferWithBytes(s.data(), s.size() * sizeof(float), Metal::ResourceStorageModePrivate);
        // 16 bytes per destination pixel, four 32-bit floats, the same size as the CPU frame that
        // CheckSameFrame compares byte for byte.
        dst = device->newBufferWithLength(size_t(kDstW) * kDstH * 16, Metal::ResourceStorageModePrivate);
        if (!src || !dst) error = "no device memory for the worlds";
    }
    ~GPU() {
        Metal::AutoreleasePool pool;
        // Queued work is waited for before anything is released, and releases run in the reverse
        // order of creation.
        if (queue) queue->waitUntilIdle();
        Metal::release(dst);
        Metal::release(src);
        Metal::release(pipeline);
        Metal::release(queue);
        Metal::release(device);
    }

    // What the effect's render does, plus the wait the host does before it reads.
    bool Render(const ScaleParams& p) {
        Metal::AutoreleasePool pool;
        // A new params buffer per call, released after the wait, so each render carries its own
        // ScaleParams.
        Metal::Buffer* params = device->newBufferWithBytes(&p, sizeof(p), Metal::ResourceStorageModeManaged);
        Metal::CommandBuffer* commands = queue->commandBuffer();
        Metal::ComputeCommandEncoder* encoder = commands->computeCommandEncoder();
        const size_t w = pipeline->threadExecutionWidth();
        encoder->setComputePipelineState(pipeline);
        encoder->setBuffer(src, 0, 0);
        encoder->setBuffer(dst, 0, 1);
        encoder->setBuffer(params, 0, 2);
        // The grid is rounded up to cover every destination pixel. For example, with a width of 32
        // it is 3840/32 = 120 groups across and ceil(2160/16) = 135 down.
        const Metal::Size groups{(kDstW + w - 1) / w, (kDstH + kThreadgroupHeight - 1) / kThreadgroupHeight, 1};
        encoder->dispatchThreadgroups(groups, Metal::Size{w, kThreadgroupHeight, 1});
        encoder->endEncoding();
        commands->commit();
        // The blocking wait puts the whole GPU run inside the timed iteration.
        commands->waitUntilCompleted();
        Metal::release(params);
        // Only a Completed status counts as success; BM_GPU ends the run with an error on anything
        // else.
        return commands->status() == Metal::CommandBufferStatus::Completed;
    }
};

// A function-local static, built on first use (normally in CheckSameFrame, before any timing) and
// shared by every BM_GPU run, so setup never enters the timings.
GPU& TheGPU() {
    static GPU gpu;
    return gpu;
}

// Any value other than Nearest or Linear is labelled as NearestAA with e=1.
const char* ModeLabel(int mode) { return mode == ScalingType_Nearest ? "nearest" : mode == ScalingType_Linear ? "linear" : "nearestAA e=1"; }

void BM_CPU(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const std::vector<float> s = SourceFloats();
    std::vector<PF_PixelFloat> src(size_t(kSrcW) * kSrcH);
    for (size_t i = 0; i < src.size(); ++i) {
        // The layer's ARGB order.
        src[i] = PF_PixelFloat{s[i * 4 + 3], s[i * 4 + 2], s[i * 4 + 1], s[i * 4]};
    }
    std::vector<PF_PixelFloat> dst(size_t(kDstW) * kDstH);
    const ScaleParams p = Params(mode);
    // Each iteration is one full-frame kernel call; DoNotOptimize and ClobberMemory keep the
    // stores to dst from being dropped.
    for (auto _ : state) {
        upscale_dispatch<PF_PixelFloat, float>(src.data(), dst.data(), p);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(ModeLabel(mode));
    // An iteration-invariant rate is multiplied by the iteration count and divided by the elapsed
    // time, giving destination megapixels per second.
    state.counters["Mpix/s"] =
        benchmark::Counter(double(kDstW) * kDstH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GPU(benchmark::State& state) {
    GPU& gpu = TheGPU();
    // Setup failed: the run is marked as skipped with the stored reason instead of stopping the
    // program.
    if (!gpu.error.empty()) {
        state.SkipWithError(gpu.error.c_str());
        return;
    }
    const int mode = static_cast<int>(state.range(0));
    // The second argument selects the +transfers variant: the source is uploaded before the render
    // and the result downloaded after it, inside the timing.
    const bool transfers = state.range(1) != 0;
    const ScaleParams p = Params(mode);
    const std::vector<float> s = SourceFloats();
    std::vector<unsigned char> out(size_t(kDstW) * kDstH * 16);
    for (auto _ : state) {
        if (transfers && !gpu.src->upload(0, s.data(), s.size() * sizeof(float))) {
            state.SkipWithError("upload failed");
            break;
        }
        if (!gpu.Render(p)) {
            state.SkipWithError("the command buffer failed");
            break;
        }
        if (transfers && !gpu.dst->download(0, out.data(), out.size())) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetLabel(std::string(ModeLabel(mode)) + (transfers ? " +transfers" : "") + " on " + gpu.device->name());
    state.counters["Mpix/s"] =
        benchmark::Counter(double(kDstW) * kDstH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Once, before timing: the GPU frame must be the CPU frame, bit for bit, or the timing means little.
void CheckSameFrame() {
    GPU& gpu = TheGPU();
    if (!gpu.error.empty()) {
        std::fprintf(stderr, "bench_gpu: GPU side unavailable: %s\n", gpu.error.c_str());
        return;
    }
    const std::vector<float> s = SourceFloats();
    std::vector<PF_Pixel_BGRA_32f> src(size_t(kSrcW) * kSrcH);
    // The float source is B,G,R,A per pixel, so it copies straight into BGRA float pixels with no
    // reordering, the same bytes the GPU source buffer holds.
    std::memcpy(src.data(), s.data(), s.size() * sizeof(float));
    for (int mode : {ScalingType_Nearest, ScalingType_Linear, ScalingType_NearestAA}) {
        std::vector<PF_Pixel_BGRA_32f> cpu(size_t(kDstW) * kDstH);
        upscale_dispatch<PF_Pixel_BGRA_32f, float>(src.data(), cpu.data(), Params(mode));
        std::vector<unsigned char> out(cpu.size() * 16);
        // The && short-circuits: a failed render skips the download, and either failure reports
        // the frames as different.
        const bool ok = gpu.Render(Params(mode)) && gpu.dst->download(0, out.data(), out.size());
        // Both frames hold 16 bytes per pixel, so the sizes match; a difference in any bit of any
        // float prints DIFFERS FROM.
        const bool same = ok && std::memcmp(out.data(), cpu.data(), out.size()) == 0;
        std::fprintf(stderr, "bench_gpu: %s: GPU frame %s the CPU frame\n", ModeLabel(mode),
                     same ? "equals" : "DIFFERS FROM");
    }
}

}  // namespace

BENCHMARK(BM_CPU)->Arg(ScalingType_Nearest)->Arg(ScalingType_Linear)->Arg(ScalingType_NearestAA)->Unit(benchmark::kMillisecond)->UseRealTime();
// The +transfers variant is registered for NearestAA only.
BENCHMARK(BM_GPU)
    ->Args({ScalingType_Nearest, 0})
    ->Args({ScalingType_Linear, 0})
    ->Args({ScalingType_NearestAA, 0})
    ->Args({ScalingType_NearestAA, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Runs after flag parsing and before any timing. It only prints to standard error and never
    // stops the run.
    CheckSameFrame();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
