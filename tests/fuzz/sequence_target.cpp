// The libFuzzer target of call sequences: each input is a program of library
// calls and a FITS file (see sequence.h), run on a copy of the file in mode 1
// and in mode 0 beside a new file.  A call that breaks the promise of its
// result aborts, so that the fuzzer keeps the input.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sequence.h"

namespace {

std::string workdir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fits_sequence.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    workdir = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(workdir, ec);
    });
    // prerr prints on standard output, which the fuzzer does not read.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set in the process that runs inputs, not in a parent that only
    // forks them, whose log may grow past the limit.
    static bool limited = false;
    if (!limited) {
        fits_sequence::limit_file_size();
        limited = true;
    }
    fits_walk::Findings found = fits_sequence::run_input(data, size, workdir, false);
    if (found.faults != 0) {
        std::fprintf(stderr, "broken promises:\n%s", found.details.c_str());
        std::abort();
    }
    return 0;
}
