// What `crispel render` is asked to do, as the command line gives it: the one request every room reads.
#pragma once
#include <string>
#include <vector>

namespace crispel {

struct RenderOptions {
    bool bare = false;   // `crispel render` with nothing after it: renders the embedded sample
    std::string input;   // a file, a folder or a pattern of frames
    std::string output;  // a file, or a folder for many frames
    std::string host = "ae";
    // Numbers are kept as given, so that a refusal quotes them.
    std::string scale = "1";
    std::string interp = "nearest";
    std::string edge_blur = "1";
    std::string shape;       // empty: the host's default (Point in After Effects, Square in Premiere Pro)
    int depth = 0;           // 0: the file's own
    std::string anchor;      // "X,Y" or "centre"; empty: the layer's corner
    std::string downsample;  // "N/D"; empty: full resolution
    std::string threads;     // empty: all cores
    std::string max_memory;  // bytes, or with K, M, G or T; empty: half the physical memory
    bool gpu = false;
    std::string effect;  // effect bundle; empty: the one built beside crispel
    // Movies only.
    std::string codec;             // empty: libx264
    std::string crf;               // empty: the codec's default (16 for libx264)
    std::string fps;               // frames from images into a movie
    std::string pix_fmt;           // empty: the encoder's format nearest the render's (4:4:4 for H.264)
    std::string extent = "layer";  // layer: the enlarged layer; result: the host's whole result
    // A size to reach instead of a scale: one of them, as given.
    std::string width, height, size;
    std::string fit = "contain";  // with --size: contain (pad) or cover (crop)
    bool scale_given = false;
    std::string trace;                // where the effect's trace goes; empty: nowhere
    std::vector<std::string> inputs;  // every INPUT when several are given (a shell glob); input is the first
    std::string frames;               // --frames A-B[:STEP]; empty: all
    std::string format;               // with OUTPUT -: png, tiff, exr... or nut, matroska, yuv4mpegpipe
    // INPUT -, a movie stream: the bytes read to tell it from an image, which the reader takes first.
    bool stdin_movie = false;
    std::string stdin_prefix;
    bool quiet = false;         // errors only
    bool verbose = false;       // the encoders' own lines too
    bool no_overwrite = false;  // an existing output is refused
};

// The largest --anchor coordinate, in pixels either way.
constexpr double kMaxAnchor = 100000;

}  // namespace crispel
