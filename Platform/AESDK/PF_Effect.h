// Commands, flags, parameters, worlds and the records the host passes with every command.
#pragma once
#include <cstddef>

#include "AESDK/PF_Basic.h"

// Declares the commands, flag bits, parameter records, worlds, in and out data, and smart-render
// records that pass between the host and the effect. The effect's main entry receives a PF_Cmd
// with PF_InData, PF_OutData, the parameter list, the output world and an extra record whose type
// follows the command. The callback tables in PF_InData and in the pre-render and smart-render
// extras carry effect_ref back to the host on every call. Flag and id values are fixed numbers
// both sides must agree on, so none may be renumbered.
#define PF_MAX_EFFECT_MSG_LEN 255
// A name of 31 characters leaves room for the closing nul in the char[32] fields below.
#define PF_MAX_EFFECT_PARAM_NAME_LEN 31
#define PF_MAX_EFFECT_NAME_LEN 31

enum PF_Stage { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };

// Packs a version as the hosts read my_version.
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage, A_u_long build) {
    // Thirteen bits of version, four of subversion, four of bug version, two of stage and nine of
    // build: PF_VERSION(1, 2, 3, PF_Stage_DEVELOP, 4) is 524288 + 65536 + 6144 + 4, which is
    // 595972. Each part is masked, so a build of 600 is kept as 88.
    return ((vers & 0x1FFF) << 19) | ((subvers & 0xF) << 15) | ((bugvers & 0xF) << 11) | ((stage & 0x3) << 9) |
           (build & 0x1FF);
}

typedef A_long PF_Cmd;
enum : PF_Cmd {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_UNUSED_0 = 2,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_RESETUP = 6,
    PF_Cmd_SEQUENCE_FLATTEN = 7,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_DO_DIALOG = 9,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    // Sent by the host when a supervised parameter or a button changes, with
    // PF_UserChangedParamExtra as the extra record.
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
    PF_Cmd_COMPLETELY_GENERAL = 17,
    PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
    PF_Cmd_AUDIO_RENDER = 19,
    PF_Cmd_AUDIO_SETUP = 20,
    PF_Cmd_AUDIO_SETDOWN = 21,
    PF_Cmd_ARBITRARY_CALLBACK = 22,
    // The extra record is PF_PreRenderExtra for SMART_PRE_RENDER and PF_SmartRenderExtra for
    // SMART_RENDER.
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_RESERVED1 = 25,
    PF_Cmd_RESERVED2 = 26,
    PF_Cmd_RESERVED3 = 27,
    PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
    PF_Cmd_TRANSLATE_PARAMS_TO_PREFS = 29,
    PF_Cmd_RESERVED4 = 30,
    PF_Cmd_SMART_RENDER_GPU = 31,
    PF_Cmd_GPU_DEVICE_SETUP = 32,
    PF_Cmd_GPU_DEVICE_SETDOWN = 33,
    // One past the last command, so 34 here.
    PF_Cmd_NUM_CMDS
};

