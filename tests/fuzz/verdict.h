// Runs the walk of one file in a process of its own and says how it ended:
// cleanly, with broken promises, or with a crash or sanitizer report, and in
// whose code that report lies.
#pragma once

#include <string>

namespace fits_walk {

enum class Outcome {
    clean,        // every call kept its promise, nothing was reported
    faults,       // a call broke its promise (a result other than 1 or -1, ...)
    cfitsio,      // a sanitizer report whose first frame of interest is CFITSIO's
    library,      // a sanitizer report in the library's own code
    walk,         // a sanitizer report in the walk itself, or in code nobody claims
    signal,       // the walk died of a signal outside any sanitizer
    timeout,      // the walk did not end in time
    unexplained,  // any other ending
};

const char* outcome_name(Outcome o);

struct Verdict {
    Outcome outcome = Outcome::unexplained;
    std::string frame;      // the frame that decided where a report lies
    std::string signature;  // the kind of report and that frame's function, for naming inputs
    std::string log;        // everything the walk wrote
};

// Where the first report in `log` lies, from the first frame of its stack
// that belongs to neither a sanitizer runtime, the C and C++ runtimes nor the
// compression library; for a leak report, any of its stacks in the library
// or the walk decides.  `clean` when the log holds no report.
Verdict judge_log(const std::string& log);

// Walks `input` by running `walker` (the fits_walk_file program) on it with
// a limit of `timeout_seconds`.
Verdict walk_in_process(const std::string& walker, const std::string& input, int timeout_seconds);

// True when the outcome is clean, or a report inside CFITSIO that the library
// cannot prevent.
bool acceptable(const Verdict& v);

}  // namespace fits_walk
