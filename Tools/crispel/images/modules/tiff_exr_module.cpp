// The light image module: the common TIFF and EXR files through libtiff and OpenEXR alone.
// They load in a few milliseconds where OpenImageIO's hundreds of libraries take a quarter of a second.
// It reads and writes exactly what the OpenImageIO module would, pixels and labels alike; any file or
// request it cannot promise that for is declined (false with no reason), and crispel hands it to the
// OpenImageIO module. A file it takes on and finds damaged, or whose header asks for more memory than
// the run allows, is refused with its reason: handed on, another reader would return what it could.
#include <tiffio.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "images/image_module.h"
#include "images/modules/exr_header.h"

namespace crispel {
namespace {

enum class Format { kNone, kTiff, kExr };

Format FormatOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".tif" || ext == ".tiff") return Format::kTiff;
    if (ext == ".exr") return Format::kExr;
    return Format::kNone;
}

// Depth conversions, as OpenImageIO converts (checked value by value for the PNG reader).
void ConvertDepth(const std::vector<unsigned char>& src, int from, int to, size_t n, std::vector<unsigned char>* dst) {
    dst->resize(n * (to / 8));
    for (size_t i = 0; i < n; ++i) {
        if (from == 8) {
            const uint8_t v = src[i];
            if (to == 16) {
                const uint16_t w = static_cast<uint16_t>(v * 257u);
                std::memcpy(dst->data() + i * 2, &w, 2);
            } else {
                const float f = static_cast<float>(v) * (1.0f / 255.0f);
                std::memcpy(dst->data() + i * 4, &f, 4);
            }
        } else {
            uint16_t v;
            std::memcpy(&v, src.data() + i * 2, 2);
            if (to == 8) {
                (*dst)[i] = static_cast<uint8_t>(static_cast<float>(v) * (255.0f / 65535.0f) + 0.5f);
            } else {
                const float f = static_cast<float>(v) * (1.0f / 65535.0f);
                std::memcpy(dst->data() + i * 4, &f, 4);
            }
        }
    }
}

// ---- TIFF ----

// libtiff reports through process-wide handlers: kept off standard error, its last error on this thread
// names the damage in our own line.
thread_local std::string t_tiff_error;
void KeepError(const char*, const char* fmt, va_list ap) {
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    t_tiff_error = buf;
}
void Quiet(const char*, const char*, va_list) {}

std::string Mb(double bytes) { return std::to_string(static_cast<long long>(bytes / (1 << 20) + 0.5)) + " MB"; }

// A declined file (false, no reason) goes on to the OpenImageIO module; a refused one stops here.
bool Refuse(const std::string& path, const std::string& why, std::string* error) {
    *error = path + ": " + why;
    return false;
}

struct TiffCloser {
    void operator()(TIFF* t) const {
        if (t) TIFFClose(t);
    }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr OpenTiff(const std::string& path) { return TiffPtr(TIFFOpen(path.c_str(), "r")); }

// What a TIFF holds, when it is one of the layouts read here: strips of interleaved grey or RGB, with at
// most one alpha sample labelled as such, unsigned 8 or 16 bits or 32-bit float, top-left first.
struct TiffLayout {
    uint32_t width = 0, height = 0;
    int channels = 0;  // 1 to 4
    int bits = 8;      // 8, 16, or 32 for float
    bool alpha = false, associated = false;
};

bool Layout(TIFF* t, TiffLayout* l) {
    uint16_t spp = 1, bps = 1, fmt = SAMPLEFORMAT_UINT, photo = 0, planar = PLANARCONFIG_CONTIG,
             orient = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    if (TIFFIsTiled(t) || !TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l->width) ||
        !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l->height) || !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo)) {
        return false;
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orient);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    uint16_t extra = 0;
    uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
    // Lossy and colour-converting codecs are left to OpenImageIO, which knows their quirks.
    const bool plain_codec = compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
                             compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
                             compression == COMPRESSION_PACKBITS || compression == COMPRESSION_ZSTD;
    const int base = photo == PHOTOMETRIC_MINISBLACK ? 1 : photo == PHOTOMETRIC_RGB ? 3 : 0;
    const bool depth_ok =
        (fmt == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) || (fmt == SAMPLEFORMAT_IEEEFP && bps == 32);
    if (!base || !plain_codec || !depth_ok || planar != PLANARCONFIG_CONTIG || orient != ORIENTATION_TOPLEFT ||
        l->width == 0 || l->height == 0) {
        return false;
    }
    if (spp == base && extra == 0) {
        l->alpha = false;
    } else if (spp == base + 1 && extra == 1 && extra_kinds &&
               (extra_kinds[0] == EXTRASAMPLE_ASSOCALPHA || extra_kinds[0] == EXTRASAMPLE_UNASSALPHA)) {
        l->alpha = true;
        l->associated = extra_kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    } else {
        return false;
    }
    l->channels = spp;
    l->bits = bps;
    return true;
}

