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
            fits_walk::Verdict v = fits_walk::walk_in_process(WALKER, copy.string(), seconds);
            if (v.outcome == fits_walk::Outcome::cfitsio)
                std::cout << "[ note     ] " << file.filename().string() << ": " << v.signature
                          << " inside CFITSIO\n             " << v.frame << "\n";
            EXPECT_TRUE(fits_walk::acceptable(v))
                << fits_walk::outcome_name(v.outcome) << " " << v.signature << "\n" << tail(v.log);
            fs::remove(copy);
        }
    }

    // The damaged files, quick or slow ones; skips the test when the
    // directory is not there.
    std::vector<fs::path> damaged_files(bool slow) {
        std::vector<fs::path> chosen;
        for (const fs::path& f : fits_files(BAD_FITS_DIR))
            if ((SLOW_FILES.count(f.filename().string()) > 0) == slow) chosen.push_back(f);
        return chosen;
    }
};

TEST_F(BadFitsTest, QuickFilesLeaveTheLibraryUnharmed) {
    if (!fs::is_directory(BAD_FITS_DIR))
        GTEST_SKIP() << "no damaged files at " << BAD_FITS_DIR << " (set FITS_BAD_FITS_DIR to their directory)";
    std::vector<fs::path> files = damaged_files(false);
    ASSERT_FALSE(files.empty()) << "no .fits files in " << BAD_FITS_DIR;
    walk_each(files, QUICK_SECONDS);
}

TEST_F(BadFitsTest, SlowDecompressionFilesLeaveTheLibraryUnharmed) {
    if (!fs::is_directory(BAD_FITS_DIR))
        GTEST_SKIP() << "no damaged files at " << BAD_FITS_DIR << " (set FITS_BAD_FITS_DIR to their directory)";
    walk_each(damaged_files(true), SLOW_SECONDS);
}

// Every input the fuzz target found a fault with stays a test.
TEST_F(BadFitsTest, KeptFuzzInputsLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = fits_files(FUZZ_REGRESSIONS);
    if (files.empty()) GTEST_SKIP() << "no kept fuzz inputs in " << FUZZ_REGRESSIONS;
    walk_each(files, QUICK_SECONDS);
}

}  // namespace
