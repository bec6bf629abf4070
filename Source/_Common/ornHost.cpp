/*
 * Fills the host record with Orrin's fixed values: build number, product name, dotted version
 * text, full name, and the web addresses and file names, which the build settings supply as
 * macros.
 */
#include "ornHost.h"

#include "String/ztString.h"

#ifndef ZT_PRODUCT_URL
#error "the web addresses come from the build settings"
#endif

ornHost::ornHost(ZT_PLUGIN plugin, DRV_HOST host, bool flag) : zhkHost(plugin, host, flag) {
    ornHost::UpdateHostInfo();
    SetupAfterDerivedHostInfo();
}

void ornHost::UpdateHostInfo() {
    m_versionNumber = 26;
    m_currentVersion = m_versionNumber;
    m_productName = L"Orrin";
    // The numbers join with a dot before each one but the first, so {1, 0, 5} gives L"1.0.5".
    const int numbers[] = {1, 0, 5};
    m_versionString.clear();
    for (int n : numbers) {
        if (!m_versionString.empty()) m_versionString += L".";
        m_versionString += std::to_wstring(n);
    }
    m_productFullName = m_productName + L" " + m_versionString;
    m_productURL = ztString::Utf8ToWstring(ZT_PRODUCT_URL);
    m_userGuideURL = ZT_PRODUCT_URL;
    m_changelogZipName = "Changelog_Orrin.zip";
    m_versionFileName = "Orrin.txt";
    m_changelogZipURL = ZT_CHANGELOG_URL;
    m_feedbackURL = ZT_FEEDBACK_URL;
    m_extraPageHeight = 48;
}
