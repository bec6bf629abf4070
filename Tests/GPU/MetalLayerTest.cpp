// The GPU compute layer on the OpenCL device of this machine (PoCL on the CPU here).
#include "Metal/Metal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Metal;

namespace {

// Deleter for Ref: ownership ends with release on the object rather than delete, so the reference
// returned by the new... and create calls is dropped when its Ref goes out of scope or is reset.
// TearDown's live-object checks rely on every such reference passing through a Ref or being
// released by hand.
struct Releaser {
    void operator()(Object* o) const { release(o); }
};
template <class T> using Ref = std::unique_ptr<T, Releaser>;

// OpenCL C source built into the fixture's library. Fill bumps the counter before its bounds test,
// so the counter ends equal to every work item dispatched, out-of-range ones included, while only
// cells inside the dims grid get y * 1000 + x. Divide has no bounds test, so its dispatch must
// match the buffer length exactly.
const char* kTestSource = R"CL(
// Fills a w x h grid; counts every work item that ran, in range or not.
kernel void Fill(global uint* out, global uint* counter, constant uint* dims) {
    const size_t x = get_global_id(0), y = get_global_id(1);
    atomic_inc(counter);
    if (x >= dims[0] || y >= dims[1]) return;
    out[y * dims[0] + x] = (uint)(y * 1000 + x);
}
kernel void Divide(global const float* a, global const float* b, global float* q) {
    const size_t i = get_global_id(0);
    q[i] = a[i] / b[i];
}
)CL";

// Buffers are prefilled with this word; a cell that still holds it was never written by the
// kernel.
constexpr uint32_t kSentinel = 0xDEADBEEFu;

// Number of groups of size b that cover a items, a ceiling division: a = 10, b = 4 gives (10 + 3)
// / 4 = 3; a = 0 gives 0 groups.
size_t roundUp(size_t a, size_t b) {
    return a == 0 ? 0 : (a + b - 1) / b;
}

// Each test gets a fresh device, queue, library built from kTestSource and a Fill pipeline; the
// live-object and OpenCL-handle counts taken first are compared again once they are all released.
class MetalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The baselines are read before anything is created here, so whatever the fixture makes is
        // never taken for part of the baseline.
        m_objects = liveObjectCount();
        m_clObjects = liveOpenCLObjectCount();
        // Anything autoreleased while setting up is drained when SetUp returns, so tests start
        // with only the fixture's Refs alive.
        AutoreleasePool pool;
        Error* error = nullptr;
        device.reset(createSystemDefaultDevice(&error));
        // The error is only read when creation failed; a null device with no error still gets a
        // readable message.
        ASSERT_TRUE(device) << (error ? error->localizedDescription() : "no error given");
        EXPECT_STRNE(device->name(), "");
        queue.reset(device->newCommandQueue());
        ASSERT_TRUE(queue);
        library.reset(device->newLibraryWithSource(kTestSource, std::strlen(kTestSource), &error));
        ASSERT_TRUE(library) << (error ? error->localizedDescription() : "no error given");
        fill = pipeline("Fill");
        ASSERT_TRUE(fill);
    }

    // Every test must leave no object and no OpenCL handle behind.
    void TearDown() override {
        // Released in reverse order of creation, and before the counts are compared; comparing
        // first would report the fixture's own objects as left behind.
        fill.reset();
        library.reset();
        queue.reset();
        device.reset();
        EXPECT_EQ(liveObjectCount(), m_objects);
        EXPECT_EQ(liveOpenCLObjectCount(), m_clObjects);
    }

    // Looks a kernel up by exact name and builds a pipeline for it. A missing name returns null
    // without failing the test; a found function that will not build records a failure with its
    // description. The Function is released on return while the pipeline state is kept.
    Ref<ComputePipelineState> pipeline(const char* name) {
        AutoreleasePool pool;
        Ref<Function> fn(library->newFunctionWithName(name));
        if (!fn) return nullptr;
        Error* error = nullptr;
        Ref<ComputePipelineState> p(device->newComputePipelineStateWithFunction(fn.get(), &error));
        EXPECT_TRUE(p) << (error ? error->localizedDescription() : "");
        return p;
    }

    // A managed buffer of words 32-bit values, each set to value, so it has a host copy as well as
    // device storage; byte length is words * 4.
    Ref<Buffer> filledBuffer(size_t words, uint32_t value) {
        std::vector<uint32_t> v(words, value);
        return Ref<Buffer>(device->newBufferWithBytes(v.data(), v.size() * 4, ResourceStorageModeManaged));
    }

    // Downloads the whole buffer as 32-bit words (length / 4, so trailing bytes below a word are
    // not read). A failed download is recorded but the vector is still returned, zero-filled.
    std::vector<uint32_t> read(Buffer* b) {
        std::vector<uint32_t> v(b->length() / 4);
        Error* error = nullptr;
        EXPECT_TRUE(b->download(0, v.data(), v.size() * 4, &error)) << (error ? error->localizedDescription() : "");
        return v;
    }

    Ref<Device> device;
    Ref<CommandQueue> queue;
    Ref<Library> library;
    Ref<ComputePipelineState> fill;

