/* write_table: writes a FITS file with a small primary image and a binary
 * table of stars, the way most programs use the library: create the file,
 * write each HDU's header card by card, then its data, and close.
 *
 *   write_table out.fits
 *
 * Plain C: the plain operations have C linkage and return 1 or -1; after a
 * -1 the status register says what went wrong.
 */
#include <stdio.h>

#include "fits_public.h"

/* Prints what failed with the status text and CFITSIO's detail. */
static int fail(const char* what) {
    fprintf(stderr, "write_table: %s: %s (status %d)\n%s\n", what, FITS_last_errmsg(), FITS_err(),
            FITS_last_errdetail());
    return 1;
}

/* Header cards in FITS fixed format: the keyword in columns 1-8, "= " and
 * the value right-aligned in columns 11-30 (a string starts there in quotes),
 * then the comment. */
static int int_card(FITS_ID id, const char* name, int value, const char* comment) {
    char card[81];
    snprintf(card, sizeof card, "%-8.8s= %20d / %s", name, value, comment);
    return FITS_write_keyword(id, card);
}

static int logical_card(FITS_ID id, const char* name, int value, const char* comment) {
    char card[81];
    snprintf(card, sizeof card, "%-8.8s= %20s / %s", name, value ? "T" : "F", comment);
    return FITS_write_keyword(id, card);
}

static int string_card(FITS_ID id, const char* name, const char* value, const char* comment) {
    char card[81];
    snprintf(card, sizeof card, "%-8.8s= '%-8s' / %s", name, value, comment);
    return FITS_write_keyword(id, card);
}

/* The table: one star a row. */
#define NSTARS 4
#define NCOLUMNS 6

struct star {
    int id;
    char name[13]; /* 12A, and its terminator */
    double ra, dec;
    float mag;
    const char* variable; /* logical cell: "F" is false, anything else true */
};

static const struct star stars[NSTARS] = {
    {1, "Sirius", 101.287155, -16.716116, -1.46f, "F"},
    {2, "Betelgeuse", 88.792939, 7.407064, 0.42f, "T"},
    {3, "Vega", 279.234735, 38.783689, 0.03f, "F"},
    {4, "Mira", 34.836617, -2.977640, 6.53f, "T"},
};

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s out.fits\n", argv[0]);
        return 2;
    }

    /* Mode 2 creates the file, replacing any file of that name. */
    FITS_ID id;
    if (FITS_open_file(&id, argv[1], 2) != 1) return fail("create the file");

    /* HDU 0, the primary: an 8 x 5 image of 16-bit pixels.  The new HDU's
     * header is empty; the mandatory cards come first, in this order. */
    int naxes[2] = {8, 5}; /* NAXIS1 (pixels in a row), NAXIS2 (rows) */
    if (FITS_open_img_extension(id, 16, 2, naxes) != 1) return fail("create the primary image");
    if (logical_card(id, "SIMPLE", 1, "conforms to FITS standard") != 1 ||
        int_card(id, "BITPIX", 16, "16-bit signed pixels") != 1 ||
        int_card(id, "NAXIS", 2, "two axes") != 1 ||
        int_card(id, "NAXIS1", naxes[0], "pixels in a row") != 1 ||
        int_card(id, "NAXIS2", naxes[1], "rows") != 1 ||
        logical_card(id, "EXTEND", 1, "extensions follow") != 1 ||
        string_card(id, "OBJECT", "ramp", "a test pattern") != 1)
        return fail("write the primary header");
    /* A typed update adds a keyword with its value formatted by CFITSIO. */
    if (FITS_update_double_keyword(id, "EXPTIME", 12.5) != 1) return fail("add EXPTIME");

    short pixels[5][8]; /* FITS order: the first axis varies fastest */
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x) pixels[y][x] = (short)(100 * y + x);
    if (FITS_write_image(id, pixels) != 1) return fail("write the image");

    /* HDU 1: a binary table.  The TFORM codes tell the row transfers what
     * each column holds; the header cards tell the file. */
    char tform[NCOLUMNS][25] = {"1J", "12A", "1D", "1D", "1E", "1L"};
    static const char* ttype[NCOLUMNS] = {"ID", "NAME", "RA", "DEC", "VMAG", "VARIABLE"};
    static const char* tunit[NCOLUMNS] = {"", "", "deg", "deg", "mag", ""};
    if (FITS_open_new_table(id, NSTARS, NCOLUMNS, tform) != 1) return fail("create the table");
    if (string_card(id, "XTENSION", "BINTABLE", "binary table extension") != 1 ||
        int_card(id, "BITPIX", 8, "8-bit bytes") != 1 ||
        int_card(id, "NAXIS", 2, "two-dimensional table") != 1 ||
        int_card(id, "NAXIS1", 4 + 12 + 8 + 8 + 4 + 1, "bytes in a row") != 1 ||
        int_card(id, "NAXIS2", NSTARS, "rows") != 1 ||
        int_card(id, "PCOUNT", 0, "no heap") != 1 ||
        int_card(id, "GCOUNT", 1, "one group") != 1 ||
        int_card(id, "TFIELDS", NCOLUMNS, "columns in a row") != 1)
        return fail("write the table header");
    for (int c = 0; c < NCOLUMNS; ++c) {
        char key[9];
        snprintf(key, sizeof key, "TTYPE%d", c + 1);
        if (string_card(id, key, ttype[c], "column name") != 1) return fail("write TTYPEn");
        snprintf(key, sizeof key, "TFORM%d", c + 1);
        if (string_card(id, key, tform[c], "column format") != 1) return fail("write TFORMn");
        if (tunit[c][0] != '\0') {
            snprintf(key, sizeof key, "TUNIT%d", c + 1);
            if (string_card(id, key, tunit[c], "column unit") != 1) return fail("write TUNITn");
        }
    }
    if (string_card(id, "EXTNAME", "STARS", "name of this HDU") != 1) return fail("write EXTNAME");
    /* An END card is ignored: CFITSIO keeps the END card itself. */
    FITS_write_keyword(id, "END");

    /* One call a row: one pointer per column, in column order.  Strings and
     * logicals go as char*, numbers as pointers to int, double, float. */
    for (int r = 0; r < NSTARS; ++r) {
        const struct star* s = &stars[r];
        int star_id = s->id;
        double ra = s->ra, dec = s->dec;
        float mag = s->mag;
        if (FITS_write_table(id, &star_id, s->name, &ra, &dec, &mag, s->variable) != 1)
            return fail("write a row");
        printf("wrote row %d: %-10s RA %10.6f  Dec %10.6f  V %5.2f  variable %s\n", r + 1, s->name, ra, dec,
               mag, s->variable);
    }

    /* Closing releases the table (recording in NAXIS2 the rows written) and
     * frees the handle. */
    if (FITS_close_file(id) != 1) return fail("close the file");
    printf("wrote %s: a primary image of %d x %d pixels and the table STARS of %d rows\n", argv[1], naxes[0],
           naxes[1], NSTARS);
    return 0;
}
