/*
 * Implements a popup dialog, its application object, and its about page. ztPopupApp queues the
 * files the system asks it to open until SetPopup registers a ztPopup, then forwards them under
 * m_popupMutex. ztPopup::Setup builds the panels, tabs, user-guide web view, bottom links and
 * buttons, and can start the update-check worker; SetupFinish must follow it to fill the main
 * sizer, size the window and bind keys. Tab indices 0-3 show panel0, panel1, the web view and the
 * about page. Every closing path asks CheckClosing, runs BeforeClosing, stops the worker and ends
 * the dialog.
 */
#include "wxUI/ztPopup.h"

#include <algorithm>
#include <cmath>

#include <wx/display.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/richtext/richtextctrl.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include <curl/curl.h>

#include <mutex>

#include "String/ztString.h"
#include "wxUI/ztUpdateCheck.h"

#ifndef ZT_WEB_URL
#error "the web addresses come from the build settings"
#endif

namespace {

// Holds a ztMutex for one scope; the lock's log lines name the holder.
class ztMutexHold {
public:
    // Locks on construction and unlocks on destruction, so every return path from the holding
    // scope releases the mutex; copying is deleted so the same lock cannot be released twice.
    ztMutexHold(ztMutex& m, const char* who) : m_mutex(m) { m_mutex.lock(who); }
    ~ztMutexHold() { m_mutex.unlock(); }
    ztMutexHold(const ztMutexHold&) = delete;
    ztMutexHold& operator=(const ztMutexHold&) = delete;

private:
    ztMutex& m_mutex;
};

const char* const kLogSource = "ztCommon/Source/wxUI/ztPopup";

// std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int RoundHalfAway(double v) { return static_cast<int>(std::round(v)); }

wxString Wide(const std::wstring& s) { return wxString(s.c_str()); }

// The application object's progress lines.
void ztPopupLogInfo(const char* function, const std::string& message) {
    // The message text is built by the caller even when INFO is off; only the log call is skipped.
    if (g_logger.isLoggingActivated(ZT_LOG_LVL::INFO)) {
        g_logger.log(ztUtf8String(message), ZT_LOG_LVL::INFO, ztUtf8String(kLogSource), ztUtf8String(function));
    }
}

}  // namespace

// The update worker's event types. A positive int on ID_DOWNLOADTHREAD_END is treated as a version
// found online.
wxDEFINE_EVENT(ID_DOWNLOADTHREAD_UPDATE, wxCommandEvent);
wxDEFINE_EVENT(ID_DOWNLOADTHREAD_END, wxCommandEvent);

// ---------------------------------------------------------------------------------------------
// Application object

ztPopupApp::ztPopupApp() : m_popupMutex("") {}

bool ztPopupApp::OnInit() {
    ztPopupLogInfo("OnInit", "ztPopupApp - OnInit");
    return wxAppConsoleBase::OnInit();
}

int ztPopupApp::OnExit() {
    ztPopupLogInfo("OnExit", "ztPopupApp - OnExit");
    return wxAppBase::OnExit();
}

void ztPopupApp::MacNewFile() { ztPopupLogInfo("MacNewFile", "ztPopupApp - MacNewFile"); }

void ztPopupApp::MacReopenApp() { ztPopupLogInfo("MacReopenApp", "ztPopupApp - MacReopenApp"); }

void ztPopupApp::MacOpenURL(const wxString& url) {
    ztPopupLogInfo("MacOpenURL", "ztPopupApp - MacOpenUrl : " + url.utf8_string());
}

void ztPopupApp::MacOpenFile(const wxString& path) {
    ztPopupLogInfo("MacOpenFile", "ztPopupApp - MacOpenFile : " + path.utf8_string());
    wxArrayString files;
    files.Add(path);
    // A single file goes through MacOpenFiles, so it is queued or forwarded in the same way as a
    // batch.
    MacOpenFiles(files);
}

void ztPopupApp::MacOpenFiles(const wxArrayString& files) {
    ztPopupLogInfo("MacOpenFiles", "ztPopupApp - MacOpenFiles : ");
    for (const wxString& f : files) ztPopupLogInfo("MacOpenFiles", "  - " + f.utf8_string());
    // Holding the lock makes the choice between forwarding and queuing atomic with SetPopup. Files
    // that arrive before a popup are appended to m_pendingFiles; later ones go straight to the
    // popup.
    ztMutexHold hold(m_popupMutex, "MacOpenFiles");
    if (m_popup) {
        m_popup->OnMacOpenFiles(files);
    } else if (m_pendingFiles.IsEmpty()) {
        m_pendingFiles = files;
    } else {
        for (const wxString& f : files) m_pendingFiles.Add(f);
    }
}