private:
    long m_objects = 0;
    long m_clObjects = 0;
};

// A library made from the source held in a Data object behaves like one made from the string:
// function names match exactly (case, empty and a trailing space all fail, as does null) and the
// pipeline reports a width of at least 1 that its maximum group size covers.
TEST_F(MetalTest, LibraryFromDataFindsItsFunctionsOnly) {
    AutoreleasePool pool;
    // createNoCopy is given kTestSource, a string literal that lives for the whole run.
    Ref<Data> data(Data::createNoCopy(kTestSource, std::strlen(kTestSource)));
    Error* error = nullptr;
    Ref<Library> lib(device->newLibraryWithData(data.get(), &error));
    ASSERT_TRUE(lib);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(lib->device(), device.get());

    Ref<Function> fn(lib->newFunctionWithName("Fill"));
    ASSERT_TRUE(fn);
    EXPECT_STREQ(fn->name(), "Fill");
    EXPECT_EQ(fn->device(), device.get());
    for (const char* missing : {"ScaleKernel", "fill", "", "Fill "})
        EXPECT_EQ(Ref<Function>(lib->newFunctionWithName(missing)), nullptr) << missing;
    EXPECT_EQ(Ref<Function>(lib->newFunctionWithName(nullptr)), nullptr);

    Ref<ComputePipelineState> p(device->newComputePipelineStateWithFunction(fn.get(), &error));
    ASSERT_TRUE(p);
    EXPECT_GE(p->threadExecutionWidth(), 1u);
    EXPECT_GE(p->maxTotalThreadsPerThreadgroup(), p->threadExecutionWidth());
}

// Every failed build returns no library, an ErrorLibraryBuild error, and a description that
// carries the given text; for the two compile cases that text appears only in the source, so the
// build log must reach the description.
TEST_F(MetalTest, LibraryFailuresComeWithADescription) {
    struct Case {
        const char* what;
        const char* source;
        size_t size;
        const char* mentioned;
    };
    const char* broken = "kernel void K(global float* o) { o[0] = undeclared_thing_42; }";
    const char* fastMathOnly = "kernel void K(global float* o) { o[0] = 1.0f; }\n#error no build option allowed\n";
    const Case cases[] = {
        {"compile error", broken, std::strlen(broken), "undeclared_thing_42"},
        {"preprocessor error", fastMathOnly, std::strlen(fastMathOnly), "no build option allowed"},
        {"empty", "", 0, "empty"},
        {"no bytes", nullptr, 10, "empty"},
    };
    for (const Case& c : cases) {
        AutoreleasePool pool;
        Error* error = nullptr;
        Ref<Library> lib(device->newLibraryWithSource(c.source, c.size, &error));
        EXPECT_EQ(lib, nullptr) << c.what;
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_EQ(error->code(), ErrorLibraryBuild) << c.what;
        EXPECT_NE(std::string(error->localizedDescription()).find(c.mentioned), std::string::npos)
            << c.what << ": " << error->localizedDescription();
    }
    AutoreleasePool pool;
    Error* error = nullptr;
    // A null Data object is refused with an error too.
    EXPECT_EQ(Ref<Library>(device->newLibraryWithData(nullptr, &error)), nullptr);
    EXPECT_NE(error, nullptr);
    // The error out-parameter is optional.
    EXPECT_EQ(Ref<Library>(device->newLibraryWithSource(broken, std::strlen(broken), nullptr)), nullptr);
}

