/*
 * Serves the "HostSettings" popup request. HostSettingsPopup reads the request's host, plugin and
 * tab numbers, makes an ornHostWX record from them and hands it to ornHostOpenSettings. That
 * function brings wxWidgets up if needed, builds an ornHostPopup on the requested tab, runs it
 * modally and stops the toolkit only if it started it. The window fills its tab strip from kTabs,
 * adds its pages and a Debug row with the log-export button, and offers the download page when the
 * update check reports a newer build.
 */
#include "ornHostPopup.h"

#include <memory>

#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/socket.h>

#include "FileSystem/ztFileSystem.h"
#include "Utils/ztLogging.h"
#include "Utils/ztUtils.h"
#include "ornHostWX.h"
#include "wxUI/ztWXUtils.h"
#include "ztConfig/ztConfig.h"

#ifndef ZT_DOWNLOAD_URL
#error "the web addresses come from the build settings"
#endif

namespace {

// One entry of the tab strip: its text serves as both the tab's text and label.
struct TabRow {
    const char* label;
    bool visible;
};

// The hidden first tab keeps its three blanks: the strip takes its padding from the first label.
const TabRow kTabs[ztPopup::kTabCount] = {
    {"   ", false},
    {"Settings", true},
    {"User Guide", true},
    {"About Orrin", true},
};

// The application's identity as the logger and the product folders read it.
void FillConfig() {
    // Set again on every log export, just before the logger zips the logs, so the export always
    // runs with this identity.
    g_config.version = ZtVersion{1, 0, 5, 0};
    g_config.build = 26;
    g_config.productName = "Orrin";
    g_config.text1 = "";
    g_config.text2 = "Orrin";
    g_config.text3 = ZT_PRODUCT_URL;
    g_config.productFolderName = "Orrin";
    g_config.iniFileName = "";
    g_config.text6 = "";
    g_config.logFolderName = "Logs";
}

// A member that is absent or not an int gives 0, so a request carrying "tab" as the string "2"
// opens tab 0.
int MemberInt(const rapidjson::Document& request, const char* name) {
    const auto it = request.FindMember(name);
    return it != request.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

}  // namespace

wxString ornNewVersionMessage() {
    return wxString("A new version of Orrin is available ! Download now on ") + ZT_WEB_HOST +
           "  \n Please click OK to be redirected to our website";
}

ornHostPopup::ornHostPopup(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size,
                           ornHost* host, long style, TABS_ID tab)
    : ztPopup(parent, title, pos, size, host, style), m_ornHost(host) {
    m_initialTab = tab;
    for (int i = 0; i < kTabCount; ++i) {
        m_tabsDesc[i].text = kTabs[i].label;
        m_tabsDesc[i].label = kTabs[i].label;
        m_tabsDesc[i].visible = kTabs[i].visible;
    }
    m_checkForUpdates = true;
    Setup();

    // The pages go into the content sizer in kTabs order: panel 0, the settings panel, the guide
    // and the about page, each with proportion 1 so it fills the area.
    m_contentSizer->Add(m_panel0, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 0);
    m_contentSizer->Add(m_panel1, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 0);
    // The guide runs 15 pixels into each side margin.
    if (m_webView) m_contentSizer->Add(m_webView, 1, wxEXPAND | wxLEFT | wxRIGHT, -15);
    m_contentSizer->Add(m_about, 1, wxEXPAND | wxTOP, 8);

    // Two columns with 16-pixel gaps; column 1 grows, so the button column takes the width the
    // "Debug" label leaves. Each spacer pair fills one empty row, so the Debug row sits between an
    // empty row above and one below.
    wxFlexGridSizer* grid = new wxFlexGridSizer(2, 16, 16);
    grid->AddGrowableCol(1);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    wxStaticText* debug = new wxStaticText(m_panel1, kDebugTextId, "Debug");
    SetBGFG_(debug);
    AddComponent(debug);
    grid->Add(debug, 1, wxTOP, 4);
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    m_logsButton = new wxButton(m_panel1, kLogsButtonId, "Open Logs folder");
    AddComponent(m_logsButton);
    StylizeButton(m_logsButton);
    row->Add(m_logsButton, 1, wxALL, 4);
    column->Add(row, 1, wxALL, 4);
    grid->Add(column, 1, wxEXPAND | wxALL, 0);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    m_panel1->SetSizer(grid);
    Bind(wxEVT_BUTTON, &ornHostPopup::OnLogsButtonClick, this, kLogsButtonId);

    SetupFinish(true);
}

// An empty path means the export produced nothing, and then no folder is opened.
void ornHostPopup::OnLogsButtonClick(wxCommandEvent&) {
    FillConfig();
    const ztUtf8String path = g_logger.exportZipLogs();
    if (!path.Empty()) ztFileSystem::openFileOrFolder(path, false, true, true);
}

void ornHostPopup::NewVersionFoundOnline(unsigned long version) {
    // Only a strictly newer build is offered: with m_currentVersion 26, a reported 26 returns at
    // once and 27 shows the box. Cancel leaves the browser closed.
    if (!(static_cast<unsigned long>(m_host->m_currentVersion) < version)) return;
    if (wxMessageBox(ornNewVersionMessage(), "Update !", wxOK | wxCANCEL, this) == wxOK) {
        ztUtils::openURLInDefaultBrowser(ztUtf8String(ZT_DOWNLOAD_URL));
    }
}

int ornHostOpenSettings(ornHost* host, void*, TABS_ID tab) {
    const bool started = wxStart(false, false, true, false, "Orrin", "Zentrel");
    // No display to show a window on: the toolkit did not come up.
    if (!wxTheApp) return wxID_CANCEL;
    // Socket support and the PNG decoder are readied before the window is built; the PNG handler
    // is added only when it is missing, so repeated calls do not register it twice.
    wxSocketBase::Initialize();
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxTheApp->SetExitOnFrameDelete(false);
    host->UpdateColors();
    host->m_popupTitle = host->m_productName + L" " + host->m_versionString + L" for Adobe CC";

    ornHostPopup* popup = new ornHostPopup(nullptr, wxString(host->m_popupTitle.c_str()), wxDefaultPosition,
                                           wxDefaultSize, host, wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER, tab);
    // The window is deleted right after ShowModal returns, so it is gone before wxEnd may run.
    popup->Move(32, 32);
    popup->Show();
    const int result = popup->ShowModal();
    delete popup;
    // Stopped only by the one who started it: a caller with its own toolkit keeps it.
    if (started && wxTheApp) wxEnd();
    return result;
}

int HostSettingsPopup(void*, Popup::Parameters& parameters) {
    const int host = MemberInt(parameters.request, Popup::kKeyHost);
    const int plugin = MemberInt(parameters.request, Popup::kKeyPlugin);
    const int tab = MemberInt(parameters.request, Popup::kKeyTab);
    // The shared_ptr keeps the record alive for the whole modal run, while the window holds a raw
    // pointer to it; it is freed when the handler returns. The numbers are cast to the enums
    // unchecked.
    auto record = std::make_shared<ornHostWX>(static_cast<ZT_PLUGIN>(plugin), static_cast<DRV_HOST>(host), false);
    return ornHostOpenSettings(record.get(), nullptr, static_cast<TABS_ID>(tab));
}
