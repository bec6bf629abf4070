#!/usr/bin/env bash
# Kdenlive from Debian, on the display dev.sh gives the GUI tests: with the build's MLT module and the
# effect description (nothing installed system-wide), the effect list searched for "Orrin" shows
# "Orrin Crispel"; without the module Kdenlive hides it (its MLT service is missing), so an empty list
# is the failure this catches. Screenshots are kept in the output folder.
#   kdenlive_listed.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
command -v kdenlive >/dev/null || { echo "kdenlive is not installed (./dev.sh test installs it): skipped"; exit 0; }
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY (dev.sh runs the GUI tests under Xvfb)" >&2; exit 1; }
mkdir -p "$out"
home=$(mktemp -d)
pid=""
# Kdenlive runs in a session of its own (with its bus): the whole group goes at the end.
stop() {
    [ -n "$pid" ] && { kill -- "-$pid" 2>/dev/null || true; sleep 1; kill -9 -- "-$pid" 2>/dev/null || true; }
    rm -rf "$home"
}
trap stop EXIT
mkdir -p "$home/share/kdenlive/effects"
cp "$(dirname "$0")/../../Resources/editors/kdenlive/orrin_crispel.xml" "$home/share/kdenlive/effects/"

# Its own temporary folder: Kdenlive marks a start in progress there, and another one starting on the
# machine would otherwise make this one ask whether to reset its settings.
HOME=$home TMPDIR=$home XDG_DATA_DIRS=$home/share:/usr/share MLT_REPOSITORY=$build/lib/mlt-7 MLT_DATA=$build/share/mlt-7 \
    QT_QPA_PLATFORM=xcb setsid dbus-run-session -- kdenlive >"$out/kdenlive.log" 2>&1 &
pid=$!
# The main window, once its project is made (a first start takes a while).
win=""
for _ in $(seq 150); do
    # The main window's title ends in "Kdenlive" (the splash and helper windows are "kdenlive").
    for w in $(xdotool search --classname kdenlive 2>/dev/null || true); do
        case $(xdotool getwindowname "$w" 2>/dev/null) in *" Kdenlive") win=$w ;; esac
    done
    [ -n "$win" ] && break
    sleep 1
done
[ -n "$win" ] || { echo "Kdenlive's window did not come" >&2; exit 1; }
# The size Kdenlive takes by itself on this screen: a size it may or may not have overridden by the
# time it restores its own would move the docks' tabs.
xdotool windowmove "$win" 0 0 windowsize "$win" 1333 1000
sleep 8
# The effects tab of the left dock, then its search field.
xdotool mousemove 195 466 click 1
sleep 2
xdotool mousemove 150 76 click 1
xdotool type --delay 60 "Orrin"
sleep 2
import -window root "$out/kdenlive_effect_list.png"
# The list under the search field (x 0-400, y 90-130): its first row holds the category and our entry.
# Text is light on a dark background: count bright pixels in the rows below the category.
bright=$(convert "$out/kdenlive_effect_list.png" -crop 350x20+40+107 -colorspace Gray -threshold 60% \
    -format "%[fx:mean*w*h]" info:)
echo "bright pixels where 'Orrin Crispel' is listed: $bright"
awk -v b="$bright" 'BEGIN { exit !(b > 40) }' || { echo "Kdenlive does not list Orrin Crispel" >&2; exit 1; }