// A pipeline needs a function, and that function must come from the same device object; a second
// device object is refused even though it was created the same way.
TEST_F(MetalTest, PipelineNeedsAFunctionOfThisDevice) {
    AutoreleasePool pool;
    Error* error = nullptr;
    EXPECT_EQ(Ref<ComputePipelineState>(device->newComputePipelineStateWithFunction(nullptr, &error)), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), ErrorPipeline);

    Ref<Device> other(createSystemDefaultDevice());
    ASSERT_TRUE(other);
    Ref<Function> fn(library->newFunctionWithName("Fill"));
    error = nullptr;
    EXPECT_EQ(Ref<ComputePipelineState>(other->newComputePipelineStateWithFunction(fn.get(), &error)), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), ErrorPipeline);
}

// Dispatching N groups of w items runs exactly N*w items; the kernel's bounds test drops the
// extra ones, and nothing beyond the grid is written.
TEST_F(MetalTest, PartialThreadGroupsRunWholeGroupsAndWriteOnlyInside) {
    // Widths are chosen around the execution width w: below it (w - 1, or 1 when w is 1, so the
    // width never becomes 0), exactly w, just past it and several groups plus a remainder; heights
    // do the same against the group height.
    const size_t w = fill->threadExecutionWidth();
    struct Case {
        size_t width, height, groupHeight;
    };
    const Case cases[] = {
        {1, 1, 1}, {w - 1 ? w - 1 : 1, 3, 16}, {w, 16, 16}, {w + 1, 17, 16}, {3 * w + 5, 40, 16}, {7, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " height " + std::to_string(c.height));
        AutoreleasePool pool;
        // Example with w = 8, width 9, height 17, groupHeight 16: groups = {2, 2, 1}, so 2 * 8 * 2
        // * 16 = 512 items run for 153 cells.
        const size_t cells = c.width * c.height;
        // 64 words of sentinel after the grid catch any write past its last cell.
        Ref<Buffer> out = filledBuffer(cells + 64, kSentinel);
        Ref<Buffer> counter = filledBuffer(1, 0);
        // Bound at index 2, the kernel's constant dims argument; the counter is index 1 and the
        // output index 0, following the kernel's parameter order.
        const uint32_t dims[2] = {uint32_t(c.width), uint32_t(c.height)};
        Ref<Buffer> params(device->newBufferWithBytes(dims, sizeof dims, ResourceStorageModeManaged));
        ASSERT_TRUE(out && counter && params);

        CommandBuffer* cb = queue->commandBuffer();
        ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        ASSERT_TRUE(cb && enc);
        enc->setComputePipelineState(fill.get());
        enc->setBuffer(out.get(), 0, 0);
        enc->setBuffer(counter.get(), 0, 1);
        enc->setBuffer(params.get(), 0, 2);
        const Size groups{roundUp(c.width, w), roundUp(c.height, c.groupHeight), 1};
        enc->dispatchThreadgroups(groups, Size{w, c.groupHeight, 1});
        enc->endEncoding();
        cb->commit();
        EXPECT_EQ(cb->error(), nullptr);
        // Waiting for the whole queue must also leave this command buffer Completed.
        queue->waitUntilIdle();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);

        // The counter counts whole groups, not cells, since every dispatched item increments it
        // before the bounds test.
        EXPECT_EQ(read(counter.get())[0], groups.width * w * groups.height * c.groupHeight);
        const std::vector<uint32_t> v = read(out.get());
        for (size_t y = 0; y < c.height; ++y)
            for (size_t x = 0; x < c.width; ++x) ASSERT_EQ(v[y * c.width + x], y * 1000 + x) << x << "," << y;
        for (size_t i = cells; i < v.size(); ++i) ASSERT_EQ(v[i], kSentinel) << "written past the grid at " << i;
    }
}

