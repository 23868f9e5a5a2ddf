// Shared test fixtures: directories, child processes and the independent readers.

#include "test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Makes the files the tests read, runs other programs and child processes, and checks what the
// library wrote. run_program carries the astropy and fitsverify helpers, and in_child carries the
// two restricted children. Cards built by value_card and string_card are collected into whole
// headers, which go out as bytes, through the library or through raw CFITSIO. FitsTest keeps each
// handle it opens until TearDown, which closes them before it removes the directory. Most helpers
// report trouble as a failed expectation and still return a value, so the calling test goes on.
extern char** environ;

namespace fits_test {

namespace {

// An exit with 3 gives 3, and an end by signal 11 gives 128 + 11 = 139. A program that itself
// exits with 139 looks the same.
int exit_code_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

// Starts the program with both output streams on one pipe, reads the pipe to its end and then
// collects the exit status. When the pipe or the start fails, exit_code keeps its initial -1.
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
    // The pointers refer to the strings of `argv`, which outlive the call; posix_spawnp takes
    // char* but does not change the text.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading, or read would never see the end of the
    // output.
    close(out[1]);
    // The output is drained before waitpid: a child that fills the pipe blocks until someone
    // reads, and waiting first would then hang both.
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
    // The output is returned after a failure too, so a comparison in the caller is likely to fail
    // as well.
    EXPECT_EQ(run.exit_code, 0) << "astropy script failed:\n" << script << "\n" << run.output;
    return run.output;
}

// The quiet run decides and a second, full run supplies the text. Since an empty result means a
// valid file, a failure without output is given a text of its own.
std::string fitsverify_errors(const std::string& path) {
    ProgramRun run = run_program({FITSVERIFY, "-q", "-e", path});
    if (run.exit_code == 0) return "";
    ProgramRun full = run_program({FITSVERIFY, path});
    return full.output.empty() ? "fitsverify failed" : full.output;
}

// The body runs in a forked copy of the test, so it can use the captured variables, but its
// changes to them do not reach the parent. Neither do expectations that fail inside it: only the
// exit code comes back. The body should return 0 to 255, as an exit status keeps just the low 8
// bits (256 would arrive as 0).
int in_child(const std::function<int()>& body) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = body();
        // _exit does not flush stdio, so what the body printed would be lost without this.
        std::fflush(nullptr);
#ifdef FITS_TEST_COVERAGE
        std::exit(rc);  // the library's coverage counts are written at exit, which _exit skips
#else
        // Leaves without running the exit handlers and static destructors inherited from the test
        // program.
        _exit(rc);
#endif
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return exit_code_of(wstatus);
}

// The limit is set in the child because it holds for the whole process. It bounds the size of each
// file, not their total.
int in_limited_child(long bytes, const std::function<int()>& body) {
    return in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 125;
        limit.rlim_cur = static_cast<rlim_t>(bytes);  // the soft limit only: the hard one stays
        // Fails when `bytes` is above the hard limit, as a soft limit may not exceed it.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 125;
        return body();
    });
}

// Drops to the other user in the child, since the change cannot be undone there. When the tests do
// not run as root, the body simply runs as the current user.
int as_unprivileged_user(const std::function<int()>& body) {
    return in_child([&] {
        const passwd* nobody = getpwnam("nobody");
        uid_t uid = nobody ? nobody->pw_uid : 65534;
        gid_t gid = nobody ? nobody->pw_gid : 65534;
        // The group goes first: once the user is changed, the process no longer has the right to
        // change its group. 99 tells that the change failed and the body did not run.
        if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) return 99;
        return body();
    });
}

void FitsTest::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fits_public_test.XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so `tmpl` holds the real name only after
    // this call. It makes the directory for its owner alone, hence the permissions below.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // An unprivileged child must be able to reach files made here.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
}

