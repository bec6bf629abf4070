// The GPU compute layer on OpenCL 1.2 through the ICD loader.
//
// OpenCL defers deleting a memory object or kernel until the commands that use it have finished,
// so our wrappers may go away while work is still queued; nothing here waits on destruction.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "Metal/Metal.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Metal {

namespace {

// OpenCL handles held by our objects (each retain counts as one), for leak checks.
std::atomic<long> g_liveCL{0};

// Called once after every successful create or retain of an OpenCL handle that an object will
// later give back through releaseCL, so the count tracks handles held, not objects.
void noteCLHandle() {
    g_liveCL.fetch_add(1);
}
// Releases a held handle, nulls it and drops the count by one. A null handle is skipped and not
// counted, so a second call on the same variable, or a call on a handle whose create failed, does
// nothing.
template <class F, class H> void releaseCL(F releaseFn, H& handle) {
    if (handle) {
        releaseFn(handle);
        handle = nullptr;
        g_liveCL.fetch_sub(1);
    }
}

// Maps the OpenCL status codes this layer can meet to their macro names; every other value,
// including the positive execution states of events, falls to the default text.
const char* clStatusName(cl_int s) {
    switch (s) {
    case CL_SUCCESS: return "CL_SUCCESS";
    case CL_DEVICE_NOT_FOUND: return "CL_DEVICE_NOT_FOUND";
    case CL_DEVICE_NOT_AVAILABLE: return "CL_DEVICE_NOT_AVAILABLE";
    case CL_COMPILER_NOT_AVAILABLE: return "CL_COMPILER_NOT_AVAILABLE";
    case CL_MEM_OBJECT_ALLOCATION_FAILURE: return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
    case CL_OUT_OF_RESOURCES: return "CL_OUT_OF_RESOURCES";
    case CL_OUT_OF_HOST_MEMORY: return "CL_OUT_OF_HOST_MEMORY";
    case CL_BUILD_PROGRAM_FAILURE: return "CL_BUILD_PROGRAM_FAILURE";
    case CL_MISALIGNED_SUB_BUFFER_OFFSET: return "CL_MISALIGNED_SUB_BUFFER_OFFSET";
    case CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST: return "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST";
    case CL_INVALID_VALUE: return "CL_INVALID_VALUE";
    case CL_INVALID_PLATFORM: return "CL_INVALID_PLATFORM";
    case CL_INVALID_DEVICE: return "CL_INVALID_DEVICE";
    case CL_INVALID_CONTEXT: return "CL_INVALID_CONTEXT";
    case CL_INVALID_COMMAND_QUEUE: return "CL_INVALID_COMMAND_QUEUE";
    case CL_INVALID_MEM_OBJECT: return "CL_INVALID_MEM_OBJECT";
    case CL_INVALID_BUILD_OPTIONS: return "CL_INVALID_BUILD_OPTIONS";
    case CL_INVALID_PROGRAM_EXECUTABLE: return "CL_INVALID_PROGRAM_EXECUTABLE";
    case CL_INVALID_KERNEL_NAME: return "CL_INVALID_KERNEL_NAME";
    case CL_INVALID_KERNEL: return "CL_INVALID_KERNEL";
    case CL_INVALID_ARG_INDEX: return "CL_INVALID_ARG_INDEX";
    case CL_INVALID_ARG_VALUE: return "CL_INVALID_ARG_VALUE";
    case CL_INVALID_ARG_SIZE: return "CL_INVALID_ARG_SIZE";
    case CL_INVALID_KERNEL_ARGS: return "CL_INVALID_KERNEL_ARGS";
    case CL_INVALID_WORK_DIMENSION: return "CL_INVALID_WORK_DIMENSION";
    case CL_INVALID_WORK_GROUP_SIZE: return "CL_INVALID_WORK_GROUP_SIZE";
    case CL_INVALID_WORK_ITEM_SIZE: return "CL_INVALID_WORK_ITEM_SIZE";
    case CL_INVALID_GLOBAL_OFFSET: return "CL_INVALID_GLOBAL_OFFSET";
    case CL_INVALID_EVENT_WAIT_LIST: return "CL_INVALID_EVENT_WAIT_LIST";
    case CL_INVALID_BUFFER_SIZE: return "CL_INVALID_BUFFER_SIZE";
    case CL_INVALID_GLOBAL_WORK_SIZE: return "CL_INVALID_GLOBAL_WORK_SIZE";
    case -1001: return "CL_PLATFORM_NOT_FOUND_KHR";
    default: return "unknown OpenCL status";
    }
}

// Example: CL_INVALID_VALUE becomes "CL_INVALID_VALUE (-30)", so messages keep the raw number even
// for codes the table does not name.
std::string clStatusText(cl_int s) {
    return std::string(clStatusName(s)) + " (" + std::to_string(s) + ")";
}

// Fills the out pointer only when the caller gave one. The Error is autoreleased into the
// innermost pool of this thread, so a caller that keeps it past that pool must retain it; with no
// pool in place it is never released.
void setError(Error** out, long code, std::string description) {
    if (out) *out = Metal::autorelease(Error::create(code, std::move(description)));
}

// Checks offset plus length against total without forming the sum, which could wrap. Offset is
// tested first so total minus offset never underflows. Example: offset 8, length 4, total 10 gives
// 4 <= 2, false; offset 10, length 0, total 10 is inside.
bool rangeInside(size_t offset, size_t length, size_t total) {
    return offset <= total && length <= total - offset;
}

// The first call asks only for the size and the second fills a string of that size; any failure or
// zero size gives an empty string, which callers then use as the name unchanged.
std::string deviceString(cl_device_id id, cl_device_info what) {
    size_t n = 0;
    if (clGetDeviceInfo(id, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return std::string();
    std::string s(n, '\0');
    // The reported size counts the terminating NUL, which would otherwise stay inside the
    // std::string, so trailing NULs are stripped after the fill.
    if (clGetDeviceInfo(id, what, n, &s[0], nullptr) != CL_SUCCESS) return std::string();
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

class DeviceCL;
class LibraryCL;
class PipelineCL;
class BufferCL;
class QueueCL;
class CommandBufferCL;

// Owns the context and the transfer queue made by createSystemDefaultDevice; every library, buffer
// and queue made from it retains it, so it outlives all of them.
class DeviceCL final : public Device {
public:
    // Takes over the context and transfer queue handles, both already counted by
    // createSystemDefaultDevice.
    DeviceCL(cl_device_id id, cl_context context, cl_command_queue transfer, std::string name,
             bool correctDivide, size_t baseAlign)
        : m_id(id), m_context(context), m_transfer(transfer), m_name(std::move(name)),
          m_correctDivide(correctDivide), m_baseAlign(baseAlign) {}
    // The transfer queue is released before the context it was created on.
    ~DeviceCL() override {
        releaseCL(clReleaseCommandQueue, m_transfer);
        releaseCL(clReleaseContext, m_context);
    }

    const char* name() const override { return m_name.c_str(); }
    CommandQueue* newCommandQueue() override;
    Library* newLibraryWithSource(const void* bytes, size_t size, Error** error) override;
    ComputePipelineState* newComputePipelineStateWithFunction(Function* function, Error** error) override;
    Buffer* newBufferWithBytes(const void* bytes, size_t length, ResourceOptions options) override;
    Buffer* newBufferWithLength(size_t length, ResourceOptions options) override;

    cl_device_id id() const { return m_id; }
    cl_context context() const { return m_context; }
    cl_command_queue transferQueue() const { return m_transfer; }
    size_t baseAlign() const { return m_baseAlign; }

private:
    // Shared by both buffer factories; returns nullptr for zero length or any OpenCL failure,
    // without setting an Error.
    Buffer* makeBuffer(const void* bytes, size_t length, ResourceOptions options);

    cl_device_id m_id;
    cl_context m_context;
    cl_command_queue m_transfer; // blocking uploads and downloads
    std::string m_name;
    // Set when the device reports correctly rounded single-precision divide and sqrt; it adds the
    // matching build option in newLibraryWithSource.
    bool m_correctDivide;
    // Base address alignment in bytes, at least 1. setBuffer requires every offset to be a
    // multiple of it, because nonzero offsets become sub-buffers in enqueue.
    size_t m_baseAlign;
};

class LibraryCL final : public Library {
public:
    // Retains the device for its whole life and takes over the program handle, which was counted
    // when it was created.
    LibraryCL(DeviceCL* device, cl_program program) : m_device(Metal::retain(device)), m_program(program) {}
    ~LibraryCL() override {
        releaseCL(clReleaseProgram, m_program);
        m_device->release();
    }
    Function* newFunctionWithName(const char* name) override;
    Device* device() const override { return m_device; }
    DeviceCL* deviceCL() const { return m_device; }
    cl_program program() const { return m_program; }

private:
    DeviceCL* m_device;
    cl_program m_program;
};

class FunctionCL final : public Function {
public:
    // A function is only a kernel name checked against the library; it keeps the library, and
    // through it the program and device, alive until a pipeline is made from it.
    FunctionCL(LibraryCL* library, std::string name) : m_library(Metal::retain(library)), m_name(std::move(name)) {}
    ~FunctionCL() override { m_library->release(); }
    const char* name() const override { return m_name.c_str(); }
    Device* device() const override { return m_library->device(); }
    LibraryCL* library() const { return m_library; }

private:
    LibraryCL* m_library;
    std::string m_name;
};

class PipelineCL final : public ComputePipelineState {
public:
    // Takes over the counted kernel and retains the library. width and maxThreads come from the
    // kernel's work-group queries, and numArgs fixes how many buffer bindings each dispatch must
    // supply.
    PipelineCL(LibraryCL* library, cl_kernel kernel, size_t width, size_t maxThreads, cl_uint numArgs)
        : m_library(Metal::retain(library)), m_kernel(kernel), m_width(width), m_max(maxThreads), m_numArgs(numArgs) {}
    ~PipelineCL() override {
        releaseCL(clReleaseKernel, m_kernel);
        m_library->release();
    }
    size_t threadExecutionWidth() const override { return m_width; }
    size_t maxTotalThreadsPerThreadgroup() const override { return m_max; }
    Device* device() const override { return m_library->device(); }
    DeviceCL* deviceCL() const { return m_library->deviceCL(); }
    cl_kernel kernel() const { return m_kernel; }
    cl_uint numArgs() const { return m_numArgs; }
    // Kernel arguments are state of the shared kernel object: setting them and enqueuing must
    // not interleave between threads.
    std::mutex& argumentLock() { return m_argLock; }

private:
    LibraryCL* m_library;
    cl_kernel m_kernel;
    size_t m_width;
    size_t m_max;
    cl_uint m_numArgs;
    std::mutex m_argLock;
};

class BufferCL final : public Buffer {
public:
    // Non-private buffers keep a host mirror of length bytes, filled from bytes or with zeros;
    // either way it matches the device contents at creation, since makeBuffer copies the same
    // bytes or zero-fills the device memory. Private buffers keep no mirror.
    BufferCL(DeviceCL* device, cl_mem mem, size_t length, ResourceOptions options, const void* bytes)
        : m_device(Metal::retain(device)), m_mem(mem), m_length(length), m_options(options) {
        if (!isPrivate()) {
            if (bytes)
                m_host.assign(static_cast<const unsigned char*>(bytes),
                              static_cast<const unsigned char*>(bytes) + length);
            else
                m_host.assign(length, 0);
        }
    }
    ~BufferCL() override {
        releaseCL(clReleaseEvent, m_lastUse);
        releaseCL(clReleaseMemObject, m_mem);
        m_device->release();
    }

    size_t length() const override { return m_length; }
    ResourceOptions resourceOptions() const override { return m_options; }
    // Writes into the returned mirror reach the device only when didModifyRange is called, and
    // download does not refresh the mirror.
    void* contents() override { return isPrivate() ? nullptr : m_host.data(); }
    // Pushes the given slice of the host mirror to the same offset on the device, with the same
    // range checks and waiting as upload.
    bool didModifyRange(size_t offset, size_t length, Error** error) override {
        if (isPrivate()) {
            setError(error, ErrorInvalidUsage, "A private buffer has no host copy");
            return false;
        }
        if (!rangeInside(offset, length, m_length)) {
            setError(error, ErrorInvalidUsage, "The modified range lies outside the buffer");
            return false;
        }
        return upload(offset, m_host.data() + offset, length, error);
    }
    // Both directions share transfer; the const_cast only fits that shared signature, and the
    // write path only reads from bytes.
    bool upload(size_t offset, const void* bytes, size_t length, Error** error) override {
        return transfer(true, offset, const_cast<void*>(bytes), length, error);
    }
    bool download(size_t offset, void* bytes, size_t length, Error** error) override {
        return transfer(false, offset, bytes, length, error);
    }
    Device* device() const override { return m_device; }

    DeviceCL* deviceCL() const { return m_device; }
    cl_mem mem() const { return m_mem; }
    // The last committed command using this buffer; reads and writes from the host wait for it.
    void setLastUse(cl_event ev) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The previous event is let go first, so a buffer holds at most one counted event. If
        // retaining the new one fails, the buffer is left with none and host transfers no longer
        // wait.
        releaseCL(clReleaseEvent, m_lastUse);
        if (ev && clRetainEvent(ev) == CL_SUCCESS) {
            m_lastUse = ev;
            noteCLHandle();
        }
    }
    // Returns a retained event (counted) or nullptr.
    cl_event lastUse() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The caller receives its own counted reference and must give it back with releaseCL, as
        // transfer and enqueue do.
        if (m_lastUse && clRetainEvent(m_lastUse) == CL_SUCCESS) {
            noteCLHandle();
            return m_lastUse;
        }
        return nullptr;
    }

private:
    // Compares the masked storage-mode bits of the options with ResourceStorageModePrivate; every
    // other mode keeps a host mirror.
    bool isPrivate() const { return (m_options & 0xF0u) == ResourceStorageModePrivate; }
    // Checks run in order: the range first, so even a zero length at an offset past the end fails;
    // then a zero length succeeds with no OpenCL call and needs no host pointer.
    bool transfer(bool toDevice, size_t offset, void* bytes, size_t length, Error** error) {
        if (!rangeInside(offset, length, m_length)) {
            setError(error, ErrorInvalidUsage,
                     "The range " + std::to_string(offset) + "+" + std::to_string(length) +
                         " lies outside the buffer of " + std::to_string(m_length) + " bytes");
            return false;
        }
        if (length == 0) return true;
        if (!bytes) {
            setError(error, ErrorInvalidUsage, "No host memory was given");
            return false;
        }
        // Dispatches run on a CommandQueue's own OpenCL queue while transfers use the device's
        // transfer queue, so the copy waits on the buffer's last dispatch event. The copy is
        // blocking, so on return the host memory is filled or may be reused.
        cl_event wait = lastUse();
        cl_int st = toDevice ? clEnqueueWriteBuffer(m_device->transferQueue(), m_mem, CL_TRUE, offset, length,
                                                    bytes, wait ? 1 : 0, wait ? &wait : nullptr, nullptr)
                             : clEnqueueReadBuffer(m_device->transferQueue(), m_mem, CL_TRUE, offset, length,
                                                   bytes, wait ? 1 : 0, wait ? &wait : nullptr, nullptr);
        // The counted wait reference from lastUse is given back whether or not the copy worked.
        releaseCL(clReleaseEvent, wait);
        if (st != CL_SUCCESS) {
            setError(error, ErrorExecution,
                     std::string(toDevice ? "Upload" : "Download") + " failed: " + clStatusText(st));
            return false;
        }
        return true;
    }

    DeviceCL* m_device;
    cl_mem m_mem;
    size_t m_length;
    ResourceOptions m_options;
    std::vector<unsigned char> m_host;
    std::mutex m_mutex;
    cl_event m_lastUse = nullptr;
};

class QueueCL final : public CommandQueue {
public:
    // Takes over the counted queue handle and retains the device.
    QueueCL(DeviceCL* device, cl_command_queue queue) : m_device(Metal::retain(device)), m_queue(queue) {}
    ~QueueCL() override {
        releaseCL(clReleaseCommandQueue, m_queue);
        m_device->release();
    }
    CommandBuffer* commandBuffer() override;
    // Blocks until every command enqueued on this queue has finished; the status clFinish returns
    // is not checked.
    void waitUntilIdle() override { clFinish(m_queue); }
    Device* device() const override { return m_device; }
    DeviceCL* deviceCL() const { return m_device; }
    cl_command_queue queue() const { return m_queue; }

private:
    DeviceCL* m_device;
    cl_command_queue m_queue;
};

// One setBuffer slot: the buffer, retained by whoever holds the Binding, and a byte offset already
// checked against the buffer length and the device alignment.
struct Binding {
    BufferCL* buffer = nullptr;
    size_t offset = 0;
};

// One recorded dispatch; holds references to what it uses until the command buffer goes.
struct DispatchRecord {
    PipelineCL* pipeline = nullptr;
    std::vector<Binding> bindings; // one per kernel argument
    size_t global[3] = {0, 0, 0};
    size_t local[3] = {0, 0, 0};
};

// Records dispatches while open and hands them to OpenCL only in commit. The recursive mutex lets
// fail be called from enqueue and refreshStatus while commit, status or error already hold the
// lock.
class CommandBufferCL final : public CommandBuffer {
public:
    explicit CommandBufferCL(QueueCL* queue) : m_queue(Metal::retain(queue)) {}
    // Gives back everything the records and enqueue took: pipeline and buffer references, one
    // counted event per enqueued dispatch, and the sub-buffers made for nonzero offsets.
    ~CommandBufferCL() override {
        for (DispatchRecord& d : m_dispatches) {
            d.pipeline->release();
            for (Binding& b : d.bindings) Metal::release(b.buffer);
        }
        for (cl_event& ev : m_events) releaseCL(clReleaseEvent, ev);
        for (cl_mem& m : m_subBuffers) releaseCL(clReleaseMemObject, m);
        Metal::release(m_error);
        m_queue->release();
    }

    ComputeCommandEncoder* computeCommandEncoder() override;
    void commit() override;
    void waitUntilCompleted() override;
    CommandBufferStatus status() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        refreshStatus();
        return m_status;
    }
    Error* error() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        refreshStatus();
        return m_error;
    }

