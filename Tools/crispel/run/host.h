// The commands that load the effect: their host options, the host started, the trace kept aside.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "AESDK/AESDK.h"

namespace zthost {
class Host;
}

namespace crispel {

// Host options common to the commands that load the effect.
struct HostOptions {
    std::string host = "ae";  // ae, ppro or other
    std::string host_version = "25.0";
    std::string api_version;  // M.m; empty: what the chosen host speaks by default
    std::string effect;       // effect bundle; empty: the one built beside this command
};

// Fills appl_id and the API version; returns false with a message on bad input.
bool ParseHostOptions(const HostOptions& o, A_long* appl_id, A_short* major, A_short* minor, std::string* error);

// The effect loaded and registered in a host of the options' kind; null (with a message on standard
// error and the exit status in *status) when that fails. created, when given, sees the host before the
// effect loads (a run notes there what an interruption must remove).
std::unique_ptr<zthost::Host> StartHost(const HostOptions& o, int* status,
                                        const std::function<void(const zthost::Host&)>& created = nullptr);

// TMPDIR pointed at a folder of this run's own, made in the temporary folder and removed with
// everything in it when this goes; the effect's trace lands there. Make it before any other thread.
class PrivateTraceFolder {
public:
    PrivateTraceFolder();
    ~PrivateTraceFolder();
    PrivateTraceFolder(const PrivateTraceFolder&) = delete;
    PrivateTraceFolder& operator=(const PrivateTraceFolder&) = delete;
    const std::string& path() const { return path_; }  // empty: TMPDIR unusable, left as it was
    // The trace the effect wrote there, once it has set down; empty when there is none.
    std::string TraceFile() const;

private:
    std::string path_;
};

}  // namespace crispel
