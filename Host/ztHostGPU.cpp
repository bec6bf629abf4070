#include "ztHostGPU.h"

#include <atomic>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Metal/Metal.h"
#include "ztAdobeHost.h"

namespace zthost {

namespace {

// Set only by the GPUDevice constructor and cleared by its destructor; the C suite callbacks reach
// the device through it, and with none set they answer PF_Err_BAD_CALLBACK_PARAM or a count of 0.
std::atomic<GPUDevice*> g_device{nullptr};

// One float pixel: four 4-byte channels.
constexpr size_t kGPUPixelBytes = 16;

// Small OpenCL C libraries that stand in for the effect's own when a fault asks for them.
const char kBrokenLibrary[] = "kernel void ScaleKernel(global float4* out) { out[0] = ; }\n";
// Used in place of the effect's source when the missing_function fault is set; it compiles but has
// no ScaleKernel.
const char kLibraryWithoutScaleKernel[] = "kernel void OtherKernel(global float4* out) { out[0] = (float4)(0.0f); }\n";

// Hands the effect the real device, except for what the faults change.
class FaultyDevice final : public Metal::Device {
public:
    // Holds its own reference to the inner device for as long as it lives. The faults are copied
    // here, so later changes need a new wrapper.
    FaultyDevice(Metal::Device* inner, const GPUFaults& faults) : inner_(Metal::retain(inner)), faults_(faults) {}
    ~FaultyDevice() override { inner_->release(); }

