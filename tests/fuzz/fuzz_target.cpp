// The libFuzzer target: each input is written to a file and walked through
// every read path of the library.  A call that breaks the promise of its
// result aborts, so that the fuzzer keeps the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "walk.h"

namespace {

std::string workdir;
std::string input;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fits_fuzz.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    workdir = tmpl;
    input = workdir + "/input.fits";
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(workdir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    fits_walk::Findings found = fits_walk::walk_file(input, workdir);
    if (found.faults != 0) {
        std::fprintf(stderr, "broken promises:\n%s", found.details.c_str());
        std::abort();
    }
    return 0;
}
