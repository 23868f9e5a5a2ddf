// fits_walk_file INPUT [SECONDS]: walks INPUT through the library's read paths
// and exits 0 when every call kept its promise, 10 when one did not.  A crash
// ends the process with a report of its stack, read by the verdict code.

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "walk.h"

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

constexpr int EXIT_FAULTS = 10;
constexpr int DEFAULT_SECONDS = 120;

// Writes where the process died, then dies of the same signal.
void report_fatal_signal(int sig) {
    char line[64];
    int len = std::snprintf(line, sizeof line, "==walk== fatal signal %d\n", sig);
    if (write(STDERR_FILENO, line, static_cast<size_t>(len)) < 0) _exit(128 + sig);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_fatal_signals() {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    // A sanitizer reports the memory faults itself; an abort it leaves alone.
    if (__sanitizer_print_stack_trace != nullptr) {
        signal(SIGABRT, report_fatal_signal);
        return;
    }
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, report_fatal_signal);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT [SECONDS]\n", argv[0]);
        return 2;
    }
    catch_fatal_signals();
    alarm(static_cast<unsigned>(argc > 2 ? std::atoi(argv[2]) : DEFAULT_SECONDS));

    std::string tmpl = (std::filesystem::temp_directory_path() / "fits_walk.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    fits_walk::Findings found = fits_walk::walk_file(argv[1], tmpl);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    std::printf("walk: %d calls over %d HDUs, %d broken promises\n%s", found.calls, found.hdus, found.faults,
                found.details.c_str());
    return found.faults == 0 ? 0 : EXIT_FAULTS;
}
