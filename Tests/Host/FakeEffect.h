// A small effect module that exercises the host stand-in's render protocol and does, on request,
// what a faulty effect would do, so that the host's bookkeeping can be checked on its own.
#pragma once
#include "AESDK/AESDK.h"

enum FakeFill { FakeFill_Copy = 0, FakeFill_Color = 1, FakeFill_Null = 2 };

struct FakeControl {
    // Faults on request.
    int leak_param_checkout;  // pre-render: checkout_param without checkin_param
    int leak_layer_checkout;  // render: no checkin_layer_pixels
    int keep_suite;           // render: "PF World Suite" 2 acquired, never released
    int leak_aegp;            // pre-render: an effect, a stream and a value never disposed
    int no_delete_func;       // pre-render data handed over without a delete function
    int write_padding;        // render: writes the byte after each output row's last pixel
    int write_input;          // render: writes into the input world
    int huge_output;          // pre-render: an output rectangle no host could allocate

    // utils->fill instead of copying: FakeFill_Color fills fill_rect (or the world when use_rect is 0)
    // with fill_color; FakeFill_Null fills with no colour.
    int fill_mode;
    PF_Pixel fill_color;
    int use_rect;
    PF_Rect fill_rect;
    PF_Err fill_err;

    // What the fake saw.
    int prerenders, renders, frame_setups, deleted;
    void* kept_data;  // pre-render data handed over without a delete function
    double anchor_x, anchor_y;
    AEGP_LayerIDVal layer_id;
    PF_CheckoutResult checkout;
    A_short bitdepth;
    PF_PixelFormat pixel_format;
    PrPixelFormat pr_pixel_format;
    A_long in_rowbytes, in_width, out_rowbytes, out_width, out_height;
    double param1;  // the float slider at render
    A_long param2;  // the popup at render
    PF_Err last_err;
};

// The module's control block, found with dlsym.
extern "C" FakeControl* FakeEffectControl();
