/*
 * Builds the companion application's base host record and its folders. The constructor finds the
 * folder beside the bundle chosen by plug-in number, clears the product values through the base
 * UpdateHostInfo and stores the host kind. A derived record then fills its product values, and
 * SetupAfterDerivedHostInfo builds the host name, colour table and display name from them, so it
 * must come after. UpdateColors changes only two table entries and must follow that setup.
 * SetHalvickFolder resolves and creates the per-user folder that GetLocalFolder extends.
 */
#include "Adobe/ztHost.h"

#include <wordexp.h>

#include <cmath>
#include <cstring>

#include "FileSystem/ztFileSystem.h"
#include "String/ztString.h"
#include "Bundle/ztBundle.h"

#ifndef ZT_BUNDLE_ID
#error "ZT_BUNDLE_ID must name the effect bundle's identifier"
#endif
#ifndef ZT_APP_BUNDLE_ID
#error "ZT_APP_BUNDLE_ID must name the application bundle's identifier"
#endif

namespace {

// One bundle per plug-in number: its identifier, and the extension whose first place in the
// executable path marks where the bundle's name ends.
struct BundleRow {
    int plugin;
    const char* identifier;
    const char* extension;
};

// The maker's bundles by plug-in number; the last row answers for every other number.
const BundleRow kBundles[] = {
    {ZT_PLUGIN_CRISPEL, ZT_BUNDLE_ID, ".plugin"},
    {ZT_PLUGIN_STANDALONE, ZT_APP_BUNDLE_ID, ".app"},
};

const BundleRow& RowFor(ZT_PLUGIN plugin) {
    for (const BundleRow& row : kBundles) {
        if (row.plugin == plugin) return row;
    }
    return kBundles[sizeof(kBundles) / sizeof(kBundles[0]) - 1];
}

// Executable paths of this many bytes or more yield no folder.
constexpr size_t kMaxPathBytes = 1024;

}  // namespace

zhkHost::zhkHost(ZT_PLUGIN plugin, DRV_HOST host, bool flag) : m_flag(flag) {
    m_pluginFolder = GetDylibParentFolderPath(plugin);
    // During construction this is the base's own; a derived record applies its values after.
    zhkHost::UpdateHostInfo();
    m_hostKind = host;
    m_credits.push_back(zhkCredit{L"wxWidgets", L"www.wxwidgets.org", "https://www.wxwidgets.org/"});
}

void zhkHost::UpdateHostInfo() {
    m_versionNumber = -1;
    m_productName.clear();
    m_versionString.clear();
    m_productFullName.clear();
    m_extraPageHeight = 0;
}

std::wstring zhkHost::HostDisplayName(DRV_HOST host) {
    switch (host) {
        case DRV_HOST_NONE: return L"[[None]]";
        case DRV_HOST_AFTER_EFFECTS: return L"After Effects";
        case DRV_HOST_PREMIERE_PRO: return L"Premiere Pro";
        case DRV_HOST_MEDIA_ENCODER: return L"Media Encoder";
        case DRV_HOST_DESKTOP: return L"Desktop";
    }
    return L"Unknown Host";
}

void zhkHost::SetupAfterDerivedHostInfo() {
    m_hostName = L"Unknown Host";
    m_hostName = HostDisplayName(m_hostKind);
    static const zhkColor kInitial[kColorCount] = {
        {42, 42, 42},  {155, 155, 155}, {11, 11, 11}, {149, 149, 149}, {47, 146, 211}, {16, 192, 32},
        {41, 41, 41},  {51, 51, 51},    {26, 26, 26}, {0, 0, 0},       {0, 0, 0},      {255, 255, 255},
        {0, 0, 0},     {56, 16, 8},     {0, 0, 0},    {0, 0, 0},
    };
    // Copies all 16 entries, so colours set earlier by SetColor or UpdateColors are lost.
    for (int i = 0; i < kColorCount; ++i) m_colors[i] = kInitial[i];
    // With the base's empty product name this gives " for After Effects".
    m_displayName = m_productName + L" for " + m_hostName;
}

void zhkHost::UpdatePopupTitle() { m_popupTitle = m_productName + L" "; }

void zhkHost::UpdateColors() {
    m_colors[4] = zhkColor{24, 131, 215};
    m_colors[9] = zhkColor{0, 85, 152};
}

// Rounds half away from zero: 3 at scale 1.5 gives 4.5, then 5.
int zhkHost::GetScaledIntPixel(double v) const { return int(std::round(v * m_pixelScale)); }

void zhkHost::AddFolderPath(std::wstring& path, const std::wstring& folder) {
    // No separator is checked or collapsed: "a/" plus "b" gives "a/b/".
    path += folder;
    path += L"/";
}

void zhkHost::SetHalvickFolder() {
    // The escaped blank belongs to the folder name; command substitution is never wanted here.
    wordexp_t words;
    // Zeroed before the call; wordfree runs only after a successful expansion.
    std::memset(&words, 0, sizeof(words));
    std::string expanded;
    if (wordexp("~/Library/Application\\ Support/Zentrel", &words, WRDE_NOCMD) == 0) {
        if (words.we_wordc > 0) expanded = words.we_wordv[0];
        wordfree(&words);
    }
    m_halvickFolder = ztString::Utf8ToWstring(expanded.c_str());
    m_halvickFolder += L"/";
    const ztUtf8String folder(ztString::WstringToUtf8(m_halvickFolder));
    // Parents too: below a fresh home folder "Library" itself may be missing.
    if (!ztFileSystem::doesFilepathExist(folder)) ztFileSystem::createDirectoryRecursively(folder);
}

std::wstring zhkHost::GetDylibParentFolderPath(ZT_PLUGIN plugin) {
    const BundleRow& row = RowFor(plugin);
    ztBundle::BundlePtr bundle = ztBundle::GetBundleWithIdentifier(row.identifier);
    if (!bundle) return std::wstring();
    const std::string executable = bundle->ExecutablePath();
    if (executable.empty() || executable.size() >= kMaxPathBytes) return std::wstring();
    if (!ztFileSystem::doesFilepathExist(ztUtf8String(executable))) return std::wstring();
    // Example: "/A/B/Foo.plugin/Contents/MacOS/Foo" is cut at the first ".plugin" to "/A/B/Foo",
    // then after its last slash to "/A/B/".
    const size_t ext = executable.find(row.extension);
    if (ext == std::string::npos) return std::wstring();
    std::string folder = executable.substr(0, ext);
    const size_t slash = folder.rfind('/');
    // A path with no slash before the extension gives an empty folder.
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    return ztString::Utf8ToWstring(folder.c_str());
}
