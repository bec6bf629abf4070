#pragma once
#include <set>
#include <string>
#include <vector>

namespace crispel {

struct RenderOptions {
    std::string input;   // a file, a folder or a pattern of frames; empty: the embedded sample
    std::string output;  // a file, or a folder for many frames
    std::string host = "ae";
    double scale = 1.0;
    std::string interp = "nearest";
    double edge_blur = 1.0;
    std::string shape;  // empty: the host's default (Point in After Effects, Square in Premiere Pro)
    int depth = 0;      // 0: the file's own
    std::string anchor;      // "X,Y"; empty: the layer's centre
    std::string downsample;  // "N/D"; empty: full resolution
    int threads = 0;         // 0: all cores
    bool gpu = false;
    std::string effect;  // effect bundle; empty: the one built beside crispel
};

// Explains the depths and the 16-bit mapping in --help.
extern const char* const kRenderHelpFooter;

int RunRender(const RenderOptions& o);

// The frames a pattern names: '#' runs and %0Nd stand for digits, '*' and '?' as in the shell.
// Sorted; empty when nothing matches. False when input is not a pattern.
bool ExpandPattern(const std::string& input, std::vector<std::string>* files);

// The crispel_trace-*.json files in the temporary folder (TMPDIR, TMP, TEMP, TEMPDIR, else /tmp), and
// the one of them that is not in an earlier listing.
std::set<std::string> TraceFiles();
std::string NewTraceFile(const std::set<std::string>& before);

}  // namespace crispel
