/* copy_headers: copies every header of a FITS file, card by card, into a new
 * file, HDU by HDU: the header walk reads each card, FITS_write_keyword
 * appends it.  Only headers are copied; CFITSIO fills each data unit the
 * headers declare with zeros when the new file is closed.  (A table with
 * variable-length columns needs its heap: FITS_copy_hduno copies such an
 * HDU whole.)
 *
 *   copy_headers in.fits out.fits
 */
#include <fitsio.h> /* CFITSIO's status names: END_OF_FILE, NOT_IMAGE, ... */
#include <stdio.h>

#include "fits_public.h"

static int fail(const char* what) {
    fprintf(stderr, "copy_headers: %s: %s (status %d)\n%s\n", what, FITS_last_errmsg(), FITS_err(),
            FITS_last_errdetail());
    return 1;
}

/* Makes HDU `n` of `id` current, whatever it holds: 1, 0 past the last HDU,
 * -1 on a failure.  FITS_open_old_img moves to the HDU before it looks at
 * it: an image of more than four axes gives BAD_DIMEN, current all the
 * same.  Its NOT_IMAGE says only that the HDU current after the move is no
 * image, which a failed move also gives when the HDU it leaves current is a
 * table, so a table is confirmed by opening it as one.  Past the last HDU
 * one of the two opens fails with END_OF_FILE. */
static int move_to_hdu(FITS_ID id, int n) {
    int rows, cols;
    if (FITS_open_old_img(id, n) == 1 || FITS_err() == BAD_DIMEN) return 1;
    if (FITS_err() == NOT_IMAGE && FITS_open_old_table(id, n, &rows, &cols) == 1) return FITS_close_table(id);
    return FITS_err() == END_OF_FILE ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s in.fits out.fits\n", argv[0]);
        return 2;
    }
    FITS_ID in, out;
    if (FITS_open_file(&in, argv[1], 0) != 1) return fail(argv[1]);
    if (FITS_open_file(&out, argv[2], 2) != 1) return fail(argv[2]);

    int n = 0;
    for (;; ++n) {
        int moved = move_to_hdu(in, n);
        if (moved == 0) break;
        if (moved < 0) return fail("move to the next HDU");

        /* A new HDU starts with an empty header: the cards copied into it
         * make it an image or a table. */
        int no_axes[1] = {0};
        if (FITS_open_img_extension(out, 8, 0, no_axes) != 1) return fail("append an HDU");

        /* The walk delivers every card, then "END" (which FITS_write_keyword
         * ignores), then the empty string.  Walking on to the empty string
         * matters: the end-of-walk flag is shared by all handles, and a walk
         * left at "END" makes the next walk on any handle start empty. */
        char card[81];
        int cards = 0;
        if (FITS_read_first_keyword(in, card) != 1) return fail("read the first card");
        while (card[0] != '\0') {
            if (FITS_write_keyword(out, card) != 1) return fail(card);
            ++cards;
            FITS_read_next_keyword(in, card);
        }
        /* A failed read ends the walk with the empty string and its status. */
        if (FITS_err() != 0) return fail("walk the header");
        printf("HDU %d: copied %d cards (END included, and ignored)\n", n, cards);
    }

    if (FITS_close_file(in) != 1) return fail("close the input");
    if (FITS_close_file(out) != 1) return fail("close the copy");
    printf("copied the headers of %d HDUs from %s to %s\n", n, argv[1], argv[2]);
    return 0;
}
