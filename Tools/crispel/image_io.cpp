/*
 * Reads image files through OpenImageIO into the host's pixel layouts and writes rendered worlds
 * back out. Open vets a path (or wraps in-memory bytes in a proxy) and returns a reader that keeps
 * alpha unassociated; ReadRGBA widens any channel count to RGBA of one type, and ReadLayer
 * reorders that into ARGB or BGRA at the chosen depth. Writes go to a temporary file made beside
 * the target and listed in a mutex-guarded set, so RemoveTempFiles can unlink those in flight and
 * stop new ones; the file is synced, closed and renamed over the target only when every step
 * succeeded. RememberUmask must run before writer threads start, so new files get the process's
 * mode.
 */
#include "image_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using namespace OIIO;

namespace crispel {

namespace {

// OpenImageIO error text may span lines: newlines and carriage returns become spaces and trailing
// spaces go, so the reason fits the caller's one-line message.
std::string OneLine(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Every type that is not an 8- or 16-bit integer, half and double included, counts as 32 (float).
int DepthOf(TypeDesc t) {
    switch (t.basetype) {
        case TypeDesc::UINT8:
        case TypeDesc::INT8: return 8;
        case TypeDesc::UINT16:
        case TypeDesc::INT16: return 16;
        default: return 32;
    }
}

// Keeps the file's alpha as stored: without this OpenImageIO premultiplies on read and divides on write.
ImageSpec UnassociatedConfig() {
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    return config;
}

// With data set, the bytes are read through a memory reader stored in *mem, which the caller must
// keep alive as long as the returned input; path then serves only to pick the format and label
// errors. Without data, each check runs in turn so the error names the first one that fails.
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
    // With ec given, a path that cannot be examined reads as missing instead of throwing.
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        *error = path + ": no such file";
        return nullptr;
    }
    if (fs::is_directory(path, ec)) {
        *error = path + ": is a folder, not an image";
        return nullptr;
    }
    // A FIFO or a device would never end (or never begin).
    if (!fs::is_regular_file(path, ec)) {
        *error = path + ": not a regular file";
        return nullptr;
    }
    // Checked ahead so an unreadable file gets its own reason instead of OpenImageIO's.
    if (access(path.c_str(), R_OK) != 0) {
        *error = path + ": cannot be read";
        return nullptr;
    }
    auto in = ImageInput::open(path, &config);
    if (!in) {
        std::string why = OneLine(geterror());
        *error = path + ": not an image OpenImageIO can read" + (why.empty() ? "" : " (" + why + ")");
    }
    return in;
}

// Full scale of the host's channels for a file channel type.
template <typename T>
struct Scale;
// The opaque alpha value for each type, used when the file has no alpha channel.
template <>
struct Scale<uint8_t> {
    static uint8_t full() { return 255; }
};
template <>
struct Scale<uint16_t> {
    static uint16_t full() { return 65535; }
};
template <>
struct Scale<float> {
    static float full() { return 1.0f; }
};

// The file's pixels as RGBA of type T.
template <typename T>
bool ReadRGBA(ImageInput& in, const std::string& path, std::vector<T>* rgba, std::string* error) {
    const ImageSpec& spec = in.spec();
    const int nch = spec.nchannels;
    const size_t n = static_cast<size_t>(spec.width) * spec.height;
    std::vector<T> raw(n * nch);
    // Reads subimage 0, mip level 0, channels 0 to nch, converted by OpenImageIO from the stored
    // type to T.
    if (!in.read_image(0, 0, 0, nch, TypeDescFromC<T>::value(), raw.data())) {
        *error = path + ": " + OneLine(in.geterror());
        return false;
    }
    rgba->assign(n * 4, T());
    const int a = spec.alpha_channel;
    for (size_t i = 0; i < n; ++i) {
        const T* p = &raw[i * nch];
        T* q = &(*rgba)[i * 4];
        // Three or more channels: the first three are colour and any beyond them are not copied,
        // alpha aside. One or two channels: channel 0 is grey, copied to all three.
        if (nch >= 3) {
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        } else {
            q[0] = q[1] = q[2] = p[0];  // grey
        }
        // The spec's alpha channel when it is in range; else a two-channel file uses channel 1;
        // else opaque. An 8-bit RGB file (nch 3, alpha_channel -1) gets alpha 255.
        const int alpha = (a >= 0 && a < nch) ? a : (nch == 2 ? 1 : -1);
        q[3] = alpha >= 0 ? p[alpha] : Scale<T>::full();
    }
    return true;
}

}  // namespace

