// The suites the effect acquires by name and version through SPBasicSuite.
#pragma once
#include "AESDK/PF_Effect.h"

// ---- Pixel formats ----
typedef A_long PF_PixelFormat;
// Each value is ZT_FOURCC of four characters. These are the tags that PF_WorldSuite2 and
// PF_GPUDeviceSuite1 take; the Pixel Format Suite takes PrPixelFormat instead.
enum : PF_PixelFormat {
    PF_PixelFormat_ARGB32 = ZT_FOURCC('r', 'g', 'b', 'a'),
    PF_PixelFormat_ARGB64 = ZT_FOURCC('r', 'g', 'b', 'l'),
    PF_PixelFormat_ARGB128 = ZT_FOURCC('r', 'g', 'b', 'f'),
    PF_PixelFormat_GPU_BGRA128 = ZT_FOURCC('@', 'C', 'D', 'b'),
    PF_PixelFormat_RESERVED = ZT_FOURCC('#', '_', '@', '&'),
    PF_PixelFormat_BGRA32 = ZT_FOURCC('b', 'g', 'r', 'a'),
    PF_PixelFormat_VUYA32 = ZT_FOURCC('v', 'u', 'y', 'a'),
    PF_PixelFormat_NTSCDV25 = ZT_FOURCC('d', 'v', 'n', 't'),
    PF_PixelFormat_PALDV25 = ZT_FOURCC('d', 'v', 'p', 'a'),
    PF_PixelFormat_INVALID = ZT_FOURCC('b', 'a', 'd', 'f'),
    // 0x7FFFFFFF is the largest value a 32-bit signed A_long holds, and it names no pixel layout
    // among the tags above.
    PF_PixelFormat_FORCE_LONG_INT = 0x7FFFFFFF
};

// Premiere's own formats, as the Pixel Format Suite speaks them.
typedef A_long PrPixelFormat;
// PrPixelFormat and PF_PixelFormat are both plain A_long typedefs, so the compiler accepts either
// one where the other is expected. Pick the enum that matches the parameter's type; these tags use
// upper-case characters where the PF ones use lower case.
enum : PrPixelFormat {
    PrPixelFormat_BGRA_4444_8u = ZT_FOURCC('B', 'G', 'R', 'A'),
    PrPixelFormat_VUYA_4444_8u = ZT_FOURCC('V', 'U', 'Y', 'A'),
    PrPixelFormat_ARGB_4444_8u = ZT_FOURCC('A', 'R', 'G', 'B'),
    PrPixelFormat_BGRA_4444_16u = ZT_FOURCC('B', 'G', 'A', '6'),
    PrPixelFormat_BGRA_4444_32f = ZT_FOURCC('B', 'G', 'A', 'f'),
    PrPixelFormat_VUYA_4444_32f = ZT_FOURCC('V', 'U', 'A', 'f'),
    PrPixelFormat_GPU_BGRA_4444_32f = ZT_FOURCC('G', 'B', 'A', 'f'),
    // Built from the same four characters as PF_PixelFormat_INVALID, so the two invalid markers
    // compare equal.
    PrPixelFormat_Invalid = ZT_FOURCC('b', 'a', 'd', 'f'),
};

