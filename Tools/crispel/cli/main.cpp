// The crispel command's entry: its commands and options, and the run each of them starts.
// crispel runs the Orrin Crispel effect outside the Adobe hosts, through the host stand-in.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/render_options.h"
#include "cli/cli_docs.h"
#include "cli/info_cmds.h"
#include "cli/settings_cmd.h"
#include "run/effect_params.h"
#include "run/render_run.h"

#if defined(__SANITIZE_ADDRESS__)
// OpenImageIO's PNG reader fetches its error text into a string, then libpng's error longjmps past the
// string's destructor: a cut-short PNG leaks those few bytes inside the library, once per bad file.
// The leak is known by that reader's frame, which only the full unwinder records. PNG files go to
// crispel's own reader; this covers the image module's reader for whatever reaches it.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// LeakSanitizer's scan of dynamic TLS blocks crashes its tracer in the Premiere render here (a bogus
// block range of a library's TLS, in GCC 12's runtime), so thread-local storage is not scanned. What
// only TLS points to then looks leaked: blocks that libraries' constructors keep there, and the
// per-thread error texts OpenImageIO keeps through Boost's thread-specific pointers.
// x265 keeps a block of its encoder's set-up when the encoder is closed (its own, once per movie).
// Loading the image module grows the thread's table of TLS blocks, which only TLS points to.
// The constructors and the TLS table are the dynamic loader's (_dl_init, _dl_resize_dtv): known by
// the loader's file name, since without the C library's debugging symbols its functions have none.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:PNGInput::PngReadCallback\nleak:ld-linux\nleak:libboost_thread.so\nleak:libx265.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0:use_tls=0"; }
#endif

namespace {

const char* const kVersion = CRISPEL_VERSION;

// Numbers and words in --help say what they are, not how CLI11 stores them.
CLI::Option* Typed(CLI::Option* o, const char* type) { return o->type_name(type); }

// Explains the depths and the 16-bit mapping in --help.
const char* const kRenderHelpFooter =
    "Pixels pass as the file stores them: no premultiplication, no colour conversion. 8-bit files render in\n"
    "8 bits; 16-bit files in After Effects' 16 bits, whose range is 0..32768: the file's 0..65535 is mapped\n"
    "there and back with rounding, so a value may come back one off (Premiere Pro has no 16-bit mode, so\n"
    "there they render in float); float files (EXR, float TIFF) render in float. --depth overrides the\n"
    "file's depth. A file keeps its channels: grey stays grey, RGB stays RGB.\n"
    "\n"
    "The output is the enlarged layer, grown from its top-left corner: --scale 4 makes 256 x 224 into\n"
    "1024 x 896, and any size at a whole scale with --interp nearest --shape square equals convert -sample\n"
    "and ffmpeg's neighbor scaling. The file holds the output pixels the enlarged layer covers wholly\n"
    "(W*S rounded down, within 1/1024 of a pixel): 59 x 107 at 4.5 gives 265 x 481, so an opaque input\n"
    "gives an opaque file. --anchor centre enlarges about the layer's centre as After Effects does; for\n"
    "an odd size that point lies half way through a pixel, which moves the grid half a source pixel.\n"
    "--extent result writes the host's whole result instead (in ae a\n"
    "point-shaped pixel spreads half a pixel past the layer's edge): use it to composite the render over a\n"
    "larger plate; its place is written as the file's origin (EXR data window, PNG oFFs; TIFF cannot go\n"
    "left of or above the layer).\n"
    "A format that cannot hold the render's depth (PNG: 16 bits; JPEG, BMP, GIF, WebP, TGA: 8) gets the\n"
    "deepest it holds, and crispel says so. A frame larger than --max-memory allows is refused.\n"
    "\n"
    "Movies (.mp4, .mkv, .mov, .webm and the other containers of FFmpeg) and animated GIFs and APNGs go in\n"
    "and out frame by frame: H.264 at --crf 16 by default, its colour resolution the source's as in\n"
    "ffmpeg (a 4:2:0 clip stays 4:2:0 and plays everywhere; RGB and 4:4:4 stay 4:4:4), alpha kept where\n"
    "the container can (ProRes 4444 in .mov, VP9 in .webm, FFV1 in .mkv); rotation and pixel aspect are\n"
    "kept, and sizes asked for are as displayed; sound and subtitles are copied. A frame pattern as OUTPUT takes a "
    "movie's frames, and --fps makes a movie or an animation\n"
    "of a frame pattern.\n"
    "\n"
    "Exit status: 0 done; 1 a fault of the effect or of crispel; 2 bad input, or an output that cannot be\n"
    "written. Without arguments, renders the embedded sample at scale 8 with Nearest AA into ./out/.";

}  // namespace

