// crispel: runs the Orrin Crispel effect outside the Adobe hosts, through the host stand-in.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "effect_params.h"
#include "params_cmd.h"
#include "render_cmd.h"
#include "settings_cmd.h"

#if defined(__SANITIZE_ADDRESS__)
// OpenImageIO's PNG reader fetches its error text into a string, then libpng's error longjmps past the
// string's destructor: a cut-short PNG leaks those few bytes inside the library, once per bad file.
// The leak is known by that reader's frame, which only the full unwinder records. PNG files go to our
// own reader now; the image module's reader stays covered for whatever reaches it.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// LeakSanitizer's scan of dynamic TLS blocks crashes its tracer in the Premiere render here (a bogus
// block range of a library's TLS, in GCC 12's runtime), so thread-local storage is not scanned. What
// only TLS points to then looks leaked: blocks that libraries' constructors keep there, and the
// per-thread error texts OpenImageIO keeps through Boost's thread-specific pointers.
// Loading the image module grows the thread's table of TLS blocks, which only TLS points to.
// The constructors and the TLS table are the dynamic loader's (_dl_init, _dl_resize_dtv): known by
// the loader's file name, since without the C library's debugging symbols its functions have none.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:PNGInput::PngReadCallback\nleak:ld-linux\nleak:libboost_thread.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0:use_tls=0"; }
#endif

