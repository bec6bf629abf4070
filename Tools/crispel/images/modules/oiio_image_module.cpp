// The image module: every format OpenImageIO reads and writes, loaded by crispel on first need.
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "images/image_module.h"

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

std::unique_ptr<ImageInput> Open(const std::string& path, const void* data, size_t size,
                                 std::unique_ptr<Filesystem::IOMemReader>* mem, std::string* error) {
    ImageSpec config = UnassociatedConfig();
    if (data) {
        mem->reset(new Filesystem::IOMemReader(data, size));
        // The readers take the proxy from the open configuration.
        Filesystem::IOProxy* proxy = mem->get();
        config.attribute("oiio:ioproxy", TypeDesc::PTR, &proxy);
        auto in = ImageInput::open(path, &config);
        if (!in) *error = path + ": " + OneLine(geterror());
        return in;
    }
    auto in = ImageInput::open(path, &config);
    if (!in) {
        std::string why = OneLine(geterror());
        *error = path + ": not an image OpenImageIO can read" + (why.empty() ? "" : " (" + why + ")");
    }
    return in;
}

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
    if (!in.read_image(0, 0, 0, nch, TypeDescFromC<T>::value(), raw.data())) {
        *error = path + ": " + OneLine(in.geterror());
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
    auto in = Open(path, nullptr, 0, &mem, error);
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
          RgbaPixels* out, std::string* error) {
    std::unique_ptr<Filesystem::IOMemReader> mem;
    auto in = Open(path, data, size, &mem, error);
    if (!in) return false;
    const ImageSpec spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        *error = path + ": the image is empty";
        return false;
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
    out->bits = choose(out->file_depth, context);
    if (out->bits == 8) return ReadAs<uint8_t>(*in, path, out, error);
    if (out->bits == 16) return ReadAs<uint16_t>(*in, path, out, error);
    return ReadAs<float>(*in, path, out, error);
}

bool CanReadName(const std::string& path) {
    // "format:ext,ext;format:ext..." as OpenImageIO lists what it reads.
    static const std::set<std::string> exts = [] {
        std::set<std::string> all;
        std::stringstream formats(OIIO::get_string_attribute("extension_list"));
        std::string entry;
        while (std::getline(formats, entry, ';')) {
            const size_t colon = entry.find(':');
            std::stringstream e(colon == std::string::npos ? entry : entry.substr(colon + 1));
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
