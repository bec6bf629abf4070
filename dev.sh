#!/usr/bin/env bash
# Developer commands for Orrin Crispel.
#   ./dev.sh run                 build, then render the embedded sample through the effect
#   ./dev.sh test                build (Release and sanitizers) and run every test
#   ./dev.sh bench               build and run the benchmarks
#   ./dev.sh fuzz NAME [SECONDS] run one fuzz target (strings, json, reply, ...)
#   ./dev.sh fresh [run|test]    run one of the above on a freshly made Debian 12 root (as root)
#   ./dev.sh package [check]     build the Debian package; check: install and remove it on a fresh root
#   ./dev.sh format [FILE...]    clang-format the files named, else the lines changed since HEAD
# Each command installs what it needs from Debian's packages first (as root, skipping what is there).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)

PKGS_BUILD=(build-essential cmake ninja-build pkg-config)
PKGS_LIBS=(rapidjson-dev libicu-dev libplist-dev libhwy-dev libopenimageio-dev libpng-dev libcli11-dev
           ocl-icd-opencl-dev opencl-headers libwxgtk3.2-dev libwxgtk-webview3.2-dev libcurl4-openssl-dev
           libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libtiff-dev libopenexr-dev libdeflate-dev
           libwebp-dev)
# PoCL runs the OpenCL kernels on the CPU: only the GPU tests need a device.
PKGS_TEST=(libgtest-dev libgmock-dev clang libclang-rt-14-dev pocl-opencl-icd)
# The GUI tests: a virtual display, pointer and keys, screenshots, one known font.
PKGS_TEST+=(xvfb xdotool imagemagick fonts-dejavu-core unzip)
# ffmpeg and ImageMagick are the end-to-end baselines; time measures their peak memory and ours.
PKGS_BENCH=(libbenchmark-dev libopencv-dev ffmpeg imagemagick time)
# The frei0r module's API, and the hosts its tests run it in: ffmpeg, melt, gst-launch-1.0 with
# rawvideoparse (plugins-base) and the frei0r wrapper (plugins-bad).
PKGS_LIBS+=(frei0r-plugins-dev)
PKGS_TEST+=(ffmpeg melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad)
# The native MLT filter's API, and the editors its GUI tests drive (Kdenlive needs a session bus).
PKGS_LIBS+=(libmlt-dev libmlt++-dev)
PKGS_TEST+=(kdenlive shotcut dbus-daemon)

say() { printf '\n== %s\n' "$*"; }

ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        if [ "$(id -u)" -ne 0 ]; then
            echo "dev.sh: missing packages (${missing[*]}); run as root or install them" >&2
            exit 1
        fi
        say "installing ${missing[*]}"
        # Another apt run (an unattended upgrade on a new machine) may hold the lock: wait for it.
        local wait=(-o DPkg::Lock::Timeout=600)
        apt-get "${wait[@]}" update -q
        DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -q "${missing[@]}"
    fi
}

# build DIR [cmake options...]: configure and build everything in DIR.
build() {
    local dir=$1
    shift
    say "building in $dir"
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
    cmake --build "$ROOT/$dir" -j "$JOBS"
}

cmd_run() {
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}"
    build build -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF
    say "the effect, as After Effects sees it"
    build/bin/crispel about
    echo
    build/bin/crispel params
    say "the embedded sample, enlarged 8 times with Nearest AA"
    build/bin/crispel render
}

run_fuzz_target() {
    local name=$1 seconds=$2 bin="$ROOT/build-fuzz/bin/fuzz_$1"
    local corpus="$ROOT/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    local seeds=()
    [ -d "$ROOT/Tests/Fuzz/corpus/$name" ] && seeds=("$ROOT/Tests/Fuzz/corpus/$name")
    # libFuzzer's default 4 KB cap never reaches deep nesting or long replies. The string target walks
    # each text from its start for every check, so its inputs stay at 64 KB.
    local max_len=1048576
    [ "$name" = strings ] && max_len=65536
    say "fuzzing $name for ${seconds}s"
    "$bin" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
}

build_fuzz() {
    say "building the fuzz targets in build-fuzz"
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DZT_BUILD_TESTS=OFF -DZT_BUILD_FUZZ=ON -DZT_SANITIZE=address,undefined >/dev/null
    cmake --build "$ROOT/build-fuzz" -j "$JOBS" --target fuzzers
}

# start_xvfb: a virtual display for the GUI tests on a free number (Xvfb picks it), stopped when
# dev.sh exits.
start_xvfb() {
    local numfile
    numfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$numfile" 2>/dev/null &
    XVFB_PID=$!
    trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
    local i
    for i in $(seq 100); do
        [ -s "$numfile" ] && break
        sleep 0.1
    done
    if [ ! -s "$numfile" ]; then
        echo "dev.sh: Xvfb did not start" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n 1 "$numfile")"
    rm -f "$numfile"
    say "Xvfb on $DISPLAY for the GUI tests"
}

