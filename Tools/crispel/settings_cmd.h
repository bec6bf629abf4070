#pragma once

#include "params_cmd.h"

namespace crispel {

// Opens the effect's settings the way a host does: presses its Settings button (or, with dialog,
// sends the dialog command), which starts the companion application beside the effect and waits
// until its window is closed.
int RunSettings(const HostOptions& o, bool dialog);

}  // namespace crispel
