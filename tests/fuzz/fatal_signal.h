// A report of where a process died of a signal that no sanitizer reports,
// in the form the verdict code reads.
#pragma once

namespace fits_walk {

// From now on SIGALRM, SIGABRT and, without a sanitizer, SIGSEGV, SIGBUS,
// SIGFPE and SIGILL first write "==walk== fatal signal N" and the stack to
// standard error, then end the process as the signal would have.
void catch_fatal_signals();

}  // namespace fits_walk
