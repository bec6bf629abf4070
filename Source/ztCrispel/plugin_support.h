// What every part of the effect shares: which host it runs in, the global record and its mode, the
// parameters' indices and disk ids, the missing-suite failure and the maker's addresses.
#pragma once
#include <cstdint>

#include "AESDK/AESDK.h"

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

// After Effects: the return message; Premiere Pro: a warning event; other hosts: nothing.
void DisplayMessageToTheUser(PF_InData* in_data, PF_OutData* out_data, const wchar_t* title, const wchar_t* text);

// Sets the missing-suite message and returns A_Err_MISSING_SUITE.
PF_Err MissingSuite(PF_OutData* out_data);

// Addresses of the maker's pages, from the build's web host.
const char* ProductShortAddress();
const char* UpdatePageAddress();