// Fields are filled before the empty check, so info holds the sizes even when the image is
// refused.
bool ProbeImage(const std::string& path, FileInfo* info, std::string* error) {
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

bool ReadLayer(const std::string& path, const void* data, size_t size, int depth, bool premiere, zthost::Image* out,
               int* file_depth, std::string* error) {
    using zthost::Image;
    using zthost::PixelLayout;
    std::unique_ptr<Filesystem::IOMemReader> mem;
    auto in = Open(path, data, size, &mem, error);
    if (!in) return false;
    const ImageSpec spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        *error = path + ": the image is empty";
        return false;
    }
    *file_depth = DepthOf(spec.format);
    // Depth 0 takes the file's own. 8 and 16 pick their branches; any other value, 32 included,
    // reads as float.
    if (depth == 0) depth = *file_depth;
    const int w = spec.width, h = spec.height;
    const size_t n = static_cast<size_t>(w) * h;

    // RGBA (10, 20, 30, 255) becomes ARGB (255, 10, 20, 30) for After Effects, or BGRA (30, 20,
    // 10, 255) for Premiere.
    if (depth == 8) {
        std::vector<uint8_t> px;
        if (!ReadRGBA(*in, path, &px, error)) return false;
        *out = Image(w, h, premiere ? PixelLayout::BGRA8 : PixelLayout::ARGB8);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = &px[i * 4];
            uint8_t* q = out->bytes.data() + i * 4;
            if (premiere) {
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
            } else {
                q[0] = p[3], q[1] = p[0], q[2] = p[1], q[3] = p[2];
            }
        }
    } else if (depth == 16 && !premiere) {
        std::vector<uint16_t> px;
        if (!ReadRGBA(*in, path, &px, error)) return false;
        *out = Image(w, h, PixelLayout::ARGB16);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t* p = &px[i * 4];
            // PF_Pixel16 holds alpha, red, green, blue in that order. To32768 maps 65535 to 32768
            // and 32768 to 16384.
            PF_Pixel16 q{To32768(p[3]), To32768(p[0]), To32768(p[1]), To32768(p[2])};
            std::memcpy(out->bytes.data() + i * sizeof(q), &q, sizeof(q));
        }
    } else {
        // Float files, and 16-bit files in Premiere Pro, which has no 16-bit BGRA here.
        std::vector<float> px;
        // ReadRGBA converts 16-bit files to float as well, so their Premiere values land in 0..1.
        if (!ReadRGBA(*in, path, &px, error)) return false;
        *out = Image(w, h, premiere ? PixelLayout::BGRA32F : PixelLayout::ARGB32F);
        for (size_t i = 0; i < n; ++i) {
            const float* p = &px[i * 4];
            float q[4];
            if (premiere) {
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
            } else {
                q[0] = p[3], q[1] = p[0], q[2] = p[1], q[3] = p[2];
            }
            std::memcpy(out->bytes.data() + i * sizeof(q), q, sizeof(q));
        }
    }
    return true;
}

// True when OpenImageIO has a writer for the file name's extension.
bool CanWriteFormat(const std::string& path) {
    std::unique_ptr<ImageOutput> out = ImageOutput::create(path);
    return out != nullptr;
}

