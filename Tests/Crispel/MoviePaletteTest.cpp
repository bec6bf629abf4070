// The GIF palette: a frame's own colours kept exactly when they fit, a good palette when they do not.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "movies/module/movie_palette.h"

namespace {

using crispel::QuantiseFrame;

int Distance(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s = 0; s <= 16; s += 8) {
        const int e = static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255);
        d += e * e;
    }
    return d;
}

uint32_t Noise(uint32_t* state) {
    *state = *state * 1103515245u + 12345u;
    const uint32_t r = *state >> 8;
    *state = *state * 1103515245u + 12345u;
    return 0xFF000000u | ((r ^ (*state >> 16)) & 0xFFFFFF);
}

// Up to 255 opaque colours and the clear one: every pixel keeps its colour; the clear colour is the
// last entry; more than 255 is reduced.
TEST(MoviePaletteTest, FewColoursStayExact) {
    struct Case {
        const char* name;
        int colours;   // distinct opaque colours
        bool clear;    // some pixels clear
        bool reduced;  // expected
    };
    const std::vector<Case> cases = {
        {"one colour", 1, false, false},     {"255 and clear", 255, true, false}, {"255, no clear", 255, false, false},
        {"close colours", 200, true, false}, {"256 opaque", 256, false, true},    {"300 and clear", 300, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> px;
        uint32_t state = 7;
        for (int i = 0; i < c.colours; ++i) {
            // "close colours" differ by one step of blue: a quantiser that merges near colours fails.
            const uint32_t colour = std::string(c.name) == "close colours" ? 0xFF102000u + i : Noise(&state);
            for (int n = 0; n <= i % 7; ++n) px.push_back(colour);
        }
        if (c.clear) px.insert(px.begin() + px.size() / 2, 40, 0u);
        std::vector<uint8_t> idx(px.size());
        uint32_t pal[256];
        EXPECT_EQ(QuantiseFrame(px, pal, idx.data()), c.reduced);
        EXPECT_EQ(pal[255], 0u);
        if (c.reduced) continue;
        for (size_t i = 0; i < px.size(); ++i) {
            ASSERT_EQ(pal[idx[i]], px[i]) << "pixel " << i;
            if (px[i] != 0) {
                ASSERT_NE(idx[i], 255) << "pixel " << i;
            }
        }
    }
}

// A noise frame (a distinct colour nearly everywhere): each pixel takes its nearest entry, and the
// entries spread over the colours so that the mean error stays small.
TEST(MoviePaletteTest, NoisePaletteIsGood) {
    const size_t n = 640 * 480;
    std::vector<uint32_t> px(n);
    uint32_t state = 99;
    for (uint32_t& p : px) p = Noise(&state);
    for (size_t i = 0; i < n; i += 97) px[i] = 0;  // clear pixels among them
    std::vector<uint8_t> idx(n);
    uint32_t pal[256];
    ASSERT_TRUE(QuantiseFrame(px, pal, idx.data()));
    std::set<uint32_t> entries(pal, pal + 255);
    EXPECT_GT(entries.size(), 250u);
    double error = 0;
    size_t opaque = 0;
    for (size_t i = 0; i < n; ++i) {
        if (px[i] == 0) {
            ASSERT_EQ(idx[i], 255) << "pixel " << i;
            continue;
        }
        ASSERT_NE(idx[i], 255) << "pixel " << i;
        const int d = Distance(px[i], pal[idx[i]]);
        if (i % 31 == 0) {
            int best = INT_MAX;
            for (int k = 0; k < 255; ++k) best = std::min(best, Distance(px[i], pal[k]));
            ASSERT_EQ(d, best) << "pixel " << i << " does not take its nearest entry";
        }
        error += std::sqrt(static_cast<double>(d));
        ++opaque;
    }
    // Median cut lands about 20.4 away on average; 255 of the frame's own colours taken as they come
    // are 23 away, and the most used ones (here the lowest values, each used once) far more.
    EXPECT_LT(error / opaque, 22.0);
}

}  // namespace
