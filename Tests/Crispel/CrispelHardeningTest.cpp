// `crispel render` (and the frei0r module) against inputs made to break them: damaged and hostile
// files, odd outputs, odd standard streams and resource limits. Each runs the real built command.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;
using zttest::Quote;
using zttest::RunResult;

namespace {

const std::string kCrispel = ZT_BUILD_DIR "/bin/crispel";

// The sanitizers reserve their shadow memory up front: no address-space limit fits them, and they hold more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// A refusal from the header keeps the peak small; the sanitizers' own shadow counts in it too.
#if defined(__SANITIZE_THREAD__)
constexpr long kRefusalPeakKb = 1200000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kRefusalPeakKb = 600000;
#else
constexpr long kRefusalPeakKb = 250000;
#endif

using Bytes = std::vector<unsigned char>;

void Put(Bytes* b, const void* p, size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    b->insert(b->end(), c, c + n);
}
void Put(Bytes* b, const std::string& s) { Put(b, s.data(), s.size()); }
void Le16(Bytes* b, uint16_t v) { Put(b, &v, 2); }
void Le32(Bytes* b, uint32_t v) { Put(b, &v, 4); }
void Be32(Bytes* b, uint32_t v) {
    const unsigned char c[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    Put(b, c, 4);
}

void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// A little-endian TIFF with one directory: entries are (tag, type, count, value or offset); `blob`
// (out-of-line values and pixel data) follows the directory, whose size the offsets account for.
struct TiffEntry {
    uint16_t tag, type;
    uint32_t count, value;
};
size_t TiffBlobStart(size_t entries) { return 8 + 2 + 12 * entries + 4; }
Bytes Tiff(std::vector<TiffEntry> entries, const Bytes& blob) {
    std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    Bytes b;
    Put(&b, "II*\0", 4);
    Le32(&b, 8);
    Le16(&b, static_cast<uint16_t>(entries.size()));
    for (const TiffEntry& e : entries) {
        Le16(&b, e.tag);
        Le16(&b, e.type);
        Le32(&b, e.count);
        Le32(&b, e.value);  // SHORT values sit in the low half, little-endian
    }
    Le32(&b, 0);
    Put(&b, blob.data(), blob.size());
    return b;
}

Bytes Deflate(size_t zeros) {
    z_stream z{};
    deflateInit(&z, 9);
    Bytes in(1 << 20, 0), out(1 << 20), result;
    for (size_t left = zeros;;) {
        const size_t n = std::min(left, in.size());
        left -= n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        const int flush = left ? Z_NO_FLUSH : Z_FINISH;
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            Put(&result, out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return result;
}

// A grey PNG of w x h zero pixels, written by hand (the size is what matters, not the pixels).
Bytes GreyPng(uint32_t w, uint32_t h) {
    Bytes b;
    Put(&b, "\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&](const char* type, const Bytes& data) {
        Be32(&b, static_cast<uint32_t>(data.size()));
        const size_t start = b.size();
        Put(&b, type, 4);
        Put(&b, data.data(), data.size());
        Be32(&b, static_cast<uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(data.size() + 4))));
    };
    Bytes ihdr;
    Be32(&ihdr, w);
    Be32(&ihdr, h);
    Put(&ihdr, "\x08\x00\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", Deflate(static_cast<size_t>(w + 1) * h));
    chunk("IEND", Bytes());
    return b;
}

// A still GIF of one 1 x 1 image on a logical screen of the given size.
Bytes ScreenGif(uint16_t sw, uint16_t sh) {
    Bytes b;
    Put(&b, "GIF89a", 6);
    Le16(&b, sw);
    Le16(&b, sh);
    Put(&b, "\x80\x00\x00\x00\x00\x00\xff\xff\xff,", 10);
    Le16(&b, 0);
    Le16(&b, 0);
    Le16(&b, 1);
    Le16(&b, 1);
    Put(&b, "\x00\x02\x02\x44\x01\x00;", 7);
    return b;
}

// An EXR header: one half channel over a data window of xmax + 1 by ymax + 1, in scanlines or in tiles,
// whose last attribute (a comment) claims `comment` bytes of the 16 that follow.
struct ExrShape {
    int32_t comment = 16;
    int32_t xmax = 0, ymax = 0;
    uint32_t tile_w = 0, tile_h = 0;
};

Bytes ExrHeader(const ExrShape& s) {
    Bytes b;
    Put(&b, s.tile_w ? "\x76\x2f\x31\x01\x02\x02\x00\x00" : "\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    auto attr = [&](const std::string& name, const std::string& type, const Bytes& v) {
        Put(&b, name.c_str(), name.size() + 1);
        Put(&b, type.c_str(), type.size() + 1);
        Le32(&b, static_cast<uint32_t>(v.size()));
        Put(&b, v.data(), v.size());
    };
    Bytes ch;
    Put(&ch, "R\0", 2);
    Le32(&ch, 1);  // HALF
    Put(&ch, "\0\0\0\0", 4);
    Le32(&ch, 1);
    Le32(&ch, 1);
    ch.push_back(0);
    attr("channels", "chlist", ch);
    attr("compression", "compression", Bytes{0});
    Bytes box(8, 0);
    Le32(&box, static_cast<uint32_t>(s.xmax));
    Le32(&box, static_cast<uint32_t>(s.ymax));
    attr("dataWindow", "box2i", box);
    attr("displayWindow", "box2i", box);
    attr("lineOrder", "lineOrder", Bytes{0});
    Bytes one;
    const float f1 = 1;
    Put(&one, &f1, 4);
    attr("pixelAspectRatio", "float", one);
    attr("screenWindowCenter", "v2f", Bytes(8, 0));
    attr("screenWindowWidth", "float", one);
    if (s.tile_w) {
        Bytes t;
        Le32(&t, s.tile_w);
        Le32(&t, s.tile_h);
        t.push_back(0);  // one level
        attr("tiles", "tiledesc", t);
    }
    Put(&b, "comments\0string\0", 16);
    Le32(&b, static_cast<uint32_t>(s.comment));
    Put(&b, std::string(16, 'x'));
    b.push_back(0);  // the header's end
    return b;
}

// An RGB image of 8-bit pixels through OpenImageIO, in the format its name says.
void WriteImage(const fs::path& p, int w, int h, const std::string& compression = "") {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7919) >> 3);
    auto out = OIIO::ImageOutput::create(p.string());
    ASSERT_TRUE(out) << p;
    OIIO::ImageSpec spec(w, h, 3, OIIO::TypeDesc::UINT8);
    if (!compression.empty()) spec.attribute("compression", compression);
    ASSERT_TRUE(out->open(p.string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    ASSERT_TRUE(out->close());
}

struct Measured {
    int status = -1;  // the exit status, or 128 + the signal
    long max_rss_kb = 0;
    std::string err;
};

class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispelhard");
        dir_ = scratch_->Path();
    }
    fs::path P(const std::string& name) const { return dir_ / name; }