// Formats are matched by OpenImageIO's format name; a name with no writer, or an unlisted format,
// gives 32.
int DeepestDepth(const std::string& path) {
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

namespace {

// Guards g_temp_files and g_interrupted together, so listing, removal and the interrupted flag
// never interleave.
std::mutex g_temp_mutex;
std::set<std::string> g_temp_files;
bool g_interrupted = false;

// Used only when g_umask holds what RememberUmask read; 022 until then.
unsigned g_umask = 022;

// Writes all of data, or says why not.
bool WriteAll(int fd, const unsigned char* data, size_t size, std::string* why) {
    // Retries on EINTR and resumes after partial writes; a write of zero bytes counts as failure
    // so the loop cannot spin.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A temporary file beside the target, made by us (O_EXCL: never through a link or into an existing
// file) under a name no one can predict, with the target's extension so that the format is the same.
int MakeTempFile(const fs::path& target, std::string* tmp_path) {
    const std::string ext = target.extension().string();
    std::string name = "." + target.stem().string() + ".crispel-XXXXXX" + ext;
    // A name that would pass NAME_MAX drops the target's stem: a 250-character stem plus
    // ".crispel-XXXXXX" would be too long for one path component.
    if (name.size() > NAME_MAX) name = ".crispel-XXXXXX" + ext;
    std::string tmpl = (target.parent_path() / name).string();
    // Made and listed in one step, and never once the run is being interrupted: no file escapes removal.
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    if (g_interrupted) {
        errno = EINTR;
        return -1;
    }
    // mkostemps replaces the XXXXXX but keeps the last ext.size() characters; O_CLOEXEC keeps the
    // descriptor from processes started later.
    const int fd = mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd >= 0) {
        g_temp_files.insert(tmpl);
        *tmp_path = tmpl;
    }
    return fd;
}

// The name leaves the list either way, so RemoveTempFiles never unlinks a path that was renamed
// into place or has since been reused.
void ForgetTempFile(const std::string& tmp_path, bool remove) {
    if (remove) ::unlink(tmp_path.c_str());
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    g_temp_files.erase(tmp_path);
}

}  // namespace

// The umask can only be read by setting it, so it is set and at once restored; another thread
// creating a file in between would get 022.
void RememberUmask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    g_umask = m;
}

// After this, MakeTempFile refuses with EINTR; listed files are unlinked but their descriptors
// stay open.
void RemoveTempFiles() {
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    g_interrupted = true;
    for (const std::string& f : g_temp_files) ::unlink(f.c_str());
    g_temp_files.clear();
}

int CreateTempBeside(const std::string& path, std::string* tmp, std::string* why) {
    const int fd = MakeTempFile(fs::path(path), tmp);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    // A regular file being replaced keeps its permission bits; otherwise a plain create's mode,
    // e.g. 0666 with umask 022 gives 0644.
    const mode_t mode = (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777)
                                                                                 : (0666 & ~g_umask);
    if (::fchmod(fd, mode) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        ForgetTempFile(*tmp, true);
        return -1;
    }
    return fd;
}

// Each step runs only while keep still holds, so why gets the first failure; close always runs so
// the descriptor is never leaked. Passed keep false, it returns false with why untouched.
bool FinishTemp(int fd, const std::string& tmp, const std::string& path, bool keep, std::string* why) {
    if (keep && ::fsync(fd) != 0) {
        keep = false;
        *why = std::strerror(errno);
    }
    if (::close(fd) != 0 && keep) {
        keep = false;
        *why = std::strerror(errno);
    }
    if (keep && ::rename(tmp.c_str(), path.c_str()) != 0) {
        keep = false;
        *why = std::strerror(errno);
    }
    ForgetTempFile(tmp, !keep);
    return keep;
}