// out_flags. The effect declares 0x060006A0 with the six flags below it names.
typedef A_long PF_OutFlags;
// Single bits meant to be or'ed together; bits 14 and 16 have no name.
enum : PF_OutFlags {
    PF_OutFlag_NONE = 0,
    PF_OutFlag_KEEP_RESOURCE_OPEN = 1L << 0,
    PF_OutFlag_WIDE_TIME_INPUT = 1L << 1,
    PF_OutFlag_NON_PARAM_VARY = 1L << 2,
    PF_OutFlag_RESERVED6 = 1L << 3,
    PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1L << 4,
    PF_OutFlag_I_DO_DIALOG = 1L << 5,
    PF_OutFlag_USE_OUTPUT_EXTENT = 1L << 6,
    PF_OutFlag_SEND_DO_DIALOG = 1L << 7,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1L << 8,
    PF_OutFlag_I_EXPAND_BUFFER = 1L << 9,
    PF_OutFlag_PIX_INDEPENDENT = 1L << 10,
    PF_OutFlag_I_WRITE_INPUT_BUFFER = 1L << 11,
    PF_OutFlag_I_SHRINK_BUFFER = 1L << 12,
    PF_OutFlag_WORKS_IN_PLACE = 1L << 13,
    PF_OutFlag_CUSTOM_UI = 1L << 15,
    PF_OutFlag_REFRESH_UI = 1L << 17,
    PF_OutFlag_NOP_RENDER = 1L << 18,
    PF_OutFlag_I_USE_SHUTTER_ANGLE = 1L << 19,
    PF_OutFlag_I_USE_AUDIO = 1L << 20,
    PF_OutFlag_I_AM_OBSOLETE = 1L << 21,
    PF_OutFlag_FORCE_RERENDER = 1L << 22,
    PF_OutFlag_PiPL_OVERRIDES_OUTDATA_OUTFLAGS = 1L << 23,
    PF_OutFlag_I_HAVE_EXTERNAL_DEPENDENCIES = 1L << 24,
    PF_OutFlag_DEEP_COLOR_AWARE = 1L << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1L << 26,
};

// out_flags2. The effect declares 0x08001400, plus 0x02000000 for GPU float rendering.
typedef A_long PF_OutFlags2;
// Bits 9, 11, 21, 24 and 26 have no name.
enum : PF_OutFlags2 {
    PF_OutFlag2_NONE = 0,
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1L << 0,
    PF_OutFlag2_I_USE_3D_CAMERA = 1L << 1,
    PF_OutFlag2_I_USE_3D_LIGHTS = 1L << 2,
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1L << 3,
    PF_OutFlag2_I_AM_THREADSAFE = 1L << 4,
    PF_OutFlag2_CAN_COMBINE_WITH_DESTINATION = 1L << 5,
    PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS = 1L << 6,
    PF_OutFlag2_REVEALS_ZERO_ALPHA = 1L << 7,
    PF_OutFlag2_PRESERVES_FULLY_OPAQUE_PIXELS = 1L << 8,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1L << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1L << 12,
    PF_OutFlag2_I_USE_COLORSPACE_ENUMERATION = 1L << 13,
    PF_OutFlag2_I_AM_DEPRECATED = 1L << 14,
    PF_OutFlag2_PPRO_DO_NOT_CLONE_SEQUENCE_DATA_FOR_RENDER = 1L << 15,
    PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 1L << 16,
    PF_OutFlag2_I_USE_TIMECODE = 1L << 17,
    PF_OutFlag2_DEPENDS_ON_UNREFERENCED_MASKS = 1L << 18,
    PF_OutFlag2_OUTPUT_IS_WATERMARKED = 1L << 19,
    PF_OutFlag2_I_MIX_GUID_DEPENDENCIES = 1L << 20,
    PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 1L << 22,
    PF_OutFlag2_CUSTOM_UI_ASYNC_MANAGER = 1L << 23,
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1L << 25,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1L << 27,
    PF_OutFlag2_MUTABLE_RENDER_SEQUENCE_DATA_SLOWER = 1L << 28,
};

typedef A_long PF_Field;
enum : PF_Field { PF_Field_FRAME = 0, PF_Field_UPPER = 1, PF_Field_LOWER = 2 };

typedef A_long PF_Quality;
enum : PF_Quality { PF_Quality_LO = 0, PF_Quality_HI = 1 };

// Parameters.
typedef A_long PF_ParamType;
// StreamTypeOf in the host maps these to AEGP stream types.
enum : PF_ParamType {
    PF_Param_RESERVED = -1,
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_CUSTOM = 8,
    PF_Param_NO_DATA = 9,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_PATH = 12,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
    PF_Param_BUTTON = 15,
    PF_Param_RESERVED2 = 16,
    PF_Param_RESERVED3 = 17,
    PF_Param_POINT_3D = 18,
};

