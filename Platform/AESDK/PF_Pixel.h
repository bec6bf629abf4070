// Pixel layouts the hosts hand to the effect. One pixel is four channels, in memory order.
#pragma once
#include <cstdint>

typedef uint8_t A_u_char;
typedef uint16_t A_u_short;
typedef float PF_FpShort;
typedef double PF_FpLong;

// After Effects: alpha first.
struct PF_Pixel {
    A_u_char alpha, red, green, blue;
};
typedef PF_Pixel PF_Pixel8;

// 16-bit channels; full scale is 32768, not 65535.
struct PF_Pixel16 {
    A_u_short alpha, red, green, blue;
};

struct PF_PixelFloat {
    PF_FpShort alpha, red, green, blue;
};
typedef PF_PixelFloat PF_Pixel32;

// Premiere Pro: alpha last.
struct PF_Pixel_BGRA_8u {
    A_u_char blue, green, red, alpha;
};

struct PF_Pixel_BGRA_32f {
    PF_FpShort blue, green, red, alpha;
};

static_assert(sizeof(PF_Pixel) == 4, "PF_Pixel is 4 bytes");
static_assert(sizeof(PF_Pixel16) == 8, "PF_Pixel16 is 8 bytes");
static_assert(sizeof(PF_PixelFloat) == 16, "PF_PixelFloat is 16 bytes");
static_assert(sizeof(PF_Pixel_BGRA_8u) == 4, "PF_Pixel_BGRA_8u is 4 bytes");
static_assert(sizeof(PF_Pixel_BGRA_32f) == 16, "PF_Pixel_BGRA_32f is 16 bytes");
