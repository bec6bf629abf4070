#!/usr/bin/env bash
# Developer commands for Orrin Crispel.
#   ./dev.sh run                 build, then render the embedded sample through the effect
#   ./dev.sh test                build (Release and sanitizers) and run every test
#   ./dev.sh bench               build and run the benchmarks
#   ./dev.sh fuzz NAME [SECONDS] run one fuzz target (strings, json, reply, ...)
# Each command installs what it needs from Debian's packages first (as root, skipping what is there).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)

PKGS_BUILD=(build-essential cmake ninja-build pkg-config)
PKGS_LIBS=(rapidjson-dev libicu-dev libplist-dev libhwy-dev libopenimageio-dev libcli11-dev
           ocl-icd-opencl-dev opencl-headers pocl-opencl-icd libcurl4-openssl-dev)
PKGS_TEST=(libgtest-dev libgmock-dev clang libclang-rt-14-dev)
PKGS_BENCH=(libbenchmark-dev libopencv-dev)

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
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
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
    say "fuzzing $name for ${seconds}s"
    "$bin" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
}

build_fuzz() {
    say "building the fuzz targets in build-fuzz"
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DZT_BUILD_TESTS=OFF -DZT_BUILD_FUZZ=ON -DZT_SANITIZE=address,undefined >/dev/null
    cmake --build "$ROOT/build-fuzz" -j "$JOBS" --target fuzzers
}

cmd_test() {
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}" "${PKGS_TEST[@]}"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

    build build -DCMAKE_BUILD_TYPE=Release
    say "tests, Release build"
    ctest --test-dir build --output-on-failure -j "$JOBS"

    build build-asan -DCMAKE_BUILD_TYPE=Release -DZT_SANITIZE=address,undefined
    say "tests, AddressSanitizer and UndefinedBehaviorSanitizer build"
    ctest --test-dir build-asan --output-on-failure -j "$JOBS"

    build build-tsan -DCMAKE_BUILD_TYPE=Release -DZT_SANITIZE=thread
    say "tests, ThreadSanitizer build"
    TSAN_OPTIONS="suppressions=$ROOT/Tests/tsan.supp ${TSAN_OPTIONS:-}" \
        ctest --test-dir build-tsan --output-on-failure -j "$JOBS"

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

cmd_bench() {
    ensure_packages "${PKGS_BUILD[@]}" "${PKGS_LIBS[@]}" "${PKGS_BENCH[@]}" libgtest-dev libgmock-dev
    build build-bench -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF -DZT_BUILD_BENCH=ON
    local b
    for b in build-bench/bin/bench_*; do
        [ -x "$b" ] || continue
        say "${b##*/}"
        "$b"
    done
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

case ${1:-} in
    run) cmd_run ;;
    test) cmd_test ;;
    bench) cmd_bench ;;
    fuzz) shift; cmd_fuzz "$@" ;;
    *)
        sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