    // Through the shell: shell_head runs first (ulimit, redirections), the command under timeout so
    // that a hang fails the test instead of stopping the suite.
    RunResult Crispel(const std::vector<std::string>& args, const std::string& shell_head = "",
                      const std::string& shell_tail = "") {
        std::string cmd = shell_head + " TMPDIR=" + Quote(dir_.string()) + " timeout -s KILL 120 " + Quote(kCrispel);
        for (const auto& a : args) cmd += " " + Quote(a);
        return zttest::RunIn(dir_, cmd + shell_tail);
    }

    // Straight from here (no shell), with the child's peak resident memory.
    Measured CrispelMeasured(const std::vector<std::string>& args) {
        const fs::path err = P(".measured-err");
        std::vector<std::string> argv = {kCrispel};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TMPDIR", dir_.c_str(), 1);
            if (chdir(dir_.c_str()) != 0) _exit(127);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 2);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            alarm(120);  // a hang ends as a failure
            // An allocation beyond a few gigabytes fails instead of succeeding on untouched pages, so
            // that a refusal must come from the header (the sanitizers reserve their shadow up front).
            if (!kSanitized) {
                const struct rlimit rl = {rlim_t{3} << 30, rlim_t{3} << 30};
                setrlimit(RLIMIT_AS, &rl);
            }
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        Measured m;
        int st = 0;
        struct rusage ru {};
        if (wait4(pid, &st, 0, &ru) == pid) {
            m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            m.max_rss_kb = ru.ru_maxrss;
        }
        m.err = zttest::Slurp(err);
        fs::remove(err);
        return m;
    }

    // Files left in a folder, hidden ones included.
    std::vector<std::string> Files(const fs::path& d) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Formats whose OpenImageIO readers fuzzing broke are refused by name: an IFF file with a damaged header
