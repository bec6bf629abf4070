/*
 * Checks how the code tells which host it runs in and how new that host and the system are. Each
 * case gives the process a made-up main bundle and os-release file through the fixture. The tests
 * then check the host kind taken from the bundle identifier or from a name, the parsing of version
 * texts, the version read from the bundle's short version string, the OS version packed into one
 * number, and the two CheckVersion forms that weigh host and system together. TearDown clears
 * both, so no case sees another case's host or system.
 */
#include "BundleFixture.h"

#include "Adobe/CheckVersion.h"
#include "Adobe/HostVersion.h"
#include "Bundle/ztBundle.h"
#include "System/ztSystem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zttest::TempFolder;

// Each case runs in a process whose main bundle and OS version are made up:
// a bundle folder with a real Info.plist, and an os-release file.
class HostFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The main bundle and the os-release path are both process-wide, so each case's settings
        // are cleared here before the next case runs.
        ztBundle::ResetMainBundle();
        ztSystem::SetOSReleasePathForTesting("");
    }

    // Null identifier or version: the key is left out of Info.plist.
    void MakeHost(const char* identifier, const char* shortVersion = nullptr)
    {
        zttest::InfoKeys keys{{"CFBundleExecutable", "Host"}};
        if (identifier)
            keys["CFBundleIdentifier"] = identifier;
        if (shortVersion)
            keys["CFBundleShortVersionString"] = shortVersion;
        // m_count gives each bundle its own folder name, so a second MakeHost in one case does not
        // reuse the first bundle's folder.
        const std::string path = zttest::WriteBundle(m_tmp.Path(), "Host" + std::to_string(++m_count) + ".app", keys);
        ASSERT_TRUE(ztBundle::SetMainBundlePath(path));
    }

    void NoHost() { ztBundle::ResetMainBundle(); } // the test program is not in a bundle

    // Null: no os-release file at all.
    void MakeOs(const char* versionId)
    {
        const std::string path = m_tmp.Path() + "/os-release" + std::to_string(++m_count);
        // With a null id the path is still set, but no file is written there, so the reader finds
        // no os-release.
        if (versionId)
            zttest::WriteTextFile(path, std::string("NAME=\"Test OS\"\nVERSION_ID=\"") + versionId + "\"\n");
        ztSystem::SetOSReleasePathForTesting(path);
    }

    TempFolder m_tmp;
    int m_count = 0;
};

// ---- host from the main bundle's identifier ----

struct IdentifierCase {
    const char* identifier; // null: no CFBundleIdentifier
    int host;
};

class HostFromIdentifier : public HostFixture, public ::testing::WithParamInterface<IdentifierCase> {};

TEST_P(HostFromIdentifier, MatchesThePrefixAtTheStart)
{
    // The version is fixed at 25.0 so that only the identifier decides the result: 1 is After
    // Effects, 2 is Premiere Pro, 3 is Media Encoder and 0 is any other identifier, as the cases
    // below show.
    MakeHost(GetParam().identifier, "25.0");
    // A null identifier cannot be streamed, so the failure message names it as (none).
    EXPECT_EQ(Utils::GetAdobeHost(), GetParam().host) << (GetParam().identifier ? GetParam().identifier : "(none)");
}

// Matching is a case-sensitive prefix test at position zero. Suffixes such as .beta or .25 still
// match, while a leading space, lower case or a shorter stem such as com.adobe.After gives 0.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, HostFromIdentifier,
    ::testing::Values(IdentifierCase{"com.adobe.AfterEffects", 1}, IdentifierCase{"com.adobe.AfterEffects.application", 1},
                      IdentifierCase{"com.adobe.AfterEffects.beta", 1}, IdentifierCase{"com.adobe.PremierePro", 2},
                      IdentifierCase{"com.adobe.PremierePro.25", 2}, IdentifierCase{"com.adobe.ame", 3},
                      IdentifierCase{"com.adobe.ame.application.25", 3},
                      IdentifierCase{"org.example.com.adobe.ame", 0},     // contains the prefix, not at the start
                      IdentifierCase{" com.adobe.AfterEffects", 0},
                      IdentifierCase{"com.adobe.aftereffects", 0},        // case counts
                      IdentifierCase{"com.adobe.Photoshop", 0}, IdentifierCase{"com.adobe.After", 0},
                      IdentifierCase{"", 0}, IdentifierCase{nullptr, 0}));

