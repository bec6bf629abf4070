#!/usr/bin/env bash
# Places on the screen are "x y" pairs, split into two arguments on purpose.
# shellcheck disable=SC2086,SC2154
# Shotcut from Debian, on the display dev.sh gives the GUI tests, with the build's MLT module and our
# filter folder, driven by clicks and keys as a user would:
#   - a 320x180 clip appended to the timeline of a 1080p project; the filter menu searched for "Orrin"
#     lists "Orrin Crispel", and its panel (meta.qml, ui.qml) loads without a QML error in the log;
#   - the panel sets Interpolation Nearest, Pixel shape Square, Anchor X 29 %, and Scale keyframes x1
#     at frame 0 and x3 at frame 8; the saved project stores them by name and as keyframes;
#   - opened again, the panel shows the values at frame 8 (setting them again changes nothing);
#   - melt renders the saved project exactly as the filter alone on the clip with those settings.
# Shotcut reads filter panels only from share/shotcut/qml/filters beside its own executable's folder
# (its data folder is the executable's ../share): the test runs a copy of /usr/bin/shotcut in a folder
# of its own whose share/shotcut holds links to the system's files and our folder, so nothing of the
# system is changed. Screenshots are kept in the output folder.
#   shotcut_filter.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(readlink -f "$1")
out=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v shotcut >/dev/null && [ -d /usr/share/shotcut/qml/filters ] || {
    echo "shotcut is not installed (./dev.sh test installs it): skipped"
    exit 0
}
# shellcheck source=gui_lib.sh
. "$here/gui_lib.sh"
begin_editor_test
home=$work/home
project=$work/crisp.mlt
log=$home/.local/share/Meltytech/Shotcut/shotcut-log.txt