    const char* name() const override { return inner_->name(); }
    Metal::CommandQueue* newCommandQueue() override { return inner_->newCommandQueue(); }
    Metal::Library* newLibraryWithSource(const void* bytes, size_t size, Metal::Error** error) override {
        // With library_build set, the effect's source is ignored and the host builds
        // kBrokenLibrary, so the effect sees the inner device's build error. library_build takes
        // precedence over missing_function.
        if (faults_.library_build) return inner_->newLibraryWithSource(kBrokenLibrary, sizeof(kBrokenLibrary) - 1, error);
        if (faults_.missing_function) {
            return inner_->newLibraryWithSource(kLibraryWithoutScaleKernel, sizeof(kLibraryWithoutScaleKernel) - 1,
                                                error);
        }
        return inner_->newLibraryWithSource(bytes, size, error);
    }
    Metal::ComputePipelineState* newComputePipelineStateWithFunction(Metal::Function* function,
                                                                     Metal::Error** error) override {
        // The pipeline fault returns no pipeline and an autoreleased error, without asking the
        // inner device.
        if (faults_.pipeline) {
            if (error) {
                *error = Metal::autorelease(
                    Metal::Error::create(Metal::ErrorPipeline, "The host refused the pipeline (injected fault)"));
            }
            return nullptr;
        }
        return inner_->newComputePipelineStateWithFunction(function, error);
    }
    Metal::Buffer* newBufferWithBytes(const void* bytes, size_t length, Metal::ResourceOptions options) override {
        return inner_->newBufferWithBytes(bytes, length, options);
    }
    Metal::Buffer* newBufferWithLength(size_t length, Metal::ResourceOptions options) override {
        return inner_->newBufferWithLength(length, options);
    }

private:
    Metal::Device* inner_;
    GPUFaults faults_;
};

// Null between devices; callers check it on each call.
GPUDevice* Dev() { return g_device.load(); }

PF_Err cb_GetDeviceCount(PF_ProgPtr, A_u_long* count) {
    if (!count) return PF_Err_BAD_CALLBACK_PARAM;
    *count = Dev() ? 1 : 0;
    return PF_Err_NONE;
}
PF_Err cb_GetDeviceInfo(PF_ProgPtr, A_u_long index, PF_GPUDeviceInfo* info) {
    GPUDevice* d = Dev();
    return d ? d->GetDeviceInfo(index, info) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err cb_AcquireExclusiveDeviceAccess(PF_ProgPtr, A_u_long index) {
    GPUDevice* d = Dev();
    return d ? d->Acquire(index) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err cb_ReleaseExclusiveDeviceAccess(PF_ProgPtr, A_u_long index) {
    GPUDevice* d = Dev();
    return d ? d->Release(index) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err cb_GetGPUWorldData(PF_ProgPtr, PF_EffectWorld* world, void** data) {
    GPUDevice* d = Dev();
    if (!d) {
        if (data) *data = nullptr;
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    return d->WorldData(world, data);
}
// What the effect never asks of this host.
PF_Err cb_AllocateDeviceMemory(PF_ProgPtr, A_u_long, size_t, void** p) {
    if (p) *p = nullptr;
    return PF_Err_INVALID_CALLBACK;
}
PF_Err cb_FreeDeviceMemory(PF_ProgPtr, A_u_long, void*) { return PF_Err_INVALID_CALLBACK; }
PF_Err cb_PurgeDeviceMemory(PF_ProgPtr, A_u_long, size_t, size_t* purged) {
    if (purged) *purged = 0;
    return PF_Err_INVALID_CALLBACK;
}
PF_Err cb_AllocateHostMemory(PF_ProgPtr, size_t, void** p) {
    if (p) *p = nullptr;
    return PF_Err_INVALID_CALLBACK;
}
PF_Err cb_FreeHostMemory(PF_ProgPtr, void*) { return PF_Err_INVALID_CALLBACK; }
PF_Err cb_PurgeHostMemory(PF_ProgPtr, size_t, size_t* purged) {
    if (purged) *purged = 0;
    return PF_Err_INVALID_CALLBACK;
}
PF_Err cb_CreateGPUWorld(PF_ProgPtr, A_u_long, A_long, A_long, PF_RationalScale, PF_Field, PF_PixelFormat,
                         PF_Boolean, PF_EffectWorld** w) {
    if (w) *w = nullptr;
    return PF_Err_INVALID_CALLBACK;
}
PF_Err cb_DisposeGPUWorld(PF_ProgPtr, PF_EffectWorld*) { return PF_Err_INVALID_CALLBACK; }
PF_Err cb_GetGPUWorldSize(PF_ProgPtr, PF_EffectWorld* world, size_t* size) {
    if (!world || !size) return PF_Err_BAD_CALLBACK_PARAM;
    *size = static_cast<size_t>(world->rowbytes) * static_cast<size_t>(world->height);
    return PF_Err_NONE;
}
PF_Err cb_GetGPUWorldDeviceIndex(PF_ProgPtr, PF_EffectWorld*, A_u_long* index) {
    if (!index) return PF_Err_BAD_CALLBACK_PARAM;
    *index = GPUDevice::kIndex;
    return PF_Err_NONE;
}

// The order of these entries must match the field order of PF_GPUDeviceSuite1, because the table
// is positional.
const PF_GPUDeviceSuite1 g_gpu_suite = {
    cb_GetDeviceCount,    cb_GetDeviceInfo,     cb_AcquireExclusiveDeviceAccess, cb_ReleaseExclusiveDeviceAccess,
    cb_AllocateDeviceMemory, cb_FreeDeviceMemory, cb_PurgeDeviceMemory,          cb_AllocateHostMemory,
    cb_FreeHostMemory,    cb_PurgeHostMemory,   cb_CreateGPUWorld,               cb_DisposeGPUWorld,
    cb_GetGPUWorldData,   cb_GetGPUWorldSize,   cb_GetGPUWorldDeviceIndex};

// Float ARGB and float BGRA hold the same four floats in reverse order, so one swap serves both ways.
void ReverseChannels(uint8_t* bytes, size_t n) {
    // Works in whole pixels only. With n = 40, two pixels are swapped and the last 8 bytes stay as
    // they were. Each pixel's words c0 c1 c2 c3 become c3 c2 c1 c0.
    for (size_t i = 0; i + kGPUPixelBytes <= n; i += kGPUPixelBytes) {
        uint32_t c[4];
        std::memcpy(c, bytes + i, sizeof(c));
        const uint32_t r[4] = {c[3], c[2], c[1], c[0]};
        std::memcpy(bytes + i, r, sizeof(r));
    }
}

bool FloatWorld(const PF_EffectWorld* w) {
    // A world with no rows or no row bytes may have no data pointer.
    const bool empty = w && (w->height == 0 || w->rowbytes == 0);
    // Rows must hold whole float pixels and at least the width. For width 4, rowbytes must be a
    // multiple of 16 and at least 64.
    return w && (w->data || empty) && w->width >= 0 && w->height >= 0 && w->rowbytes >= 0 &&
           w->rowbytes % static_cast<A_long>(kGPUPixelBytes) == 0 &&
           static_cast<size_t>(w->rowbytes) >= static_cast<size_t>(w->width) * kGPUPixelBytes;
}

}  // namespace

std::string GPULeftovers::Describe() const {
    // The per-field tests below build a text from "; "-joined parts.
    if (clean()) return "clean";
    std::ostringstream o;
    if (device_access) o << device_access << " device access(es) held; ";
    if (unbalanced_releases) o << unbalanced_releases << " release(s) of an access not held; ";
    if (worlds) o << worlds << " GPU world(s) attached; ";
    if (gpu_data_kept) o << gpu_data_kept << " per-device handle(s) left at set-down; ";
    std::string s = o.str();
    // Drops the trailing "; " of the last part, e.g. "1 device access(es) held; 2 GPU world(s)
    // attached".
    return s.substr(0, s.size() - 2);
}

GPUDevice::GPUDevice(Host& host, PF_GPU_Framework framework) : host_(host), framework_(framework) {
    GPUDevice* expected = nullptr;
    // A second live device would replace the one the suite callbacks reach, so it is refused with
    // a throw.
    if (!g_device.compare_exchange_strong(expected, this)) {
        throw std::logic_error("only one GPU device of the host stand-in may live at a time");
    }
    // Only Metal makes a real device and queue. Any other framework, such as CUDA, has nothing
    // behind it and counts as available.
    if (framework_ == PF_GPU_Framework_METAL) {
        Metal::AutoreleasePool pool;
        Metal::Error* err = nullptr;
        device_ = Metal::createSystemDefaultDevice(&err);
        if (!device_) {
            // On failure error_ keeps the reason and available() stays false.
            error_ = err ? err->localizedDescription() : "no GPU compute device";
        } else if (!(queue_ = device_->newCommandQueue())) {
            error_ = std::string("cannot make a command queue on ") + device_->name();
        }
    }
    // Offered even when no device could be made, so the effect can still acquire the suite and see
    // a device count of 1 with no device or queue.
    host_.OfferSuite(kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, &g_gpu_suite);
}

GPUDevice::~GPUDevice() {
    // Sets down first, while g_device still points here, so the effect's setdown can still call
    // the suite.
    if (sent_setup_) SetDown();
    {
        Metal::AutoreleasePool pool;
        std::lock_guard<std::mutex> lock(m_);
        for (auto& kv : worlds_) Metal::release(kv.second);
        worlds_.clear();
        // Waits for queued work before the queue and devices are released.
        if (queue_) queue_->waitUntilIdle();
        Metal::release(queue_);
        Metal::release(faulty_);
        Metal::release(foreign_);
        Metal::release(device_);
    }
    // Cleared last, so another GPUDevice can be made afterwards.
    g_device.store(nullptr);
}

GPUDevice* GPUDevice::Current() { return g_device.load(); }

bool GPUDevice::available() const {
    return framework_ != PF_GPU_Framework_METAL || (device_ && queue_);
}

std::string GPUDevice::name() const {
    if (framework_ != PF_GPU_Framework_METAL) return "CUDA device (nothing behind it)";
    return device_ ? device_->name() : std::string();
}

PF_Err GPUDevice::SetUp(PF_OutFlags2 advertised) {
    // Sends nothing unless the effect advertised float GPU render, the device is available and
    // setup was not sent yet.
    if (!(advertised & PF_OutFlag2_SUPPORTS_GPU_RENDER_F32) || !available() || sent_setup_) return PF_Err_NONE;
    PF_GPUDeviceSetupInput in;
    std::memset(&in, 0, sizeof(in));
    in.what_gpu = framework_;
    in.device_index = kIndex;
    PF_GPUDeviceSetupOutput out;
    std::memset(&out, 0, sizeof(out));
    PF_GPUDeviceSetupExtra extra = {&in, &out};
    const PF_Err err = host_.Send(PF_Cmd_GPU_DEVICE_SETUP, nullptr, nullptr, &extra);
    // Set even when the command fails, so SetDown still sends the matching setdown.
    sent_setup_ = true;
    gpu_data_ = static_cast<PF_Handle>(out.gpu_data);
    // The per-device data is the host's from now on; it comes back at every GPU render and at set-down.
    if (gpu_data_) host_.AdoptHandle(gpu_data_);
    setup_flags2_ = host_.out_data.out_flags2;
    // The device counts as set up only if the command succeeded and the effect still reports float
    // GPU render in out_flags2 afterwards.
    set_up_ = !err && (setup_flags2_ & PF_OutFlag2_SUPPORTS_GPU_RENDER_F32) != 0;
    return err;
}

PF_Err GPUDevice::SetDown() {
    if (!sent_setup_) return PF_Err_NONE;
    PF_GPUDeviceSetdownInput in;
    std::memset(&in, 0, sizeof(in));
    // The adopted handle goes back to the effect so it can free its per-device data.
    in.gpu_data = gpu_data_;
    in.what_gpu = framework_;
    in.device_index = kIndex;
    PF_GPUDeviceSetdownExtra extra = {&in};
    const PF_Err err = host_.Send(PF_Cmd_GPU_DEVICE_SETDOWN, nullptr, nullptr, &extra);
    // Nothing else makes handles while the device goes down, so a live handle here is the same one.
    if (gpu_data_ && host_.HandleSize(gpu_data_) != 0) {
        {
            std::lock_guard<std::mutex> lock(m_);
            leftovers_.gpu_data_kept++;
        }
        host_.DisposeHandle(gpu_data_);
    }
    gpu_data_ = nullptr;
    sent_setup_ = false;
    set_up_ = false;
    return err;
}

void GPUDevice::FillPreRenderInput(PF_PreRenderInput* in) const {
    in->gpu_data = gpu_data_;
    in->what_gpu = framework_;
    in->device_index = kIndex;
}

void GPUDevice::FillRenderInput(PF_SmartRenderInput* in) const {
    in->gpu_data = gpu_data_;
    in->what_gpu = framework_;
    in->device_index = kIndex;
}

void GPUDevice::SetFaults(const GPUFaults& faults) {
    Metal::AutoreleasePool pool;
    std::lock_guard<std::mutex> lock(m_);
    faults_ = faults;
    // Drops the cached wrapper so the next EffectDevice builds one with the new faults.
    Metal::release(faulty_);
    faulty_ = nullptr;
}

void GPUDevice::FailCall(const std::string& name, PF_Err err) {
    std::lock_guard<std::mutex> lock(m_);
    if (err) {
        // An error of 0 removes the name, as ClearFailures does for all names.
        failures_[name] = err;
    } else {
        failures_.erase(name);
    }
}

void GPUDevice::ClearFailures() {
    std::lock_guard<std::mutex> lock(m_);
    failures_.clear();
}

int GPUDevice::acquisitions() const {
    std::lock_guard<std::mutex> lock(m_);
    return acquisitions_;
}
int GPUDevice::releases() const {
    std::lock_guard<std::mutex> lock(m_);
    return releases_;
}
int GPUDevice::world_data_calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return world_data_calls_;
}

GPULeftovers GPUDevice::leftovers() const {
    std::lock_guard<std::mutex> lock(m_);
    GPULeftovers l = leftovers_;
    l.worlds = worlds_.size();
    // An access still held counts as one more, on top of those already reclaimed from frames.
    if (held_) l.device_access++;
    return l;
}

Metal::Device* GPUDevice::EffectDevice() {
    // Called with m_ held, from GetDeviceInfo. Without a wrapper fault the effect gets the real
    // device.
    const bool any = faults_.library_build || faults_.missing_function || faults_.pipeline;
    if (!any || !device_) return device_;
    if (!faulty_) faulty_ = new FaultyDevice(device_, faults_);
    return faulty_;
}

PF_Err GPUDevice::GetDeviceInfo(A_u_long index, PF_GPUDeviceInfo* info) {
    std::lock_guard<std::mutex> lock(m_);
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    // Cleared before the injected failure is checked, so a refused call still leaves a zeroed
    // info.
    std::memset(info, 0, sizeof(*info));
    auto it = failures_.find("GetDeviceInfo");
    if (it != failures_.end()) return it->second;
    if (index != kIndex) return PF_Err_BAD_CALLBACK_PARAM;
    info->device_framework = framework_;
    info->compatibleB = 1;
    if (framework_ == PF_GPU_Framework_METAL) {
        // Either the real device or the FaultyDevice. The queue is always the real one.
        info->devicePV = EffectDevice();
        info->command_queuePV = queue_;
    }
    return PF_Err_NONE;
}

PF_Err GPUDevice::Acquire(A_u_long index) {
    std::unique_lock<std::mutex> lock(m_);
    auto it = failures_.find("AcquireExclusiveDeviceAccess");
    if (it != failures_.end()) return it->second;
    if (index != kIndex) return PF_Err_BAD_CALLBACK_PARAM;
    const std::thread::id me = std::this_thread::get_id();
    // A second acquisition on the same thread would wait for itself forever.
    if (held_ && owner_ == me) return PF_Err_BAD_CALLBACK_PARAM;
    // Another thread's hold blocks here until its Release or a frame's ReclaimAccess notifies.
    released_.wait(lock, [this] { return !held_; });
    held_ = true;
    owner_ = me;
    acquisitions_++;
    return PF_Err_NONE;
}

PF_Err GPUDevice::Release(A_u_long index) {
    std::lock_guard<std::mutex> lock(m_);
    // A release on the wrong index, with nothing held, or from another thread is only counted; the
    // hold stays as it was.
    if (index != kIndex || !held_ || owner_ != std::this_thread::get_id()) {
        leftovers_.unbalanced_releases++;
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    held_ = false;
    releases_++;
    released_.notify_one();
    auto it = failures_.find("ReleaseExclusiveDeviceAccess");
    // An injected failure is answered after the access is really released, so the hold does not
    // outlive the error.
    return it == failures_.end() ? PF_Err_NONE : it->second;
}

// Runs when a frame ends. An access the effect still holds on this thread is freed and counted as
// a leftover.
void GPUDevice::ReclaimAccess() {
    std::lock_guard<std::mutex> lock(m_);
    if (held_ && owner_ == std::this_thread::get_id()) {
        held_ = false;
        leftovers_.device_access++;
        released_.notify_one();
    }
}

PF_Err GPUDevice::WorldData(PF_EffectWorld* world, void** data) {
    std::lock_guard<std::mutex> lock(m_);
    if (!data) return PF_Err_BAD_CALLBACK_PARAM;
    *data = nullptr;
    world_data_calls_++;
    auto f = failures_.find("GetGPUWorldData");
    if (f != failures_.end()) return f->second;
    auto it = worlds_.find(world);
    // Only worlds registered by a live GPUFrame are known. A CUDA frame registers a null buffer,
    // so its worlds answer success with null data.
    if (it == worlds_.end()) return PF_Err_BAD_CALLBACK_PARAM;
    *data = it->second;
    return PF_Err_NONE;
}

Metal::Device* GPUDevice::world_device() {
    std::lock_guard<std::mutex> lock(m_);
    // The foreign_world_buffer fault puts world buffers on a second device object, made separately
    // from the one the effect is given.
    if (!faults_.foreign_world_buffer) return device_;
    if (!foreign_) {
        Metal::AutoreleasePool pool;
        foreign_ = Metal::createSystemDefaultDevice(nullptr);
    }
    return foreign_;
}

void GPUDevice::Register(const PF_EffectWorld* world, Metal::Buffer* buffer) {
    std::lock_guard<std::mutex> lock(m_);
    worlds_[world] = buffer;
}

void GPUDevice::Unregister(const PF_EffectWorld* world) {
    std::lock_guard<std::mutex> lock(m_);
    worlds_.erase(world);
}

// ---------------------------------------------------------------- frames

bool GPUFrame::Attach(PF_EffectWorld* world, std::string* error) {
    // A frame without a device leaves the world on the CPU.
    if (!device_) return true;
    if (!FloatWorld(world)) {
        if (error) *error = "a GPU world needs a float world (16 bytes per pixel)";
        return false;
    }
    Metal::Buffer* buffer = nullptr;
    if (device_->framework() == PF_GPU_Framework_METAL) {
        Metal::AutoreleasePool pool;
        Metal::Device* dev = device_->world_device();
        // Empty worlds still get a buffer, so that every world has one to hand out.
        const size_t n = static_cast<size_t>(world->rowbytes) * static_cast<size_t>(world->height);
        // An empty world gets a buffer of one zeroed pixel.
        std::vector<uint8_t> bytes(n ? n : kGPUPixelBytes, 0);
        if (n) std::memcpy(bytes.data(), world->data, n);
        // Turns the host's float ARGB into the BGRA the device side holds.
        ReverseChannels(bytes.data(), n);
        buffer = dev ? dev->newBufferWithBytes(bytes.data(), bytes.size(), Metal::ResourceStorageModePrivate) : nullptr;
        if (!buffer) {
            if (error) *error = "the GPU device has no memory for a world of " + std::to_string(n) + " bytes";
            return false;
        }
    }
    // A CUDA device has nothing behind it: its worlds carry no memory.
    worlds_.emplace_back(world, buffer);
    // Registered so GetGPUWorldData can hand this buffer to the effect.
    device_->Register(world, buffer);
    return true;
}

bool GPUFrame::ReadBack(PF_EffectWorld* world, std::string* error) {
    if (!device_) return true;
    for (auto& w : worlds_) {
        if (w.first != world) continue;
        // A CUDA world has no buffer, so there is nothing to copy back.
        if (!w.second) return true;
        Metal::AutoreleasePool pool;
        // The effect does not wait for its work: the host does, before it reads.
        if (device_->queue()) device_->queue()->waitUntilIdle();
        const size_t n = static_cast<size_t>(world->rowbytes) * static_cast<size_t>(world->height);
        if (n == 0) return true;
        std::vector<uint8_t> bytes(n);
        Metal::Error* err = nullptr;
        if (!w.second->download(0, bytes.data(), n, &err)) {
            if (error) *error = std::string("cannot read the GPU world back: ") +
                                (err ? err->localizedDescription() : "unknown error");
            return false;
        }
        // Back from BGRA to ARGB before the bytes overwrite the world.
        ReverseChannels(bytes.data(), n);
        std::memcpy(world->data, bytes.data(), n);
        return true;
    }
    // The world was never attached to this frame, or the frame has no worlds.
    if (error) *error = "the world is not a GPU world of this frame";
    return false;
}

GPUFrame::~GPUFrame() {
    if (!device_) return;
    // Reclaims access first, so a hold the effect left is counted before the frame's worlds
    // disappear.
    device_->ReclaimAccess();
    Metal::AutoreleasePool pool;
    for (auto& w : worlds_) {
        // Unregistered before release, so GetGPUWorldData never hands out a freed buffer.
        device_->Unregister(w.first);
        Metal::release(w.second);
    }
}

}  // namespace zthost
