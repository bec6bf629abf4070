// The effect loaded into a host of the command's kind, and the private folder its trace lands in.
#include "run/host.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ztAdobeHost.h"

namespace crispel {

namespace {

// Groups of digits joined by dots, like 25.0.1: 1 to max_groups of them, each of 1 to max_digits digits.
bool SplitDotted(const std::string& text, size_t max_groups, size_t max_digits, std::vector<std::string>* groups) {
    groups->clear();
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string g = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const bool digits = std::all_of(g.begin(), g.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (g.empty() || g.size() > max_digits || !digits || groups->size() == max_groups) return false;
        groups->push_back(g);
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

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
    std::vector<std::string> groups;
    if (!SplitDotted(o.host_version, 4, std::string::npos, &groups)) {
        *error = "--host-version must read like 25.0, not '" + o.host_version + "'";
        return false;
    }
    if (o.api_version.empty()) {
        const zthost::ApiVersion v = zthost::DefaultApiVersion(*appl_id);
        *major = v.major;
        *minor = v.minor;
        return true;
    }
    if (!SplitDotted(o.api_version, 2, 4, &groups) || groups.size() != 2) {
        *error = "--api-version must read like 13.28, not '" + o.api_version + "'";
        return false;
    }
    const int ma = std::stoi(groups[0]), mi = std::stoi(groups[1]);
    if (ma > 32767 || mi > 32767) {
        *error = "--api-version is out of range";
        return false;
    }
    *major = static_cast<A_short>(ma);
    *minor = static_cast<A_short>(mi);
    return true;
}

// The effect writes a trace at every set-up, into the temporary folder, under the current second's name:
// each command keeps it in a private folder instead, removed at exit, so that runs in one second never
// collide and nothing is left behind; a render asked for its trace takes it from there.
PrivateTraceFolder::PrivateTraceFolder() {
    // An unusable TMPDIR leaves the traces where the effect puts them: it then runs without one.
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string tmpl = (tmp / "crispel-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
    setenv("TMPDIR", path_.c_str(), 1);
}

PrivateTraceFolder::~PrivateTraceFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string PrivateTraceFolder::TraceFile() const {
    std::error_code ec;
    if (path_.empty()) return std::string();
    for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (f.rfind("crispel_trace-", 0) == 0 && it->path().extension() == ".json") return it->path().string();
    }
    return std::string();
}

std::unique_ptr<zthost::Host> StartHost(const HostOptions& o, int* status,
                                        const std::function<void(const zthost::Host&)>& created) {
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
    if (created) created(*host);
    if (host->Load(o.effect) != PF_Err_NONE || host->Register() != PF_Err_NONE) {
        std::fprintf(stderr, "crispel: cannot load the effect\n");
        *status = 1;
        return nullptr;
    }
    return host;
}

}  // namespace crispel
