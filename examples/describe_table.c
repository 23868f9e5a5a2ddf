/* describe_table: prints the columns of a table of any FITS file and its
 * first rows, read with FITS_read_table through cells the program sizes
 * from the column descriptions alone.
 *
 *   describe_table file.fits [hdu [rows]]     (HDU 1 and 5 rows by default)
 *
 * FITS_read_table takes one pointer per column that has a cell, in column
 * order, and no pointer for the others.  The program builds that list from
 * FITS_get_column: a buffer of the cell's type for each column that has
 * one, then passes the list in one call, padded with null pointers that
 * the call never takes.
 */
#include <fitsio.h> /* CFITSIO's datatype codes: TSTRING, TDOUBLE, ... */
#include <stdio.h>
#include <stdlib.h>

#include "fits_public.h"

/* The most cells this program passes in one call. */
#define MAX_CELLS 16

/* One cell: a number of the column's type, or text. */
struct cell {
    int datatype;
    union {
        unsigned char b;
        short s;
        int i;
        float f;
        double d;
    } number;
    char* text; /* width + 1 bytes, for text and logical cells */
};

static int fail(const char* what) {
    fprintf(stderr, "describe_table: %s: %s (status %d)\n%s\n", what, FITS_last_errmsg(), FITS_err(),
            FITS_last_errdetail());
    return 1;
}

/* The pointer FITS_read_table takes for `c`. */
static void* cell_pointer(struct cell* c) {
    switch (c->datatype) {
        case TBYTE: return &c->number.b;
        case TSHORT: return &c->number.s;
        case TINT: return &c->number.i;
        case TFLOAT: return &c->number.f;
        case TDOUBLE: return &c->number.d;
        default: return c->text; /* TSTRING and TLOGICAL */
    }
}

static void print_cell(const struct cell* c) {
    switch (c->datatype) {
        case TBYTE: printf("%u", c->number.b); break;
        case TSHORT: printf("%d", c->number.s); break;
        case TINT: printf("%d", c->number.i); break;
        case TFLOAT: printf("%.7g", c->number.f); break;
        case TDOUBLE: printf("%.15g", c->number.d); break;
        default: printf("%s", c->text);
    }
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s file.fits [hdu [rows]]\n", argv[0]);
        return 2;
    }
    int hdu = argc > 2 ? atoi(argv[2]) : 1;
    int shown = argc > 3 ? atoi(argv[3]) : 5;
    FITS_ID id;
    int rows = 0, cols = 0;
    if (FITS_open_file(&id, argv[1], 0) != 1) return fail(argv[1]);
    if (FITS_open_old_table(id, hdu, &rows, &cols) != 1) return fail("open the table");

    struct cell cells[MAX_CELLS];
    void* p[MAX_CELLS] = {0};
    int ncells = 0, status = 0;
    printf("HDU %d: %d rows, %d columns\n", hdu, rows, cols);
    for (int j = 1; j <= cols && status == 0; ++j) {
        char name[71], unit[71];
        int datatype = 0, width = 0;
        long repeat = 0;
        if (FITS_get_column(id, j, name, unit, &datatype, &repeat, &width) != 1) return fail("describe a column");
        printf("  column %d %-12s datatype %2d, repeat %ld, width %d%s%s\n", j, name, datatype, repeat, width,
               unit[0] ? ", unit " : "", unit);
        if (datatype == 0) continue; /* no pointer for this column */
        if (ncells == MAX_CELLS) {
            printf("  (more than %d cells: the rows are not shown)\n", MAX_CELLS);
            shown = 0;
            break;
        }
        struct cell* c = &cells[ncells];
        c->datatype = datatype;
        c->text = NULL;
        if (datatype == TSTRING || datatype == TLOGICAL) {
            c->text = malloc((size_t)width + 1);
            if (c->text == NULL) {
                fprintf(stderr, "describe_table: no memory for a cell of %d characters\n", width);
                status = 1;
            }
        }
        p[ncells] = cell_pointer(c);
        ++ncells;
    }

    for (int r = 1; status == 0 && r <= rows && r <= shown; ++r) {
        /* A cell CFITSIO finds undefined (an ASCII field holding its TNULL
         * text) is left as it was: each row starts from empty cells. */
        for (int k = 0; k < ncells; ++k) {
            cells[k].number.d = 0;
            if (cells[k].text != NULL) cells[k].text[0] = '\0';
        }
        if (FITS_read_table(id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12],
                            p[13], p[14], p[15]) != 1) {
            status = fail("read a row");
            break;
        }
        printf("  row %d:", r);
        for (int k = 0; k < ncells; ++k) {
            printf(" %s", k == 0 ? "" : "| ");
            print_cell(&cells[k]);
        }
        printf("\n");
    }
    for (int k = 0; k < ncells; ++k) free(cells[k].text);
    if (FITS_close_file(id) != 1 && status == 0) status = fail("close");
    return status;
}