# run_suite DIR: every test of the build in DIR. The window tests drive a real X server with real
# keys and wait for real windows; on a loaded machine one may miss its moment, so each gets a second
# run, and only a failure on both counts.
# A build without tests (what `run` configures) must never pass for a test run: no test is an error.
run_suite() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$JOBS" -LE gui
    ctest --test-dir "$1" --output-on-failure --no-tests=error -L gui --repeat until-pass:2
}

cmd_test() {
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}" "${PKGS_TEST[@]}"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    start_xvfb

    # The options are cached: `run` turns the tests off in the same folder, so each build says it.
    build build -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=ON
    say "tests, Release build"
    run_suite build

    build build-asan -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=ON -DZT_SANITIZE=address,undefined
    say "tests, AddressSanitizer and UndefinedBehaviorSanitizer build"
    run_suite build-asan

    build build-tsan -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=ON -DZT_SANITIZE=thread
    say "tests, ThreadSanitizer build"
    # The window tests run inside GTK and WebKit, whose own threads synchronise through GLib's futex
    # locks that ThreadSanitizer cannot see: there it reports the toolkit, not us. They run above.
    # The recorder's Ctrl-C handler writes the trace out from inside the signal, as it is meant to;
    # its test checks exactly that, so calls unsafe in a signal are not reported.
    TSAN_OPTIONS="suppressions=$ROOT/Tests/tsan.supp report_signal_unsafe=0 ${TSAN_OPTIONS:-}" \
        ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$JOBS" -LE gui

    build_fuzz
    local f name
    for f in build-fuzz/bin/fuzz_*; do
        [ -x "$f" ] || continue
        name=${f##*/fuzz_}
        case $name in
            strings) run_fuzz_target "$name" 60 ;;
            *) run_fuzz_target "$name" 30 ;;
        esac
    done
    say "all tests passed"
}

# Waits (at most 90 s) for the load of what ran before, a build or a bench, to die down: the load
# average lags the work by about a minute, and the benches measure a shared machine.
settle() {
    local i load
    for ((i = 0; i < 18; i++)); do
        read -r load _ </proc/loadavg
        awk -v l="$load" 'BEGIN { exit !(l < 0.5) }' && return 0
        sleep 5
    done
}

cmd_bench() {
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}" "${PKGS_BENCH[@]}" libgtest-dev libgmock-dev
    build build-bench -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF -DZT_BUILD_BENCH=ON
    local b
    for b in build-bench/bin/bench_*; do
        [ -x "$b" ] || continue
        settle
        say "${b##*/}"
        "$b"
    done
    settle
    say "bench_e2e"
    Bench/bench_e2e.sh build-bench/bin/crispel
    settle
    say "bench_movie" && Bench/bench_movie.sh build-bench
    settle
    say "bench_frei0r" && Bench/bench_frei0r.sh build-bench
    settle
    say "bench_mlt" && Bench/bench_mlt.sh build-bench
}

cmd_fuzz() {
    local name=${1:?usage: ./dev.sh fuzz NAME [SECONDS]} seconds=${2:-600}
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}" "${PKGS_TEST[@]}"
    build_fuzz
    if [ ! -x "build-fuzz/bin/fuzz_$name" ]; then
        echo "dev.sh: no fuzz target '$name' (have: $(ls build-fuzz/bin | sed -n 's/^fuzz_//p' | tr '\n' ' '))" >&2
        exit 2
    fi
    run_fuzz_target "$name" "$seconds"
}

# The machine's own apt sources, as mmdebstrap mirror arguments: one file each, so that the fresh
# root fetches from wherever this machine does and the repository names no host.
apt_source_files() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && grep -qE '^[[:space:]]*(deb[[:space:]]|Types:.*\bdeb\b)' "$f" && echo "$f"
    done
}

FRESH_ROOT=""
FRESH_MOUNTS=()

# Stop every process whose root is the fresh root (the check itself, and anything it left running).
fresh_kill() {
    local sig=$1 p r
    for p in /proc/[0-9]*; do
        r=$(readlink "$p/root" 2>/dev/null) || continue
        [ "$r" = "$FRESH_ROOT" ] && kill "-$sig" "${p#/proc/}" 2>/dev/null
    done
    return 0
}

