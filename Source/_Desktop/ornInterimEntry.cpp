// Interim entry of Orrin until the command-line entry exists: starts the toolkit and shows the popup
// frame on the About tab, with the application's own host record. Replaced by ornDesktopMain.cpp.
#include <wx/image.h>

#include "ornHostWX.h"
#include "wxUI/ztPopup.h"

// The application object has no main of its own, so main below brings the toolkit up through
// wxStart.
wxIMPLEMENT_APP_NO_MAIN(ztPopupApp);

namespace {

class ornInterimPopup : public ztPopup {
public:
    ornInterimPopup(zhkHost* host, int tab)
        : ztPopup(nullptr, "Orrin 1.0.5 for Adobe CC", wxDefaultPosition, wxDefaultSize, host,
                  wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER) {
        static const char* const kLabels[kTabCount] = {"   ", "Settings", "User Guide", "About Orrin"};
        for (int i = 0; i < kTabCount; ++i) {
            m_tabsDesc[i].text = kLabels[i];
            m_tabsDesc[i].label = kLabels[i];
            // Every tab but the first is visible; the first, labelled with three blanks, stays
            // hidden.
            m_tabsDesc[i].visible = i != 0;
        }
        m_initialTab = tab;
        Setup();
        m_contentSizer->Add(m_panel0, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 0);
        m_contentSizer->Add(m_panel1, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 0);
        // The guide page is added with no border.
        if (m_webView) m_contentSizer->Add(m_webView, 1, wxEXPAND, 0);
        m_contentSizer->Add(m_about, 1, wxEXPAND | wxTOP, 8);
        SetupFinish(true);
    }
};

}  // namespace

int main() {
    // A toolkit that cannot start ends the program with status 1; this main always owns the
    // toolkit, so wxEnd runs unconditionally at the end.
    if (!wxStart(false, false, true, false, "Orrin", "Zentrel")) return 1;
    wxImage::AddHandler(new wxPNGHandler);
    wxTheApp->SetExitOnFrameDelete(false);
    ornHostWX host(ZT_PLUGIN_STANDALONE, DRV_HOST_DESKTOP, false);
    host.UpdateColors();
    int result = wxID_CANCEL;
    {
        ornInterimPopup* popup = new ornInterimPopup(&host, TABS_ID_ABOUT);
        popup->Move(32, 32);
        popup->Show();
        result = popup->ShowModal();
        // Deleted inside the block, before wxEnd, while host on the stack still lives.
        delete popup;
    }
    wxEnd();
    // Status 0 only when the window closes with wxID_OK; closing it any other way gives 1.
    return result == wxID_OK ? 0 : 1;
}
