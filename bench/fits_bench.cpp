// fits_bench.cpp: runs every workload through the library and through raw
// CFITSIO, interleaved, on files in a scratch directory.
//
//   fits_bench [benchmark flags] [--size=full|tiny] [--seconds=S] [--keep]
//       the measurements: per workload, blocks of four passes (library, raw,
//       raw, library) for at least S seconds; the counters library_s and
//       raw_s are the median passes, ratio the median of the blocks' ratios
//   fits_bench --list [--size=...]
//       one line per workload: name, title, amount, unit, sides
//   fits_bench --count=NAME/library|raw [--size=...]
//       one warm-up pass, then one pass inside fits_bench_counted_pass, the
//       function whose instructions callgrind counts (--toggle-collect)
//
// After the measurements, the file each write workload wrote through the
// library must equal, byte for byte, the one its raw side wrote: the two
// sides make the same CFITSIO calls.  The column-wise table write must write
// the same file as the row-wise one.

#include <benchmark/benchmark.h>
#include <fitsio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "fits_public.h"

namespace bench {
namespace {

std::string scratch_dir;
std::string last_failure;

}  // namespace

Sizes full_sizes() { return {4096, 100000, 1000, 4000}; }
Sizes tiny_sizes() { return {16, 10, 20, 80}; }

const char* side_name(Side side) { return side == Side::library ? "library" : "raw"; }

bool fail(const std::string& what) {
    last_failure = what;
    return false;
}

bool library_failure(const char* what) {
    std::string text = std::string(what) + ": status " + std::to_string(FITS_err()) + " " +
                       FITS_last_errmsg();
    const char* detail = FITS_last_errdetail();
    if (detail[0] != '\0') text += std::string(" (") + detail + ")";
    return fail(text);
}

bool raw_failure(const char* what, int status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    std::string message = std::string(what) + ": status " + std::to_string(status) + " " + text;
    char line[FLEN_ERRMSG];
    while (fits_read_errmsg(line) != 0) message += std::string("\n  ") + line;
    return fail(message);
}

const std::string& failure_text() { return last_failure; }

std::string scratch_path(const std::string& name) { return scratch_dir + "/" + name; }

std::string output_path(const std::string& name, Side side) {
    return scratch_path(name + (side == Side::library ? "-lib.fits" : "-raw.fits"));
}

}  // namespace bench

using namespace bench;

// The pass whose instructions callgrind counts; its name is the one given to
// --toggle-collect, so it keeps C linkage and is never inlined.
extern "C" __attribute__((noinline)) bool fits_bench_counted_pass(const Workload* w, Side side) {
    return w->pass(side);
}