// A dispatch with zero groups along x still completes but starts no work item, so the counter
// stays 0.
TEST_F(MetalTest, EmptyGridRunsNothing) {
    AutoreleasePool pool;
    Ref<Buffer> out = filledBuffer(4, kSentinel);
    Ref<Buffer> counter = filledBuffer(1, 0);
    // Two words of 1 make dims a 1 x 1 grid.
    Ref<Buffer> params = filledBuffer(2, 1);
    CommandBuffer* cb = queue->commandBuffer();
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(fill.get());
    enc->setBuffer(out.get(), 0, 0);
    enc->setBuffer(counter.get(), 0, 1);
    enc->setBuffer(params.get(), 0, 2);
    enc->dispatchThreadgroups(Size{0, 1, 1}, Size{1, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    EXPECT_EQ(read(counter.get())[0], 0u);
}

TEST_F(MetalTest, BufferBoundAtAnOffsetIsWrittenFromThere) {
    AutoreleasePool pool;
    // The device's base alignment is the smallest offset OpenCL can bind; find it by refusal.
    size_t offset = 0;
    // Each candidate is tried as a binding offset on a buffer of candidate words (4 * candidate
    // bytes), so the offset always lies inside it; with no pipeline and no dispatch, an error at
    // commit can only come from the offset itself. The first accepted candidate is kept.
    for (size_t candidate : {size_t(4), size_t(16), size_t(64), size_t(128), size_t(256), size_t(1024), size_t(4096)}) {
        AutoreleasePool inner;
        Ref<Buffer> probe = filledBuffer(candidate, 0);
        CommandBuffer* cb = queue->commandBuffer();
        ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setBuffer(probe.get(), candidate, 0);
        enc->endEncoding();
        cb->commit();
        if (cb->error() == nullptr) {
            offset = candidate;
            break;
        }
    }
    ASSERT_NE(offset, 0u);
    // Example: an accepted offset of 128 bytes gives lead = 32, a 38-word buffer, the 3 x 2 grid
    // written to words 32 to 37 and words 0 to 31 left as sentinel.
    const size_t lead = offset / 4;
    Ref<Buffer> out = filledBuffer(lead + 6, kSentinel);
    Ref<Buffer> counter = filledBuffer(1, 0);
    const uint32_t dims[2] = {3, 2};
    Ref<Buffer> params(device->newBufferWithBytes(dims, sizeof dims, ResourceStorageModeManaged));
    CommandBuffer* cb = queue->commandBuffer();
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(fill.get());
    enc->setBuffer(out.get(), offset, 0);
    enc->setBuffer(counter.get(), 0, 1);
    enc->setBuffer(params.get(), 0, 2);
    enc->dispatchThreadgroups(Size{1, 1, 1}, Size{3, 2, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
    const std::vector<uint32_t> v = read(out.get());
    for (size_t i = 0; i < lead; ++i) ASSERT_EQ(v[i], kSentinel);
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + lead, v.end()), (std::vector<uint32_t>{0, 1, 2, 1000, 1001, 1002}));
}

// Encoding mistakes fail the command buffer at commit, with a description, and run nothing.
TEST_F(MetalTest, EncodingErrorsFailTheCommitAndRunNothing) {
    // One encoding mistake per case; the captureless lambdas convert to plain function pointers.
    // The buffers are built fresh for each case and a dims of 1 x 1 makes any run visible through
    // the counter and the first output word.
    struct Case {
        const char* what;
        const char* mentioned;
        void (*encode)(ComputeCommandEncoder*, ComputePipelineState*, Buffer* out, Buffer* counter, Buffer* dims);
    };
    const Case cases[] = {
        {"no pipeline", "without a compute pipeline",
         [](ComputeCommandEncoder* e, ComputePipelineState*, Buffer* o, Buffer* c, Buffer* d) {
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
             e->endEncoding();
         }},
        {"argument left unbound", "argument 1 has no buffer",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer*, Buffer* d) {
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(d, 0, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
             e->endEncoding();
         }},
        {"argument unbound again", "argument 0 has no buffer",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->setBuffer(nullptr, 0, 0);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
             e->endEncoding();
         }},
        {"encoder still open", "still open",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
         }},
        {"thread group too large", "exceed",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{p->maxTotalThreadsPerThreadgroup() + 1, 1, 1});
             e->endEncoding();
         }},
        {"no threads per group", "threads per thread group",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{0, 1, 1});
             e->endEncoding();
         }},
        {"offset outside the buffer", "lies outside",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             // An offset equal to the buffer length leaves no byte to bind and must be refused.
             e->setComputePipelineState(p);
             e->setBuffer(o, o->length(), 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
             e->endEncoding();
         }},
        {"misaligned offset", "not a multiple",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             // Offset 1 is not a multiple of the binding alignment the offset probe test searches
             // for, so it must be refused.
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 1, 2);
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
             e->endEncoding();
         }},
        {"encoding after the end", "after endEncoding",
         [](ComputeCommandEncoder* e, ComputePipelineState* p, Buffer* o, Buffer* c, Buffer* d) {
             e->setComputePipelineState(p);
             e->setBuffer(o, 0, 0);
             e->setBuffer(c, 0, 1);
             e->setBuffer(d, 0, 2);
             e->endEncoding();
             e->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AutoreleasePool pool;
        Ref<Buffer> out = filledBuffer(1024, kSentinel);
        Ref<Buffer> counter = filledBuffer(1, 0);
        const uint32_t dims[2] = {1, 1};
        Ref<Buffer> params(device->newBufferWithBytes(dims, sizeof dims, ResourceStorageModeManaged));
        CommandBuffer* cb = queue->commandBuffer();
        // The encoder is handed straight to the case without a null check; each case decides
        // whether it is ended.
        c.encode(cb->computeCommandEncoder(), fill.get(), out.get(), counter.get(), params.get());
        cb->commit();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
        ASSERT_NE(cb->error(), nullptr);
        // Every encoding mistake reports the same code; only the description tells them apart.
        EXPECT_EQ(cb->error()->code(), ErrorInvalidUsage);
        EXPECT_NE(std::string(cb->error()->localizedDescription()).find(c.mentioned), std::string::npos)
            << cb->error()->localizedDescription();
        cb->waitUntilCompleted(); // must not hang on a command buffer that never ran
        // The counter still 0 and the first output word still the sentinel show the kernel never
        // ran, not that it ran and failed.
        queue->waitUntilIdle();
        EXPECT_EQ(read(counter.get())[0], 0u);
        EXPECT_EQ(read(out.get())[0], kSentinel);
    }
}