typedef A_long PF_ParamFlags;
// COLLAPSE_TWIRLY and START_COLLAPSED share bit 5, and the two names on bit 7 share it too, so a
// set bit cannot tell which name was meant.
enum : PF_ParamFlags {
    PF_ParamFlag_RESERVED1 = 1L << 0,
    PF_ParamFlag_CANNOT_TIME_VARY = 1L << 1,
    PF_ParamFlag_CANNOT_INTERP = 1L << 2,
    PF_ParamFlag_RESERVED2 = 1L << 3,
    PF_ParamFlag_RESERVED3 = 1L << 4,
    PF_ParamFlag_COLLAPSE_TWIRLY = 1L << 5,
    // Read by UserChangeParam and PressButton to decide whether PF_Cmd_USER_CHANGED_PARAM is sent.
    PF_ParamFlag_SUPERVISE = 1L << 6,
    PF_ParamFlag_START_COLLAPSED = PF_ParamFlag_COLLAPSE_TWIRLY,
    PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS = 1L << 7,
    PF_ParamFlag_LAYER_PARAM_IS_TRACKMATTE = 1L << 7,
    PF_ParamFlag_EXCLUDE_FROM_HAVE_INPUTS_CHANGED = 1L << 8,
    PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN = 1L << 9,
};

typedef A_long PF_ParamUIFlags;
// Set per parameter through the Param Utils suite's update call.
enum : PF_ParamUIFlags {
    PF_PUI_NONE = 0,
    PF_PUI_TOPIC = 1L << 0,
    PF_PUI_CONTROL = 1L << 1,
    PF_PUI_STD_CONTROL_ONLY = 1L << 2,
    PF_PUI_NO_ECW_UI = 1L << 3,
    PF_PUI_ECW_SEPARATOR = 1L << 4,
    PF_PUI_DISABLED = 1L << 5,
    PF_PUI_DONT_ERASE_TOPIC = 1L << 6,
    PF_PUI_DONT_ERASE_CONTROL = 1L << 7,
    PF_PUI_RADIO_BUTTON = 1L << 8,
    PF_PUI_INVISIBLE = 1L << 9,
};

typedef A_short PF_ValueDisplayFlags;
enum : PF_ValueDisplayFlags { PF_ValueDisplayFlag_NONE = 0, PF_ValueDisplayFlag_PERCENT = 1 << 0, PF_ValueDisplayFlag_PIXEL = 1 << 1 };

typedef A_short PF_FSliderFlags;
enum : PF_FSliderFlags { PF_FSliderFlag_NONE = 0, PF_FSliderFlag_WANT_PHASE = 1 << 0 };

struct PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;

// A world: pixels, row bytes, size and the part of it that matters.
struct PF_LayerDef {
    void* reserved0;
    void* reserved1;
    A_long world_flags;
    // cb_fill finds row y at data plus y times rowbytes, so rowbytes may exceed width times pixel
    // size.
    void* data;  // PF_PixelPtr
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_UnionableRect extent_hint;
    void* platform_ref;
    A_long reserved_long1;
    void* reserved_long4;
    PF_RationalScale pix_aspect_ratio;
    void* reserved_long2;
    A_long origin_x;
    A_long origin_y;
    A_long reserved_long3;
    A_long dephault;  // for a layer parameter: PF_LayerDefault
};

enum { PF_LayerDefault_NONE = -1, PF_LayerDefault_MYSELF = 0 };

struct PF_SliderDef {
    A_long value;
    char value_str[32];
    char value_desc[32];
    A_long valid_min, valid_max;
    A_long slider_min, slider_max;
    A_long dephault;
};

struct PF_FixedSliderDef {
    // Held as 16.16 fixed point: INT2FIX(3) is 196608, and 1.5 is 98304.
    PF_Fixed value;
    char value_str[32];
    char value_desc[32];
    PF_Fixed valid_min, valid_max;
    PF_Fixed slider_min, slider_max;
    PF_Fixed dephault;
    A_short precision;
    PF_ValueDisplayFlags display_flags;
};

