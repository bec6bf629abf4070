// GPU compute objects shaped like the ones the GPU render path drives, implemented on OpenCL 1.2.
//
// Ownership follows the reference-counting rules of the framework this stands in for:
// - functions named create... or new... return an object the caller owns (release it);
// - commandBuffer() and computeCommandEncoder() return autoreleased objects, owned by the
//   innermost AutoreleasePool of the calling thread;
// - Error objects handed back through an Error** out-parameter are autoreleased as well.
// Objects keep what they were made from alive (a buffer its device, a pipeline its library, a
// command buffer what it encoded), so they may be released in any order.
//
// A library is made from OpenCL C source bytes; a compute pipeline wraps one kernel of it.
// Dispatching N thread groups of w threads runs exactly N*w work items per dimension, so a
// kernel must test its own bounds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Metal {

class Device;
class CommandQueue;
class CommandBuffer;
class ComputeCommandEncoder;
class Library;
class Function;
class ComputePipelineState;
class Buffer;
class Error;

// Reference-counted base of every object of the layer.
class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void retain();
    // Destroys the object when the last reference goes.
    void release();
    // Hands one reference to the innermost AutoreleasePool of this thread. Without a pool the
    // reference is leaked (and reported once on standard error), as the framework does.
    void autorelease();
    long retainCount() const;

protected:
    Object();
    virtual ~Object();

private:
    std::atomic<long> m_refs{1};
};

// Typed helpers, all safe on nullptr.
template <class T> T* retain(T* o) {
    if (o) o->retain();
    return o;
}
template <class T> T* autorelease(T* o) {
    if (o) o->autorelease();
    return o;
}
inline void release(Object* o) {
    if (o) o->release();
}

// Objects of this layer currently alive, and OpenCL handles currently held by them: leak checks.
long liveObjectCount();
long liveOpenCLObjectCount();

// Drains (releases) what was autoreleased on this thread while it was the innermost pool.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

enum ErrorCode : long {
    ErrorNoDevice = 1,        // no OpenCL platform or device
    ErrorLibraryBuild = 2,    // source did not compile
    ErrorFunctionMissing = 3, // no kernel of that name
    ErrorPipeline = 4,        // the pipeline could not be made
    ErrorInvalidUsage = 5,    // encoding or argument error found before anything ran
    ErrorExecution = 6,       // OpenCL refused or failed a command
    ErrorOutOfMemory = 7,
};

class Error final : public Object {
public:
    // Returns an owned error.
    static Error* create(long code, std::string description);
    long code() const { return m_code; }
    const char* localizedDescription() const { return m_description.c_str(); }

private:
    Error(long code, std::string description);
    long m_code;
    std::string m_description;
};

// Bytes wrapped without a copy and without a destructor: the bytes must outlive the object.
class Data final : public Object {
public:
    static Data* createNoCopy(const void* bytes, size_t size);
    const void* bytes() const { return m_bytes; }
    size_t size() const { return m_size; }

private:
    Data(const void* bytes, size_t size);
    const void* m_bytes;
    size_t m_size;
};

struct Size {
    size_t width = 1;
    size_t height = 1;
    size_t depth = 1;
};

// Storage modes. Shared and managed buffers keep a host copy reachable through contents();
// changes to it reach the device with didModifyRange. Private buffers have no host copy.
using ResourceOptions = uint32_t;
constexpr ResourceOptions ResourceStorageModeShared = 0;
constexpr ResourceOptions ResourceStorageModeManaged = 16;
constexpr ResourceOptions ResourceStorageModePrivate = 32;

enum class CommandBufferStatus { NotEnqueued, Committed, Completed, Error };

// The system's default compute device (a GPU when there is one, else the first device) with
// its own context. Returns nullptr and an autoreleased error when OpenCL offers no device.
Device* createSystemDefaultDevice(Error** error = nullptr);

class Device : public Object {
public:
    virtual const char* name() const = 0;
    virtual CommandQueue* newCommandQueue() = 0;
    // The bytes are OpenCL C source; built for OpenCL C 1.2 without relaxed math, with correctly
    // rounded single-precision division where the device offers it. On failure the error's
    // description carries the compiler's log.
    virtual Library* newLibraryWithSource(const void* bytes, size_t size, Error** error) = 0;
    Library* newLibraryWithData(const Data* data, Error** error);
    virtual ComputePipelineState* newComputePipelineStateWithFunction(Function* function,
                                                                      Error** error) = 0;
    // nullptr when length is 0 or the device is out of memory.
    virtual Buffer* newBufferWithBytes(const void* bytes, size_t length, ResourceOptions options) = 0;
    virtual Buffer* newBufferWithLength(size_t length, ResourceOptions options) = 0;

protected:
    Device() = default;
};

class Library : public Object {
public:
    // nullptr when the library has no kernel of that name.
    virtual Function* newFunctionWithName(const char* name) = 0;
    virtual Device* device() const = 0;

protected:
    Library() = default;
};

class Function : public Object {
public:
    virtual const char* name() const = 0;
    virtual Device* device() const = 0;

protected:
    Function() = default;
};

class ComputePipelineState : public Object {
public:
    // The kernel's preferred work-group size multiple.
    virtual size_t threadExecutionWidth() const = 0;
    virtual size_t maxTotalThreadsPerThreadgroup() const = 0;
    virtual Device* device() const = 0;

protected:
    ComputePipelineState() = default;
};

class Buffer : public Object {
public:
    virtual size_t length() const = 0;
    virtual ResourceOptions resourceOptions() const = 0;
    // Host copy (shared, managed), nullptr for private storage.
    virtual void* contents() = 0;
    // Copies [offset, offset + length) of the host copy to the device.
    virtual bool didModifyRange(size_t offset, size_t length, Error** error = nullptr) = 0;
    // Blocking copies between host memory and the device's copy. A read waits for the
    // commands already committed that use this buffer.
    virtual bool upload(size_t offset, const void* bytes, size_t length, Error** error = nullptr) = 0;
    virtual bool download(size_t offset, void* bytes, size_t length, Error** error = nullptr) = 0;
    virtual Device* device() const = 0;

protected:
    Buffer() = default;
};

class CommandQueue : public Object {
public:
    // Autoreleased.
    virtual CommandBuffer* commandBuffer() = 0;
    // Blocks until every command committed to this queue has finished.
    virtual void waitUntilIdle() = 0;
    virtual Device* device() const = 0;

protected:
    CommandQueue() = default;
};

class CommandBuffer : public Object {
public:
    // Autoreleased; nullptr once committed or while another encoder is open.
    virtual ComputeCommandEncoder* computeCommandEncoder() = 0;
    // Sends the encoded work to the device without waiting. Errors found while encoding or
    // enqueuing are reported at once through status() and error().
    virtual void commit() = 0;
    virtual void waitUntilCompleted() = 0;
    virtual CommandBufferStatus status() = 0;
    // The first error, owned by the command buffer; nullptr when none.
    virtual Error* error() = 0;

protected:
    CommandBuffer() = default;
};

class ComputeCommandEncoder : public Object {
public:
    virtual void setComputePipelineState(ComputePipelineState* pipeline) = 0;
    // Binds the buffer (nullptr unbinds) to kernel argument `index`, starting `offset` bytes in.
    virtual void setBuffer(Buffer* buffer, size_t offset, size_t index) = 0;
    // Runs threadgroups * threadsPerThreadgroup work items in each dimension.
    virtual void dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup) = 0;
    virtual void endEncoding() = 0;

protected:
    ComputeCommandEncoder() = default;
};

} // namespace Metal
