/*
 * Test helpers for the effect. TempDirEnv points TMPDIR at its own scratch folder for its lifetime
 * and puts the old value back when destroyed. MakeHost loads and registers the effect module;
 * MakeEffectHost also runs global, parameter and sequence setup, in that order. ParamIndex and
 * StoredMode then inspect a host built this way.
 */
#include "EffectTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

namespace fs = std::filesystem;

namespace efftest {

// The old TMPDIR is saved before being overwritten; had_ tells an unset variable apart from an
// empty one, so the destructor either restores it or unsets it.
TempDirEnv::TempDirEnv() : folder_("efftest"), path_(folder_.Path()) {
    if (const char* v = std::getenv("TMPDIR")) {
        had_ = true;
        saved_ = v;
    }
    setenv("TMPDIR", path_.c_str(), 1);
}

TempDirEnv::~TempDirEnv() {
    if (had_) {
        setenv("TMPDIR", saved_.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

std::vector<fs::path> TempDirEnv::Files() const {
    std::vector<fs::path> out;
    // Only regular files directly inside the folder are listed, in the iterator's unspecified
    // order.
    for (auto& e : fs::directory_iterator(path_)) {
        if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
}

std::unique_ptr<zthost::Host> MakeHost(A_long appl_id, const std::string& app_version, A_short major,
                                       A_short minor) {
    zthost::HostConfig c;
    c.appl_id = appl_id;
    c.app_version = app_version;
    c.api_major = major;
    c.api_minor = minor;
    auto host = std::make_unique<zthost::Host>(c);
    // EXPECT rather than ASSERT, so a failed load is recorded but the host is still returned.
    EXPECT_EQ(host->Load(ZT_EFFECT_MODULE), PF_Err_NONE);
    EXPECT_EQ(host->Register(), PF_Err_NONE);
    return host;
}

std::unique_ptr<zthost::Host> MakeEffectHost(A_long appl_id) {
    zthost::HostConfig config;
    config.appl_id = appl_id;
    config.api_major = zthost::DefaultApiVersion(appl_id).major;
    config.api_minor = zthost::DefaultApiVersion(appl_id).minor;
    auto host = std::make_unique<zthost::Host>(config);
    EXPECT_EQ(host->Load(ZT_EFFECT_MODULE), PF_Err_NONE);
    EXPECT_EQ(host->Register(), PF_Err_NONE);
    EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    EXPECT_EQ(host->Send(PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
    return host;
}

A_long ParamIndex(const zthost::Host& host, const std::string& name) {
    const auto& params = host.params();
    for (size_t i = 0; i < params.size(); ++i) {
        // The name array may lack a terminator, so strnlen caps the length at the array's size.
        if (std::string(params[i].def.name, strnlen(params[i].def.name, sizeof(params[i].def.name))) == name) {
            // Indices are 1-based: the match at i = 0 returns 1.
            return static_cast<A_long>(i + 1);
        }
    }
    return -1;
}

int StoredMode(const zthost::Host& host) {
    PF_Handle h = host.in_data.global_data;
    if (!h || !*h) return -1;
    int32_t fields[2];
    // Copies the first two int32 fields of the global block; the mode is the second one.
    std::memcpy(fields, *h, sizeof(fields));
    return fields[1];
}

}  // namespace efftest
