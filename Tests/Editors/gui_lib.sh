# shellcheck shell=bash
# Shared by the editors' window tests (sourced): starting an editor in a session of its own, waiting
# for what the screen shows instead of sleeping a fixed time, screenshots, and the melt renders that
# the saved projects are checked with. The sourcing script sets build (the build folder) and out (where
# logs and screenshots go).
# shellcheck disable=SC2154

# note TEXT: a step, with the seconds since the start, for the log of a slow or failed run.
note() { echo "[${SECONDS}s] $*"; }

fail() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

# wait_for SECONDS COMMAND...: run COMMAND every half second until it succeeds; false on timeout.
wait_for() {
    local limit=$1
    shift
    local i
    for ((i = 0; i < limit * 2; ++i)); do
        "$@" && return 0
        sleep 0.5
    done
    return 1
}

# begin_editor_test: the display checked, the output folder made (out becomes absolute, its log
# emptied), and a scratch folder, work, that goes with the editor when the script exits, holding the
# clip both editors are given: 10 s of 320x180, long enough on a timeline to click.
begin_editor_test() {
    [ -n "${DISPLAY:-}" ] || fail "no DISPLAY (dev.sh runs the GUI tests under Xvfb)"
    mkdir -p "$out"
    out=$(readlink -f "$out")
    : >"$out/editor.log"
    work=$(mktemp -d)
    trap 'stop_editor; rm -rf "$work"' EXIT
    ffmpeg -v error -f lavfi -i "testsrc2=s=320x180:r=25:d=10,format=rgba" -c:v png -y "$work/clip.mov"
}

# click X Y; type_into X Y TEXT: a field's text replaced and confirmed, as a user does it.
click() { xdotool mousemove "$1" "$2" click 1; }
type_into() {
    click "$1" "$2"
    sleep 0.4
    xdotool key ctrl+a
    xdotool type --delay 30 "$3"
    xdotool key Return
    sleep 0.6
}

# The editor runs in a session of its own (setsid, with its own D-Bus where it wants one): the group
# is stopped by its id, never by name, so that other editors on the machine are left alone.
editor_pid=""
start_editor() {
    setsid "$@" >>"$out/editor.log" 2>&1 &
    editor_pid=$!
}
stop_editor() {
    [ -n "$editor_pid" ] || return 0
    kill -- "-$editor_pid" 2>/dev/null || true
    local i
    for i in 1 2 3 4 5 6; do
        kill -0 -- "-$editor_pid" 2>/dev/null || break
        sleep 0.5
    done
    kill -9 -- "-$editor_pid" 2>/dev/null || true
    wait "$editor_pid" 2>/dev/null || true
    editor_pid=""
}

# window_named PATTERN: the id of a visible window whose title matches the shell PATTERN.
window_named() {
    local w
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
        # shellcheck disable=SC2053
        [[ $(xdotool getwindowname "$w" 2>/dev/null) == $1 ]] && {
            echo "$w"
            return 0
        }
    done
    return 1
}

shot() { import -window root "$out/$1"; }

# lit FILE WxH+X+Y: how many pixels of that box are bright (the editors' text is light on dark).
lit() {
    convert "$1" -crop "$2" +repage -colorspace Gray -threshold 60% -format "%[fx:round(mean*w*h)]" info:
}

# screen_lit WxH+X+Y MIN: the screen shows at least MIN bright pixels in that box now.
screen_lit() {
    import -window root "$out/.probe.png"
    (($(lit "$out/.probe.png" "$1") >= $2))
}

# The native filter on the clip alone in melt, the reference a saved project's render must equal.
#   render_raw OUT.rgba MELT-ARGS...: frames as raw RGBA.
render_raw() {
    local file=$1
    shift
    local _
    for _ in 1 2 3; do
        # melt's main loop can miss its consumer's start on a busy machine (an empty file): run again.
        MLT_REPOSITORY=$build/lib/mlt-7 MLT_DATA=$build/share/mlt-7 timeout -k 5 120 melt -quiet "$@" \
            -consumer "avformat:$file" f=rawvideo vcodec=rawvideo pix_fmt=rgba real_time=0 || true
        [ -s "$file" ] && return 0
    done
    fail "melt rendered nothing: melt $*"
}