    DeviceCL* deviceCL() const { return m_queue->deviceCL(); }
    // Keeps the first error; a command buffer with an error runs nothing.
    void fail(long code, std::string description) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Later failures are dropped, so error() reports the first cause.
        if (!m_error) m_error = Error::create(code, std::move(description));
    }
    void encoderEnded() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_encoderOpen = false;
    }
    // Takes over the references held by the record.
    void record(DispatchRecord&& d) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_dispatches.push_back(std::move(d));
    }

private:
    bool enqueue(DispatchRecord& d);
    void refreshStatus();

    QueueCL* m_queue;
    std::recursive_mutex m_mutex;
    // Kept in record order; commit enqueues them in this same order.
    std::vector<DispatchRecord> m_dispatches;
    // One counted event per dispatch that was enqueued; refreshStatus and waitUntilCompleted read
    // the device state from these.
    std::vector<cl_event> m_events;
    std::vector<cl_mem> m_subBuffers;
    // Allows one encoder at a time: set by computeCommandEncoder and cleared by encoderEnded.
    bool m_encoderOpen = false;
    CommandBufferStatus m_status = CommandBufferStatus::NotEnqueued;
    Error* m_error = nullptr;
};

// Collects a pipeline and buffer bindings and turns each valid dispatch into a DispatchRecord on
// the command buffer. Misuse is neither thrown nor returned: it is recorded with fail, so the
// whole command buffer ends in Error on commit.
class EncoderCL final : public ComputeCommandEncoder {
public:
    explicit EncoderCL(CommandBufferCL* cb) : m_cb(Metal::retain(cb)) {}
    // An encoder dropped without endEncoding fails the command buffer but still closes it, so the
    // first error reported is the missing endEncoding rather than the open encoder.
    ~EncoderCL() override {
        if (!m_ended) {
            m_cb->fail(ErrorInvalidUsage, "A compute encoder was released without endEncoding");
            m_cb->encoderEnded();
        }
        Metal::release(m_pipeline);
        for (Binding& b : m_bindings) Metal::release(b.buffer);
        m_cb->release();
    }

