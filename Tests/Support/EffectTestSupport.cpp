#include "EffectTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

namespace fs = std::filesystem;

namespace efftest {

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
    EXPECT_EQ(host->Load(ZT_EFFECT_MODULE), PF_Err_NONE);
    EXPECT_EQ(host->Register(), PF_Err_NONE);
    return host;
}

int StoredMode(const zthost::Host& host) {
    PF_Handle h = host.in_data.global_data;
    if (!h || !*h) return -1;
    int32_t fields[2];
    std::memcpy(fields, *h, sizeof(fields));
    return fields[1];
}

}  // namespace efftest
