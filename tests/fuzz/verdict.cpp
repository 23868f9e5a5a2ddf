// The walk of one file in a process of its own, and the reading of what it
// wrote when it died.

#include "verdict.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

extern char** environ;

namespace fits_walk {

namespace {

// Exit codes the test programs give for broken promises; sanitizers use
// others (1 and 23 by default).
constexpr int MIN_OWN_EXIT = 10, MAX_OWN_EXIT = 22;

// Markers of the first line of a report.
const char* const REPORT_STARTS[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer",
    "ERROR: libFuzzer",        "runtime error:",       "==walk== fatal signal",
};

// Frames that say nothing about whose code went wrong: sanitizer runtimes,
// the C and C++ runtimes, the allocator, the compression library CFITSIO
// calls, and the walker's own signal report.
const char* const NEUTRAL_FRAMES[] = {
    "libasan",      "libubsan",     "liblsan",       "libclang_rt", "compiler-rt", "libsanitizer",
    "sanitizer_common", "__interceptor_", "__asan", "__sanitizer", "__ubsan",  "__lsan",
    "fuzzer::",     "libc.so",      "libstdc++",     "libgcc_s",    "ld-linux",    "libz.so",
    "libm.so",      "linux-vdso",   "<unknown module>", " in malloc", " in calloc", " in realloc",
    " in free",     " in operator new", " in strdup", " in raise", " in abort",  " in __libc_",
    " in __GI_",    " in __fortify_fail", " in __chk_fail", "_chk ",       " in __pthread_kill",
    // the C library's sources, as a symbolizer names them
    " nptl/",       " signal/",     " stdlib/",      " libio/",     " debug/",     " csu/",
    " string/",     " sysdeps/",
};

// CFITSIO's calls that parse a header before the library can look at it:
// the open and the moves to an HDU.
const char* const HEADER_PARSERS[] = {"ffopen", "ffmahd", "ffmrhd", "ffmnhd"};
// CFITSIO's decompression of image tiles, which no call of the library
// can check beforehand.
const char* const DECOMPRESSION = "imcomp_decompress_tile";

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool is_frame(const std::string& line) {
    size_t i = line.find_first_not_of(' ');
    if (i != std::string::npos && line[i] == '#' && i + 1 < line.size() && isdigit(line[i + 1])) return true;
    // glibc's backtrace_symbols_fd: "module(function+0x12)[0x...]"
    return line.find(")[0x") != std::string::npos || line.find(") [0x") != std::string::npos;
}

bool is_neutral(const std::string& frame) {
    for (const char* n : NEUTRAL_FRAMES)
        if (contains(frame, n)) return true;
    return false;
}

Outcome owner_of(const std::string& location) {
    if (contains(location, "share/src/libs/fits_public") || contains(location, "libfits_public.so"))
        return Outcome::library;
    if (contains(location, "libcfitsio")) return Outcome::cfitsio;
    return Outcome::walk;
}

// The function named by a frame, for signatures: the word after " in ", or
// the name inside "module(name+0x..)".
std::string function_of(const std::string& frame) {
    std::string name;
    size_t in = frame.find(" in ");
    if (in != std::string::npos) {
        size_t start = in + 4, end = frame.find(' ', start);
        name = frame.substr(start, end == std::string::npos ? std::string::npos : end - start);
    } else {
        size_t open = frame.find('('), plus = frame.find('+', open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1 && frame[open + 1] != '/')
            name = frame.substr(open + 1, plus - open - 1);
    }
    if (name.empty() || name[0] == '0') name = "unknown";
    std::string clean;
    for (char c : name) clean += (isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    return clean;
}

// The kind of report in its first line: "heap-buffer-overflow", "SEGV",
// "leak", "runtime-error", "signal-6", ...
std::string kind_of(const std::string& line) {
    if (contains(line, "LeakSanitizer")) return "leak";
    if (contains(line, "runtime error:")) return "runtime-error";
    if (contains(line, "==walk== fatal signal")) {
        size_t n = line.find_last_of(' ');
        return "signal-" + line.substr(n + 1);
    }
    size_t colon = line.find(": ", line.find("ERROR: ") + 7);
    std::string word;
    if (colon != std::string::npos)
        for (size_t i = colon + 2; i < line.size() && line[i] != ' '; ++i) word += line[i];
    if (word.empty()) word = "report";
    std::string clean;
    for (char c : word) clean += (isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
    return clean;
}

}  // namespace

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::clean: return "clean";
        case Outcome::faults: return "faults";
        case Outcome::cfitsio: return "cfitsio";
        case Outcome::library: return "library";
        case Outcome::walk: return "walk";
        case Outcome::timeout: return "timeout";
        case Outcome::unexplained: return "unexplained";
    }
    return "unexplained";
}

Verdict judge_log(const std::string& log) {
    Verdict v;
    v.outcome = Outcome::clean;
    v.log = log;
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    size_t start = lines.size();
    for (size_t i = 0; i < lines.size() && start == lines.size(); ++i)
        for (const char* s : REPORT_STARTS)
            if (contains(lines[i], s)) {
                start = i;
                break;
            }
    if (start == lines.size()) return v;
    const std::string& head = lines[start];
    std::string kind = kind_of(head);
    bool leak = kind == "leak";
    // A sanitizer's summary names the kind of its report in one word; that
    // of a leak report gives its size instead.
    for (size_t i = start + 1; i < lines.size() && !leak; ++i) {
        size_t at = lines[i].find("SUMMARY: ");
        if (at == std::string::npos) continue;
        size_t colon = lines[i].find(": ", at + 9);
        if (colon == std::string::npos) break;
        std::string word;
        for (size_t j = colon + 2; j < lines[i].size() && lines[i][j] != ' '; ++j) word += lines[i][j];
        if (!word.empty()) kind = word;
        break;
    }
    bool fatal_signal = contains(head, "==walk== fatal signal");

    // UBSan names the faulting source line before its stack.
    Outcome first = Outcome::unexplained;
    if (contains(head, "runtime error:")) {
        first = owner_of(head.substr(0, head.find("runtime error:")));
        v.frame = head;
    }
    bool in_stack = false;
    bool stack_decided = first != Outcome::unexplained;
    // The stack of a fatal signal starts in the handler that wrote it; the
    // frames of interest follow the C library's signal trampoline.
    bool in_handler = fatal_signal;
    bool first_stack = true;
    std::string entry;
    for (size_t i = start + 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!is_frame(line)) {
            if (in_stack && !leak) break;  // only the first stack of an error report counts
            in_stack = false;
            continue;
        }
        if (!in_stack) {
            in_stack = true;
            if (leak) stack_decided = false;
        }
        if (!leak && first_stack) {
            if (contains(line, DECOMPRESSION)) v.unforeseeable = true;
            // The CFITSIO call the library made is the last CFITSIO frame
            // before the first frame of the library.
            if (!is_neutral(line) && owner_of(line) == Outcome::cfitsio) entry = line;
            if (!is_neutral(line) && owner_of(line) == Outcome::library) {
                for (const char* parser : HEADER_PARSERS)
                    if (function_of(entry) == parser) v.unforeseeable = true;
                first_stack = false;
            }
        }
        if (in_handler) {
            in_handler = !contains(line, "libc.so");
            continue;
        }
        if (stack_decided || is_neutral(line)) continue;
        Outcome o = owner_of(line);
        stack_decided = true;
        // A leak lies in the library or the walk when any of its stacks does.
        if (first == Outcome::unexplained || (leak && first == Outcome::cfitsio && o != Outcome::cfitsio)) {
            first = o;
            v.frame = line;
        }
    }
    if (first == Outcome::unexplained) first = Outcome::walk;  // a report with no frame anyone claims
    v.outcome = first;
    v.killed = fatal_signal;
    v.signature = kind + "_" + (v.frame.empty() ? "unknown" : function_of(v.frame));
    return v;
}