    // A null pipeline clears the current one. A pipeline of another kind or from another device
    // records a failure and leaves the current one in place.
    void setComputePipelineState(ComputePipelineState* pipeline) override {
        if (!usable("setComputePipelineState")) return;
        PipelineCL* p = nullptr;
        if (pipeline) {
            p = dynamic_cast<PipelineCL*>(pipeline);
            if (!p || p->deviceCL() != m_cb->deviceCL()) {
                m_cb->fail(ErrorInvalidUsage, "The compute pipeline was made on another device");
                return;
            }
        }
        Metal::release(m_pipeline);
        m_pipeline = Metal::retain(p);
    }

    // Valid indexes are 0 through 30. A null buffer clears the slot. Offsets must lie inside the
    // buffer and be multiples of the device's base alignment; with a 128-byte alignment, offset
    // 256 is accepted and 200 fails.
    void setBuffer(Buffer* buffer, size_t offset, size_t index) override {
        if (!usable("setBuffer")) return;
        if (index >= kMaxBufferIndex) {
            m_cb->fail(ErrorInvalidUsage, "Buffer index " + std::to_string(index) + " is out of range");
            return;
        }
        BufferCL* b = nullptr;
        if (buffer) {
            b = dynamic_cast<BufferCL*>(buffer);
            if (!b || b->deviceCL() != m_cb->deviceCL()) {
                m_cb->fail(ErrorInvalidUsage, "The buffer at index " + std::to_string(index) +
                                                  " was made on another device");
                return;
            }
            if (offset >= b->length()) {
                m_cb->fail(ErrorInvalidUsage, "Offset " + std::to_string(offset) + " lies outside the buffer at index " +
                                                  std::to_string(index));
                return;
            }
            const size_t align = b->deviceCL()->baseAlign();
            if (offset % align != 0) {
                m_cb->fail(ErrorInvalidUsage, "Offset " + std::to_string(offset) + " of the buffer at index " +
                                                  std::to_string(index) + " is not a multiple of " +
                                                  std::to_string(align) + " bytes");
                return;
            }
        }
        // The binding list grows to cover the index; slots skipped over hold no buffer and fail a
        // later dispatch if the kernel uses them.
        if (m_bindings.size() <= index) m_bindings.resize(index + 1);
        Metal::release(m_bindings[index].buffer);
        m_bindings[index].buffer = Metal::retain(b);
        m_bindings[index].offset = offset;
    }

