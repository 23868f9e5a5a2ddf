// Damaged files and the inputs the fuzz targets kept, each replayed in a
// process of its own through its target's program (the walk of every read
// path, or a program of library calls): every call answers 1 or -1, and
// nothing dies or is reported unless the list of CFITSIO's known faults
// (tests/fuzz/known_cfitsio_faults.tsv) holds that report; those are listed.
// CFITSIO's own leaks are skipped by tests/fuzz/lsan_cfitsio.supp.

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
// The kept call sequences whose fault in the library is being fixed, one
// name a line: their reports are listed, not failed, until a line goes.
const char* const PENDING = "PENDING";

// The files of `dir` with the extension `ext`, sorted; none when it does not
// exist.
std::vector<fs::path> files_of(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ext) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string tail(const std::string& log) {
    return log.size() <= LOG_SHOWN ? log : "...\n" + log.substr(log.size() - LOG_SHOWN);
}

// The program that replays `input`: call sequences end in .seq.
std::string program_for(const fs::path& input) { return input.extension() == ".seq" ? SEQUENCE_REPLAY : WALKER; }

class BadFitsTest : public FitsTest {
protected:
    void SetUp() override {
        FitsTest::SetUp();
        std::string error;
        ASSERT_TRUE(fits_walk::read_known_faults(KNOWN_FAULTS, known_, error)) << error;
    }

    // Replays a copy of `file` in the test's directory.
    fits_walk::Verdict replay_copy(const fs::path& file, int seconds) {
        fs::path copy = dir_ / file.filename();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        fs::path work = dir_ / "work";
        fs::create_directories(work);
        fits_walk::Verdict v =
            fits_walk::replay(program_for(file), copy.string(), seconds, work.string(), LSAN_SUPPRESSIONS);
        fs::remove(copy);
        fs::remove_all(work);
        return v;
    }

    // Replays each file: it ends cleanly or with a known fault of CFITSIO,
    // which is listed; a file named in `pending` may fail, and is listed.
    void replay_each(const std::vector<fs::path>& files, int seconds, const std::vector<std::string>& pending = {}) {
        for (const fs::path& file : files) {
            const std::string name = file.filename().string();
            SCOPED_TRACE(name);
            fits_walk::Verdict v = replay_copy(file, seconds);
            if (v.outcome == fits_walk::Outcome::clean) continue;
            if (const fits_walk::KnownFault* f = fits_walk::known_fault(known_, v)) {
                std::cout << "[ expected ] " << name << ": " << v.signature
                          << ", a known fault inside CFITSIO: " << f->why << "\n";
                continue;
            }
            if (std::find(pending.begin(), pending.end(), name) != pending.end()) {
                std::cout << "[ pending  ] " << name << ": " << v.signature
                          << ", a fault of the library being fixed\n";
                continue;
            }
            ADD_FAILURE() << fits_walk::outcome_name(v.outcome) << " " << v.signature << ", exit " << v.exit_code
                          << ": no known fault of CFITSIO\n" << tail(v.log);
        }
    }

    // The damaged files, quick or slow ones.
    std::vector<fs::path> damaged_files(bool slow) {
        std::vector<fs::path> chosen;
        for (const fs::path& f : files_of(BAD_FITS_DIR, ".fits"))
            if ((SLOW_FILES.count(f.filename().string()) > 0) == slow) chosen.push_back(f);
        return chosen;
    }

    std::vector<fits_walk::KnownFault> known_;
};

TEST_F(BadFitsTest, QuickFilesLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = damaged_files(false);
    ASSERT_FALSE(files.empty()) << "no .fits files in " << BAD_FITS_DIR;
    replay_each(files, QUICK_SECONDS);
}

TEST_F(BadFitsTest, SlowDecompressionFilesLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = damaged_files(true);
    ASSERT_EQ(files.size(), SLOW_FILES.size()) << "slow files missing from " << BAD_FITS_DIR;
    replay_each(files, SLOW_SECONDS);
}

using KeptInputs = BadFitsTest;

// Every input a fuzz target found a fault with stays a test: each replayed
// once through its target's program.  The .slow call sequence hangs until
// the alarm and is replayed by hand only.
TEST_F(KeptInputs, ReadWalkInputsLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = files_of(FUZZ_REGRESSIONS, ".fits");
    ASSERT_FALSE(files.empty()) << "no kept inputs in " << FUZZ_REGRESSIONS;
    replay_each(files, QUICK_SECONDS);
}

TEST_F(KeptInputs, CallSequencesLeaveTheLibraryUnharmed) {
    std::vector<fs::path> files = files_of(SEQUENCE_REGRESSIONS, ".seq");
    ASSERT_FALSE(files.empty()) << "no kept inputs in " << SEQUENCE_REGRESSIONS;
    std::vector<std::string> pending = fits_walk::read_names((fs::path(SEQUENCE_REGRESSIONS) / PENDING).string());
    for (const std::string& name : pending)
        EXPECT_TRUE(fs::exists(fs::path(SEQUENCE_REGRESSIONS) / name)) << name << " in " << PENDING << " is no kept input";
    replay_each(files, QUICK_SECONDS, pending);
}

using KnownFaults = BadFitsTest;

// Each entry of the list names an input of the repository that still meets
// it, so that the list holds no fault CFITSIO no longer has in reach.  A
// build without AddressSanitizer does not see a silent over-read: there the
// example may also end cleanly.
TEST_F(KnownFaults, EachExampleMeetsItsEntry) {
    ASSERT_FALSE(known_.empty());
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
#else
    const bool sanitized = false;
#endif
    for (const fits_walk::KnownFault& f : known_) {
        SCOPED_TRACE(f.kind + " " + f.function + " " + f.example);
        fs::path example = fs::path(SOURCE_ROOT) / f.example;
        ASSERT_TRUE(fs::exists(example));
        fits_walk::Verdict v = replay_copy(example, QUICK_SECONDS);
        if (!sanitized && v.outcome == fits_walk::Outcome::clean) continue;
        // One fault may show as a sanitizer's report in one build and as the
        // signal it leads to in another, two entries of one example: the
        // example meets one of its own entries.
        const fits_walk::KnownFault* met = fits_walk::known_fault(known_, v);
        EXPECT_TRUE(met != nullptr && met->example == f.example)
            << fits_walk::outcome_name(v.outcome) << " " << v.signature << "\n" << tail(v.log);
    }
}

}  // namespace