// popup is used at once with the pending list, so it must not be null.
void ztPopupApp::SetPopup(ztPopup* popup) {
    ztPopupLogInfo("SetPopup", "ztPopupApp - SetPopup");
    ztMutexHold hold(m_popupMutex, "SetPopup");
    m_popup = popup;
    // The pending documents stay listed: a later popup is handed them too.
    m_popup->OnMacOpenFiles(m_pendingFiles);
}

// ---------------------------------------------------------------------------------------------
// Popup window

wxBEGIN_EVENT_TABLE(ztPopup, wxDialog)
    EVT_CLOSE(ztPopup::OnClose)
    EVT_MENU(wxID_EXIT, ztPopup::OnExit)
wxEND_EVENT_TABLE()

ztPopup::ztPopup(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size, zhkHost* host,
                 long style)
    : wxDialog(parent, -1, title, pos, size, style), m_host(host) {
    // Both handlers only Skip, so focus and activation keep their default handling.
    Bind(wxEVT_KILL_FOCUS, &ztPopup::OnKillFocus, this);
    Bind(wxEVT_ACTIVATE, &ztPopup::OnActivateEvent, this);
}

// A window deleted without a closing path (a test, a parent going away) must not leave its worker
// posting to freed memory.
ztPopup::~ztPopup() { DownloadThreadClose(); }

// Hooks for derived popups to override. The base versions accept every close and otherwise do
// nothing.
void ztPopup::OnMacOpenFiles(const wxArrayString&) {}
bool ztPopup::CheckClosing(bool, bool) { return true; }
void ztPopup::BeforeClosing(bool, bool) {}
void ztPopup::MouseActive() {}
void ztPopup::NewVersionFoundOnline(unsigned long) {}
void ztPopup::TabUpdated(bool) {}
void ztPopup::ResetFirstScreenLocation() {}

void ztPopup::OnKillFocus(wxFocusEvent& e) { e.Skip(); }
void ztPopup::OnActivateEvent(wxActivateEvent& e) { e.Skip(); }

// Any movement, entry or exit over handler counts as activity through MouseActive; the handlers
// Skip, so the control still sees the event.
void ztPopup::BindMouseActive(wxEvtHandler* handler) {
    handler->Bind(wxEVT_MOTION, &ztPopup::OnMousemove, this);
    handler->Bind(wxEVT_ENTER_WINDOW, &ztPopup::OnChildWindowEnter, this);
    handler->Bind(wxEVT_LEAVE_WINDOW, &ztPopup::OnChildLeaveEnter, this);
}

void ztPopup::AddComponent(wxEvtHandler* control) {
    if (control) BindMouseActive(control);
}

void ztPopup::OnMousemove(wxMouseEvent& e) {
    MouseActive();
    e.Skip();
}
void ztPopup::OnChildWindowEnter(wxMouseEvent& e) {
    MouseActive();
    e.Skip();
}
void ztPopup::OnChildLeaveEnter(wxMouseEvent& e) {
    MouseActive();
    e.Skip();
}

