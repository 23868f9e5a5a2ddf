/* list_headers: prints every card of every HDU of a FITS file, with one line
 * before each header saying what the HDU holds.
 *
 *   list_headers file.fits
 *
 * It moves from HDU to HDU by number, 0 being the primary, until the move
 * fails past the last one.
 */
#include <fitsio.h> /* CFITSIO's status names: END_OF_FILE, NOT_IMAGE, ... */
#include <stdio.h>

#include "fits_public.h"

static int fail(const char* what) {
    fprintf(stderr, "list_headers: %s: %s (status %d)\n%s\n", what, FITS_last_errmsg(), FITS_err(),
            FITS_last_errdetail());
    return 1;
}

/* Prints what HDU `n`, current in `id`, holds. */
static void describe_image(FITS_ID id, int n) {
    int naxis = 0, bitpix = 0;
    FITS_get_img_naxis(id, &naxis);
    FITS_read_int_keyword(id, "BITPIX", &bitpix);
    printf("==== HDU %d: image, BITPIX %d, %d axes", n, bitpix, naxis);
    for (int a = 1; a <= naxis; ++a) {
        int len = 0;
        FITS_get_img_naxisn(id, a, &len);
        printf("%s%d", a == 1 ? ": " : " x ", len);
    }
    printf("\n");
}

static void describe_table(FITS_ID id, int n, int rows, int cols) {
    char kind[71] = "", name[71] = "";
    FITS_read_string_keyword(id, "XTENSION", kind, sizeof kind);
    FITS_read_string_keyword(id, "EXTNAME", name, sizeof name);
    printf("==== HDU %d: %s %s%s%s, %d rows, %d columns\n", n, kind[0] == 'T' ? "ASCII table" : "binary table",
           name[0] ? "\"" : "", name, name[0] ? "\"" : "", rows, cols);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s file.fits\n", argv[0]);
        return 2;
    }
    FITS_ID id;
    if (FITS_open_file(&id, argv[1], 0) != 1) return fail(argv[1]);

    int n = 0;
    for (;; ++n) {
        /* FITS_open_old_img moves to HDU n before it looks at it: an image
         * of more than four axes gives BAD_DIMEN, current all the same, and
         * any other HDU that is no image NOT_IMAGE, so a table is confirmed
         * by opening it as one.  Past the last HDU the image open fails
         * with END_OF_FILE. */
        int rows = 0, cols = 0;
        if (FITS_open_old_img(id, n) == 1) {
            describe_image(id, n);
        } else if (FITS_err() == BAD_DIMEN) {
            printf("==== HDU %d: image of more than four axes\n", n);
        } else if (FITS_err() == NOT_IMAGE && FITS_open_old_table(id, n, &rows, &cols) == 1) {
            describe_table(id, n, rows, cols);
            FITS_close_table(id);
        } else if (FITS_err() == END_OF_FILE) {
            break;
        } else {
            fprintf(stderr, "list_headers: HDU %d cannot be read\n", n);
            return fail(argv[1]);
        }

        /* The walk: every card, then "END", then the empty string.  Going on
         * to the empty string resets the end-of-walk flag, which all handles
         * share. */
        char card[81];
        if (FITS_read_first_keyword(id, card) != 1) return fail("read the first card");
        while (card[0] != '\0') {
            printf("%s\n", card);
            FITS_read_next_keyword(id, card);
        }
        if (FITS_err() != 0) return fail("walk the header");
    }
    printf("==== %d HDUs in %s\n", n, argv[1]);
    return FITS_close_file(id) == 1 ? 0 : fail("close");
}
