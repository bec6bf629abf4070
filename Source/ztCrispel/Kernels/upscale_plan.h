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

// The columns of the weighted kernel sorted by what they need, for sharp transitions (Nearest AA):
// where one column weight is 0, the pixel depends on one source column only, and neighbouring
// such columns that read the same source column (a run) give the same pixel; only the columns in
// between (transitions) mix two. Built once per call; the row loop then computes one pixel per
// run and per transition and spreads them out with `slot`. The arrays are padded to whole vectors
// by repeating the last entry.
// Where a vector of source columns (non-decreasing) lies within one vector of the row, it is read
// with a load and a lane permute instead of a gather: per block, the first pixel, each lane's
// distance from it in pixels, and whether the block qualifies (4-byte and float pixels).
struct PermutedLoads {
    std::vector<int32_t> base, rel;
    std::vector<uint8_t> ok;
};

struct BilinearPlan {
    size_t runs = 0, transitions = 0;  // counts without the padding
    size_t runsPadded = 0, transitionsPadded = 0;
    std::vector<int32_t> runI, runM;  // word offset of the run's source column, its Point mask
    std::vector<int32_t> tIL, tIR, tML, tMR;
    std::vector<float> tWL, tWR;
    std::vector<int32_t> slot;  // per column m: its pixel, runs from 0, transitions from tOffset
    size_t tOffset = 0;         // runsPadded + lanes: every vector load from a base stays inside
    size_t pixels = 0;          // size of the row's pixel buffer
    // Of runI, tIL, tIR; for float pixels, ok is the number of vectors of pixels (1 or 2) that a
    // block reads from its base, de-interleaved, before the permutes.
    PermutedLoads runLoads, leftLoads, rightLoads;
    // Spreading whole vectors of columns by lane permutes, one 32-bit word per lane: blocks of
    // `lanes / words` columns (4-byte pixels, and 16-byte ones where a vector holds two or more);
    // per block, the first run slot and the first transition slot of the vectors that hold its
    // pixels; per lane, the word within that vector (words * pixel + word) and whether it is a
    // transition's (-1). Empty for other pixel sizes.
    std::vector<int32_t> runBase, tBase, rel, fromT;
    // The columns as segments of one slot each, in order: first column, length, slot.
    std::vector<int32_t> segM, segLen, segSlot;
};

// lanes: floats per vector of the target; words: 32-bit words per pixel.
void BuildBilinearPlan(const BilinearColumns& cols, size_t lanes, int words, int srcWidth, BilinearPlan& out);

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
