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

    /* The description operations, on a handle of no open file. */
    int count = 0, type = 0, datatype = 0, width = 0, column = 0;
    long repeat = 0;
    char name[71], unit[71];
    double pixels[1];
    if (FITS_get_num_hdus(99, &count) != -1 || FITS_err() != 114) return 10;
    if (FITS_get_hdu_type(99, 0, &type) != -1 || FITS_err() != 114) return 11;
    if (FITS_read_image_as(99, 82, pixels) != -1 || FITS_err() != 114) return 12;
    if (FITS_get_column(99, 1, name, unit, &datatype, &repeat, &width) != -1 || FITS_err() != 114) return 13;
    if (FITS_find_column(99, "NAME", &column) != -1 || FITS_err() != 114) return 14;
    return 0;
}
