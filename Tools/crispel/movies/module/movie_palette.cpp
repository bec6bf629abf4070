// Median cut: the box of colours with the largest squared error is split at the median of its widest
// channel until there are as many boxes as entries. Colours are counted once (sorted), so the work
// grows with the frame's distinct colours, not with its pixels times the palette.
#include "movies/module/movie_palette.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace crispel {

namespace {

constexpr size_t kOpaque = 255;  // entries for opaque colours; the last one is clear

int Channel(uint32_t c, int k) { return static_cast<int>((c >> (16 - 8 * k)) & 255); }

struct Box {
    size_t begin = 0, end = 0;  // in the work order of the distinct colours
    double error = 0;           // squared distance of its pixels from their mean
    int widest = 0;             // the channel of the largest spread
    uint32_t mean = 0;
};

}  // namespace

bool QuantiseFrame(const std::vector<uint32_t>& pixels, uint32_t* palette, uint8_t* indices) {
    // The distinct opaque colours, sorted, and how many pixels take each.
    std::vector<uint32_t> colours(pixels);
    std::sort(colours.begin(), colours.end());
    std::vector<uint32_t> counts;
    size_t unique = 0;
    for (size_t i = 0; i < colours.size();) {
        size_t j = i;
        while (j < colours.size() && colours[j] == colours[i]) ++j;
        if (colours[i] != 0) {
            colours[unique++] = colours[i];
            counts.push_back(static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX)));
        }
        i = j;
    }
    colours.resize(unique);

    std::fill(palette, palette + kOpaque,
              0xFF000000u);  // unused entries opaque: the encoder takes the least opaque as clear
    palette[kOpaque] = 0;
    std::vector<uint8_t> entry(unique);  // of each distinct colour
    const bool reduced = unique > kOpaque;
    if (!reduced) {
        std::vector<size_t> order(unique);
        for (size_t k = 0; k < unique; ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
        for (size_t k = 0; k < unique; ++k) {
            palette[k] = colours[order[k]];
            entry[order[k]] = static_cast<uint8_t>(k);
        }
    } else {
        std::vector<uint32_t> work(unique);  // indices into colours, reordered as boxes split
        for (size_t k = 0; k < unique; ++k) work[k] = static_cast<uint32_t>(k);
        auto measure = [&](Box* b) {
            double n = 0, sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
            for (size_t i = b->begin; i < b->end; ++i) {
                const uint32_t c = colours[work[i]];
                const double w = counts[work[i]];
                n += w;
                for (int k = 0; k < 3; ++k) {
                    const double v = Channel(c, k);
                    sum[k] += w * v;
                    sq[k] += w * v * v;
                }
            }
            b->error = 0;
            double widest = -1;
            uint32_t mean = 0xFF000000u;
            for (int k = 0; k < 3; ++k) {
                const double var = sq[k] - sum[k] * sum[k] / n;
                b->error += var;
                if (var > widest) widest = var, b->widest = k;
                mean |= static_cast<uint32_t>(std::min(255.0, sum[k] / n + 0.5)) << (16 - 8 * k);
            }
            if (b->end - b->begin < 2) b->error = 0;  // one colour: nothing to split
            b->mean = mean;
        };
        std::vector<Box> boxes(1);
        boxes[0].end = unique;
        measure(&boxes[0]);
        while (boxes.size() < kOpaque) {
            const auto worst = std::max_element(boxes.begin(), boxes.end(),
                                                [](const Box& a, const Box& b) { return a.error < b.error; });
            if (worst->error <= 0) break;
            Box b = *worst;
            const int k = b.widest;
            const size_t mid = b.begin + (b.end - b.begin) / 2;
            std::nth_element(work.begin() + b.begin, work.begin() + mid, work.begin() + b.end,
                             [&](uint32_t x, uint32_t y) { return Channel(colours[x], k) < Channel(colours[y], k); });
            Box lo = b, hi = b;
            lo.end = mid;
            hi.begin = mid;
            measure(&lo);
            measure(&hi);
            *worst = lo;
            boxes.push_back(hi);
        }
        for (size_t i = 0; i < boxes.size(); ++i) palette[i] = boxes[i].mean;
        // Each colour's nearest entry: the entries in green order, searched outwards from the closest
        // green until the green distance alone is larger than the best found.
        std::vector<std::pair<int, uint8_t>> by_green;
        for (size_t i = 0; i < boxes.size(); ++i)
            by_green.emplace_back(Channel(palette[i], 1), static_cast<uint8_t>(i));
        std::sort(by_green.begin(), by_green.end());
        auto distance = [](uint32_t a, uint32_t b) {
            int d = 0;
            for (int k = 0; k < 3; ++k) {
                const int e = Channel(a, k) - Channel(b, k);
                d += e * e;
            }
            return d;
        };
        for (size_t c = 0; c < unique; ++c) {
            const uint32_t colour = colours[c];
            const int g = Channel(colour, 1);
            const size_t start = static_cast<size_t>(
                std::lower_bound(by_green.begin(), by_green.end(), std::make_pair(g, uint8_t(0))) - by_green.begin());
            int best = INT_MAX;
            uint8_t bi = 0;
            for (size_t up = start, down = start; up < by_green.size() || down > 0;) {
                bool any = false;
                if (up < by_green.size()) {
                    const int dg = by_green[up].first - g;
                    if (dg * dg < best) {
                        const int d = distance(colour, palette[by_green[up].second]);
                        if (d < best) best = d, bi = by_green[up].second;
                        ++up;
                        any = true;
                    } else {
                        up = by_green.size();
                    }
                }
                if (down > 0) {
                    const int dg = g - by_green[down - 1].first;
                    if (dg * dg < best) {
                        const int d = distance(colour, palette[by_green[down - 1].second]);
                        if (d < best) best = d, bi = by_green[down - 1].second;
                        --down;
                        any = true;
                    } else {
                        down = 0;
                    }
                }
                if (!any) break;
            }
            entry[c] = bi;
        }
    }
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint32_t c = pixels[i];
        indices[i] =
            c == 0 ? static_cast<uint8_t>(kOpaque)
                   : entry[static_cast<size_t>(std::lower_bound(colours.begin(), colours.end(), c) - colours.begin())];
    }
    return reduced;
}

}  // namespace crispel