# Shotcut with our folder among its filters.
app=$work/shotcut
mkdir -p "$app/bin" "$app/share/shotcut/qml/filters"
cp "$(readlink -f "$(command -v shotcut)")" "$app/bin/shotcut"
for f in /usr/share/shotcut/*; do [ "${f##*/}" = qml ] || ln -s "$f" "$app/share/shotcut/"; done
for f in /usr/share/shotcut/qml/*; do [ "${f##*/}" = filters ] || ln -s "$f" "$app/share/shotcut/qml/"; done
for f in /usr/share/shotcut/qml/filters/*; do ln -s "$f" "$app/share/shotcut/qml/filters/"; done
cp -r "$here/../../Resources/editors/shotcut/orrin_crispel" "$app/share/shotcut/qml/filters/"

shotcut_session() {
    # A 1080p project whatever the first clip's size; the same layout in every session (not the one
    # the last one saved), so that panels can be compared pixel for pixel.
    mkdir -p "$home/.config/Meltytech"
    printf '[player]\nprofile=atsc_1080p_25\n' >"$home/.config/Meltytech/Shotcut.conf"
    start_editor env HOME="$home" MLT_REPOSITORY="$build/lib/mlt-7" MLT_DATA="$build/share/mlt-7" \
        QT_QPA_PLATFORM=xcb "$app/bin/shotcut" --noupgrade "$@"
    wait_for 60 window_named "*- Shotcut" >/dev/null || fail "Shotcut's window did not come"
    win=$(window_named "*- Shotcut")
    xdotool windowmove "$win" 0 0 windowsize "$win" 1600 1150
    sleep 2
}
# The project is saved: Shotcut is stopped, and its autosave of the session goes, so that the next
# start has no recovery to offer.
quit_shotcut() {
    stop_editor
    rm -rf "$home/.local/share/Meltytech/Shotcut/autosave"
}

# The places on Shotcut's default layout in a 1600 x 1150 window at the corner.
timeline_clip="252 1008"
filters_tab="103 858"
timecode="687 824"
scale_value="450 348"
scale_keyframes="558 348"
anchor_x_value="450 458"
interpolation_combo="188 376"
shape_combo="188 431"
# A choice's row in an open list: the list covers its combo box, the first row on it, 29 pixels a row.
choice() { echo "128 $(($2 + 3 + 29 * $1))"; }
panel_box=620x200+0+310 # Preset down to Anchor Y

pick() { # combo-x combo-y row
    click "$1" "$2"
    sleep 0.8
    # shellcheck disable=SC2046
    click $(choice "$3" "$2")
    sleep 0.6
}
seek() { type_into $timecode "$1"; }
panel_shows() { screen_lit "$panel_box" 300; }

# --- Session 1.
note "Shotcut starts with the clip"
shotcut_session "$work/clip.mov"
# The source clip appended to the timeline (the timeline must have the focus for A to go there).
click 600 1000
sleep 0.3
xdotool key a
wait_for 10 screen_lit 240x40+145+965 300 || {
    shot shotcut_no_clip.png
    fail "the clip did not go onto the timeline"
}
note "the clip on the timeline"
click $timeline_clip
sleep 0.5
seek 00:00:00:00
click $filters_tab
sleep 1
click 21 288 # the filters' "+"
sleep 1
click 290 148 # the menu's search field
xdotool type --delay 50 "Orrin"
wait_for 10 screen_lit 250x24+40+195 40 || {
    shot shotcut_filter_list.png
    fail "Shotcut does not list Orrin Crispel"
}
shot shotcut_filter_list.png
click 100 207
wait_for 10 panel_shows || {
    shot shotcut_no_panel.png
    fail "the filter's panel did not open"
}
shot shotcut_panel_defaults.png
note "the panel open: setting it"

# The settings, at frame 0 but for the scale's keyframe at frame 8 (frame 0 keeps its x1). Twice the
# same gives the same project: the second time, on the reopened project, must change nothing.
set_controls() {
    pick $interpolation_combo 0 # Nearest
    pick $shape_combo 1         # Square
    type_into $anchor_x_value 29
    [ "${1:-}" = first ] && {
        click $scale_keyframes # keyframes on: x1 at frame 0
        sleep 0.8
    }
    seek 00:00:00:08
    type_into $scale_value 3
    seek 00:00:00:08 # the focus out of the panel, on the player's time
    sleep 1
}
set_controls first
shot shotcut_panel.png

note "saving"
xdotool key ctrl+s
wait_for 10 window_named "Save*" >/dev/null || fail "no save dialog"
sleep 0.5
xdotool key ctrl+a
xdotool type --delay 20 "$project"
xdotool key Return
wait_for 10 test -s "$project" || fail "the project was not saved"
wait_for 10 window_named "crisp.mlt - Shotcut" >/dev/null || fail "the window does not name the saved project"
cp "$project" "$out/"
quit_shotcut

# meta.qml was read, and no QML error names our files. Shotcut 22.12 logs none, though (an unknown
# type or a JavaScript error in ui.qml leaves no line even with QT_LOGGING_RULES="*=true"): there a
# broken panel shows as one that does not open or does not set the values, which the steps above and
# the checks below catch.
grep -q 'added filter "Orrin Crispel"' "$log" || fail "Shotcut did not load our meta.qml"
if grep -n 'orrin_crispel/[a-z]*\.qml:' "$log" "$out/editor.log"; then
    fail "QML errors in our panel (above)"
fi

filter=$(tr -d '\n' <"$project" | sed 's|</filter>|&\n|g' | grep 'name="mlt_service">orrin_crispel<' || true)
[ -n "$filter" ] || fail "the saved project has no orrin_crispel filter"
want() { # name value
    grep -q "<property name=\"$1\">$2</property>" <<<"$filter" ||
        fail "saved $1 is not '$2': $(grep -o "<property name=\"$1\">[^<]*" <<<"$filter")"
}
want interpolation nearest
want pixel_shape square
want scale "00:00:00.000=1;00:00:00.320=3"
want anchor_x 0.29

# --- Session 2: the project opened again, its clip's filter at frame 8.
note "Shotcut starts with the saved project"
shotcut_session "$project"
click $timeline_clip
sleep 0.5
click $filters_tab
sleep 1
click 90 165 # our filter in the clip's list
wait_for 10 panel_shows || {
    shot shotcut_reopened_no_panel.png
    fail "the reopened project's filter shows no panel"
}
seek 00:00:00:08
sleep 1
shot shotcut_reopened.png
convert "$out/shotcut_reopened.png" -crop "$panel_box" +repage "$out/shotcut_panel_reopened.png"
# The same values set again in this session (the docks' widths can differ by a pixel from one start
# to the next, so the panel is compared within one): a control the project did not restore changes.
set_controls
shot shotcut_set_again.png
convert "$out/shotcut_set_again.png" -crop "$panel_box" +repage "$out/shotcut_panel_set_again.png"
quit_shotcut
differ=$(compare -metric AE -fuzz 10% "$out/shotcut_panel_reopened.png" "$out/shotcut_panel_set_again.png" null: 2>&1 ||
    true)
echo "panel pixels that change when the saved values are set again: $differ"
[[ $differ =~ ^[0-9]+$ ]] && ((differ == 0)) || fail "the reopened panel did not show the saved values ($differ pixels)"

note "rendering"
# --- The saved project rendered by melt against the filter alone on the clip, frames 0 to 12.
render_raw "$work/project.rgba" "$project" out=12
render_raw "$work/alone.rgba" -profile atsc_1080p_25 "$work/clip.mov" out=12 -attach-clip orrin_crispel \
    "scale=0=1;8=3" interpolation=nearest pixel_shape=square anchor_x=0.29
[ "$(stat -c %s "$work/project.rgba")" = $((1920 * 1080 * 4 * 13)) ] || fail "melt did not render 13 frames of the project"
cmp "$work/project.rgba" "$work/alone.rgba" || fail "the saved project renders otherwise than the filter alone"
echo "Shotcut: listed, panel loaded and set, reopened the same, project render equals the reference"
