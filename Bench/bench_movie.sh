#!/usr/bin/env bash
# Movies through crispel against ffmpeg's own scaler, with the same encoder settings.
#   Bench/bench_movie.sh [BUILD_DIR]   (default: build-bench)
# 1. Wall time of 240p -> 1080p (x4.5 nearest) to H.264 (libx264, CRF 16, 4:4:4) with its sound copied:
#    crispel vs ffmpeg -vf scale=iw*4.5:ih*4.5:flags=neighbor. Best of three runs each, taken in turn.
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

# 320 x 240 at 30 fps, H.264 4:2:0 with AAC sound as footage comes: a moving test pattern and a tone.
make_movie() {  # seconds name
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x240:rate=30:duration=$1" \
        -f lavfi -i "sine=frequency=440:duration=$1" \
        -c:v libx264 -crf 18 -pix_fmt yuv420p -c:a aac -shortest "$work/$2"
}
make_movie 4 short.mp4
make_movie 16 long.mp4

# Seconds and peak kilobytes of one command.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    cat "$work/time"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN{print (b == "" || a < b) ? a : b}'; }

frames=$((4 * 30))
echo "x4.5 nearest, 320x240 -> 1440x1080 with sound, $frames frames, libx264 CRF 16 yuv444p, $threads threads"
ours='' theirs=''
for _ in 1 2 3; do  # in turn, so that a change in the machine's load falls on both
    ours=$(min "$(measure "$crispel" render "$work/short.mp4" "$work/ours.mp4" -y --scale 4.5 --interp nearest |
        cut -d' ' -f1)" "$ours")
    theirs=$(min "$(measure ffmpeg -v error -y -i "$work/short.mp4" -vf 'scale=iw*4.5:ih*4.5:flags=neighbor' \
        -c:v libx264 -crf 16 -pix_fmt yuv444p -c:a copy "$work/theirs.mp4" | cut -d' ' -f1)" "$theirs")
done
awk -v o="$ours" -v t="$theirs" -v n="$frames" 'BEGIN{
    printf "  crispel  %6.2f s  %6.1f fps\n  ffmpeg   %6.2f s  %6.1f fps\n  ratio    %6.2f (crispel / ffmpeg; goal <= 1.05)\n",
        o, n / o, t, n / t, o / t }'
# The same frames and sound: the sound copied as it was, every frame there.
for f in ours theirs; do
    ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,nb_frames -of csv=p=0 "$work/$f.mp4" \
        >"$work/$f.streams"
done
cmp -s "$work/ours.streams" "$work/theirs.streams" ||
    { echo "bench_movie: the streams differ:" >&2; cat "$work/ours.streams" "$work/theirs.streams" >&2; exit 1; }

echo "peak memory, x4 nearest to H.264 ($threads threads: $((2 * threads)) frames in flight)"
for m in short long; do
    read -r secs kb < <(measure "$crispel" render "$work/$m.mp4" "$work/mem.mp4" -y --scale 4)
    awk -v m="$m" -v s="$secs" -v k="$kb" 'BEGIN{ printf "  %-5s movie  %6.2f s  %7.1f MB\n", m, s, k / 1024 }'
done
read -r secs kb < <(measure ffmpeg -v error -y -i "$work/long.mp4" -vf 'scale=iw*4:ih*4:flags=neighbor' \
    -c:v libx264 -crf 16 -pix_fmt yuv444p "$work/theirs.mp4")
awk -v s="$secs" -v k="$kb" 'BEGIN{ printf "  (ffmpeg, long movie  %6.2f s  %7.1f MB)\n", s, k / 1024 }'