int main(int argc, char** argv) {
    CLI::App app{"Runs the Orrin Crispel effect through a stand-in of its Adobe hosts."};
    app.require_subcommand(1, 1);

    crispel::HostOptions host;
    auto add_host_options = [&host](CLI::App* cmd) {
        cmd->add_option("--host", host.host, "Host to play: ae, ppro or other")
            ->check(CLI::IsMember({"ae", "ppro", "other"}));
        cmd->add_option("--host-version", host.host_version, "The host application's version, e.g. 25.0");
        cmd->add_option("--api-version", host.api_version, "The effect API version the host speaks, e.g. 13.28");
        cmd->add_option("--effect", host.effect, "The effect bundle to load (default: the one built with crispel)");
    };

    CLI::App* about = app.add_subcommand("about", "Print the effect's About text");
    add_host_options(about);
    CLI::App* params = app.add_subcommand("params", "List the parameters the effect registers");
    add_host_options(params);

    // An empty value is a mistake, never a zero or the default.
    const CLI::Validator given(
        [](std::string& v) { return v.empty() ? std::string("a value is required, not an empty one") : std::string(); },
        "", "GIVEN");

    bool settingsDialog = false;
    CLI::App* settings = app.add_subcommand(
        "settings", "Open the effect's settings window (the companion application) and wait until it is closed");
    add_host_options(settings);
    settings->add_flag("--dialog", settingsDialog, "Send the host's dialog command instead of pressing Settings");

    crispel::RenderOptions ro;
    CLI::App* render = app.add_subcommand("render", "Render image files or movies through the effect");
    render->footer(crispel::kRenderHelpFooter);
    render->add_option("INPUT", ro.input, "Image file, folder of images, frame pattern (name.####.png, %04d, *), or movie");
    render->add_option("OUTPUT", ro.output, "Image file, folder when INPUT names several frames, movie, or frame pattern");
    render->add_option("--host", ro.host, "Host to play: ae (smart render) or ppro (frame render)")
        ->check(CLI::IsMember({"ae", "ppro"}));
    render->add_option("--scale", ro.scale, "Enlargement factor, 1 to 64 (default 1)")
        ->check(given);
    render->add_option("--width", ro.width, "Instead of --scale: the output's width in pixels; the scale keeps the aspect")
        ->check(given);
    render->add_option("--height", ro.height,
                       "Instead of --scale: the output's height in pixels (e.g. 1080); the scale keeps the aspect")
        ->check(given);
    render->add_option("--size", ro.size,
                       "Instead of --scale: a WxH canvas (e.g. 1920x1080); the largest scale that fits, centred, "
                       "the rest clear (black where the format has no alpha)")
        ->check(given);
    render->add_option("--fit", ro.fit, "With --size: contain (default: pad to the canvas) or cover (fill it and crop)")
        ->check(CLI::IsMember({"contain", "cover"}));
    render->add_option("--interp", ro.interp, "Sampling: nearest, linear or nearest-aa (default nearest)")
        ->check(CLI::IsMember(crispel::ChoiceWords(crispel::kInterpolationChoices)));
    render->add_option("--edge-blur", ro.edge_blur, "Width of a Nearest AA transition, 0 to 64 (default 1)")
        ->check(given);
    render->add_option("--shape", ro.shape, "Pixel shape: point, square or circle (default: point in ae, square in ppro)")
        ->check(CLI::IsMember(crispel::ChoiceWords(crispel::kShapeChoices)));
    render->add_option("--depth", ro.depth, "Render depth 8, 16 or 32 (float); default: the file's")
        ->check(given)
        ->check(CLI::IsMember({8, 16, 32}));
    render->add_option("--anchor", ro.anchor,
                       "Layer anchor point X,Y in pixels, each within +-100000 (ae; default: the layer's centre)")
        ->check(given);
    render->add_option("--downsample", ro.downsample, "Downsampled render N/D, e.g. 1/2 (default 1/1)")
        ->check(given);
    render->add_option("--threads", ro.threads, "Frames rendered at once (default: all cores)")
        ->check(given);
    render->add_option("--max-memory", ro.max_memory,
                       "Memory the frames rendering at once may take, in bytes or with K, M, G or T "
                       "(default: half the physical memory)")
        ->check(given);
    render->add_option("--extent", ro.extent,
                       "What an image file holds: layer (default), the enlarged layer, round(W*S) x round(H*S), "
                       "as ImageMagick and ffmpeg enlarge; result, the host's whole result, which can reach "
                       "past the layer (a point-shaped pixel spreads half a pixel), with its origin written "
                       "where the format keeps one (EXR, TIFF, PNG)")
        ->check(CLI::IsMember({"layer", "result"}));
    render->add_flag("--gpu", ro.gpu, "Render on the GPU through OpenCL (After Effects, float frames)");
    render->add_option("--effect", ro.effect, "The effect bundle to load (default: the one built with crispel)");
    render->add_option("--trace", ro.trace,
                       "Keep the effect's trace of this run in FILE (Chrome trace-event JSON, for chrome://tracing "
                       "or Perfetto); without it no trace is kept")
        ->check(given);
    render->add_option("--codec", ro.codec, "Movie output: the encoder, e.g. libx264 (default), ffv1, prores_ks, png")
        ->check(given);
    render->add_option("--crf", ro.crf, "Movie output: constant quality, lower is better (default 16 for libx264)")
        ->check(given);
    render->add_option("--pix-fmt", ro.pix_fmt,
                       "Movie output: the encoder's pixel format, e.g. yuv420p for browsers and phones. The default "
                       "keeps full-resolution colour (4:4:4 in H.264), which enlarged pixel edges need: 4:2:0 "
                       "halves colour resolution and blurs them")
        ->check(given);
    render->add_option("--fps", ro.fps, "Frames per second of a movie made from images, e.g. 24 or 30000/1001")
        ->check(given);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // One line, like every other refusal of the command.
        std::fprintf(stderr, "crispel: %s\n", e.what());
        return 2;
    }
    if (*about) return crispel::RunAbout(host);
    if (*params) return crispel::RunParams(host);
    if (*settings) return crispel::RunSettings(host, settingsDialog);
    if (*render) {
        ro.bare = true;
        for (const CLI::Option* opt : render->get_options()) {
            if (opt->count() > 0) ro.bare = false;
        }
        ro.scale_given = render->get_option("--scale")->count() > 0;
        return crispel::RunRender(ro);
    }
    return 2;
}
