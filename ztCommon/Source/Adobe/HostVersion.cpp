#include "Adobe/HostVersion.h"

#include "Bundle/ztBundle.h"
#include "System/ztSystem.h"

#include <climits>
#include <cstdlib>
#include <regex>

namespace {

// atoi without its undefined overflow: out-of-range texts saturate.
int ToInt(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

uint8_t LowByte(int value)
{
    return static_cast<uint8_t>(static_cast<unsigned>(value) & 0xFFu);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::string MainBundleShortVersion()
{
    ztBundle::BundlePtr main = ztBundle::GetMainBundle();
    return main ? main->ShortVersionString() : std::string();
}

// The product version text is read into a 64-byte buffer; a longer one fails.
constexpr size_t kOsVersionBufferSize = 64;

} // namespace

namespace Utils {

int GetAdobeHost()
{
    ztBundle::BundlePtr main = ztBundle::GetMainBundle();
    if (!main)
        return kAdobeHostUnknown;
    const std::string id = main->Identifier();
    if (StartsWith(id, "com.adobe.AfterEffects"))
        return kAdobeHostAfterEffects;
    if (StartsWith(id, "com.adobe.PremierePro"))
        return kAdobeHostPremierePro;
    if (StartsWith(id, "com.adobe.ame"))
        return kAdobeHostMediaEncoder;
    return kAdobeHostUnknown;
}

int GetAdobeHost(const char* name)
{
    if (!name)
        return kAdobeHostUnknown;
    const auto flags = std::regex::ECMAScript | std::regex::icase;
    const std::string text = name;
    if (std::regex_match(text, std::regex(R"(^After Effects( \(Beta\))?)", flags)))
        return kAdobeHostAfterEffects;
    if (std::regex_match(text, std::regex(R"(^Premiere Pro( \(Beta\))?)", flags)))
        return kAdobeHostPremierePro;
    if (std::regex_match(text, std::regex(R"(^Adobe Media Encoder( \(Beta\))?)", flags)))
        return kAdobeHostMediaEncoder;
    return kAdobeHostUnknown;
}

std::string GetHostVersionStr()
{
    return MainBundleShortVersion();
}

bool GetHostVersion(const std::string& text, Version& version)
{
    static const char* const kPattern = R"(^(\d+)\.(\d+)((\.|x)\d+)?((\.|x)\d+)?$)";
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(kPattern, std::regex::ECMAScript)))
        return false;
    version.major = ToInt(match[1].str());
    version.minor = ToInt(match[2].str());
    return true;
}

} // namespace Utils

std::string VersionFromResource()
{
    return MainBundleShortVersion();
}

std::string VersionFromResource_HostVersion_Internal()
{
    return MainBundleShortVersion();
}

ZtVersion ZtVersion::FromVersionResource()
{
    ZtVersion version;
    const std::string text = VersionFromResource();
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(R"((\d+)\.(\d+)(\.\d+)?(\.\d+)?$)", std::regex::ECMAScript)))
        return version;
    version.major = LowByte(ToInt(match[1].str()));
    version.minor = LowByte(ToInt(match[2].str()));
    // The third and fourth numbers, when present, skipping their dot.
    if (match[3].matched)
        version.patch = LowByte(ToInt(match[3].str().substr(1)));
    if (match[4].matched)
        version.beta = LowByte(ToInt(match[4].str().substr(1)));
    return version;
}

namespace OS {
namespace Version {

int Get()
{
    const std::string text = ztSystem::GetOSProductVersion();
    if (text.empty() || text.size() >= kOsVersionBufferSize)
        return 0;
    const int major = LowByte(ToInt(text));
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        return major << 8;
    const int minor = LowByte(ToInt(text.substr(dot + 1)));
    return (major << 8) | minor;
}

} // namespace Version
} // namespace OS
