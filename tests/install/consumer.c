/* A C program built against the installed library through pkg-config:
 * writes a primary header card by card, reads a keyword back and meets a
 * failure with its status, text and detail.
 *
 *   consumer_c DIR     (the file goes into DIR)
 */
#include <stdio.h>
#include <string.h>

#include <fits_public.h>
#include <fitsio.h> /* CFITSIO's status names, through the same pkg-config flags */

static int failures = 0;

static void expect(int ok, const char* what) {
    if (ok) return;
    ++failures;
    fprintf(stderr, "consumer_c: %s (status %d: %s; %s)\n", what, FITS_err(), FITS_last_errmsg(),
            FITS_last_errdetail());
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/consumer_c.fits", argv[1]);

    FITS_ID id = -1;
    expect(FITS_open_file(&id, path, 2) == 1, "create");
    expect(FITS_write_keyword(id, "SIMPLE  =                    T") == 1, "SIMPLE");
    expect(FITS_write_keyword(id, "BITPIX  =                    8") == 1, "BITPIX");
    expect(FITS_write_keyword(id, "NAXIS   =                    0") == 1, "NAXIS");
    expect(FITS_update_int_keyword(id, "ANSWER", 42) == 1, "ANSWER");
    expect(FITS_close_file(id) == 1, "close");

    int answer = 0;
    expect(FITS_open_file(&id, path, 0) == 1, "open");
    expect(FITS_read_int_keyword(id, "ANSWER", &answer) == 1 && answer == 42, "read ANSWER back");
    expect(FITS_close_file(id) == 1, "close");

    /* A refused handle: -1, the status, its text and the library's detail. */
    expect(FITS_close_file(id) == -1, "second close refused");
    expect(FITS_err() == BAD_FILEPTR && strlen(FITS_last_errmsg()) > 0 && strlen(FITS_last_errdetail()) > 0,
           "BAD_FILEPTR with a text and a detail");

    if (failures == 0) printf("consumer_c: the installed library works from C (pkg-config)\n");
    return failures == 0 ? 0 : 1;
}
