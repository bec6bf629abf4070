#pragma once
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ScratchFolder.h"
#include "ztAdobeHost.h"

namespace efftest {

// A private temporary folder named in TMPDIR for the span of a test, so trace files are ours to inspect.
class TempDirEnv {
public:
    TempDirEnv();
    ~TempDirEnv();
    const std::filesystem::path& path() const { return path_; }
    std::vector<std::filesystem::path> Files() const;

private:
    zttest::ScratchFolder folder_;
    std::filesystem::path path_;
    std::string saved_;
    bool had_ = false;
};

// A host with the real effect loaded and registered.
std::unique_ptr<zthost::Host> MakeHost(A_long appl_id, const std::string& app_version = "25.0", A_short major = 13,
                                       A_short minor = 28);

// A host around the real effect, set up (global, parameters, sequence).
std::unique_ptr<zthost::Host> MakeEffectHost(A_long appl_id);
// The real effect's parameter index by its shown name, -1 if absent.
A_long ParamIndex(const zthost::Host& host, const std::string& name);

// The mode the effect stored in its global record.
int StoredMode(const zthost::Host& host);

constexpr A_long kOther = ZT_FOURCC('T', 'E', 'S', 'T');

}  // namespace efftest