    // Builds one record from the current state, so later setBuffer or setComputePipelineState
    // calls do not change dispatches already recorded.
    void dispatchThreadgroups(Size groups, Size threads) override {
        if (!usable("dispatchThreadgroups")) return;
        if (!m_pipeline) {
            m_cb->fail(ErrorInvalidUsage, "Dispatch without a compute pipeline");
            return;
        }
        const size_t g[3] = {groups.width, groups.height, groups.depth};
        const size_t t[3] = {threads.width, threads.height, threads.depth};
        // Threads per group are multiplied with an overflow check before each step, and a zero in
        // any dimension fails. Example: 64 x 4 x 1 gives 256, which must not exceed the pipeline's
        // maximum.
        size_t total = 1;
        for (int i = 0; i < 3; ++i) {
            if (t[i] == 0 || total > std::numeric_limits<size_t>::max() / t[i]) {
                m_cb->fail(ErrorInvalidUsage, "Invalid threads per thread group");
                return;
            }
            total *= t[i];
        }
        if (total > m_pipeline->maxTotalThreadsPerThreadgroup()) {
            m_cb->fail(ErrorInvalidUsage, std::to_string(total) + " threads per thread group exceed the pipeline's " +
                                              std::to_string(m_pipeline->maxTotalThreadsPerThreadgroup()));
            return;
        }
        // Checked after the thread count, so a bad group size still fails even for an empty grid.
        if (g[0] == 0 || g[1] == 0 || g[2] == 0) return; // an empty grid runs nothing
        DispatchRecord d;
        // The OpenCL global size is the total thread count, not the group count: 4 x 1 x 1 groups
        // of 64 x 1 x 1 threads give global 256,1,1 and local 64,1,1. Each product is
        // overflow-checked first.
        for (int i = 0; i < 3; ++i) {
            if (g[i] > std::numeric_limits<size_t>::max() / t[i]) {
                m_cb->fail(ErrorInvalidUsage, "The dispatch grid is too large");
                return;
            }
            d.global[i] = g[i] * t[i];
            d.local[i] = t[i];
        }
        // Every kernel argument from 0 to numArgs minus 1 must have a buffer; bindings beyond
        // numArgs are ignored. The check runs before any reference is taken, so a failure leaves
        // nothing retained.
        const cl_uint n = m_pipeline->numArgs();
        for (cl_uint i = 0; i < n; ++i) {
            if (i >= m_bindings.size() || !m_bindings[i].buffer) {
                m_cb->fail(ErrorInvalidUsage, "Kernel argument " + std::to_string(i) + " has no buffer");
                return;
            }
        }
        // The record gets its own references, released by the command buffer's destructor.
        d.pipeline = Metal::retain(m_pipeline);
        for (cl_uint i = 0; i < n; ++i) d.bindings.push_back({Metal::retain(m_bindings[i].buffer), m_bindings[i].offset});
        m_cb->record(std::move(d));
    }