struct PF_FloatSliderDef {
    PF_FpLong value;
    PF_FpLong phase;
    char value_desc[32];
    PF_FpShort valid_min, valid_max;
    PF_FpShort slider_min, slider_max;
    PF_FpShort dephault;
    A_short precision;
    PF_ValueDisplayFlags display_flags;
    PF_FSliderFlags fs_flags;
    PF_FpShort curve_tolerance;
    PF_Boolean useExponent;
    PF_FpShort exponent;
};

struct PF_CheckBoxDef {
    PF_Boolean value;
    PF_Boolean reserved;
    A_short reserved1;
    PF_Boolean dephault;
    char reserved2;
    A_short reserved3;
    union {
        const char* nameptr;
    } u;
};

struct PF_PointDef {
    // 16.16 fixed point, which is why the stream suite refuses values of 32768 or more.
    PF_Fixed x_value, y_value;
    char reserved[3];
    PF_Boolean restrict_bounds;
    PF_Fixed x_dephault, y_dephault;
};

struct PF_PopupDef {
    A_long value;
    A_short num_choices;
    A_short dephault;
    union {
        A_long id;
        const char* namesptr;  // choices separated by '|'
    } u;
};

struct PF_ButtonDef {
    A_long value;
    union {
        A_long id;
        const char* namesptr;  // the label on the button
    } u;
};

// Only the member matching param_type holds meaningful data: ld for LAYER, sd for SLIDER, fd for
// FIX_SLIDER, bd for CHECKBOX, td for POINT, pd for POPUP, fs_d for FLOAT_SLIDER and button_d for
// BUTTON.
union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_SliderDef sd;
    PF_FixedSliderDef fd;
    PF_CheckBoxDef bd;
    PF_PointDef td;
    PF_PopupDef pd;
    PF_FloatSliderDef fs_d;
    PF_ButtonDef button_d;
};

struct PF_ParamDef {
    union {
        A_long id;  // the disk id: keeps saved projects stable
        A_long change_flags;
    } uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    char name[32];
    PF_ParamFlags flags;
    A_long unused;
    PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
// The host passes a null-terminated array of this shape, as ParamArray builds one.
typedef PF_ParamDef** PF_ParamList;  // params[0] is the input layer

// Utility callbacks the host offers through in_data->utils.
struct PF_InData;
struct PF_ANSICallbacks {
    A_FpLong (*atan)(A_FpLong);
    A_FpLong (*atan2)(A_FpLong y, A_FpLong x);
    A_FpLong (*ceil)(A_FpLong);
    A_FpLong (*cos)(A_FpLong);
    A_FpLong (*exp)(A_FpLong);
    A_FpLong (*fabs)(A_FpLong);
    A_FpLong (*floor)(A_FpLong);
    A_FpLong (*fmod)(A_FpLong, A_FpLong);
    A_FpLong (*hypot)(A_FpLong, A_FpLong);
    A_FpLong (*log)(A_FpLong);
    A_FpLong (*log10)(A_FpLong);
    A_FpLong (*pow)(A_FpLong, A_FpLong);
    A_FpLong (*sin)(A_FpLong);
    A_FpLong (*sqrt)(A_FpLong);
    A_FpLong (*tan)(A_FpLong);
    int (*sprintf)(A_char*, const A_char*, ...);
    A_char* (*strcpy)(A_char*, const A_char*);
    A_FpLong (*asin)(A_FpLong);
    A_FpLong (*acos)(A_FpLong);
    A_long ansi_procs[1];
};

struct PF_UtilCallbacks {
    // The host sets this to cb_fill; the colour is 8-bit and is converted to the world's layout.
    PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel* color, const PF_Rect* dst_rect, PF_EffectWorld* world);
    PF_Err (*fill_float)(PF_ProgPtr effect_ref, const PF_PixelFloat* color, const PF_Rect* dst_rect,
                         PF_EffectWorld* world);
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r, PF_Rect* dst_r);
    PF_Handle (*host_new_handle)(A_u_long size);
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    PF_ANSICallbacks ansi;
};

