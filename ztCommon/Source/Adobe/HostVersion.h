// Which Adobe application the effect runs in, and its version and the OS's,
// read from the process itself: the main bundle and the OS product version.
#pragma once

#include "Adobe/ztVersion.h"

#include <cstdint>
#include <string>

namespace Utils {

// Host kinds returned by GetAdobeHost.
enum AdobeHostKind : int {
    kAdobeHostUnknown = 0,
    kAdobeHostAfterEffects = 1,
    kAdobeHostPremierePro = 2,
    kAdobeHostMediaEncoder = 3,
};

struct Version {
    int32_t major = 0;
    int32_t minor = 0;
};

// From the main bundle's identifier: "com.adobe.AfterEffects…" 1,
// "com.adobe.PremierePro…" 2, "com.adobe.ame…" 3, anything else or none 0.
int GetAdobeHost();

// From an application name, the whole name, any case: "After Effects",
// "Premiere Pro", "Adobe Media Encoder", each optionally with " (Beta)".
int GetAdobeHost(const char* name);

// The main bundle's short version string; empty when unavailable.
std::string GetHostVersionStr();

// True when `text` is "M.m" optionally followed by up to two ".n" or "xn";
// then fills major and minor. Otherwise `version` is left alone.
bool GetHostVersion(const std::string& text, Version& version);

} // namespace Utils

// The main bundle's short version string, as Utils::GetHostVersionStr.
std::string VersionFromResource();
std::string VersionFromResource_HostVersion_Internal();

namespace OS {
namespace Version {

// (major << 8) | minor of the OS product version, each 8 bits; 0 when unknown.
int Get();

} // namespace Version
} // namespace OS
