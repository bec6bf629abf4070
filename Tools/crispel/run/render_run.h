// `crispel render`: the run from its options to its summary.
#pragma once
#include "base/render_options.h"

namespace crispel {

// Renders what the options name; the exit status: 0 done, 1 a fault, 2 bad input.
int RunRender(const RenderOptions& o);

}  // namespace crispel
