// Damaged files and kept fuzz inputs, each walked through every read path of
// the library in a process of its own: every call answers 1 or -1, nothing
// dies, and no sanitizer reports anything in the library's own code.  Reports
// inside CFITSIO that the library cannot prevent are listed, not failed.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "verdict.h"

namespace fs = std::filesystem;
using fits_test::FitsTest;

namespace {

// The damaged files whose decompression costs tens of seconds and gigabytes.
const std::set<std::string> SLOW_FILES = {"decompress_tile_huge_allocation.fits",
                                          "decompress_tile_swap_timeout.fits"};
constexpr int QUICK_SECONDS = 300;
constexpr int SLOW_SECONDS = 1500;
constexpr size_t LOG_SHOWN = 8000;

// The FITS files of `dir`, sorted; none when it does not exist.
std::vector<fs::path> fits_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".fits") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string tail(const std::string& log) {
    return log.size() <= LOG_SHOWN ? log : "...\n" + log.substr(log.size() - LOG_SHOWN);
}

class BadFitsTest : public FitsTest {
protected:
    // Copies each file into the test's directory and walks the copy.
    void walk_each(const std::vector<fs::path>& files, int seconds) {
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.filename().string());
            fs::path copy = dir_ / file.filename();
            fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
            fs::path work = dir_ / "walk";
            fs::create_directories(work);
            fits_walk::Verdict v = fits_walk::walk_in_process(WALKER, copy.string(), seconds, work.string());
            if (v.outcome == fits_walk::Outcome::cfitsio)
                std::cout << "[ note     ] " << file.filename().string() << ": " << v.signature << " inside CFITSIO"
                          << (v.killed ? ", which killed the process" : "") << "\n             " << v.frame << "\n";
            EXPECT_TRUE(fits_walk::acceptable(v))
                << fits_walk::outcome_name(v.outcome) << " " << v.signature << "\n" << tail(v.log);
            fs::remove(copy);
            fs::remove_all(work);
        }
    }

    // The damaged files, quick or slow ones.
    std::vector<fs::path> damaged_files(bool slow) {
        std::vector<fs::path> chosen;
        for (const fs::path& f : fits_files(BAD_FITS_DIR))
            if ((SLOW_FILES.count(f.filename().string()) > 0) == slow) chosen.push_back(f);
        return chosen;
    }
};

TEST_F(BadFitsTest, QuickFilesLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = damaged_files(false);
    ASSERT_FALSE(files.empty()) << "no .fits files in " << BAD_FITS_DIR;
    walk_each(files, QUICK_SECONDS);
}

TEST_F(BadFitsTest, SlowDecompressionFilesLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = damaged_files(true);
    ASSERT_EQ(files.size(), SLOW_FILES.size()) << "slow files missing from " << BAD_FITS_DIR;
    walk_each(files, SLOW_SECONDS);
}

