// The effect's entry points, global record, parameters and command dispatch.
#pragma once
#include <cstdint>

#include "AESDK/AESDK.h"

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

enum class PluginMode : int32_t { Normal = 0, Outdated = 1, Incompatible = 2 };

// Lives in an 8-byte host handle; written once at global set-up, read-only afterwards.
struct GlobalData {
    AEGP_PluginID aegp_plugin_id;
    PluginMode plugin_mode;
};
static_assert(sizeof(GlobalData) == 8, "the global handle is 8 bytes");

// Parameter indices; PARAM_INPUT is the layer the host adds itself.
enum {
    PARAM_INPUT = 0,
    PARAM_SETTINGS,
    PARAM_SCALE,
    PARAM_INTERPOLATION,
    PARAM_EDGE_BLUR,
    PARAM_GPU,
    PARAM_INSTANCE_ID,
    PARAM_INSTANCE_ANCHOR,
    PARAM_PIXEL_SHAPE,
    PARAM_DOWNLOAD,
    PARAM_NUM_WITH_DOWNLOAD
};

// Disk ids: saved projects refer to parameters by these, so they never change.
enum {
    DISK_ID_SCALE = 1,
    DISK_ID_GPU = 2,
    DISK_ID_INTERPOLATION = 3,
    DISK_ID_EDGE_BLUR = 4,
    DISK_ID_INSTANCE_ID = 5,
    DISK_ID_INSTANCE_ANCHOR = 6,
    DISK_ID_PIXEL_SHAPE = 7,
    DISK_ID_DOWNLOAD = 8,
    DISK_ID_SETTINGS = 9,
};

inline bool IsAfterEffects(const PF_InData* in_data) { return in_data->appl_id == PF_APPL_ID_AFTER_EFFECTS; }
inline bool IsPremiere(const PF_InData* in_data) { return in_data->appl_id == PF_APPL_ID_PREMIERE; }

// The mode decided at global set-up; Normal when there is no global record.
PluginMode GetPluginMode(PF_Handle global_data);

PluginMode GetCompatibilityMode(const PF_InData* in_data);

// Sets the missing-suite message and returns A_Err_MISSING_SUITE.
PF_Err MissingSuite(PF_OutData* out_data);

// Addresses of the maker's pages, from the build's web host.
const char* ProductShortAddress();
const char* UpdatePageAddress();
