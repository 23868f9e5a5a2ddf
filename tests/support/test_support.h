// Shared test fixtures: a fresh directory per test, handles closed at the
// end, and the independent readers (fitsverify, astropy) run as programs.
#pragma once

#include <fitsio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fits_public.h"

namespace fits_test {

// What a program printed on standard output and how it ended.
struct ProgramRun {
    int exit_code = -1;  // exit status, or 128 + the signal that ended it
    std::string output;  // standard output and standard error, merged
};

// Runs `argv` (argv[0] looked up on PATH) with no shell and waits for it.
ProgramRun run_program(const std::vector<std::string>& argv);

// Runs a Python script with the interpreter that imports astropy; the script
// sees `args` as sys.argv[1:].  Fails the test when the script does not exit 0.
std::string astropy(const std::string& script, const std::vector<std::string>& args = {});

// fitsverify's quiet verdict on `path`: empty when the file is valid,
// otherwise its report.
std::string fitsverify_errors(const std::string& path);

// How a child process ended that ran `body`: its exit code (`body`'s result),
// or 128 + the signal that killed it.  Output of the child goes to the test's
// standard output.
int in_child(const std::function<int()>& body);

// The same as an unprivileged user (nobody), for tests of file permissions:
// root reads and writes every file.
int as_unprivileged_user(const std::function<int()>& body);

// A fresh directory per test, and every handle the test opened through it
// closed at the end: the handle table outlives each test.
class FitsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A path inside the test's directory.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Opens `name` with FITS_open_file, expecting success, and remembers the
    // handle for TearDown.
    FITS_ID open(const std::string& name, int rwmode);

    // Remembers a handle opened otherwise, for TearDown.
    void track(FITS_ID id) { handles_.push_back(id); }

    // The bytes of file `name` of the test's directory.
    std::string bytes(const std::string& name) const;

    std::filesystem::path dir_;

private:
    std::vector<FITS_ID> handles_;
};

// A file written with raw CFITSIO, so that read tests do not lean on the
// library's writer.  Fails the test on any CFITSIO status.
class RawFile {
public:
    explicit RawFile(const std::string& path);
    ~RawFile();
    fitsfile* fptr() { return fptr_; }
    int* status() { return &status_; }

private:
    fitsfile* fptr_ = nullptr;
    int status_ = 0;
};

// A card whose value stands right-aligned in columns 11 to 30, as FITS wants
// for the mandatory keywords, and a card of a string value.
std::string value_card(const char* key, const std::string& value);
std::string string_card(const char* key, const std::string& text);

// The image geometry a handle stores: the number of axes, then each axis
// length, read through the library.
std::vector<int> stored_geometry(FITS_ID id);

// Leaves BAD_FILEPTR in the register, through a refused handle.
void leave_a_failure();

}  // namespace fits_test
