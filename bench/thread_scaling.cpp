// thread_scaling: how the work of N threads, each writing and reading back
// its own table, scales with N, through the library and through the same
// raw CFITSIO calls in the same run.  A table of 1J 1E 10A 1L columns is
// written one row per call and read back, as the table_rows workloads do.
//
//   thread_scaling [--rows=100000] [--threads=1,2,4,8] [--repeats=5] [--dir=DIR]
//
// The files lie in a fresh directory under DIR (/dev/shm when it can be
// written, so that the disk does not set the pace, else $TMPDIR or /tmp).
// Each size is run `repeats` times on each side, the sides taking turns;
// the median wall time of a run counts.  The speed-up at N is N times the
// work done in the time one thread took for its share: N x t(1) / t(N).

#include <fitsio.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fits_public.h"

namespace {

constexpr int NCOLS = 4;
constexpr int NAME_CHARS = 10;
char TFORMS[NCOLS][25] = {"1J", "1E", "10A", "1L"};

// CFITSIO's disk driver frees its table of open files in its close outside
// its own lock: the raw side's opens and closes take this lock, as the
// library's take its own.
std::mutex raw_open_close;

// The cells of one thread's table and the buffers its read fills.
struct Table {
    explicit Table(long n, int seed) : rows(n) {
        size_t count = static_cast<size_t>(n);
        ints.resize(count);
        floats.resize(count);
        name_text.resize(count * (NAME_CHARS + 1));
        names.resize(count);
        flags.resize(count);
        flag_bytes.resize(count);
        ints_read.resize(count);
        floats_read.resize(count);
        name_text_read.resize(count * (NAME_CHARS + 1));
        names_read.resize(count);
        flag_text_read.resize(count * 2);
        flags_read.resize(count);
        for (size_t r = 0; r < count; ++r) {
            ints[r] = static_cast<int>(r * 37) + seed;
            floats[r] = static_cast<float>(r) * 0.25f - static_cast<float>(seed);
            names[r] = &name_text[r * (NAME_CHARS + 1)];
            std::snprintf(names[r], NAME_CHARS + 1, "s%02u%07zu", static_cast<unsigned>(seed) % 100, r % 10000000);
            flags[r] = r % 3 == 0 ? "F" : "T";
            flag_bytes[r] = r % 3 == 0 ? 0 : 1;
            names_read[r] = &name_text_read[r * (NAME_CHARS + 1)];
            flags_read[r] = &flag_text_read[r * 2];
        }
    }

    // True when the read delivered every cell written; clears the buffers.
    bool read_back() {
        bool same = true;
        for (size_t r = 0; same && r < static_cast<size_t>(rows); ++r)
            same = ints_read[r] == ints[r] && floats_read[r] == floats[r] &&
                   std::strcmp(names_read[r], names[r]) == 0 && std::strcmp(flags_read[r], flags[r]) == 0;
        std::fill(ints_read.begin(), ints_read.end(), 0);
        std::fill(floats_read.begin(), floats_read.end(), 0.0f);
        std::fill(name_text_read.begin(), name_text_read.end(), '\0');
        std::fill(flag_text_read.begin(), flag_text_read.end(), '\0');
        return same;
    }