namespace {

bool any_failed = false;  // a pass or check failed: the run exits 1

// Prepares, times the pass alone, and checks; false with the failure text.
bool timed_pass(const Workload& w, Side side, double* seconds) {
    w.prepare(side);
    auto start = std::chrono::steady_clock::now();
    bool ok = w.pass(side);
    auto stop = std::chrono::steady_clock::now();
    *seconds = std::chrono::duration<double>(stop - start).count();
    return ok && w.check(side);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One benchmark per workload.  Each iteration is a block of four passes,
// library, raw, raw, library, so that within a block the two sides share the
// machine's state and neither always goes first.  The block's ratio is the
// library's time over the raw side's; the counters give the medians.
void run_workload(benchmark::State& state, const Workload* w) {
    static const Side order[4] = {Side::library, Side::raw, Side::raw, Side::library};
    std::vector<double> library, raw, ratios;
    bool failed = false;
    for (auto _ : state) {
        double sum[2] = {0.0, 0.0};
        for (Side side : order) {
            if (side == Side::library && !w->library_pass) continue;
            double t = 0.0;
            if (!timed_pass(*w, side, &t)) {
                failed = true;
                break;
            }
            (side == Side::library ? library : raw).push_back(t);
            sum[side == Side::library ? 0 : 1] += t;
        }
        if (failed) {
            state.SkipWithError(failure_text().c_str());
            any_failed = true;
            break;
        }
        state.SetIterationTime(sum[0] + sum[1]);
        if (w->library_pass) ratios.push_back(sum[0] / sum[1]);
    }
    if (failed) return;
    state.counters["raw_s"] = median(raw);
    if (w->library_pass) {
        state.counters["library_s"] = median(library);
        state.counters["ratio"] = median(ratios);
    }
}

void register_workloads(const std::vector<Workload>& list, bool tiny, double seconds) {
    for (const Workload& w : list) {
        auto* b = benchmark::RegisterBenchmark(w.name.c_str(), run_workload, &w);
        b->UseManualTime()->Unit(benchmark::kMillisecond);
        if (tiny)
            b->Iterations(1);
        else
            b->MinTime(seconds)->MinWarmUpTime(seconds / 10);
    }
}

void list_workloads(const std::vector<Workload>& list) {
    for (const Workload& w : list)
        std::printf("%s\t%s\t%.17g\t%s\t%s\n", w.name.c_str(), w.title.c_str(), w.amount, w.unit.c_str(), w.library_pass ? "library,raw" : "raw");
}

int count_pass(const std::vector<Workload>& list, const std::string& which) {
    size_t slash = which.find('/');
    std::string name = which.substr(0, slash);
    std::string side_text = slash == std::string::npos ? "" : which.substr(slash + 1);
    if (side_text != "library" && side_text != "raw") {
        std::fprintf(stderr, "--count needs NAME/library or NAME/raw, not \"%s\"\n", which.c_str());
        return 2;
    }
    Side side = side_text == "library" ? Side::library : Side::raw;
    for (const Workload& w : list) {
        if (w.name != name) continue;
        // The warm-up pass takes the first-call costs (CFITSIO's set-up, the
        // allocator's first growth) that a long-running caller pays once.
        w.prepare(side);
        bool ok = w.pass(side) && w.check(side);
        w.prepare(side);
        ok = ok && fits_bench_counted_pass(&w, side) && w.check(side);
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", which.c_str(), failure_text().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "no workload \"%s\"\n", name.c_str());
    return 2;
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), ba.size());
        fb.read(bb.data(), bb.size());
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

// Every file a write workload's passes left equals its reference: the raw
// side's file of the same workload, or of the one it is compared with.
int compare_outputs(const std::vector<Workload>& list) {
    int differing = 0;
    for (const Workload& w : list) {
        if (w.same_as.empty()) continue;
        std::string reference = output_path(w.same_as, Side::raw);
        for (Side side : {Side::library, Side::raw}) {
            std::string path = output_path(w.name, side);
            if (path == reference || !std::filesystem::exists(path) || !std::filesystem::exists(reference))
                continue;
            if (!same_bytes(path, reference)) {
                std::fprintf(stderr, "%s: the %s side's file differs from %s\n", w.name.c_str(), side_name(side),
                             reference.c_str());
                ++differing;
            }
        }
    }
    return differing;
}

bool starts(const char* arg, const char* prefix, std::string* value) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) return false;
    *value = arg + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string size = "full", count, value;
    double seconds = 1.0;
    bool list = false, keep = false;
    for (int i = 1; i < argc; ++i) {
        if (starts(argv[i], "--size=", &size)) continue;
        if (starts(argv[i], "--count=", &count)) continue;
        if (starts(argv[i], "--seconds=", &value)) {
            seconds = std::atof(value.c_str());
            if (seconds > 0) continue;
        }
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
            continue;
        }
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
            continue;
        }
        std::fprintf(stderr, "unknown argument \"%s\"\n", argv[i]);
        return 2;
    }
    if (size != "full" && size != "tiny") {
        std::fprintf(stderr, "--size is full or tiny\n");
        return 2;
    }
    bool tiny = size == "tiny";
    Sizes sizes = tiny ? tiny_sizes() : full_sizes();

    std::string base = std::filesystem::temp_directory_path().string() + "/fits_bench.XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    scratch_dir = templ.data();

    std::vector<Workload> workloads;
    add_image_workloads(workloads, sizes);
    add_table_workloads(workloads, sizes);
    add_header_workloads(workloads, sizes);

    int rc = 0;
    if (list) {
        list_workloads(workloads);
    } else if (!count.empty()) {
        rc = count_pass(workloads, count);
    } else {
        register_workloads(workloads, tiny, seconds);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        if (any_failed || compare_outputs(workloads) != 0) rc = 1;
    }
    if (keep)
        std::fprintf(stderr, "files kept in %s\n", scratch_dir.c_str());
    else
        std::filesystem::remove_all(scratch_dir);
    return rc;
}
