// The tab strip at the top of the popup windows: custom drawn, it selects a tab on button down and
// tells its window with a posted wxEVT_RADIOBUTTON command event (id 0, the tab as its integer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/dc.h>
#include <wx/panel.h>

class zhkHost;

// One tab of the strip.
struct TabsDesc {
    const char* text = "";  // label in a static table
    bool visible = false;   // drawn and counted in the layout
    std::string label;      // UTF-8 text the strip draws
};

// Where the tabs go, from their labels' sizes alone.
struct hkTabsLayout {
    struct Tab {
        bool visible = false;
        wxRect rect;       // empty for a tab that is not visible
        wxPoint labelPos;  // where the label is drawn
    };
    float padding = 0;
    int tabHeight = 0;
    std::vector<Tab> tabs;
    bool selectedVisible = false;
    int selectedLeft = 0;
    int selectedRight = 0;
    wxSize size;  // the strip's size

    static hkTabsLayout Compute(const std::vector<wxSize>& labelSizes, const std::vector<bool>& visible, int margin,
                                float paddingFactor, int selected);
};

class hkTabs : public wxPanel {
public:
    hkTabs(wxWindow* parent, wxWindow* eventTarget, zhkHost* host, unsigned long selected);

    // The array stays the caller's and must outlive the strip.
    void SetTabsDesc(TabsDesc* tabs, unsigned long count);

    void paintNow(bool setMinSize);
    void render(wxDC& dc, bool setMinSize);
    void updateMouseInfo();
    void renderOrCompute(bool render, wxDC& dc, wxSize* size);

    // Where tab `index` lies in the strip, measured with the strip's font; empty when it is hidden.
    wxRect GetTabRect(int index);
    int GetSelected() const { return m_selected; }
    int GetHovered() const { return m_hovered; }
    int GetPressedTab() const { return m_pressedTab; }

    void mouseMoved(wxMouseEvent& e);
    void mouseDown(wxMouseEvent& e);
    void mouseReleased(wxMouseEvent& e);
    void mouseLeftWindow(wxMouseEvent& e);
    void paintEvent(wxPaintEvent& e);

private:
    wxColour Colour(int index) const;
    hkTabsLayout Measure(wxDC& dc, std::vector<wxString>* labels) const;

    zhkHost* m_host;
    wxWindow* m_eventTarget;
    TabsDesc* m_tabsDesc = nullptr;
    unsigned long m_tabCount = 0;
    int m_margin = 8;
    float m_paddingFactor = 0.75f;
    float m_padding = 0;
    int m_selected;
    int m_hovered = -1;
    bool m_mouseDown = false;
    int64_t m_mouseX = 0;
    int64_t m_mouseY = 0;
    bool m_mouseInside = false;
    int m_pressedTab = -1;

    wxDECLARE_EVENT_TABLE();
};