Verdict run_judged(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Verdict v;
    int out[2];
    if (argv.empty() || pipe(out) != 0) {
        v.log = "cannot start the program";
        return v;
    }
    // The entries of `env` replace those of the same name.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& add : env)
            replaced = replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        v.log = "cannot start " + argv[0];
        return v;
    }
    std::string log;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    v = judge_log(log);
    v.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (v.outcome != Outcome::clean) return v;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return v;
    if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGALRM) {
        v.outcome = Outcome::timeout;
    } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) >= MIN_OWN_EXIT && WEXITSTATUS(wstatus) <= MAX_OWN_EXIT) {
        v.outcome = Outcome::faults;
    } else {
        v.outcome = Outcome::unexplained;
        v.killed = WIFSIGNALED(wstatus);
    }
    v.signature = outcome_name(v.outcome);
    return v;
}

Verdict walk_in_process(const std::string& walker, const std::string& input, int timeout_seconds,
                        const std::string& workdir) {
    std::vector<std::string> argv = {walker, input, std::to_string(timeout_seconds)};
    if (!workdir.empty()) argv.push_back(workdir);
    return run_judged(argv);
}

bool acceptable(const Verdict& v) {
    return v.outcome == Outcome::clean || (v.outcome == Outcome::cfitsio && (!v.killed || v.unforeseeable));
}

}  // namespace fits_walk