// A fresh command buffer is NotEnqueued; only one encoder may be open at a time, a second may
// follow once the first is ended, repeated endEncoding and commit change nothing, and no encoder
// is handed out after commit. A commit with no work still completes without error.
TEST_F(MetalTest, CommandBufferLifecycle) {
    AutoreleasePool pool;
    CommandBuffer* cb = queue->commandBuffer();
    EXPECT_EQ(cb->status(), CommandBufferStatus::NotEnqueued);
    cb->waitUntilCompleted(); // not committed: returns at once
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(cb->computeCommandEncoder(), nullptr) << "a second encoder while one is open";
    enc->endEncoding();
    enc->endEncoding(); // harmless
    ComputeCommandEncoder* second = cb->computeCommandEncoder();
    ASSERT_NE(second, nullptr);
    second->endEncoding();
    cb->commit();
    cb->commit(); // harmless
    EXPECT_EQ(cb->computeCommandEncoder(), nullptr) << "an encoder after commit";
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    EXPECT_EQ(cb->error(), nullptr);
}

TEST_F(MetalTest, EncoderReleasedWithoutEndingFailsTheCommandBuffer) {
    AutoreleasePool pool;
    // Retained so the command buffer stays alive through the inner pool whichever pool holds it;
    // the matching release is at the end of the test.
    CommandBuffer* cb = retain(queue->commandBuffer());
    {
        // The encoder is expected to be released when this pool ends, before endEncoding was ever
        // called, which must mark the command buffer as failed at commit.
        AutoreleasePool inner;
        ASSERT_NE(cb->computeCommandEncoder(), nullptr);
    }
    cb->commit();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    ASSERT_NE(cb->error(), nullptr);
    EXPECT_NE(std::string(cb->error()->localizedDescription()).find("without endEncoding"), std::string::npos);
    cb->release();
}

