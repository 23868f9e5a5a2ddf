/* list_headers: prints every card of every HDU of a FITS file, with one line
 * before each header saying what the HDU holds.
 *
 *   list_headers file.fits
 *
 * It asks the file how many HDUs it has and of which type each is, then
 * opens each one, 0 being the primary, as the image or table it is.
 */
#include <fitsio.h> /* CFITSIO's names: IMAGE_HDU, ASCII_TBL, BAD_DIMEN, ... */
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

static void describe_table(FITS_ID id, int n, int type, int rows, int cols) {
    char name[71] = "";
    FITS_read_string_keyword(id, "EXTNAME", name, sizeof name);
    printf("==== HDU %d: %s %s%s%s, %d rows, %d columns\n", n, type == ASCII_TBL ? "ASCII table" : "binary table",
           name[0] ? "\"" : "", name, name[0] ? "\"" : "", rows, cols);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s file.fits\n", argv[0]);
        return 2;
    }
    FITS_ID id;
    if (FITS_open_file(&id, argv[1], 0) != 1) return fail(argv[1]);

    int count = 0;
    if (FITS_get_num_hdus(id, &count) != 1) return fail("count the HDUs");
    for (int n = 0; n < count; ++n) {
        int type = IMAGE_HDU;
        if (FITS_get_hdu_type(id, n, &type) != 1) return fail("tell the type of an HDU");
        if (type == IMAGE_HDU) {
            /* An image of more than four axes gives BAD_DIMEN, current all
             * the same. */
            if (FITS_open_old_img(id, n) == 1)
                describe_image(id, n);
            else if (FITS_err() == BAD_DIMEN)
                printf("==== HDU %d: image of more than four axes\n", n);
            else
                return fail("open an image");
        } else {
            int rows = 0, cols = 0;
            if (FITS_open_old_table(id, n, &rows, &cols) != 1) return fail("open a table");
            describe_table(id, n, type, rows, cols);
            FITS_close_table(id);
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
    printf("==== %d HDUs in %s\n", count, argv[1]);
    return FITS_close_file(id) == 1 ? 0 : fail("close");
}
