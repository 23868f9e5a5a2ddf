#!/usr/bin/env bash
# Builds and runs the library on a Debian machine, installing what is missing.
#
#   ./build.sh demo [file.fits]   build the examples and run them on a sample file
#   ./build.sh test               every test, in a normal and a sanitizer build,
#                                 and the threads test under ThreadSanitizer
#   ./build.sh bench [--instructions]
#                                 the library beside raw CFITSIO: wall clock,
#                                 or instructions counted by callgrind
#   ./build.sh fuzz [seconds]     the fuzz targets, read paths and call
#                                 sequences, side by side (60 s)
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

# CFITSIO's known faults, which a fuzz run lists as expected, and the
# LeakSanitizer suppressions for CFITSIO's own leaks.
known_faults="$root/tests/fuzz/known_cfitsio_faults.tsv"
lsan_suppressions="$root/tests/fuzz/lsan_cfitsio.supp"

# Runs the fuzz target $1 for $3 seconds in $4 processes from the corpus in
# the directory $2 (corpus/ below it), with the dictionary $5; the inputs it
# finds a fault with go to $2/artifacts, its log to $2/fuzz.log.  The
# target's scratch files stay in $2/tmp, inside the build tree, where a
# process the fuzzer stopped cannot leave them behind.  CFITSIO's own leaks
# are skipped where the fuzzer's quick stacks show the function suppressed;
# the replay of what it found unwinds fully and skips the rest.
fuzz_for() {
    local target=$1 work=$2 seconds=$3 forks=$4 dict=$5
    # An allocation too large for any machine fails as it would without the
    # sanitizer; CFITSIO asks for such sizes when a header says so.
    TMPDIR="$work/tmp" ASAN_OPTIONS=detect_leaks=1:handle_abort=1:allocator_may_return_null=1 \
    LSAN_OPTIONS=suppressions="$lsan_suppressions" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$target" -fork="$forks" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
        -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -dict="$dict" \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || true
    rm -rf "$work/tmp"/*
}

# Replays alone, with the program $2, every input in $1/artifacts that
# crashed, leaked, ran out of memory or time (a slow input alone is no
# fault), and the inputs given after the file of pending names $5; each
# report is held to the list of CFITSIO's known faults.  An input with any
# other fault is kept in $3, named for its kind with the suffix $4, and fails
# the run; the kept inputs named in $5 meet faults of the library being fixed
# and are listed only.
triage_found() {
    local work=$1 replay=$2 keep=$3 suffix=$4 pending=$5
    shift 5
    local found=() f
    for f in "$work"/artifacts/crash-* "$work"/artifacts/leak-* "$work"/artifacts/oom-* "$work"/artifacts/timeout-*; do
        [ -e "$f" ] && found+=("$f")
    done
    local fresh=${#found[@]}
    found+=("$@")
    [ ${#found[@]} -gt 0 ] || { echo "no input with a fault"; return 0; }
    echo "   $fresh inputs with a fault and $# kept ones, each replayed alone; lines saying \"expected\"" \
        "name known faults inside CFITSIO (tests/fuzz/known_cfitsio_faults.tsv), which are expected and do" \
        "not fail the run"
    local verdict=0
    mkdir -p "$work/tmp"
    TMPDIR="$work/tmp" ASAN_OPTIONS=detect_leaks=1:handle_abort=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$bin/fits_fuzz_triage" --suffix="$suffix" "$known_faults" "$lsan_suppressions" "$pending" "$replay" \
        "$keep" "${found[@]}" || verdict=$?
    rm -rf "$work/tmp"
    return $verdict
}

# The two fuzz targets, built with clang in build/fuzz, run side by side for
# $1 seconds (60), each in half the processes (one per core, at most eight
# in all): the walk of the read paths from its seed corpus and the kept
# regressions, and the call sequences, programs of library calls over a
# small file, from theirs.  Every input either target finds a fault with is
# then replayed alone, and so is every kept call sequence (the test suite
# replays all kept inputs too).  Fails on any report or signal that is no
# known fault of CFITSIO; known ones are listed as expected, and an input of
# each new fault is kept in tests/fuzz/regressions or
# tests/fuzz/sequence_regressions.
run_fuzz() {
    local seconds=${1:-60}
    local dir="$root/build/fuzz"
    CC=clang CXX=clang++ configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DFITS_PUBLIC_SANITIZE=ON \
        -DFITS_PUBLIC_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    local bin="$dir/tests/fuzz"
    local walk="$dir/run" calls="$dir/run-sequence" w
    for w in "$walk" "$calls"; do
        rm -rf "$w/seeds" "$w/artifacts" "$w/tmp"
        mkdir -p "$w/seeds" "$w/corpus" "$w/artifacts" "$w/tmp"
    done
    "$bin/make_fits_seeds" "$walk/seeds"
    cp "$walk/seeds"/*.fits "$walk/corpus"/
    cp "$root"/tests/fuzz/regressions/*.fits "$walk/corpus"/ 2>/dev/null || true
    "$bin/make_sequence_seeds" "$walk/seeds" "$calls/seeds" >/dev/null
    cp "$calls/seeds"/*.seq "$calls/corpus"/
    local kept=("$root"/tests/fuzz/sequence_regressions/*.seq)
    [ -e "${kept[0]}" ] || kept=()
    [ ${#kept[@]} -eq 0 ] || cp "${kept[@]}" "$calls/corpus"/
    cat "$root/tests/fuzz/fits.dict" "$root/tests/fuzz/sequence.dict" >"$calls/sequence.dict"

    local forks=$jobs
    [ "$forks" -gt 8 ] && forks=8
    local half=$((forks / 2))
    [ "$half" -lt 1 ] && half=1
    echo "== fuzzing the read paths and call sequences side by side for $seconds s, $half processes each"
    fuzz_for "$bin/fits_fuzz" "$walk" "$seconds" "$half" "$root/tests/fuzz/fits.dict" &
    local walk_pid=$!
    fuzz_for "$bin/fits_fuzz_sequence" "$calls" "$seconds" "$half" "$calls/sequence.dict"
    wait "$walk_pid"

    # The last status line of each: executions, coverage, corpus and faults met.
    local verdict=0
    echo "-- read paths"
    grep -E '^#[0-9]+: cov:' "$walk/fuzz.log" | tail -n 1 || tail -n 20 "$walk/fuzz.log"
    triage_found "$walk" "$bin/fits_walk_file" "$root/tests/fuzz/regressions" .fits - || verdict=1
    echo "-- call sequences"
    grep -E '^#[0-9]+: cov:' "$calls/fuzz.log" | tail -n 1 || tail -n 20 "$calls/fuzz.log"
    triage_found "$calls" "$bin/fits_sequence_file" "$root/tests/fuzz/sequence_regressions" .seq \
        "$root/tests/fuzz/sequence_regressions/PENDING" "${kept[@]}" ||
        verdict=1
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
    local program name failed=0 filter
    for program in "$dir"/tests/*_test; do
        name="$dir/memcheck/$(basename "$program")"
        # Rows read past the end of a truncated file come from CFITSIO's
        # buffers, bytes it never set: the test that compares what the two
        # row paths deliver there runs in the other builds only.
        filter=()
        [ "$(basename "$program")" = blocks_test ] && filter=(--gtest_filter=-BlocksTest.TruncatedFilesReadAsPerCell)
        (
            rc=0
            valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
                --errors-for-leak-kinds=definite --child-silent-after-fork=yes --num-callers=40 \
                --suppressions="$root/tests/support/memcheck.supp" --gen-suppressions=all --log-file="$name.valgrind" \
                "$program" "${filter[@]}" >"$name.out" 2>&1 || rc=$?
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
