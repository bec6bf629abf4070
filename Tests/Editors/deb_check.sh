#!/usr/bin/env bash
# The Debian package on a fresh Debian 12 root (./dev.sh package check runs this there, as root):
# apt installs it with its dependencies; melt, ffmpeg and crispel find and use what it installed, the
# editors' descriptions are where Kdenlive and Shotcut read them; apt-get remove leaves nothing of ours.
#   deb_check.sh FILE.deb
set -euo pipefail
deb=$(readlink -f "${1:?usage: deb_check.sh FILE.deb}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "deb_check: $*" >&2; exit 1; }
say() { printf '\n== %s\n' "$*"; }

export DEBIAN_FRONTEND=noninteractive
say "apt-get install $deb (and the hosts that use it: melt, ffmpeg)"
apt-get update -q
apt-get install -y -q --no-install-recommends "$deb" melt ffmpeg
dpkg -L orrin-crispel | sort >files.txt

say "melt lists the native filter and renders with it"
melt -query filter=orrin_crispel | grep -q "identifier: anchor_x" || fail "melt does not list orrin_crispel"
ffmpeg -v error -f lavfi -i "testsrc2=s=320x180:r=25:d=0.12,format=rgba" -c:v png -y clip.mov
melt -quiet -profile atsc_1080p_25 clip.mov out=0 -attach-clip orrin_crispel \
    -consumer avformat:native.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba real_time=0
[ "$(stat -c %s native.rgba)" = $((1920 * 1080 * 4)) ] || fail "melt's render with orrin_crispel is not one 1080p frame"

say "ffmpeg and melt find the frei0r module"
ffmpeg -v error -i clip.mov -vf "format=rgba,frei0r=orrin_crispel:0.333333|1" -frames:v 1 -f rawvideo -y f0r.rgba
[ "$(stat -c %s f0r.rgba)" = $((320 * 180 * 4)) ] || fail "ffmpeg's frei0r render is not one frame"
melt -query filter=frei0r.orrin_crispel | grep -q "identifier: frei0r.orrin_crispel" || fail "melt does not list frei0r.orrin_crispel"

say "crispel, its manual page and completion"
crispel --version
crispel render -q --scale 6 --interp nearest-aa clip.mov crispel.mov
[ -s crispel.mov ] || fail "crispel rendered nothing"
[ -s /usr/share/man/man1/crispel.1 ] || [ -s /usr/share/man/man1/crispel.1.gz ] || fail "no manual page"
[ -s /usr/share/bash-completion/completions/crispel ] || fail "no completion"

say "the editors' descriptions"
[ -s /usr/share/kdenlive/effects/orrin_crispel.xml ] || fail "no Kdenlive description"
[ -s /usr/share/shotcut/qml/filters/orrin_crispel/meta.qml ] || fail "no Shotcut meta.qml"
[ -s /usr/share/shotcut/qml/filters/orrin_crispel/ui.qml ] || fail "no Shotcut ui.qml"

say "apt-get remove orrin-crispel"
apt-get remove -y -q orrin-crispel
left=()
while read -r f; do
    # Folders shared with other packages stay; anything of ours must be gone.
    [ -d "$f" ] && continue
    [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <files.txt
for d in /usr/lib/orrin-crispel /usr/share/mlt-7/crispel /usr/share/shotcut/qml/filters/orrin_crispel; do
    [ -e "$d" ] && left+=("$d")
done
((${#left[@]} == 0)) || fail "left after removal: ${left[*]}"
melt -query filters | grep -q orrin_crispel && fail "melt still lists orrin_crispel"
say "the package installs, works and goes away cleanly"