    void endEncoding() override {
        // Repeated calls do nothing and record no error.
        if (m_ended) return;
        m_ended = true;
        m_cb->encoderEnded();
    }

private:
    static constexpr size_t kMaxBufferIndex = 31;

    // Every setter and dispatch after endEncoding is refused and fails the command buffer.
    bool usable(const char* what) {
        if (!m_ended) return true;
        m_cb->fail(ErrorInvalidUsage, std::string(what) + " after endEncoding");
        return false;
    }

    CommandBufferCL* m_cb;
    PipelineCL* m_pipeline = nullptr;
    std::vector<Binding> m_bindings;
    bool m_ended = false;
};

// --- Device ---------------------------------------------------------------------------------

CommandQueue* DeviceCL::newCommandQueue() {
    // Failure returns nullptr without an Error; properties 0 gives an in-order queue without
    // profiling.
    cl_int st = CL_SUCCESS;
    cl_command_queue q = clCreateCommandQueue(m_context, m_id, 0, &st);
    if (!q) return nullptr;
    noteCLHandle();
    return new QueueCL(this, q);
}

Library* DeviceCL::newLibraryWithSource(const void* bytes, size_t size, Error** error) {
    if (!bytes || size == 0) {
        setError(error, ErrorLibraryBuild, "The library source is empty");
        return nullptr;
    }
    const char* src = static_cast<const char*>(bytes);
    cl_int st = CL_SUCCESS;
    // The source is passed with an explicit length, so it need not be NUL-terminated.
    cl_program program = clCreateProgramWithSource(m_context, 1, &src, &size, &st);
    if (!program) {
        setError(error, ErrorLibraryBuild, "Could not create the program: " + clStatusText(st));
        return nullptr;
    }
    noteCLHandle();
    // Results must match the CPU kernels bit for bit: no relaxed math, and division correctly
    // rounded where the device can.
    std::string options = "-cl-std=CL1.2";
    if (m_correctDivide) options += " -cl-fp32-correctly-rounded-divide-sqrt";
    st = clBuildProgram(program, 1, &m_id, options.c_str(), nullptr, nullptr);
    // On build failure the log for this device is fetched with the same size-then-fill calls as
    // deviceString, trimmed of trailing NULs, newlines and spaces, cut to 8192 characters plus
    // "...", and the program is released before the error is set.
    if (st != CL_SUCCESS) {
        std::string log;
        size_t n = 0;
        if (clGetProgramBuildInfo(program, m_id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n) == CL_SUCCESS && n > 0) {
            log.resize(n);
            if (clGetProgramBuildInfo(program, m_id, CL_PROGRAM_BUILD_LOG, n, &log[0], nullptr) != CL_SUCCESS)
                log.clear();
        }
        while (!log.empty() && (log.back() == '\0' || log.back() == '\n' || log.back() == ' ')) log.pop_back();
        constexpr size_t kMaxLog = 8192;
        if (log.size() > kMaxLog) log = log.substr(0, kMaxLog) + "...";
        releaseCL(clReleaseProgram, program);
        setError(error, ErrorLibraryBuild,
                 "The library failed to build: " + clStatusText(st) + (log.empty() ? "" : "\n" + log));
        return nullptr;
    }
    return new LibraryCL(this, program);
}