// The reading of reports that the tests above rely on: the first frame
// outside the runtimes decides, a leak is the library's when any of its
// stacks is, and a death inside CFITSIO passes only where the library's own
// call is CFITSIO's open or move, which parse a header the library has not
// seen, or where CFITSIO decompresses a tile.
TEST(BadFits, VerdictTellsWhoseCodeAReportIsIn) {
    const std::string asan_head =
        "==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020 at pc 0x1 bp 0x2 sp 0x3\n"
        "READ of size 4 at 0x6020 thread T0\n"
        "    #0 0x7f01 in __interceptor_memcpy ../../../../src/libsanitizer/asan/asan_interceptors.cpp:827\n";
    const std::string leak_head =
        "==1==ERROR: LeakSanitizer: detected memory leaks\n\n"
        "Direct leak of 8 byte(s) in 1 object(s) allocated from:\n"
        "    #0 0x7f01 in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69\n"
        "    #1 0x7f02 in ffgcls (/lib/x86_64-linux-gnu/libcfitsio.so.10+0x97e0f)\n\n"
        "Direct leak of 16 byte(s) in 1 object(s) allocated from:\n"
        "    #0 0x7f01 in calloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:77\n";
    const std::string in_cfitsio = "    #1 0x7f02 in ffgcls (/lib/x86_64-linux-gnu/libcfitsio.so.10+0x1)\n";
    const std::string in_library = "    #1 0x7f03 in FITS_read_table /src/share/src/libs/fits_public.cpp:9\n";
    const std::string in_walk = "    #2 0x7f04 in main /src/tests/fuzz/walk_main.cpp:3\n";
    const std::string signal_in_library =
        "==walk== fatal signal 11\n./fits_walk_file(+0x9201)[0x5601]\n"
        "/lib/x86_64-linux-gnu/libc.so.6(+0x3c050)[0x7f01]\n/x/libfits_public.so.1(FITS_read_row+0x8a)[0x7f02]\n"
        "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffgtbb+0x1)[0x7f03]\n";
    const std::string abort_head =
        "*** buffer overflow detected ***: terminated\n==walk== fatal signal 6\n./fits_walk_file(+0x9201)[0x5601]\n"
        "/lib/x86_64-linux-gnu/libc.so.6(+0x3c050)[0x7f01]\n/lib/x86_64-linux-gnu/libc.so.6(abort+0xd3)[0x7f02]\n";
    const std::string abort_in_move = abort_head +
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffgtbp+0x29d)[0x7f03]\n"
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffmahd+0x110)[0x7f04]\n"
                                      "/x/libfits_public.so.1(FITS_open_old_img+0x46)[0x7f05]\n";
    const std::string abort_in_read = abort_head +
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffc2j+0x29d)[0x7f03]\n"
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffgky+0x110)[0x7f04]\n"
                                      "/x/libfits_public.so.1(FITS_read_int_keyword+0x46)[0x7f05]\n";
    const std::string abort_in_copy = abort_head +
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffpdfl+0x29d)[0x7f03]\n"
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffmahd+0x110)[0x7f04]\n"
                                      "/lib/x86_64-linux-gnu/libcfitsio.so.10(ffcopy+0x110)[0x7f05]\n"
                                      "/x/libfits_public.so.1(FITS_copy_hduno+0x46)[0x7f06]\n";
    const struct {
        const char* what;
        std::string log;
        fits_walk::Outcome outcome;
        bool killed, acceptable;
    } cases[] = {
        {"an overflow in CFITSIO", asan_head + in_cfitsio + in_library, fits_walk::Outcome::cfitsio, false, true},
        {"an overflow in the library", asan_head + in_library + in_walk, fits_walk::Outcome::library, false, false},
        {"a leak with one stack in the library", leak_head + in_library, fits_walk::Outcome::library, false, false},
        {"a leak inside CFITSIO alone", leak_head + in_cfitsio, fits_walk::Outcome::cfitsio, false, true},
        {"a signal in the library", signal_in_library, fits_walk::Outcome::library, true, false},
        {"an abort in CFITSIO's move to an HDU", abort_in_move, fits_walk::Outcome::cfitsio, true, true},
        {"an abort in a conversion the library asked for", abort_in_read, fits_walk::Outcome::cfitsio, true, false},
        {"an abort in a move inside a copy", abort_in_copy, fits_walk::Outcome::cfitsio, true, false},
        {"no report at all", "walk: 3 calls over 1 HDUs, 0 broken promises\n", fits_walk::Outcome::clean, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fits_walk::Verdict v = fits_walk::judge_log(c.log);
        EXPECT_EQ(fits_walk::outcome_name(v.outcome), std::string(fits_walk::outcome_name(c.outcome)));
        EXPECT_EQ(v.killed, c.killed);
        EXPECT_EQ(fits_walk::acceptable(v), c.acceptable);
    }
}

// Every input the fuzz target found a fault with stays a test.
TEST_F(BadFitsTest, KeptFuzzInputsLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = fits_files(FUZZ_REGRESSIONS);
    if (files.empty()) GTEST_SKIP() << "no kept fuzz inputs in " << FUZZ_REGRESSIONS;
    walk_each(files, QUICK_SECONDS);
}

}  // namespace