    long rows;
    std::vector<int> ints, ints_read;
    std::vector<float> floats, floats_read;
    std::vector<char> name_text, name_text_read, flag_text_read, flag_bytes;
    std::vector<char*> names, names_read, flags_read;
    std::vector<const char*> flags;
};

std::vector<std::string> header_cards(long rows) {
    char card[FLEN_CARD];
    std::vector<std::string> cards = {"XTENSION= 'BINTABLE'           / binary table",
                                      "BITPIX  =                    8 / bytes",
                                      "NAXIS   =                    2 / a table of rows and columns"};
    std::snprintf(card, sizeof card, "NAXIS1  = %20d / bytes in a row", 4 + 4 + NAME_CHARS + 1);
    cards.push_back(card);
    std::snprintf(card, sizeof card, "NAXIS2  = %20ld / rows", rows);
    cards.push_back(card);
    cards.push_back("PCOUNT  =                    0 / no heap");
    cards.push_back("GCOUNT  =                    1 / one group");
    std::snprintf(card, sizeof card, "TFIELDS = %20d / columns", NCOLS);
    cards.push_back(card);
    for (int j = 0; j < NCOLS; ++j) cards.push_back("TFORM" + std::to_string(j + 1) + "  = '" + TFORMS[j] + "'");
    return cards;
}

const std::vector<std::string> PRIMARY_CARDS = {
    "SIMPLE  =                    T / conforms to FITS", "BITPIX  =                    8 / no data",
    "NAXIS   =                    0 / no data array", "EXTEND  =                    T / extensions follow"};

// Writes the table through the library, then reads it back.
bool library_pass(const std::string& path, Table& t, const std::vector<std::string>& cards) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 2) != 1) return false;
    bool ok = true;
    for (const std::string& c : PRIMARY_CARDS) ok = ok && FITS_write_keyword(id, c.c_str()) == 1;
    int rows = static_cast<int>(t.rows);
    ok = ok && FITS_open_new_table(id, rows, NCOLS, TFORMS) == 1;
    for (const std::string& c : cards) ok = ok && FITS_write_keyword(id, c.c_str()) == 1;
    for (int r = 0; ok && r < rows; ++r)
        ok = FITS_write_table(id, &t.ints[r], &t.floats[r], t.names[r], t.flags[r]) == 1;
    ok = FITS_close_file(id) == 1 && ok;
    if (!ok || FITS_open_file(&id, path.c_str(), 0) != 1) return false;
    int found = 0, cols = 0;
    ok = FITS_open_old_table(id, 1, &found, &cols) == 1 && found == rows;
    for (int r = 0; ok && r < rows; ++r)
        ok = FITS_read_table(id, &t.ints_read[r], &t.floats_read[r], t.names_read[r], t.flags_read[r]) == 1;
    return FITS_close_file(id) == 1 && ok;
}

// The same through the raw CFITSIO calls the library makes for it: one
// fits_write_col and fits_read_col per cell.
bool raw_pass(const std::string& path, Table& t, const std::vector<std::string>& cards) {
    fitsfile* f = nullptr;
    int status = 0, close_status = 0, anynul = 0;
    unlink(path.c_str());  // as the library's mode 2 deletes an existing file
    {
        std::lock_guard<std::mutex> hold(raw_open_close);
        fits_create_diskfile(&f, const_cast<char*>(path.c_str()), &status);
    }
    for (const std::string& c : PRIMARY_CARDS) fits_write_record(f, c.c_str(), &status);
    fits_create_hdu(f, &status);
    for (const std::string& c : cards) fits_write_record(f, c.c_str(), &status);
    for (LONGLONG r = 1; r <= t.rows && status == 0; ++r) {
        fits_write_col(f, TINT, 1, r, 1, 1, &t.ints[r - 1], &status);
        fits_write_col(f, TFLOAT, 2, r, 1, 1, &t.floats[r - 1], &status);
        fits_write_col(f, TSTRING, 3, r, 1, 1, &t.names[r - 1], &status);
        fits_write_col(f, TLOGICAL, 4, r, 1, 1, &t.flag_bytes[r - 1], &status);
    }
    int rows = static_cast<int>(t.rows);
    fits_update_key(f, TINT, "NAXIS2", &rows, nullptr, &status);
    if (f != nullptr) {
        std::lock_guard<std::mutex> hold(raw_open_close);
        fits_close_file(f, &close_status);
    }
    if (status != 0 || close_status != 0) return false;

    int hdutype = IMAGE_HDU;
    LONGLONG found = 0;
    {
        std::lock_guard<std::mutex> hold(raw_open_close);
        fits_open_diskfile(&f, const_cast<char*>(path.c_str()), READONLY, &status);
    }
    fits_movabs_hdu(f, 2, &hdutype, &status);
    fits_get_num_rowsll(f, &found, &status);
    for (LONGLONG r = 1; r <= found && status == 0; ++r) {
        fits_read_col(f, TINT, 1, r, 1, 1, nullptr, &t.ints_read[r - 1], &anynul, &status);
        fits_read_col(f, TFLOAT, 2, r, 1, 1, nullptr, &t.floats_read[r - 1], &anynul, &status);
        fits_read_col(f, TSTRING, 3, r, 1, 1, nullptr, &t.names_read[r - 1], &anynul, &status);
        fits_read_col(f, TSTRING, 4, r, 1, 1, nullptr, &t.flags_read[r - 1], &anynul, &status);
    }
    if (f != nullptr) {
        std::lock_guard<std::mutex> hold(raw_open_close);
        fits_close_file(f, &close_status);
    }
    return status == 0 && close_status == 0 && found == t.rows;
}