void FitsTest::TearDown() {
    // The results are ignored, because closing a handle a second time is expected to fail.
    for (FITS_ID id : handles_) FITS_close_file(id);  // 114 for those the test closed itself
    handles_.clear();
    std::error_code ec;
    // With an error code, remove_all does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::filesystem::remove_all(dir_, ec);
}

FITS_ID FitsTest::open(const std::string& name, int rwmode) { return open_path(path(name), rwmode); }

FITS_ID FitsTest::open_path(const std::string& file, int rwmode) {
    FITS_ID id = -1;
    EXPECT_EQ(FITS_open_file(&id, file.c_str(), rwmode), 1)
        << file << " mode " << rwmode << ": " << FITS_last_errmsg() << " " << FITS_last_errdetail();
    // The id starts at -1, so this tells whether a handle was given. One that came with a failing
    // result is tracked too.
    if (id >= 0) track(id);
    return id;
}

std::string FitsTest::bytes(const std::string& name) const { return file_bytes(path(name)); }

void FitsTest::write_bytes(const std::string& name, const std::string& bytes) const {
    write_file(path(name), bytes);
}

// The handle stays in the list for TearDown, which tries it again.
void FitsTest::close(FITS_ID id) {
    EXPECT_EQ(FITS_close_file(id), 1) << FITS_last_errmsg() << " " << FITS_last_errdetail();
}

// The leading "!" makes CFITSIO replace an existing file instead of refusing. status_ is shared by
// all calls on the file: once it is set, later CFITSIO calls do nothing, so callers chain them
// unchecked.
RawFile::RawFile(const std::string& path) {
    fits_create_file(&fptr_, ("!" + path).c_str(), &status_);
    EXPECT_EQ(status_, 0) << "cannot create " << path;
}

// Reports the first error of the whole chain. The file is complete only after this close, so a
// RawFile must go out of scope before the file is read.
RawFile::~RawFile() {
    if (fptr_ != nullptr) fits_close_file(fptr_, &status_);
    EXPECT_EQ(status_, 0) << "CFITSIO status while writing a test file";
}

std::string data_file(const std::string& name) { return std::string(FITS_TEST_DATA_DIR) + "/" + name; }

// A file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string status_text(int status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    return text;
}

// Exceptions of other types pass through to the test.
std::string raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

std::string fitsverify_warnings(const std::string& path) {
    ProgramRun quiet = run_program({FITSVERIFY, "-q", path});
    if (quiet.exit_code == 0) return "";
    return run_program({FITSVERIFY, path}).output;
}

int hdu_count(const std::string& path) {
    fitsfile* f = nullptr;
    // `n` stays 0 when the open fails, and the failure shows in the status checked at the end.
    int status = 0, n = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_get_num_hdus(f, &n, &status);
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0) << path;
    return n;
}

// The key is padded or cut to 8 characters; with "= " and a value of 20 characters the text ends
// at column 30. A longer value is not cut and runs on past it. The result is not padded to 80.
std::string value_card(const char* key, const std::string& value) {
    char card[FLEN_CARD];
    std::snprintf(card, sizeof card, "%-8.8s= %20s", key, value.c_str());
    return card;
}

// A plain int argument comes here too, so 8 and "8" give the same card.
std::string value_card(const char* key, long long value) { return value_card(key, std::to_string(value)); }

// Pads the text inside the quotes to the 8 characters FITS asks for in XTENSION: IMAGE becomes
// 'IMAGE   '.
std::string string_card(const char* key, const std::string& text) {
    char card[FLEN_CARD];
    std::snprintf(card, sizeof card, "%-8.8s= '%-8s'", key, text.c_str());
    return card;
}

