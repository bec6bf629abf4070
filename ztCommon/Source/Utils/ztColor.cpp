/*
 * Looks up interface colours by component and state in a fixed grey palette, then lightens each
 * one by a shared offset. Table builds the palette once, on first use. GetColor finds the pair and
 * throws std::out_of_range when either key is missing. It then passes r, g and b through Brighten,
 * which reads the offset that SetGlobalLuminosityLevel writes.
 */
#include "Utils/ztColor.h"

#include <map>
#include <stdexcept>

namespace {

using StateMap = std::map<int, ZtColor>;

ZtColor Grey(uint8_t v) { return ZtColor{v, v, v, 255}; }

// Each listed component other than the background gets these four states. FOCUSED is never
// entered, so asking for it throws, and so does any state but NORMAL for the background.
StateMap States(uint8_t normal, uint8_t hovered, uint8_t disabled, uint8_t pressed) {
    return StateMap{{ZT_UI_STATE_NORMAL, Grey(normal)},
                    {ZT_UI_STATE_HOVERED, Grey(hovered)},
                    {ZT_UI_STATE_DISABLED, Grey(disabled)},
                    {ZT_UI_STATE_PRESSED, Grey(pressed)}};
}

const std::map<int, StateMap>& Table() {
    static const std::map<int, StateMap> table = {
        {ZT_UI_BACKGROUND, StateMap{{ZT_UI_STATE_NORMAL, Grey(20)}}},
        {ZT_UI_TEXT, States(183, 230, 54, 230)},
        {ZT_UI_PANEL, States(54, 90, 40, 183)},
        {ZT_UI_BUTTON, States(130, 183, 54, 230)},
        {ZT_UI_FIELD, States(14, 8, 14, 183)},
        {ZT_UI_SLIDER, States(116, 183, 54, 183)},
        {ZT_UI_SLIDER_KNOB, States(130, 183, 54, 8)},
        {ZT_UI_BORDER, States(90, 116, 54, 200)},
        {ZT_UI_LABEL, States(183, 200, 90, 230)},
        {ZT_UI_LIST, States(26, 40, 26, 200)},
        {ZT_UI_TAB, States(130, 200, 90, 200)},
        {ZT_UI_TAB_TEXT, States(183, 200, 90, 8)},
    };
    return table;
}

// Shared by every GetColor call. With the starting value of 20, the background's listed 20 comes
// out as 40.
uint8_t g_luminosityOffset = 20;

uint8_t Brighten(uint8_t v) {
    // The sum is taken in int so that it cannot wrap. For example, 250 + 20 = 270 is capped to
    // 255, while 183 + 20 = 203 stays as it is.
    const int sum = int(v) + int(g_luminosityOffset);
    return sum > 254 ? 255 : uint8_t(sum);
}

}  // namespace

ZtColor ZtUIColorManager::GetColor(ZT_UI_COMPONENT_TYPE type, ZT_UI_COMPONENT_STATE state) {
    const auto& table = Table();
    const auto byType = table.find(type);
    if (byType == table.end()) throw std::out_of_range("map::at:  key not found");
    const auto byState = byType->second.find(state);
    if (byState == byType->second.end()) throw std::out_of_range("map::at:  key not found");
    ZtColor c = byState->second;
    c.r = Brighten(c.r);
    c.g = Brighten(c.g);
    c.b = Brighten(c.b);
    return c;
}

// Only the low byte is kept. Level 300 gives 300 & 0xFF = 44. Level -1 gives 255, which makes
// every component 255.
void ZtUIColorManager::SetGlobalLuminosityLevel(int level) { g_luminosityOffset = uint8_t(level & 0xFF); }