namespace {

// An empty value is a mistake, never a zero or the default.
const CLI::Validator& Given() {
    static const CLI::Validator given(
        [](std::string& v) { return v.empty() ? std::string("a value is required, not an empty one") : std::string(); },
        "", "GIVEN");
    return given;
}

// The render options that set the effect, the host and the frames.
void AddRenderOptions(CLI::App* render, crispel::RenderOptions& ro) {
    const CLI::Validator& given = Given();
    Typed(render->add_option("--host", ro.host,
                             "Host to play: ae (After Effects, scaling about the anchor), ppro (Premiere Pro, "
                             "scaling from the corner) or ofx (the OpenFX plug-in, as After Effects)"),
          "HOST")
        ->check(CLI::IsMember({"ae", "ppro", "ofx"}));
    Typed(render->add_option("--scale", ro.scale, "Enlargement factor, 1 to 64 (default 1)"), "FLOAT")->check(given);
    Typed(render->add_option("--width", ro.width,
                             "Instead of --scale: the output's width in pixels; the scale keeps the aspect"),
          "INT")
        ->check(given);
    Typed(
        render->add_option("--height", ro.height,
                           "Instead of --scale: the output's height in pixels (e.g. 1080); the scale keeps the aspect"),
        "INT")
        ->check(given);
    Typed(render->add_option("--size", ro.size,
                             "Instead of --scale: a WxH canvas (e.g. 1920x1080); the largest scale that fits, "
                             "centred, the rest clear (black where the format has no alpha)"),
          "WxH")
        ->check(given);
    Typed(render->add_option("--fit", ro.fit,
                             "With --size: contain (default: pad to the canvas) or cover (fill it and crop)"),
          "MODE")
        ->check(CLI::IsMember({"contain", "cover"}));
    Typed(render->add_option("--interp", ro.interp, "Sampling: nearest, linear or nearest-aa (default nearest)"),
          "SAMPLING")
        ->check(CLI::IsMember(crispel::ChoiceWords(crispel::kInterpolationChoices)));
    Typed(render->add_option("--edge-blur", ro.edge_blur,
                             "Width of a Nearest AA transition in output pixels, 0 to 64 (default 1)"),
          "FLOAT")
        ->check(given);
    Typed(render->add_option("--shape", ro.shape,
                             "Pixel shape: point, square or circle (default: point in ae, square in ppro)"),
          "SHAPE")
        ->check(CLI::IsMember(crispel::ChoiceWords(crispel::kShapeChoices)));
    Typed(render->add_option("--depth", ro.depth, "Render in 8-bit, 16-bit or 32 (float); default: the file's own"),
          "INT")
        ->check(given)
        ->check(CLI::IsMember({8, 16, 32}));
    Typed(render->add_option("--anchor", ro.anchor,
                             "The point the layer is enlarged about, in its pixels, each within +-100000, or centre "
                             "for After Effects' own placement about the layer's centre (ae; default 0,0, the "
                             "layer's corner, which keeps the enlarged grid on whole pixels)"),
          "X,Y|centre")
        ->check(given);
    Typed(render->add_option("--downsample", ro.downsample,
                             "Render at a fraction of the resolution, as a preview does, e.g. 1/2"),
          "N/D")
        ->check(given);
    Typed(render->add_option("--threads", ro.threads, "Frames rendered at once (default: all cores)"), "INT")
        ->check(given);
    Typed(render->add_option("--max-memory", ro.max_memory,
                             "Memory the frames rendering at once may take, in bytes or with K, M, G or T "
                             "(default: half the physical memory)"),
          "SIZE")
        ->check(given);
    Typed(render->add_option("--extent", ro.extent,
                             "What an image file holds: layer (default), the output pixels the enlarged layer covers "
                             "wholly, W*S x H*S rounded down, as ImageMagick and ffmpeg enlarge; result, the host's "
                             "whole result, which can reach "
                             "past the layer (a point-shaped pixel spreads half a pixel), with its origin written "
                             "where the format keeps one (EXR, PNG)"),
          "EXTENT")
        ->check(CLI::IsMember({"layer", "result"}));
    render->add_flag("--gpu", ro.gpu, "Render on the GPU through OpenCL (ae, in float)");
    Typed(render->add_option("--effect", ro.effect, "The effect bundle to load (default: the one built with crispel)"),
          "PATH");
    Typed(render->add_option("--format", ro.format,
                             "With OUTPUT - (standard output): png (default), tiff, exr... for images; nut "
                             "(default), matroska, mpegts or yuv4mpegpipe for movies"),
          "FORMAT")
        ->check(given);
    Typed(render->add_option("--frames", ro.frames,
                             "Render only frames A to B of a sequence or movie (every STEP-th), numbered from 1 as in "
                             "the whole, so that machines of a farm can each take a range"),
          "A-B[:STEP]")
        ->check(given);
    Typed(
        render->add_option("--trace", ro.trace,
                           "Keep the effect's trace of this run in FILE (Chrome trace-event JSON, for chrome://tracing "
                           "or Perfetto); without it no trace is kept"),
        "FILE")
        ->check(given);
}

// The options of movie output, and the rate of a movie made from images.
void AddMovieOptions(CLI::App* render, crispel::RenderOptions& ro) {
    const CLI::Validator& given = Given();
    Typed(
        render->add_option("--codec", ro.codec,
                           "Movie output: the encoder, e.g. libx264 (default), ffv1 (lossless), prores_ks, libvpx-vp9"),
        "NAME")
        ->check(given);
    Typed(render->add_option("--crf", ro.crf,
                             "Movie output: constant quality, lower is better (default 16 for libx264, 20 for VP9)"),
          "FLOAT")
        ->check(given);
    Typed(render->add_option(
              "--pix-fmt", ro.pix_fmt,
              "Movie output: the encoder's pixel format. The default follows the source (4:2:0 from 4:2:0, "
              "which every player plays; 4:4:4 from RGB or 4:4:4). For pixel art 4:2:0 halves the colour "
              "resolution and blurs every enlarged pixel's coloured edge: yuv444p keeps it sharp, but H.264 "
              "4:4:4 plays in few browsers and phones; yuv420p plays everywhere"),
          "NAME")
        ->check(given);
    Typed(render->add_option("--fps", ro.fps,
                             "Frames per second of a movie or animation made from images, e.g. 24 or 30000/1001"),
          "RATE")
        ->check(given);
}

void SayUnknownCommand(const std::string& name, const std::vector<std::string>& commands) {
    const std::string near = crispel::Closest(name, commands);
    std::fprintf(
        stderr, "crispel: unknown command '%s' (%s)\n", name.c_str(),
        near.empty() ? "commands: about, params, render, settings, help" : ("did you mean " + near + "?").c_str());
}

// What CLI11 would answer less helpfully: a bare call, the version, misspelt commands and options. The
// exit status, or -1 to go on.
int AnswerBeforeParsing(CLI::App& app, int argc, char** argv) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    if (argc == 1) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    const std::string first = argv[1];
    if (first == "--version" || first == "-V" || first == "version") {
        std::printf("crispel %s (the Orrin Crispel effect %s)\n", kVersion, kVersion);
        return 0;
    }
    if (first == "--help" || first == "-h" || first == "--help-all") return -1;
    if (first[0] == '-') {
        const std::string near = crispel::Closest(first, {"--help", "--version"});
        std::fprintf(stderr, "crispel: %s: a command comes first (%s)%s\n", first.c_str(),
                     "about, params, render, settings or help",
                     near.empty() ? "" : (", or did you mean " + near + "?").c_str());
        return 2;
    }
    CLI::App* command = nullptr;
    for (CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == first) command = sub;
    }
    if (!command) {
        SayUnknownCommand(first, commands);
        return 2;
    }
    const std::string wrong = crispel::CheckOptionNames(*command, argc, argv, 2);
    if (!wrong.empty()) {
        std::fprintf(stderr, "crispel: %s\n", wrong.c_str());
        return 2;
    }
    return -1;
}