// Each call makes a fresh kernel from the function's library program, so two pipelines made from
// one function never share kernel argument state.
ComputePipelineState* DeviceCL::newComputePipelineStateWithFunction(Function* function, Error** error) {
    if (!function) {
        setError(error, ErrorPipeline, "No function was given");
        return nullptr;
    }
    FunctionCL* fn = dynamic_cast<FunctionCL*>(function);
    if (!fn || fn->library()->deviceCL() != this) {
        setError(error, ErrorPipeline, "The function was made on another device");
        return nullptr;
    }
    cl_int st = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(fn->library()->program(), fn->name(), &st);
    if (!kernel) {
        setError(error, ErrorPipeline, std::string("Could not make a pipeline for ") + fn->name() + ": " +
                                           clStatusText(st));
        return nullptr;
    }
    noteCLHandle();
    size_t width = 0, maxThreads = 0;
    cl_uint numArgs = 0;
    st = clGetKernelWorkGroupInfo(kernel, m_id, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof width, &width,
                                  nullptr);
    if (st == CL_SUCCESS)
        st = clGetKernelWorkGroupInfo(kernel, m_id, CL_KERNEL_WORK_GROUP_SIZE, sizeof maxThreads, &maxThreads,
                                      nullptr);
    if (st == CL_SUCCESS) st = clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof numArgs, &numArgs, nullptr);
    // A zero maximum counts as a failure even when every query succeeded, in which case the
    // message shows CL_SUCCESS.
    if (st != CL_SUCCESS || maxThreads == 0) {
        releaseCL(clReleaseKernel, kernel);
        setError(error, ErrorPipeline, std::string("Could not query the pipeline for ") + fn->name() + ": " +
                                           clStatusText(st));
        return nullptr;
    }
    // A zero preferred multiple is reported as 1, so threadExecutionWidth is never zero.
    if (width == 0) width = 1;
    return new PipelineCL(fn->library(), kernel, width, maxThreads, numArgs);
}

// Zero length returns nullptr, since OpenCL does not create zero-sized buffers.
Buffer* DeviceCL::makeBuffer(const void* bytes, size_t length, ResourceOptions options) {
    if (length == 0) return nullptr;
    cl_int st = CL_SUCCESS;
    // With bytes the device copies them at creation; without, the buffer is zero-filled below.
    const cl_mem_flags flags = CL_MEM_READ_WRITE | (bytes ? CL_MEM_COPY_HOST_PTR : 0);
    cl_mem mem = clCreateBuffer(m_context, flags, length, const_cast<void*>(bytes), &st);
    if (!mem) return nullptr;
    noteCLHandle();
    if (!bytes) {
        // Fresh buffers start zeroed, so nothing ever reads uninitialised device memory.
        const cl_uchar zero = 0;
        cl_event done = nullptr;
        // A one-byte zero pattern fills the whole length on the transfer queue, and the wait makes
        // the fill finish before the buffer is handed out. If either step fails the memory object
        // is released and nullptr returned.
        st = clEnqueueFillBuffer(m_transfer, mem, &zero, 1, 0, length, 0, nullptr, &done);
        if (st == CL_SUCCESS) {
            st = clWaitForEvents(1, &done);
            clReleaseEvent(done);
        }
        if (st != CL_SUCCESS) {
            releaseCL(clReleaseMemObject, mem);
            return nullptr;
        }
    }
    return new BufferCL(this, mem, length, options, bytes);
}

