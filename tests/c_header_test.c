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
    return 0;
}