TEST_F(MetalTest, BuffersCopyBytesAndCheckRanges) {
    AutoreleasePool pool;
    const uint32_t init[4] = {1, 2, 3, 4};
    Ref<Buffer> managed(device->newBufferWithBytes(init, sizeof init, ResourceStorageModeManaged));
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->length(), sizeof init);
    EXPECT_EQ(managed->resourceOptions(), ResourceStorageModeManaged);
    // A managed buffer has host contents holding a copy of the initial bytes, and the device copy
    // read back matches them.
    ASSERT_NE(managed->contents(), nullptr);
    EXPECT_EQ(std::memcmp(managed->contents(), init, sizeof init), 0);
    EXPECT_EQ(read(managed.get()), (std::vector<uint32_t>{1, 2, 3, 4}));

    // The host copy reaches the device through didModifyRange only.
    static_cast<uint32_t*>(managed->contents())[2] = 30;
    static_cast<uint32_t*>(managed->contents())[3] = 40;
    // Host writes to words 2 and 3 are not yet seen by a read, which comes from the device copy.
    // didModifyRange(8, 4) then pushes only bytes 8 to 11, word 2, so word 3 still reads 4.
    EXPECT_EQ(read(managed.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(managed->didModifyRange(8, 4));
    EXPECT_EQ(read(managed.get()), (std::vector<uint32_t>{1, 2, 30, 4}));

    // A private buffer has no host contents; it starts zeroed, and an upload of two words at byte
    // offset 4 lands in words 1 and 2.
    Ref<Buffer> priv(device->newBufferWithLength(16, ResourceStorageModePrivate));
    ASSERT_TRUE(priv);
    EXPECT_EQ(priv->contents(), nullptr);
    EXPECT_EQ(read(priv.get()), (std::vector<uint32_t>{0, 0, 0, 0})) << "fresh buffers start zeroed";
    const uint32_t two[2] = {7, 8};
    EXPECT_TRUE(priv->upload(4, two, sizeof two));
    EXPECT_EQ(read(priv.get()), (std::vector<uint32_t>{0, 7, 8, 0}));

    struct Range {
        size_t offset, length;
    };
    // Ranges past the 16-byte end (0 + 17, 16 + 1), an offset past the end with zero length (17 +
    // 0), and sums that overflow: 8 + SIZE_MAX and SIZE_MAX + 2, which wraps to 1. Every one must
    // be refused by download, with ErrorInvalidUsage, and by upload.
    for (Range r : {Range{0, 17}, Range{16, 1}, Range{17, 0}, Range{8, SIZE_MAX}, Range{SIZE_MAX, 2}}) {
        uint32_t scratch[8] = {};
        Error* error = nullptr;
        EXPECT_FALSE(priv->download(r.offset, scratch, r.length, &error)) << r.offset << "+" << r.length;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), ErrorInvalidUsage);
        EXPECT_FALSE(priv->upload(r.offset, scratch, r.length)) << r.offset << "+" << r.length;
    }
    EXPECT_FALSE(priv->didModifyRange(0, 4)) << "a private buffer has no host copy";
    // 12 + 8 = 20 bytes passes the 16-byte managed buffer.
    EXPECT_FALSE(managed->didModifyRange(12, 8));

    // A zero-length buffer and a null source with a nonzero length are both refused.
    EXPECT_EQ(Ref<Buffer>(device->newBufferWithLength(0, ResourceStorageModePrivate)), nullptr);
    EXPECT_EQ(Ref<Buffer>(device->newBufferWithBytes(nullptr, 4, ResourceStorageModeManaged)), nullptr);
}

