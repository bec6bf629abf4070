/*
 * Renders one window of the effect's output on an OpenCL command queue the host lends.
 * RenderOpenCL picks one of two paths. The direct path runs the OfxScaleWindow kernel on the
 * host's own buffers; it needs use_gpu, a float RGBA source that is not premultiplied, rows that
 * are whole 16-byte pixels, and every needed source row inside the source buffer. Otherwise both
 * buffers are copied to host memory, RenderChecked runs there, and the output buffer is written
 * back. Built programs are cached per context and device behind a mutex that all render threads
 * share, until ReleaseOpenCLPrograms drops them.
 */
#include "crispel_ofx_opencl.h"

// Declares the OpenCL 1.2 API, the same standard the program is built against below.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
// The shared kernel text (ScaleParams and the upscale functions) and its length. The length is
// passed on, so the text need not end in a zero byte.
extern const unsigned char ofx_scale_kernel_cl[];
extern const unsigned long ofx_scale_kernel_cl_size;
}

namespace crispel_ofx {

namespace {

// The effect's kernel functions, called for a window of the destination: (x0, y0) is the window's
// top-left in the whole destination, which may start outside it (those pixels are clear); rows go at
// any pitch from any element of the buffers.
const char* const kWindowKernel = R"CL(
kernel void OfxScaleWindow(global const float4* inSrc, global float4* outDst, constant ScaleParams* params,
                           long src_origin, long dst_origin, long dst_pitch, int x0, int y0, uint w, uint h,
                           uint full_w, uint full_h) {
    const uint x = (uint)get_global_id(0);
    const uint y = (uint)get_global_id(1);
    if (x >= w || y >= h) return;
    const int fx = x0 + (int)x;
    const int fy = y0 + (int)y;
    float4 result = (float4)(0.0f);
    if (fx >= 0 && fy >= 0 && (uint)fx < full_w && (uint)fy < full_h) {
        global const float4* src = inSrc + src_origin;
        const uint type = params->type;
        if (type == SCALE_NEAREST) {
            result = upscale_nn(src, params, (uint)fx, (uint)fy);
        } else if (type == SCALE_LINEAR) {
            result = upscale_bilinear(src, params, 1.0f, (uint)fx, (uint)fy);
        } else if (type == SCALE_NEAREST_AA) {
            const float e = params->edge_blur_coeff;
            if (e > 0.0f) {
                const float q = params->scale / e;
                result = upscale_bilinear(src, params, 1.0f < q ? q : 1.0f, (uint)fx, (uint)fy);
            } else {
                result = upscale_nn(src, params, (uint)fx, (uint)fy);
            }
        }
    }
    outDst[dst_origin + (long)y * dst_pitch + (long)x] = result;
}
)CL";

// Programs built so far, one per (context, device) pair. m guards built, which render threads
// share.
struct Programs {
    std::mutex m;
    std::map<std::pair<cl_context, cl_device_id>, cl_program> built;
};

Programs& ThePrograms() {
    static Programs p;  // render threads end before the plug-in unloads
    return p;
}

// Returns the cached program, or builds one from the shared text followed by kWindowKernel. Only a
// successful build is cached, so a failure returns null and the next call tries again.
cl_program ProgramFor(cl_context ctx, cl_device_id dev) {
    Programs& P = ThePrograms();
    std::lock_guard<std::mutex> lock(P.m);
    auto it = P.built.find({ctx, dev});
    if (it != P.built.end()) return it->second;
    const std::string source =
        std::string(reinterpret_cast<const char*>(ofx_scale_kernel_cl), ofx_scale_kernel_cl_size) + kWindowKernel;
    const char* text = source.c_str();
    const size_t size = source.size();
    cl_int st = CL_SUCCESS;
    cl_program prog = clCreateProgramWithSource(ctx, 1, &text, &size, &st);
    if (!prog) return nullptr;
    // The CPU kernels' results bit for bit: no relaxed math, divisions rounded correctly where the device can.
    std::string options = "-cl-std=CL1.2";
    cl_device_fp_config fp = 0;
    // The correctly rounded option is only valid where the device reports that capability, so it
    // is added only then.
    if (clGetDeviceInfo(dev, CL_DEVICE_SINGLE_FP_CONFIG, sizeof(fp), &fp, nullptr) == CL_SUCCESS &&
        (fp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT)) {
        options += " -cl-fp32-correctly-rounded-divide-sqrt";
    }
    if (clBuildProgram(prog, 1, &dev, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
        clReleaseProgram(prog);
        return nullptr;
    }
    P.built[{ctx, dev}] = prog;
    return prog;
}

// Whether a lies within b. Both are half-open, so equal edges count as inside.
bool Inside(const OfxRectI& a, const OfxRectI& b) {
    return a.x1 >= b.x1 && a.y1 >= b.y1 && a.x2 <= b.x2 && a.y2 <= b.y2;
}

// The bytes the image spans from its lowest address: full rows for all but the last, which needs
// only its pixels. E.g. 3 rows of 4 float RGBA pixels at row_bytes -64: 64 * 2 + 4 * 16 = 192.
size_t Bytes(const DeviceImage& img) {
    const int64_t h = int64_t{img.bounds.y2} - img.bounds.y1;
    const int64_t rb = img.row_bytes < 0 ? -int64_t{img.row_bytes} : img.row_bytes;
    return h <= 0 ? 0
                  : static_cast<size_t>(rb * (h - 1) + int64_t{img.bounds.x2 - img.bounds.x1} *
                                                           static_cast<int64_t>(PixelBytes(img.depth, img.components)));
}

// Where pixel (x1, y1) lies from the buffer's start.
size_t OriginOffset(const DeviceImage& img) {
    // With rows going down in memory, the first row sits last: for row_bytes -64 and 3 rows, it
    // starts 128 bytes in.
    const int64_t h = int64_t{img.bounds.y2} - img.bounds.y1;
    return img.row_bytes < 0 && h > 0 ? static_cast<size_t>(-int64_t{img.row_bytes} * (h - 1)) : 0;
}

// Through memory: the buffers read, the CPU kernels, the output written back.
OfxStatus ThroughMemory(const Layout& L, cl_command_queue q, const DeviceImage& src, Premult premult,
                        const DeviceImage& dst, const OfxRectI& window) {
    const size_t sn = Bytes(src), dn = Bytes(dst);
    // One spare byte each, so data() points at storage even for an image that spans no bytes.
    std::vector<uint8_t> s(sn + 1), d(dn + 1);
    // The output is read too, so pixels outside the window keep their values when the whole buffer
    // is written back. Any nonzero OpenCL status counts as failure.
    if ((sn && clEnqueueReadBuffer(q, static_cast<cl_mem>(src.mem), CL_TRUE, 0, sn, s.data(), 0, nullptr, nullptr)) ||
        (dn && clEnqueueReadBuffer(q, static_cast<cl_mem>(dst.mem), CL_TRUE, 0, dn, d.data(), 0, nullptr, nullptr))) {
        return kOfxStatFailed;
    }
    // The views point at pixel (x1, y1) within the copies, with the buffers' own pitches.
    ImageView sv{s.data() + OriginOffset(src), src.bounds, src.row_bytes, src.depth, src.components};
    ImageView dv{d.data() + OriginOffset(dst), dst.bounds, dst.row_bytes, dst.depth, dst.components};
    if (OfxStatus st = RenderChecked(L, sv, premult, dv, window)) return st;
    if (dn && clEnqueueWriteBuffer(q, static_cast<cl_mem>(dst.mem), CL_TRUE, 0, dn, d.data(), 0, nullptr, nullptr)) {
        return kOfxStatFailed;
    }
    return kOfxStatOK;
}

}  // namespace

OfxStatus RenderOpenCL(const Layout& L, void* queue, const DeviceImage& src, Premult premult, const DeviceImage& dst,
                       const OfxRectI& window, bool use_gpu) {
    if (!queue || !src.mem || !dst.mem) return kOfxStatErrImageFormat;
    auto q = static_cast<cl_command_queue>(queue);
    // An empty window writes nothing.
    if (window.x2 <= window.x1 || window.y2 <= window.y1) return kOfxStatOK;
    const OfxRectI N = SourceNeeded(L, window);
    // The kernel takes only float RGBA and reads the source with no bounds check. So it runs only
    // when the needed rows lie in the buffer (or none are needed) and both pitches are whole
    // 16-byte pixels. Anything else goes to the CPU kernels, which treat pixels outside the source
    // as transparent.
    const bool direct = use_gpu && src.depth == Depth::Float && src.components == Components::RGBA &&
                        premult != Premult::PreMultiplied && src.row_bytes % 16 == 0 && dst.row_bytes % 16 == 0 &&
                        (N.x2 <= N.x1 || N.y2 <= N.y1 || Inside(N, src.bounds));
    if (!direct) return ThroughMemory(L, q, src, premult, dst, window);

    cl_context ctx = nullptr;
    cl_device_id dev = nullptr;
    // The program is built for the queue's own context and device.
    if (clGetCommandQueueInfo(q, CL_QUEUE_CONTEXT, sizeof(ctx), &ctx, nullptr) != CL_SUCCESS ||
        clGetCommandQueueInfo(q, CL_QUEUE_DEVICE, sizeof(dev), &dev, nullptr) != CL_SUCCESS) {
        return kOfxStatErrBadHandle;
    }
    cl_program prog = ProgramFor(ctx, dev);
    if (!prog) return kOfxStatFailed;
    cl_int st = CL_SUCCESS;
    // A kernel is made per call, because its arguments are set here and several threads may render
    // at once.
    cl_kernel k = clCreateKernel(prog, "OfxScaleWindow", &st);
    if (!k) return kOfxStatFailed;

    // Element indices (16-byte pixels) from each buffer's start: the layer's top-left pixel in the source,
    // the window's top-left pixel in the output; rows downwards in the picture are row_bytes back.
    const cl_long sp = src.row_bytes / 16, dp = dst.row_bytes / 16;
    // E.g. with source bounds y1 0 and layer.y2 100, the layer's top row is row 99, which lies 99
    // * sp elements from pixel (x1, y1).
    const cl_long src_origin = static_cast<cl_long>(OriginOffset(src) / 16) +
                               cl_long{L.layer.y2 - 1 - src.bounds.y1} * sp + (L.layer.x1 - src.bounds.x1);
    const cl_long dst_origin = static_cast<cl_long>(OriginOffset(dst) / 16) +
                               cl_long{window.y2 - 1 - dst.bounds.y1} * dp + (window.x1 - dst.bounds.x1);
    const cl_long dst_pitch = -dp;
    // ox is the result's left edge in pixels; top is its upper edge in y-up pixels. E.g. layer.y2
    // 100 and result.top -20 give top 120, and a window with y2 110 then starts y0 = 10 rows below
    // the result's top.
    const int ox = L.layer.x1 + L.result.left, top = L.layer.y2 - L.result.top;
    const cl_int x0 = window.x1 - ox, y0 = top - window.y2;
    const cl_uint w = static_cast<cl_uint>(window.x2 - window.x1), h = static_cast<cl_uint>(window.y2 - window.y1);
    // A negative width or height counts as empty, so every item then writes a clear pixel.
    const cl_uint full_w = static_cast<cl_uint>(L.result.width() > 0 ? L.result.width() : 0);
    const cl_uint full_h = static_cast<cl_uint>(L.result.height() > 0 ? L.result.height() : 0);
    // The copy's pitches are in elements and negative, since rows down the picture go back in
    // memory. Its output size is the window's.
    ScaleParams p = L.params;
    p.src_pitch = static_cast<int32_t>(-sp);
    p.dst_pitch = static_cast<int32_t>(dst_pitch);
    p.dst_width = w;
    p.dst_height = h;
    cl_mem params = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof(p), &p, &st);
    if (!params) {
        clReleaseKernel(k);
        return kOfxStatErrMemory;
    }
    cl_mem in = static_cast<cl_mem>(src.mem), out = static_cast<cl_mem>(dst.mem);
    cl_uint arg = 0;
    st = clSetKernelArg(k, arg++, sizeof(cl_mem), &in);
    st |= clSetKernelArg(k, arg++, sizeof(cl_mem), &out);
    st |= clSetKernelArg(k, arg++, sizeof(cl_mem), &params);
    st |= clSetKernelArg(k, arg++, sizeof(cl_long), &src_origin);
    st |= clSetKernelArg(k, arg++, sizeof(cl_long), &dst_origin);
    st |= clSetKernelArg(k, arg++, sizeof(cl_long), &dst_pitch);
    st |= clSetKernelArg(k, arg++, sizeof(cl_int), &x0);
    st |= clSetKernelArg(k, arg++, sizeof(cl_int), &y0);
    st |= clSetKernelArg(k, arg++, sizeof(cl_uint), &w);
    st |= clSetKernelArg(k, arg++, sizeof(cl_uint), &h);
    st |= clSetKernelArg(k, arg++, sizeof(cl_uint), &full_w);
    st |= clSetKernelArg(k, arg++, sizeof(cl_uint), &full_h);
    if (st == CL_SUCCESS) {
        // Groups of 16 x 16, the grid rounded up; items past the window return at once.
        const size_t global[2] = {(w + 15) / 16 * 16, (h + 15) / 16 * 16};
        const size_t local[2] = {16, 16};
        st = clEnqueueNDRangeKernel(q, k, 2, nullptr, global, local, 0, nullptr, nullptr);
        // A device that refuses 16 x 16 groups gets the launch again, with the group size left to
        // the implementation.
        if (st == CL_INVALID_WORK_GROUP_SIZE)
            st = clEnqueueNDRangeKernel(q, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    }
    // The queue keeps what its commands use until they are done.
    clReleaseMemObject(params);
    clReleaseKernel(k);
    return st == CL_SUCCESS ? kOfxStatOK : kOfxStatFailed;
}

// Releases every cached program and empties the cache, so a later render builds afresh.
void ReleaseOpenCLPrograms() {
    Programs& P = ThePrograms();
    std::lock_guard<std::mutex> lock(P.m);
    for (auto& b : P.built) clReleaseProgram(b.second);
    P.built.clear();
}

}  // namespace crispel_ofx