// ---- PF suites ----
#define kPFPixelFormatSuite "PF Pixel Format Suite"
#define kPFPixelFormatSuiteVersion1 1
// Members are called through the pointer the host returns for this name and version, cast to this
// struct. Their order and signatures therefore have to match the host's table exactly, and
// inserting or reordering a member would call the wrong host function.
struct PF_PixelFormatSuite1 {
    PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PrPixelFormat pixelFormat);
    PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
    // Takes a PrPixelFormat and unsigned sizes, unlike PF_WorldSuite2::PF_NewWorld, which takes a
    // PF_PixelFormat and signed sizes. The world is written into the caller's PF_EffectWorld.
    PF_Err (*NewWorldOfPixelFormat)(PF_ProgPtr effect_ref, A_u_long width, A_u_long height, A_long flags,
                                    PrPixelFormat pixelFormat, PF_EffectWorld* world);
    PF_Err (*DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
    PF_Err (*GetPixelFormat)(PF_EffectWorld* world, PrPixelFormat* pixelFormat);
    // pixelData is untyped and no size travels with it, so the caller's buffer has to hold one
    // whole pixel in the layout that pixelFormat names.
    PF_Err (*GetBlackForPixelFormat)(PrPixelFormat pixelFormat, void* pixelData);
    PF_Err (*GetWhiteForPixelFormat)(PrPixelFormat pixelFormat, void* pixelData);
    // The argument order is alpha, red, green, blue whatever pixelFormat is. That is the PF_Pixel
    // channel order, not the BGRA memory order of PF_Pixel_BGRA_8u and PF_Pixel_BGRA_32f.
    PF_Err (*ConvertColorToPixelFormattedData)(PrPixelFormat pixelFormat, float alpha, float red, float green,
                                               float blue, void* pixelData);
};

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
struct PF_HandleSuite2 {
    PF_Handle (*host_new_handle)(A_u_long size);
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    A_u_long (*host_get_handle_size)(PF_Handle h);
    // The size comes first and the handle is passed by address, so the call can store a different
    // handle there. Any copy of the old PF_Handle, or any pointer got by locking it, should be
    // taken afresh afterwards.
    PF_Err (*host_resize_handle)(A_u_long new_sizeL, PF_Handle* handlePH);
};
// Version 1 is only an alias of the version 2 table; AEGP_SuiteHandler acquires the handle suite
// under version 2 alone.
typedef PF_HandleSuite2 PF_HandleSuite1;

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
struct PF_WorldSuite2 {
    // Sizes are signed here and the format is a PF_PixelFormat, not the PrPixelFormat that the
    // Pixel Format Suite's world call takes.
    PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long widthL, A_long heightL, PF_Boolean clear_pixB,
                          PF_PixelFormat pixel_format, PF_EffectWorld* worldP);
    PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP);
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* worldP, PF_PixelFormat* pixel_formatP);
};

#define kPFPixelDataSuite "PF Pixel Data Suite"
#define kPFPixelDataSuiteVersion2 2
// With a null pixel pointer each call returns the world's own base address.
struct PF_PixelDataSuite2 {
    PF_Err (*get_pixel_data8)(PF_EffectWorld* worldP, PF_PixelPtr pixelsP0, PF_Pixel8** pixPP);
    PF_Err (*get_pixel_data16)(PF_EffectWorld* worldP, PF_PixelPtr pixelsP0, PF_Pixel16** pixPP);
    PF_Err (*get_pixel_data_float)(PF_EffectWorld* worldP, PF_PixelPtr pixelsP0, PF_PixelFloat** pixPP);
    // The GPU variant has no pixel-pointer argument and hands back an untyped pointer, so the
    // caller casts it according to the world's format.
    PF_Err (*get_pixel_data_float_gpu)(PF_EffectWorld* worldP, void** pixPP);
};

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
struct PF_ParamUtilsSuite3 {
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, A_long param_index, const PF_ParamDef* defP);
    // stateP is untyped and no size is passed with it. PF_AreStatesIdentical takes two such
    // untyped state pointers and reports through samePB.
    PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, A_long param_index, const A_Time* startPT0,
                                 const A_Time* durationPT0, void* stateP);
    PF_Err (*PF_AreStatesIdentical)(PF_ProgPtr effect_ref, const void* state1P, const void* state2P,
                                    A_Boolean* samePB);
    // Each time is a what_time, time_step, time_scale triple. The first three arguments after
    // param_index describe one checkout and the last three describe the other, so swapping a field
    // between triples compares different times.
    PF_Err (*PF_IsIdenticalCheckout)(PF_ProgPtr effect_ref, A_long param_index, A_long what_time1,
                                     A_long time_step1, A_u_long time_scale1, A_long what_time2, A_long time_step2,
                                     A_u_long time_scale2, PF_Boolean* identicalPB);
};

