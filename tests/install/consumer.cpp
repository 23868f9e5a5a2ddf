// A C++ program built against the installed library through
// find_package(fits_public): a binary table written and read back row by
// row, and an exception of a throwing variant caught across the library.
//
//   consumer_cpp DIR     (the file goes into DIR)
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fits_public.h>
#include <fitsio.h>  // CFITSIO's status names

namespace {

// Failed checks so far; a failure doesn't stop the run, and any count above zero makes the exit
// code 1.
int failures = 0;

// The condition is evaluated before the call, so the status and texts printed are those left by
// the last library call inside it.
void expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "consumer_cpp: %s (status %d: %s; %s)\n", what.c_str(), FITS_err(), FITS_last_errmsg(),
                 FITS_last_errdetail());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/consumer_cpp.fits";
    try {
        FITS_ID id = -1;
        // The _ex calls raise on failure, so they need no expect; the outer catch counts whatever
        // they throw.
        FITS_open_file_ex(&id, path.c_str(), 2);
        int no_axes[1] = {0};
        expect(FITS_open_img_extension(id, 8, 0, no_axes) == 1, "primary HDU");
        for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                 "NAXIS   =                    0", "EXTEND  =                    T"})
            FITS_write_keyword_ex(id, card);
        char tform[2][25] = {"1J", "8A"};
        FITS_open_new_table_ex(id, 2, 2, tform);
        // These cards must agree with tform and the rows written below: 1J takes 4 bytes and 8A
        // takes 8, so NAXIS1 is 12, and NAXIS2 is 2 for the two writes.
        for (const char* card :
             {"XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
              "NAXIS1  =                   12", "NAXIS2  =                    2", "PCOUNT  =                    0",
              "GCOUNT  =                    1", "TFIELDS =                    2", "TTYPE1  = 'N       '",
              "TFORM1  = '1J      '", "TTYPE2  = 'WORD    '", "TFORM2  = '8A      '"})
            FITS_write_keyword_ex(id, card);
        int n = 7;
        // Eight characters for the 8A column plus the terminator.
        char word[9] = "seven";
        FITS_write_table_2_ex(id, &n, word);
        n = 8;
        std::strcpy(word, "eight");
        FITS_write_table_2_ex(id, &n, word);
        FITS_close_file_ex(id);

        FITS_open_file_ex(&id, path.c_str(), 0);
        int rows = 0, cols = 0;
        FITS_open_old_table_ex(id, 1, &rows, &cols);
        expect(rows == 2 && cols == 2, "two rows of two columns");
        // n and word still hold 8 and "eight" from the last write, so this passes only if the read
        // replaces both.
        expect(FITS_read_table(id, &n, word) == 1 && n == 7 && std::string(word) == "seven", "row 1");
        expect(FITS_read_table(id, &n, word) == 1 && n == 8 && std::string(word) == "eight", "row 2");

        // The primary HDU is no table: the variant closes the file and raises.
        const std::string expected = std::string("FITS_open_old_table_ex error : ") + FITS_errmsg(NOT_TABLE);
        // An inner try keeps the expected exception from the outer handler, which would count it
        // as a failure and skip the check on the handle.
        try {
            FITS_open_old_table_ex(id, 0, &rows, &cols);
            expect(false, "FITS_open_old_table_ex on an image raises");
        } catch (const std::runtime_error& e) {
            expect(e.what() == expected, std::string("message: ") + e.what());
        }
        // && runs the close first, so FITS_err gives that close's status.
        expect(FITS_close_file(id) == -1 && FITS_err() == BAD_FILEPTR, "the variant closed the file");
    } catch (const std::exception& e) {
        // An exception landing here skips the remaining checks but still fails the run.
        expect(false, std::string("unexpected exception: ") + e.what());
    }
    if (failures == 0) std::printf("consumer_cpp: the installed library works from C++ (find_package)\n");
    return failures == 0 ? 0 : 1;
}
