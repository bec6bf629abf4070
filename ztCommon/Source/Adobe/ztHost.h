// The companion application's host record: the product's identity, version and web addresses, the
// host application the request came from, the colour table of the windows and the pixel scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Popup/PopupFormat.h"
#include "Utils/ztColor.h"

// A library acknowledged on the about page.
struct zhkCredit {
    std::wstring name;
    std::wstring label;  // link text
    std::string url;     // link target
};

class zhkHost {
public:
    static constexpr int kColorCount = 16;

    zhkHost(ZT_PLUGIN plugin, DRV_HOST host, bool flag);
    virtual ~zhkHost() = default;
    zhkHost(const zhkHost&) = delete;
    zhkHost& operator=(const zhkHost&) = delete;

    // Product values; the base has none.
    virtual void UpdateHostInfo();

    // Host name, colour table and display name, from the values UpdateHostInfo set.
    void SetupAfterDerivedHostInfo();
    void UpdatePopupTitle();
    // The settings window's accents.
    void UpdateColors();

    zhkColor GetColor(int index) const { return m_colors[index]; }
    void SetColor(int index, zhkColor c) { m_colors[index] = c; }

    void SetPixelScale(double s) { m_pixelScale = s; }
    double GetScaledPixel(double v) const { return v * m_pixelScale; }
    int GetScaledIntPixel(double v) const;

    std::wstring GetLocalFolder() const { return m_halvickFolder + m_productName + L"/"; }
    std::wstring GetFFmpegFolder() const { return m_pluginFolder; }
    static void AddFolderPath(std::wstring& path, const std::wstring& folder);

    // "~/Library/Application Support/Zentrel/", created when missing.
    void SetHalvickFolder();

    // The folder holding the bundle of `plugin`, ending in "/"; empty when that bundle is not loaded.
    static std::wstring GetDylibParentFolderPath(ZT_PLUGIN plugin);
    // The display name of a host kind; "Unknown Host" for a value outside the enumeration.
    static std::wstring HostDisplayName(DRV_HOST host);

    std::wstring m_pluginFolder;
    int m_versionNumber = 0;
    std::wstring m_productName;
    std::wstring m_versionString;
    std::wstring m_productFullName;
    std::wstring m_productURL;
    int m_extraPageHeight = 0;
    std::string m_changelogZipName;
    std::string m_versionFileName;
    std::string m_changelogZipURL;
    std::string m_userGuideURL;
    int64_t m_currentVersion = 0;
    std::string m_feedbackURL;
    std::vector<zhkCredit> m_credits;
    DRV_HOST m_hostKind = DRV_HOST_NONE;
    std::wstring m_displayName;
    std::wstring m_hostName;
    std::wstring m_popupTitle;
    zhkColor m_colors[kColorCount] = {};
    const unsigned char* m_logoData = nullptr;
    unsigned long m_logoSize = 0;
    std::wstring m_halvickFolder;
    double m_pixelScale = 1.0;
    // Kept as the request handler passes it; no window reads it.
    bool m_flag = false;
};
