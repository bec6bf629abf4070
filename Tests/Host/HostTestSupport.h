#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "EffectTestSupport.h"
#include "FakeEffect.h"
#include "ztAdobeHost.h"

namespace hosttest {

// TMPDIR pointed at a private folder for the span of a test: the effect's trace files land there.
using efftest::TempDirEnv;

// A host around the fake effect, set up, with the fake's control block.
class FakeHost {
public:
    explicit FakeHost(A_long appl_id = PF_APPL_ID_AFTER_EFFECTS);
    ~FakeHost();
    zthost::Host& operator*() { return *host; }
    zthost::Host* operator->() { return host.get(); }

    std::unique_ptr<zthost::Host> host;
    FakeControl* c = nullptr;

private:
    void* handle_ = nullptr;
};

using efftest::MakeEffectHost;
using efftest::ParamIndex;

// Deterministic pixels, every byte varied (float layouts get finite values in 0..1).
zthost::Image Pattern(int w, int h, zthost::PixelLayout layout, unsigned seed);

}  // namespace hosttest
