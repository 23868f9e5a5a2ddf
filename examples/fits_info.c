/* fits_info: prints what a FITS file holds, one line per HDU: its number,
 * type and EXTNAME, then an image's BITPIX and axes, or a table's rows and
 * each column's name, cell type and width.
 *
 *   fits_info file.fits
 *
 * The cell type is what FITS_read_table and FITS_write_table take a pointer
 * to for the column: short, int, double, text(8) (a char buffer of 8 + 1
 * bytes), logical (a char buffer of 2), and so on; "none" marks a column
 * they take no pointer for.
 */
#include <fitsio.h> /* CFITSIO's names: IMAGE_HDU, ASCII_TBL, TSTRING, ... */
#include <stdio.h>
#include <string.h>

#include "fits_public.h"

static int fail(const char* what) {
    fprintf(stderr, "fits_info: %s: %s (status %d)\n%s\n", what, FITS_last_errmsg(), FITS_err(),
            FITS_last_errdetail());
    return 1;
}

/* The C type of a cell of `datatype`, as FITS_get_column names it. */
static const char* cell_type(int datatype) {
    switch (datatype) {
        case TBYTE: return "byte";
        case TSHORT: return "short";
        case TINT: return "int";
        case TFLOAT: return "float";
        case TDOUBLE: return "double";
        case TSTRING: return "text";
        case TLOGICAL: return "logical";
        default: return "none";
    }
}

/* An image's BITPIX and axes; a compressed image has its own in ZBITPIX.
 * `opened` is false for an image of more axes than a handle keeps. */
static void print_image(FITS_ID id, int opened) {
    int bitpix = 0;
    if (FITS_read_int_keyword(id, "ZBITPIX", &bitpix) != 1) FITS_read_int_keyword(id, "BITPIX", &bitpix);
    printf("BITPIX %d", bitpix);
    if (!opened) {
        printf(", more than four axes\n");
        return;
    }
    int naxis = 0;
    FITS_get_img_naxis(id, &naxis);
    if (naxis == 0) printf(", no data");
    for (int a = 1; a <= naxis; ++a) {
        int len = 0;
        FITS_get_img_naxisn(id, a, &len);
        printf("%s%d", a == 1 ? ", " : " x ", len);
    }
    printf("\n");
}

/* A table's rows and columns. */
static int print_table(FITS_ID id, int rows, int cols) {
    printf("%d rows", rows);
    for (int j = 1; j <= cols; ++j) {
        char name[71], unit[71];
        int datatype = 0, width = 0;
        long repeat = 0;
        if (FITS_get_column(id, j, name, unit, &datatype, &repeat, &width) != 1) return fail("describe a column");
        printf("%s %s %s", j == 1 ? ":" : ",", name[0] ? name : "(no name)", cell_type(datatype));
        if (datatype == TSTRING) printf("(%d)", width);
        if (repeat > 1 && datatype != TSTRING) printf("[%ld]", repeat);
        if (unit[0]) printf(" [%s]", unit);
    }
    printf("\n");
    return 0;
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
    printf("%s: %d HDU%s\n", argv[1], count, count == 1 ? "" : "s");
    printf("No.  Type          EXTNAME   Contents\n");
    for (int n = 0; n < count; ++n) {
        int type = IMAGE_HDU;
        if (FITS_get_hdu_type(id, n, &type) != 1) return fail("tell the type of an HDU");
        /* The type query leaves the current HDU where it was: the HDU is
         * opened as what it is, then its header read.  An image of more
         * than four axes gives BAD_DIMEN, current all the same. */
        int opened = 0, rows = 0, cols = 0;
        if (type == IMAGE_HDU) {
            opened = FITS_open_old_img(id, n) == 1;
            if (!opened && FITS_err() != BAD_DIMEN) return fail("open an image");
        } else if (FITS_open_old_table(id, n, &rows, &cols) != 1) {
            return fail("open a table");
        }
        char extname[71] = "";
        if (FITS_read_string_keyword(id, "EXTNAME", extname, sizeof extname) != 1 && n == 0)
            strcpy(extname, "PRIMARY");
        const char* kind = type == IMAGE_HDU ? "image" : type == ASCII_TBL ? "ASCII table" : "binary table";
        printf("%3d  %-12s  %-8s  ", n, kind, extname);
        if (type == IMAGE_HDU)
            print_image(id, opened);
        else if (print_table(id, rows, cols) != 0)
            return 1;
        FITS_close_table(id);
    }
    return FITS_close_file(id) == 1 ? 0 : fail("close");
}
