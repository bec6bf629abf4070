/*
 * Lays out and draws the custom tab strip and turns mouse input into a tab selection. Measure
 * feeds each label's text extent to hkTabsLayout::Compute, which places the visible tabs from
 * those sizes alone. renderOrCompute runs that layout twice per render: first to update hover and
 * pressed state from the last pointer position and to measure the strip, then to draw. The mouse
 * handlers store the pointer state and repaint at once, so a button down first finds the tab under
 * the pointer and only then selects it.
 */
#include "wxUI/ztTabs.h"

#include <cmath>

#include <wx/dcclient.h>

#include "Adobe/ztHost.h"
#include "wxUI/ztWXUtils.h"

namespace {

// std::round rounds halves away from zero, so 12.5 gives 13 and -12.5 gives -13.
int RoundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

// Each visible tab is its label plus padding on both sides, with margin between tabs; hidden tabs
// keep a slot in tabs but take no room. Example: margin 8, factor 0.75 and a 40x16 first label
// give padding 12 and tabHeight 40, a rect of (8, 8, 64, 40) with the label at (20, 20), and the
// next tab starting at x 80.
hkTabsLayout hkTabsLayout::Compute(const std::vector<wxSize>& labelSizes, const std::vector<bool>& visible,
                                   int margin, float paddingFactor, int selected) {
    hkTabsLayout out;
    int x = margin;
    int labelX = margin;
    int labelY = margin;
    for (size_t i = 0; i < labelSizes.size(); ++i) {
        const int w = labelSizes[i].GetWidth();
        const int h = labelSizes[i].GetHeight();
        // The first label sets the padding and the height of every tab, even when it is hidden.
        if (i == 0) {
            out.padding = paddingFactor * h;
            labelY = margin + RoundHalfAway(out.padding);
            out.tabHeight = RoundHalfAway(2.0 * out.padding + h);
            labelX = margin + RoundHalfAway(out.padding);
        }
        Tab tab;
        // A tab with no entry in visible counts as hidden.
        tab.visible = i < visible.size() && visible[i];
        if (tab.visible) {
            const int width = RoundHalfAway(2.0 * out.padding + w);
            tab.rect = wxRect(x, margin, width, out.tabHeight);
            tab.labelPos = wxPoint(labelX, labelY);
            if (static_cast<int>(i) == selected) {
                out.selectedVisible = true;
                out.selectedLeft = x;
                out.selectedRight = x + width;
            }
            x += width + margin;
            labelX += width + margin;
        }
        out.tabs.push_back(tab);
    }
    // labelX has run one padding past the last tab's right edge plus margin, so the width ends at
    // that edge plus margin: 92 - 12 = 80 in the example, with height 48. With no labels both are
    // the margin.
    out.size = wxSize(static_cast<int>(labelX - out.padding), margin + out.tabHeight);
    return out;
}

wxBEGIN_EVENT_TABLE(hkTabs, wxPanel)
    EVT_MOTION(hkTabs::mouseMoved)
    EVT_LEFT_DOWN(hkTabs::mouseDown)
    EVT_LEFT_UP(hkTabs::mouseReleased)
    EVT_LEAVE_WINDOW(hkTabs::mouseLeftWindow)
    EVT_PAINT(hkTabs::paintEvent)
wxEND_EVENT_TABLE()

hkTabs::hkTabs(wxWindow* parent, wxWindow* eventTarget, zhkHost* host, unsigned long selected)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_host(host),
      m_eventTarget(eventTarget),
      m_selected(static_cast<int>(selected)) {}

// Only the pointer is stored; nothing is copied or repainted here.
void hkTabs::SetTabsDesc(TabsDesc* tabs, unsigned long count) {
    m_tabsDesc = tabs;
    m_tabCount = count;
}

wxColour hkTabs::Colour(int index) const { return zhkColorToWxColor(m_host->GetColor(index)); }

// labels gets one string per description, from its label field, in the order of layout.tabs, so
// index i addresses both.
hkTabsLayout hkTabs::Measure(wxDC& dc, std::vector<wxString>* labels) const {
    std::vector<wxSize> labelSizes;
    std::vector<bool> visible;
    for (unsigned long i = 0; i < m_tabCount; ++i) {
        labels->push_back(wxString::FromUTF8(m_tabsDesc[i].label));
        labelSizes.push_back(dc.GetTextExtent(labels->back()));
        visible.push_back(m_tabsDesc[i].visible);
    }
    return hkTabsLayout::Compute(labelSizes, visible, m_margin, m_paddingFactor, m_selected);
}

// The client DC makes the measurement use the strip's current font; an index outside the
// descriptions also yields an empty rect.
wxRect hkTabs::GetTabRect(int index) {
    wxClientDC dc(this);
    std::vector<wxString> labels;
    const hkTabsLayout layout = Measure(dc, &labels);
    if (index < 0 || index >= static_cast<int>(layout.tabs.size())) return wxRect();
    return layout.tabs[static_cast<size_t>(index)].rect;
}

void hkTabs::renderOrCompute(bool render, wxDC& dc, wxSize* size) {
    std::vector<wxString> labels;
    const hkTabsLayout layout = Measure(dc, &labels);
    m_padding = layout.padding;
    const int bottom = m_margin + layout.tabHeight;

    for (size_t i = 0; i < layout.tabs.size(); ++i) {
        const hkTabsLayout::Tab& tab = layout.tabs[i];
        if (!tab.visible) continue;
        const int index = static_cast<int>(i);
        // The compute pass only updates state: a tab under the pointer becomes hovered unless a
        // held button already hovers another, and a button down over a tab other than the selected
        // one marks it pressed, once per press.
        if (!render) {
            if (m_mouseInside && tab.rect.Contains(static_cast<int>(m_mouseX), static_cast<int>(m_mouseY))) {
                if (m_hovered == -1 || !m_mouseDown) m_hovered = index;
                if (m_mouseDown && index != m_selected && m_pressedTab == -1) m_pressedTab = index;
            }
            continue;
        }
        // Indices into the host's colour table; selected, hovered and plain tabs each use their
        // own, and a held button switches to others.
        int fill = 8, border = 2, text = 1;
        if (index == m_selected) {
            const bool pressed = m_mouseDown && index == m_pressedTab;
            fill = pressed ? 4 : 0;
            border = 4;
            text = pressed ? 14 : 4;
        } else if (index == m_hovered) {
            fill = m_mouseDown ? 4 : 2;
            text = m_mouseDown ? 8 : 1;
        }
        dc.SetBrush(wxBrush(Colour(fill), wxBRUSHSTYLE_SOLID));
        dc.SetPen(wxPen(Colour(border), 1, wxPENSTYLE_SOLID));
        dc.DrawRectangle(tab.rect);
        dc.SetTextForeground(Colour(text));
        dc.DrawText(labels[i], tab.labelPos);
    }

    // Only the compute pass writes the size; the render pass reads it for the width of the accent
    // line.
    if (!render) {
        *size = layout.size;
        return;
    }
    // The accent line along the bottom row, broken under the selected tab but for its two ends.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(Colour(4), 1, wxPENSTYLE_SOLID));
    dc.DrawRectangle(0, bottom - 1, size->GetWidth(), bottom);
    if (layout.selectedVisible) {
        const bool pressed = m_mouseDown && m_selected == m_pressedTab;
        const wxColour gap = Colour(pressed ? 4 : 0);
        dc.SetPen(wxPen(gap, 1, wxPENSTYLE_SOLID));
        dc.SetBrush(wxBrush(gap, wxBRUSHSTYLE_SOLID));
        dc.DrawRectangle(wxRect(wxPoint(layout.selectedLeft + 1, bottom - 1), wxPoint(layout.selectedRight - 2, bottom)));
    }
}

// Computing first keeps hover and pressed state in step with the pointer before drawing; the paint
// handler asks for the minimum size to be set.
void hkTabs::render(wxDC& dc, bool setMinSize) {
    wxSize measured;
    renderOrCompute(false, dc, &measured);
    if (setMinSize) SetMinSize(measured);
    wxSize current = GetSize();
    renderOrCompute(true, dc, &current);
}

void hkTabs::paintNow(bool setMinSize) {
    {
        wxClientDC dc(this);
        render(dc, setMinSize);
    }
    // GTK 3 may drop what a client DC drew outside a paint cycle; a repaint shows the same state.
    Refresh(false);
}

void hkTabs::updateMouseInfo() { paintNow(false); }

void hkTabs::mouseMoved(wxMouseEvent& e) {
    m_mouseX = e.GetX();
    m_mouseY = e.GetY();
    m_mouseInside = true;
    updateMouseInfo();
}

// This first repaint runs the compute pass with the button down, which is what sets m_pressedTab.
// The event is posted, so the target handles it after this handler returns.
void hkTabs::mouseDown(wxMouseEvent&) {
    m_mouseDown = true;
    paintNow(false);
    if (m_pressedTab != -1) {
        m_selected = m_pressedTab;
        paintNow(false);
        wxCommandEvent selection(wxEVT_RADIOBUTTON, 0);
        selection.SetInt(m_selected);
        if (m_eventTarget) wxPostEvent(m_eventTarget, selection);
    }
}

// Clearing hovered lets the next motion pick the tab under the pointer afresh.
void hkTabs::mouseReleased(wxMouseEvent&) {
    m_mouseDown = false;
    m_pressedTab = -1;
    m_hovered = -1;
    paintNow(false);
}

void hkTabs::mouseLeftWindow(wxMouseEvent&) {
    m_mouseDown = false;
    m_mouseInside = false;
    m_pressedTab = -1;
    m_hovered = -1;
    paintNow(false);
}

void hkTabs::paintEvent(wxPaintEvent&) {
    wxPaintDC dc(this);
    render(dc, true);
}