TEST_F(HostFixture, NoMainBundleIsUnknownHostWithoutVersion)
{
    // Without a main bundle every reader returns its empty result: host 0, empty texts, and a
    // version whose fields add to zero.
    NoHost();
    EXPECT_EQ(Utils::GetAdobeHost(), 0);
    EXPECT_EQ(Utils::GetHostVersionStr(), "");
    EXPECT_EQ(VersionFromResource(), "");
    const ZtVersion v = ZtVersion::FromVersionResource();
    EXPECT_EQ(v.major + v.minor + v.patch + v.beta, 0);
}

// ---- host from a name ----

struct NameCase {
    const char* name;
    int host;
};

class HostFromName : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostFromName, MatchesTheWholeNameInAnyCase)
{
    EXPECT_EQ(Utils::GetAdobeHost(GetParam().name), GetParam().host) << (GetParam().name ? GetParam().name : "(null)");
}

// Names match whole and in any case, with an optional (beta) suffix after one space. A year, a
// vendor prefix, a missing space or a trailing space gives 0, and Media Encoder needs its full
// name.
INSTANTIATE_TEST_SUITE_P(
    Names, HostFromName,
    ::testing::Values(NameCase{"After Effects", 1}, NameCase{"after effects (beta)", 1}, NameCase{"AFTER EFFECTS", 1},
                      NameCase{"After Effects (Beta)", 1}, NameCase{"After Effects 2025", 0},
                      NameCase{"Adobe After Effects", 0}, NameCase{"After Effects(Beta)", 0},
                      NameCase{"Premiere Pro", 2}, NameCase{"premiere pro (BETA)", 2}, NameCase{"Premiere Pro ", 0},
                      NameCase{"Adobe Media Encoder", 3}, NameCase{"Adobe Media Encoder (Beta)", 3},
                      NameCase{"Media Encoder", 0}, NameCase{"Photoshop", 0}, NameCase{"", 0}, NameCase{nullptr, 0}));

// ---- version texts ----

struct HostVersionCase {
    const char* text;
    bool ok;
    int major;
    int minor;
};

class HostVersionText : public ::testing::TestWithParam<HostVersionCase> {};

TEST_P(HostVersionText, ParsesMajorAndMinor)
{
    const auto& c = GetParam();
    Utils::Version version;
    version.major = -7; // what a rejected text must leave alone
    version.minor = -9;
    EXPECT_EQ(Utils::GetHostVersion(c.text, version), c.ok) << c.text;
    EXPECT_EQ(version.major, c.ok ? c.major : -7) << c.text;
    EXPECT_EQ(version.minor, c.ok ? c.minor : -9) << c.text;
}

// An accepted text starts with digits, a dot and digits, then has at most two more parts, each
// after '.' or 'x'. Only major and minor are kept, leading zeros are dropped, and an overlong
// major stops at 2147483647. A sign, a prefix, a trailing separator or space, a comma, a fifth
// part or a missing minor rejects the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostVersionText,
    ::testing::Values(HostVersionCase{"25.1", true, 25, 1}, HostVersionCase{"25.1.2", true, 25, 1},
                      HostVersionCase{"25.1x2", true, 25, 1}, HostVersionCase{"25.1.2.3", true, 25, 1},
                      HostVersionCase{"25.1x2x3", true, 25, 1}, HostVersionCase{"007.08", true, 7, 8},
                      HostVersionCase{"99999999999.1", true, 2147483647, 1}, // saturates, no overflow
                      HostVersionCase{"25", false, 0, 0}, HostVersionCase{"25.", false, 0, 0},
                      HostVersionCase{".1", false, 0, 0}, HostVersionCase{"25x1", false, 0, 0},
                      HostVersionCase{"25.1.2.3.4", false, 0, 0}, HostVersionCase{"v25.1", false, 0, 0},
                      HostVersionCase{"25.1 ", false, 0, 0}, HostVersionCase{"25,1", false, 0, 0},
                      HostVersionCase{"25.1.", false, 0, 0}, HostVersionCase{"-25.1", false, 0, 0},
                      HostVersionCase{"", false, 0, 0}));