#define kPFGPUDeviceSuite "PF GPU Device Suite"
#define kPFGPUDeviceSuiteVersion1 1
// All six pointers are untyped; device_framework is the field that says which framework they
// belong to.
struct PF_GPUDeviceInfo {
    PF_GPU_Framework device_framework;
    PF_Boolean compatibleB;
    void* platformPV;
    void* devicePV;        // the device object
    void* contextPV;
    void* command_queuePV; // the device's command queue
    void* offscreen_opengl_contextPV;
    void* offscreen_opengl_devicePV;
};
struct PF_GPUDeviceSuite1 {
    PF_Err (*GetDeviceCount)(PF_ProgPtr effect_ref, A_u_long* device_countP);
    PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, A_u_long device_index, PF_GPUDeviceInfo* device_infoP);
    // Acquire and Release are separate calls keyed by device_index. Every path out of code that
    // acquired access, error returns included, needs the matching release for the same index.
    PF_Err (*AcquireExclusiveDeviceAccess)(PF_ProgPtr effect_ref, A_u_long device_index);
    PF_Err (*ReleaseExclusiveDeviceAccess)(PF_ProgPtr effect_ref, A_u_long device_index);
    PF_Err (*AllocateDeviceMemory)(PF_ProgPtr effect_ref, A_u_long device_index, size_t size_bytes, void** memoryPP);
    PF_Err (*FreeDeviceMemory)(PF_ProgPtr effect_ref, A_u_long device_index, void* memoryP);
    PF_Err (*PurgeDeviceMemory)(PF_ProgPtr effect_ref, A_u_long device_index, size_t size_bytes,
                                size_t* bytes_purgedP0);
    // The host-memory calls take no device_index, unlike the device-memory calls above. Keep each
    // allocation paired with the Free call of the same kind.
    PF_Err (*AllocateHostMemory)(PF_ProgPtr effect_ref, size_t size_bytes, void** memoryPP);
    PF_Err (*FreeHostMemory)(PF_ProgPtr effect_ref, void* memoryP);
    PF_Err (*PurgeHostMemory)(PF_ProgPtr effect_ref, size_t bytes_to_purge, size_t* bytes_purgedP0);
    // The world comes back through worldPP as a pointer the host provides, unlike PF_NewWorld,
    // which fills a PF_EffectWorld the caller owns. DisposeGPUWorld takes that pointer back.
    PF_Err (*CreateGPUWorld)(PF_ProgPtr effect_ref, A_u_long device_index, A_long width, A_long height,
                             PF_RationalScale pixel_aspect_ratio, PF_Field field_type, PF_PixelFormat pixel_format,
                             PF_Boolean clear_pixB, PF_EffectWorld** worldPP);
    PF_Err (*DisposeGPUWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP);
    PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP, void** pixPP);
    PF_Err (*GetGPUWorldSize)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP, size_t* device_memoryP);
    PF_Err (*GetGPUWorldDeviceIndex)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP, A_u_long* device_indexP);
};

// ---- AEGP suites ----
typedef A_long AEGP_PluginID;
typedef void* AEGP_GlobalRefcon;
// Each handle is a pointer to its own incomplete struct, so layer, effect and stream handles are
// distinct types that cannot be passed for one another. Their contents are never readable here.
typedef struct _AEGP_LayerH* AEGP_LayerH;
typedef struct _AEGP_EffectRefH* AEGP_EffectRefH;
typedef struct _AEGP_StreamRefH* AEGP_StreamRefH;
typedef A_long AEGP_LayerIDVal;

typedef A_long AEGP_LTimeMode;
enum : AEGP_LTimeMode { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };

typedef A_long AEGP_LayerStream;
enum : AEGP_LayerStream {
    // NONE sits below the real streams, which count up from zero.
    AEGP_LayerStream_NONE = -1,
    AEGP_LayerStream_ANCHORPOINT = 0,
    AEGP_LayerStream_POSITION = 1,
    AEGP_LayerStream_SCALE = 2,
    AEGP_LayerStream_ROTATION = 3,
    AEGP_LayerStream_OPACITY = 4,
};

typedef A_long AEGP_StreamType;
enum : AEGP_StreamType {
    AEGP_StreamType_NO_DATA = 0,
    AEGP_StreamType_ThreeD_SPATIAL = 1,
    AEGP_StreamType_ThreeD = 2,
    AEGP_StreamType_TwoD_SPATIAL = 3,
    AEGP_StreamType_TwoD = 4,
    AEGP_StreamType_OneD = 5,
    AEGP_StreamType_COLOR = 6,
};

