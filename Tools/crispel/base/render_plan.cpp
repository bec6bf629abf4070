// The run's numbers, checked from the options before anything is read.
#include "base/render_plan.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Kernels/layer_geometry.h"
#include "base/bad_input.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// Lets unit letters and the anchor word match in any case.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

double ParseNumber(const std::string& text, const std::string& what) {
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        // stod reads a leading number and reports how many characters it took, so "8" passes while
        // "8px", "inf" and "nan" are refused like text that is no number at all.
        if (used != text.size() || !std::isfinite(v)) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        Fail(what + " must be a number, not '" + text + "'");
    }
    return 0;
}

// "4G", "512M", "100000K", "1T" or plain bytes (binary units).
bool ParseBytes(const std::string& text, double* bytes) {
    size_t used = 0;
    double v = 0;
    try {
        // The leading number; what follows is the unit, so "1.5G" leaves "G".
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    std::string unit = Lower(text.substr(used));
    // A trailing b after a unit letter is dropped, so "GB" reads as "G"; "b" alone means plain
    // bytes.
    if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
    const std::string units = "kmgt";
    double mult = 1;
    if (unit.size() == 1 && units.find(unit[0]) != std::string::npos) {
        // The letter's place in "kmgt" is its power of 1024: g at index 2 gives 1024^3, so 4G is
        // 4294967296 bytes.
        mult = std::pow(1024.0, static_cast<double>(units.find(unit[0]) + 1));
    } else if (!unit.empty() && unit != "b") {
        return false;
    }
    *bytes = v * mult;
    // Zero, negative and infinite sizes are refused.
    return std::isfinite(*bytes) && *bytes > 0;
}

double PhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell; 4 GiB is then assumed, making the default bound 2 GiB.
    return pages > 0 && page > 0 ? static_cast<double>(pages) * page : 4.0 * (1 << 30);
}

size_t ParseThreads(const std::string& text) {
    const double t = ParseNumber(text, "--threads");
    // Refuses 0, 1.5 and 5000; only a whole value reaches the cast.
    if (t < 1 || t > 4096 || t != std::floor(t)) Fail("--threads must be a whole number from 1 to 4096");
    return static_cast<size_t>(t);
}

std::pair<double, double> ParseAnchor(const std::string& text, bool ppro) {
    // Any anchor in Premiere Pro is refused here, even "centre".
    if (ppro) Fail("--anchor: Premiere Pro scales from the frame's corner and has no anchor point");
    const size_t comma = text.find(',');
    if (comma == std::string::npos) Fail("--anchor must read X,Y, not '" + text + "'");
    const std::pair<double, double> anchor(ParseNumber(text.substr(0, comma), "--anchor X"),
                                           ParseNumber(text.substr(comma + 1), "--anchor Y"));
    if (std::fabs(anchor.first) > kMaxAnchor || std::fabs(anchor.second) > kMaxAnchor) {
        Fail("--anchor " + text + " is out of range (each coordinate within +-100000 pixels)");
    }
    return anchor;
}

