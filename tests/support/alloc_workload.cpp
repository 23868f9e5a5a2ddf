// alloc_workload DIR: a write-then-read workload of the library for tests of
// allocation failures, run with fail_malloc.so preloaded.  It writes an image
// and a table into DIR, reads them back and copies them, with allocation
// number FAIL_MALLOC_AT (0: none) failing, and judges every result:
//   0   every call answered 1 or -1, each -1 with a status, nothing held
//   20  a call broke that promise
//   21  a read that succeeded gave other values than a write that succeeded
//   22  blocks allocated during the workload are still held after the closes
//   24  the allocator was not preloaded
// It prints the number of allocations it made.  Its own code allocates
// nothing while the allocator counts.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal_signal.h"
#include "fits_public.h"

namespace {

// Runs one fixed sequence of library calls twice, first unarmed on warm.fits and then with the
// allocator armed on work.fits. write_file passes its results through write, read_file through
// judge and expect, and these leave their findings in the flags below, which main turns into the
// exit code after disarming. The flags are not reset between the runs, so main starts the second
// run only if the first left them at their initial values. The values compared in read_file repeat
// the formulas of write_file, so the two must change together.
constexpr int EXIT_BROKEN = 20, EXIT_LOST = 21, EXIT_HELD = 22, EXIT_NO_ALLOCATOR = 24;
// The same sizes stand as text in PRIMARY and TABLE (NAXIS1 and NAXIS2), so a change here needs
// one there.
constexpr int WIDTH = 8, HEIGHT = 6, ROWS = 3;

int broken = 0;  // calls that broke the promise of their result
// Once false it stays false: after one failed write the file may lack any later value, so expect
// stops comparing.
bool all_written = true;
bool lost = false;
char first_broken[200];

// Reduces a result to 1 or -1. A result of 0 breaks the promise whatever the status, and so does
// -1 with status 0; a result of 1 is accepted without a look at the status.
int judge(const char* op, int result) {
    if (result == 1) return 1;
    if (result != -1 || FITS_err() == 0) {
        // Only the first breach is kept as text, since later ones may just follow from it; the
        // count goes on.
        if (broken++ == 0)
            std::snprintf(first_broken, sizeof first_broken, "%s returned %d with status %d", op, result, FITS_err());
    }
    return -1;
}

// Judges a call that stores something, and notes when its value cannot be expected back. It hands
// on the raw result, not the judged one.
int write(const char* op, int result) {
    if (judge(op, result) != 1) all_written = false;
    return result;
}

// A read that succeeded after writes that all succeeded must give what was
// written.
void expect(bool same, int result) {
    if (result == 1 && all_written && !same) lost = true;
}

const char* const PRIMARY[] = {"SIMPLE  =                    T", "BITPIX  =                   16",
                               "NAXIS   =                    2", "NAXIS1  =                    8",
                               "NAXIS2  =                    6", "EXTEND  =                    T"};
// The cards must agree with `tform` in write_file. NAXIS1 is the sum of the cell widths: 4 (1J) +
// 4 (1E) + 20 (20A) + 1 (1L) = 29.
const char* const TABLE[] = {"XTENSION= 'BINTABLE'",           "BITPIX  =                    8",
                             "NAXIS   =                    2", "NAXIS1  =                   29",
                             "NAXIS2  =                    3", "PCOUNT  =                    0",
                             "GCOUNT  =                    1", "TFIELDS =                    4",
                             "TTYPE1  = 'N'",                  "TFORM1  = '1J'",
                             "TTYPE2  = 'X'",                  "TFORM2  = '1E'",
                             "TTYPE3  = 'NAME'",               "TFORM3  = '20A'",
                             "TTYPE4  = 'FLAG'",               "TFORM4  = '1L'"};

// main fills this with 199 letters and leaves the last byte as the terminating null. That is more
// than one 80-character card can hold.
char long_text[200];

// Only a failed open ends the function early. After any other failure the remaining calls still
// run, so they are judged in the state the failure left, and the close is reached.
void write_file(const char* name) {
    FITS_ID w = -1;
    if (write("FITS_open_file", FITS_open_file(&w, name, 2)) != 1) return;
    int dims[2] = {WIDTH, HEIGHT};
    write("FITS_open_img_extension", FITS_open_img_extension(w, 16, 2, dims));
    for (const char* card : PRIMARY) write("FITS_write_keyword", FITS_write_keyword(w, card));
    short pixels[WIDTH * HEIGHT];
    // The largest value is 47 * 3 = 141, well inside a short.
    for (int i = 0; i < WIDTH * HEIGHT; ++i) pixels[i] = static_cast<short>(i * 3);
    write("FITS_write_image", FITS_write_image(w, pixels));
    write("FITS_write_checksum", FITS_write_checksum(w));
    write("FITS_update_int_keyword", FITS_update_int_keyword(w, "ANSWER", 42));
    write("FITS_update_string_keyword", FITS_update_string_keyword(w, "LONGSTR", long_text));
    write("FITS_update_double_keyword", FITS_update_double_keyword(w, "HALF", 0.5));

    char tform[4][25] = {"1J", "1E", "20A", "1L"};
    write("FITS_open_new_table", FITS_open_new_table(w, ROWS, 4, tform));
    // The open may give 1 with a status set, which write lets pass, so the status is checked here
    // as well.
    if (FITS_err() != 0) all_written = false;  // a rejected code leaves its status
    for (const char* card : TABLE) write("FITS_write_keyword", FITS_write_keyword(w, card));
    for (int row = 1; row <= ROWS; ++row) {
        int n = row * 10;
        // Multiples of 0.25 are exact in a float, so read_file can compare with ==. Row 3 holds
        // 30, 0.75, "row 3" and "T".
        float x = row * 0.25f;
        char name[21];
        std::snprintf(name, sizeof name, "row %d", row);
        write("FITS_write_table", FITS_write_table(w, &n, &x, name, row % 2 ? "T" : "F"));
    }
    // The close counts as a write, because CFITSIO may still have buffered data to put in the file
    // at that point.
    write("FITS_close_file", FITS_close_file(w));
}

void read_file(const char* name, const char* copy) {
    FITS_ID r = -1;
    if (judge("FITS_open_file", FITS_open_file(&r, name, 0)) != 1) return;
    char card[81];
    // An empty card marks the end of the header. The limit of 100 ends the loop when failing calls
    // never deliver one.
    if (judge("FITS_read_first_keyword", FITS_read_first_keyword(r, card)) == 1)
        for (int n = 0; n < 100 && card[0] != '\0'; ++n)
            judge("FITS_read_next_keyword", FITS_read_next_keyword(r, card));
    int answer = 0;
    expect(answer == 42, judge("FITS_read_int_keyword", FITS_read_int_keyword(r, "ANSWER", &answer)));
    char text[sizeof long_text];
    int result = judge("FITS_read_string_keyword", FITS_read_string_keyword(r, "LONGSTR", text, sizeof text));
    expect(std::strcmp(text, long_text) == 0, result);
    double half = 0;
    expect(half == 0.5, judge("FITS_read_double_keyword", FITS_read_double_keyword(r, "HALF", &half)));

    short pixels[WIDTH * HEIGHT] = {};
    judge("FITS_open_old_img", FITS_open_old_img(r, 0));
    result = judge("FITS_read_img_extension", FITS_read_img_extension(r, pixels));
    bool same = true;
    for (int i = 0; i < WIDTH * HEIGHT; ++i) same = same && pixels[i] == i * 3;
    expect(same, result);

    int nrows = 0, ncols = 0;
    // A failed open skips the rows, but the copy and the close below still run.
    if (judge("FITS_open_old_table", FITS_open_old_table(r, 1, &nrows, &ncols)) == 1) {
        for (int row = 1; row <= ROWS; ++row) {
            int n = 0;
            float x = 0;
            // Both texts start empty because the comparison below calls strcmp even when the read
            // failed and filled nothing in.
            char name[21] = "", flag[2] = "";
            char want[21];
            std::snprintf(want, sizeof want, "row %d", row);
            result = judge("FITS_read_table", FITS_read_table(r, &n, &x, name, flag));
            expect(n == row * 10 && x == row * 0.25f && std::strcmp(name, want) == 0 &&
                       std::strcmp(flag, row % 2 ? "T" : "F") == 0,
                   result);
        }
        unsigned char raw[8];
        judge("FITS_table_move_to_row", FITS_table_move_to_row(r, 0));
        judge("FITS_read_row", FITS_read_row(r, raw));
    }
    FITS_ID c = -1;
    if (judge("FITS_open_file", FITS_open_file(&c, copy, 2)) == 1) {
        // HDUs are numbered from 0 here: 0 is the image and 1 the table.
        judge("FITS_copy_hduno", FITS_copy_hduno(r, 0, c));
        judge("FITS_copy_hduno", FITS_copy_hduno(r, 1, c));
        judge("FITS_close_file", FITS_close_file(c));
    }
    // Reached after every failure but that of the first open, so a block still held afterwards is
    // not due to a handle the workload forgot.
    judge("FITS_close_file", FITS_close_file(r));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    fits_walk::catch_fatal_signals();
    // The two functions are looked up at run time, so the program links without the allocator and
    // can report its absence.
    auto arm = reinterpret_cast<void (*)(long)>(dlsym(RTLD_DEFAULT, "fail_malloc_arm"));
    auto disarm = reinterpret_cast<void (*)(long*, long*)>(dlsym(RTLD_DEFAULT, "fail_malloc_disarm"));
    if (arm == nullptr || disarm == nullptr) return EXIT_NO_ALLOCATOR;
    const char* at = std::getenv("FAIL_MALLOC_AT");
    // Text that is no number gives 0 too, and then no allocation fails.
    long fail_at = at != nullptr ? std::atol(at) : 0;
    // i stops at 198; byte 199 keeps the zero of static storage and ends the string.
    for (size_t i = 0; i + 1 < sizeof long_text; ++i) long_text[i] = static_cast<char>('a' + i % 26);

    char name[4096], copy[4096], warm[4096], warm_copy[4096];
    std::snprintf(name, sizeof name, "%s/work.fits", argv[1]);
    std::snprintf(copy, sizeof copy, "%s/copy.fits", argv[1]);
    std::snprintf(warm, sizeof warm, "%s/warm.fits", argv[1]);
    std::snprintf(warm_copy, sizeof warm_copy, "%s/warm-copy.fits", argv[1]);

    // A first run makes CFITSIO's one-time allocations before the count.
    write_file(warm);
    read_file(warm, warm_copy);
    // The text after the colon is empty when a value was lost or a write failed but no call broke
    // its promise.
    if (broken != 0 || lost || !all_written) {
        std::printf("the workload fails without any allocation failure: %s\n", first_broken);
        return EXIT_BROKEN;
    }

    // Nothing is printed between arming and disarming, since stdio may allocate a buffer on first
    // output and that would be counted.
    arm(fail_at);
    write_file(name);
    read_file(name, copy);
    long allocations = 0, held = 0;
    disarm(&allocations, &held);

    std::printf("allocations %ld, held %ld\n", allocations, held);
    // A run with several faults reports the first in this order: broken promise, lost value, held
    // blocks.
    if (broken != 0) {
        std::printf("%s\n", first_broken);
        return EXIT_BROKEN;
    }
    if (lost) return EXIT_LOST;
    // The allocator gives -1 when it lost track of the blocks, and that counts as a failure too.
    if (held != 0) return EXIT_HELD;
    return 0;
}
