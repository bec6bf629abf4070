// Holding suites for exactly as long as they are needed.
#pragma once
#include <utility>

#include "AESDK/PF_Suites.h"

// Acquires one suite on construction and releases it when the scope ends, on every path.
// A suite the host does not have leaves the scope empty; the caller decides what that means.
template <typename Suite>
class SuiteScope {
public:
    // Stores the suite only when AcquireSuite reports kSPNoError and also hands back a non-null
    // pointer. Otherwise suite_ stays null and reset later releases nothing, so no release is ever
    // made for a failed acquire.
    SuiteScope(const SPBasicSuite* pica, const char* name, int32_t version) : pica_(pica), name_(name), version_(version) {
        const void* p = nullptr;
        if (pica_ && pica_->AcquireSuite(name_, version_, &p) == kSPNoError && p) {
            suite_ = static_cast<const Suite*>(p);
        }
    }
    ~SuiteScope() { reset(); }
    // Copying is deleted because two scopes would release the same acquisition twice. Declaring
    // these also leaves the class without implicit moves.
    SuiteScope(const SuiteScope&) = delete;
    SuiteScope& operator=(const SuiteScope&) = delete;

    // Releases with the same name and version used to acquire, then clears suite_. An early reset
    // followed by the destructor therefore releases only once.
    void reset() {
        if (suite_) {
            pica_->ReleaseSuite(name_, version_);
            suite_ = nullptr;
        }
    }
    const Suite* get() const { return suite_; }
    const Suite* operator->() const { return suite_; }
    explicit operator bool() const { return suite_ != nullptr; }

private:
    const SPBasicSuite* pica_;
    // Only the pointer is kept, so the name string must outlive the scope; the suite name macros
    // are string literals.
    const char* name_;
    int32_t version_;
    const Suite* suite_ = nullptr;
};

// Suites acquired on first use and released when the handler goes. A missing suite throws
// PF_Err_BAD_CALLBACK_PARAM, which the effect's entry point turns into the command's error.
class AEGP_SuiteHandler {
public:
    explicit AEGP_SuiteHandler(const SPBasicSuite* pica) : pica_(pica) {}
    ~AEGP_SuiteHandler() {
        // Only slots that were actually acquired are released, each under the name and version it
        // was acquired with.
        for (Slot& s : slots_) {
            if (s.suite) pica_->ReleaseSuite(s.name, s.version);
        }
    }
    AEGP_SuiteHandler(const AEGP_SuiteHandler&) = delete;
    AEGP_SuiteHandler& operator=(const AEGP_SuiteHandler&) = delete;

    // Each accessor owns one fixed index into slots_, from 0 to 12. A new suite needs a new index
    // and a larger array.
    const AEGP_UtilitySuite13* UtilitySuite13() const { return get<AEGP_UtilitySuite13>(0, kAEGPUtilitySuite, 13); }
    const AEGP_PFInterfaceSuite1* PFInterfaceSuite1() const {
        return get<AEGP_PFInterfaceSuite1>(1, kAEGPPFInterfaceSuite, 1);
    }
    // Versions 8 and 10 share one struct type but use separate slots, so each version is acquired
    // and released under its own number.
    const AEGP_StreamSuite8* StreamSuite8() const { return get<AEGP_StreamSuite8>(2, kAEGPStreamSuite, 8); }
    const AEGP_StreamSuite10* StreamSuite10() const { return get<AEGP_StreamSuite10>(3, kAEGPStreamSuite, 10); }
    const AEGP_LayerSuite13* LayerSuite13() const { return get<AEGP_LayerSuite13>(4, kAEGPLayerSuite, 13); }
    const AEGP_LayerSuite14* LayerSuite14() const { return get<AEGP_LayerSuite14>(5, kAEGPLayerSuite, 14); }
    const AEGP_EffectSuite1* EffectSuite1() const { return get<AEGP_EffectSuite1>(6, kAEGPEffectSuite, 1); }
    const AEGP_EffectSuite4* EffectSuite4() const { return get<AEGP_EffectSuite4>(7, kAEGPEffectSuite, 4); }
    const AEGP_DynamicStreamSuite5* DynamicStreamSuite5() const {
        return get<AEGP_DynamicStreamSuite5>(8, kAEGPDynamicStreamSuite, 5);
    }
    const PF_HandleSuite2* HandleSuite2() const { return get<PF_HandleSuite2>(9, kPFHandleSuite, 2); }
    const PF_WorldSuite2* WorldSuite2() const { return get<PF_WorldSuite2>(10, kPFWorldSuite, 2); }
    const PF_PixelDataSuite2* PixelDataSuite2() const { return get<PF_PixelDataSuite2>(11, kPFPixelDataSuite, 2); }
    const PF_ParamUtilsSuite3* ParamUtilsSuite3() const {
        return get<PF_ParamUtilsSuite3>(12, kPFParamUtilsSuite, 3);
    }

private:
    struct Slot {
        const char* name = nullptr;
        int32_t version = 0;
        const void* suite = nullptr;
    };
    template <typename Suite>
    const Suite* get(int slot, const char* name, int32_t version) const {
        Slot& s = slots_[slot];
        if (!s.suite) {
            const void* p = nullptr;
            // On failure the throw leaves the slot empty, so a later call tries to acquire again.
            if (!pica_ || pica_->AcquireSuite(name, version, &p) != kSPNoError || !p) {
                throw static_cast<PF_Err>(PF_Err_BAD_CALLBACK_PARAM);
            }
            s.name = name;
            s.version = version;
            s.suite = p;
        }
        return static_cast<const Suite*>(s.suite);
    }

    const SPBasicSuite* pica_;
    // mutable lets the const accessors fill slots on first use.
    mutable Slot slots_[13];
};
