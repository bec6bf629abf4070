// `crispel about` and `crispel params`.
#pragma once
#include "run/host.h"

namespace crispel {

// Prints the effect's about text.
int RunAbout(const HostOptions& o);
// Prints the parameters the effect registers, one aligned row each.
int RunParams(const HostOptions& o);

}  // namespace crispel