// `crispel help`: the manual page, the completion, or the help of crispel or of one command.
int RunHelp(CLI::App& app, const std::string& help_of, bool man_page, bool completion) {
    if (man_page) {
        std::fputs(crispel::ManPage(app, kVersion).c_str(), stdout);
        return 0;
    }
    if (completion) {
        std::fputs(crispel::BashCompletion(app).c_str(), stdout);
        return 0;
    }
    std::vector<std::string> commands;
    for (CLI::App* sub : app.get_subcommands({})) {
        commands.push_back(sub->get_name());
        if (!help_of.empty() && sub->get_name() == help_of) {
            // Through the formatter: help() would follow the command parsed (help itself) and name the
            // usage without crispel.
            std::fputs(sub->get_formatter()
                           ->make_help(sub, app.get_name() + " " + sub->get_name(), CLI::AppFormatMode::Normal)
                           .c_str(),
                       stdout);
            return 0;
        }
    }
    if (!help_of.empty()) {
        SayUnknownCommand(help_of, commands);
        return 2;
    }
    std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
    return 0;
}

// `crispel render`: INPUT and OUTPUT from the paths, the talk options checked, then the run.
int StartRender(CLI::App* render, crispel::RenderOptions& ro, std::vector<std::string> paths, bool overwrite) {
    // Bare: nothing at all after render. Any option without INPUT is a mistake, -q included.
    ro.bare = paths.empty();
    for (const CLI::Option* opt : render->get_options()) {
        if (opt->count() > 0) ro.bare = false;
    }
    ro.scale_given = render->get_option("--scale")->count() > 0;
    if (paths.size() == 1) {
        std::fprintf(stderr, "crispel: OUTPUT is required after INPUT %s\n", paths[0].c_str());
        return 2;
    }
    if (paths.size() >= 2) {
        ro.output = paths.back();
        paths.pop_back();
        ro.input = paths.front();
        if (paths.size() > 1) ro.inputs = paths;
    }
    if (ro.quiet && ro.verbose) {
        std::fprintf(stderr, "crispel: --quiet and --verbose: give one of them\n");
        return 2;
    }
    if (overwrite && ro.no_overwrite) {
        std::fprintf(stderr, "crispel: --overwrite and --no-overwrite: give one of them\n");
        return 2;
    }
    return crispel::RunRender(ro);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"enlarge images, animations and movies through the Orrin Crispel effect"};
    app.footer(
        "crispel runs the Orrin Crispel upscaling effect (nearest, linear and anti-aliased nearest sampling,\n"
        "scale 1 to 64) on image files, frame sequences, animated GIFs and APNGs, and movies, through a\n"
        "stand-in of its Adobe hosts (After Effects and Premiere Pro). Run crispel render without arguments to\n"
        "enlarge the embedded sample, and crispel COMMAND --help for each command's options.");
    app.name("crispel");
    app.require_subcommand(1, 1);

    crispel::HostOptions host;
    auto add_host_options = [&host](CLI::App* cmd) {
        Typed(cmd->add_option("--host", host.host, "Host to play: ae, ppro or other"), "HOST")
            ->check(CLI::IsMember({"ae", "ppro", "other"}));
        Typed(cmd->add_option("--host-version", host.host_version, "The host application's version, e.g. 25.0"),
              "VERSION");
        Typed(cmd->add_option("--api-version", host.api_version, "The effect API version the host speaks, e.g. 13.28"),
              "VERSION");
        Typed(
            cmd->add_option("--effect", host.effect, "The effect bundle to load (default: the one built with crispel)"),
            "PATH");
    };

    CLI::App* about = app.add_subcommand("about", "Print the effect's About text");
    add_host_options(about);
    CLI::App* params = app.add_subcommand("params", "List the parameters the effect registers");
    add_host_options(params);

    bool settingsDialog = false;
    CLI::App* settings = app.add_subcommand(
        "settings", "Open the effect's settings window (the companion application) and wait until it is closed");
    add_host_options(settings);
    settings->add_flag("--dialog", settingsDialog, "Send the host's dialog command instead of pressing Settings");

    CLI::App* help = app.add_subcommand("help", "Show the help of crispel or of one command (crispel help render)");
    std::string help_of;
    Typed(help->add_option("COMMAND", help_of, "The command to explain"), "NAME");
    // Made from these very definitions at build time, installed beside the program.
    bool man_page = false, completion = false;
    help->add_flag("--man", man_page, "Print the manual page (roff)")->group("");
    help->add_flag("--bash-completion", completion, "Print the bash completion script")->group("");

    crispel::RenderOptions ro;
    CLI::App* render = app.add_subcommand("render", "Render image files, animations or movies through the effect");
    render->footer(kRenderHelpFooter);
    // INPUT and OUTPUT in one list: a shell glob gives several INPUTs, and OUTPUT is the last.
    std::vector<std::string> paths;
    Typed(render->add_option("INPUT OUTPUT", paths,
                             "INPUT: an image, a folder of images, a frame pattern (name.####.png, %04d, *), an "
                             "animation or a movie; or several images (a shell glob). OUTPUT: an image, a folder, a "
                             "frame pattern naming the files (out/%04d.tif: its extension picks the format), an "
                             "animation or a movie"),
          "PATH...");
    AddRenderOptions(render, ro);
    AddMovieOptions(render, ro);
    render->add_flag("-q,--quiet", ro.quiet, "Say nothing but errors: no progress, notes or summary");
    render->add_flag("-v,--verbose", ro.verbose, "Say more: the encoders' own lines too");
    render->add_flag("-n,--no-overwrite", ro.no_overwrite, "Refuse to replace an existing output (status 2)");
    bool overwrite = false;
    render->add_flag("-y,--overwrite", overwrite, "Replace existing outputs (the default, as ffmpeg -y)");

    if (const int status = AnswerBeforeParsing(app, argc, argv); status >= 0) return status;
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
    if (*help) return RunHelp(app, help_of, man_page, completion);
    if (*about) return crispel::RunAbout(host);
    if (*params) return crispel::RunParams(host);
    if (*settings) return crispel::RunSettings(host, settingsDialog);
    if (*render) return StartRender(render, ro, paths, overwrite);
    return 2;
}
