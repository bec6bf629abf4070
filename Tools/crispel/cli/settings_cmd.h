// `crispel settings`: the effect's Settings button pressed as a host presses it.
#pragma once

#include "run/host.h"

namespace crispel {

// Opens the effect's settings the way a host does: presses its Settings button (or, with dialog,
// sends the dialog command), which starts the companion application beside the effect and waits
// until its window is closed.
int RunSettings(const HostOptions& o, bool dialog);

}  // namespace crispel
