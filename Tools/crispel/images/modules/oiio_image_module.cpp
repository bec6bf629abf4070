// The image module: the formats of OpenImageIO that crispel reads and writes, loaded on first need.
// It reads the formats users bring (each fuzzed through this module: see Tests/Fuzz/fuzz_oiio_image.cpp),
// told by their first bytes, and refuses the rest by name: OpenImageIO's readers of rarer formats have
// been found writing outside their own buffers on damaged files (IFF).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "images/image_module.h"
#include "images/modules/exr_header.h"

namespace fs = std::filesystem;
using namespace OIIO;

namespace crispel {
namespace {

std::string OneLine(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int DepthOf(TypeDesc t) {
    switch (t.basetype) {
        case TypeDesc::UINT8:
        case TypeDesc::INT8:
            return 8;
        case TypeDesc::UINT16:
        case TypeDesc::INT16:
            return 16;
        default:
            return 32;
    }
}

TypeDesc TypeOf(int bits) { return bits == 8 ? TypeDesc::UINT8 : bits == 16 ? TypeDesc::UINT16 : TypeDesc::FLOAT; }

// Keeps the file's alpha as stored: without this OpenImageIO premultiplies on read and divides on write.
ImageSpec UnassociatedConfig() {
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    return config;
}

// The formats read here, by OpenImageIO's names, with what users call them.
struct Kept {
    const char* format;
    const char* name;
};
// Left out after fuzzing: DPX (its reader allocates what a damaged header says, 4 GB from 6 KB, as it
// opens the file) and IFF (its reader writes outside its own buffer on a damaged header).
constexpr Kept kKept[] = {
    {"jpeg", "JPEG"},      {"gif", "GIF"},   {"webp", "WebP"},   {"bmp", "BMP"}, {"targa", "TGA"},
    {"pnm", "PNM"},        {"hdr", "HDR"},   {"sgi", "SGI"},     {"ico", "ICO"}, {"jpeg2000", "JPEG 2000"},
    {"heif", "HEIF/AVIF"}, {"tiff", "TIFF"}, {"openexr", "EXR"}, {"png", "PNG"}};

bool IsKept(const std::string& format) {
    for (const Kept& k : kKept) {
        if (format == k.format) return true;
    }
    return false;
}

std::string NameOf(const std::string& format) {
    for (const Kept& k : kKept) {
        if (format == k.format) return k.name;
    }
    return format;
}

std::string KeptList() {
    std::string list;
    for (const Kept& k : kKept) list += std::string(list.empty() ? "" : ", ") + k.name;
    return list;
}

// The format a file's first bytes announce, among those read here; empty for any other. TGA has no
// signature: its name says it.
std::string FormatOfBytes(const unsigned char* d, size_t n, const std::string& path) {
    auto at = [&](size_t off, const char* sig, size_t len) {
        return n >= off + len && std::memcmp(d + off, sig, len) == 0;
    };
    if (at(0, "\xff\xd8\xff", 3)) return "jpeg";
    if (at(0, "GIF87a", 6) || at(0, "GIF89a", 6)) return "gif";
    if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return "webp";
    if (at(0, "BM", 2)) return "bmp";
    if (n >= 2 && d[0] == 'P' && std::strchr("123456fF", d[1]) && d[1]) return "pnm";
    if (at(0, "#?", 2)) return "hdr";
    if (at(0, "\x01\xda", 2)) return "sgi";
    if (at(0, "\0\0\1\0", 4) || at(0, "\0\0\2\0", 4)) return "ico";
    if (at(0, "\0\0\0\x0cjP  \r\n\x87\n", 12) || at(0, "\xff\x4f\xff\x51", 4)) return "jpeg2000";
    if (at(4, "ftyp", 4)) {
        for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"}) {
            if (at(8, brand, 4)) return "heif";
        }
    }
    if (at(0, "II*\0", 4) || at(0, "MM\0*", 4) || at(0, "II+\0", 4) || at(0, "MM\0+", 4)) return "tiff";
    if (at(0, "\x76\x2f\x31\x01", 4)) return "openexr";
    if (at(0, "\x89PNG\r\n\x1a\n", 8)) return "png";
    const std::string ext = Lower(fs::path(path).extension().string());
    if (ext == ".tga" || ext == ".tpic") return "targa";
    return std::string();
}

// The whole of a file (or the bytes given): the readers here check what they can before OpenImageIO
// reads it, and files are their own size.
bool Bytes(const std::string& path, const void* data, size_t size, std::vector<unsigned char>* own,
           const unsigned char** d, size_t* n, size_t limit, std::string* error) {
    if (data) {
        *d = static_cast<const unsigned char*>(data);
        *n = size;
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    own->resize(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), limit));
    size_t got = 0;
    while (got < own->size()) {
        const ssize_t r = ::read(fd, own->data() + got, own->size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    own->resize(got);
    *d = own->data();
    *n = got;
    return true;
}

// The name OpenImageIO gives the format of a file name, for a refusal that names it.
std::string FormatOfName(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    std::unique_ptr<ImageInput> in = ext.size() > 1 ? ImageInput::create(ext.substr(1)) : nullptr;
    return in ? std::string(in->format_name()) : std::string();
}

// Opens a file of a format read here, by its first bytes: OpenImageIO would otherwise try each of its
// readers in turn on a file whose name does not say what it is.
std::unique_ptr<ImageInput> Open(const std::string& path, const void* data, size_t size, size_t max_bytes,
                                 std::unique_ptr<Filesystem::IOMemReader>* mem, std::string* format,
                                 std::string* error) {
    std::vector<unsigned char> own;
    const unsigned char* d = nullptr;
    size_t n = 0;
    if (!Bytes(path, data, size, &own, &d, &n, 64, error)) return nullptr;
    *format = FormatOfBytes(d, n, path);
    if (format->empty()) {
        std::string named = FormatOfName(path);
        for (char& c : named) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        *error = path + ": " +
                 (named.empty() || IsKept(Lower(named)) ? std::string("not an image of a kind crispel reads")
                                                        : named + " files are not read by crispel") +
                 " (it reads " + KeptList() + ")";
        return nullptr;
    }
    if (*format == "openexr") {
        exr_header::Cursor bytes(static_cast<const unsigned char*>(data), size);
        if (data ? !ExrHeaderFits(bytes, path, max_bytes, error) : !ExrHeaderFits(path, max_bytes, error)) {
            return nullptr;
        }
    }
    ImageSpec config = UnassociatedConfig();
    Filesystem::IOProxy* proxy = nullptr;
    if (data) {
        mem->reset(new Filesystem::IOMemReader(data, size));
        proxy = mem->get();
    }
    std::unique_ptr<ImageInput> in = ImageInput::create(*format, false, &config, proxy);
    ImageSpec spec;
    if (!in || !in->open(path, spec, config)) {
        std::string why = OneLine(in ? in->geterror() : geterror());
        *error = path + ": damaged " + NameOf(*format) + " file" + (why.empty() ? "" : " (" + why + ")");
        return nullptr;
    }
    return in;
}

// A GIF's logical screen, which OpenImageIO's reader fills whole as it opens the file.
bool GifScreen(const unsigned char* d, size_t n, int* w, int* h) {
    if (n < 10) return false;
    *w = d[6] | d[7] << 8;
    *h = d[8] | d[9] << 8;
    return true;
}

// A JPEG ends with its end-of-image marker after the scans: a file cut short lacks it, and libjpeg would
// fill the missing rows with grey and call it a warning.
bool JpegWhole(const unsigned char* d, size_t n) {
    // The scans begin at the first start-of-scan marker; in their data 0xff is followed by 0 or a
    // restart marker, so the end-of-image marker cannot be mistaken there.
    size_t p = 2;
    while (p + 4 <= n && d[p] == 0xff) {
        const unsigned char marker = d[p + 1];
        if (marker == 0xda) break;
        if (marker == 0xff) {
            ++p;
            continue;
        }
        p += 2 + (static_cast<size_t>(d[p + 2]) << 8 | d[p + 3]);
    }
    for (size_t i = p; i + 1 < n; ++i) {
        if (d[i] == 0xff && d[i + 1] == 0xd9) return true;
    }
    return false;
}

std::string Mb(double bytes) { return std::to_string(static_cast<long long>(bytes / (1 << 20) + 0.5)) + " MB"; }

// The alpha channel: the one the file names, else the second of two or the fourth of four (GIF's reader
// reports four channels without naming the fourth).
int AlphaChannel(const ImageSpec& spec) {
    const int a = spec.alpha_channel, nch = spec.nchannels;
    return (a >= 0 && a < nch) ? a : nch == 2 ? 1 : nch == 4 ? 3 : -1;
}

template <typename T>
T Full() {
    return std::is_floating_point<T>::value ? T(1) : std::numeric_limits<T>::max();
}

// The file's pixels as RGBA of type T.
template <typename T>
bool ReadAs(ImageInput& in, const std::string& path, RgbaPixels* out, std::string* error) {
    const ImageSpec& spec = in.spec();
    const int nch = spec.nchannels;
    const size_t n = static_cast<size_t>(spec.width) * spec.height;
    std::vector<T> raw(n * nch);
    // A reader may record damage and still return what it could read: both are failures.
    const bool read = in.read_image(0, 0, 0, nch, TypeDescFromC<T>::value(), raw.data());
    const std::string why = OneLine(in.geterror());
    if (!read || !why.empty()) {
        *error = path + ": damaged " + NameOf(in.format_name()) + " file" + (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    out->bytes.resize(n * 4 * sizeof(T));
    const int alpha = AlphaChannel(spec);
    for (size_t i = 0; i < n; ++i) {
        const T* p = &raw[i * nch];
        T q[4];
        if (nch >= 3) {
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        } else {
            q[0] = q[1] = q[2] = p[0];  // grey
        }
        q[3] = alpha >= 0 ? p[alpha] : Full<T>();
        std::memcpy(out->bytes.data() + i * sizeof(q), q, sizeof(q));
    }
    return true;
}

// Formats whose alpha is straight by definition, whatever the reader's label says.
bool LabelsUnassociated(const std::string& format) {
    for (const char* f : {"png", "gif", "webp", "targa", "bmp", "ico", "jpeg", "pnm", "sgi", "softimage", "iff"}) {
        if (format == f) return true;
    }
    return false;
}

bool Probe(const std::string& path, FileInfo* info, std::string* error) {
    std::unique_ptr<Filesystem::IOMemReader> mem;
    std::vector<unsigned char> own;
    const unsigned char* d = nullptr;
    size_t n = 0;
    if (!Bytes(path, nullptr, 0, &own, &d, &n, 64, error)) return false;
    // A GIF's screen, from its header: OpenImageIO's reader fills the whole screen as it opens.
    if (FormatOfBytes(d, n, path) == "gif") {
        if (!GifScreen(d, n, &info->width, &info->height) || info->width <= 0 || info->height <= 0) {
            *error = path + ": the image is empty";
            return false;
        }
        info->depth = 8;
        info->channels = 4;
        return true;
    }
    std::string format;
    auto in = Open(path, nullptr, 0, 0, &mem, &format, error);
    if (!in) return false;
    const ImageSpec& spec = in->spec();
    info->width = spec.width;
    info->height = spec.height;
    info->depth = DepthOf(spec.format);
    info->channels = spec.nchannels;
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        *error = path + ": the image is empty";
        return false;
    }
    return true;
}

bool Read(const std::string& path, const void* data, size_t size, ChooseBits choose, const void* context,
          size_t max_bytes, RgbaPixels* out, std::string* error) {
    std::unique_ptr<Filesystem::IOMemReader> mem;
    {
        std::vector<unsigned char> own;
        const unsigned char* d = nullptr;
        size_t n = 0;
        if (!Bytes(path, data, size, &own, &d, &n, SIZE_MAX, error)) return false;
        const std::string format = FormatOfBytes(d, n, path);
        int sw = 0, sh = 0;
        // What OpenImageIO allocates as it opens a GIF: the screen, as RGBA.
        if (format == "gif" && GifScreen(d, n, &sw, &sh) && max_bytes &&
            static_cast<double>(sw) * sh * 4 * 3 > static_cast<double>(max_bytes)) {
            *error = path + ": a screen of " + std::to_string(sw) + " x " + std::to_string(sh) + " needs " +
                     Mb(static_cast<double>(sw) * sh * 12) + " to read, more than --max-memory allows a frame (" +
                     Mb(max_bytes) + ")";
            return false;
        }
        if (format == "jpeg" && !JpegWhole(d, n)) {
            *error = path + ": damaged JPEG file (cut short: it has no end)";
            return false;
        }
    }
    std::string format;
    auto in = Open(path, data, size, max_bytes, &mem, &format, error);
    if (!in) return false;
    const ImageSpec spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.nchannels > 64) {
        *error = path + ": the image is empty";
        return false;
    }
    // Tiles are read whole, each into a buffer of its own.
    if (spec.tile_width > 0 && max_bytes) {
        const double tile = static_cast<double>(spec.tile_width) * std::max(1, spec.tile_height) *
                            std::max(1, spec.tile_depth) * spec.nchannels * spec.format.size();
        if (tile > static_cast<double>(max_bytes)) {
            *error = path + ": tiles of " + std::to_string(spec.tile_width) + " x " + std::to_string(spec.tile_height) +
                     " need " + Mb(tile) + " each, more than --max-memory allows a frame (" + Mb(max_bytes) + ")";
            return false;
        }
    }
    out->width = spec.width;
    out->height = spec.height;
    out->file_depth = DepthOf(spec.format);
    const bool alpha = AlphaChannel(spec) >= 0;
    out->channels = (spec.nchannels >= 3 ? 3 : 1) + (alpha ? 1 : 0);
    // Without the label, a reader takes alpha as associated (TIFF's and EXR's own meaning); pixels pass
    // as stored either way, and the output says what they are.
    out->associated =
        alpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0 && !LabelsUnassociated(in->format_name());
    FileInfo header;
    header.width = spec.width;
    header.height = spec.height;
    header.depth = out->file_depth;
    header.channels = spec.nchannels;
    std::string why;
    out->bits = choose(header, context, &why);
    if (!out->bits) {
        *error = path + ": " + why;
        return false;
    }
    if (out->bits == 8) return ReadAs<uint8_t>(*in, path, out, error);
    if (out->bits == 16) return ReadAs<uint16_t>(*in, path, out, error);
    return ReadAs<float>(*in, path, out, error);
}

bool CanReadName(const std::string& path) {
    // "format:ext,ext;format:ext..." as OpenImageIO lists what it reads: those of the formats kept.
    static const std::set<std::string> exts = [] {
        std::set<std::string> all;
        std::stringstream formats(OIIO::get_string_attribute("extension_list"));
        std::string entry;
        while (std::getline(formats, entry, ';')) {
            const size_t colon = entry.find(':');
            if (colon == std::string::npos || !IsKept(entry.substr(0, colon))) continue;
            std::stringstream e(entry.substr(colon + 1));
            std::string ext;
            while (std::getline(e, ext, ',')) all.insert("." + Lower(ext));
        }
        return all;
    }();
    return exts.count(Lower(fs::path(path).extension().string())) > 0;
}

bool CanWrite(const std::string& path) { return ImageOutput::create(path) != nullptr; }

int Deepest(const std::string& path) {
    std::unique_ptr<ImageOutput> out = ImageOutput::create(path);
    if (!out) return 32;
    const std::string f = out->format_name();
    for (const char* eight : {"jpeg", "bmp", "gif", "webp", "targa", "ico", "heif"}) {
        if (f == eight) return 8;
    }
    for (const char* sixteen : {"png", "pnm", "jpeg2000", "sgi", "iff", "dpx"}) {
        if (f == sixteen) return 16;
    }
    return 32;
}

bool Write(const std::string& path, int fd, const RgbaOut& img, std::string* why) {
    std::unique_ptr<ImageOutput> out = ImageOutput::create(path);
    if (!out) {
        *why = "no image format for this file name";
        return false;
    }
    const TypeDesc type = TypeOf(img.bits);
    const int nch = img.channels >= 1 && img.channels <= 4 ? img.channels : 4;
    ImageSpec spec(img.width, img.height, nch, type);
    spec.alpha_channel = nch == 2 ? 1 : nch == 4 ? 3 : -1;
    if (spec.alpha_channel >= 0 && !img.associated) spec.attribute("oiio:UnassociatedAlpha", 1);
    // RGBA to the file's channels: grey is the red channel (grey in, grey out).
    const void* pixels = img.pixels;
    std::vector<unsigned char> packed;
    if (nch != 4) {
        const size_t bytes = type.size(), n = static_cast<size_t>(img.width) * img.height;
        static const int kTake[5][4] = {{0}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
        packed.resize(n * nch * bytes);
        const auto* src = static_cast<const unsigned char*>(img.pixels);
        for (size_t i = 0; i < n; ++i) {
            for (int k = 0; k < nch; ++k) {
                std::memcpy(&packed[(i * nch + k) * bytes], src + (i * 4 + kTake[nch][k]) * bytes, bytes);
            }
        }
        pixels = packed.data();
    }
    if (out->supports("origin")) {
        spec.x = img.x;
        spec.y = img.y;
        spec.full_x = 0;
        spec.full_y = 0;
        spec.full_width = img.full_w;
        spec.full_height = img.full_h;
    }
    bool ok;
    if (out->supports("ioproxy")) {
        // Encoded in memory, then written here with every write checked: some format libraries end
        // the process when their own writes fail.
        Filesystem::IOVecOutput encoded;
        ok = out->set_ioproxy(&encoded) && out->open(path, spec) && out->write_image(type, pixels) && out->close();
        if (!ok) *why = OneLine(out->geterror());
        out.reset();
        if (ok) ok = WriteAll(fd, encoded.buffer().data(), encoded.buffer().size(), why);
    } else {
        // The format writes by name: through this descriptor's own name, so that it lands in our file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        ok = out->open(self, spec) && out->write_image(type, pixels) && out->close();
        if (!ok) *why = OneLine(out->geterror());
        out.reset();
        struct stat st;
        if (ok && (::fstat(fd, &st) != 0 || st.st_size == 0)) {
            ok = false;
            *why = "nothing written";
        }
    }
    return ok;
}

const ImageModule kModule = {kImageModuleVersion, Probe, Read, CanReadName, CanWrite, Deepest, Write};

}  // namespace
}  // namespace crispel

extern "C" __attribute__((visibility("default"))) const crispel::ImageModule* CrispelImageModule() {
    return &crispel::kModule;
}
