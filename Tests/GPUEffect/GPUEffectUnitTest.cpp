// The GPU path's helpers, linked in from the effect's objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "AEFX/plugin_AEfx_GPU.h"

// The compiled kernel library and its byte count, declared with C linkage so the test can compare
// the address the helper wraps against this very buffer.
extern "C" const unsigned char gpu_kernel_metal_data[];
extern "C" const unsigned long gpu_kernel_metal_data_size;

namespace {

// One row of the DivideRoundUp table: the two arguments in call order and the quotient rounded up.
struct RoundUpCase {
    uint64_t a, b, expected;
};

TEST(DivideRoundUp, CountsWholeAndPartialGroups) {
    // Covers zero numerators, exact multiples and one-past cases; for example 2161 over 16 is 135
    // full groups with one pixel left over, so 136, and (2^40)+1 over 2^20 gains one group the
    // same way.
    const RoundUpCase cases[] = {
        {0, 1, 0},          {0, 32, 0},           {1, 32, 1},
        {31, 32, 1},        {32, 32, 1},          {33, 32, 2},
        {3840, 16, 240},    {2161, 16, 136},      {7, 1, 7},
        {1ull << 40, 1ull << 20, 1ull << 20},     {(1ull << 40) + 1, 1ull << 20, (1ull << 20) + 1},
    };
    for (const RoundUpCase& c : cases) {
        EXPECT_EQ(DivideRoundUp(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
}

// Counts what the GPU layer holds across one test body.
class GPUHelpers : public ::testing::Test {
protected:
    // Takes both live-object counts before the device exists, so TearDown, after releasing the
    // device, sees equal counts only if everything the test body created was released as well.
    void SetUp() override {
        objects_ = Metal::liveObjectCount();
        cl_objects_ = Metal::liveOpenCLObjectCount();
        Metal::AutoreleasePool pool;
        Metal::Error* err = nullptr;
        device_ = Metal::createSystemDefaultDevice(&err);
        ASSERT_NE(device_, nullptr) << (err ? err->localizedDescription() : "no device");
    }
    void TearDown() override {
        Metal::release(device_);
        EXPECT_EQ(Metal::liveObjectCount(), objects_);
        EXPECT_EQ(Metal::liveOpenCLObjectCount(), cl_objects_);
    }

    Metal::Device* device_ = nullptr;
    long objects_ = 0, cl_objects_ = 0;
};

TEST_F(GPUHelpers, ExtractsTheScaleKernelFromTheEmbeddedLibrary) {
    Metal::AutoreleasePool pool;
    Metal::Data* data = nullptr;
    // Starts at -1 so that PF_Err_NONE afterwards shows the helper wrote the error itself.
    PF_Err err = -1;
    Metal::Error* error = nullptr;
    std::vector<Metal::Function*> functions = extractMetalScaleFunction(device_, &data, &err, &error);
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_STREQ(functions[0]->name(), "ScaleKernel");
    // The library bytes are the module's own, wrapped without a copy.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bytes(), static_cast<const void*>(gpu_kernel_metal_data));
    EXPECT_EQ(data->size(), gpu_kernel_metal_data_size);

    // The function is enough to make the pipeline the render path dispatches.
    Metal::Error* pipeline_error = nullptr;
    Metal::ComputePipelineState* pipeline = device_->newComputePipelineStateWithFunction(functions[0], &pipeline_error);
    ASSERT_NE(pipeline, nullptr) << (pipeline_error ? pipeline_error->localizedDescription() : "");
    EXPECT_GE(pipeline->threadExecutionWidth(), 1u);
    // Requires one threadgroup to hold at least 16 times the execution width.
    EXPECT_GE(pipeline->maxTotalThreadsPerThreadgroup(), pipeline->threadExecutionWidth() * 16);
    pipeline->release();
    for (Metal::Function* f : functions) f->release();
    data->release();
}

TEST_F(GPUHelpers, WithoutADeviceGives512AndNoFunction) {
    Metal::AutoreleasePool pool;
    Metal::Data* data = nullptr;
    // Starts at PF_Err_NONE, so the damaged-struct value checked below can only come from the
    // helper.
    PF_Err err = PF_Err_NONE;
    std::vector<Metal::Function*> functions = extractMetalScaleFunction(nullptr, &data, &err, nullptr);
    EXPECT_TRUE(functions.empty());
    EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    // Releases whatever the helper left in data, so the counts compared in TearDown stay balanced.
    Metal::release(data);
}

}  // namespace
