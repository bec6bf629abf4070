/*
 * Wraps a Host around the fake effect module and produces test images. A FakeHost builds the host
 * for a given application id and runs load, register, global set-up and parameter set-up in that
 * order. It then finds the already loaded module, takes its control block through dlsym and zeroes
 * it, so counters and fault flags start at zero. Destruction sets the host down globally before
 * dropping it and the extra module reference. Pattern makes a deterministic pseudo-random image
 * from a seed.
 */
#include "HostTestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace fs = std::filesystem;
using namespace zthost;

namespace hosttest {

FakeHost::FakeHost(A_long appl_id) {
    HostConfig config;
    config.appl_id = appl_id;
    host = std::make_unique<Host>(config);
    EXPECT_EQ(host->Load(ZT_FAKE_EFFECT), PF_Err_NONE);
    EXPECT_EQ(host->Register(), PF_Err_NONE);
    EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    // The module is already loaded: this only finds it.
    handle_ = dlopen(ZT_FAKE_EFFECT, RTLD_NOW | RTLD_NOLOAD);
    if (!handle_) throw std::runtime_error("the fake effect is not loaded");
    auto control = reinterpret_cast<FakeControl* (*)()>(dlsym(handle_, "FakeEffectControl"));
    if (!control) throw std::runtime_error("the fake effect has no control block");
    c = control();
    // Zeroing follows set-up, so the counts cover only renders this test asks for.
    std::memset(c, 0, sizeof(*c));
}

FakeHost::~FakeHost() {
    host->GlobalSetdown();
    host.reset();
    // Balances the NOLOAD dlopen, which added a reference of its own.
    if (handle_) dlclose(handle_);
}

Image Pattern(int w, int h, PixelLayout layout, unsigned seed) {
    Image img(w, h, layout);
    // The seed is mixed by multiplication so that nearby seeds start far apart. next is a linear
    // congruential step with its low 8 bits dropped.
    unsigned s = seed * 2654435761u + 12345u;
    auto next = [&s]() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    };
    if (IsFloat(layout)) {
        for (size_t i = 0; i < img.bytes.size(); i += 4) {
            // Float channels take 1000 evenly spaced values from 0 to 1.
            const float v = static_cast<float>(next() % 1000) / 999.0f;
            std::memcpy(&img.bytes[i], &v, 4);
        }
    } else if (layout == PixelLayout::ARGB16) {
        for (size_t i = 0; i < img.bytes.size(); i += 2) {
            // 16-bit channels stay within 0 to 32768, the 16-bit range used here.
            const uint16_t v = static_cast<uint16_t>(next() % 32769);
            std::memcpy(&img.bytes[i], &v, 2);
        }
    } else {
        for (auto& b : img.bytes) b = static_cast<uint8_t>(next());
    }
    return img;
}

}  // namespace hosttest
