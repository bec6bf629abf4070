// Facts about the running system and process.
#pragma once

#include <cstdint>
#include <string>

namespace ztSystem {

// The OS product version as a "major.minor[.patch]" text, like macOS's
// kern.osproductversion: here VERSION_ID of os-release ("12" on Debian 12).
// Empty when it cannot be read.
std::string GetOSProductVersion();

// Reads the version from another os-release file; empty restores the system's.
void SetOSReleasePathForTesting(const std::string& path);

// The absolute path of the running executable; empty when unknown.
std::string GetExecutablePath();

// The calling thread's system-wide id.
uint64_t GetThreadId();

} // namespace ztSystem