Buffer* DeviceCL::newBufferWithBytes(const void* bytes, size_t length, ResourceOptions options) {
    // A null source is refused rather than giving a zeroed buffer; newBufferWithLength gives that.
    if (!bytes) return nullptr;
    return makeBuffer(bytes, length, options);
}

Buffer* DeviceCL::newBufferWithLength(size_t length, ResourceOptions options) {
    return makeBuffer(nullptr, length, options);
}

// --- Library --------------------------------------------------------------------------------

Function* LibraryCL::newFunctionWithName(const char* name) {
    // The name is checked by creating and at once releasing a kernel; that handle is not counted
    // because it never outlives this call.
    if (!name || !*name) return nullptr;
    cl_int st = CL_SUCCESS;
    cl_kernel probe = clCreateKernel(m_program, name, &st);
    if (!probe) return nullptr;
    clReleaseKernel(probe);
    return new FunctionCL(this, name);
}

// --- Queue and command buffer ----------------------------------------------------------------

CommandBuffer* QueueCL::commandBuffer() {
    // The command buffer is autoreleased, so a caller keeping it beyond the current pool must
    // retain it.
    return Metal::autorelease(new CommandBufferCL(this));
}

ComputeCommandEncoder* CommandBufferCL::computeCommandEncoder() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Returns nullptr once committed or while another encoder is open.
    if (m_status != CommandBufferStatus::NotEnqueued || m_encoderOpen) return nullptr;
    m_encoderOpen = true;
    return Metal::autorelease(new EncoderCL(this));
}

// Turns one record into OpenCL calls: resolves each binding to a cl_mem, gathers events to wait
// on, sets the kernel arguments and enqueues. Any failure calls fail and returns false.
bool CommandBufferCL::enqueue(DispatchRecord& d) {
    const cl_uint n = d.pipeline->numArgs();
    std::vector<cl_mem> args(n);
    std::vector<cl_event> waits;
    auto dropWaits = [&waits] {
        for (cl_event& w : waits) releaseCL(clReleaseEvent, w);
    };
    for (cl_uint i = 0; i < n; ++i) {
        BufferCL* b = d.bindings[i].buffer;
        args[i] = b->mem();
        if (d.bindings[i].offset != 0) {
            // A nonzero offset becomes a sub-buffer from the offset to the end of the buffer;
            // offset 256 in a 1024-byte buffer gives a 768-byte region. Sub-buffers are kept until
            // the command buffer is destroyed.
            cl_buffer_region region{d.bindings[i].offset, b->length() - d.bindings[i].offset};
            cl_int st = CL_SUCCESS;
            cl_mem sub = clCreateSubBuffer(b->mem(), CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &region, &st);
            if (!sub) {
                dropWaits();
                fail(ErrorExecution, "Could not bind argument " + std::to_string(i) + " at offset " +
                                         std::to_string(d.bindings[i].offset) + ": " + clStatusText(st));
                return false;
            }
            noteCLHandle();
            m_subBuffers.push_back(sub);
            args[i] = sub;
        }
        // Work on another queue that touches the same buffer must come first.
        cl_event w = b->lastUse();
        // Several bindings can share a buffer or an event; each event is waited on once, and the
        // extra counted reference is given back at once.
        if (w && std::find(waits.begin(), waits.end(), w) == waits.end())
            waits.push_back(w);
        else if (w)
            releaseCL(clReleaseEvent, w);
    }
    cl_event ev = nullptr;
    cl_int st = CL_SUCCESS;
    {
        // The lock covers both setting arguments and enqueuing, since clEnqueueNDRangeKernel takes
        // the argument values current at the moment of the call.
        std::lock_guard<std::mutex> lock(d.pipeline->argumentLock());
        for (cl_uint i = 0; i < n && st == CL_SUCCESS; ++i)
            st = clSetKernelArg(d.pipeline->kernel(), i, sizeof(cl_mem), &args[i]);
        if (st == CL_SUCCESS)
            st = clEnqueueNDRangeKernel(m_queue->queue(), d.pipeline->kernel(), 3, nullptr, d.global, d.local,
                                        static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(),
                                        &ev);
    }
    // The wait events are given back whether or not the enqueue worked.
    dropWaits();
    if (st != CL_SUCCESS) {
        fail(ErrorExecution, "The device refused the dispatch: " + clStatusText(st));
        return false;
    }
    noteCLHandle();
    m_events.push_back(ev);
    // Host transfers and later dispatches on other queues now wait on this dispatch; setLastUse
    // takes its own reference while m_events keeps this one.
    for (Binding& b : d.bindings) b.buffer->setLastUse(ev);
    return true;
}

// Runs at most once; later calls return at once. An open encoder or any earlier error ends in
// Error status with nothing enqueued.
void CommandBufferCL::commit() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_status != CommandBufferStatus::NotEnqueued) return;
    if (m_encoderOpen) fail(ErrorInvalidUsage, "Commit while a compute encoder is still open");
    if (m_error) {
        m_status = CommandBufferStatus::Error;
        return;
    }
    bool ok = true;
    for (DispatchRecord& d : m_dispatches) {
        // Stops at the first failed dispatch; those already enqueued still run.
        if (!(ok = enqueue(d))) break;
    }
    // Flushed in every case, so dispatches already enqueued are submitted to the device.
    clFlush(m_queue->queue());
    m_status = ok ? CommandBufferStatus::Committed : CommandBufferStatus::Error;
}

