// Reference counting, autorelease pools, errors and data wrappers of the GPU compute layer.
#include "Metal/Metal.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace Metal {

namespace {

std::atomic<long> g_liveObjects{0};

// Pools of this thread, innermost last.
thread_local std::vector<std::vector<Object*>> t_pools;

} // namespace

long liveObjectCount() {
    return g_liveObjects.load();
}

Object::Object() {
    g_liveObjects.fetch_add(1);
}

Object::~Object() {
    g_liveObjects.fetch_sub(1);
}

void Object::retain() {
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void Object::release() {
    // acq_rel so that the deleting thread sees every write made before other releases.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void Object::autorelease() {
    if (t_pools.empty()) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            std::fprintf(stderr, "Metal: object autoreleased with no pool in place; leaking it\n");
        return;
    }
    t_pools.back().push_back(this);
}

long Object::retainCount() const {
    return m_refs.load();
}

AutoreleasePool::AutoreleasePool() {
    t_pools.emplace_back();
}

AutoreleasePool::~AutoreleasePool() {
    // A release may autorelease more objects into this same pool: drain until it stays empty.
    for (;;) {
        std::vector<Object*> batch;
        batch.swap(t_pools.back());
        if (batch.empty()) break;
        for (Object* o : batch) o->release();
    }
    t_pools.pop_back();
}

Error::Error(long code, std::string description) : m_code(code), m_description(std::move(description)) {}

Error* Error::create(long code, std::string description) {
    return new Error(code, std::move(description));
}

Data::Data(const void* bytes, size_t size) : m_bytes(bytes), m_size(size) {}

Data* Data::createNoCopy(const void* bytes, size_t size) {
    return new Data(bytes, size);
}

Library* Device::newLibraryWithData(const Data* data, Error** error) {
    if (!data) {
        if (error) *error = Metal::autorelease(Error::create(ErrorLibraryBuild, "No library data was given"));
        return nullptr;
    }
    return newLibraryWithSource(data->bytes(), data->size(), error);
}

} // namespace Metal
