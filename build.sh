#!/usr/bin/env bash
# Builds and runs the library on a Debian machine, installing what is missing.
#
#   ./build.sh demo [file.fits]   build the examples and run them on a sample file
#   ./build.sh test               every test, in a normal and a sanitizer build,
#                                 and the threads test under ThreadSanitizer
#   ./build.sh bench [--instructions]
#                                 the library beside raw CFITSIO: wall clock,
#                                 or instructions counted by callgrind
#   ./build.sh fuzz [seconds]     the fuzz target over the read paths (60 s)
#   ./build.sh memcheck           every test program under valgrind's memcheck
#   ./build.sh coverage           the tests, then the library's line, branch
#                                 and function coverage
set -euo pipefail

root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# What each command needs from Debian.  The demo needs a compiler, CMake,
# CFITSIO's headers and fitsverify; the tests add GoogleTest, astropy (the
# independent reader), Google Benchmark, valgrind, gcovr, and clang with its
# sanitizer runtimes and llvm-symbolizer for the fuzz stage, which names the
# frames of sanitizer reports.
demo_packages=(cmake g++ make pkg-config libcfitsio-dev fitsverify)
test_packages=("${demo_packages[@]}" libgtest-dev python3-astropy libbenchmark-dev valgrind gcovr
    clang libclang-rt-14-dev llvm)
bench_packages=("${demo_packages[@]}" libbenchmark-dev python3-astropy valgrind)
fuzz_packages=("${demo_packages[@]}" libgtest-dev python3-astropy clang libclang-rt-14-dev llvm)

# Installs with apt-get whatever of the packages named is not installed yet.
ensure_packages() {
    local missing=()
    for p in "$@"; do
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
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"

    run_tsan
    run_fuzz 60
    run_memcheck
    run_coverage
}

# The threads test under ThreadSanitizer, in build/tsan: only the library,
# the test's support and the test itself are built there, which keeps the
# stage short.  The first report fails it.
run_tsan() {
    local dir="$root/build/tsan"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_TESTS=ON -DFITS_PUBLIC_TSAN=ON \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build "$dir" -j "$jobs" --target threads_test
    echo "== the threads test under ThreadSanitizer"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/threads_test"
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
# --instructions the instructions counted by callgrind.  In wall clock,
# then, how N threads on their own tables scale, beside CFITSIO alone.
run_bench() {
    configure_and_build "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DFITS_PUBLIC_BENCH=ON
    python3 "$root/bench/run_bench.py" "$root/build/bench/bench/fits_bench" "$@"
    case " $* " in
        *" --instructions "*) ;;
        *)
            echo "== threads on their own tables"
            "$root/build/bench/bench/thread_scaling"
            ;;
    esac
}

# ---- Fuzzing, memcheck and coverage ----------------------------------------

