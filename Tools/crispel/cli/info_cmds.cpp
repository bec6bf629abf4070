// `crispel about` and `crispel params`: what the effect says of itself, and the parameters it registers.
#include "cli/info_cmds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run/effect_params.h"
#include "run/host.h"
#include "ztAdobeHost.h"

namespace crispel {

// When the host cannot start, StartHost sets the status, which is returned unchanged. A nonzero
// error from the effect's About gives status 1.
int RunAbout(const HostOptions& o) {
    PrivateTraceFolder traces;
    int status = 0;
    auto host = StartHost(o, &status);
    if (!host) return status;
    std::string text;
    PF_Err err = host->About(&text);
    if (err) {
        std::fprintf(stderr, "crispel: the effect answered error %d\n", err);
        return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
}

// A parameter type without its own case prints as "other".
static const char* TypeName(PF_ParamType t) {
    switch (t) {
        case PF_Param_FLOAT_SLIDER:
            return "float slider";
        case PF_Param_FIX_SLIDER:
            return "fixed slider";
        case PF_Param_POPUP:
            return "popup";
        case PF_Param_CHECKBOX:
            return "checkbox";
        case PF_Param_POINT:
            return "point";
        case PF_Param_BUTTON:
            return "button";
        case PF_Param_LAYER:
            return "layer";
        default:
            return "other";
    }
}

// Flags are joined by commas. "-" stands for no flags, so the column is never empty.
static std::string Flags(const PF_ParamDef& d) {
    std::string s;
    auto add = [&s](const char* f) {
        if (!s.empty()) s += ",";
        s += f;
    };
    if (d.flags & PF_ParamFlag_CANNOT_TIME_VARY) add("cannot-time-vary");
    if (d.flags & PF_ParamFlag_SUPERVISE) add("supervise");
    if (d.ui_flags & PF_PUI_DISABLED) add("disabled");
    if (d.ui_flags & PF_PUI_INVISIBLE) add("invisible");
    return s.empty() ? "-" : s;
}

int RunParams(const HostOptions& o) {
    PrivateTraceFolder traces;
    int status = 0;
    auto host = StartHost(o, &status);
    if (!host) return status;
    PF_Err err = host->GlobalSetup();
    // ParamsSetup runs only if GlobalSetup succeeded.
    if (!err) err = host->ParamsSetup();
    // Messages the effect returned are printed even when setup failed, so its own explanation
    // comes before the error.
    for (const auto& m : host->messages()) {
        if (m.kind == zthost::ShownMessage::ReturnMessage) {
            std::printf("message: %s\n\n", m.text.c_str());
        }
    }
    if (err) {
        std::fprintf(stderr, "crispel: the effect answered error %d\n", err);
        return 1;
    }
    // Rows first, then each column as wide as its widest cell, so that they line up.
    std::vector<std::vector<std::string>> rows = {{"index", "disk-id", "type", "name", "default", "range", "flags"}};
    int index = 1;
    for (const auto& p : host->params()) {
        const PF_ParamDef& d = p.def;
        // strnlen stops at the array's end if the name fills it without a terminator.
        std::string name(d.name, strnlen(d.name, sizeof(d.name)));
        std::string dflt = "-", range = "-";
        switch (d.param_type) {
            case PF_Param_FLOAT_SLIDER:
                dflt = FormatValue(d.u.fs_d.dephault);
                range = FormatValue(d.u.fs_d.valid_min) + ".." + FormatValue(d.u.fs_d.valid_max);
                break;
            case PF_Param_FIX_SLIDER:
                // Fixed-point values are 16.16, so dividing by 65536 gives the number: 98304 is
                // 1.5.
                dflt = FormatValue(d.u.fd.dephault / 65536.0);
                range = FormatValue(d.u.fd.valid_min / 65536.0) + ".." + FormatValue(d.u.fd.valid_max / 65536.0);
                break;
            case PF_Param_POPUP:
                dflt = std::to_string(d.u.pd.dephault);
                // Popup choices are numbered from 1, so the range is 1 to the number of choices.
                range = "1.." + std::to_string(d.u.pd.num_choices);
                name += " [" + p.choices + "]";
                break;
            case PF_Param_CHECKBOX:
                dflt = d.u.bd.dephault ? "on" : "off";
                break;
            case PF_Param_POINT:
                dflt = "(" + FormatValue(d.u.td.x_dephault / 65536.0) + "," + FormatValue(d.u.td.y_dephault / 65536.0) +
                       ")";
                break;
            case PF_Param_BUTTON:
                name += " [" + p.choices + "]";
                break;
            default:
                break;
        }
        // The index counts from 1 in the order the effect registered its parameters. The disk-id
        // is the parameter's own id.
        rows.push_back(
            {std::to_string(index++), std::to_string(d.uu.id), TypeName(d.param_type), name, dflt, range, Flags(d)});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows) {
        for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    }
    for (const auto& r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); ++c) {
            line += r[c];
            // Each column except the last is padded to its widest cell plus two spaces. A header
            // "index" of width 5 over a cell "1" gives 5-1+2 = 6 spaces after the 1.
            if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    host->GlobalSetdown();
    return 0;
}

}  // namespace crispel