// Must run before SetupFinish, which adds the m_tabs, m_contentSizer and m_bottomSizer created
// here to m_mainSizer.
void ztPopup::Setup() {
    UpdateStyling(this);

    // The update and end handlers are bound before the worker starts, so an early event is not
    // lost.
    if (m_checkForUpdates) {
        Bind(ID_DOWNLOADTHREAD_UPDATE, &ztPopup::OnDownloadThreadUpdate, this);
        Bind(ID_DOWNLOADTHREAD_END, &ztPopup::OnDownloadThreadEnd, this);
        wxCommandEvent start;
        OnDownloadThread(start);
    }

    // The pixel scale follows the UI font: 12 pixels is 1.0.
    {
        // A temporary label measures the UI font: 18 pixels high gives a scale of 1.5, and a zero
        // height falls back to 1.0. The label is destroyed afterwards.
        wxStaticText* probe = new wxStaticText(this, wxID_ANY, "Salut");
        const int h = probe->GetFont().GetPixelSize().GetHeight();
        m_host->SetPixelScale(h > 0 ? h / 12.0 : 1.0);
        probe->Destroy();
    }

    m_mainPanel = new wxPanel(this, kMainPanelId);
    SetBGFG(this);
    SetBGFG(m_mainPanel);
    wxBoxSizer* dialogSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(dialogSizer);
    dialogSizer->Add(m_mainPanel, 1, wxEXPAND | wxALL, 0);

    m_webView = wxWebView::New(m_mainPanel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxWebViewBackendDefault, wxBORDER_NONE);
    // wxWebView::New returns null when no backend is available, so every later use checks
    // m_webView. The view stays hidden until tab 2 is shown.
    if (m_webView) {
        m_webView->SetWindowStyle(wxBORDER_NONE);
        m_webView->Hide();
        m_webView->LoadURL(wxString::FromUTF8(m_host->m_userGuideURL));
        m_webView->Bind(wxEVT_WEBVIEW_NAVIGATING, &ztPopup::OnWebviewNavigating, this);
        m_webView->Bind(wxEVT_WEBVIEW_LOADED, &ztPopup::OnWebviewLoaded, this);
    }

    m_panel0 = new wxPanel(m_mainPanel, -1, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_panel1 = new wxPanel(m_mainPanel, -1, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_about = new zhkHostDialog(this, m_mainPanel, false, -1);
    SetBGFG(m_panel0);
    SetBGFG(m_panel1);

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_contentSizer = new wxBoxSizer(wxHORIZONTAL);
    BindMouseActive(m_mainPanel);
    m_currentTab = 0;

    // hkTabs receives m_initialTab, while m_currentTab stays 0 until SetupFinish selects the
    // starting tab.
    m_tabs = new hkTabs(m_mainPanel, this, m_host, static_cast<unsigned long>(m_initialTab));
    m_tabs->SetTabsDesc(m_tabsDesc, kTabCount);
    // Every radio button event reaches OnTabSelection, which acts only on id 0.
    Bind(wxEVT_RADIOBUTTON, &ztPopup::OnTabSelection, this);

    m_boldFont = DeepCloneFont(GetFont());
    m_boldFont.MakeBold();
    const int p = m_boldFont.GetPixelSize().GetHeight();
    // Buttons are (2 x factor + 1) bold-font heights tall: a 14-pixel font with factor 0.5 gives
    // 28.
    m_buttonHeight = RoundHalfAway((2.0 * m_buttonHeightFactor + 1.0) * p);
    m_buttonSize = wxSize(-1, m_buttonHeight);

    m_bottomSizer = new wxBoxSizer(wxHORIZONTAL);
    const long linkStyle = wxHL_ALIGN_LEFT | wxBORDER_NONE | wxHL_CONTEXTMENU;
    wxHyperlinkCtrl* site = new wxHyperlinkCtrl(m_mainPanel, wxID_ANY, ZT_WEB_HOST, ZT_WEB_URL, wxDefaultPosition,
                                                wxDefaultSize, linkStyle);
    m_bottomSizer->Add(site, 0, wxLEFT | wxTOP | wxBOTTOM, 12);
    m_bottomSizer->AddSpacer(16);
    wxHyperlinkCtrl* feedback =
        new wxHyperlinkCtrl(m_mainPanel, wxID_ANY, "Send us your feedback!", wxString::FromUTF8(m_host->m_feedbackURL),
                            wxDefaultPosition, wxDefaultSize, linkStyle);
    m_bottomSizer->Add(feedback, 0, wxLEFT | wxTOP | wxBOTTOM, 12);
    m_bottomSizer->AddStretchSpacer(1);
    m_buttonCancel = new wxButton(m_mainPanel, kCancelId, "Cancel");
    m_buttonOK = new wxButton(m_mainPanel, kOKId, "OK");
    // Both buttons get weight 1, so they share the remaining width equally, and both get the bold
    // font, the hover bindings and the minimum height.
    for (wxButton* b : {m_buttonCancel, m_buttonOK}) {
        m_bottomSizer->Add(b, 1, wxEXPAND | wxALL, 6);
        StylizeButton(b);
        BindMouseActive(b);
        b->SetFont(m_boldFont);
        b->SetMinSize(m_buttonSize);
    }
    Bind(wxEVT_BUTTON, &ztPopup::OnButtonCancel, this, kCancelId);
    Bind(wxEVT_BUTTON, &ztPopup::OnButtonOK, this, kOKId);
    m_bottomSizer->SetMinSize(wxSize(-1, m_buttonHeight));
    m_bottomSizer->Layout();
}

// With resize set, the window is set to the computed minimum size; otherwise only the minimum
// changes.
void ztPopup::SetupFinish(bool resize) {
    m_mainSizer->Add(m_tabs, 0, wxEXPAND, 0);
    m_mainSizer->Add(m_contentSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 16);
    new hkLinePanel(m_mainPanel, m_mainSizer, 1, GetColor(4), true, true);
    m_mainSizer->AddSpacer(8);
    m_mainSizer->Add(m_bottomSizer, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    m_mainSizer->AddSpacer(8);

    m_mainPanel->SetSizer(m_mainSizer);
    m_mainPanel->Layout();
    m_mainPanel->Refresh();
    Layout();
    Refresh();
    m_tabs->paintNow(true);

    // The tallest page is measured before the starting tab is chosen, because measuring switches
    // tabs.
    ComputeMaxHeightTabs();
    UpdateTabSelection(m_initialTab);
    Centre(wxBOTH);
    SetSizeMinMargin(this, m_mainSizer, resize);
    // Keys are bound last, once every child exists, because connectKeyDownEvent only walks the
    // children present at the call.
    connectKeyDownEvent(this);
}

void ztPopup::SetSizeMinMargin(wxWindow* window, wxSizer* sizer, bool resize) {
    const wxSize min = sizer->GetMinSize();
    // Adds 32 pixels to each dimension, capped at kMaxSize: a 500 x 400 sizer minimum gives 532 x
    // 432 when both stay under the cap.
    const wxSize size(std::min(min.GetWidth() + 32, kMaxSize), std::min(min.GetHeight() + 32, kMaxSize));
    if (resize) window->SetSize(size);
    window->SetMinSize(size);
    window->Refresh();
}

// Shows tabs 0, 1 and 3 in turn to take each page's best height; the web view on tab 2 is not
// measured. Tab 3 is left as the current tab.
void ztPopup::ComputeMaxHeightTabs() {
    UpdateTabSelection(0);
    int h = m_panel0->GetBestSize().GetHeight();
    UpdateTabSelection(1);
    h = std::max(h, m_panel1->GetBestSize().GetHeight());
    UpdateTabSelection(3);
    h = std::max(h, m_about->GetBestSize().GetHeight());
    m_maxTabsHeight = h + m_host->m_extraPageHeight;
    // The content minimum is kMaxSize wide and as tall as the tallest page plus the host's extra
    // page height plus 24.
    m_contentSizer->SetMinSize(wxSize(kMaxSize, h + m_host->m_extraPageHeight + 24));
}

void ztPopup::UpdateTabSelection(int tab) {
    // A negative tab shows m_currentTab again; a non-negative one also becomes the current tab.
    if (tab < 0) {
        tab = m_currentTab;
    } else {
        m_currentTab = tab;
    }
    if (m_webView) {
        const bool show = tab == 2;
        m_webView->Show(show);
        // The user guide tab always opens on the guide itself.
        const wxString guide = wxString::FromUTF8(m_host->m_userGuideURL);
        if (show && m_webView->GetCurrentURL() != guide) m_webView->LoadURL(guide);
    }
    m_panel0->Show(tab == 0);
    m_panel1->Show(tab == 1);
    m_about->Show(tab == 3);
    m_mainPanel->Layout();
    m_mainPanel->Refresh();
    TabUpdated(false);
}

void ztPopup::OnTabSelection(wxCommandEvent& e) {
    // Only events with id 0 are tab changes, and their int carries the chosen tab index.
    if (e.GetId() != 0) return;
    m_currentTab = e.GetInt();
    UpdateTabSelection(-1);
    // TabUpdated gets true here, for a choice by the user, after UpdateTabSelection has already
    // called it with false.
    TabUpdated(true);
}

void ztPopup::OnResize(wxSizeEvent& e) {
    TabUpdated(false);
    e.Skip();
}

void ztPopup::connectKeyDownEvent(wxWindow* window) {
    if (!window) return;
    window->Bind(wxEVT_KEY_DOWN, &ztPopup::OnKeyDown, this);
    window->Bind(wxEVT_KEY_UP, &ztPopup::OnKeyUp, this);
    // Recurses through every descendant, so the keys reach OnKeyDown whichever control has focus.
    for (wxWindow* child : window->GetChildren()) connectKeyDownEvent(child);
}

void ztPopup::OnKeyDown(wxKeyEvent& e) {
    switch (e.GetKeyCode()) {
        case WXK_CONTROL:
            // The Control key on its own is consumed without Skip.
            return;
        case WXK_ESCAPE:
            if (e.GetModifiers() & wxMOD_CONTROL) {
                // Brings back a window that lies off screen.
                Move(100, 100);
            } else {
                // Escape without Control acts as the Cancel button, CheckClosing included.
                wxCommandEvent cancel(wxEVT_BUTTON, kCancelId);
                OnButtonCancel(cancel);
            }
            return;
        default:
            e.Skip();
    }
}

void ztPopup::OnKeyUp(wxKeyEvent& e) { e.Skip(); }

void ztPopup::Finish(int code) {
    // Works whether the dialog is shown modally or not: a modeless dialog keeps the return code
    // and is hidden.
    if (IsModal()) {
        EndModal(code);
    } else {
        SetReturnCode(code);
        Hide();
    }
}

void ztPopup::OnClose(wxCloseEvent& e) {
    // A refused close is vetoed when the event allows it. A close that cannot be vetoed still
    // returns without running the closing steps.
    if (!CheckClosing(false, false)) {
        if (e.CanVeto()) e.Veto();
        return;
    }
    BeforeClosing(false, false);
    // The worker is stopped before the dialog ends, so it is no longer running once the window
    // closes.
    DownloadThreadClose();
    Finish(wxID_CANCEL);
}

// Close(true) forces the close, so OnClose receives an event that cannot be vetoed.
void ztPopup::OnExit(wxCommandEvent&) { Close(true); }

void ztPopup::OnButtonCancel(wxCommandEvent&) {
    if (!CheckClosing(true, false)) return;
    BeforeClosing(true, false);
    DownloadThreadClose();
    Finish(wxID_CANCEL);
}

void ztPopup::OnButtonOK(wxCommandEvent&) {
    // (true, true) marks the OK path for the hooks; Cancel passes (true, false) and the window
    // close passes (false, false).
    if (!CheckClosing(true, true)) return;
    BeforeClosing(true, true);
    DownloadThreadClose();
    Finish(wxID_OK);
    // After the return code is set, the title is cleared and the window is shrunk to 100 x 100 and
    // hidden.
    SetTitle(wxString());
    // The opening size is also the minimum size, which would hold the window at its full size.
    SetMinSize(wxDefaultSize);
    SetSize(100, 100);
    Hide();
}

// ---------------------------------------------------------------------------------------------
// Colour theme and control styling

wxColour ztPopup::GetColor(int index) const { return zhkColorToWxColor(m_host->GetColor(index)); }

// The colour reaches the host as red, green and blue only; its alpha is dropped.
void ztPopup::SetColor(int index, wxColour c) { m_host->SetColor(index, zhkColor{c.Red(), c.Green(), c.Blue()}); }

void ztPopup::UpdateStyling(wxWindow* w) {
    // With no window, only slot 14 is refreshed, from slot 8. Otherwise slot 1 becomes dark grey,
    // slot 0 light grey, and slots 8, 2 and 14 come from NewColorMultiply of slot 0 with 6/7, 5/7
    // and 1/1.
    m_managedThemeActive = m_managedThemeRequested;
    if (!w) {
        SetColor(14, GetColor(8));
        return;
    }
    SetColor(0, w->GetBackgroundColour());
    SetColor(1, wxColour(48, 48, 48));
    SetColor(0, wxColour(236, 236, 236));
    const wxColour base = GetColor(0);
    SetColor(8, NewColorMultiply(&base, 6, 7));
    SetColor(2, NewColorMultiply(&base, 5, 7));
    SetColor(14, NewColorMultiply(&base, 1, 1));
}

void ztPopup::SetBGFG(wxWindow* w) {
    // Sets only the foreground, to slot 1; the background is left as it is.
    if (w) w->SetForegroundColour(GetColor(1));
}
void ztPopup::SetBGFG_(wxWindow* w) { SetBGFG(w); }
void ztPopup::SetDarkBGFG(wxWindow* w) { SetBGFG(w); }

void ztPopup::ButtonSetBGFG(wxWindow* w) {
    if (w) w->SetForegroundColour(GetColor(4));
}

void ztPopup::StylizeButton(wxButton* b) {
    if (!b) return;
    ButtonSetBGFG(b);
    b->Bind(wxEVT_ENTER_WINDOW, &ztPopup::OnButtonHover, this);
    b->Bind(wxEVT_LEAVE_WINDOW, &ztPopup::OnButtonLeave, this);
    b->Bind(wxEVT_LEFT_DOWN, &ztPopup::OnButtonPressed, this);
}

void ztPopup::ButtonHover(wxWindow*) {}
void ztPopup::ButtonPressed(wxWindow*) {}
// Leaving restores the slot 4 foreground that ButtonSetBGFG gave the button.
void ztPopup::ButtonLeave(wxWindow* w) {
    if (w) w->SetForegroundColour(GetColor(4));
}

void ztPopup::OnButtonHover(wxMouseEvent&) {}

// The event id names the button; FindWindowById may give null, which ButtonLeave ignores.
void ztPopup::OnButtonLeave(wxMouseEvent& e) { ButtonLeave(wxWindow::FindWindowById(e.GetId())); }

void ztPopup::OnButtonPressed(wxMouseEvent& e) {
    ButtonPressed(wxWindow::FindWindowById(e.GetId()));
    e.Skip();
}

bool ztPopup::ButtonIsSpecial(wxWindow* w) {
    // The popup's own OK button and the about page's OK button both count.
    return w && (w->GetId() == kOKId || w->GetId() == zhkHostDialog::kOKId);
}

// ---------------------------------------------------------------------------------------------
// About page and user guide

void ztPopup::ShowAbout(wxWindow* parent, const wxPoint& pos) {
    const wxString title = "About " + Wide(m_host->m_displayName);
    // Without a parent, wxDIALOG_NO_PARENT makes the dialog a top-level window on its own.
    long style = wxCAPTION | wxCLOSE_BOX | wxSTAY_ON_TOP;
    if (!parent) style |= wxDIALOG_NO_PARENT;
    wxDialog* dialog = new wxDialog(parent, wxID_ANY, title, pos, wxSize(280, 250), style);
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    dialog->SetSizer(sizer);
    // Expanded so that the page takes the dialog's width rather than its own.
    sizer->Add(new zhkHostDialog(this, dialog, true, -1), 1, wxEXPAND, 0);
    SetBGFG(dialog);
    // 340 x 250, grown where the page needs more so that nothing is cut off.
    wxSize size = dialog->GetBestSize();
    size.IncTo(wxSize(340, 250));
    dialog->SetSize(size);
    dialog->Layout();
    dialog->ShowModal();
    // ShowModal blocks until the dialog ends; the dialog is destroyed afterwards.
    dialog->Destroy();
}

bool ztPopup::IsNavigationAllowed(const std::wstring& url, const std::string& userGuideURL) {
    const auto startsWith = [&url](const std::wstring& prefix) { return url.compare(0, prefix.size(), prefix) == 0; };
    const std::wstring guide = ztString::Utf8ToWstring(userGuideURL.c_str());
    // Everything before '#' in the guide address is the allowed prefix, so other anchors of the
    // same page stay in the view.
    const std::wstring base = guide.substr(0, guide.find(L'#'));
    // Built once, on the first call, from the build-time prefixes.
    static const std::wstring kAlways[] = {
        L"res://", L"javascript:", L"about:blank", ztString::Utf8ToWstring(ZT_NAV_ANALYTICS_PREFIX),
        ztString::Utf8ToWstring(ZT_NAV_VIDEO_PREFIX)};
    static const std::wstring kPixel = ztString::Utf8ToWstring(ZT_NAV_PIXEL_PATH);
    if (startsWith(base)) return true;
    for (const std::wstring& prefix : kAlways) {
        if (startsWith(prefix)) return true;
    }
    // Last, any address that contains the pixel path anywhere is allowed.
    return url.find(kPixel) != std::wstring::npos;
}

void ztPopup::OnWebviewNavigating(wxWebViewEvent& e) {
    const wxString url = e.GetURL();
    if (IsNavigationAllowed(url.ToStdWstring(), m_host->m_userGuideURL)) return;
    // A disallowed address is stopped in the view and opened in the default browser instead.
    e.Veto();
    wxLaunchDefaultBrowser(url);
}

void ztPopup::OnWebviewLoaded(wxWebViewEvent&) {}

// ---------------------------------------------------------------------------------------------
// Update check: the worker is MyThread (ztUpdateCheck).

void ztPopup::OnDownloadThread(wxCommandEvent&) {
    // A running download is left alone; a finished worker that is still held is stopped before a
    // new one is made.
    if (m_downloading) return;
    DownloadThreadClose();
    // libcurl's process-wide set-up, once and before any worker uses it.
    static std::once_flag curlReady;
    // std::call_once gives one curl_global_init per process, even when several popups start
    // workers.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_host->SetHalvickFolder();
    MyThread* thread = new MyThread(this, wxString::FromUTF8(m_host->m_versionFileName),
                                    wxString::FromUTF8(m_host->m_changelogZipURL), Wide(m_host->m_halvickFolder),
                                    wxString::FromUTF8(m_host->m_changelogZipName));
    // m_thread holds the worker whether or not Create succeeds, and DownloadThreadClose later
    // deletes it.
    m_thread = thread;
    if (thread->Create() == wxTHREAD_NO_ERROR) {
        m_threadStarted = true;
        m_downloading = true;
        thread->Run();
    }
}

void ztPopup::OnDownloadThreadEnd(wxCommandEvent& e) {
    // Cleared first, so that a later OnDownloadThread can start a new worker.
    m_downloading = false;
    // An end that arrives after a closing path stopped the worker belongs to a closed window.
    if (!m_thread) return;
    // A positive int is a version number found online; zero or less reports nothing.
    if (e.GetInt() > 0) NewVersionFoundOnline(static_cast<unsigned long>(e.GetInt()));
    DownloadThreadClose();
}

void ztPopup::OnDownloadThreadUpdate(wxCommandEvent&) {}

void ztPopup::DownloadThreadClose() {
    if (!m_thread) return;
    // Delete with wxTHREAD_WAIT_BLOCK waits for the worker to stop before the object is deleted.
    // m_thread is then nulled, so a second call does nothing.
    m_threadMutex.Lock();
    if (m_thread->Delete(nullptr, wxTHREAD_WAIT_BLOCK) != wxTHREAD_NO_ERROR) wxLogDebug("Can't delete the thread!");
    m_threadMutex.Unlock();
    delete m_thread;
    m_thread = nullptr;
}

// ---------------------------------------------------------------------------------------------
// About panel

wxBEGIN_EVENT_TABLE(zhkHostDialog, wxPanel)
    EVT_BUTTON(zhkHostDialog::kOKId, zhkHostDialog::OnOK)
    EVT_CLOSE(zhkHostDialog::OnClose)
wxEND_EVENT_TABLE()

zhkHostDialog::zhkHostDialog(ztPopup* popup, wxWindow* parent, bool standalone, int id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_popup(popup),
      m_host(popup->GetHost()),
      m_standalone(standalone) {
    // Only a standalone page has a dialog. wxDynamicCast gives null when parent is not a wxDialog,
    // and OnOK and OnClose then do nothing.
    if (m_standalone) m_dialog = wxDynamicCast(parent, wxDialog);
    m_popup->SetBGFG(this);
    m_sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_sizer);
    // The OK button and its row are made before SetupAboutUI, which adds the row to m_sizer.
    if (m_standalone) {
        m_buttonOK = new wxButton(this, kOKId, "OK");
        m_buttonsSizer = new wxBoxSizer(wxHORIZONTAL);
    }
    SetupAboutUI();
    if (m_standalone) {
        m_popup->ButtonSetBGFG(m_buttonOK);
        m_buttonOK->Bind(wxEVT_ENTER_WINDOW, &zhkHostDialog::OnButtonEnter, this);
        m_buttonOK->Bind(wxEVT_LEAVE_WINDOW, &zhkHostDialog::OnButtonLeave, this);
        m_buttonOK->Bind(wxEVT_LEFT_DOWN, &zhkHostDialog::OnButtonDown, this);
        m_buttonsSizer->Add(m_buttonOK, 0, wxEXPAND | wxALL, m_buttonBorder);
    }
}

void zhkHostDialog::SetupAboutUI() {
    // The logo is optional: missing data, a failed PNG decode or a bad bitmap leaves it out, and
    // wxLogNull silences the decoder's messages.
    if (m_host->m_logoData && m_host->m_logoSize > 0) {
        wxLogNull quiet;
        wxMemoryInputStream stream(m_host->m_logoData, m_host->m_logoSize);
        wxImage image;
        if (image.LoadFile(stream, wxBITMAP_TYPE_PNG) && image.IsOk()) {
            wxBitmap bitmap(image);
            if (bitmap.IsOk()) {
                m_logo = new wxStaticBitmap(this, wxID_ANY, bitmap);
                m_sizer->Add(m_logo, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 8);
            }
        }
    }

    const wxString version = "Version " + Wide(m_host->m_versionString) + " (Build " +
                             wxString::Format("%d", m_host->m_versionNumber) + ", Intel" + ")";
    m_versionText = new wxStaticText(this, wxID_ANY, version, wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    wxFont font = DeepCloneFont(m_versionText->GetFont());
    font.MakeBold();
    const wxSize pixel = font.GetPixelSize();
    // Both font dimensions are enlarged by 1.4 with rounding, so 13 pixels becomes 18.
    font.SetPixelSize(wxSize(RoundHalfAway(pixel.GetWidth() * 1.4), RoundHalfAway(pixel.GetHeight() * 1.4)));
    m_versionText->SetFont(font);
    // Measured again with the larger font: the label keeps the width of its first font otherwise.
    m_versionText->SetMinSize(wxSize(m_versionText->GetTextExtent(version).GetWidth(), -1));
    m_sizer->Add(m_versionText, 0, wxEXPAND | wxALL, 8);

    wxSize fontPixels = font.GetPixelSize();
    m_richText = new wxRichTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition,
                                    wxSize(-1, ComputeTextHeight(&fontPixels, 8)),
                                    wxRE_READONLY | wxRE_MULTILINE | wxRE_CENTRE_CARET | wxTE_AUTO_URL |
                                        wxTE_NO_VSCROLL | wxHSCROLL | wxBORDER_NONE);
    // Its best width is that of its longest line laid out unwrapped; the page asks for less.
    m_richText->SetMinSize(wxSize(320, ComputeTextHeight(&fontPixels, 8)));
    m_richText->SetBackgroundColour(m_popup->GetColor(0));
    m_richText->EnableScrolling(true, false);
    // Freeze holds back repaints while the text and styles are written; Thaw below repaints once.
    m_richText->Freeze();
    m_richText->SetDefaultStyle(wxRichTextAttr());
    m_richText->BeginAlignment(wxTEXT_ALIGNMENT_CENTRE);
    m_richText->BeginTextColour(m_popup->GetColor(1));
    // Writes text underlined and tagged with url; clicks on it reach OnTextURL.
    const auto link = [this](const wxString& text, const wxString& url) {
        wxRichTextAttr style;
        style.SetFontUnderlined(true);
        style.SetTextEffectFlags(wxTEXT_ATTR_EFFECT_NONE);
        m_richText->BeginStyle(style);
        m_richText->BeginURL(url);
        m_richText->WriteText(text);
        m_richText->EndURL();
        m_richText->EndStyle();
    };
    m_richText->WriteText("More Infos on : ");
    link(Wide(m_host->m_productURL), Wide(m_host->m_productURL));
    m_richText->WriteText("\n\nUsing :");
    for (const zhkCredit& credit : m_host->m_credits) {
        m_richText->WriteText("\n" + Wide(credit.name) + " : ");
        link(Wide(credit.label), wxString::FromUTF8(credit.url));
    }
    m_richText->WriteText(L"\n\n\u00a9 Zentrel 2026, all rights reserved : ");
    link("WWW", ZT_WEB_URL);
    m_richText->WriteText(" | ");
    link("Facebook", ZT_FACEBOOK_URL);
    m_richText->WriteText(" | ");
    link("Twitter", ZT_TWITTER_URL);
    m_richText->WriteText("\n");
    m_richText->EndTextColour();
    m_richText->EndAlignment();
    m_richText->Thaw();
    m_richText->Bind(wxEVT_TEXT_URL, &zhkHostDialog::OnTextURL, this);
    m_sizer->Add(m_richText, 1, wxEXPAND | wxALL, 0);
    m_popup->SetBGFG(m_richText);

    if (m_standalone) {
        // At its natural height: the text above takes what the dialog has to spare.
        m_sizer->Add(m_buttonsSizer, 0, wxEXPAND | wxALL, 8);
        // Pushes the OK button to the right end of its row at its natural width. (A spacer of weight
        // 8432 against a button of weight 1 would make the sizer ask for 8433 button widths.)
        m_buttonsSizer->InsertStretchSpacer(0, 1);
    }
}

void zhkHostDialog::OnTextURL(wxTextUrlEvent& e) {
    // Opens the clicked address in the default browser, then lets the event continue.
    wxLaunchDefaultBrowser(e.GetString());
    e.Skip();
}

void zhkHostDialog::OnOK(wxCommandEvent&) {
    // Only a standalone page ends its dialog; an embedded page ignores its OK and close.
    if (m_standalone && m_dialog) m_dialog->EndModal(wxID_OK);
}

void zhkHostDialog::OnClose(wxCloseEvent&) {
    if (m_standalone && m_dialog) m_dialog->EndModal(wxID_CANCEL);
}

// These forward to the popup's button hooks with this page's OK button, so both OK buttons react
// in the same way.
void zhkHostDialog::OnButtonEnter(wxMouseEvent&) { m_popup->ButtonHover(m_buttonOK); }

void zhkHostDialog::OnButtonLeave(wxMouseEvent&) { m_popup->ButtonLeave(m_buttonOK); }

void zhkHostDialog::OnButtonDown(wxMouseEvent& e) {
    m_popup->ButtonPressed(m_buttonOK);
    e.Skip();
}

// ---------------------------------------------------------------------------------------------

bool MoreThanOneScreen() { return wxDisplay::GetCount() > 1; }

// True only when the window lies on display index 0; GetFromWindow gives wxNOT_FOUND when the
// window is on no display.
bool WindowOnPrimary(wxWindow* window) { return wxDisplay::GetFromWindow(window) == 0; }
