// A test program in a process of its own, the reading of what it wrote when
// it died, and the list of CFITSIO's known faults that reading is held to.

#include "verdict.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

// Turns the ending of a child process into a Verdict that can be compared with a list. replay
// builds the command line and sanitizer options and hands them to run_judged, which collects the
// child's output through a pipe, waits for its end and passes the text to judge_log. A report
// found in that text decides the outcome; the exit status counts only when there is none.
// known_fault then looks up the resulting kind and function among the entries read_known_faults
// loaded, so the spelling kind_of and function_of produce must match the list's.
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

// What marks a frame inside CFITSIO: its module.
const char* const CFITSIO_MODULE = "libcfitsio";

// The signals a report names, by number and by a sanitizer's word for them.
const struct {
    int number;
    const char* word;
    const char* name;
} SIGNALS[] = {
    {SIGSEGV, "SEGV", "SIGSEGV"}, {SIGBUS, "BUS", "SIGBUS"},   {SIGFPE, "FPE", "SIGFPE"},
    {SIGABRT, "ABRT", "SIGABRT"}, {SIGILL, "ILL", "SIGILL"},   {SIGALRM, "ALRM", "SIGALRM"},
};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Leading blanks are skipped, so "    #0 0x4f in f" counts as a frame. judge_log relies on this
// test to see where a stack begins and ends.
bool is_frame(const std::string& line) {
    size_t i = line.find_first_not_of(' ');
    if (i != std::string::npos && line[i] == '#' && i + 1 < line.size() && isdigit(line[i + 1])) return true;
    // glibc's backtrace_symbols_fd: "module(function+0x12)[0x...]"
    return line.find(")[0x") != std::string::npos || line.find(") [0x") != std::string::npos;
}

// The function named by a frame: the word after " in ", or the name inside
// "module(name+0x..)"; "unknown" when the frame names none.
std::string function_of(const std::string& frame) {
    std::string name;
    size_t in = frame.find(" in ");
    if (in != std::string::npos) {
        // "#1 0x7f in ffopen (/lib/x.so+0x12)" gives "ffopen": the name runs to the next blank.
        size_t start = in + 4, end = frame.find(' ', start);
        name = frame.substr(start, end == std::string::npos ? std::string::npos : end - start);
    } else {
        size_t open = frame.find('('), plus = frame.find('+', open);
        // An empty name, as in "module(+0x12)", is refused, and so is a parenthesis that opens
        // with '/', which holds a module's path rather than a function.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1 && frame[open + 1] != '/')
            name = frame.substr(open + 1, plus - open - 1);
    }
    if (name.empty() || name[0] == '0') name = "unknown";
    // The name becomes part of a signature, which the triage uses as a file name, so "ns::f(int)"
    // turns into "ns__f_int_".
    std::string clean;
    for (char c : name) clean += (isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    return clean;
}

// The word after the first ": " in `line` from `after` on.
std::string word_after(const std::string& line, size_t after) {
    size_t colon = line.find(": ", after);
    std::string word;
    if (colon != std::string::npos)
        for (size_t i = colon + 2; i < line.size() && line[i] != ' '; ++i) word += line[i];
    return word;
}

// The kind of a report from its first line and its summary line.
std::string kind_of(const std::string& head, const std::string& summary) {
    // Leaks and runtime errors are settled before the summary is read: a leak summary starts with
    // a byte count, which would otherwise become the kind.
    if (contains(head, "LeakSanitizer")) return "leak";
    if (contains(head, "runtime error:")) return "runtime-error";
    if (contains(head, "==walk== fatal signal")) {
        // The signal number is the last word of the line: "fatal signal 11" gives 11. A number
        // missing from SIGNALS, such as 5, gives "signal-5".
        int number = std::atoi(head.c_str() + head.find_last_of(' ') + 1);
        for (const auto& s : SIGNALS)
            if (s.number == number) return s.name;
        return "signal-" + std::to_string(number);
    }
    // A sanitizer's summary names the kind in one word, where its first line
    // may say it in a sentence.
    std::string word = summary.empty() ? "" : word_after(summary, summary.find("SUMMARY: ") + 9);
    if (word.empty()) word = word_after(head, head.find("ERROR: ") + 7);
    for (const auto& s : SIGNALS)
        if (word == s.word) return s.name;
    std::string clean;
    // Underscores become '-' here, so the first '_' of a signature separates kind from function.
    for (char c : word) clean += (isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
    return clean.empty() ? "report" : clean;
}

// Adds `options` to the value of the variable `name` in the environment.
std::string with_options(const char* name, const std::string& options) {
    const char* now = std::getenv(name);
    // The new options go last because sanitizers let a later setting override an earlier one;
    // whatever else the caller had set stays in force.
    return std::string(name) + "=" + (now != nullptr && *now != '\0' ? std::string(now) + ":" : "") + options;
}

}  // namespace

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::clean: return "clean";
        case Outcome::faults: return "faults";
        case Outcome::cfitsio: return "cfitsio";
        case Outcome::outside: return "outside";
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

    // A start equal to lines.size() means no report yet; it also ends the outer loop once the
    // inner one has found a marker.
    size_t start = lines.size();
    for (size_t i = 0; i < lines.size() && start == lines.size(); ++i)
        for (const char* s : REPORT_STARTS)
            if (contains(lines[i], s)) {
                start = i;
                break;
            }
    if (start == lines.size()) return v;
    std::string summary;
    for (size_t i = start + 1; i < lines.size() && summary.empty(); ++i)
        if (contains(lines[i], "SUMMARY: ")) summary = lines[i];
    v.kind = kind_of(lines[start], summary);
    v.killed = contains(lines[start], "==walk== fatal signal");
    const bool leak = v.kind == "leak";

    // An error report's first stack is where it happened; a leak report has
    // one stack for each leak, and each must lie inside CFITSIO.
    bool in_stack = false, stack_has_cfitsio = false, every_stack_has = true;
    for (size_t i = start + 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!is_frame(line)) {
            // Lines between the report's head and its first frame are passed over, since in_stack
            // is still false. After that, the first line that is no frame ends an error report's
            // search, while a leak report goes on to its next stack.
            if (in_stack && !leak) break;
            if (in_stack) every_stack_has = every_stack_has && stack_has_cfitsio;
            in_stack = false;
            continue;
        }
        if (!in_stack) stack_has_cfitsio = false;
        in_stack = true;
        if (!contains(line, CFITSIO_MODULE) || stack_has_cfitsio) continue;
        stack_has_cfitsio = true;
        if (v.frame.empty()) v.frame = line;
    }
    // A log that ends on a frame never reaches the branch that closes a stack, so the last one is
    // counted here.
    if (in_stack) every_stack_has = every_stack_has && stack_has_cfitsio;
    // With two leaks, one through CFITSIO and one not, the frame is set but the function stays
    // empty, giving "leak_outside". function_of never returns an empty string, so an empty
    // function can stand for "outside".
    if (!v.frame.empty() && (!leak || every_stack_has)) v.function = function_of(v.frame);
    v.outcome = v.function.empty() ? Outcome::outside : Outcome::cfitsio;
    v.signature = v.kind + "_" + (v.function.empty() ? "outside" : v.function);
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
    // Names are compared with their '=' included, so "A=" does not replace "AB=1". Each entry of
    // `env` must contain a '=': without one the compared length is 0 and matches everything.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& add : env)
            replaced = replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // These pointers refer to the strings in `argv` and `environment`, which must stay unchanged
    // until posix_spawn has returned.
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
    // The parent's write end must be closed before reading, or the read loop would never see the
    // end of the pipe.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        v.log = "cannot start " + argv[0];
        return v;
    }
    std::string log;
    char buf[4096];
    // Output is drained before waitpid, because a child blocked on a full pipe would never exit.
    // There is no time limit here; a hanging child has to end itself by its alarm.
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    v = judge_log(log);
    // This follows judge_log because that call replaces the whole Verdict. A death by signal 11
    // gives 139.
    v.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (v.outcome != Outcome::clean) return v;
    // From here on the log holds no report, so the status decides: exit 10 is `faults`, while exit
    // 2, which the sequence program uses when it cannot read its input, is `unexplained`.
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

