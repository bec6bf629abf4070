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
    std::string host = "ae";          // ae, ppro or other
    std::string host_version = "25.0";
    std::string api_version;          // M.m; empty: what the chosen host speaks by default
    std::string effect;               // effect bundle; empty: the one built beside this command
};

// Fills appl_id and the API version; returns false with a message on bad input.
bool ParseHostOptions(const HostOptions& o, A_long* appl_id, A_short* major, A_short* minor, std::string* error);

// The effect loaded and registered in a host of the options' kind; null (with a message on standard
// error and the exit status in *status) when that fails. created, when given, sees the host before the
// effect loads (a run notes there what an interruption must remove).
std::unique_ptr<zthost::Host> StartHost(const HostOptions& o, int* status,
                                        const std::function<void(const zthost::Host&)>& created = nullptr);

int RunAbout(const HostOptions& o);
int RunParams(const HostOptions& o);

}  // namespace crispel
