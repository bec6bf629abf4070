// crispel: runs the Orrin Crispel effect outside the Adobe hosts, through the host stand-in.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "params_cmd.h"
#include "render_cmd.h"
#include "settings_cmd.h"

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

    bool settingsDialog = false;
    CLI::App* settings = app.add_subcommand(
        "settings", "Open the effect's settings window (the companion application) and wait until it is closed");
    add_host_options(settings);
    settings->add_flag("--dialog", settingsDialog, "Send the host's dialog command instead of pressing Settings");

    crispel::RenderOptions ro;
    CLI::App* render = app.add_subcommand("render", "Render image files through the effect");
    render->footer(crispel::kRenderHelpFooter);
    render->add_option("INPUT", ro.input, "Image file, folder of images, or frame pattern (name.####.png, %04d, *)");
    render->add_option("OUTPUT", ro.output, "Image file, or folder when INPUT names several frames");
    render->add_option("--host", ro.host, "Host to play: ae (smart render) or ppro (frame render)")
        ->check(CLI::IsMember({"ae", "ppro"}));
    render->add_option("--scale", ro.scale, "Enlargement factor, 1 to 64 (default 1)");
    render->add_option("--interp", ro.interp, "Sampling: nearest, linear or nearest-aa (default nearest)")
        ->check(CLI::IsMember({"nearest", "linear", "nearest-aa"}));
    render->add_option("--edge-blur", ro.edge_blur, "Width of a Nearest AA transition, 0 to 64 (default 1)");
    render->add_option("--shape", ro.shape, "Pixel shape: point, square or circle (default: point in ae, square in ppro)")
        ->check(CLI::IsMember({"point", "square", "circle"}));
    render->add_option("--depth", ro.depth, "Render depth 8, 16 or 32 (float); default: the file's")
        ->check(CLI::IsMember({8, 16, 32}));
    render->add_option("--anchor", ro.anchor, "Layer anchor point X,Y in pixels (ae; default: the layer's centre)");
    render->add_option("--downsample", ro.downsample, "Downsampled render N/D, e.g. 1/2 (default 1/1)");
    render->add_option("--threads", ro.threads, "Frames rendered at once (default: all cores)");
    render->add_flag("--gpu", ro.gpu, "Render on the GPU through OpenCL (After Effects, float frames)");
    render->add_option("--effect", ro.effect, "The effect bundle to load (default: the one built with crispel)");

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
    if (*render) return crispel::RunRender(ro);
    return 2;
}
