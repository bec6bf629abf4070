#!/usr/bin/env bash
# The frei0r module inside ffmpeg against ffmpeg's own zoom: 1920x1080 RGBA frames enlarged 4 times
# about the centre and cut to the frame, to the null muxer. Frames per second of one run each, the
# ratios, and the whole run's time per frame, a bound on the filter's own (ffmpeg calls a frei0r filter
# one frame at a time, on one thread; 16.7 ms is a frame at 60 fps).
#   Bench/bench_frei0r.sh [BUILD_DIR]   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
module_dir="$PWD/$build/lib/frei0r-1"
[ -f "$module_dir/orrin_crispel.so" ] || { echo "bench_frei0r: no $module_dir/orrin_crispel.so (build it first)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "bench_frei0r: ffmpeg is needed" >&2; exit 1; }
filters=$(ffmpeg -hide_banner -filters 2>/dev/null)
grep -q ' frei0r ' <<<"$filters" || { echo "bench_frei0r: this ffmpeg has no frei0r filter" >&2; exit 1; }

frames=600
zoom_frames=120  # ffmpeg's zoom scales the whole frame up first: far slower, fewer frames suffice
read -r load1 _ </proc/loadavg
cores=$(nproc)
echo "load average ${load1} on ${cores} cores; 1920x1080 RGBA, ${frames} frames per run (ffmpeg's zoom: ${zoom_frames}), one run each"
if awk -v l="$load1" -v c="$cores" 'BEGIN { exit !(l > 0.5 * c) }'; then
    echo "warning: the machine is busy; the figures below are unreliable"
fi

# One frame of test pattern, repeated from memory, so that making the input costs next to nothing.
source=(-f lavfi -i "testsrc2=size=1920x1080:rate=60:duration=1,format=rgba,loop=loop=-1:size=1:start=0")

# Frames per second of one ffmpeg run with the filter graph $1 (over $2 frames, default $frames).
fps() {
    local start end n=${2:-$frames}
    start=$(date +%s%N)
    FREI0R_PATH="$module_dir" ffmpeg -nostdin -v error "${source[@]}" -vf "$1" -frames:v "$n" -f null - ||
        { echo "bench_frei0r: ffmpeg failed with -vf $1" >&2; exit 1; }
    end=$(date +%s%N)
    awk -v n="$n" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / ((e - s) / 1e9) }'
}
ms() { awk -v f="$1" 'BEGIN { printf "%.2f", 1000 / f }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# scale 0.333333 is x4; interpolation 0 nearest, 1 Nearest AA (edge blur 1 pixel); anchor at the centre.
base=$(fps "null")
ff=$(fps "scale=iw*4:ih*4:flags=neighbor,crop=iw/4:ih/4" "$zoom_frames")
near=$(fps "frei0r=orrin_crispel:0.333333|0")
aa=$(fps "frei0r=orrin_crispel:0.333333|1|0.125")

printf '%-58s %8s\n' "" "fps"
printf '%-58s %8s\n' "input alone (-vf null)" "$base"
printf '%-58s %8s\n' "ffmpeg: scale=iw*4:ih*4:flags=neighbor,crop=iw/4:ih/4" "$ff"
printf '%-58s %8s  %sx ffmpeg (goal 1.5), at most %s ms/frame\n' "frei0r=orrin_crispel, nearest" "$near" \
    "$(ratio "$near" "$ff")" "$(ms "$near")"
printf '%-58s %8s  %sx ffmpeg (goal 1.0), at most %s ms/frame\n' "frei0r=orrin_crispel, Nearest AA" "$aa" \
    "$(ratio "$aa" "$ff")" "$(ms "$aa")"