struct ResourceCase {
    const char* shortVersion; // null: no CFBundleShortVersionString
    uint8_t major, minor, patch, beta;
};

class VersionResource : public HostFixture, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(VersionResource, ReadsTheMainBundlesShortVersion)
{
    const auto& c = GetParam();
    MakeHost("com.adobe.AfterEffects.application", c.shortVersion);
    // A missing key reads as the empty text in all three text readers.
    const std::string text = c.shortVersion ? c.shortVersion : "";
    EXPECT_EQ(Utils::GetHostVersionStr(), text);
    EXPECT_EQ(VersionFromResource(), text);
    EXPECT_EQ(VersionFromResource_HostVersion_Internal(), text);
    const ZtVersion v = ZtVersion::FromVersionResource();
    EXPECT_EQ(v.major, c.major) << text;
    EXPECT_EQ(v.minor, c.minor) << text;
    EXPECT_EQ(v.patch, c.patch) << text;
    EXPECT_EQ(v.beta, c.beta) << text;
}

// Each field keeps the low 8 bits of its number: 300 & 0xFF is 44, 256 gives 0 and 257 gives 1.
// The resource form is stricter than GetHostVersion and turns 25.1x2 into all zeros, as it does
// any text that is not two to four dotted parts.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionResource,
    ::testing::Values(ResourceCase{"25.1", 25, 1, 0, 0}, ResourceCase{"25.1.2", 25, 1, 2, 0},
                      ResourceCase{"25.1.2.3", 25, 1, 2, 3}, ResourceCase{"26.0", 26, 0, 0, 0},
                      ResourceCase{"300.1", 44, 1, 0, 0},          // low 8 bits
                      ResourceCase{"25.300.256.257", 25, 44, 0, 1},
                      ResourceCase{"25", 0, 0, 0, 0}, ResourceCase{"25.1x2", 0, 0, 0, 0},
                      ResourceCase{"v25.1", 0, 0, 0, 0}, ResourceCase{"25.1.2.3.4", 0, 0, 0, 0},
                      ResourceCase{"", 0, 0, 0, 0}, ResourceCase{nullptr, 0, 0, 0, 0}));

// ---- OS version ----

struct OsCase {
    const char* versionId; // null: no os-release file
    int number;
};

class OsVersion : public HostFixture, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsVersion, PacksMajorAndMinorIntoOneNumber)
{
    MakeOs(GetParam().versionId);
    EXPECT_EQ(OS::Version::Get(), GetParam().number) << (GetParam().versionId ? GetParam().versionId : "(none)");
}

// The expected number is major << 8 | minor. For example, 14.5 gives 0x0E05, a third part is
// ignored, a missing minor counts as 0, and each part keeps its low 8 bits, so 300.257 gives 44 <<
// 8 | 1. Empty, non-numeric or absent text gives 0.
INSTANTIATE_TEST_SUITE_P(
    Versions, OsVersion,
    ::testing::Values(OsCase{"14.5", 0x0E05}, OsCase{"10.15", 0x0A0F}, OsCase{"10.16", 0x0A10}, OsCase{"11.0", 0x0B00},
                      OsCase{"12", 0x0C00},  // Debian 12: no dot
                      OsCase{"14.5.1", 0x0E05}, OsCase{"300.257", (44 << 8) | 1}, OsCase{"", 0},
                      OsCase{"abc", 0}, OsCase{nullptr, 0},
                      // Longer than the 64-byte buffer the text is read into.
                      OsCase{"1234567890123456789012345678901234567890123456789012345678901234", 0}));

// ---- the checks ----