// What no reader should be handed: sides beyond what crispel counts in, a compression libtiff cannot
// decode (every TIFF reader here decodes through libtiff), tiles larger than the run allows.
bool TiffRefused(TIFF* t, const std::string& path, size_t max_bytes, std::string* error) {
    uint32_t w = 0, h = 0;
    uint16_t compression = COMPRESSION_NONE, spp = 1, bps = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    if (w > INT_MAX || h > INT_MAX) {
        Refuse(path,
               "declares " + std::to_string(w) + " x " + std::to_string(h) +
                   " pixels, more than crispel reads (at most " + std::to_string(INT_MAX) + " a side)",
               error);
        return true;
    }
    if (!TIFFIsCODECConfigured(compression)) {
        Refuse(path, "damaged TIFF, or a compression (" + std::to_string(compression) + ") no reader here knows",
               error);
        return true;
    }
    if (TIFFIsTiled(t) && max_bytes) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        const double tile = static_cast<double>(tw) * th * spp * std::max(1, bps / 8);
        if (tile > static_cast<double>(max_bytes)) {
            Refuse(path,
                   "tiles of " + std::to_string(tw) + " x " + std::to_string(th) + " need " + Mb(tile) +
                       " each, more than --max-memory allows a frame (" + Mb(max_bytes) + ")",
                   error);
            return true;
        }
    }
    return false;
}

bool ProbeTiff(const std::string& path, FileInfo* info, std::string* error) {
    TiffPtr t = OpenTiff(path);
    if (t && TiffRefused(t.get(), path, 0, error)) return false;
    TiffLayout l;
    if (!t || !Layout(t.get(), &l)) return false;
    info->width = static_cast<int>(l.width);
    info->height = static_cast<int>(l.height);
    info->depth = l.bits;
    info->channels = l.channels;
    return true;
}

// The file's samples widened to RGBA of the file's depth (grey to all three, full alpha where none).
template <typename T>
void ToRgba(const unsigned char* row, const TiffLayout& l, unsigned char* out) {
    const T full = std::is_floating_point<T>::value ? T(1) : std::numeric_limits<T>::max();
    const int nch = l.channels;
    for (uint32_t x = 0; x < l.width; ++x) {
        T p[4], q[4];
        std::memcpy(p, row + x * nch * sizeof(T), nch * sizeof(T));
        if (nch >= 3) {
            q[0] = p[0], q[1] = p[1], q[2] = p[2];
        } else {
            q[0] = q[1] = q[2] = p[0];
        }
        q[3] = l.alpha ? p[nch - 1] : full;
        std::memcpy(out + x * sizeof(q), q, sizeof(q));
    }
}