Verdict replay(const std::string& program, const std::string& input, int timeout_seconds,
               const std::string& workdir, const std::string& lsan_suppressions) {
    // The order matches the replay program's arguments, INPUT [SECONDS [WORKDIR]]. An empty
    // workdir is left out, so the program makes its own.
    std::vector<std::string> argv = {program, input, std::to_string(timeout_seconds)};
    if (!workdir.empty()) argv.push_back(workdir);
    std::vector<std::string> env = {
        with_options("ASAN_OPTIONS", "allocator_may_return_null=1:fast_unwind_on_malloc=0")};
    if (!lsan_suppressions.empty()) env.push_back(with_options("LSAN_OPTIONS", "suppressions=" + lsan_suppressions));
    return run_judged(argv, env);
}

// Entries are appended to `faults`, and those read before a bad line remain there when the result
// is false.
bool read_known_faults(const std::string& path, std::vector<KnownFault>& faults, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Skipped lines count too, so the number in an error is the line's place in the file.
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        // A tab inside the reason makes a fifth field and is refused as well.
        if (fields.size() != 4 || fields[0].empty() || fields[1].empty() || fields[2].empty() || fields[3].empty()) {
            error = path + ":" + std::to_string(number) + ": not four fields separated by tabs";
            return false;
        }
        faults.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return true;
}

// The result points into `faults`, so it holds only while that vector is unchanged. The first
// matching entry wins.
const KnownFault* known_fault(const std::vector<KnownFault>& faults, const Verdict& v) {
    if (v.outcome != Outcome::cfitsio) return nullptr;
    for (const KnownFault& f : faults)
        if (f.kind == v.kind && f.function == v.function) return &f;
    return nullptr;
}

std::vector<std::string> read_names(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The '#' may stand anywhere: "a.fits  # slow" gives "a.fits". Without one, find returns
        // npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        // The '\r' is trimmed at the end so that names from a file with CRLF line ends still equal
        // the input's file name.
        size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos) names.push_back(line.substr(first, last - first + 1));
    }
    return names;
}

}  // namespace fits_walk
