// fits_bench.cpp: runs every workload through the library, through raw
// CFITSIO and through its peers (other raw calls, astropy, the physical
// floor), interleaved, on files in a scratch directory.
//
//   fits_bench [benchmark flags] [--size=full|tiny] [--seconds=S] [--keep]
//              [--dir=DIR] [--astropy-fds=TO,FROM]
//       the measurements: per workload, blocks of passes (library, raw, each
//       peer, then the same in reverse) for at least S seconds, in a scratch
//       directory made in DIR (the system's temporary directory by default);
//       the counters library_s, raw_s and <peer>_s are the median passes,
//       ratio and ratio_<peer> the medians of the blocks' ratios of the
//       library (or, without one, the raw side) to that side, with their
//       quartiles in _q1 and _q3.  TO and FROM are the pipes of the astropy
//       worker run_bench.py started; without them astropy is left out.
//   fits_bench --list [--size=...]
//       one line per workload: name, title, amount, unit, sides
//   fits_bench --sizes [--size=...]
//       the image side, the two table row counts and the header cards
//   fits_bench --count=NAME/library|raw [--size=...]
//       one warm-up pass, then one pass inside fits_bench_counted_pass, the
//       function whose instructions callgrind counts (--toggle-collect)
//
// After the measurements, the file each write workload wrote through the
// library must equal, byte for byte, the one its raw side wrote: the two
// sides make the same CFITSIO calls.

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

Sizes full_sizes() { return {4096, 100000, 1000000, 1000, 4000}; }
Sizes tiny_sizes() { return {16, 10, 30, 20, 80}; }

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

// The quartiles of `v` (the middle half of the values lies between them).
void quartiles(std::vector<double> v, double* low, double* high) {
    *low = *high = 0.0;
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    *low = v[(v.size() - 1) / 4];
    *high = v[(v.size() - 1) - (v.size() - 1) / 4];
}

// Sets the counters of ratio `name`: its median and quartiles.
void ratio_counters(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
    double low = 0.0, high = 0.0;
    quartiles(ratios, &low, &high);
    state.counters[name] = median(ratios);
    state.counters[name + "_q1"] = low;
    state.counters[name + "_q3"] = high;
}

// One benchmark per workload.  Each iteration is a block of passes: library,
// raw, then each peer, and the same again in reverse order, so that within
// a block every side shares the machine's state and none always goes first.
// A block's ratio of two sides is the one's time over the other's; the
// counters give the medians of the passes and of the blocks' ratios, and
// the quartiles of those ratios.
void run_workload(benchmark::State& state, const Workload* w) {
    const std::vector<Peer>& peers = peers_of(w->name);
    const size_t sides = 2 + peers.size();  // library, raw, peers
    std::vector<size_t> order;
    for (size_t k = 0; k < sides; ++k) order.push_back(k);
    for (size_t k = sides; k-- > 0;) order.push_back(k);
    std::vector<std::vector<double>> times(sides), ratios(sides);
    bool failed = false;
    for (auto _ : state) {
        std::vector<double> sum(sides, 0.0);
        for (size_t k : order) {
            if (k == 0 && !w->library_pass) continue;
            double t = 0.0;
            if (k < 2) {
                if (!timed_pass(*w, k == 0 ? Side::library : Side::raw, &t)) failed = true;
            } else {
                t = peers[k - 2].pass();
                if (t < 0) failed = true;
            }
            if (failed) break;
            times[k].push_back(t);
            sum[k] += t;
        }
        if (failed) {
            state.SkipWithError(failure_text().c_str());
            any_failed = true;
            break;
        }
        double total = 0.0;
        for (double t : sum) total += t;
        state.SetIterationTime(total);
        // Each side against the library, or against the raw side where
        // there is no library pass.
        const size_t base = w->library_pass ? 0 : 1;
        for (size_t k = 1; k < sides; ++k)
            if (k != base) ratios[k].push_back(sum[base] / sum[k]);
    }
    if (failed) return;
    state.counters["raw_s"] = median(times[1]);
    if (w->library_pass) {
        state.counters["library_s"] = median(times[0]);
        ratio_counters(state, "ratio", ratios[1]);
    }
    for (size_t k = 2; k < sides; ++k) {
        state.counters[peers[k - 2].name + "_s"] = median(times[k]);
        ratio_counters(state, "ratio_" + peers[k - 2].name, ratios[k]);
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
    for (const Workload& w : list) {
        std::string sides = w.library_pass ? "library,raw" : "raw";
        for (const Peer& p : peers_of(w.name)) sides += "," + p.name;
        std::printf("%s\t%s\t%.17g\t%s\t%s\n", w.name.c_str(), w.title.c_str(), w.amount, w.unit.c_str(),
                    sides.c_str());
    }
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
        // The library's and raw side's files, and those of the raw peers
        // that write the same table another way.
        for (const std::string& path : {output_path(w.name, Side::library), output_path(w.name, Side::raw),
                                        scratch_path(w.name + "-columns.fits"), scratch_path(w.name + "-blocks.fits")}) {
            if (path == reference || !std::filesystem::exists(path) || !std::filesystem::exists(reference))
                continue;
            if (!same_bytes(path, reference)) {
                std::fprintf(stderr, "%s: %s differs from %s\n", w.name.c_str(), path.c_str(), reference.c_str());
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
    std::string size = "full", count, value, dir = std::filesystem::temp_directory_path().string();
    double seconds = 1.0;
    bool list = false, keep = false, print_sizes = false;
    for (int i = 1; i < argc; ++i) {
        if (starts(argv[i], "--size=", &size)) continue;
        if (starts(argv[i], "--count=", &count)) continue;
        if (starts(argv[i], "--dir=", &dir)) continue;
        if (starts(argv[i], "--astropy-fds=", &value)) {
            int to = -1, from = -1;
            if (std::sscanf(value.c_str(), "%d,%d", &to, &from) == 2) {
                use_astropy_worker(to, from);
                continue;
            }
        }
        if (starts(argv[i], "--seconds=", &value)) {
            seconds = std::atof(value.c_str());
            if (seconds > 0) continue;
        }
        if (std::strcmp(argv[i], "--sizes") == 0) {
            print_sizes = true;
            continue;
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
    if (print_sizes) {
        std::printf("%ld %ld %ld %d\n", sizes.image_side, sizes.table_rows, sizes.table_rows_large, sizes.cards);
        return 0;
    }

    std::string base = dir + "/fits_bench.XXXXXX";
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
    add_image_peers(sizes);
    add_table_peers(sizes);
    add_header_peers(sizes);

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
