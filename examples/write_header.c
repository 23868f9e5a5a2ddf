/* write_header: writes a FITS file whose primary HDU has no data, card by
 * card, then opens it again and prints its header record by record.
 *
 *   write_header out.fits
 */
#include <stdio.h>
#include <string.h>

#include "fits_public.h"

static int fail(const char* what) {
    fprintf(stderr, "%s: %s\n%s\n", what, FITS_last_errmsg(), FITS_last_errdetail());
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s out.fits\n", argv[0]);
        return 2;
    }
    static const char* cards[] = {
        "SIMPLE  =                    T / file conforms to FITS standard",
        "BITPIX  =                   16 / bits per data value",
        "NAXIS   =                    0 / no data in the primary HDU",
        "OBSERVER= 'A. Observer'        / who took the data",
        "EXPTIME =                 30.0 / exposure time [s]",
        "END",  /* ignored: CFITSIO writes the END card itself */
    };
    FITS_ID id;
    if (FITS_open_file(&id, argv[1], 2) != 1) return fail("create");
    for (size_t i = 0; i < sizeof cards / sizeof cards[0]; ++i)
        if (FITS_write_keyword(id, cards[i]) != 1) return fail("write card");
    /* A typed update replaces the value of an existing keyword. */
    if (FITS_update_double_keyword(id, "EXPTIME", 45.5) != 1) return fail("update EXPTIME");
    if (FITS_close_file(id) != 1) return fail("close");

    /* Read it back: the walk ends with "END" and then the empty string. */
    if (FITS_open_file(&id, argv[1], 0) != 1) return fail("open");
    char card[81];
    if (FITS_read_first_keyword(id, card) != 1) return fail("read first card");
    do {
        printf("%s\n", card);
        FITS_read_next_keyword(id, card);
    } while (card[0] != '\0');
    return FITS_close_file(id) == 1 ? 0 : fail("close");
}