// made its reader write outside its own buffer (the same happens through OpenImageIO's ImageBuf); a
// damaged 6 KB DPX header made its reader allocate 4 GB as it opened the file.
TEST_F(HardeningTest, FormatsLeftOutAreRefusedByName) {
    WriteImage(P("p.iff"), 32, 24);
    Bytes b = ReadFile(P("p.iff"));
    ASSERT_GT(b.size(), 48u);
    b[47] = 0x80;
    WriteFile(P("bad.iff"), b);
    // The same bytes under a name crispel reads: told by their content, not by the name.
    WriteFile(P("bad.jpg"), b);
    fs::copy_file(ZT_TEST_DATA_DIR "/../Fuzz/corpus/oiio_image/dpx_header_4gb.dpx", P("bad.dpx"));
    for (const char* in : {"p.iff", "bad.iff", "bad.jpg", "bad.dpx"}) {
        const Measured m = CrispelMeasured({"render", in, "o.png"});
        EXPECT_EQ(m.status, 2) << in << "\n" << m.err;
        EXPECT_EQ(Lines(m.err), 1u) << in << "\n" << m.err;
        EXPECT_LT(m.max_rss_kb, kRefusalPeakKb) << in;
        EXPECT_FALSE(fs::exists(P("o.png"))) << in;
    }
    EXPECT_NE(Crispel({"render", "p.iff", "o.png"}).err.find("IFF files are not read"), std::string::npos);
}

// The frei0r module under an address-space limit, the frame handed in as its own output: the copy it
// needs cannot be made. Nothing may be thrown back into the (C) host, and the frame stays as it was.
// The host is this test executable started afresh (a fork of a process with threads may not load a
// library): it exits 0 when the frame is as it was, 20 when it changed.
int Frei0rHostUnderLimit() {
    void* so = dlopen(ZT_BUILD_DIR "/lib/frei0r-1/orrin_crispel.so", RTLD_NOW);
    if (!so) return 10;
    using Construct = void* (*)(unsigned, unsigned);
    using SetParam = void (*)(void*, void*, int);
    using Update = void (*)(void*, double, const uint32_t*, uint32_t*);
    auto construct = reinterpret_cast<Construct>(dlsym(so, "f0r_construct"));
    auto set = reinterpret_cast<SetParam>(dlsym(so, "f0r_set_param_value"));
    auto update = reinterpret_cast<Update>(dlsym(so, "f0r_update"));
    if (!construct || !set || !update) return 11;
    const unsigned w = 4096, h = 4096;
    void* inst = construct(w, h);
    if (!inst) return 12;
    double scale = 0.375;
    set(inst, &scale, 0);
    std::vector<uint32_t> frame(size_t{w} * h);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint32_t>(i * 2654435761u);
    const std::vector<uint32_t> before = frame;
    // Room for a little more, not for a copy of the frame (64 MB).
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + (16u << 20);
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 13;
    update(inst, 0.0, frame.data(), frame.data());
    return frame == before ? 0 : 20;
}
const bool kFrei0rHost = getenv("CRISPEL_TEST_FREI0R_HOST") && (_exit(Frei0rHostUnderLimit()), true);

