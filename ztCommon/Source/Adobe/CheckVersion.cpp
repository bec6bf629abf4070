/*
 * Decides whether the host and the OS are new enough. The OS's (major << 8) | minor must reach
 * 0x0A10, so "10.15" (0x0A0F) fails. Then Premiere Pro needs major 14 or more, After Effects 17 or
 * more, and any other host passes.
 */
#include "Adobe/CheckVersion.h"

#include "Adobe/HostVersion.h"

namespace {

// macOS 10.16 (11.0 as older tools report it) is the oldest supported system.
constexpr int kMinimumOsVersion = 0x0A10;

bool HostAndSystemSupported(int host, int major)
{
    if (OS::Version::Get() < kMinimumOsVersion)
        return false;
    switch (host) {
    case Utils::kAdobeHostPremierePro:
        return major > 13;
    case Utils::kAdobeHostAfterEffects:
        return major >= 17;
    default:
        return true;
    }
}

} // namespace

namespace Version {

bool CheckVersion(int major, int /*minor*/)
{
    return HostAndSystemSupported(Utils::GetAdobeHost(), major);
}

bool CheckVersion(const char* hostName, const char* versionText)
{
    const int host = Utils::GetAdobeHost(hostName);
    Utils::Version version;
    // These early returns skip the OS check too, so an unknown name or unreadable text passes.
    if (!versionText || !Utils::GetHostVersion(versionText, version) || host == Utils::kAdobeHostUnknown)
        return true;
    return HostAndSystemSupported(host, version.major);
}

} // namespace Version
