#!/usr/bin/env bash
# Places on the screen are "x y" pairs, split into two arguments on purpose.
# shellcheck disable=SC2086,SC2154
# Kdenlive from Debian, on the display dev.sh gives the GUI tests, with the build's MLT module and the
# effect description (nothing installed system-wide), driven by clicks and keys as a user would:
#   - a 320x180 clip put on the timeline of a 1080p project; the effect list searched for "Orrin" shows
#     "Orrin Crispel" (without the module Kdenlive hides it, its MLT service missing);
#   - added to the clip, its panel shows the named controls; Interpolation set to Nearest, Pixel Shape
#     to Square, Anchor X to 25 %, and a second keyframe at frame 8 with Scale x3;
#   - the saved project stores the choices by name and the keyframes; opened again, the panel shows
#     the same controls and values at frame 8 as before saving;
#   - melt renders the saved project exactly as the filter alone on the clip with those settings, and
#     its first frame is crispel's x6 Nearest render (the clip's own pixels, not Kdenlive's scaling).
# Screenshots are kept in the output folder.
#   kdenlive_effect.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(readlink -f "$1")
out=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v kdenlive >/dev/null || {
    echo "kdenlive is not installed (./dev.sh test installs it): skipped"
    exit 0
}
# shellcheck source=gui_lib.sh
. "$here/gui_lib.sh"
begin_editor_test
home=$work/home
project=$work/crisp.kdenlive

mkdir -p "$home/share/kdenlive/effects" "$home/.config"
cp "$here/../../Resources/editors/kdenlive/orrin_crispel.xml" "$home/share/kdenlive/effects/"
# No offer to switch the project to the clip's 320x180 profile: it stays 1080p.
printf '[misc]\ncheckfirstprojectclip=false\n[project]\ncheckfirstprojectclip=false\n' >"$home/.config/kdenliverc"

# Kdenlive marks a start in progress with a file in the temporary folder, and a start that finds one
# asks whether to reset its settings: a folder of our own, so that another Kdenlive starting on the
# machine cannot stop this one.
mkdir -p "$work/tmp"

kdenlive_session() {
    start_editor env HOME="$home" TMPDIR="$work/tmp" XDG_DATA_DIRS="$home/share:/usr/share" \
        MLT_REPOSITORY="$build/lib/mlt-7" MLT_DATA="$build/share/mlt-7" QT_QPA_PLATFORM=xcb \
        dbus-run-session -- kdenlive "$@"
    # The main window's title names the project and its profile ("Untitled / HD 1080p 25 fps —
    # Kdenlive"; the splash and helpers are "kdenlive", dialogs "... — Kdenlive"); a first start takes a
    # while.
    wait_for 90 window_named "* / *Kdenlive" >/dev/null || {
        shot kdenlive_no_window.png
        fail "Kdenlive's window did not come"
    }
    win=$(window_named "* / *Kdenlive")
    # The size a first start takes on this screen, in both sessions, so that panels compare pixel for
    # pixel.
    xdotool windowmove "$win" 0 0 windowsize "$win" 1333 1000
    sleep 2
}

# The places on Kdenlive's default layout (its window is 1333 x 1000 at the corner).
timeline_clip="230 705"     # the clip on track V1
panel_box=390x270+945+530   # the effect's panel in the effect stack
keyframe_time="1215 661"    # the panel's keyframe position field
keyframe_add="995 662"      # its "add keyframe" button
scale_value="1300 691"      # the numbers of the Scale and Anchor X sliders
anchor_x_value="1300 751"
interpolation_combo="1235 559"
shape_combo="1235 584"
idle_spot="1140 950"        # empty effect stack, below the panel: takes the focus from the fields

panel_shows() { screen_lit "$panel_box" 400; }

# --- Session 1: make the project.
note "Kdenlive starts with the clip in its bin"
kdenlive_session -i "$work/clip.mov"
# The clip in the bin (selected once imported), inserted at the timeline's cursor on V1.
wait_for 20 screen_lit 80x40+20+90 200 || fail "the clip did not appear in the project bin"
click 150 110
sleep 0.5
xdotool key v
wait_for 10 screen_lit 100x20+180+680 300 || {
    shot kdenlive_no_clip.png
    fail "the clip did not go onto the timeline"
}
note "the clip on the timeline"
click $timeline_clip
sleep 0.5
# The effects tab of the left dock, its search field, then our entry.
click 195 470
sleep 1
click 150 76
xdotool type --delay 50 "Orrin"
wait_for 10 screen_lit 350x20+40+107 40 || {
    shot kdenlive_effect_list.png
    fail "Kdenlive does not list Orrin Crispel"
}
shot kdenlive_effect_list.png
xdotool mousemove 100 116 click --repeat 2 --delay 80 1
wait_for 10 panel_shows || {
    shot kdenlive_no_panel.png
    fail "the effect's panel did not open on the clip"
}
shot kdenlive_panel_defaults.png
note "the panel open: setting it"

