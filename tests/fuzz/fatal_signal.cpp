// The stack of a process dying of a signal, written before it dies.

#include "fatal_signal.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace fits_walk {

namespace {

constexpr int MAX_FRAMES = 64;

// Writes where the process died, then dies of the same signal.
void report_fatal_signal(int sig) {
    char line[64];
    int len = std::snprintf(line, sizeof line, "==walk== fatal signal %d\n", sig);
    if (write(STDERR_FILENO, line, static_cast<size_t>(len)) < 0) _exit(128 + sig);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[MAX_FRAMES];
        backtrace_symbols_fd(frames, backtrace(frames, MAX_FRAMES), STDERR_FILENO);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void catch_fatal_signals() {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    // The stack at an alarm tells where a process hung.  A sanitizer
    // reports the memory faults itself; an abort it leaves alone.
    signal(SIGALRM, report_fatal_signal);
    signal(SIGABRT, report_fatal_signal);
    if (__sanitizer_print_stack_trace != nullptr) return;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, report_fatal_signal);
}

}  // namespace fits_walk
