// The run's jobs: what each frame reads and writes, checked before anything renders, and how many at once.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/render_options.h"
#include "base/render_plan.h"
#include "images/pixels.h"

namespace crispel {

struct Job {
    std::string input;   // a file, or the sample's name
    std::string output;  // the file to write
    FileInfo info;       // the input's size and depth
};

// The images INPUT names (a file, several, a folder or a pattern) and the file each is written to,
// every one checked; the sample's one job when sample is set.
std::vector<Job> BuildJobs(const RenderOptions& o, bool sample, bool input_folder);

// The readable images of a folder, in natural order; the other files (notes, movies) are counted and
// said once. None is bad input.
std::vector<std::string> FolderImages(const std::string& folder, bool quiet);

// The depth a job's file is written at: the asked or the file's own, as deep as the format holds.
int OutputDepth(const RenderOptions& o, const Job& j, int file_depth);

// Memory: every frame within the limit, and no more frames at once than fit in it (a movie has
// more frames than its one job).
size_t FramesAtOnce(const std::vector<Job>& jobs, const RenderOptions& o, const RenderPlan& p, bool movie);

// A format shallower than the render gets its deepest depth: said once, before the frames.
void WarnShallowFormats(const std::vector<Job>& jobs, const RenderOptions& o);

}  // namespace crispel