PF_RationalScale ParseDownsample(const std::string& text) {
    const size_t slash = text.find('/');
    const std::string n = text.substr(0, slash);
    // With no slash, d is empty and digits refuses it, so "2" alone fails.
    const std::string d = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    auto digits = [](const std::string& t) {
        // At most six digits keep stoi and stoul within range.
        return !t.empty() && t.size() <= 6 &&
               std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    if (!digits(n) || !digits(d)) Fail("--downsample must read N/D, like 1/2");
    PF_RationalScale ds;
    ds.num = std::stoi(n);
    ds.den = static_cast<A_u_long>(std::stoul(d));
    // N/D must not enlarge: 1/2 halves, 2/2 is full resolution, 3/2 is refused.
    if (ds.num <= 0 || ds.den == 0 || static_cast<A_u_long>(ds.num) > ds.den) {
        Fail("--downsample " + text + " is out of range (N/D with 0 < N <= D)");
    }
    return ds;
}

int ParsePixels(const std::string& text, const std::string& what) {
    const double v = ParseNumber(text, what);
    // 2.5 is refused; floor leaves a whole value as it is.
    if (v != std::floor(v)) Fail(what + " must be a whole number of pixels, not '" + text + "'");
    if (v < 1) Fail(what + " " + text + " is out of range: an image is at least 1 pixel");
    if (v > 1 << 20) Fail(what + " " + text + " is out of range (at most 1048576 pixels)");
    return static_cast<int>(v);
}

void ParseTargetSize(const RenderOptions& o, RenderPlan* p) {
    // Each bool adds 0 or 1, counting how many of the three were given.
    const int given = !o.width.empty() + !o.height.empty() + !o.size.empty();
    if (given > 1) Fail("--width, --height and --size each set the scale: give one of them");
    if (given && o.scale_given) Fail("--scale and a target size (--width, --height, --size): give one of them");
    // --fit defaults to contain, so only a --fit other than contain without --size is refused.
    if (o.fit != "contain" && o.size.empty()) Fail("--fit applies to --size");
    if (!o.width.empty()) p->target_w = ParsePixels(o.width, "--width");
    if (!o.height.empty()) p->target_h = ParsePixels(o.height, "--height");
    if (!o.size.empty()) {
        // x or X splits: 1920x1080 gives width 1920 and height 1080.
        const size_t x = o.size.find_first_of("xX");
        if (x == std::string::npos) Fail("--size must read WxH, like 1920x1080, not '" + o.size + "'");
        p->target_w = ParsePixels(o.size.substr(0, x), "--size width");
        p->target_h = ParsePixels(o.size.substr(x + 1), "--size height");
        // Only --size fixes the output's own size; --width or --height alone let the other side
        // follow the scale.
        p->canvas = true;
        p->cover = o.fit == "cover";
    }
}

}  // namespace

namespace {
std::string FormatAspect(double a) {
    char buf[32];
    // %.4g keeps the aspect short: 8/9 reads 0.8889.
    std::snprintf(buf, sizeof(buf), "%.4g", a);
    return buf;
}
}  // namespace

// The scale a target size asks of a source, said once; refused outside the effect's 1 to 64.
void ChooseScale(const RenderOptions& o, int src_w, int src_h, RenderPlan* p, double pixel_aspect) {
    // With no target size, the scale parsed from --scale stands.
    if (!p->target_w && !p->target_h) return;
    // Widths compare as displayed: 720 stored pixels of aspect 8:9 show 640 wide, so --width 1280
    // gives sx = 2.
    const double sx = p->target_w ? static_cast<double>(p->target_w) / (src_w * pixel_aspect) : 0;
    const double sy = p->target_h ? static_cast<double>(p->target_h) / src_h : 0;
    // With one side given the other is 0, so max takes it; --size contain takes the smaller so the
    // whole layer fits, cover the larger so it fills: 640 x 480 to 1920 x 1080 gives sx 3, sy
    // 2.25, contain 2.25, cover 3.
    const double s = !p->canvas ? std::max(sx, sy) : p->cover ? std::max(sx, sy) : std::min(sx, sy);
    const std::string asked = !o.width.empty()    ? "--width " + o.width
                              : !o.height.empty() ? "--height " + o.height
                                                  : "--size " + o.size + (p->cover ? " --fit cover" : "");
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.6g", s);
    // A target smaller than the source asks for a scale below 1 and is refused, quoting the scale
    // as formatted.
    if (s < 1 || s > 64) {
        Fail(asked + " asks for scale " + buf + " of " + std::to_string(src_w) + " x " + std::to_string(src_h) +
             ": the effect enlarges 1 to 64 times");
    }
    p->scale = s;
    p->scale_text = buf;
    // The file's size by the box rule: the output pixels the enlarged layer covers wholly.
    const double ax = p->anchor ? p->anchor->first : p->ppro ? 0 : src_w / 2.0;
    const double ay = p->anchor ? p->anchor->second : p->ppro ? 0 : src_h / 2.0;
    const layer_geometry::Rect box = layer_geometry::EnlargedLayer(src_w, src_h, static_cast<float>(s), ax, ay);
    const long w = box.width(), h = box.height();
    std::string said = "crispel: " + asked + ": scale " + buf + ", " + std::to_string(src_w) + " x " +
                       std::to_string(src_h) + " to " + std::to_string(w) + " x " + std::to_string(h);
    if (p->canvas) {
        // The canvas is in stored pixels: 1280 displayed with 8:9 pixels holds 1440 of them.
        p->canvas_w = static_cast<int>(std::lround(p->target_w / pixel_aspect));  // displays target_w wide
        p->canvas_h = p->target_h;
        // A positive difference pads and a negative one crops; labs words either as a size.
        const long dx = p->canvas_w - w, dy = p->canvas_h - h;
        if (dx || dy) {
            said += std::string(p->cover ? ", cropped by " : ", padded by ") + std::to_string(std::labs(dx)) + " x " +
                    std::to_string(std::labs(dy)) + " to " + std::to_string(p->canvas_w) + " x " +
                    std::to_string(p->canvas_h);
        }
    }
    if (pixel_aspect != 1.0) said += " (pixels of aspect " + FormatAspect(pixel_aspect) + ", sizes as displayed)";
    if (!o.quiet) std::fprintf(stderr, "%s\n", said.c_str());
}