// Interaction callbacks through in_data->inter.
struct PF_InteractCallbacks {
    // Each checkout must be matched by one checkin_param, since the host counts open checkouts and
    // refuses extra checkins.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, A_long index, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, A_long index, PF_ParamDefPtr def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, void* cust_info);
    PF_Err (*checkout_layer_audio)(PF_ProgPtr effect_ref, A_long index, A_long start_time, A_long duration,
                                   A_u_long time_scale, void* rate, A_long bytes_per_sample, A_long num_channels,
                                   A_long fmt_signed, void* audio);
    PF_Err (*checkin_layer_audio)(PF_ProgPtr effect_ref, void* audio);
    PF_Err (*get_audio_data)(PF_ProgPtr effect_ref, void* audio, void** data0, A_long* num_samples0, void* rate0,
                             A_long* bytes_per_sample0, A_long* num_channels0, A_long* fmt_signed0);
    void* reserved_str[3];
    void* reserved[10];
};

struct PF_APIVersion {
    A_short major;
    A_short minor;
};

struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    // Handed back as the first argument of every callback so the host can tell which instance
    // calls.
    PF_ProgPtr effect_ref;
    PF_Quality quality;
    PF_APIVersion version;  // the API version the host speaks
    A_long serial_num;
    A_long appl_id;  // 'FXTC' After Effects, 'PrMr' Premiere Pro and Media Encoder
    A_long num_params;
    A_long reserved;
    A_long what_cpu;
    A_long what_fpu;
    A_long current_time;
    A_long time_step;
    A_long total_time;
    A_long local_time_step;
    // Times are counted in units of 1/time_scale seconds: a current_time of 48 at a scale of 24 is
    // 2 seconds.
    A_u_long time_scale;
    PF_Field field;
    PF_Fixed shutter_angle;
    A_long width;
    A_long height;
    PF_Rect extent_hint;
    A_long output_origin_x;
    A_long output_origin_y;
    // A ratio of num to den: 1/2 means the frame is rendered at half resolution on that axis.
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    A_long in_flags;
    PF_Handle global_data;
    PF_Handle sequence_data;
    PF_Handle frame_data;
    A_long start_sampL;
    A_long dur_sampL;
    A_long total_sampL;
    void* src_snd;
    SPBasicSuite* pica_basicP;
    A_long pre_effect_source_origin_x;
    A_long pre_effect_source_origin_y;
    PF_Fixed shutter_phase;
};

struct PF_OutData {
    A_u_long my_version;
    A_char name[32];
    PF_Handle global_data;
    A_long num_params;
    PF_Handle sequence_data;
    A_long flat_sdata_size;
    PF_Handle frame_data;
    A_long width;
    A_long height;
    PF_Point origin;
    PF_OutFlags out_flags;
    // Room for 255 characters and the closing nul.
    A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
    A_long start_sampL;
    A_long dur_sampL;
    void* dest_snd;
    PF_OutFlags2 out_flags2;
};

// PF_Cmd_USER_CHANGED_PARAM extra.
struct PF_UserChangedParamExtra {
    A_long param_index;
};

// Smart rendering.
typedef A_long PF_ChannelMask;
enum : PF_ChannelMask { PF_ChannelMask_ALPHA = 0x1, PF_ChannelMask_RED = 0x2, PF_ChannelMask_GREEN = 0x4,
                        PF_ChannelMask_BLUE = 0x8, PF_ChannelMask_ARGB = 0xF };

typedef A_long PF_GPU_Framework;
enum : PF_GPU_Framework { PF_GPU_Framework_NONE = 0, PF_GPU_Framework_OPENCL = 1, PF_GPU_Framework_METAL = 2,
                          PF_GPU_Framework_CUDA = 3 };

struct PF_RenderRequest {
    PF_LRect rect;
    PF_Field field;
    PF_ChannelMask channel_mask;
    PF_Boolean preserve_rgb_of_zero_alpha;
    char unused[3];
    A_long reserved[4];
};

struct PF_CheckoutResult {
    // In this host, the requested rect clipped to the layer, while max_result_rect is the whole
    // layer.
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_RationalScale par;
    A_long solid;
    PF_Boolean reservedB[3];
    A_long ref_width;
    A_long ref_height;
    A_long reserved[6];
};

