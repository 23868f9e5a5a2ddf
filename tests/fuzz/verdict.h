// Runs a program of the reliability tests (the walk of one file, the
// allocation-failure workload) in a process of its own and says how it
// ended: cleanly, with broken promises, or with a crash or sanitizer report,
// and in whose code that report lies.
#pragma once

#include <string>
#include <vector>

namespace fits_walk {

enum class Outcome {
    clean,        // it exited 0 and nothing was reported
    faults,       // it exited with a code of its own: a call broke a promise
    cfitsio,      // a report whose first frame of interest is CFITSIO's
    library,      // a report in the library's own code
    walk,         // a report in the test program itself, or in code nobody claims
    timeout,      // it did not end in time
    unexplained,  // any other ending
};

const char* outcome_name(Outcome o);

struct Verdict {
    Outcome outcome = Outcome::unexplained;
    bool killed = false;    // it died of a signal that no sanitizer caught
    bool unforeseeable = false;  // it died where CFITSIO acts on bytes the library cannot see first
    int exit_code = -1;     // its exit status, or 128 + the signal that ended it
    std::string frame;      // the frame that decided where a report lies
    std::string signature;  // the kind of report and that frame's function, for naming inputs
    std::string log;        // everything it wrote
};

// Where the first report in `log` lies, from the first frame of its stack
// that belongs to neither a sanitizer runtime, the C and C++ runtimes nor the
// compression library; for a leak report, any of its stacks in the library
// or the test program decides.  `clean` when the log holds no report.
Verdict judge_log(const std::string& log);

// Runs `argv` (argv[0] a path) with the "NAME=value" entries of `env` in its
// environment and judges how it ended.  The test programs stop themselves
// with SIGALRM at their time limit and say where they hung, which decides as
// for a crash; a SIGALRM death without that report is a timeout.
Verdict run_judged(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Walks `input` with `walker` (the fits_walk_file program) and a limit of
// `timeout_seconds`, its scratch files in `workdir` (a directory of its own
// when empty).
Verdict walk_in_process(const std::string& walker, const std::string& input, int timeout_seconds,
                        const std::string& workdir = "");

// True when the walk ended cleanly, or with a sanitizer report inside CFITSIO
// that the library cannot prevent.  A signal that kills a caller is not
// acceptable, whoever's code raised it, except inside the library's call of
// CFITSIO's open or move to an HDU, which parse a header the library has not
// seen, and inside CFITSIO's tile decompression: there CFITSIO acts on bytes
// that no cheap check of the library sees first.
bool acceptable(const Verdict& v);

}  // namespace fits_walk
