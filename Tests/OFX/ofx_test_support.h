// What the OpenFX suites share: test pictures in the OpenFX layout, their After Effects twins, the
// table of settings, and a stand-in host with the built bundle loaded.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EffectTestSupport.h"
#include "ztAdobeHost.h"
#include "ztOfxHost.h"

namespace ofxtest {

using ztofx::Components;
using ztofx::Depth;

// Pixel art with flat areas, clear holes (with colour under them) and soft alpha. 16-bit values stay
// within After Effects' 0..32768 so that the same numbers render in both hosts.
inline ztofx::Image Picture(int w, int h, Depth d, Components c = Components::RGBA, unsigned seed = 1) {
    ztofx::Image img(w, h, d, c);
    uint32_t s = 0x9E3779B9u ^ (seed * 7919u + static_cast<uint32_t>(w * 31 + h));
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    const int n = c == Components::RGBA ? 4 : 3;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t block = static_cast<uint32_t>((x / 3) * 131 + (y / 2) * 71 + seed);
            const uint32_t r = next();
            double v[4] = {((block * 37 + (r & 3)) & 255) / 255.0, ((block * 91) & 255) / 255.0,
                           ((block * 53) & 255) / 255.0, 1.0};
            const int hole = (x + 2 * y + static_cast<int>(seed)) % 9;
            v[3] = hole == 0 ? 0.0 : hole == 1 ? (r >> 24) / 255.0 : 1.0;
            uint8_t* p = img.pixel(x, y);
            for (int k = 0; k < n; ++k) {
                if (d == Depth::Byte) {
                    p[k] = static_cast<uint8_t>(std::lround(v[k] * 255));
                } else if (d == Depth::Short) {
                    const uint16_t q = static_cast<uint16_t>(std::lround(v[k] * 32768));
                    std::memcpy(p + 2 * k, &q, 2);
                } else {
                    const float f = static_cast<float>(v[k]);
                    std::memcpy(p + 4 * k, &f, 4);
                }
            }
        }
    }
    return img;
}

inline zthost::PixelLayout AeLayout(Depth d) {
    return d == Depth::Byte    ? zthost::PixelLayout::ARGB8
           : d == Depth::Short ? zthost::PixelLayout::ARGB16
                               : zthost::PixelLayout::ARGB32F;
}

// R, G, B, A <-> A, R, G, B, same rows.
inline zthost::Image ToAe(const ztofx::Image& img) {
    zthost::Image out(img.width, img.height, AeLayout(img.depth));
    const size_t ch = img.pixel_bytes() / 4;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* p = img.pixel(x, y);
            uint8_t* q = out.pixel(x, y);
            std::memcpy(q, p + 3 * ch, ch);
            std::memcpy(q + ch, p, 3 * ch);
        }
    }
    return out;
}

inline ztofx::Image FromAe(const zthost::Image& img, Depth d) {
    ztofx::Image out(img.width, img.height, d, Components::RGBA);
    const size_t ch = out.pixel_bytes() / 4;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* p = img.pixel(x, y);
            uint8_t* q = out.pixel(x, y);
            std::memcpy(q + 3 * ch, p, ch);
            std::memcpy(q, p + ch, 3 * ch);
        }
    }
    return out;
}

// Where two images first differ, "" when they are equal.
inline std::string FirstDifference(const ztofx::Image& a, const ztofx::Image& b) {
    if (a.width != b.width || a.height != b.height) {
        return "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " vs " + std::to_string(b.width) +
               "x" + std::to_string(b.height);
    }
    const size_t px = a.pixel_bytes();
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (std::memcmp(a.pixel(x, y), b.pixel(x, y), px) != 0) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    return "";
}

inline const char* DepthWord(Depth d) { return d == Depth::Byte ? "8" : d == Depth::Short ? "16" : "32"; }

// One setting, in the effect's terms.
struct Case {
    double scale;
    int interp;  // 0 nearest, 1 linear, 2 Nearest AA
    double edge_blur;
    int shape;  // 0 point, 1 square, 2 circle
    bool centred;
    double ax, ay;  // the anchor from the layer's top-left corner, y down (unused when centred)
};

inline std::string Describe(const Case& c) {
    std::ostringstream s;
    s << "x" << c.scale << " interp " << c.interp << " blur " << c.edge_blur << " shape " << c.shape;
    if (!c.centred) s << " anchor " << c.ax << "," << c.ay;
    return s.str();
}

// Three interpolations x three shapes x scales 1, 2.5, 4, 8 x the centre and an off-centre anchor
// (the off-centre cases with half a pixel of edge blur).
inline std::vector<Case> Table(int w, int h) {
    std::vector<Case> out;
    for (int interp = 0; interp < 3; ++interp)
        for (int shape = 0; shape < 3; ++shape)
            for (double scale : {1.0, 2.5, 4.0, 8.0})
                for (bool centred : {true, false}) {
                    out.push_back(Case{scale, interp, centred ? 1.0 : 0.5, shape, centred, centred ? 0 : w * 0.3 + 0.25,
                                       centred ? 0 : h * 0.7 - 0.4});
                }
    return out;
}

// The stand-in with the built bundle, started in the filter context.
inline std::unique_ptr<ztofx::Host> StartHost(const ztofx::HostOptions& o = ztofx::HostOptions()) {
    std::string error;
    auto host = ztofx::Host::Open(ztofx::DefaultBundle(), &error, o);
    EXPECT_TRUE(host) << error;
    if (host) {
        EXPECT_EQ(host->Start(), kOfxStatOK);
    }
    return host;
}

// Sets an instance's controls; the anchor (given y down from the top-left, as After Effects has it)
// becomes the clip's canonical point, y up.
inline void Apply(ztofx::Instance& inst, const Case& c, int h) {
    inst.SetDouble("scale", c.scale);
    inst.SetInt("interpolation", c.interp);
    inst.SetDouble("edgeBlur", c.edge_blur);
    inst.SetInt("pixelShape", c.shape);
    if (!c.centred) inst.SetPoint("anchor", c.ax, h - c.ay);
}

inline zthost::RenderResult RenderAe(zthost::Host& host, const ztofx::Image& src, const Case& c,
                                     PF_RationalScale ds = {1, 1}) {
    zthost::RenderSettings s;
    s.source = ToAe(src);
    s.params = {{efftest::ParamIndex(host, "Scale"), c.scale},
                {efftest::ParamIndex(host, "Interpolation algo"), c.interp + 1},
                {efftest::ParamIndex(host, "Edge Blur"), c.edge_blur},
                {efftest::ParamIndex(host, "Pixel Shape"), c.shape + 1}};
    if (!c.centred) s.anchor = std::make_pair(c.ax, c.ay);
    s.downsample_x = s.downsample_y = ds;
    return host.RenderAE(s);
}

}  // namespace ofxtest
