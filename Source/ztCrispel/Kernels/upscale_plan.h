// Per-call tables of the fast kernels (internal). Everything here is scalar and follows the
// kernels' arithmetic exactly; the vector loops only consume it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Kernels/upscale.h"
#include "Kernels/upscale_rules.h"

namespace upscale_detail {

// Columns of the weighted kernel. Positions grow with the column, so the columns that read the
// source form one range [jb, je); the arrays are indexed by j - jb.
struct BilinearColumns {
    uint32_t jb = 0, je = 0;
    std::vector<int32_t> cL, cR;  // source columns
    std::vector<int32_t> iL, iR;  // the same, in 32-bit words from the row start (for gathers)
    std::vector<float> wL, wR;
    std::vector<int32_t> mL, mR;  // Point masks: -1 keeps the neighbour's alpha, 0 drops it
    std::vector<int32_t> iS, mS;  // where one weight is 1 and the other 0: that column and its mask
};

// words: 32-bit words per pixel (1, 2 or 4).
void BuildBilinearColumns(const ScaleParams& p, const Setup& st, int words, BilinearColumns& out);

struct BilinearRow {
    bool valid;
    int y0;
    float wT, wB;
    int rT, rB;
    bool mT, mB;  // Point masks of the top and bottom neighbours
};

BilinearRow MakeBilinearRow(uint32_t i, const ScaleParams& p, const Setup& st);

// Columns of the nearest fill: [jb, je) copy source column c[j - jb], the others are transparent.
struct NearestColumns {
    uint32_t jb = 0, je = 0;
    std::vector<int32_t> c;
    bool contiguous = false;  // c[n] == c[0] + n: the row is one block of the source row
};

void BuildNearestColumns(const ScaleParams& p, const Setup& st, NearestColumns& out);

int NearestRow(uint32_t i, const ScaleParams& p, const Setup& st);

// Name of the instruction set the kernels dispatch to right now (for tests).
const char* DispatchedTargetName();

// Destination size in bytes from which rows are written with streaming stores (tests lower it).
size_t StreamingThreshold();
void SetStreamingThreshold(size_t bytes);

}  // namespace upscale_detail