bool ReadTiff(const std::string& path, ChooseBits choose, const void* context, size_t max_bytes, RgbaPixels* out,
              std::string* error) {
    TiffPtr t = OpenTiff(path);
    if (t && TiffRefused(t.get(), path, max_bytes, error)) return false;
    TiffLayout l;
    if (!t || !Layout(t.get(), &l)) return false;
    FileInfo header;
    header.width = static_cast<int>(l.width);
    header.height = static_cast<int>(l.height);
    header.depth = l.bits;
    header.channels = l.channels;
    std::string why;
    const int bits = choose(header, context, &why);
    if (!bits) return Refuse(path, why, error);
    // Float to integers (and back) is left to OpenImageIO's own rounding.
    if (bits != l.bits && (bits == 32 ? false : l.bits == 32)) return false;
    const size_t n = static_cast<size_t>(l.width) * l.height, bytes = l.bits / 8;
    std::vector<unsigned char> rgba(n * 4 * bytes);
    std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(t.get())));
    if (row.size() < l.width * l.channels * bytes) return false;
    for (uint32_t y = 0; y < l.height; ++y) {
        t_tiff_error.clear();
        if (TIFFReadScanline(t.get(), row.data(), y, 0) < 0 || !t_tiff_error.empty()) {
            return Refuse(path,
                          "damaged TIFF (" + (t_tiff_error.empty() ? "row " + std::to_string(y) : t_tiff_error) + ")",
                          error);
        }
        unsigned char* dst = rgba.data() + static_cast<size_t>(y) * l.width * 4 * bytes;
        if (l.bits == 8) {
            ToRgba<uint8_t>(row.data(), l, dst);
        } else if (l.bits == 16) {
            ToRgba<uint16_t>(row.data(), l, dst);
        } else {
            ToRgba<float>(row.data(), l, dst);
        }
    }
    out->width = static_cast<int>(l.width);
    out->height = static_cast<int>(l.height);
    out->file_depth = l.bits;
    out->channels = (l.channels >= 3 ? 3 : 1) + (l.alpha ? 1 : 0);
    out->associated = l.associated;
    out->bits = bits;
    if (bits == l.bits) {
        out->bytes = std::move(rgba);
    } else {
        ConvertDepth(rgba, l.bits, bits, n * 4, &out->bytes);
    }
    return true;
}

// A growing file in memory for libtiff: encoded whole, then written out with every write checked.
struct MemFile {
    std::vector<unsigned char> data;
    size_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<MemFile*>(h);
    const size_t n = std::min(static_cast<size_t>(size), m->data.size() - std::min(m->pos, m->data.size()));
    if (n) std::memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<MemFile*>(h);
    const size_t n = static_cast<size_t>(size);
    if (m->data.size() < m->pos + n) m->data.resize(m->pos + n);
    std::memcpy(m->data.data() + m->pos, buf, n);
    m->pos += n;
    return size;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    const size_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
    m->pos = base + static_cast<size_t>(off);
    return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// RGBA to the file's channels: grey is the red channel (grey in, grey out).
std::vector<unsigned char> Pack(const RgbaOut& img, int nch, size_t bytes) {
    static const int kTake[5][4] = {{0}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    const size_t n = static_cast<size_t>(img.width) * img.height;
    std::vector<unsigned char> packed(n * nch * bytes);
    const auto* src = static_cast<const unsigned char*>(img.pixels);
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < nch; ++k) {
            std::memcpy(&packed[(i * nch + k) * bytes], src + (i * 4 + kTake[nch][k]) * bytes, bytes);
        }
    }
    return packed;
}

std::string DateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char s[32];
    std::strftime(s, sizeof(s), "%Y:%m:%d %H:%M:%S", &tm);
    return s;
}

int Channels(const RgbaOut& img) { return img.channels >= 1 && img.channels <= 4 ? img.channels : 4; }