# Interpolation: Nearest AA is the current choice; two up is Nearest. Pixel Shape: Point, one down is
# Square.
click $interpolation_combo
sleep 0.8
xdotool key Up Up Return
sleep 0.5
click $shape_combo
sleep 0.8
xdotool key Down Return
sleep 0.5
type_into $anchor_x_value 25
# A keyframe at frame 8 with x3 (frame 0 keeps x1).
type_into $keyframe_time 00:00:00:08
click $keyframe_add
sleep 0.8
type_into $scale_value 3
click $idle_spot
sleep 1
shot kdenlive_panel.png
convert "$out/kdenlive_panel.png" -crop "$panel_box" +repage "$out/kdenlive_panel_before.png"

note "saving"
xdotool key ctrl+s
wait_for 10 window_named "Save As*" >/dev/null || fail "no Save As dialog"
sleep 0.5
xdotool type --delay 20 "$project"
xdotool key Return
wait_for 10 test -s "$project" || fail "the project was not saved"
wait_for 10 window_named "crisp*Kdenlive" >/dev/null || fail "the window does not name the saved project"
stop_editor
cp "$project" "$out/"

# The saved project: the filter with named choices and the keyframes (Kdenlive writes times as clock
# values: frame 8 at 25 fps is 0.320 s).
filter=$(sed -n '/<filter /,/<\/filter>/p' "$project" | tr -d '\n' | grep -o '<filter [^>]*>.*' |
    sed 's|</filter>|&\n|g' | grep 'name="mlt_service">orrin_crispel<' || true)
[ -n "$filter" ] || fail "the saved project has no orrin_crispel filter"
want() { # name value: the filter's property has exactly this value
    grep -q "<property name=\"$1\">$2</property>" <<<"$filter" ||
        fail "saved $1 is not '$2': $(grep -o "<property name=\"$1\">[^<]*" <<<"$filter")"
}
want interpolation nearest
want pixel_shape square
want scale "00:00:00.000=1;00:00:00.320=3"
want anchor_x "00:00:00.000=0.25;00:00:00.320=0.25"
want anchor_y "00:00:00.000=0.5;00:00:00.320=0.5"
want kdenlive_id orrin_crispel

# --- Session 2: the project opened again shows the same panel at frame 8.
note "Kdenlive starts with the saved project"
kdenlive_session "$project"
click $timeline_clip
wait_for 10 panel_shows || {
    shot kdenlive_reopened_no_panel.png
    fail "the reopened project's clip shows no effect panel"
}
type_into $keyframe_time 00:00:00:08
click $idle_spot
sleep 1
shot kdenlive_reopened.png
convert "$out/kdenlive_reopened.png" -crop "$panel_box" +repage "$out/kdenlive_panel_after.png"
stop_editor
# The controls above and below the keyframe ruler (whose selected keyframe may differ) show the same
# pixels: one changed value (a digit, a choice's name) would differ by dozens.
differ=0
for part in 390x70+0+0 390x125+0+145; do
    d=$(compare -metric AE -fuzz 10% "$out/kdenlive_panel_before.png[$part]" "$out/kdenlive_panel_after.png[$part]" \
        null: 2>&1 || true)
    [[ $d =~ ^[0-9]+$ ]] || fail "cannot compare the panels: $d"
    differ=$((differ + d))
done
echo "panel pixels that differ after reopening: $differ"
((differ == 0)) || fail "the reopened panel differs from the one saved ($differ pixels)"

note "rendering"
# --- The saved project rendered by melt against the filter alone on the clip, frames 0 to 12.
render_raw "$work/project.rgba" "$project" out=12
render_raw "$work/alone.rgba" -profile atsc_1080p_25 "$work/clip.mov" out=12 -attach-clip orrin_crispel \
    "scale=0=1;8=3" interpolation=nearest pixel_shape=square anchor_x=0.25
frame=$((1920 * 1080 * 4))
[ "$(stat -c %s "$work/project.rgba")" = $((frame * 13)) ] || fail "melt did not render 13 frames of the project"
cmp "$work/project.rgba" "$work/alone.rgba" || fail "the saved project renders otherwise than the filter alone"
# Frame 0 (x1: the clip fills the frame, 6 times) is crispel's render of the clip's first frame.
"$build/bin/crispel" render -q --scale 6 --interp nearest --shape square --frames 1-1 "$work/clip.mov" \
    "$work/crispel%04d.png"
head -c $frame "$work/project.rgba" | convert -size 1920x1080 -depth 8 rgba:- "$out/kdenlive_render_f0.png"
differ=$(compare -metric AE "$work/crispel0001.png" "$out/kdenlive_render_f0.png" null: 2>&1 || true)
[ "$differ" = 0 ] || fail "the project's frame 0 differs from crispel's x6 Nearest in $differ pixels"
echo "Kdenlive: listed, panel set and reopened the same, project render equals the reference"
