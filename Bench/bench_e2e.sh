#!/usr/bin/env bash
# End to end: crispel render against ffmpeg and ImageMagick on the same pixel-art frames, and against
# ffmpeg on full-colour frames (ffmpeg's testsrc2 pattern, as game captures and filmed footage have far
# more than 256 colours), from files to files. Prints wall, CPU and peak memory of each, the ratios of
# one run, the output sizes, and checks that all of them wrote the same pixels.
# Usage: Bench/bench_e2e.sh path/to/crispel
set -euo pipefail

crispel=${1:?usage: bench_e2e.sh path/to/crispel}
for tool in ffmpeg convert mogrify /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench_e2e: $tool is needed" >&2; exit 2; }
done

frames=60
work=$(mktemp -d "${TMPDIR:-/tmp}/bench_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/crispel" "$work/ffmpeg" "$work/magick" "$work/one" "$work/colour_in" \
    "$work/colour_crispel" "$work/colour_ffmpeg"

read -r load1 _ < /proc/loadavg
cores=$(nproc)
echo "load average ${load1} on ${cores} cores"
if awk -v l="$load1" -v c="$cores" 'BEGIN { exit !(l > 0.5 * c) }'; then
    echo "warning: the machine is busy; the timings below are unreliable"
fi

# 320x180 RGBA pixel art: flat regions of a few dozen colours, about 30% of the pixels transparent in
# blocks (with colour under them), different every frame, the same every run.
gen() {
    local i=$1
    convert -seed "$i" -size 320x180 plasma:fractal +dither -colors 32 \
        \( -seed $((i + 1000)) -size 80x45 plasma:fractal -colorspace gray -equalize -threshold 30% \
           -sample '320x180!' \) \
        -alpha off -compose CopyOpacity -composite "PNG32:$work/in/$(printf 'f%04d.png' "$i")"
}
export -f gen
export work
seq 1 "$frames" | xargs -P "$cores" -I{} bash -c 'gen {}'
# 320x180 RGB full colour: a moving test pattern with gradients and noise.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=s=320x180:r=30" -frames:v "$frames" \
    "$work/colour_in/f%04d.png"

# Runs a command under /usr/bin/time; sets wall, cpu (user + system) and mem (peak resident, KB).
measure() {
    local t="$work/time.txt"
    /usr/bin/time -o "$t" -f '%e %U %S %M' "$@" >/dev/null 2>"$work/stderr.txt" || {
        echo "bench_e2e: failed: $*" >&2
        cat "$work/stderr.txt" >&2
        exit 1
    }
    read -r wall user sys mem < "$t"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}
row() { printf '%-44s %7.2f s %7.2f s %8.1f MB\n' "$1" "$wall" "$cpu" "$(awk -v m="$mem" 'BEGIN { print m / 1024 }')"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo
printf '%-44s %9s %9s %11s\n' "$frames frames, 320x180 -> 1280x720" wall CPU "peak mem"
measure "$crispel" render "$work/in" "$work/crispel" --host ppro --shape square --scale 4
row "crispel render --host ppro --scale 4"
c_wall=$wall c_mem=$mem
measure ffmpeg -nostdin -loglevel error -i "$work/in/f%04d.png" -vf 'scale=iw*4:ih*4:flags=neighbor' \
    "$work/ffmpeg/f%04d.png"
row "ffmpeg scale flags=neighbor"
f_wall=$wall f_mem=$mem
MAGICK_THREAD_LIMIT=1 measure mogrify -path "$work/magick" -sample 400% "$work/in"/*.png
row "mogrify -sample 400% (one thread)"

echo
printf '%-44s %9s %9s %11s\n' "$frames full-colour frames, 320x180 -> 1280x720" wall CPU "peak mem"
measure "$crispel" render "$work/colour_in" "$work/colour_crispel" --host ppro --shape square --scale 4
row "crispel render --host ppro --scale 4"
cc_wall=$wall
measure ffmpeg -nostdin -loglevel error -i "$work/colour_in/f%04d.png" -vf 'scale=iw*4:ih*4:flags=neighbor' \
    "$work/colour_ffmpeg/f%04d.png"
row "ffmpeg scale flags=neighbor"
cf_wall=$wall

echo
printf '%-44s %9s\n' "one frame" wall
one="$work/in/f0001.png"
measure "$crispel" render "$one" "$work/one/crispel.png" --host ppro --shape square --scale 4
row "crispel render"
c1_wall=$wall
measure ffmpeg -nostdin -loglevel error -i "$one" -vf 'scale=iw*4:ih*4:flags=neighbor' "$work/one/ffmpeg.png"
row "ffmpeg"
MAGICK_THREAD_LIMIT=1 measure convert "$one" -sample 400% "$work/one/magick.png"
row "convert -sample 400%"
m1_wall=$wall
# TIFF and EXR: what starting on another format than PNG costs.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=s=200x150" -frames:v 1 -pix_fmt rgba64le "$work/one/in16.tif"
"$crispel" render "$work/one/in16.tif" "$work/one/in.exr" --depth 32 >/dev/null 2>&1
measure "$crispel" render "$work/one/in16.tif" "$work/one/out.tif" --scale 4
row "crispel render 16-bit TIFF 200x150 x4"
tif_wall=$wall
measure "$crispel" render "$work/one/in.exr" "$work/one/out.exr" --scale 4
row "crispel render EXR 200x150 x4"
exr_wall=$wall
measure "$crispel" about
row "crispel about"
# /usr/bin/time counts in hundredths: the mean of ten runs, in nanoseconds.
start=$(date +%s%N)
for _ in 1 2 3 4 5 6 7 8 9 10; do "$crispel" about >/dev/null; done
about_ms=$(awk -v s="$start" -v e="$(date +%s%N)" 'BEGIN { printf "%.1f", (e - s) / 10 / 1e6 }')

size() { du -sb "$1" | cut -f1; }
c_size=$(size "$work/crispel") f_size=$(size "$work/ffmpeg") m_size=$(size "$work/magick")
echo
cc_size=$(size "$work/colour_crispel") cf_size=$(size "$work/colour_ffmpeg")
echo "output size: crispel $c_size B, ffmpeg $f_size B, ImageMagick $m_size B"
echo "full colour: crispel $cc_size B, ffmpeg $cf_size B"

# Every output decoded to RGBA, the same bytes from all three.
pixels() { ffmpeg -nostdin -loglevel error -i "$1" -f rawvideo -pix_fmt rgba - | md5sum | cut -d' ' -f1; }
same=yes
ref=$(pixels "$work/ffmpeg/f%04d.png")
[ "$(pixels "$work/crispel/f%04d.png")" = "$ref" ] || same=no
[ "$(pixels "$work/magick/f%04d.png")" = "$ref" ] || same=no
[ "$(pixels "$work/one/crispel.png")" = "$(pixels "$work/one/magick.png")" ] || same=no
[ "$(ls "$work/crispel" | wc -l)" = "$frames" ] || same=no
[ "$(pixels "$work/colour_crispel/f%04d.png")" = "$(pixels "$work/colour_ffmpeg/f%04d.png")" ] || same=no
[ "$(ls "$work/colour_crispel" | wc -l)" = "$frames" ] || same=no

echo
echo "ratios of this run (goal):"
echo "  batch wall crispel / ffmpeg         $(ratio "$c_wall" "$f_wall")  (<= 1.0)"
echo "  batch peak memory crispel / ffmpeg  $(ratio "$c_mem" "$f_mem")  (<= 1.2)"
echo "  batch output size crispel / ffmpeg  $(ratio "$c_size" "$f_size")  (<= 1.0)"
echo "  full-colour wall crispel / ffmpeg   $(ratio "$cc_wall" "$cf_wall")  (<= 1.0)"
echo "  full-colour size crispel / ffmpeg   $(ratio "$cc_size" "$cf_size")  (<= 1.0)"
echo "  one frame wall crispel / convert    $(ratio "$c1_wall" "$m1_wall")  (<= 2.0)"
echo "  one 16-bit TIFF x4 / one EXR x4     ${tif_wall} s / ${exr_wall} s  (<= 0.3 s each)"
echo "  crispel about                       ${about_ms} ms  (<= 50 ms, mean of ten)"
echo "  same pixels from every tool          $same"
[ "$same" = yes ]
