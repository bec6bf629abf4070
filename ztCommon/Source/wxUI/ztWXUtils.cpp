/*
 * Starts and stops wxWidgets without a normal program entry, and gives the companion windows
 * helpers for fonts, text height, colour scaling and a line-shaped panel. wxStart and wxEnd share
 * the library's single application instance: wxStart acts only when none exists or when forced,
 * and with restart it ends the old one through wxEnd first.
 */
#include "wxUI/ztWXUtils.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

bool wxStart(bool force, bool restart, bool setNames, bool skipOnInit, const char* appName, const char* vendorName) {
    if (wxApp::GetInstance() && !force) return false;
    if (wxApp::GetInstance() && restart) wxEnd();
    int argc = 0;
    // wxEntryStart takes argc by reference and an argv array; a count of 0 with one null slot
    // passes no arguments.
    wxChar* argv[] = {nullptr};
    const bool started = wxEntryStart(argc, argv);
    wxAppConsole* app = wxApp::GetInstance();
    if (started && app && setNames) {
        // A failing OnInit still returns true, before any name is set: the result says the
        // function acted, not that the start succeeded.
        if (!skipOnInit && !app->CallOnInit()) return true;
        if (appName) app->SetAppName(wxString::FromUTF8(appName));
        if (vendorName) app->SetVendorName(wxString::FromUTF8(vendorName));
        // Puts the vendor name into the standard paths, so it has to come after SetVendorName.
        wxStandardPaths::Get().UseAppInfo(wxStandardPaths::AppInfo_VendorName);
    }
    return true;
}

bool wxEnd() {
    if (wxApp::GetInstance()) {
        // Keeps OnExit and the cleanup from reaching a log target while the library is taken down.
        wxLogNull quiet;
        wxApp::GetInstance()->OnExit();
        wxEntryCleanup();
    }
    return true;
}

wxFont DeepCloneFont(const wxFont& f) {
    // Through the native description, so that the clone owns its own font data.
    wxFont clone;
    if (f.IsOk() && clone.SetNativeFontInfo(f.GetNativeFontInfoDesc())) return clone;
    // Used when `f` is not valid or its native description is refused.
    return wxFont(f.GetPointSize(), f.GetFamily(), f.GetStyle(), f.GetWeight(), f.GetUnderlined(), f.GetFaceName());
}

// Multiplying before dividing keeps the fraction: a height of 15 and 2 lines give 2 * 15 * 12 / 10
// = 36.
int ComputeTextHeight(wxSize* size, int lines) { return lines * size->GetHeight() * 12 / 10; }

double ZT_GetDPIScaleFactor(wxWindow*) { return 1.0; }

wxColour NewColorMultiply(const wxColour* c, int num, int den) {
    // The mask wraps rather than clamps: 200 * 3 / 2 = 300, kept as 300 & 0xFF = 44.
    const auto scale = [&](int v) { return static_cast<unsigned char>((v * num / den) & 0xFF); };
    return wxColour(scale(c->Red()), scale(c->Green()), scale(c->Blue()), 255);
}

wxColour zhkColorToWxColor(zhkColor c) { return wxColour(c.r, c.g, c.b, 255); }

hkLinePanel::hkLinePanel(wxWindow* parent, wxSizer* sizer, int thickness, wxColour colour, bool horizontal,
                         bool addToSizer)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, horizontal ? wxSize(-1, thickness) : wxSize(thickness, -1)) {
    // -1 leaves the long axis free, while the min size holds the thickness when a sizer lays the
    // panel out.
    SetMinSize(horizontal ? wxSize(-1, thickness) : wxSize(thickness, -1));
    SetBackgroundColour(colour);
    if (addToSizer && sizer) {
        sizer->Add(this, 0, wxEXPAND | (horizontal ? (wxLEFT | wxRIGHT) : (wxTOP | wxBOTTOM)), 0);
    }
}
