// Colours of the companion application's windows: the three-byte entries of a host record's colour
// table, and the grey palette of the managed theme.
#pragma once

#include <cstdint>

// One entry of a host record's colour table.
struct zhkColor {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

struct ZtColor {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;
};

enum ZT_UI_COMPONENT_TYPE : int {
    ZT_UI_BACKGROUND = 0,
    ZT_UI_TEXT = 1,
    ZT_UI_PANEL = 2,
    ZT_UI_BUTTON = 3,
    ZT_UI_FIELD = 4,
    ZT_UI_SLIDER = 5,
    ZT_UI_SLIDER_KNOB = 6,
    ZT_UI_BORDER = 7,
    ZT_UI_LABEL = 8,
    ZT_UI_LIST = 9,
    ZT_UI_TAB = 10,
    ZT_UI_TAB_TEXT = 11,
};

// State 1 has no colours of its own.
enum ZT_UI_COMPONENT_STATE : int {
    ZT_UI_STATE_NORMAL = 0,
    ZT_UI_STATE_FOCUSED = 1,
    ZT_UI_STATE_HOVERED = 2,
    ZT_UI_STATE_DISABLED = 3,
    ZT_UI_STATE_PRESSED = 4,
};

class ZtUIColorManager {
public:
    // The listed colour brightened by the global offset, each component capped at 255. A pair that
    // is not listed throws std::out_of_range.
    static ZtColor GetColor(ZT_UI_COMPONENT_TYPE type, ZT_UI_COMPONENT_STATE state);
    // Keeps the low 8 bits of level; the offset starts at 20.
    static void SetGlobalLuminosityLevel(int level);
};