std::string header_block(const std::vector<std::string>& cards) {
    std::string h;
    for (std::string c : cards) {
        // Works on a copy, and cuts a text longer than 80 characters as well as padding a shorter
        // one.
        c.resize(80, ' ');
        h += c;
    }
    h += std::string("END").append(77, ' ');
    // Rounds up to whole blocks: 36 cards with END are 2880 bytes and stay so, while 37 are 2960
    // and become 5760.
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

// The cards come in the order FITS prescribes for the mandatory keywords. Empty `dims` gives NAXIS
// = 0 and no axis cards.
std::vector<std::string> image_cards(int bitpix, const std::vector<long long>& dims, bool primary) {
    std::vector<std::string> cards = {primary ? value_card("SIMPLE", "T") : string_card("XTENSION", "IMAGE"),
                                      value_card("BITPIX", bitpix),
                                      value_card("NAXIS", static_cast<long long>(dims.size()))};
    for (size_t i = 0; i < dims.size(); ++i)
        cards.push_back(value_card(("NAXIS" + std::to_string(i + 1)).c_str(), dims[i]));
    if (!primary) {
        cards.push_back(value_card("PCOUNT", 0));
        cards.push_back(value_card("GCOUNT", 1));
    }
    return cards;
}

void write_cards(FITS_ID id, const std::vector<std::string>& cards) {
    for (const std::string& c : cards) EXPECT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
}

// `naxis1` is not worked out from the codes, so the caller passes their sum: {"1J", "4A"} needs 4
// + 4 = 8.
std::vector<std::string> binary_table_cards(const std::vector<std::string>& tforms, long naxis1, long nrows) {
    std::vector<std::string> cards = {
        string_card("XTENSION", "BINTABLE"), value_card("BITPIX", 8),     value_card("NAXIS", 2),
        value_card("NAXIS1", naxis1),        value_card("NAXIS2", nrows), value_card("PCOUNT", 0),
        value_card("GCOUNT", 1), value_card("TFIELDS", static_cast<long long>(tforms.size()))};
    for (size_t j = 0; j < tforms.size(); ++j) {
        const std::string n = std::to_string(j + 1);
        cards.push_back(string_card(("TTYPE" + n).c_str(), "C" + n));
        cards.push_back(string_card(("TFORM" + n).c_str(), tforms[j]));
    }
    return cards;
}

void raw_header_file(const std::string& path, const std::vector<std::string>& cards) {
    RawFile raw(path);
    for (const auto& c : cards) fits_write_record(raw.fptr(), c.c_str(), raw.status());
}

void add_binary_table(RawFile& raw, int rows, const char* sform) {
    char n_name[] = "N", s_name[] = "S", n_form[] = "1J";
    // fits_create_tbl takes writable char*, so the code is copied with its terminating null.
    std::vector<char> s_form(sform, sform + std::strlen(sform) + 1);
    char* ttype[] = {n_name, s_name};
    char* tform[] = {n_form, s_form.data()};
    // Created with 0 rows; the table grows as the cells of each row are written.
    fits_create_tbl(raw.fptr(), BINARY_TBL, 0, 2, ttype, tform, nullptr, nullptr, raw.status());
    for (int r = 1; r <= rows; ++r) {
        int n = 10 * r;
        std::string s = "r" + std::to_string(r);
        char* cell = s.data();
        fits_write_col(raw.fptr(), TINT, 1, r, 1, 1, &n, raw.status());
        // For TSTRING CFITSIO expects an array of string pointers, hence the address of `cell`.
        fits_write_col(raw.fptr(), TSTRING, 2, r, 1, 1, &cell, raw.status());
    }
}

void binary_table_file(const std::string& path, int rows, const char* sform) {
    RawFile raw(path);
    fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
    add_binary_table(raw, rows, sform);
}

std::vector<int> stored_geometry(FITS_ID id) {
    // If the first call fails, n stays -1, the loop does not run and the result is {-1}. An 8 x 6
    // image gives {2, 8, 6}.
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

// A failed ASSERT returns from this function only; the calling test is marked failed but goes on.
void leave_a_failure() {
    int n = 0;
    ASSERT_EQ(FITS_get_img_naxis(-1, &n), -1);
    ASSERT_EQ(FITS_err(), BAD_FILEPTR);
}

}  // namespace fits_test
