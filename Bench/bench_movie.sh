#!/usr/bin/env bash
# Movies through crispel against ffmpeg's own scaler, with the same encoder settings.
#   Bench/bench_movie.sh [BUILD_DIR]   (default: build-bench)
# 1. Wall time at x4 nearest to H.264 (libx264, CRF 16, 4:4:4): crispel vs
#    ffmpeg -vf scale=iw*4:ih*4:flags=neighbor. Best of three runs each.
# 2. crispel's peak memory for a short movie and one four times as long: the frames in flight bound
#    it, not the length.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
crispel="$PWD/$build/bin/crispel"
[ -x "$crispel" ] || { echo "bench_movie: no $crispel (build it first)" >&2; exit 1; }
for tool in ffmpeg /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench_movie: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_movie.XXXXXX")
trap 'rm -rf "$work"' EXIT
threads=$(nproc)

# 320 x 240 at 30 fps, H.264 4:2:0 as footage comes: a moving test pattern.
make_movie() {  # seconds name
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x240:rate=30:duration=$1" \
        -c:v libx264 -crf 18 -pix_fmt yuv420p "$work/$2"
}
make_movie 4 short.mp4
make_movie 16 long.mp4

# Seconds and peak kilobytes of one command.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    cat "$work/time"
}
best_of_3() {
    local best='' t
    for _ in 1 2 3; do
        t=$(measure "$@" | cut -d' ' -f1)
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
    done
    echo "$best"
}

frames=$((4 * 30))
echo "x4 nearest, 320x240 -> 1280x960, $frames frames, libx264 CRF 16 yuv444p, $threads threads"
ours=$(best_of_3 "$crispel" render "$work/short.mp4" "$work/ours.mp4" --scale 4 --interp nearest)
theirs=$(best_of_3 ffmpeg -v error -y -i "$work/short.mp4" -vf 'scale=iw*4:ih*4:flags=neighbor' \
    -c:v libx264 -crf 16 -pix_fmt yuv444p "$work/theirs.mp4")
awk -v o="$ours" -v t="$theirs" -v n="$frames" 'BEGIN{
    printf "  crispel  %6.2f s  %6.1f fps\n  ffmpeg   %6.2f s  %6.1f fps\n  ratio    %6.2f (crispel / ffmpeg; goal <= 1.10)\n",
        o, n / o, t, n / t, o / t }'

echo "peak memory, x4 nearest to H.264 ($threads threads: $((2 * threads)) frames in flight)"
for m in short long; do
    read -r secs kb < <(measure "$crispel" render "$work/$m.mp4" "$work/mem.mp4" --scale 4)
    awk -v m="$m" -v s="$secs" -v k="$kb" 'BEGIN{ printf "  %-5s movie  %6.2f s  %7.1f MB\n", m, s, k / 1024 }'
done
read -r secs kb < <(measure ffmpeg -v error -y -i "$work/long.mp4" -vf 'scale=iw*4:ih*4:flags=neighbor' \
    -c:v libx264 -crf 16 -pix_fmt yuv444p "$work/theirs.mp4")
awk -v s="$secs" -v k="$kb" 'BEGIN{ printf "  (ffmpeg, long movie  %6.2f s  %7.1f MB)\n", s, k / 1024 }'
