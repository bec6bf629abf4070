// Basic types, errors and the suite table of the effect host interface.
#pragma once
#include <cstddef>
#include <cstdint>

#include "AESDK/PF_Pixel.h"

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef char A_char;
typedef int32_t A_Err;
typedef int32_t PF_Err;
typedef int32_t SPErr;
typedef int32_t PF_Fixed;  // 16.16 fixed point
typedef uint8_t PF_Boolean;
typedef uint8_t A_Boolean;
typedef double A_FpLong;
typedef float A_FpShort;

#define PF_FIXED_ONE 0x00010000L
#define INT2FIX(i) ((PF_Fixed)(i) << 16)
#define FIX2INT(f) ((A_long)(f) >> 16)

// Error codes. The effect returns 1, 4, 13, 512, 514 and 516 itself.
enum : PF_Err {
    PF_Err_NONE = 0,
    A_Err_GENERIC = 1,
    A_Err_STRUCT = 2,
    A_Err_PARAMETER = 3,
    PF_Err_OUT_OF_MEMORY = 4,
    A_Err_ALLOC = 4,
    A_Err_MISSING_SUITE = 13,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
    PF_Interrupt_CANCEL = 517,
    PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518,
};

enum : SPErr { kSPNoError = 0, kSPSuiteNotFoundError = 0x53214e46 /* 'S!NF' */ };

// Four-character codes, as the hosts spell them ('FXTC', 'PrMr', 'eFKT').
constexpr A_long ZT_FOURCC(char a, char b, char c, char d) {
    return (A_long)(((uint32_t)(uint8_t)a << 24) | ((uint32_t)(uint8_t)b << 16) | ((uint32_t)(uint8_t)c << 8) |
                    (uint32_t)(uint8_t)d);
}

// The table through which every suite is acquired by name and version.
struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, int32_t version);
    int32_t (*IsEqual)(const char* token1, const char* token2);
    SPErr (*AllocateBlock)(size_t size, void** block);
    SPErr (*FreeBlock)(void* block);
    SPErr (*ReallocateBlock)(void* block, size_t newSize, void** newblock);
    SPErr (*Undefined)(void);
};

struct PF_Point {
    A_long h, v;
};
struct PF_LRect {
    A_long left, top, right, bottom;
};
typedef PF_LRect PF_Rect;
typedef PF_LRect PF_UnionableRect;

struct PF_RationalScale {
    A_long num;
    A_u_long den;
};

struct A_Time {
    A_long value;
    A_u_long scale;
};

typedef void** PF_Handle;
typedef struct _PF_ProgPtr* PF_ProgPtr;  // the host's opaque reference to one effect instance
typedef struct _PF_PixelPtr* PF_PixelPtr;