typedef A_long AEGP_DynStreamFlags;
// These are bit flags that combine with OR. Bits 2 and 3 are not assigned here, so DISABLED is 16
// and ELIDED is 32.
enum : AEGP_DynStreamFlags {
    AEGP_DynStreamFlag_ACTIVE_EYEBALL = 1L << 0,
    AEGP_DynStreamFlag_HIDDEN = 1L << 1,
    AEGP_DynStreamFlag_DISABLED = 1L << 4,
    AEGP_DynStreamFlag_ELIDED = 1L << 5,
};

struct AEGP_TwoDVal {
    A_FpLong x, y;
};
struct AEGP_ThreeDVal {
    A_FpLong x, y, z;
};
struct AEGP_ColorVal {
    A_FpLong alphaF, redF, greenF, blueF;
};
typedef A_FpLong AEGP_OneDVal;
struct AEGP_FourDVal {
    A_FpLong v[4];
};

// The union has no tag. The stream's AEGP_StreamType, from AEGP_GetStreamType or the stream_typeP0
// out-parameter, is all that tells a reader which member holds the value.
union AEGP_StreamVal2 {
    AEGP_FourDVal four_d;
    AEGP_ThreeDVal three_d;
    AEGP_TwoDVal two_d;
    AEGP_OneDVal one_d;
    AEGP_ColorVal color;
};

struct AEGP_StreamValue2 {
    AEGP_StreamRefH streamH;
    AEGP_StreamVal2 val;
};

#define kAEGPUtilitySuite "AEGP Utility Suite"
#define kAEGPUtilitySuiteVersion13 13
struct AEGP_UtilitySuite13 {
    A_Err (*AEGP_ReportInfo)(AEGP_PluginID aegp_plugin_id, const A_char* info_string);
    A_Err (*AEGP_GetDriverPluginInitFuncVersion)(A_short* major_versionPS, A_short* minor_versionPS);
    A_Err (*AEGP_GetDriverImplementationVersion)(A_short* major_versionPS, A_short* minor_versionPS);
    A_Err (*AEGP_StartQuietErrors)(void* err_stateP);
    A_Err (*AEGP_EndQuietErrors)(A_Boolean report_quieted_errorsB, void* err_stateP);
    A_Err (*AEGP_StartUndoGroup)(const A_char* undo_nameZ);
    A_Err (*AEGP_EndUndoGroup)(void);
    // The AEGP_PluginID written through plugin_id is the type that the other AEGP calls take as
    // aegp_plugin_id.
    A_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon global_refcon, const A_char* plugin_nameZ,
                                   AEGP_PluginID* plugin_id);
    A_Err (*AEGP_GetMainHWND)(void* main_hwnd);
};

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
struct AEGP_PFInterfaceSuite1 {
    A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layerPH);
    // The AEGP_EffectRefH returned is the handle type that the stream and effect suites take, and
    // AEGP_DisposeEffect accepts the same type.
    A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID aegp_plugin_id, PF_ProgPtr effect_ref,
                                        AEGP_EffectRefH* effectPH);
    A_Err (*AEGP_ConvertEffectToCompTime)(PF_ProgPtr effect_ref, A_long what_timeL, A_u_long time_scaleLu,
                                          A_Time* comp_timePT);
};

