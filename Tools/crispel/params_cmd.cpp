/*
 * Implements the about and params commands. ParseHostOptions turns the host, host-version and
 * API-version options into the host's application id and API version numbers. StartHost builds a
 * zthost::Host from them and loads and registers the effect. RunAbout and RunParams each start a
 * host, then print either the effect's about text or a table of its parameters. Both hold a
 * PrivateTraceFolder for the whole run, so TMPDIR names a fresh folder before the host starts;
 * exit statuses are 2 for bad options, 1 for host or effect failures and 0 on success.
 */
#include "params_cmd.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "ztHost.h"

namespace crispel {

bool ParseHostOptions(const HostOptions& o, A_long* appl_id, A_short* major, A_short* minor, std::string* error) {
    if (o.host == "ae") {
        *appl_id = PF_APPL_ID_AFTER_EFFECTS;
    } else if (o.host == "ppro") {
        *appl_id = PF_APPL_ID_PREMIERE;
    } else if (o.host == "other") {
        *appl_id = ZT_FOURCC('X', 'X', 'X', 'X');
    } else {
        *error = "unknown host '" + o.host + "' (use ae, ppro or other)";
        return false;
    }
    // Accepts one to four dot-separated numbers: "25" and "25.0.1" pass, "25." and "v25" fail.
    static const std::regex version_re("^[0-9]+(\\.[0-9]+){0,3}$");
    if (!std::regex_match(o.host_version, version_re)) {
        *error = "--host-version must read like 25.0, not '" + o.host_version + "'";
        return false;
    }
    // The API versions the effect was made for: 13.28 in After Effects, 13.5 in Premiere Pro.
    std::string api = o.api_version;
    // Only Premiere Pro gets 13.5; "other" falls back to the After Effects default.
    if (api.empty()) api = (*appl_id == PF_APPL_ID_PREMIERE) ? "13.5" : "13.28";
    std::smatch m;
    static const std::regex api_re("^([0-9]{1,4})\\.([0-9]{1,4})$");
    if (!std::regex_match(api, m, api_re)) {
        *error = "--api-version must read like 13.28, not '" + api + "'";
        return false;
    }
    // Each group has at most four digits, so stoi cannot overflow; "13.28" gives ma 13 and mi 28.
    const int ma = std::stoi(m[1]), mi = std::stoi(m[2]);
    if (ma > 32767 || mi > 32767) {
        *error = "--api-version is out of range";
        return false;
    }
    *major = static_cast<A_short>(ma);
    *minor = static_cast<A_short>(mi);
    return true;
}

namespace {
// about and params describe the effect; they have no trace worth keeping. Their set-up would still take
// the trace file name of the current second from a render that follows at once, so their traces go to a
// private folder that is removed at exit.
class PrivateTraceFolder {
public:
    PrivateTraceFolder() {
        // An unusable TMPDIR leaves the traces where the effect puts them: it then runs without one.
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec) return;
        std::string tmpl = (tmp / "crispel-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates the directory. On failure path_ stays
        // empty, so the destructor removes nothing and the environment is left untouched.
        if (!mkdtemp(tmpl.data())) return;
        path_ = tmpl;
        // All four names are cleared so that only TMPDIR names a temporary folder, and it points
        // at the new one. The environment is not restored afterwards.
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
        setenv("TMPDIR", path_.c_str(), 1);
    }
    ~PrivateTraceFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }

private:
    std::string path_;
};
}  // namespace

