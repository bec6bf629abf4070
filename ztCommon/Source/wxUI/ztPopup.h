// The companion application's object and the frame every popup window shares: the tab strip, the
// pages (two filled by the derived window, the user guide in a web view, the about page), the bottom
// bar, the colour theme, key handling, the closing protocol and the update-check hook.
#pragma once

#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/thread.h>
#include <wx/webview.h>

#include "Adobe/ztHost.h"
#include "Utils/ztLogging.h"
#include "wxUI/ztTabs.h"
#include "wxUI/ztWXUtils.h"

class wxRichTextCtrl;
class wxStaticBitmap;
class wxTextUrlEvent;
class ztPopup;

// The update check's events: the worker posts END (its integer the build number found, 0 when none);
// UPDATE is bound and never posted.
wxDECLARE_EVENT(ID_DOWNLOADTHREAD_UPDATE, wxCommandEvent);
wxDECLARE_EVENT(ID_DOWNLOADTHREAD_END, wxCommandEvent);

class ztPopupApp : public wxApp {
public:
    ztPopupApp();

    bool OnInit() override;
    int OnExit() override;
    // Documents handed over by the desktop before a popup exists wait in m_pendingFiles. The toolkit
    // calls these only on macOS; here they are plain methods for a desktop integration to call.
    virtual void MacOpenFiles(const wxArrayString& files);
    virtual void MacOpenFile(const wxString& path);
    virtual void MacOpenURL(const wxString& url);
    virtual void MacNewFile();
    virtual void MacReopenApp();

    virtual void SetPopup(ztPopup* popup);

    const wxArrayString& PendingFiles() const { return m_pendingFiles; }

protected:
    ztPopup* m_popup = nullptr;
    ztMutex m_popupMutex;
    wxArrayString m_pendingFiles;
};

// The about page (tab 3), or the content of the stand-alone about dialog.
class zhkHostDialog : public wxPanel {
public:
    zhkHostDialog(ztPopup* popup, wxWindow* parent, bool standalone, int id);

    void SetupAboutUI();
    void OnTextURL(wxTextUrlEvent& e);
    void OnOK(wxCommandEvent& e);
    void OnClose(wxCloseEvent& e);

    wxStaticBitmap* GetLogo() const { return m_logo; }
    wxStaticText* GetVersionText() const { return m_versionText; }
    wxRichTextCtrl* GetRichText() const { return m_richText; }

    static constexpr int kOKId = 1004;

private:
    void OnButtonEnter(wxMouseEvent& e);
    void OnButtonLeave(wxMouseEvent& e);
    void OnButtonDown(wxMouseEvent& e);

    ztPopup* m_popup;
    zhkHost* m_host;
    bool m_standalone;
    wxDialog* m_dialog = nullptr;
    wxBoxSizer* m_sizer = nullptr;
    wxBoxSizer* m_buttonsSizer = nullptr;
    int m_buttonBorder = 4;
    wxButton* m_buttonOK = nullptr;
    wxStaticBitmap* m_logo = nullptr;
    wxStaticText* m_versionText = nullptr;
    wxRichTextCtrl* m_richText = nullptr;

    wxDECLARE_EVENT_TABLE();
};

class ztPopup : public wxDialog {
public:
    static constexpr int kTabCount = 4;
    static constexpr int kMainPanelId = 1;
    static constexpr int kOKId = 2;
    static constexpr int kCancelId = 3;
    static constexpr int kMaxSize = 1024;

    ztPopup(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size, zhkHost* host, long style);
    ~ztPopup() override;

    virtual void OnMacOpenFiles(const wxArrayString& files);
    virtual bool CheckClosing(bool byButton, bool accepted);
    virtual void BeforeClosing(bool byButton, bool accepted);
    virtual void MouseActive();
    virtual void NewVersionFoundOnline(unsigned long version);
    virtual void TabUpdated(bool byUser);

    void Setup();
    void SetupFinish(bool resize);
    void AddComponent(wxEvtHandler* control);
    void UpdateTabSelection(int tab);
    void ComputeMaxHeightTabs();
    void SetSizeMinMargin(wxWindow* window, wxSizer* sizer, bool resize);
    void connectKeyDownEvent(wxWindow* window);
    void ResetFirstScreenLocation();

