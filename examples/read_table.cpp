// read_table: reads back, row by row, the table STARS that write_table
// writes, and prints it with its column names and units.
//
//   read_table in.fits
//
// C++ with the throwing variants: each _ex call returns 1 or raises
// std::runtime_error with a message naming what failed.  Some of them close
// the file before raising (FITS_open_old_table_ex does); the handle is then
// free already.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "fits_public.h"

namespace {

// A plain operation's -1 made into an exception, with CFITSIO's detail.
void check(int result, const std::string& what) {
    if (result == 1) return;
    std::string message = what + ": " + FITS_last_errmsg();
    if (*FITS_last_errdetail() != '\0') message += "\n" + std::string(FITS_last_errdetail());
    throw std::runtime_error(message);
}

// The string keyword `name`, or `fallback` when the header lacks it.
std::string header_string(FITS_ID id, const std::string& name, const std::string& fallback) {
    char value[71];
    if (FITS_read_string_keyword(id, name.c_str(), value, sizeof value) != 1) return fallback;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s in.fits\n", argv[0]);
        return 2;
    }
    FITS_ID id = -1;
    try {
        FITS_open_file_ex(&id, argv[1], 0);  // mode 0: read-only

        // HDU 1 is the table; the primary HDU is 0.  This variant closes the
        // file before it raises.
        int nrows = 0, ncols = 0;
        FITS_open_old_table_ex(id, 1, &nrows, &ncols);
        char extname[71];
        FITS_read_str_keyword_ex(id, "EXTNAME", extname, sizeof extname);
        int tfields = 0;
        FITS_read_int_keyword_ex(id, "TFIELDS", &tfields);
        std::printf("table %s: %d rows, %d columns (TFIELDS = %d)\n", extname, nrows, ncols, tfields);
        if (ncols != 6) throw std::runtime_error("expected the 6 columns that write_table writes");

        for (int c = 1; c <= ncols; ++c) {
            std::string n = std::to_string(c);
            std::string unit = header_string(id, "TUNIT" + n, "");
            std::printf("  column %d: %-8s %-4s%s%s\n", c, header_string(id, "TTYPE" + n, "?").c_str(),
                        header_string(id, "TFORM" + n, "?").c_str(), unit.empty() ? "" : " ", unit.c_str());
        }

        // One call a row, one pointer per column: the string column into a
        // buffer of its width and a terminator, the logical one as the text
        // "T" or "F".  The row cursor starts before row 1.
        for (int r = 1; r <= nrows; ++r) {
            int star = 0;
            char name[13];
            double ra = 0, dec = 0;
            float mag = 0;
            char variable[2];
            check(FITS_read_table(id, &star, name, &ra, &dec, &mag, variable), "FITS_read_table");
            std::printf("read row %d: id %d  %-10s RA %10.6f  Dec %10.6f  V %5.2f  variable %s\n", r, star, name,
                        ra, dec, mag, variable);
        }

        // Reading from a table leaves its NAXIS2 as it is.
        FITS_close_file_ex(id);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "read_table: %s\n", e.what());
        FITS_close_file(id);  // BAD_FILEPTR when the variant has closed it already
        return 1;
    }
    return 0;
}
