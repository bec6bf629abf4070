/*
 * Runs the effect's settings through a started host: global setup, parameter setup, then either
 * the dialog command or a press of the button labelled "Settings". Global setdown follows whenever
 * the host started, and any failure ends in a message on standard error and status 1.
 */
#include "settings_cmd.h"

#include <cstdio>
#include <cstring>

#include "ztHost.h"

namespace crispel {

namespace {

// The effect's Settings button: the button whose label reads "Settings".
A_long SettingsButton(const zthost::Host& host) {
    // Indices count from 1, leaving 0 to mean no such button; the first match wins.
    A_long index = 1;
    for (const zthost::AddedParam& p : host.params()) {
        if (p.def.param_type == PF_Param_BUTTON && p.choices == "Settings") return index;
        ++index;
    }
    return 0;
}

}  // namespace

int RunSettings(const HostOptions& o, bool dialog) {
    int status = 0;
    auto host = StartHost(o, &status);
    if (!host) return status;
    PF_Err err = host->GlobalSetup();
    if (!err) err = host->ParamsSetup();
    if (!err) {
        if (dialog) {
            err = host->Send(PF_Cmd_DO_DIALOG);
        } else {
            const A_long button = SettingsButton(*host);
            if (button == 0) {
                std::fprintf(stderr, "crispel: the effect has no Settings button\n");
                host->GlobalSetdown();
                return 1;
            }
            err = host->PressButton(button);
        }
    }
    // Setdown runs even after a failed step, but its own error counts only when nothing failed
    // before it.
    const PF_Err setdown = host->GlobalSetdown();
    if (!err) err = setdown;
    if (err) {
        std::fprintf(stderr, "crispel: the effect answered error %d\n", err);
        return 1;
    }
    return 0;
}

}  // namespace crispel
