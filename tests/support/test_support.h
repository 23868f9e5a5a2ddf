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

// The same with the files the child writes limited to `bytes` (SIGXFSZ
// ignored, so that a write past them fails with EFBIG): for tests that write
// damaged files or headers declaring more data than a disk holds, which
// CFITSIO pads at the close.  125 when the limit cannot be set.
int in_limited_child(long bytes, const std::function<int()>& body);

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
    // handle for TearDown; open_path does the same for the file at the path
    // `file`, such as one of tests/data.
    FITS_ID open(const std::string& name, int rwmode);
    FITS_ID open_path(const std::string& file, int rwmode = 0);

    // Remembers a handle opened otherwise, for TearDown.
    void track(FITS_ID id) { handles_.push_back(id); }

    // The bytes of file `name` of the test's directory, and a file made of
    // `bytes` as they are.
    std::string bytes(const std::string& name) const;
    void write_bytes(const std::string& name, const std::string& bytes) const;

    // Closes a handle the test closes itself, expecting success.
    static void close(FITS_ID id);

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

// The path of the file `name` of tests/data.
std::string data_file(const std::string& name);

// The bytes of the file at `path`, and a file made of `bytes` as they are.
std::string file_bytes(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// CFITSIO's text for `status`.
std::string status_text(int status);

// The message of the std::runtime_error `call` raises, or "no exception".
std::string raised(const std::function<void()>& call);

// fitsverify's verdict on `path` with its warnings counted too (a wrong
// checksum or an unusual card is a warning): empty when it finds nothing to
// say, otherwise its report.
std::string fitsverify_warnings(const std::string& path);

// The number of HDUs of the file at `path`, counted with raw CFITSIO.
int hdu_count(const std::string& path);

// A card whose value stands right-aligned in columns 11 to 30, as FITS wants
// for the mandatory keywords, and a card of a string value.
std::string value_card(const char* key, const std::string& value);
std::string value_card(const char* key, long long value);
std::string string_card(const char* key, const std::string& text);

// One 80-character card for each text, then END, padded with blanks to
// whole 2880-byte blocks: a header written as bytes.
std::string header_block(const std::vector<std::string>& cards);

// The header of an image of `bitpix` and the axis lengths `dims` (NAXIS1
// first): a primary header, or an IMAGE extension's, with PCOUNT and GCOUNT.
std::vector<std::string> image_cards(int bitpix, const std::vector<long long>& dims, bool primary = true);

// Writes each card through the library, expecting success.
void write_cards(FITS_ID id, const std::vector<std::string>& cards);

// The header of a binary table of `nrows` rows of `naxis1` bytes whose
// columns, named C1, C2, ..., have the TFORM codes `tforms`.
std::vector<std::string> binary_table_cards(const std::vector<std::string>& tforms, long naxis1, long nrows);

// A file whose primary header is exactly `cards`, written with raw CFITSIO.
void raw_header_file(const std::string& path, const std::vector<std::string>& cards);

// Appends to `raw` a binary table of `rows` rows: N (1J) holds 10 x row, S
// (`sform`, a string column) "r<row>".
void add_binary_table(RawFile& raw, int rows, const char* sform = "8A");

// A file of an empty primary HDU and one binary table as add_binary_table
// makes it, written with raw CFITSIO.
void binary_table_file(const std::string& path, int rows, const char* sform = "8A");

// The image geometry a handle stores: the number of axes, then each axis
// length, read through the library.
std::vector<int> stored_geometry(FITS_ID id);

// Leaves BAD_FILEPTR in the register, through a refused handle.
void leave_a_failure();

}  // namespace fits_test