// The wall time in seconds of `n` threads each making one pass on its own
// file, started together; false in *ok when a pass or its read-back failed.
double timed_run(bool library, int n, std::vector<Table>& tables, const std::vector<std::string>& cards,
                 const std::string& dir, bool* ok) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            std::string path = dir + "/t" + std::to_string(i) + (library ? "-lib" : "-raw") + ".fits";
            ++ready;
            while (!go) std::this_thread::yield();
            bool passed = library ? library_pass(path, tables[i], cards) : raw_pass(path, tables[i], cards);
            if (!passed) failed = true;
        });
    }
    while (ready < n) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < n; ++i)
        if (!tables[i].read_back()) failed = true;
    if (failed) *ok = false;
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string scratch_root() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The value of option `--name=` in `arg`, or null.
const char* option(const char* arg, const char* name) {
    size_t len = std::strlen(name);
    return std::strncmp(arg, name, len) == 0 ? arg + len : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 100000;
    int repeats = 5;
    std::vector<int> counts = {1, 2, 4, 8};
    std::string root = scratch_root();
    for (int i = 1; i < argc; ++i) {
        if (const char* v = option(argv[i], "--rows=")) {
            rows = std::atol(v);
        } else if (const char* v = option(argv[i], "--repeats=")) {
            repeats = std::max(1, std::atoi(v));
        } else if (const char* v = option(argv[i], "--dir=")) {
            root = v;
        } else if (const char* v = option(argv[i], "--threads=")) {
            counts.clear();
            for (const char* c = v; *c != '\0'; c = std::strchr(c, ',') ? std::strchr(c, ',') + 1 : "")
                counts.push_back(std::max(1, std::atoi(c)));
        } else {
            std::fprintf(stderr, "usage: %s [--rows=N] [--threads=1,2,4,8] [--repeats=N] [--dir=DIR]\n", argv[0]);
            return 2;
        }
    }
    if (rows < 1 || counts.empty() || counts[0] != 1) {
        std::fprintf(stderr, "thread_scaling: at least one row, and thread counts that start at 1\n");
        return 2;
    }
    std::string tmpl = root + "/thread_scaling.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror(("thread_scaling: " + tmpl).c_str());
        return 1;
    }
    const std::string dir = tmpl;

    // CFITSIO sets up its drivers once, before the threads of the raw side
    // reach it; the library does the same for its own.
    fits_init_cfitsio();
    const std::vector<std::string> cards = header_cards(rows);
    int most = *std::max_element(counts.begin(), counts.end());
    std::vector<Table> tables;
    for (int i = 0; i < most; ++i) tables.emplace_back(rows, i + 1);

    cpu_set_t cpus;
    int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("%ld rows of 1J 1E 10A 1L per thread, written one row per call and read back, in %s\n", rows,
                root.c_str());
    std::printf("cores: %u online, %d usable by this process; median of %d runs\n\n",
                std::thread::hardware_concurrency(), usable, repeats);
    std::printf("%7s  %10s  %10s  %16s  %16s  %16s\n", "threads", "library", "CFITSIO", "library speed-up",
                "CFITSIO speed-up", "library / CFITSIO");

    bool ok = true;
    double lib_one = 0, raw_one = 0;
    for (int n : counts) {
        std::vector<double> lib, raw;
        for (int k = 0; k < repeats; ++k) {
            lib.push_back(timed_run(true, n, tables, cards, dir, &ok));
            raw.push_back(timed_run(false, n, tables, cards, dir, &ok));
        }
        double l = median(lib), r = median(raw);
        if (n == 1) {
            lib_one = l;
            raw_one = r;
        }
        double lib_up = n * lib_one / l, raw_up = n * raw_one / r;
        std::printf("%7d  %9.3fs  %9.3fs  %16.2f  %16.2f  %16.2f\n", n, l, r, lib_up, raw_up, lib_up / raw_up);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ok) {
        std::fprintf(stderr, "thread_scaling: a pass failed or read back other values\n");
        return 1;
    }
    return 0;
}
