// fits_sequence_file INPUT [SECONDS [WORKDIR]]: runs the program and file of
// INPUT (an input of the sequence fuzz target) as the target does, with its
// files in WORKDIR (a new directory by default), and exits 0 when every
// call kept its promise, 10 when one did not.  A crash ends the process with
// a report of its stack, read by the verdict code.  With FITS_SEQUENCE_TRACE
// set in the environment, every call is written to standard error.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fatal_signal.h"
#include "sequence.h"

namespace {

constexpr int EXIT_FAULTS = 10;
constexpr int DEFAULT_SECONDS = 120;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT [SECONDS [WORKDIR]]\n", argv[0]);
        return 2;
    }
    fits_walk::catch_fatal_signals();
    fits_sequence::limit_file_size();
    alarm(static_cast<unsigned>(argc > 2 ? std::atoi(argv[2]) : DEFAULT_SECONDS));

    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::string dir = argc > 3 ? argv[3] : "";
    bool own_dir = dir.empty();
    if (own_dir) {
        dir = (std::filesystem::temp_directory_path() / "fits_sequence.XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
    }
    bool trace = std::getenv("FITS_SEQUENCE_TRACE") != nullptr;
    fits_walk::Findings found = fits_sequence::run_input(data.data(), data.size(), dir, trace);
    std::error_code ec;
    if (own_dir) std::filesystem::remove_all(dir, ec);
    std::printf("sequence: %d calls, %d broken promises\n%s", found.calls, found.faults, found.details.c_str());
    return found.faults == 0 ? 0 : EXIT_FAULTS;
}
