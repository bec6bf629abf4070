// Small wxWidgets helpers of the companion application's windows: starting and stopping the library,
// fonts, text heights, colour arithmetic and the one-line separator panel.
#pragma once

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "Utils/ztColor.h"

// Starts wxWidgets when no application object exists yet, or always with `force`; returns whether
// it acted. See the .cpp for the order of the steps.
bool wxStart(bool force, bool restart, bool setNames, bool skipOnInit, const char* appName, const char* vendorName);
// Stops wxWidgets when an application object exists; always true.
bool wxEnd();

// A font that shares no data with `f`.
wxFont DeepCloneFont(const wxFont& f);
// `lines` lines of 1.2 times the height in `size`, in integer arithmetic.
int ComputeTextHeight(wxSize* size, int lines);
double ZT_GetDPIScaleFactor(wxWindow* window);
// Each of R, G, B times num / den, kept to its low 8 bits; alpha 255.
wxColour NewColorMultiply(const wxColour* c, int num, int den);
wxColour zhkColorToWxColor(zhkColor c);

// A panel drawn as a straight line of the given thickness and colour.
class hkLinePanel : public wxPanel {
public:
    hkLinePanel(wxWindow* parent, wxSizer* sizer, int thickness, wxColour colour, bool horizontal, bool addToSizer);
};