// A read from the host waits for the committed work that writes the buffer, even when the host
// did not wait for the queue itself.
TEST_F(MetalTest, DownloadSeesCommittedWork) {
    AutoreleasePool pool;
    // A 512 x 256 grid: ceil(512 / w) groups across, 16 groups of 16 rows down, which cover all
    // 256 rows. The read follows commit with no wait, and the last cell must hold 255 * 1000 + 511
    // = 255511.
    const uint32_t dims[2] = {512, 256};
    Ref<Buffer> out = filledBuffer(512 * 256, kSentinel);
    Ref<Buffer> counter = filledBuffer(1, 0);
    Ref<Buffer> params(device->newBufferWithBytes(dims, sizeof dims, ResourceStorageModeManaged));
    CommandBuffer* cb = queue->commandBuffer();
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(fill.get());
    enc->setBuffer(out.get(), 0, 0);
    enc->setBuffer(counter.get(), 0, 1);
    enc->setBuffer(params.get(), 0, 2);
    const size_t w = fill->threadExecutionWidth();
    enc->dispatchThreadgroups(Size{roundUp(512, w), 16, 1}, Size{w, 16, 1});
    enc->endEncoding();
    cb->commit();
    const std::vector<uint32_t> v = read(out.get());
    EXPECT_EQ(v[0], 0u);
    EXPECT_EQ(v[512 * 256 - 1], 255u * 1000 + 511);
}

