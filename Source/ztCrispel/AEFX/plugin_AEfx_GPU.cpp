/*
 * Runs the upscale for After Effects on the GPU through Metal. GPUDeviceSetup builds a compute
 * pipeline for each device from the embedded library and hands it back in a host handle as
 * gpu_data. SmartRenderGPU takes that pipeline, the device's queue and the two worlds' buffers,
 * uploads the scale parameters, and encodes one dispatch covering every output pixel.
 * GPUDeviceSetdown releases the pipeline and frees the handle. SmartRenderGPU holds exclusive
 * device access from acquire to release and accepts only the float BGRA GPU format.
 */
#include "AEFX/plugin_AEfx_GPU.h"

#include <cstring>

#include "String/ztString.h"
#include "minitrace.h"

// The GPU library carried inside the effect (OpenCL C source on this platform layer).
extern "C" const unsigned char gpu_kernel_metal_data[];
extern "C" const unsigned long gpu_kernel_metal_data_size;

static const char* const kCat = __FILE__;

namespace {

constexpr const char* kKernelName = "ScaleKernel";
// The static_assert ties this literal to the SDK's GPU F32 render flag, so the two cannot drift
// apart.
constexpr PF_OutFlags2 kGPUFloatFlag = 0x02000000;
static_assert(kGPUFloatFlag == PF_OutFlag2_SUPPORTS_GPU_RENDER_F32, "GPU float rendering flag");
// Float BGRA: one float4 per pixel.
constexpr A_long kGPUPixelBytes = 16;
// Rows per threadgroup; the width of a threadgroup comes from the pipeline's execution width.
constexpr uint64_t kThreadgroupHeight = 16;

// Logs only through OutputLogIfDevMode; a null error prints "no description".
void NoteGPUError(const char* what, Metal::Error* error) {
    OutputLogIfDevMode(L"%s: %s", what, error ? error->localizedDescription() : "no description");
}

// The pipeline kept in the per-device handle, or nullptr.
Metal::ComputePipelineState* PipelineOf(const void* gpu_data) {
    // Returns nullptr both for an absent handle and for a handle whose block is null.
    auto handle = static_cast<PF_Handle>(const_cast<void*>(gpu_data));
    if (!handle || !*handle) return nullptr;
    return static_cast<GPUDeviceData*>(*handle)->pipeline;
}

}  // namespace

// Ceiling division for grid sizes, with b nonzero; for example, 1080 rows in groups of 16 give
// (1080 + 15) / 16 = 68.
uint64_t DivideRoundUp(uint64_t a, uint64_t b) { return a == 0 ? 0 : (a + b - 1) / b; }

// Returns at most one function, or an empty vector with *error set. The caller owns *library_data
// and the returned functions and must release them. *error_object receives the library error only
// when the library cannot be built.
std::vector<Metal::Function*> extractMetalScaleFunction(Metal::Device* device, Metal::Data** library_data,
                                                        PF_Err* error, Metal::Error** error_object) {
    std::vector<Metal::Function*> functions;
    *error = PF_Err_NONE;
    if (error_object) *error_object = nullptr;
    // The bytes live as long as the module: wrapped, not copied.
    *library_data = Metal::Data::createNoCopy(gpu_kernel_metal_data, gpu_kernel_metal_data_size);

    Metal::Error* lib_error = nullptr;
    // A null device yields no library and takes the same failure path as a library error.
    Metal::Library* library = device ? device->newLibraryWithData(*library_data, &lib_error) : nullptr;
    if (!library) {
        NoteGPUError("newLibraryWithData", lib_error);
        if (error_object) *error_object = lib_error;
        *error = PF_Err_INTERNAL_STRUCT_DAMAGED;
        return functions;
    }
    Metal::Function* function = library->newFunctionWithName(kKernelName);
    // The function keeps its library alive.
    library->release();
    if (!function) {
        NoteGPUError("newFunctionWithName", nullptr);
        *error = PF_Err_INTERNAL_STRUCT_DAMAGED;
        return functions;
    }
    functions.push_back(function);
    return functions;
}

