// fits_fuzz_triage [--suffix=.EXT] WALKER KEEP_DIR INPUT...: replays each
// input a fuzzer kept with WALKER (fits_walk_file for the read walk,
// fits_sequence_file for call sequences) in a fresh process and says whose
// code the fault lies in.  An input with a fault of a kind not yet kept goes
// into KEEP_DIR, named for that kind with the suffix (.fits by default); one
// that only ran out of time is not kept.  Exits 1 when a fault lies in the
// library's own code (a report there, or a call breaking the promise of its
// result) or in the walker; faults inside CFITSIO are listed only.

#include <cstdio>
#include <filesystem>
#include <string>

#include "verdict.h"

namespace fs = std::filesystem;
using fits_walk::Outcome;

namespace {

constexpr int REPLAY_SECONDS = 60;
// Replays of an input whose report names no frame at all.
constexpr int MORE_REPLAYS = 2;

bool fails_the_run(Outcome o) { return o == Outcome::library || o == Outcome::faults || o == Outcome::walk; }

}  // namespace

int main(int argc, char** argv) {
    std::string suffix = ".fits";
    const std::string option = "--suffix=";
    int first = 1;
    if (argc > 1 && std::string(argv[1]).rfind(option, 0) == 0) suffix = argv[first++] + option.size();
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: %s [--suffix=.EXT] WALKER KEEP_DIR INPUT...\n", argv[0]);
        return 2;
    }
    const std::string walker = argv[first];
    const fs::path keep = argv[first + 1];
    int failing = 0;
    for (int i = first + 2; i < argc; ++i) {
        fits_walk::Verdict v = fits_walk::walk_in_process(walker, argv[i], REPLAY_SECONDS);
        // A sanitizer that faults again while it reports (a wild pointer
        // CFITSIO took from memory it never set) prints no stack; the same
        // input then usually shows its frames on another run.
        for (int k = 0; k < MORE_REPLAYS && v.outcome == Outcome::walk && v.frame.empty(); ++k)
            v = fits_walk::walk_in_process(walker, argv[i], REPLAY_SECONDS);
        if (v.outcome == Outcome::clean) {
            std::printf("%-8s %s: no fault when replayed alone\n", "clean", argv[i]);
            continue;
        }
        std::printf("%-8s %s: %s%s\n         %s\n", fits_walk::outcome_name(v.outcome), argv[i], v.signature.c_str(),
                    v.killed ? " (the process died)" : "", v.frame.c_str());
        if (fails_the_run(v.outcome)) {
            ++failing;
            std::printf("%s\n", v.log.c_str());
        }
        // An input that only takes long costs every later test run that much;
        // it is listed, not kept.
        if (v.outcome == Outcome::timeout || v.signature.rfind("signal-14_", 0) == 0) continue;
        fs::path kept = keep / (v.signature + suffix);
        std::error_code ec;
        if (!fs::exists(kept) && fs::copy_file(argv[i], kept, ec)) std::printf("         kept as %s\n", kept.c_str());
    }
    std::printf("%d of %d inputs with a fault in the library or the walker\n", failing, argc - first - 2);
    return failing == 0 ? 0 : 1;
}
