// Runs a program of the reliability tests (the walk of one file, a call
// sequence, the allocation-failure workload) in a process of its own and
// says how it ended: cleanly, with broken promises, or with a crash or
// sanitizer report, of which kind and in which CFITSIO function.  A report
// passes only when a reviewed list of CFITSIO's known faults holds its kind
// and function (known_cfitsio_faults.tsv beside this file).
#pragma once

#include <string>
#include <vector>

namespace fits_walk {

enum class Outcome {
    clean,        // it exited 0 and nothing was reported
    faults,       // it exited with a code of its own: a call broke a promise
    cfitsio,      // a report with a frame inside CFITSIO
    outside,      // a report with no frame inside CFITSIO
    timeout,      // it died of its alarm with no report of where it hung
    unexplained,  // any other ending
};

const char* outcome_name(Outcome o);

struct Verdict {
    Outcome outcome = Outcome::unexplained;
    bool killed = false;    // it died of a signal that no sanitizer caught
    int exit_code = -1;     // its exit status, or 128 + the signal that ended it
    std::string kind;       // the report's kind: "heap-buffer-overflow", "SIGSEGV", "SIGABRT", "leak", ...
    std::string function;   // the first frame inside CFITSIO of the report's stack, "unknown" when unnamed
    std::string frame;      // that frame's line
    std::string signature;  // kind and function, for naming inputs
    std::string log;        // everything it wrote
};

// The first report in `log`: its kind (a sanitizer's word for it, or the
// signal's name; a sanitizer's SEGV, BUS, FPE and ABRT count as the signals
// SIGSEGV, SIGBUS, SIGFPE and SIGABRT, which the same fault raises without a
// sanitizer) and the first frame of its stack inside CFITSIO.  In a leak
// report every stack must have a frame inside CFITSIO, else the function is
// left empty.  `clean` when the log holds no report.
Verdict judge_log(const std::string& log);

// Runs `argv` (argv[0] a path) with the "NAME=value" entries of `env` in its
// environment and judges how it ended.  The test programs stop themselves
// with SIGALRM at their time limit and say where they hung, a report of kind
// SIGALRM; a SIGALRM death without that report is a timeout.
Verdict run_judged(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Replays `input` with `program` (fits_walk_file or fits_sequence_file) and a
// limit of `timeout_seconds`, its scratch files in `workdir` (a directory of
// its own when empty).  The replay's leak check skips CFITSIO's own leaks
// (the suppressions file `lsan_suppressions` when not empty), unwinds the
// stacks of allocations fully so that those suppressions see every frame,
// and lets an allocation too large for any machine fail as it would without
// the sanitizer.
Verdict replay(const std::string& program, const std::string& input, int timeout_seconds,
               const std::string& workdir = "", const std::string& lsan_suppressions = "");

// One entry of the list of CFITSIO's known faults.
struct KnownFault {
    std::string kind;      // as Verdict::kind
    std::string function;  // as Verdict::function
    std::string example;   // an input that meets it, relative to the repository's root
    std::string why;       // why the library cannot guard it
};

// Reads the list at `path`: lines of kind, function, example and reason,
// separated by tabs; blank lines and lines starting with '#' are skipped.
// False, with `error` saying why, when the file cannot be read or a line
// lacks a field.
bool read_known_faults(const std::string& path, std::vector<KnownFault>& faults, std::string& error);

// The entry of `faults` that `v`'s report matches by kind and function, or
// null.  Only a report inside a named CFITSIO function can match; a clean
// ending, broken promises, a timeout or any other ending never does.
const KnownFault* known_fault(const std::vector<KnownFault>& faults, const Verdict& v);

// The names listed in `path`, one a line, '#' starting a comment; none when
// the file does not exist.
std::vector<std::string> read_names(const std::string& path);

}  // namespace fits_walk
