// crispel: runs the Orrin Crispel effect outside the Adobe hosts, through the host stand-in.
#include <CLI/CLI.hpp>

#include "params_cmd.h"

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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (*about) return crispel::RunAbout(host);
    if (*params) return crispel::RunParams(host);
    return 2;
}
