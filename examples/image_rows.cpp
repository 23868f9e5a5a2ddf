// image_rows: writes a 16-bit image one row at a time, as a camera or a
// reduction step would deliver it, then opens the file again and reads the
// image back whole.
//
//   image_rows out.fits
//
// C++, with the throwing variants for opening and closing and plain calls,
// checked, for the rest.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fits_public.h"

namespace {

constexpr int ROWS = 6;
constexpr int PIXELS = 10;  // pixels in a row

// A plain operation's -1 made into an exception, with CFITSIO's detail.
void check(int result, const std::string& what) {
    if (result == 1) return;
    std::string message = what + ": " + FITS_last_errmsg();
    if (*FITS_last_errdetail() != '\0') message += "\n" + std::string(FITS_last_errdetail());
    throw std::runtime_error(message);
}

// A header card in FITS fixed format, its value right-aligned in column 30.
std::string card(const char* name, const char* value, const char* comment) {
    char text[81];
    std::snprintf(text, sizeof text, "%-8.8s= %20s / %s", name, value, comment);
    return text;
}

std::string card(const char* name, int value, const char* comment) {
    return card(name, std::to_string(value).c_str(), comment);
}

// Pixel value of row r (1-based) and column x: a ramp each row can be told by.
short pixel(int r, int x) { return static_cast<short>(1000 * r + x); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.fits\n", argv[0]);
        return 2;
    }
    FITS_ID id = -1;
    try {
        FITS_open_file_ex(&id, argv[1], 2);

        // A 16-bit image for row transfers: rows of PIXELS * 2 bytes.  The
        // header is ours to write; NAXIS1 is the row length.
        check(FITS_open_new_image(id, ROWS, PIXELS * 2), "FITS_open_new_image");
        for (const std::string& c : {card("SIMPLE", "T", "conforms to FITS standard"),
                                     card("BITPIX", 16, "16-bit signed pixels"), card("NAXIS", 2, "two axes"),
                                     card("NAXIS1", PIXELS, "pixels in a row"), card("NAXIS2", ROWS, "rows")})
            FITS_write_keyword_ex(id, c.c_str());  // closes the file before it raises

        // Each call writes the next row: 1, 2, 3, ...
        std::vector<short> row(PIXELS);
        for (int r = 1; r <= ROWS; ++r) {
            for (int x = 0; x < PIXELS; ++x) row[x] = pixel(r, x);
            check(FITS_write_image_row(id, row.data()), "FITS_write_image_row");
        }
        std::printf("wrote %d rows of %d pixels to %s\n", ROWS, PIXELS, argv[1]);
        FITS_close_file_ex(id);

        // Read it back: open the primary HDU (number 0) as an image in its
        // natural layout, ask its size, read every pixel at once.
        FITS_open_file_ex(&id, argv[1], 0);
        FITS_open_old_img_ex(id, 0);  // closes the file before it raises
        int naxis = 0, width = 0, height = 0;
        FITS_get_img_naxis(id, &naxis);
        check(FITS_get_img_naxisn(id, 1, &width), "FITS_get_img_naxisn");
        check(FITS_get_img_naxisn(id, 2, &height), "FITS_get_img_naxisn");
        std::vector<short> image(static_cast<size_t>(width) * height);  // FITS_read_image fills it all
        check(FITS_read_image(id, image.data()), "FITS_read_image");
        FITS_close_file_ex(id);

        std::printf("read back a %d-axis image of %d x %d pixels:\n", naxis, width, height);
        int wrong = 0;
        for (int r = 1; r <= height; ++r) {
            std::printf("  row %d:", r);
            for (int x = 0; x < width; ++x) {
                short v = image[static_cast<size_t>(r - 1) * width + x];  // the first axis varies fastest
                std::printf(" %5d", v);
                if (v != pixel(r, x)) ++wrong;
            }
            std::printf("\n");
        }
        if (wrong != 0) throw std::runtime_error(std::to_string(wrong) + " pixels differ from those written");
        std::printf("every pixel reads back as written\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image_rows: %s\n", e.what());
        FITS_close_file(id);  // BAD_FILEPTR when a variant has closed it already
        return 1;
    }
    return 0;
}
