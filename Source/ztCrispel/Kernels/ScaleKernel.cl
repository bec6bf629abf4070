// GPU upscaling kernel for float BGRA worlds (blue, green, red, alpha).
//
// The arithmetic repeats the CPU kernels operation for operation, in single precision, so that a
// device without fast math produces the same bits. Keep the order of every float operation.
#pragma OPENCL FP_CONTRACT OFF

// 52 bytes, the same block the CPU kernels receive.
typedef struct {
    int src_pitch;
    int dst_pitch;
    uint is16f;
    uint dst_width;
    uint dst_height;
    int src_width;
    int src_height;
    float scale;
    uint type;
    float edge_blur_coeff;
    float anchor_x;
    float anchor_y;
    uint pixel_shape;
} ScaleParams;

#define SCALE_NEAREST 0u
#define SCALE_LINEAR 1u
#define SCALE_NEAREST_AA 2u

// Rounds half away from zero (0.49999997f keeps x.49999997 from rounding up) to an index in
// [0, limit), or -1 outside. The float is range checked before the conversion, so that NaN or a
// huge position cannot reach an out-of-range int conversion.
inline int round_index(float x, int limit) {
    const float t = trunc(x + copysign(0.49999997f, x));
    if (!(t >= 0.0f && t < 2147483648.0f)) return -1;
    const int r = (int)t;
    return r < limit ? r : -1;
}

inline float clamp_weight(float t) {
    return t < 0.0f ? 0.0f : (t < 1.0f ? t : 1.0f);
}

// The Point shape starts the grid one source pixel further, Square and Circle half a pixel.
inline float shape_offset(uint pixel_shape) {
    return pixel_shape == 0u ? 1.0f : 0.5f;
}

// Weights of the near (first) and far (second) sample for fraction f, sharpened by k.
inline float2 edge_weights(float f, float k) {
    float w0, w1;
    if ((1.0f - f) > f) {
        w0 = clamp_weight(((1.0f - f) - 0.5f) * k + 0.5f);
        w1 = 1.0f - w0;
    } else {
        w1 = clamp_weight((f - 0.5f) * k + 0.5f);
        w0 = 1.0f - w1;
    }
    return (float2)(w0, w1);
}

inline float4 upscale_nn(global const float4* src, constant ScaleParams* p, uint x, uint y) {
    const float s = p->scale;
    const float T = shape_offset(p->pixel_shape);
    const float half_s = 0.5f / s;
    const float ax = p->anchor_x / s;
    const float ay = p->anchor_y / s;

    const float v = (((float)y / s - T) + half_s) - ay;
    const int r = round_index(v, p->src_height);
    if (r < 0) return (float4)(0.0f);
    const float u = (((float)x / s - T) + half_s) - ax;
    const int c = round_index(u, p->src_width);
    if (c < 0) return (float4)(0.0f);
    return src[(long)r * p->src_pitch + c];
}

inline float4 upscale_bilinear(global const float4* src, constant ScaleParams* p, float k, uint x, uint y) {
    const float s = p->scale;
    const float T = shape_offset(p->pixel_shape);
    const float half_s = 0.5f / s;
    const float ax = p->anchor_x / s;
    const float ay = p->anchor_y / s;
    const int sw = p->src_width;
    const int sh = p->src_height;

    // An empty source has nothing to read; a NaN position counts as outside.
    if (sw <= 0 || sh <= 0) return (float4)(0.0f);
    const float v = (((float)y / s - T) + half_s) - ay;
    if (!(v >= -1.0f) || v >= (float)sh) return (float4)(0.0f);
    const int y0 = (int)floor(v);
    const float fy = v - (float)y0;
    const float2 wy = edge_weights(fy, k);
    const int rT = y0 > 0 ? y0 : 0;
    const int rB = y0 + 1 < sh ? y0 + 1 : sh - 1;

    const float u = (((float)x / s - T) + half_s) - ax;
    if (!(u >= -1.0f) || u >= (float)sw) return (float4)(0.0f);
    const int x0 = (int)floor(u);
    const float fx = u - (float)x0;
    const float2 wx = edge_weights(fx, k);
    const int cL = x0 > 0 ? x0 : 0;
    const int cR = x0 + 1 < sw ? x0 + 1 : sw - 1;

    const float4 TL = src[(long)rT * p->src_pitch + cL];
    const float4 TR = src[(long)rT * p->src_pitch + cR];
    const float4 BL = src[(long)rB * p->src_pitch + cL];
    const float4 BR = src[(long)rB * p->src_pitch + cR];

    float aTL = TL.w, aTR = TR.w, aBL = BL.w, aBR = BR.w;
    if (p->pixel_shape == 0u) {
        // Outside the source a point has nothing: those neighbours count as transparent.
        if (x0 < 0 || y0 < 0) aTL = 0.0f;
        if (x0 + 1 >= sw || y0 < 0) aTR = 0.0f;
        if (x0 < 0 || y0 + 1 >= sh) aBL = 0.0f;
        if (x0 + 1 >= sw || y0 + 1 >= sh) aBR = 0.0f;
    }

    float pTL = (wy.x * wx.x) * aTL;
    float pTR = (wy.x * wx.y) * aTR;
    float pBL = (wy.y * wx.x) * aBL;
    float pBR = (wy.y * wx.y) * aBR;

    const float alpha = ((pTL + pTR) + pBL) + pBR;
    // Colour follows coverage: renormalise so transparent neighbours do not darken it.
    if (alpha > 0.0001f) {
        pTL = pTL / alpha;
        pTR = pTR / alpha;
        pBL = pBL / alpha;
        pBR = pBR / alpha;
    }
    float4 out;
    out.x = ((pTL * TL.x + pTR * TR.x) + pBL * BL.x) + pBR * BR.x;
    out.y = ((pTL * TL.y + pTR * TR.y) + pBL * BL.y) + pBR * BR.y;
    out.z = ((pTL * TL.z + pTR * TR.z) + pBL * BL.z) + pBR * BR.z;
    out.w = alpha;
    return out;
}

// One work item per destination pixel: x = column, y = row. The grid is rounded up to whole
// thread groups, so items outside the destination return at once.
kernel void ScaleKernel(global const float4* inSrc, global float4* outDst, constant ScaleParams* params) {
    const size_t x = get_global_id(0);
    const size_t y = get_global_id(1);
    if (x >= params->dst_width || y >= params->dst_height) return;
    // Only float worlds are handled; 16-bit float buffers are never sent.
    if (params->is16f != 0u) return;

    float4 result;
    const uint type = params->type;
    if (type == SCALE_NEAREST) {
        result = upscale_nn(inSrc, params, (uint)x, (uint)y);
    } else if (type == SCALE_LINEAR) {
        // Plain bilinear: the edge blur counts as the whole scale.
        result = upscale_bilinear(inSrc, params, 1.0f, (uint)x, (uint)y);
    } else if (type == SCALE_NEAREST_AA) {
        const float e = params->edge_blur_coeff;
        if (e > 0.0f) {
            const float q = params->scale / e;
            result = upscale_bilinear(inSrc, params, 1.0f < q ? q : 1.0f, (uint)x, (uint)y);
        } else {
            result = upscale_nn(inSrc, params, (uint)x, (uint)y);
        }
    } else {
        return;
    }
    outDst[(long)y * params->dst_pitch + (long)x] = result;
}
