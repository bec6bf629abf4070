#!/usr/bin/env bash
# Builds docs/upscale_240p_to_1080p.png, the README's picture: one frame of a generated 320 x 240 test
# pattern enlarged 4.5 times to 1440 x 1080 by ffmpeg's neighbor, by ffmpeg's bilinear and by crispel's
# Nearest AA, the same detail of each side by side.
#   scripts/readme_comparison.sh [BUILD_DIR]   (default: build; needs the ffmpeg command)
set -euo pipefail
cd "$(dirname "$0")/.."
crispel="$PWD/${1:-build}/bin/crispel"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -x "$crispel" ] || { echo "readme_comparison: no $crispel (build it first)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "readme_comparison: the ffmpeg command is needed" >&2; exit 1; }
[ -f "$font" ] || { echo "readme_comparison: $font is needed (fonts-dejavu-core)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/readme_comparison.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A 240p movie as a capture of pixel art would come: above, a checkerboard of single pixels; below, a
# one-pixel diagonal over 3-pixel checks. 4:4:4 and lossless, so that only the scalers differ.
ffmpeg -v error -f lavfi -i "color=size=320x240:rate=30:duration=1,format=rgb24,geq=\
r='if(lt(Y,120),230*mod(X+Y,2),if(lt(abs(X-1.3*Y-5),0.8),255,30))':\
g='if(lt(Y,120),40+150*mod(X+Y,2),if(lt(abs(X-1.3*Y-5),0.8),255,90*mod(floor(X/3)+floor(Y/3),2)))':\
b='if(lt(Y,120),255*(1-mod(X+Y,2)),if(lt(abs(X-1.3*Y-5),0.8),80,160))'" \
    -c:v libx264 -qp 0 -pix_fmt yuv444p "$work/in_240p.mp4"

# The same frame three ways: ffmpeg's two, then the README's own command (its frames as PNGs here).
for flags in neighbor bilinear; do
    ffmpeg -v error -i "$work/in_240p.mp4" -frames:v 1 -vf "scale=iw*4.5:ih*4.5:flags=$flags,format=rgb24" \
        "$work/$flags.png"
done
"$crispel" render "$work/in_240p.mp4" "$work/aa.####.png" --scale 4.5 --interp nearest-aa >/dev/null

# The same detail of each (source pixels 133 to 166 across the two patterns' border), shown twice as
# large so that a pixel's width can be counted, labelled, side by side.
label() {  # in out text
    ffmpeg -v error -i "$1" -vf "crop=150:112:600:480,scale=iw*2:ih*2:flags=neighbor,format=rgb24,\
pad=300:250:0:26:white,drawtext=fontfile=$font:text='$3':x=6:y=6:fontsize=15:fontcolor=black" "$2"
}
label "$work/neighbor.png" "$work/l1.png" "ffmpeg neighbor"
label "$work/bilinear.png" "$work/l2.png" "ffmpeg bilinear"
label "$work/aa.0001.png" "$work/l3.png" "crispel Nearest AA"
mkdir -p docs
ffmpeg -v error -y -i "$work/l1.png" -i "$work/l2.png" -i "$work/l3.png" \
    -filter_complex "[0][1][2]hstack=inputs=3,format=rgb24" docs/upscale_240p_to_1080p.png
echo "docs/upscale_240p_to_1080p.png"
