#include "Adobe/HostVersion.h"

#include "Bundle/ztBundle.h"
#include "System/ztSystem.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// atoi without its undefined overflow: out-of-range texts saturate.
int ToInt(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

uint8_t LowByte(int value) { return static_cast<uint8_t>(static_cast<unsigned>(value) & 0xFFu); }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The version texts and host names have simple fixed shapes, matched here by
// hand rather than with std::regex (whose GCC 12 instantiation does not build
// warning-free under the sanitizers).

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or more digits at `pos`, which moves past them.
bool ReadNumber(const std::string& text, size_t& pos, std::string& number) {
    const size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    number = text.substr(start, pos - start);
    return pos > start;
}

// The whole text is "N.N" followed by up to two groups of a separator from
// `separators` and N; gives every number.
bool MatchDottedNumbers(const std::string& text, const char* separators, std::vector<std::string>& numbers) {
    numbers.assign(2, std::string());
    size_t pos = 0;
    if (!ReadNumber(text, pos, numbers[0]) || pos >= text.size() || text[pos] != '.') return false;
    ++pos;
    if (!ReadNumber(text, pos, numbers[1])) return false;
    for (int extra = 0; extra < 2 && pos < text.size(); ++extra) {
        if (std::string(separators).find(text[pos]) == std::string::npos) return false;
        ++pos;
        std::string number;
        if (!ReadNumber(text, pos, number)) return false;
        numbers.push_back(number);
    }
    return pos == text.size();
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// The whole name is `base`, optionally followed by " (Beta)", in any case.
bool IsHostName(const std::string& name, const std::string& base) {
    return EqualsIgnoringCase(name, base) || EqualsIgnoringCase(name, base + " (Beta)");
}

std::string MainBundleShortVersion() {
    ztBundle::BundlePtr main = ztBundle::GetMainBundle();
    return main ? main->ShortVersionString() : std::string();
}

// The product version text is read into a 64-byte buffer; a longer one fails.
constexpr size_t kOsVersionBufferSize = 64;

}  // namespace

namespace Utils {

int GetAdobeHost() {
    ztBundle::BundlePtr main = ztBundle::GetMainBundle();
    if (!main) return kAdobeHostUnknown;
    const std::string id = main->Identifier();
    if (StartsWith(id, "com.adobe.AfterEffects")) return kAdobeHostAfterEffects;
    if (StartsWith(id, "com.adobe.PremierePro")) return kAdobeHostPremierePro;
    if (StartsWith(id, "com.adobe.ame")) return kAdobeHostMediaEncoder;
    return kAdobeHostUnknown;
}

int GetAdobeHost(const char* name) {
    if (!name) return kAdobeHostUnknown;
    const std::string text = name;
    if (IsHostName(text, "After Effects")) return kAdobeHostAfterEffects;
    if (IsHostName(text, "Premiere Pro")) return kAdobeHostPremierePro;
    if (IsHostName(text, "Adobe Media Encoder")) return kAdobeHostMediaEncoder;
    return kAdobeHostUnknown;
}

std::string GetHostVersionStr() { return MainBundleShortVersion(); }

bool GetHostVersion(const std::string& text, Version& version) {
    // "M.m", then up to two of ".n" or "xn".
    std::vector<std::string> numbers;
    if (!MatchDottedNumbers(text, ".x", numbers)) return false;
    version.major = ToInt(numbers[0]);
    version.minor = ToInt(numbers[1]);
    return true;
}

}  // namespace Utils

std::string VersionFromResource() { return MainBundleShortVersion(); }

std::string VersionFromResource_HostVersion_Internal() { return MainBundleShortVersion(); }

ZtVersion ZtVersion::FromVersionResource() {
    ZtVersion version;
    const std::string text = VersionFromResource();
    // "M.m", then up to two of ".n": patch and beta.
    std::vector<std::string> numbers;
    if (!MatchDottedNumbers(text, ".", numbers)) return version;
    version.major = LowByte(ToInt(numbers[0]));
    version.minor = LowByte(ToInt(numbers[1]));
    if (numbers.size() > 2) version.patch = LowByte(ToInt(numbers[2]));
    if (numbers.size() > 3) version.beta = LowByte(ToInt(numbers[3]));
    return version;
}

namespace OS {
namespace Version {

int Get() {
    const std::string text = ztSystem::GetOSProductVersion();
    if (text.empty() || text.size() >= kOsVersionBufferSize) return 0;
    const int major = LowByte(ToInt(text));
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return major << 8;
    const int minor = LowByte(ToInt(text.substr(dot + 1)));
    return (major << 8) | minor;
}

}  // namespace Version
}  // namespace OS