// As OpenImageIO writes a TIFF: Adobe deflate in strips of 32 rows with the predictor for the type,
// the alpha's label as an extra sample, and the time it was made.
bool WriteTiff(int fd, const RgbaOut& img, std::string* why, bool* declined) {
    // An origin is left to OpenImageIO, with its own way of storing positions.
    if (img.x != 0 || img.y != 0 || img.full_w != img.width || img.full_h != img.height || img.width <= 0 ||
        img.height <= 0 || (img.bits != 8 && img.bits != 16 && img.bits != 32)) {
        *declined = true;
        return false;
    }
    const int nch = Channels(img);
    const size_t bytes = static_cast<size_t>(img.bits / 8);
    const std::vector<unsigned char> packed = Pack(img, nch, bytes);
    MemFile file;
    TIFF* t = TIFFClientOpen("crispel", "w", &file, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
    if (!t) {
        *why = "cannot start a TIFF";
        return false;
    }
    const bool alpha = nch == 2 || nch == 4;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(img.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(img.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(img.bits));
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, nch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(nch));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 32u);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const std::string when = DateTime();
    TIFFSetField(t, TIFFTAG_DATETIME, when.c_str());
    TIFFSetField(t, TIFFTAG_PREDICTOR, img.bits == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
    if (alpha) {
        const uint16_t kind = img.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, img.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    // The directory first, as OpenImageIO places it.
    bool ok = TIFFCheckpointDirectory(t) != 0;
    const size_t row = static_cast<size_t>(img.width) * nch * bytes;
    for (int y = 0; y < img.height && ok; ++y) {
        // libtiff's predictor works in place: give it a copy of each row.
        std::vector<unsigned char> line(packed.begin() + static_cast<std::ptrdiff_t>(row * y),
                                        packed.begin() + static_cast<std::ptrdiff_t>(row * (y + 1)));
        ok = TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    ok = TIFFWriteDirectory(t) && ok;
    TIFFClose(t);
    if (!ok) {
        *why = "the TIFF could not be encoded";
        return false;
    }
    return WriteAll(fd, file.data.data(), file.data.size(), why);
}

// ---- EXR ----

// OpenEXR's channels in OpenImageIO's order and naming: R, G, B, A, or Y (grey), Y and A.
struct ExrLayout {
    std::vector<std::string> names;
    bool alpha = false;
};

bool Layout(const Imf::Header& h, ExrLayout* l) {
    const Imf::ChannelList& cl = h.channels();
    std::vector<std::string> have;
    Imf::PixelType type = Imf::NUM_PIXELTYPES;
    for (auto it = cl.begin(); it != cl.end(); ++it) {
        const Imf::Channel& c = it.channel();
        if (c.xSampling != 1 || c.ySampling != 1) return false;
        if (c.type != Imf::HALF && c.type != Imf::FLOAT) return false;
        if (type != Imf::NUM_PIXELTYPES && c.type != type) return false;  // mixed types: the wider rules
        type = c.type;
        have.emplace_back(it.name());
    }
    std::sort(have.begin(), have.end());
    for (const auto& set :
         std::vector<std::vector<std::string>>{{"B", "G", "R"}, {"A", "B", "G", "R"}, {"Y"}, {"A", "Y"}}) {
        if (have == set) {
            l->alpha = set.front() == "A";
            l->names = set.size() >= 3 ? std::vector<std::string>{"R", "G", "B"} : std::vector<std::string>{"Y"};
            if (l->alpha) l->names.emplace_back("A");
            return true;
        }
    }
    return false;
}

bool IsSinglePartScanlineOrTiled(const Imf::Header& h) {
    return !h.hasType() || h.type() == Imf::SCANLINEIMAGE || h.type() == Imf::TILEDIMAGE;
}

bool ProbeExr(const std::string& path, FileInfo* info, std::string* error) {
    if (!ExrHeaderFits(path, 0, error)) return false;
    try {
        Imf::InputFile in(path.c_str());
        ExrLayout l;
        if (!IsSinglePartScanlineOrTiled(in.header()) || !Layout(in.header(), &l)) return false;
        const Imath::Box2i dw = in.header().dataWindow();
        info->width = dw.max.x - dw.min.x + 1;
        info->height = dw.max.y - dw.min.y + 1;
        info->depth = 32;
        info->channels = static_cast<int>(l.names.size());
        return info->width > 0 && info->height > 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadExr(const std::string& path, ChooseBits choose, const void* context, size_t max_bytes, RgbaPixels* out,
             std::string* error) {
    if (!ExrHeaderFits(path, max_bytes, error)) return false;
    bool taken = false;  // past this point a failure is the file's damage, not a layout left to others
    try {
        Imf::InputFile in(path.c_str());
        ExrLayout l;
        if (!IsSinglePartScanlineOrTiled(in.header()) || !Layout(in.header(), &l)) return false;
        const Imath::Box2i dw = in.header().dataWindow();
        const long long lw = static_cast<long long>(dw.max.x) - dw.min.x + 1;
        const long long lh = static_cast<long long>(dw.max.y) - dw.min.y + 1;
        if (lw <= 0 || lh <= 0 || lw > INT_MAX || lh > INT_MAX) return false;
        const int w = static_cast<int>(lw), h = static_cast<int>(lh);
        FileInfo header;
        header.width = w;
        header.height = h;
        header.depth = 32;
        header.channels = static_cast<int>(l.names.size());
        std::string why;
        const int bits = choose(header, context, &why);
        if (!bits) return Refuse(path, why, error);
        // Float only: half to float is exact; to integers is OpenImageIO's rounding.
        if (bits != 32) return false;
        taken = true;
        const size_t n = static_cast<size_t>(w) * h;
        std::vector<float> px(n * 4);
        Imf::FrameBuffer fb;
        const size_t xs = 4 * sizeof(float), ys = xs * static_cast<size_t>(w);
        // The buffer's origin is the data window's corner.
        char* base = reinterpret_cast<char*>(px.data()) - dw.min.x * static_cast<ptrdiff_t>(xs) -
                     dw.min.y * static_cast<ptrdiff_t>(ys);
        const bool grey = l.names.front() == "Y";
        fb.insert(l.names.front(), Imf::Slice(Imf::FLOAT, base, xs, ys));
        if (!grey) {
            fb.insert("G", Imf::Slice(Imf::FLOAT, base + sizeof(float), xs, ys));
            fb.insert("B", Imf::Slice(Imf::FLOAT, base + 2 * sizeof(float), xs, ys));
        }
        fb.insert("A", Imf::Slice(Imf::FLOAT, base + 3 * sizeof(float), xs, ys, 1, 1, 1.0));
        in.setFrameBuffer(fb);
        in.readPixels(dw.min.y, dw.max.y);
        if (grey) {
            for (size_t i = 0; i < n; ++i) px[i * 4 + 1] = px[i * 4 + 2] = px[i * 4];
        }
        out->width = w;
        out->height = h;
        out->file_depth = 32;
        out->channels = (grey ? 1 : 3) + (l.alpha ? 1 : 0);
        out->associated = l.alpha;  // EXR's alpha is associated by definition
        out->bits = 32;
        out->bytes.resize(n * 4 * sizeof(float));
        std::memcpy(out->bytes.data(), px.data(), out->bytes.size());
        return true;
    } catch (const std::exception& e) {
        return taken ? Refuse(path, "damaged EXR (" + std::string(e.what()) + ")", error) : false;
    }
}

class MemStream : public Imf::OStream {
public:
    MemStream() : Imf::OStream("crispel") {}
    void write(const char c[], int n) override {
        if (data.size() < pos + static_cast<size_t>(n)) data.resize(pos + static_cast<size_t>(n));
        std::memcpy(data.data() + pos, c, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
    }
    uint64_t tellp() override { return pos; }
    void seekp(uint64_t p) override { pos = p; }
    std::vector<unsigned char> data;
    size_t pos = 0;
};

// As OpenImageIO writes an EXR: zip in scanline blocks, the layer as the display window and the pixels'
// place as the data window, channels R G B A (one channel: Y; two: R and G), the time made. Floats stay
// float; 8- and 16-bit pixels become half as OpenImageIO converts them (v / max as float, rounded to half).
bool WriteExr(int fd, const RgbaOut& img, std::string* why, bool* declined) {
    if ((img.bits != 8 && img.bits != 16 && img.bits != 32) || img.width <= 0 || img.height <= 0 || img.full_w <= 0 ||
        img.full_h <= 0) {
        *declined = true;
        return false;
    }
    const int nch = Channels(img);
    static const char* const kNames[5][4] = {{}, {"Y"}, {"R", "G"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    static const int kTake[5][4] = {{0}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    try {
        const bool whole = img.bits != 32;
        std::vector<Imath::half> halves;
        if (whole) {
            const size_t n = static_cast<size_t>(img.width) * img.height * 4;
            halves.resize(n);
            const float scale = img.bits == 8 ? 1.0f / 255 : 1.0f / 65535;
            const auto* p8 = static_cast<const uint8_t*>(img.pixels);
            const auto* p16 = static_cast<const uint16_t*>(img.pixels);
            for (size_t i = 0; i < n; ++i) {
                halves[i] = Imath::half(static_cast<float>(img.bits == 8 ? p8[i] : p16[i]) * scale);
            }
        }
        const Imf::PixelType type = whole ? Imf::HALF : Imf::FLOAT;
        const size_t sample = whole ? sizeof(Imath::half) : sizeof(float);
        Imf::Header header(Imath::Box2i({0, 0}, {img.full_w - 1, img.full_h - 1}),
                           Imath::Box2i({img.x, img.y}, {img.x + img.width - 1, img.y + img.height - 1}));
        header.compression() = Imf::ZIP_COMPRESSION;
        header.setType(Imf::SCANLINEIMAGE);
        Imf::addCapDate(header, DateTime());
        Imf::FrameBuffer fb;
        const size_t xs = 4 * sample, ys = xs * static_cast<size_t>(img.width);
        const char* pixels =
            whole ? reinterpret_cast<const char*>(halves.data()) : static_cast<const char*>(img.pixels);
        const char* base = pixels - img.x * static_cast<ptrdiff_t>(xs) - img.y * static_cast<ptrdiff_t>(ys);
        for (int k = 0; k < nch; ++k) {
            header.channels().insert(kNames[nch][k], Imf::Channel(type));
            fb.insert(kNames[nch][k], Imf::Slice(type, const_cast<char*>(base) + kTake[nch][k] * sample, xs, ys));
        }
        MemStream stream;
        {
            Imf::OutputFile file(stream, header);
            file.setFrameBuffer(fb);
            file.writePixels(img.height);
        }
        return WriteAll(fd, stream.data.data(), stream.data.size(), why);
    } catch (const std::exception& e) {
        *why = e.what();
        return false;
    }
}

// ---- the table ----

bool Probe(const std::string& path, FileInfo* info, std::string* error) {
    error->clear();
    const Format f = FormatOf(path);
    return f == Format::kTiff ? ProbeTiff(path, info, error) : f == Format::kExr ? ProbeExr(path, info, error) : false;
}

bool Read(const std::string& path, const void* data, size_t, ChooseBits choose, const void* context, size_t max_bytes,
          RgbaPixels* out, std::string* error) {
    error->clear();
    if (data) return false;  // bytes in memory: OpenImageIO's readers take them
    const Format f = FormatOf(path);
    RgbaPixels px;
    const bool ok = f == Format::kTiff  ? ReadTiff(path, choose, context, max_bytes, &px, error)
                    : f == Format::kExr ? ReadExr(path, choose, context, max_bytes, &px, error)
                                        : false;
    if (ok) *out = std::move(px);
    return ok;
}

bool CanReadName(const std::string& path) { return FormatOf(path) != Format::kNone; }
bool CanWrite(const std::string& path) { return FormatOf(path) != Format::kNone; }
int Deepest(const std::string&) { return 32; }

bool Write(const std::string& path, int fd, const RgbaOut& img, std::string* why) {
    why->clear();
    bool declined = false;
    const Format f = FormatOf(path);
    const bool ok = f == Format::kTiff  ? WriteTiff(fd, img, why, &declined)
                    : f == Format::kExr ? WriteExr(fd, img, why, &declined)
                                        : (declined = true, false);
    if (declined) why->clear();
    return ok;
}

const ImageModule kModule = {kImageModuleVersion, Probe, Read, CanReadName, CanWrite, Deepest, Write};

}  // namespace
}  // namespace crispel

// Called once, before any file: libtiff's handlers are process-wide.
extern "C" __attribute__((visibility("default"))) const crispel::ImageModule* CrispelLightImageModule() {
    TIFFSetErrorHandler(crispel::KeepError);
    TIFFSetWarningHandler(crispel::Quiet);
    return &crispel::kModule;
}
