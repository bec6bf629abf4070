// The settings window: the one popup of the application. Its pages are the log-folder button, the
// user guide in a web view and the about page; it offers the download page when the update check
// finds a newer build.
#pragma once

#include "Popup/PopupServer.h"
#include "ornHost.h"
#include "wxUI/ztPopup.h"

class ornHostPopup : public ztPopup {
public:
    static constexpr int kDebugTextId = 10000;
    static constexpr int kLogsButtonId = 10006;

    ornHostPopup(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size, ornHost* host,
                 long style, TABS_ID tab);

    void OnLogsButtonClick(wxCommandEvent& e);
    void NewVersionFoundOnline(unsigned long version) override;

    wxButton* GetLogsButton() const { return m_logsButton; }

protected:
    ornHost* m_ornHost;
    wxButton* m_logsButton = nullptr;
};

// Starts the toolkit when it is not running yet, shows the settings window modally on `tab` and
// returns its modal result (wxID_OK or wxID_CANCEL); stops the toolkit again when it started it.
// `owner` is not used.
int ornHostOpenSettings(ornHost* host, void* owner, TABS_ID tab);

// The "HostSettings" handler: the request's "host", "plugin" and "tab" (0 when absent) choose the host
// record and the first tab. Adds nothing to the reply.
int HostSettingsPopup(void* userData, Popup::Parameters& parameters);

// The message of the update box.
wxString ornNewVersionMessage();