# Undo a fresh check: unmount in reverse order, and delete the root only when nothing is mounted
# in it any more, so that a bound /dev or /proc can never be emptied by the removal.
fresh_cleanup() {
    local i
    [ -n "$FRESH_ROOT" ] || return 0
    fresh_kill TERM
    sleep 1
    fresh_kill KILL
    for ((i = ${#FRESH_MOUNTS[@]} - 1; i >= 0; i--)); do
        umount -R "${FRESH_MOUNTS[$i]}" 2>/dev/null || umount -R -l "${FRESH_MOUNTS[$i]}" 2>/dev/null || true
    done
    FRESH_MOUNTS=()
    if findmnt -rn -o TARGET | awk -v r="$FRESH_ROOT" '$0 == r || index($0, r "/") == 1 { f = 1 } END { exit !f }'; then
        echo "dev.sh: $FRESH_ROOT still has mounts; left in place" >&2
    else
        rm -rf --one-file-system "$FRESH_ROOT"
    fi
    FRESH_ROOT=""
}

fresh_bind() {
    local src=$1 dst="$FRESH_ROOT$1"
    mkdir -p "$dst"
    mount --rbind "$src" "$dst"
    mount --make-rslave "$dst"
    FRESH_MOUNTS+=("$dst")
}

cmd_fresh() {
    local what=${1:-run} deb=""
    case $what in
        run | test) ;;
        # deb FILE: the package's own check (Tests/Editors/deb_check.sh) instead of a dev.sh command.
        deb) deb=$(readlink -f "${2:?usage: ./dev.sh fresh deb FILE.deb}") ;;
        *) echo "dev.sh: fresh takes run or test, not '$what'" >&2; exit 2 ;;
    esac
    if [ "$(id -u)" -ne 0 ]; then
        echo "dev.sh: fresh makes a chroot and must run as root" >&2
        exit 1
    fi
    ensure_packages mmdebstrap git
    local cache=${XDG_CACHE_HOME:-$HOME/.cache}/orrin-crispel
    local sources
    mapfile -t sources < <(apt_source_files)
    if ((${#sources[@]} == 0)); then
        echo "dev.sh: this machine has no apt sources to build a Debian root from" >&2
        exit 1
    fi
    # The cached root is rebuilt whenever the machine's sources change.
    local key tarball
    key=$(cat "${sources[@]}" | sha256sum | cut -c1-16)
    tarball=$cache/debian12-apt-$key.tar
    mkdir -p "$cache"
    if [ ! -s "$tarball" ]; then
        say "making a minimal Debian 12 root into $tarball"
        rm -rf "$cache"/debian12-apt-*
        mmdebstrap --variant=apt --format=tar --quiet bookworm "$tarball.part" "${sources[@]}"
        mv "$tarball.part" "$tarball"
    fi

    trap fresh_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    FRESH_ROOT=$(mktemp -d "${TMPDIR:-/var/tmp}/crispel-fresh.XXXXXX")
    say "unpacking a fresh root into $FRESH_ROOT"
    tar -xf "$tarball" -C "$FRESH_ROOT"
    mkdir -p "$FRESH_ROOT/src"
    git -C "$ROOT" archive HEAD | tar -x -C "$FRESH_ROOT/src"
    local inside="./dev.sh $what"
    if [ -n "$deb" ]; then
        cp "$deb" "$FRESH_ROOT/src/"
        inside="Tests/Editors/deb_check.sh /src/${deb##*/}"
    fi
    # The root on itself first, so that inside the chroot "/" is a mount point as on a real machine.
    mount --bind "$FRESH_ROOT" "$FRESH_ROOT"
    mount --make-private "$FRESH_ROOT"
    FRESH_MOUNTS+=("$FRESH_ROOT")
    fresh_bind /proc
    fresh_bind /sys
    fresh_bind /dev
    cp -L /etc/resolv.conf "$FRESH_ROOT/etc/resolv.conf"

    say "$inside on the fresh root"
    local status=0
    # Its own session, and a wait that traps can interrupt: Ctrl-C or TERM then cleans up at once.
    setsid chroot "$FRESH_ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" /bin/bash -c "cd /src && $inside" &
    wait $! || status=$?
    fresh_cleanup
    trap - EXIT INT TERM
    if ((status == 0)); then
        say "$inside passed on a fresh Debian 12 root"
    else
        echo "dev.sh: $inside failed on a fresh Debian 12 root (status $status)" >&2
    fi
    return "$status"
}

# The Debian package (CPack, cmake/Packaging.cmake) from a Release build without tests; with "check",
# installed, used and removed with apt on a fresh Debian 12 root.
cmd_package() {
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}" dpkg-dev
    build build-package -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF
    (cd build-package && cpack -G DEB)
    local deb
    deb=$(ls -t build-package/orrin-crispel_*.deb | head -n 1)
    say "package: $deb"
    case ${1:-} in
        "") ;;
        check) cmd_fresh deb "$deb" ;;
        *) echo "dev.sh: package takes check or nothing, not '$1'" >&2; exit 2 ;;
    esac
}

cmd_format() {
    ensure_packages clang-format
    if (($#)); then
        clang-format -i --style=file "$@"
    else
        # Only the lines changed since the last commit: untouched code keeps its history.
        git clang-format --force --style=file --extensions c,cc,cpp,h,hpp HEAD -- . ':!Externals'
    fi
}

case ${1:-} in
    run) cmd_run ;;
    test) cmd_test ;;
    bench) cmd_bench ;;
    fuzz) shift; cmd_fuzz "$@" ;;
    fresh) shift; cmd_fresh "$@" ;;
    package) shift; cmd_package "$@" ;;
    format) shift; cmd_format "$@" ;;
    *)
        sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
