// The effect's entry points and its identity as the host sees it at registration.
#pragma once
#include <cstdint>

#include "AESDK/AESDK.h"
#include "plugin_support.h"

#define ZT_EXPORT extern "C" __attribute__((visibility("default")))

ZT_EXPORT PF_Err PluginDataEntryFunction(PF_PluginDataPtr inPtr, PF_PluginDataCB inPluginDataCallBackPtr,
                                         SPBasicSuite* inSPBasicSuitePtr, const char* inHostName,
                                         const char* inHostVersion);
ZT_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                            PF_LayerDef* output, void* extra);

// Identity given to the host at registration.
#define CRISPEL_NAME "Orrin Crispel"
#define CRISPEL_MATCH_NAME "ZT_Crispel"
#define CRISPEL_CATEGORY "Zentrel"
#define CRISPEL_ENTRY_POINT "EffectMain"
#define CRISPEL_API_MAJOR 13
#define CRISPEL_API_MINOR 28
#define CRISPEL_RESERVED_INFO 8
#define CRISPEL_VERSION_TEXT "v1.0.5"
constexpr A_u_long CRISPEL_MY_VERSION = PF_VERSION(1, 0, 5, PF_Stage_DEVELOP, 26);
static_assert(CRISPEL_MY_VERSION == 534554, "my_version is fixed");

constexpr PF_OutFlags CRISPEL_OUT_FLAGS = PF_OutFlag_I_DO_DIALOG | PF_OutFlag_SEND_DO_DIALOG |
                                          PF_OutFlag_I_EXPAND_BUFFER | PF_OutFlag_PIX_INDEPENDENT |
                                          PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr PF_OutFlags2 CRISPEL_OUT_FLAGS2 = PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                                            PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
static_assert(CRISPEL_OUT_FLAGS == 0x060006A0, "out_flags are fixed");
static_assert(CRISPEL_OUT_FLAGS2 == 0x08001400, "out_flags2 are fixed");
static_assert((CRISPEL_OUT_FLAGS2 | PF_OutFlag2_SUPPORTS_GPU_RENDER_F32) == 0x0A001400, "GPU float rendering");

// The larger of the modes the host application's version and the API version the host speaks give.
PluginMode GetCompatibilityMode(const PF_InData* in_data);