// Only a committed buffer is checked. A failed status query counts as that negative code. Any
// negative status ends in Error with that code; all events CL_COMPLETE ends in Completed. With no
// events, as when nothing was dispatched, it completes on the first check.
void CommandBufferCL::refreshStatus() {
    if (m_status != CommandBufferStatus::Committed) return;
    bool all = true;
    for (cl_event ev : m_events) {
        cl_int s = CL_COMPLETE;
        cl_int st = clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof s, &s, nullptr);
        if (st != CL_SUCCESS) s = st;
        if (s < 0) {
            fail(ErrorExecution, "The command buffer failed on the device: " + clStatusText(s));
            m_status = CommandBufferStatus::Error;
            return;
        }
        if (s != CL_COMPLETE) all = false;
    }
    if (all) m_status = CommandBufferStatus::Completed;
}

// The events are copied under the lock and waited on without it, so status and error calls from
// other threads are not blocked during the wait.
void CommandBufferCL::waitUntilCompleted() {
    std::vector<cl_event> events;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_status == CommandBufferStatus::NotEnqueued) return;
        events = m_events;
    }
    // Waits even after an enqueue error, for the dispatches that did go out. The failure, if any,
    // is read back from the events.
    if (!events.empty()) clWaitForEvents(static_cast<cl_uint>(events.size()), events.data());
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    refreshStatus();
}

} // namespace

// --- Entry point ----------------------------------------------------------------------------

long liveOpenCLObjectCount() {
    // Counts handles created or retained and not yet given back through releaseCL, including
    // events held by buffers and command buffers.
    return g_liveCL.load();
}

// Picks one device, opens a context and a transfer queue on it, and reads the float and alignment
// settings DeviceCL needs. On each failure it sets an ErrorNoDevice error, releases what it
// already made and returns nullptr.
Device* createSystemDefaultDevice(Error** error) {
    cl_uint count = 0;
    cl_int st = clGetPlatformIDs(0, nullptr, &count);
    // When the call succeeds but finds no platform, the message uses the status -1001 that
    // clStatusName names.
    if (st != CL_SUCCESS || count == 0) {
        setError(error, ErrorNoDevice,
                 "No OpenCL platform is available (" + clStatusText(st == CL_SUCCESS ? -1001 : st) + ")");
        return nullptr;
    }
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) {
        setError(error, ErrorNoDevice, "No OpenCL platform is available");
        return nullptr;
    }
    // A GPU when there is one, otherwise any device that can compile kernels.
    cl_device_id chosen = nullptr;
    cl_platform_id chosenPlatform = nullptr;
    // Two passes: the first looks only at GPUs on every platform, the second at every device type,
    // so a GPU on a later platform wins over a CPU on the first. Within a pass the first available
    // device with a compiler is taken.
    for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_ALL)}) {
        for (cl_platform_id p : platforms) {
            cl_uint n = 0;
            if (clGetDeviceIDs(p, type, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
            std::vector<cl_device_id> ids(n);
            if (clGetDeviceIDs(p, type, n, ids.data(), nullptr) != CL_SUCCESS) continue;
            for (cl_device_id id : ids) {
                cl_bool compiler = CL_FALSE, available = CL_FALSE;
                // If a query fails its flag stays CL_FALSE and the device is skipped.
                clGetDeviceInfo(id, CL_DEVICE_COMPILER_AVAILABLE, sizeof compiler, &compiler, nullptr);
                clGetDeviceInfo(id, CL_DEVICE_AVAILABLE, sizeof available, &available, nullptr);
                if (compiler && available) {
                    chosen = id;
                    chosenPlatform = p;
                    break;
                }
            }
            if (chosen) break;
        }
        if (chosen) break;
    }
    if (!chosen) {
        setError(error, ErrorNoDevice, "No OpenCL device with a compiler is available");
        return nullptr;
    }
    const std::string name = deviceString(chosen, CL_DEVICE_NAME);
    // The property list names the chosen platform and ends with a zero.
    const cl_context_properties props[] = {CL_CONTEXT_PLATFORM,
                                           reinterpret_cast<cl_context_properties>(chosenPlatform), 0};
    cl_context context = clCreateContext(props, 1, &chosen, nullptr, nullptr, &st);
    if (!context) {
        setError(error, ErrorNoDevice, "Could not open the OpenCL device " + name + ": " + clStatusText(st));
        return nullptr;
    }
    noteCLHandle();
    cl_command_queue transfer = clCreateCommandQueue(context, chosen, 0, &st);
    if (!transfer) {
        releaseCL(clReleaseContext, context);
        setError(error, ErrorNoDevice, "Could not make a queue on the OpenCL device " + name + ": " + clStatusText(st));
        return nullptr;
    }
    noteCLHandle();
    cl_device_fp_config fp = 0;
    // If the query fails fp stays 0, and libraries build without the correctly rounded division
    // option.
    clGetDeviceInfo(chosen, CL_DEVICE_SINGLE_FP_CONFIG, sizeof fp, &fp, nullptr);
    cl_uint alignBits = 0;
    clGetDeviceInfo(chosen, CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof alignBits, &alignBits, nullptr);
    // The alignment is reported in bits; 1024 bits gives 128 bytes. A failed query or a value
    // under 8 gives 1, so setBuffer's modulo never divides by zero.
    const size_t align = std::max<size_t>(1, alignBits / 8);
    return new DeviceCL(chosen, context, transfer, name, (fp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) != 0, align);
}

} // namespace Metal