typedef A_short PF_RenderOutputFlags;
enum : PF_RenderOutputFlags {
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 0x1,
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 0x2,
    PF_RenderOutputFlag_RESERVED1 = 0x4,
};

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;
    const void* gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};

struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_Boolean solid;
    PF_Boolean reserved;
    PF_RenderOutputFlags flags;
    void* pre_render_data;
    // Paired with pre_render_data: the function the effect supplies to free it.
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
    // The checkout_idL chosen here is the id the effect passes later to checkout_layer_pixels
    // during smart render.
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, A_long index, A_long checkout_idL, const PF_RenderRequest* req,
                             A_long what_time, A_long time_step, A_u_long time_scale,
                             PF_CheckoutResult* checkout_result);
    PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, A_u_long buf_sizeLu, const void* buf);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;
    void* pre_render_data;
    const void* gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};

struct PF_SmartRenderCallbacks {
    // In this host only id 0 gives pixels, and each checkout must be followed by
    // checkin_layer_pixels with the same id.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL, PF_EffectWorld** pixels);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
    PF_Err (*is_layer_pixel_data_valid)(PF_ProgPtr effect_ref, A_long checkout_idL, PF_Boolean* valid);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};

// GPU device set-up and set-down.
struct PF_GPUDeviceSetupInput {
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};
struct PF_GPUDeviceSetupOutput {
    void* gpu_data;  // the effect's per-device data (a host handle)
};
struct PF_GPUDeviceSetupExtra {
    PF_GPUDeviceSetupInput* input;
    PF_GPUDeviceSetupOutput* output;
};
struct PF_GPUDeviceSetdownInput {
    void* gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};
struct PF_GPUDeviceSetdownExtra {
    PF_GPUDeviceSetdownInput* input;
};

// The two entry points.
typedef PF_Err (*PF_PluginDataCB)(void* inPtr, const A_u_char* inNameZ, const A_u_char* inMatchNameZ,
                                  const A_u_char* inCategoryZ, const A_u_char* inEntryPointNameZ, A_long inPluginType,
                                  A_long inApiVersionMajor, A_long inApiVersionMinor, A_long inReservedInfo);
typedef void* PF_PluginDataPtr;

typedef PF_Err (*PF_PluginDataEntryFunc)(PF_PluginDataPtr inPtr, PF_PluginDataCB inPluginDataCallBackPtr,
                                         SPBasicSuite* inSPBasicSuitePtr, const char* inHostName,
                                         const char* inHostVersion);
// Called once per command; extra's type depends on cmd and may be null.
typedef PF_Err (*PF_EffectMainFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra);

// ZT_FOURCC puts the first character in the highest byte, so the code reads in order as a
// big-endian number.
constexpr A_long PF_APPL_ID_AFTER_EFFECTS = ZT_FOURCC('F', 'X', 'T', 'C');
constexpr A_long PF_APPL_ID_PREMIERE = ZT_FOURCC('P', 'r', 'M', 'r');
constexpr A_long PF_KIND_EFFECT = ZT_FOURCC('e', 'F', 'K', 'T');

// Convenience forms of the callbacks, used as the effect code reads best.
#define PF_ADD_PARAM(in_data, index, def) ((in_data)->inter.add_param((in_data)->effect_ref, (index), (def)))
#define PF_CHECKOUT_PARAM(in_data, index, t, step, scale, param) \
    ((in_data)->inter.checkout_param((in_data)->effect_ref, (index), (t), (step), (scale), (param)))
#define PF_CHECKIN_PARAM(in_data, param) ((in_data)->inter.checkin_param((in_data)->effect_ref, (param)))
// Unlike the macros above, these three take no in_data argument and need a variable named in_data
// in scope.
#define PF_FILL(color, rect, world) (in_data->utils->fill(in_data->effect_ref, (color), (rect), (world)))
#define PF_SPRINTF (in_data->utils->ansi.sprintf)
#define PF_STRCPY (in_data->utils->ansi.strcpy)