struct NumericCheckCase {
    const char* os;         // VERSION_ID; null: unreadable
    const char* identifier; // main bundle; null: no main bundle
    int major;
    bool ok;
};

class NumericCheck : public HostFixture, public ::testing::WithParamInterface<NumericCheckCase> {};

TEST_P(NumericCheck, NeedsANewEnoughHostAndSystem)
{
    const auto& c = GetParam();
    MakeOs(c.os);
    if (c.identifier)
        MakeHost(c.identifier, "25.0");
    else
        NoHost();
    EXPECT_EQ(Version::CheckVersion(c.major, 0), c.ok);
    EXPECT_EQ(Version::CheckVersion(c.major, 99), c.ok); // the minor plays no part
}

const char* const kAE = "com.adobe.AfterEffects.application";
const char* const kPPro = "com.adobe.PremierePro.25";
const char* const kAME = "com.adobe.ame.application.25";

// The system must be 10.16 or later, read from os-release, and an unreadable one fails. After
// that, After Effects needs a major of at least 17 and Premiere Pro at least 14, while Media
// Encoder, an unknown identifier and no bundle accept any major.
INSTANTIATE_TEST_SUITE_P(
    Hosts, NumericCheck,
    ::testing::Values(
        // macOS 10.15 is too old for every host.
        NumericCheckCase{"10.15", kAE, 25, false}, NumericCheckCase{"10.15", kPPro, 25, false},
        NumericCheckCase{"10.15", kAME, 25, false}, NumericCheckCase{"10.15", "com.example.x", 25, false},
        NumericCheckCase{"10.15", nullptr, 25, false},
        // Unknown system version counts as too old.
        NumericCheckCase{nullptr, kAE, 25, false}, NumericCheckCase{"", kAME, 25, false},
        // 10.16 and later.
        NumericCheckCase{"10.16", kAE, 17, true}, NumericCheckCase{"11.0", kAE, 16, false},
        NumericCheckCase{"11.0", kAE, 17, true}, NumericCheckCase{"14.5", kPPro, 13, false},
        NumericCheckCase{"14.5", kPPro, 14, true}, NumericCheckCase{"14.5", kAME, 0, true},
        NumericCheckCase{"14.5", "com.example.x", 0, true}, NumericCheckCase{"14.5", nullptr, 1, true},
        NumericCheckCase{"12", kAE, 25, true}, NumericCheckCase{"12", kAE, 16, false}));

struct NamedCheckCase {
    const char* os;
    const char* name;
    const char* text;
    bool ok;
};

class NamedCheck : public HostFixture, public ::testing::WithParamInterface<NamedCheckCase> {};

TEST_P(NamedCheck, ChecksTheNamedHost)
{
    const auto& c = GetParam();
    MakeOs(c.os);
    // The running host plays no part in this form.
    MakeHost("com.adobe.PremierePro.10", "10.0");
    EXPECT_EQ(Version::CheckVersion(c.name, c.text), c.ok)
        << (c.name ? c.name : "(null)") << " " << (c.text ? c.text : "(null)");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NamedCheck,
    ::testing::Values(
        NamedCheckCase{"14.5", "After Effects", "16.9", false}, NamedCheckCase{"14.5", "after effects (beta)", "17.0", true},
        NamedCheckCase{"14.5", "Premiere Pro", "13.1.5", false}, NamedCheckCase{"14.5", "Premiere Pro", "14.0", true},
        NamedCheckCase{"14.5", "Adobe Media Encoder", "1.0", true},
        // An old system fails a known host with a version...
        NamedCheckCase{"10.15", "After Effects", "25.0", false}, NamedCheckCase{"10.15", "Adobe Media Encoder", "25.0", false},
        // ...but without a known host or a version the system is not checked.
        NamedCheckCase{"10.15", "Photoshop", "25.0", true}, NamedCheckCase{"10.15", "After Effects", "25", true},
        NamedCheckCase{"10.15", "After Effects 2025", "25.0", true}, NamedCheckCase{nullptr, nullptr, nullptr, true},
        NamedCheckCase{"10.15", "After Effects", nullptr, true}));

} // namespace
