/* The public header as a C program sees it: it compiles as C99 and its plain
 * operations link with C names. */
#include "fits_public.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    FITS_ID id = 0;
    if (FITS_err() != 0) return 1;
    if (FITS_open_file(&id, "/nonexistent-dir/none.fits", 0) != -1) return 2;
    if (FITS_err() != 104) return 3;
    if (strlen(FITS_last_errmsg()) == 0) return 4;
    printf("%s\n", FITS_last_errdetail());
    {
        int data_ok = 0, hdu_ok = 0;
        if (FITS_write_checksum(-1) != -1 || FITS_err() != 114) return 5;
        if (FITS_verify_checksum(-1, &data_ok, &hdu_ok) != -1 || FITS_err() != 114) return 6;
    }
    return 0;
}
