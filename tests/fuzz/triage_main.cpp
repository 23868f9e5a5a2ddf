// fits_fuzz_triage [--suffix=.EXT] KNOWN SUPPRESSIONS PENDING REPLAY KEEP_DIR INPUT...:
// replays each input a fuzzer kept with REPLAY (fits_walk_file for the read
// walk, fits_sequence_file for call sequences) in a fresh process, its leak
// check skipping CFITSIO's own leaks (the LeakSanitizer suppressions file
// SUPPRESSIONS), and holds what it reports to KNOWN, the list of CFITSIO's
// known faults.  A report the list holds is listed as expected; any other
// report, signal, broken promise or ending fails the run, and that input goes
// into KEEP_DIR, named for its kind and CFITSIO function with the suffix
// (.fits by default), unless an input of that name is kept already.  The
// inputs named in PENDING (a file of names, one a line; "-" for none) meet
// faults of the library that are being fixed: theirs are listed, not failed.
// An input that only ran out of time is not kept.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "verdict.h"

namespace fs = std::filesystem;
using fits_walk::Outcome;

namespace {

constexpr int REPLAY_SECONDS = 60;
// Replays of an input whose report names no frame at all: a sanitizer that
// faults again while it reports (a wild pointer CFITSIO took from memory it
// never set) prints no stack, and the same input then usually shows its
// frames on another run.
constexpr int MORE_REPLAYS = 2;

}  // namespace

int main(int argc, char** argv) {
    std::string suffix = ".fits";
    const std::string option = "--suffix=";
    int first = 1;
    if (argc > 1 && std::string(argv[1]).rfind(option, 0) == 0) suffix = argv[first++] + option.size();
    if (argc < first + 5) {
        std::fprintf(stderr, "usage: %s [--suffix=.EXT] KNOWN SUPPRESSIONS PENDING REPLAY KEEP_DIR INPUT...\n",
                     argv[0]);
        return 2;
    }
    std::vector<fits_walk::KnownFault> known;
    std::string error;
    if (!fits_walk::read_known_faults(argv[first], known, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const std::string suppressions = argv[first + 1];
    const std::vector<std::string> pending = fits_walk::read_names(argv[first + 2]);
    const std::string program = argv[first + 3];
    const fs::path keep = argv[first + 4];
    int failing = 0, inputs = argc - first - 5;
    for (int i = first + 5; i < argc; ++i) {
        fits_walk::Verdict v = fits_walk::replay(program, argv[i], REPLAY_SECONDS, "", suppressions);
        for (int k = 0; k < MORE_REPLAYS && v.outcome == Outcome::outside && v.frame.empty(); ++k)
            v = fits_walk::replay(program, argv[i], REPLAY_SECONDS, "", suppressions);
        if (v.outcome == Outcome::clean) {
            std::printf("clean    %s: no fault when replayed alone\n", argv[i]);
            continue;
        }
        if (const fits_walk::KnownFault* f = fits_walk::known_fault(known, v)) {
            std::printf("expected %s: %s, a known fault inside CFITSIO (%s)\n", argv[i], v.signature.c_str(),
                        f->why.c_str());
            continue;
        }
        const std::string name = fs::path(argv[i]).filename().string();
        if (std::find(pending.begin(), pending.end(), name) != pending.end()) {
            std::printf("pending  %s: %s, a fault of the library being fixed\n", argv[i], v.signature.c_str());
            continue;
        }
        ++failing;
        std::printf("FAILED   %s: %s (%s, exit %d)%s\n         %s\n%s\n", argv[i], v.signature.c_str(),
                    fits_walk::outcome_name(v.outcome), v.exit_code, v.killed ? ", the process died" : "",
                    v.frame.c_str(), v.log.c_str());
        // An input that only takes long costs every later test run that much;
        // it is listed, not kept.
        if (v.outcome == Outcome::timeout || v.kind == "SIGALRM") continue;
        fs::path kept = keep / (v.signature + suffix);
        std::error_code ec;
        if (!fs::exists(kept) && fs::copy_file(argv[i], kept, ec)) std::printf("         kept as %s\n", kept.c_str());
    }
    std::printf("%d of %d inputs with a fault that is no known fault of CFITSIO\n", failing, inputs);
    return failing == 0 ? 0 : 1;
}