std::unique_ptr<zthost::Host> StartHost(const HostOptions& o, int* status) {
    zthost::HostConfig config;
    std::string error;
    if (!ParseHostOptions(o, &config.appl_id, &config.api_major, &config.api_minor, &error)) {
        std::fprintf(stderr, "crispel: %s\n", error.c_str());
        *status = 2;
        return nullptr;
    }
    config.app_version = o.host_version;
    std::unique_ptr<zthost::Host> host;
    try {
        host = std::make_unique<zthost::Host>(config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crispel: %s\n", e.what());
        *status = 1;
        return nullptr;
    }
    // Short-circuit evaluation means Register runs only after Load succeeded.
    if (host->Load(o.effect) != PF_Err_NONE || host->Register() != PF_Err_NONE) {
        std::fprintf(stderr, "crispel: cannot load the effect\n");
        *status = 1;
        return nullptr;
    }
    return host;
}

int RunAbout(const HostOptions& o) {
    // Declared before the host, so the host is destroyed first and the folder is removed after it.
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

// Names the types the table fills defaults for; every other type prints as "other".
static const char* TypeName(PF_ParamType t) {
    switch (t) {
        case PF_Param_FLOAT_SLIDER: return "float slider";
        case PF_Param_FIX_SLIDER: return "fixed slider";
        case PF_Param_POPUP: return "popup";
        case PF_Param_CHECKBOX: return "checkbox";
        case PF_Param_POINT: return "point";
        case PF_Param_BUTTON: return "button";
        case PF_Param_LAYER: return "layer";
        default: return "other";
    }
}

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
    // Joins the set flags with commas, such as "supervise,invisible". Returns "-" when none are
    // set, so the column is never blank.
    return s.empty() ? "-" : s;
}

static std::string Format(double v) {
    char buf[64];
    // %g keeps six significant digits, so 1/3 prints as 0.333333 and 2.0 as 2.
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

int RunParams(const HostOptions& o) {
    PrivateTraceFolder traces;
    int status = 0;
    auto host = StartHost(o, &status);
    if (!host) return status;
    PF_Err err = host->GlobalSetup();
    // ParamsSetup runs only if GlobalSetup succeeded. Messages are printed before the error check,
    // so any return message the effect left is shown even when setup failed.
    if (!err) err = host->ParamsSetup();
    for (const auto& m : host->messages()) {
        if (m.kind == zthost::ShownMessage::ReturnMessage) {
            std::printf("message: %s\n\n", m.text.c_str());
        }
    }
    if (err) {
        std::fprintf(stderr, "crispel: the effect answered error %d\n", err);
        return 1;
    }
    std::printf("%-5s %-7s %-13s %-20s %-10s %-14s %s\n", "index", "disk-id", "type", "name", "default", "range",
                "flags");
    int index = 1;
    for (const auto& p : host->params()) {
        const PF_ParamDef& d = p.def;
        // The name array need not be NUL-terminated; strnlen stops at the array's size.
        std::string name(d.name, strnlen(d.name, sizeof(d.name)));
        std::string dflt = "-", range = "-";
        switch (d.param_type) {
            case PF_Param_FLOAT_SLIDER:
                dflt = Format(d.u.fs_d.dephault);
                range = Format(d.u.fs_d.valid_min) + ".." + Format(d.u.fs_d.valid_max);
                break;
            case PF_Param_FIX_SLIDER:
                // Fixed-slider values are 16.16 fixed point, so a stored 98304 prints as 1.5.
                dflt = Format(d.u.fd.dephault / 65536.0);
                range = Format(d.u.fd.valid_min / 65536.0) + ".." + Format(d.u.fd.valid_max / 65536.0);
                break;
            case PF_Param_POPUP:
                dflt = std::to_string(d.u.pd.dephault);
                // Popup choices count from 1, so three choices show the range "1..3".
                range = "1.." + std::to_string(d.u.pd.num_choices);
                name += " [" + p.choices + "]";
                break;
            case PF_Param_CHECKBOX:
                dflt = d.u.bd.dephault ? "on" : "off";
                break;
            case PF_Param_POINT:
                dflt = "(" + Format(d.u.td.x_dephault / 65536.0) + "," + Format(d.u.td.y_dephault / 65536.0) + ")";
                break;
            case PF_Param_BUTTON:
                name += " [" + p.choices + "]";
                break;
            default:
                break;
        }
        // index is the 1-based position in params(), printed next to the effect's own disk id.
        std::printf("%-5d %-7d %-13s %-20s %-10s %-14s %s\n", index++, d.uu.id, TypeName(d.param_type),
                    name.c_str(), dflt.c_str(), range.c_str(), Flags(d).c_str());
    }
    // Reached only when both setups succeeded.
    host->GlobalSetdown();
    return 0;
}

}  // namespace crispel
