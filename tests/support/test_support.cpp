// Shared test fixtures: directories, child processes and the independent readers.

#include "test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fits_test {

namespace {

int exit_code_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv) {
    ProgramRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        run.exit_code = exit_code_of(wstatus);
    } else {
        run.output = "cannot start " + argv[0];
    }
    close(out[0]);
    return run;
}

std::string astropy(const std::string& script, const std::vector<std::string>& args) {
    // Warnings (astropy's about unusual cards among them) would mix with the output.
    std::vector<std::string> argv = {FITS_TEST_PYTHON, "-W", "ignore", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << "astropy script failed:\n" << script << "\n" << run.output;
    return run.output;
}

std::string fitsverify_errors(const std::string& path) {
    ProgramRun run = run_program({FITSVERIFY, "-q", "-e", path});
    if (run.exit_code == 0) return "";
    ProgramRun full = run_program({FITSVERIFY, path});
    return full.output.empty() ? "fitsverify failed" : full.output;
}

int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = body();
        std::fflush(nullptr);
#ifdef FITS_TEST_COVERAGE
        std::exit(rc);  // the library's coverage counts are written at exit, which _exit skips
#else
        _exit(rc);
#endif
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return exit_code_of(wstatus);
}

int as_unprivileged_user(const std::function<int()>& body) {
    return in_child([&] {
        const passwd* nobody = getpwnam("nobody");
        uid_t uid = nobody ? nobody->pw_uid : 65534;
        gid_t gid = nobody ? nobody->pw_gid : 65534;
        if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) return 99;
        return body();
    });
}

void FitsTest::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fits_public_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // An unprivileged child must be able to reach files made here.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
}

void FitsTest::TearDown() {
    for (FITS_ID id : handles_) FITS_close_file(id);  // 114 for those the test closed itself
    handles_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

FITS_ID FitsTest::open(const std::string& name, int rwmode) {
    FITS_ID id = -1;
    EXPECT_EQ(FITS_open_file(&id, path(name).c_str(), rwmode), 1)
        << name << " mode " << rwmode << ": " << FITS_last_errmsg() << " " << FITS_last_errdetail();
    if (id >= 0) track(id);
    return id;
}

std::string FitsTest::bytes(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

RawFile::RawFile(const std::string& path) {
    fits_create_file(&fptr_, ("!" + path).c_str(), &status_);
    EXPECT_EQ(status_, 0) << "cannot create " << path;
}

RawFile::~RawFile() {
    if (fptr_ != nullptr) fits_close_file(fptr_, &status_);
    EXPECT_EQ(status_, 0) << "CFITSIO status while writing a test file";
}

std::string value_card(const char* key, const std::string& value) {
    char card[FLEN_CARD];
    std::snprintf(card, sizeof card, "%-8.8s= %20s", key, value.c_str());
    return card;
}

std::string string_card(const char* key, const std::string& text) {
    char card[FLEN_CARD];
    std::snprintf(card, sizeof card, "%-8.8s= '%-8s'", key, text.c_str());
    return card;
}

std::vector<int> stored_geometry(FITS_ID id) {
    int n = -1;
    EXPECT_EQ(FITS_get_img_naxis(id, &n), 1);
    std::vector<int> g = {n};
    for (int i = 1; i <= n; ++i) {
        int len = -1;
        EXPECT_EQ(FITS_get_img_naxisn(id, i, &len), 1) << "axis " << i;
        g.push_back(len);
    }
    return g;
}

void leave_a_failure() {
    int n = 0;
    ASSERT_EQ(FITS_get_img_naxis(-1, &n), -1);
    ASSERT_EQ(FITS_err(), BAD_FILEPTR);
}

}  // namespace fits_test