# The fuzz target, built with clang in build/fuzz, runs for $1 seconds (60)
# from the seed corpus and the kept regressions, in a process per core (at
# most eight); every input it finds a fault with is then replayed alone and
# judged.  Fails when a fault lies in the library's own code; faults inside
# CFITSIO are listed, and one input of each kind is kept in
# tests/fuzz/regressions.
run_fuzz() {
    local seconds=${1:-60}
    local dir="$root/build/fuzz"
    CC=clang CXX=clang++ configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_SANITIZE=ON \
        -DFITS_PUBLIC_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    local bin="$dir/tests/fuzz" work="$dir/run"
    # The walks' scratch files stay inside the build tree, where a process
    # the fuzzer stopped cannot leave them behind.
    rm -rf "$work/seeds" "$work/artifacts" "$work/tmp"
    mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts" "$work/tmp"
    "$bin/make_fits_seeds" "$work/seeds"
    cp "$work/seeds"/*.fits "$work/corpus"/
    cp "$root"/tests/fuzz/regressions/*.fits "$work/corpus"/ 2>/dev/null || true
    local forks=$jobs
    [ "$forks" -gt 8 ] && forks=8
    echo "== fuzzing the read paths for $seconds s in $forks processes"
    # An allocation too large for any machine fails as it would without the
    # sanitizer; CFITSIO asks for such sizes when a header says so.
    local asan=detect_leaks=1:handle_abort=1:allocator_may_return_null=1
    TMPDIR="$work/tmp" ASAN_OPTIONS=$asan UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$bin/fits_fuzz" -fork="$forks" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
        -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -dict="$root/tests/fuzz/fits.dict" \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || true
    # The last status line: executions, coverage, corpus and faults met.
    grep -E '^#[0-9]+: cov:' "$work/fuzz.log" | tail -n 1 || tail -n 20 "$work/fuzz.log"
    rm -rf "$work/tmp"/*
    # Inputs that crashed, leaked, ran out of memory or time; a slow input
    # alone is no fault.
    local found=() f
    for f in "$work"/artifacts/crash-* "$work"/artifacts/leak-* "$work"/artifacts/oom-* "$work"/artifacts/timeout-*; do
        [ -e "$f" ] && found+=("$f")
    done
    [ ${#found[@]} -gt 0 ] || { echo "no input with a fault"; rm -rf "$work/tmp"; return 0; }
    echo "== ${#found[@]} inputs with a fault, each replayed alone"
    local verdict=0
    TMPDIR="$work/tmp" ASAN_OPTIONS=$asan UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$bin/fits_fuzz_triage" "$bin/fits_walk_file" "$root/tests/fuzz/regressions" "${found[@]}" || verdict=$?
    rm -rf "$work/tmp"
    return $verdict
}

# Every test program of a gcc build in build/memcheck, under valgrind's
# memcheck, side by side: any invalid access, use of uninitialised memory or
# definite leak fails it.  Programs the tests start run natively.  The build
# also counts coverage for run_coverage.
run_memcheck() {
    local dir="$root/build/memcheck"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_TESTS=ON \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFITS_PUBLIC_COVERAGE=ON
    find "$dir" -name '*.gcda' -delete
    rm -rf "$dir/memcheck"
    mkdir -p "$dir/memcheck"
    echo "== tests under valgrind's memcheck"
    local program name failed=0
    for program in "$dir"/tests/*_test; do
        name="$dir/memcheck/$(basename "$program")"
        (
            rc=0
            valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
                --errors-for-leak-kinds=definite --child-silent-after-fork=yes --num-callers=40 \
                --suppressions="$root/tests/support/memcheck.supp" --gen-suppressions=all --log-file="$name.valgrind" \
                "$program" >"$name.out" 2>&1 || rc=$?
            echo "$rc" >"$name.rc"
        ) &
    done
    wait
    for program in "$dir"/tests/*_test; do
        name="$dir/memcheck/$(basename "$program")"
        if [ "$(cat "$name.rc")" != 0 ]; then
            echo "-- $(basename "$program") failed under memcheck (exit $(cat "$name.rc"))"
            cat "$name.valgrind" "$name.out"
            failed=1
        else
            echo "   $(basename "$program"): $(grep -E '^\[==========\] .* ran' "$name.out" | tail -n 1 | cut -c 14-)," \
                "$(grep -o 'ERROR SUMMARY: [0-9]* errors' "$name.valgrind" | head -n 1)"
        fi
    done
    return $failed
}

# The line, branch and function coverage of the library's own sources from
# the counts the last memcheck run left (or, alone, after a plain run of the
# tests in the same build).
run_coverage() {
    local dir="$root/build/memcheck"
    if [ "${1:-}" = "--run" ]; then
        configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_TESTS=ON \
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFITS_PUBLIC_COVERAGE=ON
        find "$dir" -name '*.gcda' -delete
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" >/dev/null
    fi
    echo "== coverage of the library's own sources"
    local gcovr_args=(--root "$root" --object-directory "$dir" --filter "$root/share/src/libs/"
        --exclude-unreachable-branches --exclude-throw-branches)
    gcovr "${gcovr_args[@]}" --branches
    gcovr "${gcovr_args[@]}" --print-summary
}

case "${1:-}" in
    demo) shift; ensure_packages "${demo_packages[@]}"; run_demo "$@" ;;
    fuzz) shift; ensure_packages "${fuzz_packages[@]}"; run_fuzz "$@" ;;
    memcheck) ensure_packages "${test_packages[@]}"; run_memcheck ;;
    coverage) ensure_packages "${test_packages[@]}"; run_coverage --run ;;
    test) ensure_packages "${test_packages[@]}"; run_tests ;;
    bench) shift; ensure_packages "${bench_packages[@]}"; run_bench "$@" ;;
    *)
        echo "usage: $0 demo [file.fits] | test | bench [--instructions] | fuzz [seconds] | memcheck | coverage" >&2
        exit 2
        ;;
esac