RenderPlan ParseRenderOptions(const RenderOptions& o) {
    RenderPlan p;
    p.sample = o.bare;
    p.ppro = o.host == "ppro";
    // Half the physical memory unless --max-memory parses below.
    p.max_memory = PhysicalMemory() / 2;
    // The embedded sample needs no INPUT or OUTPUT and skips the scale and blur checks: it has
    // settings of its own.
    if (!p.sample && o.input.empty()) Fail("INPUT is required (a bare `crispel render` renders the embedded sample)");
    if (o.gpu && p.ppro) Fail("--gpu: Premiere Pro renders on the CPU only");
    if (o.gpu && o.host == "ofx") Fail("--gpu: the OpenFX plug-in renders on the CPU here");
    // Depth 0 (the file's own) is allowed with --gpu.
    if (o.gpu && o.depth && o.depth != 32) Fail("--gpu renders float frames: use --depth 32 or leave it out");
    if (!p.sample && o.output.empty()) Fail("OUTPUT is required with INPUT");
    if (!p.sample) {
        // The effect's ranges, checked again when the values are set; here before anything is read.
        p.scale = ParseNumber(o.scale, "--scale");
        if (p.scale < 1 || p.scale > 64) Fail("--scale " + o.scale + " is out of range (1 to 64)");
        p.scale_text = o.scale;
        ParseTargetSize(o, &p);
        p.edge_blur = ParseNumber(o.edge_blur, "--edge-blur");
        if (p.edge_blur < 0 || p.edge_blur > 64) Fail("--edge-blur " + o.edge_blur + " is out of range (0 to 64)");
    }
    if (!o.threads.empty()) p.threads = ParseThreads(o.threads);
    if (!o.max_memory.empty() && !ParseBytes(o.max_memory, &p.max_memory)) {
        Fail("--max-memory must read like 4G, 512M or a number of bytes, not '" + o.max_memory + "'");
    }
    // The layer's corner by default: the enlarged grid then starts on a whole pixel for any size and
    // scale. "centre" leaves the anchor to the host, which puts it at the layer's centre as After
    // Effects does (half way through a pixel for an odd size).
    const std::string anchor = Lower(o.anchor);
    if (anchor == "centre" || anchor == "center") {
        // "centre" in Premiere Pro goes through ParseAnchor only to be refused; elsewhere anchor
        // stays empty and the host centres it.
        if (p.ppro) ParseAnchor(anchor, true);
    } else if (!o.anchor.empty()) {
        p.anchor = ParseAnchor(o.anchor, p.ppro);
    } else if (!p.ppro) {
        // Premiere Pro without --anchor keeps none, as it scales from the corner anyway.
        p.anchor = std::make_pair(0.0, 0.0);
    }
    if (!o.trace.empty()) {
        std::error_code ec;
        const fs::path dir = fs::path(o.trace).parent_path();
        // A path with no folder part is written in the current folder; a named folder must exist,
        // and the path itself must not be a folder.
        if (!dir.empty() && !fs::is_directory(dir, ec)) Fail("--trace " + o.trace + ": no folder " + dir.string());
        if (fs::is_directory(o.trace, ec)) Fail("--trace " + o.trace + ": is a folder; name the file");
    }
    // Without --downsample, ds keeps 1/1.
    if (!o.downsample.empty()) p.ds = ParseDownsample(o.downsample);
    return p;
}

}  // namespace crispel