PF_Err GPUDeviceSetup(PF_InData* in_data, PF_OutData* out_data, PF_GPUDeviceSetupExtra* extra) {
    MTR_BEGIN(kCat, "GPUDeviceSetup");
    SuiteScope<PF_HandleSuite2> handles(in_data->pica_basicP, kPFHandleSuite, kPFHandleSuiteVersion2);
    SuiteScope<PF_GPUDeviceSuite1> gpu(in_data->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    if (!handles || !gpu) {
        const PF_Err err = MissingSuite(out_data);
        MTR_END(kCat, "GPUDeviceSetup");
        return err;
    }

    PF_GPUDeviceInfo device_info;
    // Zeroed so that fields the host does not fill read as null, which the null checks on devicePV
    // rely on.
    std::memset(&device_info, 0, sizeof(device_info));
    PF_Err err = gpu->GetDeviceInfo(in_data->effect_ref, extra->input->device_index, &device_info);

    if (extra->input->what_gpu == PF_GPU_Framework_METAL && !err) {
        Metal::AutoreleasePool pool;
        auto* device = static_cast<Metal::Device*>(device_info.devicePV);
        Metal::Data* library_data = nullptr;
        PF_Err lib_err = PF_Err_NONE;
        std::vector<Metal::Function*> functions =
            device ? extractMetalScaleFunction(device, &library_data, &lib_err, nullptr)
                   : std::vector<Metal::Function*>();
        if (functions.empty()) {
            err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        } else {
            // The pipeline is built only inside a valid handle. On any failure the handle is
            // disposed, so gpu_data is never set to a handle without a pipeline.
            PF_Handle handle = handles->host_new_handle(sizeof(GPUDeviceData));
            Metal::ComputePipelineState* pipeline = nullptr;
            if (handle && *handle) {
                Metal::Error* pipeline_error = nullptr;
                pipeline = device->newComputePipelineStateWithFunction(functions[0], &pipeline_error);
                if (!pipeline) NoteGPUError("newComputePipelineStateWithFunction", pipeline_error);
            }
            if (!pipeline) {
                if (handle) handles->host_dispose_handle(handle);
                err = PF_Err_INTERNAL_STRUCT_DAMAGED;
            } else {
                static_cast<GPUDeviceData*>(*handle)->pipeline = pipeline;
                extra->output->gpu_data = handle;
                // The float flag is set only on success; a failed setup leaves out_flags2 as it
                // was.
                out_data->out_flags2 = kGPUFloatFlag;
            }
        }
        // Whether or not the pipeline was built, the function and the wrapped library data are
        // released here; only the pipeline stays in the handle.
        for (Metal::Function* f : functions) f->release();
        Metal::release(library_data);
    } else if (extra->input->what_gpu == PF_GPU_Framework_CUDA) {
        // Advertised, but no effect data: the render path draws nothing for this framework.
        out_data->out_flags2 = kGPUFloatFlag;
    }

    gpu.reset();
    handles.reset();
    MTR_END(kCat, "GPUDeviceSetup");
    return err;
}

PF_Err GPUDeviceSetdown(PF_InData* in_data, PF_OutData* out_data, PF_GPUDeviceSetdownExtra* extra) {
    MTR_BEGIN(kCat, "GPUDeviceSetdown");
    PF_Err err = PF_Err_NONE;
    auto handle = static_cast<PF_Handle>(extra->input->gpu_data);
    // Only a Metal handle is torn down; any other framework, or no handle, returns no error.
    if (extra->input->what_gpu == PF_GPU_Framework_METAL && handle) {
        Metal::AutoreleasePool pool;
        if (*handle) {
            auto* data = static_cast<GPUDeviceData*>(*handle);
            Metal::release(data->pipeline);
            data->pipeline = nullptr;
        }
        SuiteScope<PF_HandleSuite2> handles(in_data->pica_basicP, kPFHandleSuite, kPFHandleSuiteVersion2);
        if (!handles) {
            err = MissingSuite(out_data);
        } else {
            handles->host_dispose_handle(handle);
        }
    }
    MTR_END(kCat, "GPUDeviceSetdown");
    return err;
}

PF_Err SmartRenderGPU(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra,
                      PF_EffectWorld* input, PF_EffectWorld* output, PF_PixelFormat format, ScaleInfo* info) {
    MTR_BEGIN(kCat, "SmartRenderGPU");
    SuiteScope<PF_GPUDeviceSuite1> gpu(in_data->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    if (!gpu) {
        const PF_Err err = MissingSuite(out_data);
        MTR_END(kCat, "SmartRenderGPU");
        return err;
    }

    const A_u_long device_index = extra->input->device_index;
    PF_Err err = PF_Err_NONE;
    bool have_access = false;
    void* src_mem = nullptr;
    void* dst_mem = nullptr;
    PF_GPUDeviceInfo device_info;
    std::memset(&device_info, 0, sizeof(device_info));

    // Any other format is refused before a device call, so no access is acquired and none needs
    // releasing.
    if (format != PF_PixelFormat_GPU_BGRA128) {
        err = PF_Err_UNRECOGNIZED_PARAM_TYPE;
    } else {
        err = gpu->GetDeviceInfo(in_data->effect_ref, device_index, &device_info);
        if (!err) {
            err = gpu->AcquireExclusiveDeviceAccess(in_data->effect_ref, device_index);
            // have_access records whether the acquire succeeded, so the release below runs exactly
            // when it is owed, even if later steps fail.
            have_access = !err;
        }
        if (!err) err = gpu->GetGPUWorldData(in_data->effect_ref, input, &src_mem);
        if (!err) err = gpu->GetGPUWorldData(in_data->effect_ref, output, &dst_mem);
    }

    if (!err) {
        // The kernel applies the Linear rule itself, so the blur goes as pre-render left it.
        const ScaleGeometry g = {input->rowbytes / kGPUPixelBytes,
                                 output->rowbytes / kGPUPixelBytes,
                                 static_cast<uint32_t>(output->width),
                                 static_cast<uint32_t>(output->height),
                                 input->width,
                                 input->height};
        const ScaleParams params = ToScaleParams(*info, g);

        if (extra->input->what_gpu == PF_GPU_Framework_METAL) {
            Metal::AutoreleasePool pool;
            auto* device = static_cast<Metal::Device*>(device_info.devicePV);
            auto* queue = static_cast<Metal::CommandQueue*>(device_info.command_queuePV);
            Metal::ComputePipelineState* pipeline = PipelineOf(extra->input->gpu_data);
            auto* src = static_cast<Metal::Buffer*>(src_mem);
            auto* dst = static_cast<Metal::Buffer*>(dst_mem);
            // The parameters are copied into a managed buffer bound at index 2, after the source
            // at 0 and the destination at 1.
            Metal::Buffer* param_buffer =
                device ? device->newBufferWithBytes(&params, sizeof(params), Metal::ResourceStorageModeManaged)
                       : nullptr;
            Metal::CommandBuffer* commands = queue ? queue->commandBuffer() : nullptr;
            Metal::ComputeCommandEncoder* encoder = commands ? commands->computeCommandEncoder() : nullptr;
            // If any piece is missing, an open encoder is ended, nothing is dispatched, and the
            // error is returned after the usual cleanup.
            if (!pipeline || !src || !dst || !param_buffer || !encoder) {
                err = PF_Err_INTERNAL_STRUCT_DAMAGED;
                if (encoder) encoder->endEncoding();
            } else {
                // Threadgroups are w threads wide by 16 high, with the grid rounded up so edge
                // groups overhang the image; 1000 by 500 with w = 32 gives 32 by 32 groups.
                const uint64_t w = pipeline->threadExecutionWidth();
                encoder->setComputePipelineState(pipeline);
                encoder->setBuffer(src, 0, 0);
                encoder->setBuffer(dst, 0, 1);
                encoder->setBuffer(param_buffer, 0, 2);
                encoder->dispatchThreadgroups(
                    Metal::Size{DivideRoundUp(static_cast<uint64_t>(output->width), w),
                                DivideRoundUp(static_cast<uint64_t>(output->height), kThreadgroupHeight), 1},
                    Metal::Size{w, kThreadgroupHeight, 1});
                encoder->endEncoding();
                // Not waited for: the host reads the output when it needs it.
                commands->commit();
                // An error already recorded on the command buffer becomes
                // PF_Err_INTERNAL_STRUCT_DAMAGED.
                if (Metal::Error* command_error = commands->error()) {
                    NoteGPUError("commit", command_error);
                    err = PF_Err_INTERNAL_STRUCT_DAMAGED;
                }
            }
            // The command buffer holds what it encoded.
            Metal::release(param_buffer);
        }
    }

    // The release error is reported only when nothing failed earlier, so the first error is the
    // one returned.
    if (have_access) {
        const PF_Err release_err = gpu->ReleaseExclusiveDeviceAccess(in_data->effect_ref, device_index);
        if (!err) err = release_err;
    }
    gpu.reset();
    MTR_END(kCat, "SmartRenderGPU");
    return err;
}
