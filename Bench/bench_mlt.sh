#!/usr/bin/env bash
# The native MLT filter inside melt against MLT's own enlargement: a 480x270 clip in a 1080p profile,
# x4 (the clip fills the frame) with Nearest AA, against melt with the crop filter and rescale=nearest
# (MLT's own scaler making the same 1920x1080 frames), both written as raw RGBA to /dev/null. Time per
# frame of each run, and the ratio (the goal is at most 1.0).
#   Bench/bench_mlt.sh [BUILD_DIR]   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
repo="$PWD/$build/lib/mlt-7"
[ -f "$repo/libmltcrispel.so" ] || { echo "bench_mlt: no $repo/libmltcrispel.so (build it first)" >&2; exit 1; }
command -v melt >/dev/null && command -v ffmpeg >/dev/null || { echo "bench_mlt: melt and ffmpeg are needed" >&2; exit 1; }
export MLT_REPOSITORY=$repo MLT_DATA="$PWD/$build/share/mlt-7"

frames=500
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r load1 _ </proc/loadavg
echo "load average ${load1} on $(nproc) cores; 480x270 clip, 1920x1080 RGBA out, ${frames} frames per run, best of 3"
# A lossless clip, decoded alike by both runs.
ffmpeg -v error -f lavfi -i "testsrc2=s=480x270:r=25:d=$((frames / 25 + 1)),format=rgba" -c:v png -y "$work/clip.mov"

# Milliseconds per frame of the best of three melt runs: the consumer's rescale, then the clip's filter
# and its properties.
ms_per_frame() {
    local rescale=$1 best="" start end t i
    shift
    for i in 1 2 3; do
        start=$(date +%s%N)
        melt -quiet -profile atsc_1080p_25 "$work/clip.mov" out=$((frames - 1)) "$@" \
            -consumer avformat:/dev/null f=rawvideo vcodec=rawvideo pix_fmt=rgba real_time=0 rescale="$rescale" ||
            { echo "bench_mlt: melt failed with $*" >&2; exit 1; }
        end=$(date +%s%N)
        t=$(awk -v s="$start" -v e="$end" -v n="$frames" 'BEGIN { printf "%.3f", (e - s) / 1e6 / n }')
        [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }' && best=$t
    done
    echo "$best"
}

mlt=$(ms_per_frame nearest -attach-clip crop)
ours=$(ms_per_frame bilinear -attach-clip orrin_crispel)
printf '%-58s %10s\n' "" "ms/frame"
printf '%-58s %10s\n' "melt, crop + rescale=nearest (MLT's own x4)" "$mlt"
printf '%-58s %10s\n' "melt, orrin_crispel at its defaults (x4 Nearest AA)" "$ours"
awk -v a="$ours" -v b="$mlt" 'BEGIN { printf "ratio orrin_crispel / MLT: %.2f (goal <= 1.0)\n", a / b }'