bool WriteImage(const std::string& path, zthost::Image* image, int depth, int x, int y, int full_w, int full_h,
                std::string* error) {
    using zthost::PixelLayout;
    zthost::Image& img = *image;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    const bool bgra = zthost::IsBGRA(img.layout);
    const bool is_float = zthost::IsFloat(img.layout);
    // Any depth other than 8 or 16 writes floats.
    TypeDesc type = depth == 8 ? TypeDesc::UINT8 : depth == 16 ? TypeDesc::UINT16 : TypeDesc::FLOAT;

    // RGBA in the file's type, from the world's layout: in place when a pixel keeps its size (each
    // pixel is read whole before it is written), else in a buffer of its own.
    std::vector<uint8_t> rgba;
    uint8_t* dst = img.bytes.data();
    // Converted in place when sizes match (ARGB8 at depth 8, ARGB16 at 16, float at 32); ARGB8 at
    // depth 16 needs 8 bytes per pixel, so a buffer of its own.
    if (img.pixel_bytes() != 4 * type.size()) {
        rgba.resize(n * 4 * type.size());
        dst = rgba.data();
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = img.bytes.data() + i * img.pixel_bytes();
        float f[4];  // r, g, b, a
        // Host 16-bit values are first taken to 0..65535 (32768 becomes 65535, higher values
        // clamp), then written as they are at depth 16 or made float.
        if (img.layout == PixelLayout::ARGB16) {
            uint16_t c[4];
            std::memcpy(c, p, sizeof(c));
            const uint16_t v[4] = {To65535(c[1]), To65535(c[2]), To65535(c[3]), To65535(c[0])};
            if (depth == 16) {
                std::memcpy(&dst[i * 8], v, sizeof(v));
                continue;
            }
            for (int k = 0; k < 4; ++k) f[k] = v[k] / 65535.0f;
        } else if (is_float) {
            float c[4];
            std::memcpy(c, p, sizeof(c));
            if (bgra) {
                f[0] = c[2], f[1] = c[1], f[2] = c[0], f[3] = c[3];
            } else {
                f[0] = c[1], f[1] = c[2], f[2] = c[3], f[3] = c[0];
            }
        } else {
            uint8_t c[4];
            if (bgra) {
                c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = p[3];
            } else {
                c[0] = p[1], c[1] = p[2], c[2] = p[3], c[3] = p[0];
            }
            if (depth == 8) {
                std::memcpy(&dst[i * 4], c, 4);
                continue;
            }
            for (int k = 0; k < 4; ++k) f[k] = c[k] / 255.0f;
        }
        // Floats are written unclamped at 32; 8 and 16 bits clamp to 0..1 and round, so 0.5
        // becomes 128 at depth 8.
        if (depth == 32) {
            std::memcpy(&dst[i * 16], f, sizeof(f));
        } else if (depth == 16) {
            for (int k = 0; k < 4; ++k) {
                const float c = std::min(1.0f, std::max(0.0f, f[k]));
                const uint16_t v = static_cast<uint16_t>(c * 65535.0f + 0.5f);
                std::memcpy(&dst[i * 8 + k * 2], &v, 2);
            }
        } else {
            for (int k = 0; k < 4; ++k) {
                const float c = std::min(1.0f, std::max(0.0f, f[k]));
                dst[i * 4 + k] = static_cast<uint8_t>(c * 255.0f + 0.5f);
            }
        }
    }

    std::unique_ptr<ImageOutput> out = ImageOutput::create(path);
    if (!out) {
        *error = path + ": no image format for this file name";
        return false;
    }
    ImageSpec spec(img.width, img.height, 4, type);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    // The data window sits at x, y inside a display window of the layer's full size, only where
    // the format keeps an origin.
    if (out->supports("origin")) {
        spec.x = x;
        spec.y = y;
        spec.full_x = 0;
        spec.full_y = 0;
        spec.full_width = full_w;
        spec.full_height = full_h;
    }

    const fs::path target(path);
    std::string tmp;
    const int fd = MakeTempFile(target, &tmp);
    if (fd < 0) {
        *error = path + ": cannot write (" + std::strerror(errno) + ")";
        return false;
    }
    // A new file takes the mode a plain create would give it; a replaced file keeps its own.
    struct stat st;
    const mode_t mode = (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777)
                                                                                 : (0666 & ~g_umask);
    std::string why;
    bool ok = ::fchmod(fd, mode) == 0;
    if (!ok) why = std::strerror(errno);
    if (ok && out->supports("ioproxy")) {
        // Encoded in memory, then written here with every write checked: some format libraries end
        // the process when their own writes fail.
        Filesystem::IOVecOutput encoded;
        // The chain stops at the first failing step, and the error comes from the writer.
        ok = out->set_ioproxy(&encoded) && out->open(path, spec) && out->write_image(type, dst) && out->close();
        if (!ok) why = OneLine(out->geterror());
        // Releasing the writer before the copy frees any encoder state while the bytes are written
        // out.
        out.reset();
        if (ok) ok = WriteAll(fd, encoded.buffer().data(), encoded.buffer().size(), &why);
    } else if (ok) {
        // The format writes by name: through this descriptor's own name, so that it lands in our file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        // The writer creates the file by name; opening the descriptor's /proc link puts the bytes
        // in the temporary file made above.
        ok = out->open(self, spec) && out->write_image(type, dst) && out->close();
        if (!ok) why = OneLine(out->geterror());
        out.reset();
        // A writer that reports success but leaves the file empty is still a failure.
        if (ok && (::fstat(fd, &st) != 0 || st.st_size == 0)) {
            ok = false;
            why = "nothing written";
        }
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = std::strerror(errno);
    }
    // The temporary file is in the target's folder, so rename replaces the target in one step.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    // On failure the temporary file is unlinked, so nothing is left beside the target.
    ForgetTempFile(tmp, !ok);
    if (!ok) *error = path + ": cannot write (" + why + ")";
    return ok;
}

}  // namespace crispel