    // Colour theme and control styling.
    wxColour GetColor(int index) const;
    void SetColor(int index, wxColour c);
    void UpdateStyling(wxWindow* w);
    void SetBGFG(wxWindow* w);
    void SetBGFG_(wxWindow* w);
    void SetDarkBGFG(wxWindow* w);
    void ButtonSetBGFG(wxWindow* w);
    void StylizeButton(wxButton* b);
    void ButtonHover(wxWindow* w);
    void ButtonPressed(wxWindow* w);
    void ButtonLeave(wxWindow* w);
    void OnButtonHover(wxMouseEvent& e);
    void OnButtonLeave(wxMouseEvent& e);
    void OnButtonPressed(wxMouseEvent& e);
    static bool ButtonIsSpecial(wxWindow* w);

    // About page and user guide.
    void ShowAbout(wxWindow* parent, const wxPoint& pos);
    void OnWebviewNavigating(wxWebViewEvent& e);
    void OnWebviewLoaded(wxWebViewEvent& e);
    // Whether the user-guide view may itself load `url`; anything else opens in the browser.
    static bool IsNavigationAllowed(const std::wstring& url, const std::string& userGuideURL);

    // Update check.
    void OnDownloadThread(wxCommandEvent& e);
    void OnDownloadThreadEnd(wxCommandEvent& e);
    void OnDownloadThreadUpdate(wxCommandEvent& e);
    void DownloadThreadClose();

    zhkHost* GetHost() const { return m_host; }
    hkTabs* GetTabs() const { return m_tabs; }
    wxWebView* GetWebView() const { return m_webView; }
    wxPanel* GetPanel0() const { return m_panel0; }
    wxPanel* GetPanel1() const { return m_panel1; }
    zhkHostDialog* GetAbout() const { return m_about; }
    wxButton* GetButtonOK() const { return m_buttonOK; }
    wxButton* GetButtonCancel() const { return m_buttonCancel; }
    int GetCurrentTab() const { return m_currentTab; }
    int GetMaxTabsHeight() const { return m_maxTabsHeight; }
    int GetButtonHeight() const { return m_buttonHeight; }
    bool IsManagedThemeActive() const { return m_managedThemeActive; }

protected:
    void OnClose(wxCloseEvent& e);
    void OnExit(wxCommandEvent& e);
    void OnButtonCancel(wxCommandEvent& e);
    void OnButtonOK(wxCommandEvent& e);
    void OnTabSelection(wxCommandEvent& e);
    void OnMousemove(wxMouseEvent& e);
    void OnChildWindowEnter(wxMouseEvent& e);
    void OnChildLeaveEnter(wxMouseEvent& e);
    void OnKeyDown(wxKeyEvent& e);
    void OnKeyUp(wxKeyEvent& e);
    void OnResize(wxSizeEvent& e);
    void OnKillFocus(wxFocusEvent& e);
    void OnActivateEvent(wxActivateEvent& e);

    // Ends the modal loop with `code`, also for a window shown without one.
    void Finish(int code);
    void BindMouseActive(wxEvtHandler* handler);

    zhkHost* m_host;
    int m_initialTab = 0;
    TabsDesc m_tabsDesc[kTabCount];
    hkTabs* m_tabs = nullptr;
    wxButton* m_buttonCancel = nullptr;
    wxButton* m_buttonOK = nullptr;
    wxFont m_boldFont;
    float m_buttonHeightFactor = 0.75f;
    int m_buttonHeight = 0;
    wxSize m_buttonSize;
    int m_currentTab = 0;
    int m_maxTabsHeight = 0;
    wxPanel* m_mainPanel = nullptr;
    wxWebView* m_webView = nullptr;
    wxPanel* m_panel0 = nullptr;
    wxPanel* m_panel1 = nullptr;
    zhkHostDialog* m_about = nullptr;
    wxBoxSizer* m_contentSizer = nullptr;
    wxBoxSizer* m_bottomSizer = nullptr;
    wxBoxSizer* m_mainSizer = nullptr;
    bool m_managedThemeRequested = false;
    bool m_managedThemeActive = true;
    bool m_checkForUpdates = true;
    bool m_threadStarted = false;
    bool m_downloading = false;
    // The update check's worker, owned; created by the update-check module.
    wxThread* m_thread = nullptr;
    wxMutex m_threadMutex{wxMUTEX_RECURSIVE};

    wxDECLARE_EVENT_TABLE();
};

// More than one display attached.
bool MoreThanOneScreen();
// The window lies on display 0.
bool WindowOnPrimary(wxWindow* window);