TEST(Frei0rHardening, UpdateWithoutMemoryLeavesTheFrameAndThrowsNothing) {
    if (kSanitized) GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory do not mix";
    const std::string cmd = "CRISPEL_TEST_FREI0R_HOST=1 /proc/" + std::to_string(getpid()) + "/exe 2>/dev/null";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "20: the frame was changed; 134: the host aborted";
}

// Two inputs of one name into one folder wrote one file over the other and said "2 frames".
TEST_F(HardeningTest, InputsOfOneNameIntoOneFolderAreRefusedBeforeRendering) {
    fs::create_directories(P("a"));
    fs::create_directories(P("b"));
    WriteImage(P("a/f.png"), 4, 4);
    WriteImage(P("b/f.png"), 5, 5);
    const RunResult r = Crispel({"render", "a/f.png", "b/f.png", "out/"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("f.png"), std::string::npos) << r.err;
    EXPECT_TRUE(!fs::exists(P("out")) || Files(P("out")).empty());
}

// A FIFO named as OUTPUT was replaced by a regular file: an image is written into it as into a pipe,
// a movie (whose container seeks) is refused; the FIFO stays.
TEST_F(HardeningTest, FifoOutputIsWrittenAsAPipeOrRefusedAndStays) {
    WriteImage(P("in.png"), 6, 4);
    ASSERT_EQ(mkfifo(P("out.png").c_str(), 0644), 0);
    const RunResult r = Crispel({"render", "in.png", "out.png", "--scale", "2"}, "(cat out.png > got.png &);");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(P("out.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (int i = 0; i < 100 && fs::file_size(P("got.png")) == 0; ++i) usleep(50000);  // cat's last write
    auto got = OIIO::ImageInput::open(P("got.png").string());
    ASSERT_TRUE(got) << OIIO::geterror();
    EXPECT_EQ(got->spec().width, 12);

    ASSERT_EQ(mkfifo(P("out.mkv").c_str(), 0644), 0);
    const RunResult m = Crispel({"render", "in.png", "out.mkv"});
    EXPECT_EQ(m.status, 2) << m.err;
    ASSERT_EQ(lstat(P("out.mkv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Files(dir_), (std::vector<std::string>{"got.png", "in.png", "out.mkv", "out.png"}));

    // A device node (made where the test may make one): written to, never replaced.
    if (mknod(P("null.png").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        const RunResult d = Crispel({"render", "in.png", "null.png"});
        EXPECT_EQ(d.status, 0) << d.err;
        ASSERT_EQ(lstat(P("null.png").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Standard output closed: the image went to whatever took descriptor 1 (standard error) with status 0.
TEST_F(HardeningTest, ClosedStandardOutputIsStatusTwo) {
    WriteImage(P("in.png"), 4, 4);
    // Closed for crispel alone: the shell's own redirection of what it prints comes after.
    const RunResult r = Crispel({"render", "in.png", "-"}, "{", " >&- ; }");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.find("PNG"), std::string::npos) << "image bytes on standard error";
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
}

// Output patterns: a field width beyond a frame number's 10 digits made names of gigabytes (hours, 10 GB
// and a 100 MB error line); %s, %n or %x made a folder named after the pattern.
TEST_F(HardeningTest, OutputPatternsTakeFrameNumbersOnly) {
    WriteImage(P("f1.png"), 4, 4);
    WriteImage(P("f2.png"), 4, 4);
    struct Case {
        const char* pattern;
        int status;
    } cases[] = {{"out/%2147483647d.png", 2}, {"out/%99999999d.png", 2}, {"out/%011d.png", 2}, {"out/%s.png", 2},
                 {"out/%n.png", 2},           {"out/%x.png", 2},         {"out/%010d.png", 0}, {"out/%d_%s.png", 2}};
    for (const Case& c : cases) {
        fs::remove_all(P("out"));
        fs::create_directories(P("out"));
        // A bound on the address space makes an unbounded name fail fast (a sanitizer reserves its own).
        const RunResult r = Crispel({"render", "f1.png", "f2.png", c.pattern}, kSanitized ? "" : "ulimit -v 4000000;");
        EXPECT_EQ(r.status, c.status) << c.pattern << "\n" << r.err.substr(0, 300);
        EXPECT_LT(r.err.size(), 600u) << c.pattern;
        if (c.status == 2) {
            EXPECT_TRUE(Files(P("out")).empty()) << c.pattern;
        } else {
            EXPECT_EQ(Files(P("out")), (std::vector<std::string>{"0000000001.png", "0000000002.png"}));
        }
    }
}

// Standard input was read to its end: a PNG followed by endless zeros never finished, and three PNGs
// one after another gave the first with status 0.
TEST_F(HardeningTest, StandardInputStopsAtTheImageAndRefusesSeveral) {
    WriteImage(P("in.png"), 4, 3);
    const RunResult r = Crispel({"render", "-", "out.png"}, "cat in.png /dev/zero |");
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = OIIO::ImageInput::open(P("out.png").string());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->spec().width, 4);

    const RunResult three = Crispel({"render", "-", "three.png"}, "cat in.png in.png in.png |");
    EXPECT_EQ(three.status, 2) << three.err;
    EXPECT_EQ(Lines(three.err), 1u) << three.err;
    EXPECT_FALSE(fs::exists(P("three.png")));
}

// The memory bound held for the estimate, not for the readers: sizes, tiles and attributes a header
// declares are checked against it before anything is allocated. Each case ends with status 2 and
// one line, holding little memory.
TEST_F(HardeningTest, ReadersKeepToTheMemoryBound) {
    // 2^31 x 1: read as a negative int, it passed the estimate.
    {
        const size_t blob = TiffBlobStart(9);
        WriteFile(P("wide.tif"), Tiff({{256, 4, 1, 0x80000000u},
                                       {257, 4, 1, 1},
                                       {258, 3, 1, 8},
                                       {259, 3, 1, 1},
                                       {262, 3, 1, 1},
                                       {273, 4, 1, static_cast<uint32_t>(blob)},
                                       {277, 3, 1, 1},
                                       {278, 4, 1, 1},
                                       {279, 4, 1, 16}},
                                      Bytes(16, 0)));
    }
    // 16 x 16 in one 8192 x 8192 tile.
    {
        const Bytes tile = Deflate(size_t{8192} * 8192 * 3);
        const size_t blob = TiffBlobStart(10);
        Bytes data;
        Le16(&data, 8);
        Le16(&data, 8);
        Le16(&data, 8);
        Put(&data, tile.data(), tile.size());
        WriteFile(P("tiled.tif"), Tiff({{256, 4, 1, 16},
                                        {257, 4, 1, 16},
                                        {258, 3, 3, static_cast<uint32_t>(blob)},
                                        {259, 3, 1, 8},
                                        {262, 3, 1, 2},
                                        {277, 3, 1, 3},
                                        {322, 4, 1, 8192},
                                        {323, 4, 1, 8192},
                                        {324, 4, 1, static_cast<uint32_t>(blob + 6)},
                                        {325, 4, 1, static_cast<uint32_t>(tile.size())}},
                                       data));
    }
    // The same in EXR, with a depth channel, which OpenImageIO reads (in tiles of their whole size):
    // 16 x 16 in tiles of 8192 x 8192.
    {
        const char* names[] = {"R", "G", "B", "Z"};
        Imf::Header header(16, 16);
        for (const char* n : names) header.channels().insert(n, Imf::Channel(Imf::FLOAT));
        header.setTileDescription(Imf::TileDescription(8192, 8192));
        std::vector<float> px(16 * 16 * 4, 0.5f);
        Imf::FrameBuffer fb;
        for (int c = 0; c < 4; ++c) {
            fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data() + c), 16, 16 * 16));
        }
        Imf::TiledOutputFile out(P("tiled.exr").c_str(), header);
        out.setFrameBuffer(fb);
        out.writeTiles(0, 0, 0, 0);
    }
    WriteFile(P("screen.gif"), ScreenGif(23000, 23000));
    WriteFile(P("screen65535.gif"), ScreenGif(65535, 65535));
    WriteFile(P("attr.exr"), ExrHeader({0x7fffffff}));
    // A tile taller than any image, and more lines than a file of a few hundred bytes can index.
    WriteFile(P("tile.exr"), ExrHeader({16, 19, 19, 16, 0x7fffffff}));
    WriteFile(P("tall.exr"), ExrHeader({16, 0, 0x7ffffffe}));
    WriteFile(P("huge.png"), GreyPng(30000, 30000));

    struct Case {
        const char* file;
        std::vector<std::string> options;
        const char* why = "";  // the refusal names the header's claim, not what OpenEXR made of it
    } cases[] = {
        {"wide.tif", {}},
        {"tiled.tif", {"--max-memory", "50M"}},
        {"tiled.exr", {"--max-memory", "50M"}},
        {"screen.gif", {"--max-memory", "50M"}},
        {"screen65535.gif", {}},
        {"attr.exr", {}},
        {"tile.exr", {}, "tiles of 16 x 2147483647"},
        {"tall.exr", {}, "2147483647 chunks"},
        {"huge.png", {"--scale", "1.5", "--max-memory", "1T"}},
    };
    for (const Case& c : cases) {
        // Into the file's own kind: a shallower one is said first, on a line of its own.
        const std::string out = "o" + fs::path(c.file).extension().string();
        std::vector<std::string> args = {"render", c.file, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Measured m = CrispelMeasured(args);
        EXPECT_EQ(m.status, 2) << c.file << "\n" << m.err;
        EXPECT_EQ(Lines(m.err), 1u) << c.file << "\n" << m.err;
        // crispel with OpenImageIO's libraries loaded holds about 135 MB before any file; each case asked
        // for 500 MB to 17 GB. A sanitizer's own bookkeeping comes on top.
        EXPECT_LT(m.max_rss_kb, kRefusalPeakKb) << c.file << "\n" << m.err;
        EXPECT_FALSE(fs::exists(P(out))) << c.file;
        EXPECT_EQ(m.err.find("out of memory"), std::string::npos) << c.file << "\n" << m.err;
        EXPECT_NE(m.err.find(c.why), std::string::npos) << c.file << "\n" << m.err;
    }
}

// Damage was dropped by the TIFF reader and the file handed on to a reader that returned what it
// could; a JPEG cut short passed as well. Damage is status 2, never black pixels with status 0.
TEST_F(HardeningTest, DamagedTiffsAndCutJpegsAreStatusTwo) {
    WriteImage(P("lzw.tif"), 64, 64, "lzw");
    WriteImage(P("photo.jpg"), 64, 64);
    const Bytes tiff = ReadFile(P("lzw.tif")), jpeg = ReadFile(P("photo.jpg"));
    auto cut = [](const Bytes& b, double at) { return Bytes(b.begin(), b.begin() + static_cast<long>(b.size() * at)); };
    WriteFile(P("cut50.tif"), cut(tiff, 0.5));
    WriteFile(P("cut90.tif"), cut(tiff, 0.9));
    WriteFile(P("cut50.jpg"), cut(jpeg, 0.5));
    WriteFile(P("cut90.jpg"), cut(jpeg, 0.9));
    // Garbage in the middle of the LZW strips (the directory stays whole).
    Bytes garbage = tiff;
    for (size_t i = 200; i < 1200 && i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 37);
    WriteFile(P("garbage.tif"), garbage);
    // A compression no reader knows, in the directory's compression entry.
    {
        Bytes unknown = tiff;
        const uint32_t ifd = unknown[4] | unknown[5] << 8 | unknown[6] << 16 | unknown[7] << 24;
        const uint16_t n = static_cast<uint16_t>(unknown[ifd] | unknown[ifd + 1] << 8);
        for (uint16_t k = 0; k < n; ++k) {
            const size_t e = ifd + 2 + 12 * k;
            if (unknown[e] == 0x03 && unknown[e + 1] == 0x01) unknown[e + 8] = 0x39, unknown[e + 9] = 0x30;
        }
        WriteFile(P("unknown.tif"), unknown);
    }
    for (const char* in : {"cut50.tif", "cut90.tif", "garbage.tif", "unknown.tif", "cut50.jpg", "cut90.jpg"}) {
        const RunResult r = Crispel({"render", in, "o.png"});
        EXPECT_EQ(r.status, 2) << in << "\n" << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << in << "\n" << r.err;
        EXPECT_FALSE(fs::exists(P("o.png"))) << in;
    }
    // The whole files still render.
    EXPECT_EQ(Crispel({"render", "lzw.tif", "o.png"}).status, 0);
    EXPECT_EQ(Crispel({"render", "photo.jpg", "o2.png"}).status, 0);
}

// A file-size limit ended crispel by SIGXFSZ (status 153) with its leftovers in place; it is a
// destination that refuses the bytes, as a full disk is.
TEST_F(HardeningTest, FileSizeLimitIsStatusTwoWithNothingLeft) {
    // Noise, which no encoder makes small: enlarged 8 times it is megabytes.
    {
        std::vector<unsigned char> px(200 * 200 * 3);
        uint32_t x = 12345;
        for (unsigned char& v : px) v = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
        auto out = OIIO::ImageOutput::create(P("in.png").string());
        ASSERT_TRUE(out && out->open(P("in.png").string(), OIIO::ImageSpec(200, 200, 3, OIIO::TypeDesc::UINT8)));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()) && out->close());
    }
    fs::create_directories(P("out"));
    // 64 blocks of 512 bytes at most: the input is read, its enlargement cannot be written.
    const RunResult r = Crispel({"render", "in.png", "out/big.png", "--scale", "8"}, "ulimit -f 64;");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_TRUE(Files(P("out")).empty());
    for (const std::string& f : Files(dir_)) EXPECT_NE(f.rfind("crispel-", 0), 0u) << "private folder left: " << f;
}

// Cut animations and movies came out shorter with status 0: FFmpeg's GIF, APNG and AVI demuxers end
// at the last whole frame in silence. Each cut is status 2 in one line, leaves no output, and into a
// frame pattern leaves an earlier run's frames as they were.
TEST_F(HardeningTest, CutAnimationsAndMoviesAreStatusTwo) {
    const RunResult made = zttest::RunIn(
        dir_,
        "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 6 a.gif && "
        "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 3 -plays 0 -f apng a.apng && "
        "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 3 -loop 0 -c:v libwebp a.webp && "
        "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:duration=6 -t 6 "
        "-c:v mpeg4 -c:a pcm_s16le s.avi");
    ASSERT_EQ(made.status, 0) << made.err;
    struct Cut {
        std::string file;
        size_t at;  // bytes kept
    };
    std::vector<Cut> cuts;
    for (const std::string f : {"a.gif", "a.apng", "a.webp", "s.avi"}) {
        const size_t size = fs::file_size(P(f));
        for (const double part : {0.3, 0.9, 0.99}) cuts.push_back({f, static_cast<size_t>(size * part)});
        cuts.push_back({f, size - 1});  // the trailer, the end chunk or the index's last byte
    }
    // A GIF cut between two frames: whole frames, no trailer.
    const Bytes gif = ReadFile(P("a.gif"));
    for (size_t i = 1, n = 0; i + 2 < gif.size() && n < 4; ++i) {
        if (gif[i - 1] == 0 && gif[i] == 0x21 && gif[i + 1] == 0xF9 && gif[i + 2] == 4 && i > gif.size() / 5 * (n + 1))
            cuts.push_back({"a.gif", i}), ++n;
    }
    ASSERT_EQ(Crispel({"render", "a.gif", "fr/o.####.png"}).status, 0);
    const std::vector<std::string> frames = Files(P("fr"));
    ASSERT_EQ(frames.size(), 60u);
    const Bytes last = ReadFile(P("fr") / frames.back());
    for (const Cut& c : cuts) {
        const std::string ext = fs::path(c.file).extension().string();
        SCOPED_TRACE(c.file + " cut at " + std::to_string(c.at));
        Bytes cut = ReadFile(P(c.file));
        cut.resize(c.at);
        WriteFile(P("cut" + ext), cut);
        // Each output kind in turn: a movie, an animation, frames over an earlier run's.
        {
            const std::string out =
                std::vector<std::string>{"o.mkv", "o.gif", "fr/o.####.png"}[static_cast<size_t>(&c - cuts.data()) % 3];
            std::vector<std::string> args = {"render", "cut" + ext, out};
            if (out == "o.mkv") args.insert(args.end(), {"--codec", "ffv1"});
            const RunResult r = Crispel(args);
            EXPECT_EQ(r.status, 2) << out << "\n" << r.err;
            EXPECT_EQ(Lines(r.err), 1u) << out << "\n" << r.err;
        }
        EXPECT_FALSE(fs::exists(P("o.mkv")));
        EXPECT_FALSE(fs::exists(P("o.gif")));
        EXPECT_EQ(Files(P("fr")), frames);
        EXPECT_TRUE(ReadFile(P("fr") / frames.back()) == last);
        for (const std::string& f : Files(dir_)) EXPECT_NE(f.rfind("crispel-", 0), 0u) << "private folder left: " << f;
    }
    // The whole files render.
    for (const std::string f : {"a.gif", "a.apng", "a.webp", "s.avi"})
        EXPECT_EQ(Crispel({"render", f, "whole.mkv", "--codec", "ffv1"}).status, 0) << f;
}

// The rest: a device as INPUT, file names with control characters, and the run's private paths in
// what is said.
TEST_F(HardeningTest, MessagesNameInputsAsGivenAndSafely) {
    const RunResult zero = Crispel({"render", "/dev/zero", "out.png"});
    EXPECT_EQ(zero.status, 2) << zero.err;
    EXPECT_EQ(zero.err.find("pattern"), std::string::npos) << zero.err;
    EXPECT_NE(zero.err.find("/dev/zero"), std::string::npos) << zero.err;

    // A name with a newline and an escape sequence comes out as one line, the controls escaped.
    const RunResult odd = Crispel({"render", "a\nb\033[2J.png", "out.png"});
    EXPECT_EQ(odd.status, 2);
    EXPECT_EQ(Lines(odd.err), 1u) << odd.err;
    EXPECT_EQ(odd.err.find('\033'), std::string::npos) << odd.err;
    EXPECT_NE(odd.err.find("a\\nb\\033[2J.png"), std::string::npos) << odd.err;

    // Damage read from standard input is named "-", not after the run's private copy.
    Bytes cut = (WriteImage(P("in.png"), 64, 64), ReadFile(P("in.png")));
    cut.resize(cut.size() / 2);
    WriteFile(P("cut.png"), cut);
    const RunResult pipe = Crispel({"render", "-", "out.png"}, "cat cut.png |");
    EXPECT_EQ(pipe.status, 2) << pipe.err;
    EXPECT_EQ(pipe.err.find(dir_.string()), std::string::npos) << pipe.err;
    EXPECT_EQ(pipe.err.rfind("crispel: -: ", 0), 0u) << pipe.err;
}

}  // namespace
