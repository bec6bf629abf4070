// The OpenCL render: where the host renders on an OpenCL device, the images are device buffers on the
// host's command queue. Float RGBA with straight alpha runs the effect's GPU kernel there; anything else
// (other depths, RGB, premultiplied clips, the GPU control off) is read to memory, rendered by the CPU
// kernels and written back, so that every render gives the CPU render's pixels.
#pragma once

#include "crispel_ofx_effect.h"

namespace crispel_ofx {

// An image in device memory: pixel (bounds.x1, bounds.y1) at the start of the buffer, or, with negative
// row bytes, at the start of its last row.
struct DeviceImage {
    void* mem = nullptr;  // cl_mem
    OfxRectI bounds{};
    ptrdiff_t row_bytes = 0;
    Depth depth = Depth::Float;
    Components components = Components::RGBA;
};

// Renders window of dst from src on the queue (a cl_command_queue). use_gpu: the GPU kernel may run.
// Statuses as Render's, plus kOfxStatFailed when the device refuses a step.
OfxStatus RenderOpenCL(const Layout& L, void* queue, const DeviceImage& src, Premult premult, const DeviceImage& dst,
                       const OfxRectI& window, bool use_gpu);

// Programs built for the devices the plug-in has rendered on, released when the plug-in unloads.
void ReleaseOpenCLPrograms();

}  // namespace crispel_ofx
