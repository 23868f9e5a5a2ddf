// fits_walk_file INPUT [SECONDS [WORKDIR]]: walks INPUT through the library's
// read paths, with its scratch files in WORKDIR (a new directory by default),
// and exits 0 when every call kept its promise, 10 when one did not.  A crash
// ends the process with a report of its stack, read by the verdict code.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fatal_signal.h"
#include "walk.h"

namespace {

constexpr int EXIT_FAULTS = 10;
constexpr int DEFAULT_SECONDS = 120;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT [SECONDS]\n", argv[0]);
        return 2;
    }
    fits_walk::catch_fatal_signals();
    alarm(static_cast<unsigned>(argc > 2 ? std::atoi(argv[2]) : DEFAULT_SECONDS));

    std::string dir = argc > 3 ? argv[3] : "";
    bool own_dir = dir.empty();
    if (own_dir) {
        dir = (std::filesystem::temp_directory_path() / "fits_walk.XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
    }
    fits_walk::Findings found = fits_walk::walk_file(argv[1], dir);
    std::error_code ec;
    if (own_dir) std::filesystem::remove_all(dir, ec);
    std::printf("walk: %d calls over %d HDUs, %d broken promises\n%s", found.calls, found.hdus, found.faults,
                found.details.c_str());
    return found.faults == 0 ? 0 : EXIT_FAULTS;
}
