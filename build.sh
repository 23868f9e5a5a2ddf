#!/usr/bin/env bash
# Builds and runs the library on a Debian machine, installing what is missing.
#
#   ./build.sh demo [file.fits]   build the examples and run them on a sample file
#   ./build.sh test               every test, in a normal and a sanitizer build
#   ./build.sh bench [--instructions]
#                                 the library beside raw CFITSIO: wall clock,
#                                 or instructions counted by callgrind
set -euo pipefail

root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake g++ make pkg-config libcfitsio-dev libgtest-dev python3-astropy fitsverify libbenchmark-dev valgrind)

# Installs with apt-get whatever of the packages is not installed yet.
ensure_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_tests() {
    configure_and_build "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_TESTS=ON \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFITS_PUBLIC_BENCH=ON -DFITS_PUBLIC_EXAMPLES=ON
    echo "== tests"
    ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"

    configure_and_build "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_TESTS=ON \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFITS_PUBLIC_SANITIZE=ON -DFITS_PUBLIC_BENCH=ON -DFITS_PUBLIC_EXAMPLES=ON
    echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"
}

run_demo() {
    local file=()
    if [ $# -gt 0 ]; then
        # A relative name is the caller's: this script has moved to the root.
        case $1 in
            /*) file=("$1") ;;
            *) file=("${OLDPWD:-$root}/$1") ;;
        esac
    fi
    configure_and_build "$root/build/demo" -DCMAKE_BUILD_TYPE=Release -DFITS_PUBLIC_EXAMPLES=ON
    "$root/examples/demo.sh" "$root/build/demo/examples" "$root/build/demo/sample" "${file[@]}"
}

# The benchmarks, built in Release: the wall-clock table, or with
# --instructions the instructions counted by callgrind.
run_bench() {
    configure_and_build "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DFITS_PUBLIC_BENCH=ON
    python3 "$root/bench/run_bench.py" "$root/build/bench/bench/fits_bench" "$@"
}

case "${1:-}" in
    demo) shift; ensure_packages; run_demo "$@" ;;
    test) ensure_packages; run_tests ;;
    bench) shift; ensure_packages; run_bench "$@" ;;
    *)
        echo "usage: $0 demo [file.fits] | test | bench [--instructions]" >&2
        exit 2
        ;;
esac
