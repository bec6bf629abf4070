// `crispel render --gpu` writes the pixels the CPU render writes, and names its OpenCL device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <OpenImageIO/imageio.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CrispelPath.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using TempDir = zttest::ScratchFolder;

// Status stays -1 unless the shell exits normally, so a render killed by a signal fails every
// status check in the tests.
struct CommandRun {
    int status = -1;
    std::string out;  // standard output and error together
};

// Paths here hold no quote, so single quotes are enough for the shell.
CommandRun Crispel(const std::string& args, const TempDir& dir) {
    // Every call writes the same log.txt in the folder, so the returned text holds only the latest
    // run's output.
    const std::string log = dir / "log.txt";
    const std::string cmd = "'" + zttest::kCrispel + "' render " + args + " >'" + log + "' 2>&1";
    CommandRun r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream f(log);
    r.out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return r;
}

struct Pixels {
    int width = 0, height = 0, channels = 0;
    std::vector<float> values;
};

// Returns false when the file cannot be opened or read; all values are read as float, so an 8-bit
// PNG and a float EXR compare the same way.
bool Read(const std::string& path, Pixels* p) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) return false;
    const OIIO::ImageSpec& spec = in->spec();
    p->width = spec.width;
    p->height = spec.height;
    p->channels = spec.nchannels;
    // The buffer is sized to width times height times channels and zero-filled before the read
    // fills it.
    p->values.assign(static_cast<size_t>(spec.width) * spec.height * spec.nchannels, 0.0f);
    const bool ok = in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, p->values.data());
    in->close();
    return ok;
}

// An RGBA image of seeded random values: transparent, opaque and partial pixels.
void WriteRandom(const std::string& path, int w, int h, OIIO::TypeDesc type, unsigned seed) {
    // A fixed seed gives the same picture on every run, so CPU and GPU renders see identical
    // input.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = unit(rng);
        px[i + 1] = unit(rng);
        px[i + 2] = unit(rng);
        const float k = unit(rng);
        // Alpha spread: k below 0.25 gives a clear pixel, 0.25 to 0.6 an opaque one, the remaining
        // 40% a fresh partial value; for example k = 0.3 gives alpha 1.
        px[i + 3] = k < 0.25f ? 0.0f : k < 0.6f ? 1.0f : unit(rng);
    }
    auto out = OIIO::ImageOutput::create(path);
    // An ASSERT in a void helper returns only from the helper, so the calling test carries on
    // after a failed write.
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(w, h, 4, type);
    ASSERT_TRUE(out->open(path, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
}

// Values are compared bit for bit with memcmp and no tolerance, so even a sign difference on zero
// counts as a mismatch.
void ExpectSamePixels(const std::string& a, const std::string& b) {
    Pixels pa, pb;
    ASSERT_TRUE(Read(a, &pa)) << a;
    ASSERT_TRUE(Read(b, &pb)) << b;
    ASSERT_EQ(pa.width, pb.width);
    ASSERT_EQ(pa.height, pb.height);
    ASSERT_EQ(pa.channels, pb.channels);
    // Without this check two empty reads would pass with zero differences.
    ASSERT_GT(pa.values.size(), 0u);
    size_t differ = 0;
    for (size_t i = 0; i < pa.values.size(); ++i) {
        if (std::memcmp(&pa.values[i], &pb.values[i], sizeof(float)) != 0) differ++;
    }
    EXPECT_EQ(differ, 0u) << "of " << pa.values.size() << " values";
}

struct Case {
    const char* input;  // "sample", "png" or "exr"
    const char* options;
};

// Each case renders one input twice, without and with --gpu, into cpu.exr and gpu.exr, which the
// next case overwrites.
TEST(CrispelRenderGPU, WritesTheSamePixelsAsTheCpu) {
    const Case cases[] = {
        {"png", "--depth 32 --scale 3.3 --interp nearest-aa --edge-blur 0.7"},
        {"png", "--depth 32 --scale 2.5 --interp linear --shape point"},
        {"exr", "--scale 4.15 --interp nearest --shape circle --anchor 10.5,3.25"},
        {"exr", "--scale 1.8 --interp nearest-aa --edge-blur 1.8 --shape square --downsample 1/2"},
        {"sample", "--depth 32 --scale 8 --interp nearest-aa --edge-blur 1"},
    };
    TempDir dir;
    WriteRandom(dir / "in.png", 37, 21, OIIO::TypeDesc::UINT8, 1);
    WriteRandom(dir / "in.exr", 29, 17, OIIO::TypeDesc::FLOAT, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.options);
        // "sample" takes the project's sample PNG; the other two take the random images written
        // above.
        const std::string in = std::string(c.input) == "sample" ? ZT_SAMPLE_PNG : dir / ("in." + std::string(c.input));
        const CommandRun cpu = Crispel("'" + in + "' '" + (dir / "cpu.exr") + "' " + c.options, dir);
        ASSERT_EQ(cpu.status, 0) << cpu.out;
        const CommandRun gpu = Crispel("'" + in + "' '" + (dir / "gpu.exr") + "' " + c.options + " --gpu", dir);
        ASSERT_EQ(gpu.status, 0) << gpu.out;
        // The GPU run must name its device and report one frame, and the CPU run must print no GPU
        // line.
        EXPECT_NE(gpu.out.find("GPU: OpenCL device \""), std::string::npos) << gpu.out;
        EXPECT_NE(gpu.out.find("\", 1 frame\n"), std::string::npos) << gpu.out;
        EXPECT_EQ(cpu.out.find("GPU:"), std::string::npos) << cpu.out;
        ExpectSamePixels(dir / "cpu.exr", dir / "gpu.exr");
    }
}

// Each refusal must exit with status 2, say so under "crispel: --gpu" and leave no output file
// behind.
TEST(CrispelRenderGPU, RefusesWhatItCannotRenderOnTheGpu) {
    const Case cases[] = {
        {"png", "--depth 8"},
        {"png", "--depth 16"},
        {"png", "--host ppro"},
    };
    TempDir dir;
    WriteRandom(dir / "in.png", 5, 4, OIIO::TypeDesc::UINT8, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandRun r =
            Crispel("'" + (dir / "in.png") + "' '" + (dir / "out.exr") + "' " + c.options + " --gpu", dir);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("crispel: --gpu"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "out.exr"));
    }
}

}  // namespace