// Kernel arguments live in the shared kernel object; renders from several threads on one
// pipeline must not see each other's buffers.
TEST_F(MetalTest, ThreadsShareOnePipeline) {
    // Four threads run 25 rounds each on the shared queue and Fill pipeline, each with its own
    // buffers and a grid that differs by thread and round: width 5 + 7t + round % 3, height 3 + t,
    // so thread 2 in round 4 fills 20 x 5. A mix-up of kernel arguments would put one thread's
    // values into another's buffer.
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // One counter per thread, each written only by its own thread and read after join.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const size_t w = fill->threadExecutionWidth();
            for (int round = 0; round < kRounds; ++round) {
                AutoreleasePool pool;
                const uint32_t dims[2] = {uint32_t(5 + t * 7 + round % 3), uint32_t(3 + t)};
                Ref<Buffer> out = filledBuffer(dims[0] * dims[1], kSentinel);
                Ref<Buffer> counter = filledBuffer(1, 0);
                Ref<Buffer> params(device->newBufferWithBytes(dims, sizeof dims, ResourceStorageModeManaged));
                CommandBuffer* cb = queue->commandBuffer();
                ComputeCommandEncoder* enc = cb->computeCommandEncoder();
                enc->setComputePipelineState(fill.get());
                enc->setBuffer(out.get(), 0, 0);
                enc->setBuffer(counter.get(), 0, 1);
                enc->setBuffer(params.get(), 0, 2);
                enc->dispatchThreadgroups(Size{roundUp(dims[0], w), dims[1], 1}, Size{w, 1, 1});
                enc->endEncoding();
                cb->commit();
                cb->waitUntilCompleted();
                std::vector<uint32_t> v(dims[0] * dims[1]);
                // A failed run or download is counted once and the cell check skipped, since the
                // vector holds no result to compare.
                if (cb->status() != CommandBufferStatus::Completed || !out->download(0, v.data(), v.size() * 4)) {
                    ++failures[t];
                    continue;
                }
                for (uint32_t y = 0; y < dims[1]; ++y)
                    for (uint32_t x = 0; x < dims[0]; ++x)
                        if (v[y * dims[0] + x] != y * 1000 + x) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Division is correctly rounded, as the host's IEEE division is.
TEST_F(MetalTest, DivisionIsCorrectlyRounded) {
    // Each quotient computed by the kernel must be bit-identical to the host's float division of
    // the same inputs.
    AutoreleasePool pool;
    Ref<ComputePipelineState> divide = pipeline("Divide");
    ASSERT_TRUE(divide);
    const size_t w = divide->threadExecutionWidth();
    // Divide has no bounds test, so n is a whole number of groups: n / w groups of w items each,
    // exactly n.
    const size_t n = 64 * w;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> mag(-30.f, 30.f);
    std::vector<float> a(n), b(n), q(n);
    for (size_t i = 0; i < n; ++i) {
        // Each input is 1 + u (u in [0, 1)) scaled by 2 to an exponent truncated from [-30, 30),
        // i.e. -29 to 29, so inputs stay normal, never zero, and quotients stay within float
        // range. The fixed seed repeats the same inputs on each run.
        a[i] = std::ldexp(1.0f + std::uniform_real_distribution<float>(0, 1)(rng), int(mag(rng)));
        b[i] = std::ldexp(1.0f + std::uniform_real_distribution<float>(0, 1)(rng), int(mag(rng)));
    }
    Ref<Buffer> ba(device->newBufferWithBytes(a.data(), n * 4, ResourceStorageModeManaged));
    Ref<Buffer> bb(device->newBufferWithBytes(b.data(), n * 4, ResourceStorageModeManaged));
    Ref<Buffer> bq(device->newBufferWithLength(n * 4, ResourceStorageModePrivate));
    CommandBuffer* cb = queue->commandBuffer();
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(divide.get());
    enc->setBuffer(ba.get(), 0, 0);
    enc->setBuffer(bb.get(), 0, 1);
    enc->setBuffer(bq.get(), 0, 2);
    enc->dispatchThreadgroups(Size{n / w, 1, 1}, Size{w, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
    ASSERT_TRUE(bq->download(0, q.data(), n * 4));
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) {
        // volatile forces the quotient to be stored as a float, not kept at a wider precision;
        // memcmp then compares the exact bits.
        const volatile float expected = a[i] / b[i];
        if (std::memcmp(&q[i], (const void*)&expected, 4) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

// Each pool releases only what was autoreleased while it was the innermost one. Inside the inner
// pool three objects are live past the baseline: the kept error, the inner error and the data,
// which has one reference from its autorelease and one from retain. Ending the inner pool drops
// the inner error and data, leaving only the kept error until the outer pool ends.
TEST(MetalObjects, AutoreleasePoolsReleaseAtTheirOwnEnd) {
    const long before = liveObjectCount();
    {
        AutoreleasePool outer;
        Error* kept = Error::create(ErrorExecution, "outer");
        kept->autorelease();
        {
            AutoreleasePool inner;
            autorelease(Error::create(ErrorExecution, "inner"));
            Data* data = retain(autorelease(Data::createNoCopy("x", 1)));
            EXPECT_EQ(data->retainCount(), 2);
            EXPECT_EQ(liveObjectCount(), before + 3);
            // Gives back the retain so the inner pool's release is the last one and the data is
            // freed with it.
            data->release();
        }
        EXPECT_EQ(liveObjectCount(), before + 1) << "the inner pool drained only its own objects";
        EXPECT_STREQ(kept->localizedDescription(), "outer");
    }
    EXPECT_EQ(liveObjectCount(), before);
}

// Without any OpenCL platform, asking for a device fails with a description, never a crash.
TEST(MetalNoPlatform, DeviceCreationReportsTheMissingPlatform) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, so the ICD loader starts anew
    // The child points the ICD loader at a folder that does not exist and names no vendor
    // libraries, so no platform is found. It prints the description to stderr, which must match
    // the expected text, and _Exit ends it with 0 only when there is no device and the error has
    // ErrorNoDevice and that description.
    EXPECT_EXIT(
        {
            setenv("OCL_ICD_VENDORS", "/nonexistent-icd-folder", 1);
            setenv("OCL_ICD_FILENAMES", "", 1);
            AutoreleasePool pool;
            Error* error = nullptr;
            Device* device = createSystemDefaultDevice(&error);
            const bool ok = device == nullptr && error && error->code() == ErrorNoDevice &&
                            std::strstr(error->localizedDescription(), "No OpenCL platform");
            if (error) std::fprintf(stderr, "%s\n", error->localizedDescription());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "No OpenCL platform");
}

} // namespace
