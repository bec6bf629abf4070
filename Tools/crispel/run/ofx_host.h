// `crispel render --host ofx`: the layer rendered by the OpenFX plug-in in the OpenFX host stand-in, handed
// back as the After Effects render hands it (the same layouts, the result's place relative to the layer),
// so that every file, movie and batch feature works through the OpenFX plug-in too.
#pragma once
#include <string>

#include "base/render_options.h"
#include "base/rendered_frame.h"
#include "base/render_plan.h"
#include "ztHostImage.h"

namespace crispel {

// Renders one layer (After Effects layouts: ARGB 8, 16 or float) through the OpenFX plug-in. 0, or the
// exit status with the reason in *error, named after name. The plug-in is loaded on the first call
// (from beside crispel's build, or OFX_PLUGIN_PATH and /usr/OFX/Plugins) and kept for the run.
int RenderLayerOfx(zthost::Image&& layer, const std::string& name, const RenderOptions& o, const RenderPlan& p,
                   RenderedFrame* out, std::string* error);

}  // namespace crispel