// Versions 8 and 10 of the stream suite share this table here.
#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion8 8
#define kAEGPStreamSuiteVersion10 10
struct AEGP_StreamSuite {
    A_Err (*AEGP_GetNewLayerStream)(AEGP_PluginID aegp_plugin_id, AEGP_LayerH layerH, AEGP_LayerStream which_stream,
                                    AEGP_StreamRefH* streamPH);
    A_Err (*AEGP_GetEffectNumParamStreams)(AEGP_EffectRefH effectH, A_long* num_paramsPL);
    A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID aegp_plugin_id, AEGP_EffectRefH effectH,
                                            A_long param_index, AEGP_StreamRefH* streamPH);
    A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH streamH);
    A_Err (*AEGP_GetStreamType)(AEGP_StreamRefH streamH, AEGP_StreamType* stream_typeP);
    // Fills an AEGP_StreamValue2 that carries its own stream handle; AEGP_DisposeStreamValue takes
    // that same struct.
    A_Err (*AEGP_GetNewStreamValue)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                                    AEGP_LTimeMode time_mode, const A_Time* timePT, A_Boolean pre_expressionB,
                                    AEGP_StreamValue2* valueP);
    A_Err (*AEGP_DisposeStreamValue)(AEGP_StreamValue2* valueP);
    A_Err (*AEGP_SetStreamValue)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH, AEGP_StreamValue2* valueP);
    // Reads a layer stream by AEGP_LayerStream without a stream handle and writes only the bare
    // AEGP_StreamVal2, so there is no AEGP_StreamValue2 to dispose. stream_typeP0 reports the type
    // through which the union member is chosen.
    A_Err (*AEGP_GetLayerStreamValue)(AEGP_LayerH layerH, AEGP_LayerStream which_stream, AEGP_LTimeMode time_mode,
                                      const A_Time* timePT, A_Boolean pre_expressionB, AEGP_StreamVal2* stream_valP,
                                      AEGP_StreamType* stream_typeP0);
};
// Both typedefs name one struct, so the type alone cannot tell which version was acquired;
// AEGP_SuiteHandler keeps the two in separate slots.
typedef AEGP_StreamSuite AEGP_StreamSuite8;
typedef AEGP_StreamSuite AEGP_StreamSuite10;

// Versions 13 and 14 of the layer suite share this table here.
#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion13 13
#define kAEGPLayerSuiteVersion14 14
struct AEGP_LayerSuite {
    A_Err (*AEGP_GetLayerID)(AEGP_LayerH layerH, AEGP_LayerIDVal* id_valP);
    // Both names go into caller-owned char buffers, and no buffer length is passed with them.
    A_Err (*AEGP_GetLayerName)(AEGP_PluginID aegp_plugin_id, AEGP_LayerH layerH, A_char* layer_nameZ,
                               A_char* source_nameZ);
};
typedef AEGP_LayerSuite AEGP_LayerSuite13;
typedef AEGP_LayerSuite AEGP_LayerSuite14;

// Versions 1 and 4 of the effect suite share this table here.
#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion1 1
#define kAEGPEffectSuiteVersion4 4
struct AEGP_EffectSuite {
    A_Err (*AEGP_GetLayerNumEffects)(AEGP_LayerH layerH, A_long* num_effectsPL);
    A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effectH);
};
typedef AEGP_EffectSuite AEGP_EffectSuite1;
typedef AEGP_EffectSuite AEGP_EffectSuite4;

#define kAEGPDynamicStreamSuite "AEGP Dynamic Stream Suite"
#define kAEGPDynamicStreamSuiteVersion5 5
struct AEGP_DynamicStreamSuite5 {
    A_Err (*AEGP_GetDynamicStreamFlags)(AEGP_StreamRefH streamH, AEGP_DynStreamFlags* flagsP);
    // one_flag takes a single flag from the set above per call, with setB choosing its state, so
    // changing several flags takes one call each.
    A_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH streamH, AEGP_DynStreamFlags one_flag, A_Boolean undoableB,
                                       A_Boolean setB);
};

// ---- Premiere suites ----
#define kPrSDKErrorSuite "Premiere Error Suite"
#define kPrSDKErrorSuiteVersion3 3
typedef uint16_t prUTF16Char;
typedef A_long prSuiteError;
// Event types 1 to 3 are the eventType argument of each call below.
enum : A_u_long { kEventTypeInformational = 1, kEventTypeWarning = 2, kEventTypeError = 3 };
struct PrSDKErrorSuite3 {
    prSuiteError (*SetEventString)(A_u_long eventType, const char* eventString, const char* eventDescription);
    // The Unicode form takes strings of 16-bit prUTF16Char units, while SetEventString takes char
    // strings. SetErrorString takes a single Unicode string with no description.
    prSuiteError (*SetEventStringUnicode)(A_u_long eventType, const prUTF16Char* eventString,
                                          const prUTF16Char* eventDescription);
    prSuiteError (*SetErrorString)(A_u_long eventType, const prUTF16Char* errorString);
};
