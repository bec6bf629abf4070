// The GPU side of the host stand-in: one GPU device (index 0) offered through the "PF GPU Device
// Suite" 1, on the Metal layer (OpenCL underneath) or as a CUDA device with nothing behind it; GPU
// device set-up and set-down; and GPU worlds (PF_PixelFormat_GPU_BGRA128: one float4 blue, green,
// red, alpha per pixel, rows of the world's rowbytes) mirrored from the host's float worlds.
//
// Make the device after the host and before the renders, and let it go before the host:
//   GPUDevice gpu(host);                      // offers the suite
//   host.GlobalSetup(); flags2 = host.out_data.out_flags2; ...
//   gpu.SetUp(flags2);                         // PF_Cmd_GPU_DEVICE_SETUP when GPU float rendering is advertised
//   ... GPU renders (GPUFrame) ...
//   gpu.SetDown();                             // or left to the destructor
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AESDK/AESDK.h"

namespace Metal {
class Device;
class CommandQueue;
class Buffer;
}  // namespace Metal

namespace zthost {

class Host;

// Faults the device produces on request, so that the effect's GPU error paths can be driven.
struct GPUFaults {
    bool library_build = false;         // the effect's library does not build (a real compiler failure)
    bool missing_function = false;      // the library builds but has no kernel of the name asked for
    bool pipeline = false;              // the compute pipeline cannot be made
    bool foreign_world_buffer = false;  // world buffers live on another device: the command buffer fails
};

// What the GPU side has seen left over.
struct GPULeftovers {
    int device_access = 0;        // exclusive accesses still held when their frame ended
    int unbalanced_releases = 0;  // releases of an access the caller did not hold
    size_t worlds = 0;            // GPU worlds still attached
    int gpu_data_kept = 0;        // set-downs after which the effect's per-device handle was still alive
    bool clean() const {
        return device_access == 0 && unbalanced_releases == 0 && worlds == 0 && gpu_data_kept == 0;
    }
    std::string Describe() const;  // "clean", or what is left
};

class GPUDevice {
public:
    // Metal: the layer's default device and a command queue on it. Any other framework (CUDA) has
    // no device behind it: its info carries no objects and its worlds no memory. One device at a
    // time; throws std::logic_error for a second.
    explicit GPUDevice(Host& host, PF_GPU_Framework framework = PF_GPU_Framework_METAL);
    ~GPUDevice();  // sets the device down if it is up, then releases everything it made
    GPUDevice(const GPUDevice&) = delete;
    GPUDevice& operator=(const GPUDevice&) = delete;

    static GPUDevice* Current();

    PF_GPU_Framework framework() const { return framework_; }
    bool available() const;                   // Metal: the device and its queue exist
    const std::string& error() const { return error_; }  // why the device is not available
    std::string name() const;                 // the OpenCL device's name
    static constexpr A_u_long kIndex = 0;

    // Sends PF_Cmd_GPU_DEVICE_SETUP when `advertised` (the effect's out_flags2 from global set-up)
    // holds PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 and the device is available; otherwise sends
    // nothing and returns 0. The effect's gpu_data handle becomes the host's.
    PF_Err SetUp(PF_OutFlags2 advertised);
    // The effect took the device: set-up answered 0 with GPU float rendering in out_flags2.
    bool set_up() const { return set_up_; }
    PF_OutFlags2 setup_flags2() const { return setup_flags2_; }
    PF_Handle gpu_data() const { return gpu_data_; }
    // PF_Cmd_GPU_DEVICE_SETDOWN with the set-up's gpu_data (also when set-up failed, as the hosts
    // do), then the host disposes of the handle if the effect left it.
    PF_Err SetDown();

    // The GPU fields of the render inputs.
    void FillPreRenderInput(PF_PreRenderInput* in) const;
    void FillRenderInput(PF_SmartRenderInput* in) const;

    // ---- failure injection ----
    void SetFaults(const GPUFaults& faults);
    // Makes a suite call answer err (0 clears): "GetDeviceInfo", "AcquireExclusiveDeviceAccess",
    // "ReleaseExclusiveDeviceAccess" (the access is given back all the same), "GetGPUWorldData".
    void FailCall(const std::string& name, PF_Err err);
    void ClearFailures();

    // ---- counters ----
    int acquisitions() const;
    int releases() const;
    int world_data_calls() const;
    GPULeftovers leftovers() const;

    // ---- internal: the suite's C callbacks and GPUFrame ----
    PF_Err GetDeviceInfo(A_u_long index, PF_GPUDeviceInfo* info);
    PF_Err Acquire(A_u_long index);
    PF_Err Release(A_u_long index);
    PF_Err WorldData(PF_EffectWorld* world, void** data);
    Metal::CommandQueue* queue() const { return queue_; }
    Metal::Device* world_device();  // where world buffers are made
    void Register(const PF_EffectWorld* world, Metal::Buffer* buffer);
    void Unregister(const PF_EffectWorld* world);
    void ReclaimAccess();  // an access the calling thread still holds is counted and given back

private:
    Metal::Device* EffectDevice();  // the device the effect is handed (a faulty wrapper on request)

    Host& host_;
    PF_GPU_Framework framework_;
    std::string error_;
    Metal::Device* device_ = nullptr;
    Metal::CommandQueue* queue_ = nullptr;
    Metal::Device* faulty_ = nullptr;   // wraps device_ while faults are set
    Metal::Device* foreign_ = nullptr;  // another device, for foreign world buffers

    bool set_up_ = false;
    bool sent_setup_ = false;
    PF_OutFlags2 setup_flags2_ = 0;
    PF_Handle gpu_data_ = nullptr;

    mutable std::mutex m_;
    std::condition_variable released_;
    bool held_ = false;
    std::thread::id owner_;
    GPUFaults faults_;
    std::map<std::string, PF_Err> failures_;
    std::map<const PF_EffectWorld*, Metal::Buffer*> worlds_;
    int acquisitions_ = 0;
    int releases_ = 0;
    int world_data_calls_ = 0;
    GPULeftovers leftovers_;
};

// The GPU side of one frame: each attached world gets a device copy of its pixels (float ARGB
// turned into BGRA, padding included) that GetGPUWorldData hands out; ReadBack waits for the
// device's queue and copies the result back into the host's world. Detaches on destruction, and
// counts and gives back a device access the frame's thread left held. A null device does nothing.
class GPUFrame {
public:
    explicit GPUFrame(GPUDevice* device) : device_(device) {}
    ~GPUFrame();
    GPUFrame(const GPUFrame&) = delete;
    GPUFrame& operator=(const GPUFrame&) = delete;

    // The world must be a float world (16 bytes per pixel, rowbytes a multiple of 16).
    bool Attach(PF_EffectWorld* world, std::string* error);
    bool ReadBack(PF_EffectWorld* world, std::string* error);

private:
    GPUDevice* device_;
    std::vector<std::pair<PF_EffectWorld*, Metal::Buffer*>> worlds_;
};

}  // namespace zthost
