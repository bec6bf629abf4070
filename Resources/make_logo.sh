#!/usr/bin/env bash
# Draws orrin_logo.png, the logo of the about page: a row of pixels that grow from left to right
# (what the effect does to a picture) beside the product name. Needs ImageMagick and DejaVu Sans.
set -euo pipefail
cd "$(dirname "$0")"
accent='rgb(24,131,215)'
dark='rgb(0,85,152)'
draw=()
x=6
for s in 4 8 14 22 32; do
    y=$(( 40 - s / 2 ))
    draw+=(-fill "$accent" -draw "rectangle $x,$y $((x + s - 1)),$((y + s - 1))")
    x=$(( x + s + 4 ))
done
# A darker inner square marks each enlarged pixel's centre sample.
draw+=(-fill "$dark" -draw "rectangle 82,37 89,44")
convert -size 240x80 xc:none "${draw[@]}" \
    -font DejaVu-Sans-Bold -pointsize 38 -fill 'rgb(48,48,48)' -annotate +128+54 'Orrin' \
    -strip -define png:exclude-chunks=date,time orrin_logo.png
