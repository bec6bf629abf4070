// Rendering through the host stand-in: what a caller asks of one frame and what it gets back.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ztHostImage.h"

namespace zthost {

// The one layer of the host's composition.
struct LayerInfo {
    AEGP_LayerIDVal id = 1;
    int width = 0;   // full resolution
    int height = 0;
    double anchor_x = 0;  // anchor point, in layer pixels at full resolution
    double anchor_y = 0;
};

// What a sequence of commands left behind. Suites and handles are the whole host's; the rest is
// counted per frame in a RenderResult and for the whole host by Host::leftovers().
struct Leftovers {
    std::vector<std::string> suites_held;  // "name vN" still acquired
    size_t handles = 0;                    // host handles neither disposed nor handed to the host
    int prerender_data = 0;                // pre-render data the host could not free (no delete function)
    int param_checkouts = 0;               // checkout_param without checkin_param
    int layer_checkouts = 0;               // checkout_layer_pixels without checkin_layer_pixels
    int aegp_effects = 0;                  // AEGP_GetNewEffectForEffect without AEGP_DisposeEffect
    int aegp_streams = 0;                  // AEGP_GetNewEffectStreamByIndex without AEGP_DisposeStream
    int aegp_values = 0;                   // AEGP_GetNewStreamValue without AEGP_DisposeStreamValue
    bool clean() const {
        return suites_held.empty() && handles == 0 && prerender_data == 0 && param_checkouts == 0 &&
               layer_checkouts == 0 && aegp_effects == 0 && aegp_streams == 0 && aegp_values == 0;
    }
    std::string Describe() const;  // "clean", or what is left, for test messages
};

// One frame. For After Effects the source layout is ARGB8, ARGB16 or ARGB32F; for Premiere Pro
// BGRA8 or BGRA32F. The output world has the source's layout.
struct RenderSettings {
    Image source;  // the layer at full resolution

    // The effect's parameter that enlarges the layer, by index; the result's layer_box follows it.
    // 0: the layer keeps its size.
    A_long scale_param = 0;

    // Parameter values (by parameter index, 0 being the input layer) set on this frame's copy of the
    // host's values: `params` with the host's range rule, `raw_params` as they are (values no host
    // would send, for testing the effect's own limits).
    std::vector<std::pair<A_long, double>> params;
    std::vector<std::pair<A_long, double>> raw_params;

    PF_RationalScale downsample_x{1, 1};
    PF_RationalScale downsample_y{1, 1};
    A_long current_time = 0;
    int row_padding = 3;      // extra pixels per row in every world the host makes
    // Compare whole images after the render (input_intact, padding_intact). The host then keeps a
    // copy of the input world and copies the output world out; without checks it hands the output
    // world itself back, which halves what a large frame holds.
    bool checks = true;
    size_t max_world_bytes = 0;  // the largest world the host makes; 0: its own limit (4 GiB)
    // Every byte of the output world before the render. Left 0 on a CPU frame without checks, the world
    // is recycled storage with whatever it held: the effect writes every pixel of its output.
    uint8_t output_fill = 0;
    // The format the world suites answer for the output world (AE: a PF_PixelFormat; Premiere: a
    // PrPixelFormat); unset: the world's own.
    std::optional<A_long> report_format;

    // ---- After Effects ----
    std::optional<std::pair<double, double>> anchor;  // the layer's anchor point; unset: its centre
    AEGP_LayerIDVal layer_id = 1;
    std::optional<PF_LRect> request;  // the output request; unset: the whole output extent
    bool solid = false;               // checkout_layer reports a solid layer
    bool drop_after_prerender = false;  // the frame is dropped: its pre-render data is freed unrendered
    bool null_prerender_data = false;   // the render command comes without the pre-render data
    // PF_Cmd_SMART_RENDER_GPU on the host's GPU device (a GPUDevice the effect has set up), in
    // GPU worlds, when pre-render allows it; otherwise the frame renders on the CPU. Float only.
    bool gpu = false;

    // ---- Premiere Pro ----
    PF_Field field = PF_Field_FRAME;
    A_long output_origin_x = 0, output_origin_y = 0;
    A_long source_origin_x = 0, source_origin_y = 0;  // pre_effect_source_origin
    std::optional<std::pair<int, int>> input_world_size;   // unset: origin + the downsampled frame
    std::optional<std::pair<int, int>> output_world_size;  // unset: out_data's width by height
};

struct RenderResult {
    PF_Err err = PF_Err_NONE;          // the first error of the sequence
    PF_Err setup_err = PF_Err_NONE;    // SMART_PRE_RENDER or FRAME_SETUP
    PF_Err render_err = PF_Err_NONE;   // SMART_RENDER or RENDER
    std::string host_error;            // set when the host itself refused the frame (bad settings...)
    bool rendered = false;             // the render command was sent

    Image output;  // the whole output world after the render
    // The output world's rectangle relative to the layer, in buffer pixels. AE: the pre-render
    // result_rect; Premiere: out_data's size with the input's origin at (-origin.h, -origin.v).
    PF_LRect rect{0, 0, 0, 0};
    PF_LRect max_rect{0, 0, 0, 0};  // AE: max_result_rect
    // The enlarged layer itself, in the coordinates of rect: the picture a file of the enlarged layer holds.
    // AE: about the layer's anchor point; Premiere: from the source origin's pixel of the output world.
    PF_LRect layer_box{0, 0, 0, 0};
    PF_Boolean solid = 0;           // AE: the pre-render output's solid flag
    PF_RenderOutputFlags flags = 0; // AE: the pre-render output's flags
    PF_OutData out_data{};          // after the last command (return_msg, out_flags, PPro size and origin)
    PF_InData in_data{};            // as sent with the render

    bool padding_intact = true;  // nothing written beyond a row's width in the output world (checks)
    bool input_intact = true;    // the input world is as the host filled it (checks)
    Leftovers leftovers;         // this frame's, plus the host's suites and handles at its end
};

}  // namespace zthost
