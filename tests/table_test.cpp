// Table lifecycle: creating and opening tables, the column descriptors seen
// through the cells the row transfers take, scaling, and the row cursor.

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fits_public.h"
#include "test_support.h"

namespace {

using fits_test::add_binary_table;
using fits_test::astropy;
using fits_test::binary_table_file;
using fits_test::fitsverify_errors;
using fits_test::FitsTest;
using fits_test::in_child;
using fits_test::RawFile;
using fits_test::string_card;
using fits_test::value_card;

class TablesTest : public FitsTest {
protected:
    // A file holding an empty primary HDU only.
    void primary_only(const std::string& name) {
        RawFile raw(path(name));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
    }

    // Appends to `raw` an empty table of `type` whose columns have these
    // names and TFORM codes.
    static void create_table(RawFile& raw, int type, std::vector<std::string> names,
                             std::vector<std::string> forms) {
        std::vector<char*> ttype, tform;
        for (size_t n = 0; n < names.size(); ++n) {
            ttype.push_back(names[n].data());
            tform.push_back(forms[n].data());
        }
        fits_create_tbl(raw.fptr(), type, 0, static_cast<int>(names.size()), ttype.data(), tform.data(), nullptr,
                        nullptr, raw.status());
    }

    // Writes the header of a binary table whose columns are named C1, C2, ...
    static void write_header(FITS_ID id, const std::vector<std::string>& tforms, int naxis1, int nrows) {
        fits_test::write_cards(id, fits_test::binary_table_cards(tforms, naxis1, nrows));
    }
};

// FITS_open_new_table and FITS_init_table each append one HDU whose header is
// the caller's; init_table writes no names, units or EXTNAME of its own.
TEST_F(TablesTest, NewTablesAppendOneHduEach) {
    FITS_ID id = open("new.fits", 2);
    ASSERT_EQ(FITS_write_keyword(id, value_card("SIMPLE", "T").c_str()), 1);
    ASSERT_EQ(FITS_write_keyword(id, value_card("BITPIX", "8").c_str()), 1);
    ASSERT_EQ(FITS_write_keyword(id, value_card("NAXIS", "0").c_str()), 1);
    ASSERT_EQ(FITS_write_keyword(id, value_card("EXTEND", "T").c_str()), 1);
    char tform[2][25] = {"1J", "4A"};
    char ttype[2][25] = {"FIRST", "SECOND"};
    char tunit[2][25] = {"m", "s"};
    EXPECT_EQ(FITS_open_new_table(id, 1, 2, tform), 1);
    write_header(id, {"1J", "4A"}, 8, 1);
    int n = 7;
    char s[] = "abcd";
    EXPECT_EQ(FITS_write_table(id, &n, s), 1);
    EXPECT_EQ(FITS_init_table(id, 1, 2, ttype, tform, tunit, "NAMED"), 1);
    write_header(id, {"1J", "4A"}, 8, 1);
    n = 8;
    EXPECT_EQ(FITS_table_move_to_row(id, 0), 1);
    EXPECT_EQ(FITS_write_table(id, &n, s), 1);
    EXPECT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fitsverify_errors(path("new.fits")), "");
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(len(h), h[2].columns.names, 'EXTNAME' in h[2].header, 'TUNIT1' in h[2].header)
    print(h[1].data['C1'].tolist(), h[2].data['C1'].tolist(), h[2].data['C2'].tolist())
)",
                      {path("new.fits")}),
              "3 ['C1', 'C2'] False False\n[7] [8] ['abcd']\n");
}

// A TFORM code CFITSIO rejects still gives 1 once the HDU exists; its status
// stays in the register, and that column and every later one take no cell.
TEST_F(TablesTest, RejectedTformStillCreatesTheTable) {
    primary_only("t.fits");
    FITS_ID id = open("t.fits", 1);
    char tform[3][25] = {"1J", "1Z", "1J"};
    EXPECT_EQ(FITS_open_new_table(id, 1, 3, tform), 1);
    EXPECT_EQ(FITS_err(), BAD_TFORM_DTYPE);
    write_header(id, {"1J", "1J", "1J"}, 12, 1);
    int first = 5;
    // Only column 1 takes a cell: the null pointer after it is never taken.
    EXPECT_EQ(FITS_write_table(id, &first, static_cast<void*>(nullptr)), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    d = h[1].data
    print(len(h), d['C1'].tolist(), d['C2'].tolist(), d['C3'].tolist())
)",
                      {path("t.fits")}),
              "2 [5] [0] [0]\n");
}

// An existing table reports its size, and each column takes a cell of its
// own type, whether the table is binary or ASCII.
TEST_F(TablesTest, OldTableReportsItsSizeAndColumns) {
    binary_table_file(path("t.fits"), 10);
    FITS_ID id = open("t.fits", 0);
    int rows = -1, cols = -1;
    EXPECT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(rows, 10);
    EXPECT_EQ(cols, 2);
    int n = 0;
    char s[9] = "";
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);
    EXPECT_EQ(n, 10);
    EXPECT_STREQ(s, "r1");
}

// Binary-table columns with TSCALn != 1 or TZEROn != 0 arrive as doubles with
// the scaled values astropy holds; after FITS_clear_tscale the same doubles
// carry the stored values.  Unscaled 1I columns stay shorts.
TEST_F(TablesTest, ScaledBinaryColumnsArriveAsDoubles) {
    EXPECT_EQ(astropy(R"(
import sys
import numpy as np
from astropy.io import fits
cols = [fits.Column(name='HALF', format='I', array=np.array([3, -4, 201], dtype=np.int16)),
        fits.Column(name='U16', format='I', bzero=32768, array=np.array([0, 40000, 65535], dtype=np.uint16)),
        fits.Column(name='PLAIN', format='I', array=np.array([7, -8, 9], dtype=np.int16)),
        fits.Column(name='NAME', format='6A', array=np.array(['alpha', 'b', 'gamma6']))]
t = fits.BinTableHDU.from_columns(cols)
t.header.insert('TFORM1', ('TSCAL1', 0.5), after=True)
fits.HDUList([fits.PrimaryHDU(), t]).writeto(sys.argv[1])
with fits.open(sys.argv[1]) as h:
    d = h[1].data
    print(d['HALF'].tolist(), d['U16'].tolist(), d['PLAIN'].tolist(), d['NAME'].tolist())
)",
                      {path("s.fits")}),
              "[1.5, -2.0, 100.5] [0, 40000, 65535] [7, -8, 9] ['alpha', 'b', 'gamma6']\n");

    FITS_ID id = open("s.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    ASSERT_EQ(rows, 3);
    const double half[] = {1.5, -2.0, 100.5}, u16[] = {0, 40000, 65535};
    const short plain[] = {7, -8, 9};
    const char* names[] = {"alpha", "b", "gamma6"};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE("scaled row " + std::to_string(r + 1));
        double h = 0, u = 0;
        short p = 0;
        char name[7] = "";
        EXPECT_EQ(FITS_read_table(id, &h, &u, &p, name), 1);
        EXPECT_EQ(h, half[r]);
        EXPECT_EQ(u, u16[r]);
        EXPECT_EQ(p, plain[r]);
        EXPECT_STREQ(name, names[r]);
    }

    EXPECT_EQ(FITS_clear_tscale(id, 1), 1);
    EXPECT_EQ(FITS_clear_tscale(id, 2), 1);
    EXPECT_EQ(FITS_table_move_to_row(id, 0), 1);
    const double half_stored[] = {3, -4, 201}, u16_stored[] = {-32768, 7232, 32767};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE("stored row " + std::to_string(r + 1));
        double h = 0, u = 0;
        short p = 0;
        char name[7] = "";
        EXPECT_EQ(FITS_read_table(id, &h, &u, &p, name), 1);
        EXPECT_EQ(h, half_stored[r]);
        EXPECT_EQ(u, u16_stored[r]);
    }
}

// ASCII-table columns keep their own types whatever TSCALn says: a scaled I
// column still takes an int, which CFITSIO scales.
TEST_F(TablesTest, AsciiColumnsKeepTheirTypes) {
    EXPECT_EQ(astropy(R"(
import sys
import numpy as np
from astropy.io import fits
cols = [fits.Column(name='ID', format='I6', array=np.array([21, -3])),
        fits.Column(name='F', format='F10.3', array=np.array([1.25, -3.5])),
        fits.Column(name='E', format='E12.4', array=np.array([2.5, 1e5])),
        fits.Column(name='D', format='D20.10', array=np.array([0.125, -1e10])),
        fits.Column(name='S', format='A8', array=np.array(['one', 'eight ch']))]
t = fits.TableHDU.from_columns(cols)
t.header.insert('TFORM1', ('TSCAL1', 2.0), after=True)
fits.HDUList([fits.PrimaryHDU(), t]).writeto(sys.argv[1])
with fits.open(sys.argv[1]) as h:
    d = h[1].data
    print(d['ID'].tolist(), d['F'].tolist(), d['E'].tolist(), d['D'].tolist(), [s.rstrip() for s in d['S']])
)",
                      {path("a.fits")}),
              "[42.0, -6.0] [1.25, -3.5] [2.5, 100000.0] [0.125, -10000000000.0] ['one', 'eight ch']\n");

    FITS_ID id = open("a.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(cols, 5);
    const int ids[] = {42, -6};
    const double fs[] = {1.25, -3.5}, ds[] = {0.125, -1e10};
    const float es[] = {2.5f, 1e5f};
    const char* ss[] = {"one", "eight ch"};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        int i = 0;
        double f = 0, d = 0;
        float e = 0;
        char s[9] = "";
        EXPECT_EQ(FITS_read_table(id, &i, &f, &e, &d, s), 1);
        EXPECT_EQ(i, ids[r]);
        EXPECT_EQ(f, fs[r]);
        EXPECT_EQ(e, es[r]);
        EXPECT_EQ(d, ds[r]);
        EXPECT_STREQ(s, ss[r]);
    }
}

// HDU 0 as an image, and an HDU past the end (the move fails and reports no
// type), give NOT_TABLE; the current table stays as it was, cursor included.
TEST_F(TablesTest, OldTableRefusesImagesAndMissingHdus) {
    binary_table_file(path("t.fits"), 3);
    FITS_ID id = open("t.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    int n = 0;
    char s[9] = "";
    ASSERT_EQ(FITS_read_table(id, &n, s), 1);
    for (int number : {0, 2, 50, INT_MAX}) {
        SCOPED_TRACE("HDU " + std::to_string(number));
        rows = cols = -1;
        EXPECT_EQ(FITS_open_old_table(id, number, &rows, &cols), -1);
        EXPECT_EQ(FITS_err(), NOT_TABLE);
        EXPECT_EQ(rows, -1);
        EXPECT_EQ(cols, -1);
    }
    // The failed moves leave another HDU current; the table comes back the
    // same way it was found, and the cursor goes on at row 2.
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);
    EXPECT_EQ(n, 20);
}

// A table of more rows than an int holds fails with NUM_OVERFLOW, its
// counts untouched; the table current before stays the handle's table, with
// its row count and cursor.  The big table's header declares 24 GB of rows
// and one block follows it, which a read-only handle opens.
TEST_F(TablesTest, RowCountsBeyondAnIntFailWithNumOverflow) {
    {
        RawFile raw(path("big.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        add_binary_table(raw, 3);
    }
    std::string text = bytes("big.fits");
    for (std::string c : {string_card("XTENSION", "BINTABLE"), value_card("BITPIX", "8"), value_card("NAXIS", "2"),
                          value_card("NAXIS1", "8"), value_card("NAXIS2", "3000000000"), value_card("PCOUNT", "0"),
                          value_card("GCOUNT", "1"), value_card("TFIELDS", "2"), string_card("TFORM1", "1J"),
                          string_card("TFORM2", "1J"), std::string("END")})
        text += c.append(80 - c.size(), ' ');
    text.resize(text.size() + 2880 - text.size() % 2880, ' ');
    text.append(2880, '\0');
    std::ofstream(path("big.fits"), std::ios::binary | std::ios::trunc) << text;

    FITS_ID id = open("big.fits", 0);
    int rows = 0, cols = 0, n = 0;
    char s[9] = "";
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    ASSERT_EQ(FITS_read_table(id, &n, s), 1);
    rows = cols = -7;
    EXPECT_EQ(FITS_open_old_table(id, 2, &rows, &cols), -1);
    EXPECT_EQ(FITS_err(), NUM_OVERFLOW);
    EXPECT_EQ(std::string(FITS_last_errdetail()), "HDU 2: 3000000000 rows; an int holds at most 2147483647");
    EXPECT_EQ(rows, -7);
    EXPECT_EQ(cols, -7);
    int naxis = 0;
    ASSERT_EQ(FITS_read_int_keyword(id, "NAXIS", &naxis), 1);  // clears the register
    EXPECT_EQ(FITS_table_move_to_row(id, 3), 1);  // the 3 rows of table 1 bound the cursor
    EXPECT_EQ(FITS_table_move_to_row(id, 4), -1);
    EXPECT_EQ(FITS_err(), BAD_ROW_NUM);
    ASSERT_EQ(FITS_read_int_keyword(id, "NAXIS", &naxis), 1);
    EXPECT_EQ(FITS_table_move_to_row(id, 1), 1);
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);
    EXPECT_EQ(n, 20);
}

// The cursor moves to any row up to the table's row count and no further;
// the next read uses the row after it.  The register is not cleared first.
TEST_F(TablesTest, MoveToRowIsBoundedByTheRowCount) {
    binary_table_file(path("t.fits"), 10);
    FITS_ID id = open("t.fits", 0);
    int rows = 0, cols = 0, n = 0;
    char s[9] = "";
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);

    const struct { int to; int result; int next_row; } moves[] = {
        {4, 1, 5}, {11, -1, 1}, {0, 1, 1}, {9, 1, 10}, {10, 1, 11},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE("move to " + std::to_string(m.to));
        ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);  // a known cursor: 0
        EXPECT_EQ(FITS_table_move_to_row(id, m.to), m.result);
        if (m.result == -1) {
            EXPECT_EQ(FITS_err(), BAD_ROW_NUM);
        }
        // Row 11 does not exist: the read after the move to 10 fails.
        int got = FITS_read_table(id, &n, s);
        if (m.next_row <= 10) {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(n, 10 * m.next_row);
        } else {
            EXPECT_EQ(got, -1);
        }
    }

    // After a failure the move still happens, but reports -1 and keeps the
    // earlier status.
    int missing = 0;
    ASSERT_EQ(FITS_read_int_keyword(id, "NOSUCHKY", &missing), -1);
    ASSERT_EQ(FITS_err(), KEY_NO_EXIST);
    EXPECT_EQ(FITS_table_move_to_row(id, 2), -1);
    EXPECT_EQ(FITS_err(), KEY_NO_EXIST);
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);
    EXPECT_EQ(n, 30);
}

// A table opened while another is current continues the row cursor where the
// first left it; the first table's descriptors are freed (the sanitizer build
// reports a leak otherwise), and the new table's widest text cell arrives
// whole.
TEST_F(TablesTest, SecondTableContinuesTheCursor) {
    {
        RawFile raw(path("two.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        add_binary_table(raw, 5, "4A");
        add_binary_table(raw, 5, "3000A");
        std::string wide(3000, 'w');
        char* cell = wide.data();
        fits_write_col(raw.fptr(), TSTRING, 2, 4, 1, 1, &cell, raw.status());
    }
    FITS_ID id = open("two.fits", 0);
    int rows = 0, cols = 0, n = 0;
    std::vector<char> s(3001, '\0');
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    ASSERT_EQ(FITS_read_table(id, &n, s.data()), 1);
    ASSERT_EQ(FITS_read_table(id, &n, s.data()), 1);
    ASSERT_EQ(FITS_read_table(id, &n, s.data()), 1);
    ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
    EXPECT_EQ(FITS_read_table(id, &n, s.data()), 1);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(std::string(s.data()), std::string(3000, 'w'));
}

// Text cells of any width arrive whole, in binary and ASCII tables, and in a
// table created through the handle itself.
TEST_F(TablesTest, StringCellsOfAnyWidthArriveWhole) {
    const std::string text = std::string(1500, 'a') + std::string(1500, 'b');
    {
        RawFile raw(path("wide.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        add_binary_table(raw, 1, "3000A");
        char name[] = "S", form[] = "A3000";
        char* ttype[] = {name};
        char* tform[] = {form};
        fits_create_tbl(raw.fptr(), ASCII_TBL, 0, 1, ttype, tform, nullptr, nullptr, raw.status());
        char* cell = const_cast<char*>(text.c_str());
        fits_movabs_hdu(raw.fptr(), 2, nullptr, raw.status());
        fits_write_col(raw.fptr(), TSTRING, 2, 1, 1, 1, &cell, raw.status());
        fits_movabs_hdu(raw.fptr(), 3, nullptr, raw.status());
        fits_write_col(raw.fptr(), TSTRING, 1, 1, 1, 1, &cell, raw.status());
    }
    FITS_ID id = open("wide.fits", 1);
    int rows = 0, cols = 0, n = 0;
    std::vector<char> s(3001, 'x');
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_read_table(id, &n, s.data()), 1);
    EXPECT_EQ(std::string(s.data()), text);
    ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
    ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);
    s.assign(3001, 'x');
    EXPECT_EQ(FITS_read_table(id, s.data()), 1);
    EXPECT_EQ(std::string(s.data()), text);
    ASSERT_EQ(FITS_close_table(id), 1);

    char tform[2][25] = {"1J", "2500A"};
    ASSERT_EQ(FITS_open_new_table(id, 1, 2, tform), 1);
    write_header(id, {"1J", "2500A"}, 2504, 1);
    const std::string long_cell(2500, 'z');
    n = 3;
    ASSERT_EQ(FITS_write_table(id, &n, long_cell.c_str()), 1);
    ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);
    s.assign(3001, 'x');
    EXPECT_EQ(FITS_read_table(id, &n, s.data()), 1);
    EXPECT_EQ(std::string(s.data()), long_cell);
}

// FITS_clear_tscale gives 1 even when it refuses, leaving the status: for a
// column the table does not have (which CFITSIO itself would store outside
// its column array) and for an image.
TEST_F(TablesTest, ClearTscaleAlwaysGivesOne) {
    binary_table_file(path("t.fits"), 1);
    FITS_ID id = open("t.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_clear_tscale(id, 2), 1);
    EXPECT_EQ(FITS_err(), 0);
    for (int column : {0, 3, -1, 100000}) {
        SCOPED_TRACE("column " + std::to_string(column));
        EXPECT_EQ(FITS_clear_tscale(id, column), 1);
        EXPECT_EQ(FITS_err(), BAD_COL_NUM);
    }
    EXPECT_EQ(FITS_open_old_table(id, 0, &rows, &cols), -1);  // the primary image is current now
    EXPECT_EQ(FITS_clear_tscale(id, 1), 1);
    EXPECT_EQ(FITS_err(), NOT_TABLE);
}

// A row transfer on a new table whose header CFITSIO cannot read yet, not
// yet written here, fails with CFITSIO's status and moves nothing, however
// often it is tried, and so does FITS_clear_tscale; an open of that HDU
// fails with NOT_TABLE.  CFITSIO would keep the column count of the table
// before without its columns, and dereference them.  Once the header is
// written the same calls work.  A new image HDU after a table, its header
// not written, is no table to an open or FITS_clear_tscale either.  In a
// child, since a fault kills the process.
TEST_F(TablesTest, NewTableBeforeItsHeaderFailsCleanly) {
    const std::string file = path("two.fits");
    int code = in_child([&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, file.c_str(), 2) != 1) return 1;
        for (const auto& card : {value_card("SIMPLE", "T"), value_card("BITPIX", "8"), value_card("NAXIS", "0"),
                                 value_card("EXTEND", "T")})
            if (FITS_write_keyword(id, card.c_str()) != 1) return 2;
        const std::vector<std::string> header = {
            string_card("XTENSION", "BINTABLE"), value_card("BITPIX", "8"), value_card("NAXIS", "2"),
            value_card("NAXIS1", "4"),           value_card("NAXIS2", "1"), value_card("PCOUNT", "0"),
            value_card("GCOUNT", "1"),           value_card("TFIELDS", "1"), string_card("TTYPE1", "N"),
            string_card("TFORM1", "1J")};
        char tform[1][25] = {"1J"};
        int n = 7;
        if (FITS_open_new_table(id, 1, 1, tform) != 1) return 3;
        for (const auto& card : header)
            if (FITS_write_keyword(id, card.c_str()) != 1) return 4;
        if (FITS_write_table(id, &n) != 1) return 5;
        if (FITS_open_new_table(id, 1, 1, tform) != 1) return 6;
        for (int attempt = 0; attempt < 2; ++attempt) {
            int rows = -1, cols = -1;
            if (FITS_write_table(id, &n) != -1 || FITS_err() != UNKNOWN_REC) return 10 + attempt;
            if (FITS_read_table(id, &n) != -1 || FITS_err() != UNKNOWN_REC) return 20 + attempt;
            if (FITS_clear_tscale(id, 1) != 1 || FITS_err() != UNKNOWN_REC) return 30 + attempt;
            if (FITS_open_old_table(id, 2, &rows, &cols) != -1 || FITS_err() != NOT_TABLE) return 40 + attempt;
            if (rows != -1 || cols != -1) return 50 + attempt;
        }
        for (const auto& card : header)
            if (FITS_write_keyword(id, card.c_str()) != 1) return 7;
        n = 8;
        // The refused calls left the cursor where the first table left it.
        if (FITS_table_move_to_row(id, 0) != 1 || FITS_write_table(id, &n) != 1) return 8;
        return FITS_close_file(id) == 1 ? 0 : 9;
    });
    EXPECT_EQ(code, 0);
    const std::string copy = path("image.fits");
    std::filesystem::copy_file(file, copy);
    code = in_child([&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, copy.c_str(), 1) != 1) return 1;
        int rows = 0, cols = 0, n = 0;
        if (FITS_open_old_table(id, 1, &rows, &cols) != 1 || FITS_read_table(id, &n) != 1 || n != 7) return 2;
        if (FITS_open_new_image(id, 2, 4) != 1) return 3;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (FITS_open_old_table(id, 3, &rows, &cols) != -1 || FITS_err() != NOT_TABLE) return 10 + attempt;
            if (FITS_clear_tscale(id, 1) != 1 || FITS_err() != NOT_TABLE) return 20 + attempt;
        }
        FITS_close_file(id);  // the image's header was never written
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fitsverify_errors(file), "");
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(len(h), h[1].data['N'].tolist(), h[2].data['N'].tolist())
)",
                      {file}),
              "3 [7] [8]\n");
}

// A cell as a row read fills it: `size` bytes of a type, followed by guard
// bytes that must stay as they were, all first filled with 0xAB.
struct GuardedCell {
    const char* tform;
    int type;         // TSTRING, TBYTE, TSHORT, TINT, TFLOAT or TDOUBLE
    const char* text; // the value the cell must hold, as a string or a number
    std::vector<unsigned char> bytes;

    size_t size() const {
        switch (type) {
        case TSTRING: return std::strlen(text) + 1;
        case TBYTE: return 1;
        case TSHORT: return sizeof(short);
        case TINT: return sizeof(int);
        case TFLOAT: return sizeof(float);
        default: return sizeof(double);
        }
    }
    void* fill() {
        bytes.assign(size() + 8, 0xAB);
        return bytes.data();
    }
    // Empty when the cell holds `text` in its type and the guard is intact.
    std::string fault() const {
        for (size_t i = size(); i < bytes.size(); ++i)
            if (bytes[i] != 0xAB) return "written past its " + std::to_string(size()) + " bytes";
        const unsigned char* c = bytes.data();
        double got = 0;
        switch (type) {
        case TSTRING:
            return std::strcmp(reinterpret_cast<const char*>(c), text) == 0 ? "" : "holds another text";
        case TBYTE: got = *c; break;
        case TSHORT: got = *reinterpret_cast<const short*>(c); break;
        case TINT: got = *reinterpret_cast<const int*>(c); break;
        case TFLOAT: got = *reinterpret_cast<const float*>(c); break;
        default: got = *reinterpret_cast<const double*>(c); break;
        }
        const double value = std::strtod(text, nullptr);
        const double want = type == TFLOAT ? static_cast<float>(value) : value;
        return got == want ? "" : "holds " + std::to_string(got);
    }
};

template <size_t... I>
int read_guarded(FITS_ID id, std::vector<GuardedCell>& cells, std::index_sequence<I...>) {
    return FITS_read_table(id, cells.at(I).fill()...);
}

// Every column takes the cell the header documents.  ASCII columns by width
// and decimals: Aw char*, Iw short* up to 4 and int* above, Fw.d float* up
// to 7 and double* above, Ew.d float* up to 6 decimals and double* above,
// Dw.d double*.  Binary columns by letter: L char*, B unsigned char*, I
// short*, J int*, A char*, E float*, D double*; K, X, C, M, P and Q take no
// argument; columns stored with an offset (unsigned and signed-byte ones)
// double*.  A cell of another size would show past its guard or in its value.
TEST_F(TablesTest, EveryColumnTakesTheDocumentedCell) {
    std::vector<GuardedCell> ascii = {
        {"A5", TSTRING, "abcde", {}},     {"I1", TSHORT, "7", {}},         {"I4", TSHORT, "-123", {}},
        {"I5", TINT, "12345", {}},        {"I10", TINT, "1234567890", {}}, {"F7.2", TFLOAT, "12.25", {}},
        {"F8.2", TDOUBLE, "123.25", {}},  {"E20.6", TFLOAT, "1.5", {}},    {"E8.7", TDOUBLE, "1.25", {}},
        {"E10.4", TFLOAT, "2.5", {}},     {"E15.7", TDOUBLE, "1.2345678", {}},
        {"D25.17", TDOUBLE, "0.1", {}},
    };
    // A binary table of one row, a column of each letter; CFITSIO stores S,
    // U, V and W as B, I, J and K with an offset.
    char flag = 1, bit = 1, text[] = "abcd", *a = text;
    unsigned char byte = 200;
    short i = -300;
    int j = 70000, p[3] = {1, 2, 3};
    LONGLONG k = LONGLONG{1} << 40;
    float e = 0.5f, c[2] = {1, 2};
    double d = 0.125, m[2] = {3, 4}, q = 0.5;
    unsigned short u16 = 40000;
    unsigned int u32 = 3000000000u;
    ULONGLONG u64 = ULONGLONG{1} << 62;
    signed char s8 = -5;
    const struct { const char* name; const char* tform; int datatype; void* value; int count; } columns[] = {
        {"L", "1L", TLOGICAL, &flag, 1},       {"X", "1X", TBIT, &bit, 1},       {"B", "1B", TBYTE, &byte, 1},
        {"I", "1I", TSHORT, &i, 1},            {"J", "1J", TINT, &j, 1},         {"K", "1K", TLONGLONG, &k, 1},
        {"A", "4A", TSTRING, &a, 1},           {"E", "1E", TFLOAT, &e, 1},       {"D", "1D", TDOUBLE, &d, 1},
        {"C", "1C", TCOMPLEX, c, 1},           {"M", "1M", TDBLCOMPLEX, m, 1},   {"P", "1PJ(3)", TINT, p, 3},
        {"Q", "1QD(1)", TDOUBLE, &q, 1},       {"U16", "1U", TUSHORT, &u16, 1},  {"U32", "1V", TUINT, &u32, 1},
        {"U64", "1W", TULONGLONG, &u64, 1},    {"S8", "1S", TSBYTE, &s8, 1},
    };
    {
        RawFile raw(path("types.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        std::vector<std::string> names, forms;
        for (size_t n = 0; n < ascii.size(); ++n) {
            names.push_back("C" + std::to_string(n + 1));
            forms.push_back(ascii[n].tform);
        }
        create_table(raw, ASCII_TBL, names, forms);
        // Each field holds its value as text, right-aligned: CFITSIO reads
        // the number whatever the decimals say.
        for (size_t n = 0; n < ascii.size(); ++n) {
            const int colnum = static_cast<int>(n + 1);
            long tbcol = 0, repeat = 0, width = 0;
            int code = 0;
            fits_get_acolparms(raw.fptr(), colnum, nullptr, &tbcol, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, raw.status());
            fits_get_coltype(raw.fptr(), colnum, &code, &repeat, &width, raw.status());
            std::string field(static_cast<size_t>(width), ' ');
            const std::string value = ascii[n].text;
            field.replace(field.size() - value.size(), value.size(), value);
            fits_write_tblbytes(raw.fptr(), 1, tbcol, width, reinterpret_cast<unsigned char*>(field.data()),
                                raw.status());
        }
        names.clear();
        forms.clear();
        for (const auto& col : columns) {
            names.push_back(col.name);
            forms.push_back(col.tform);
        }
        create_table(raw, BINARY_TBL, names, forms);
        for (size_t n = 0; n < std::size(columns); ++n)
            fits_write_col(raw.fptr(), columns[n].datatype, static_cast<int>(n + 1), 1, 1, columns[n].count,
                           columns[n].value, raw.status());
    }
    EXPECT_EQ(fitsverify_errors(path("types.fits")), "");
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    d = h[2].data
    print(d['B'][0], d['I'][0], d['J'][0], d['A'][0], [int(d[n][0]) for n in ('U16', 'U32', 'U64', 'S8')])
)",
                      {path("types.fits")}),
              "200 -300 70000 abcd [40000, 3000000000, 4611686018427387904, -5]\n");
    std::vector<GuardedCell> binary = {
        {"L", TSTRING, "T", {}},          {"B", TBYTE, "200", {}},    {"I", TSHORT, "-300", {}},
        {"J", TINT, "70000", {}},         {"4A", TSTRING, "abcd", {}}, {"E", TFLOAT, "0.5", {}},
        {"D", TDOUBLE, "0.125", {}},      {"I+32768", TDOUBLE, "40000", {}},
        {"J+2^31", TDOUBLE, "3000000000", {}}, {"K+2^63", TDOUBLE, "4611686018427387904", {}},
        {"B-128", TDOUBLE, "-5", {}},
    };

    FITS_ID id = open("types.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(read_guarded(id, ascii, std::make_index_sequence<12>()), 1) << FITS_last_errdetail();
    for (const auto& c : ascii) EXPECT_EQ(c.fault(), "") << "ASCII " << c.tform;
    ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
    ASSERT_EQ(cols, 17);
    ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);
    EXPECT_EQ(read_guarded(id, binary, std::make_index_sequence<11>()), 1) << FITS_last_errdetail();
    for (const auto& c : binary) EXPECT_EQ(c.fault(), "") << "binary " << c.tform;
}

// ---- Column descriptions -----------------------------------------------------

// The most cells the dumps below pass to FITS_read_table: it takes one
// pointer per column that has a cell and leaves the rest unread.
constexpr int MAX_CELLS = 16;

// The description of one column through FITS_get_column.
struct Described {
    std::string name, unit;
    int datatype = -1, width = -1;
    long repeat = -1;
};

Described describe(FITS_ID id, int column) {
    Described d;
    char name[FLEN_VALUE] = "?", unit[FLEN_VALUE] = "?";
    EXPECT_EQ(FITS_get_column(id, column, name, unit, &d.datatype, &d.repeat, &d.width), 1) << FITS_last_errdetail();
    d.name = name;
    d.unit = unit;
    return d;
}

// A line per column, "name|unit|repeat|width" (the width of text and
// logical cells only, "-" for others), then a line per row of the cells
// FITS_read_table delivers, each read through a pointer of the type
// FITS_get_column names, separated by '|'.  The columns that have a cell
// go to `cells` too.
std::string library_dump(FITS_ID id, int hdu, std::vector<int>* cells) {
    int rows = 0, cols = 0;
    EXPECT_EQ(FITS_open_old_table(id, hdu, &rows, &cols), 1);
    struct Cell {
        int datatype;
        unsigned char b;
        short s;
        int i;
        float f;
        double d;
        std::vector<char> text;
    };
    std::vector<Cell> storage;
    storage.reserve(cols);
    std::string out;
    for (int j = 1; j <= cols; ++j) {
        Described d = describe(id, j);
        bool text = d.datatype == TSTRING || d.datatype == TLOGICAL;
        out += d.name + "|" + d.unit + "|" + std::to_string(d.repeat) + "|" +
               (text ? std::to_string(d.width) : "-") + "\n";
        if (d.datatype == 0) continue;
        cells->push_back(j);
        storage.push_back(Cell{d.datatype, 0, 0, 0, 0, 0, std::vector<char>(text ? d.width + 1 : 0)});
    }
    EXPECT_LE(storage.size(), static_cast<size_t>(MAX_CELLS));
    void* p[MAX_CELLS] = {};
    for (size_t k = 0; k < storage.size() && k < MAX_CELLS; ++k) {
        Cell& c = storage[k];
        switch (c.datatype) {
        case TBYTE: p[k] = &c.b; break;
        case TSHORT: p[k] = &c.s; break;
        case TINT: p[k] = &c.i; break;
        case TFLOAT: p[k] = &c.f; break;
        case TDOUBLE: p[k] = &c.d; break;
        default: p[k] = c.text.data();
        }
    }
    for (int r = 1; r <= rows; ++r) {
        // An undefined cell (an ASCII field holding its TNULL text) leaves the
        // caller's cell as it was; astropy gives 0 for it.
        for (Cell& c : storage) {
            c.b = 0;
            c.s = 0;
            c.i = 0;
            c.f = 0;
            c.d = 0;
        }
        EXPECT_EQ(FITS_read_table(id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12],
                                  p[13], p[14], p[15]),
                  1)
            << "row " << r << ": " << FITS_last_errdetail();
        std::string line;
        char number[64];
        for (const Cell& c : storage) {
            switch (c.datatype) {
            case TBYTE: std::snprintf(number, sizeof number, "%d", c.b); break;
            case TSHORT: std::snprintf(number, sizeof number, "%d", c.s); break;
            case TINT: std::snprintf(number, sizeof number, "%d", c.i); break;
            case TFLOAT: std::snprintf(number, sizeof number, "%.17g", static_cast<double>(c.f)); break;
            case TDOUBLE: std::snprintf(number, sizeof number, "%.17g", c.d); break;
            default: std::snprintf(number, sizeof number, "%s", c.text.data());
            }
            line += (line.empty() ? "" : "|") + std::string(number);
        }
        out += line + "\n";
    }
    return out;
}

// The same as astropy reads the table (argv: file, HDU, the columns that
// have a cell): a vector cell by its first element, text without trailing
// blanks, a logical as T or F.
const char* const ASTROPY_DUMP = R"(
import sys
import numpy as np
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    t = h[int(sys.argv[2])]
    ascii = isinstance(t, fits.TableHDU)
    cells = [int(j) for j in sys.argv[3:]]
    for c in t.columns:
        f = c.format
        repeat = 1 if ascii else f.repeat
        width = f.width if ascii and f.format == 'A' else repeat if f.format == 'A' else 1 if f.format == 'L' else '-'
        print(f'{c.name}|{c.unit or ""}|{repeat}|{width}')
    def text(v):
        if isinstance(v, np.ndarray):
            v = v.flat[0]
        if isinstance(v, (bool, np.bool_)):
            return 'T' if v else 'F'
        if isinstance(v, str):
            return v.rstrip()
        if isinstance(v, (float, np.floating)):
            return repr(float(v))
        return str(int(v))
    # A field of an ASCII table equal to its TNULLn string is null: the
    # library gives NaN to a floating cell and 0 to an integer one.
    raw = t.data._get_raw_data() if ascii else None
    def cell(r, j):
        c = t.columns[j - 1]
        if ascii and c.null is not None and raw[r][j - 1].decode().strip() == str(c.null).strip():
            return 'nan' if c.format.format in 'EFD' else '0'
        return text(t.data[r][j - 1])
    for r in range(len(t.data)):
        print('|'.join(cell(r, j) for j in cells))
)";

// True when the two dumps agree: the same lines and cells, numbers equal
// to 1e-6 of their size (float cells read as text or scaled in float32 by
// astropy differ in the last digits), everything else character for
// character.
::testing::AssertionResult same_dump(const std::string& mine, const std::string& theirs) {
    auto split = [](const std::string& text, char sep) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t i = 0; i <= text.size(); ++i)
            if (i == text.size() || text[i] == sep) {
                parts.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        return parts;
    };
    auto number = [](const std::string& t, double* v) {
        char* end = nullptr;
        *v = std::strtod(t.c_str(), &end);
        return !t.empty() && *end == '\0';
    };
    std::vector<std::string> a = split(mine, '\n'), b = split(theirs, '\n');
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "lines differ:\n" << mine << "---\n" << theirs;
    for (size_t i = 0; i < a.size(); ++i) {
        std::vector<std::string> x = split(a[i], '|'), y = split(b[i], '|');
        bool same = x.size() == y.size();
        for (size_t k = 0; same && k < x.size(); ++k) {
            double u = 0, v = 0;
            if (number(x[k], &u) && number(y[k], &v))
                same = (std::isnan(u) && std::isnan(v)) || std::fabs(u - v) <= 1e-6 * std::max(1.0, std::fabs(v));
            else
                same = x[k] == y[k];
        }
        if (!same) return ::testing::AssertionFailure() << "line " << i << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

class ColumnsTest : public TablesTest {
protected:
    // Compares the library's dump of table `hdu` of `file` with astropy's,
    // and gives the datatypes FITS_get_column names.
    std::vector<int> check_against_astropy(const std::string& file, int hdu) {
        FITS_ID id = open_path(file);
        std::vector<int> cells;
        std::string mine = library_dump(id, hdu, &cells);
        std::vector<std::string> args = {file, std::to_string(hdu)};
        for (int j : cells) args.push_back(std::to_string(j));
        EXPECT_TRUE(same_dump(mine, astropy(ASTROPY_DUMP, args)));
        std::vector<int> types;
        int rows = 0, cols = 0;
        EXPECT_EQ(FITS_open_old_table(id, hdu, &rows, &cols), 1);
        for (int j = 1; j <= cols; ++j) types.push_back(describe(id, j).datatype);
        EXPECT_EQ(FITS_close_file(id), 1);
        return types;
    }
};

// The names, units, repeat counts and text widths match astropy's, and
// every cell read through a pointer of the datatype FITS_get_column names
// holds astropy's value: on the tables astropy ships and on tables it
// writes, binary and ASCII, scaled columns among them.
TEST_F(ColumnsTest, DescriptionsMatchAstropyAndTheirDatatypesReadTheCells) {
    EXPECT_EQ(check_against_astropy(fits_test::data_file("tb.fits"), 1), (std::vector<int>{TINT, TSTRING, TDOUBLE, TLOGICAL}));
    EXPECT_EQ(check_against_astropy(fits_test::data_file("ascii.fits"), 1), (std::vector<int>{TFLOAT, TINT}));
    EXPECT_EQ(check_against_astropy(fits_test::data_file("btable.fits"), 1), (std::vector<int>{TSHORT, TSTRING, TFLOAT, TSTRING}));

    astropy(R"(
import sys
import numpy as np
from astropy.io import fits
C = fits.Column
binary = fits.BinTableHDU.from_columns([
    C(name='Short', format='I', unit='adu', array=[-3, 4]),
    C(name='long', format='J', array=[70000, -1]),
    C(name='FLUX', format='E', unit='Jy', array=[3.7, -0.25]),
    C(name='D', format='D', array=[1e300, 1.0 / 3]),
    C(name='Label', format='12A', array=['first', 'second one']),
    C(name='Flag', format='L', array=[True, False]),
    C(name='Byte', format='B', array=[255, 0]),
    C(name='Big', format='K', array=[2**40, 5]),
    C(name='Vec', format='3D', array=[[1.5, 2, 3], [4, 5, 6]]),
    C(name='Unsigned', format='I', bzero=32768, array=np.array([65535, 1], dtype='u2')),
    C(name='Bits', format='8X', array=[[1, 0, 0, 0, 0, 0, 0, 1], [0] * 8]),
])
text = fits.TableHDU.from_columns([
    C(name='i3', format='I3', array=[-12, 7]),
    C(name='i10', format='I10', array=[123456789, -5]),
    C(name='f8', format='F8.3', unit='m', array=[12.5, -0.125]),
    C(name='e12', format='E12.5', array=[6.02e23, 1.5e-7]),
    C(name='d20', format='D20.10', array=[2.5e-300, 1.0 / 7]),
    C(name='word', format='A7', array=['abc', 'defghij']),
])
fits.HDUList([fits.PrimaryHDU(), binary, text]).writeto(sys.argv[1])
)",
           {path("written.fits")});
    EXPECT_EQ(check_against_astropy(path("written.fits"), 1),
              (std::vector<int>{TSHORT, TINT, TFLOAT, TDOUBLE, TSTRING, TLOGICAL, TBYTE, 0, TDOUBLE, TDOUBLE, 0}));
    EXPECT_EQ(check_against_astropy(path("written.fits"), 2),
              (std::vector<int>{TSHORT, TINT, TDOUBLE, TFLOAT, TDOUBLE, TSTRING}));
}

// A table the library creates is described by the TFORM codes it was
// created with and by its header as written so far; cells written through
// pointers of those datatypes are what astropy reads back.
TEST_F(ColumnsTest, NewTableIsDescribedByItsTformsAndHeader) {
    primary_only("new.fits");
    FITS_ID id = open("new.fits", 1);
    char tform[8][25] = {"1J", "1E", "6A", "1L", "1K", "2D", "1B", "1I"};
    ASSERT_EQ(FITS_open_new_table(id, 0, 8, tform), 1);
    Described before = describe(id, 3);
    EXPECT_EQ(before.name, "");
    EXPECT_EQ(before.unit, "");
    std::vector<std::string> cards = {string_card("XTENSION", "BINTABLE"), value_card("BITPIX", "8"),
                                      value_card("NAXIS", "2"), value_card("NAXIS1", "42"),
                                      value_card("NAXIS2", "0"), value_card("PCOUNT", "0"),
                                      value_card("GCOUNT", "1"), value_card("TFIELDS", "8")};
    const char* names[8] = {"ID", "MAG", "NAME", "OK", "BIG", "PAIR", "B", "S"};
    for (int j = 0; j < 8; ++j) {
        std::string n = std::to_string(j + 1);
        cards.push_back(string_card(("TTYPE" + n).c_str(), names[j]));
        cards.push_back(string_card(("TFORM" + n).c_str(), tform[j]));
    }
    cards.push_back(string_card("TUNIT2", "mag"));
    for (const auto& c : cards) ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
    const struct { int datatype; long repeat; int width; } expected[8] = {
        {TINT, 1, 4}, {TFLOAT, 1, 4}, {TSTRING, 6, 6}, {TLOGICAL, 1, 1},
        {0, 1, 8},    {TDOUBLE, 2, 8}, {TBYTE, 1, 1},  {TSHORT, 1, 2},
    };
    for (int j = 0; j < 8; ++j) {
        SCOPED_TRACE(tform[j]);
        Described d = describe(id, j + 1);
        EXPECT_EQ(d.name, names[j]);
        EXPECT_EQ(d.unit, j == 1 ? "mag" : "");
        EXPECT_EQ(d.datatype, expected[j].datatype);
        EXPECT_EQ(d.repeat, expected[j].repeat);
        EXPECT_EQ(d.width, expected[j].width);
    }
    int n = 42;
    float mag = 3.7f;
    char name[7] = "Vega";
    char ok[2] = "T";
    double pair = 2.5;
    unsigned char b = 200;
    short sh = -7;
    ASSERT_EQ(FITS_write_table(id, &n, &mag, name, ok, &pair, &b, &sh), 1) << FITS_last_errdetail();
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fitsverify_errors(path("new.fits")), "");
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    r = h[1].data[0]
    print(r['ID'], repr(float(r['MAG'])), r['NAME'], r['OK'], r['PAIR'][0], r['B'], r['S'])
)",
                      {path("new.fits")}),
              "42 3.700000047683716 Vega True 2.5 200 -7\n");
}

// A column is found by its name in any case, trailing blanks aside, and
// '*', '?' and '#' are characters of the name; a name no column has, or
// more than one has, is refused with *column untouched.  On the tables
// astropy ships, every name in upper and lower case gives astropy's column.
TEST_F(ColumnsTest, FindColumnMatchesWholeNamesWithoutRegardToCase) {
    {
        RawFile raw(path("names.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        const char* names[] = {"FLUX1", "flux*", "Mag", "MAG", "A#B", " lead"};
        std::vector<char*> ttype, tform;
        static char form[] = "1J";
        for (const char* n : names) {
            ttype.push_back(const_cast<char*>(n));
            tform.push_back(form);
        }
        fits_create_tbl(raw.fptr(), BINARY_TBL, 0, 6, ttype.data(), tform.data(), nullptr, nullptr, raw.status());
    }
    FITS_ID id = open("names.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    const struct { const char* name; int status, column; } cases[] = {
        {"flux1", 0, 1},         {"FLUX1   ", 0, 1},          {"FLUX*", 0, 2},   {"Flux?", COL_NOT_FOUND, 0},
        {"FLUX", COL_NOT_FOUND, 0}, {"mag", COL_NOT_UNIQUE, 0}, {"a#b", 0, 5},     {"A?B", COL_NOT_FOUND, 0},
        {"lead", COL_NOT_FOUND, 0}, {" LEAD", 0, 6},            {"", COL_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.name + "\"");
        int column = 77;
        EXPECT_EQ(FITS_find_column(id, c.name, &column), c.status == 0 ? 1 : -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(column, c.status == 0 ? c.column : 77);
    }
    int column = 77;
    EXPECT_EQ(FITS_find_column(id, nullptr, &column), -1);
    EXPECT_EQ(FITS_err(), NULL_INPUT_PTR);
    EXPECT_EQ(FITS_close_file(id), 1);

    for (const char* file : {"tb.fits", "ascii.fits", "btable.fits"}) {
        SCOPED_TRACE(file);
        std::string listed = astropy("import sys\nfrom astropy.io import fits\n"
                                     "print(*fits.open(sys.argv[1])[1].columns.names)",
                                     {fits_test::data_file(file)});
        id = open_path(fits_test::data_file(file));
        ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
        int j = 0;
        for (size_t start = 0, end; start < listed.size(); start = end + 1) {
            end = listed.find_first_of(" \n", start);
            std::string name = listed.substr(start, end - start);
            ++j;
            for (auto& c : name) c = static_cast<char>(j % 2 ? std::toupper(c) : std::tolower(c));
            column = 0;
            EXPECT_EQ(FITS_find_column(id, name.c_str(), &column), 1) << name;
            EXPECT_EQ(column, j) << name;
        }
        EXPECT_EQ(j, cols);
        EXPECT_EQ(FITS_close_file(id), 1);
    }
}

// Without a current table, or for a column it does not have, the column
// queries are refused; so are handles of no open file.
TEST_F(ColumnsTest, ColumnQueriesNeedTheTableAndOneOfItsColumns) {
    Described d;
    char name[FLEN_VALUE];
    int column = 0;
    for (FITS_ID bad : {-1, 100, 99}) {
        SCOPED_TRACE("handle " + std::to_string(bad));
        EXPECT_EQ(FITS_get_column(bad, 1, name, name, &d.datatype, &d.repeat, &d.width), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(FITS_find_column(bad, "c1", &column), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    }
    FITS_ID id = open_path(fits_test::data_file("tb.fits"));
    EXPECT_EQ(FITS_get_column(id, 1, name, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(FITS_err(), NOT_TABLE);
    EXPECT_EQ(FITS_find_column(id, "c1", &column), -1);
    EXPECT_EQ(FITS_err(), NOT_TABLE);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    for (int bad : {0, -1, 5, INT_MAX}) {
        SCOPED_TRACE("column " + std::to_string(bad));
        EXPECT_EQ(FITS_get_column(id, bad, name, nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(FITS_err(), BAD_COL_NUM);
    }
    EXPECT_EQ(FITS_get_column(id, 4, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(FITS_err(), 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);  // the table is no longer current
    EXPECT_EQ(FITS_get_column(id, 1, name, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(FITS_err(), NOT_TABLE);
    EXPECT_EQ(FITS_find_column(id, "c1", &column), -1);
    EXPECT_EQ(FITS_err(), NOT_TABLE);
}

}  // namespace

// A table open whose creation of the HDU fails (CFITSIO closes the current
// table first and cannot read its header again) leaves the handle's table
// to be read afresh: row transfers then fail with CFITSIO's status instead
// of reaching the columns CFITSIO dropped.
TEST_F(TablesTest, RowsAfterAFailedTableCreationFailWithTheHeaderStatus) {
    const std::string name = path("broken.fits");
    const int verdict = fits_test::in_limited_child(1 << 20, [&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, name.c_str(), 2) != 1) return 1;
        char tform[1][25] = {"1J"};
        if (FITS_open_new_table(id, 1, 1, tform) != 1) return 2;
        fits_test::write_cards(id, fits_test::binary_table_cards({"1J"}, 4, 1));
        int cell = 5;
        if (FITS_write_table(id, &cell) != 1) return 3;
        // A card CFITSIO reads as NAXIS when it reads the header again.
        if (FITS_update_string_keyword(id, "NAX*", "   lead") != 1) return 4;
        if (FITS_open_new_table(id, 1, 1, tform) != -1) return 5;
        const int status = FITS_err();
        if (FITS_write_table(id, &cell) != -1 || FITS_err() != status) return 6;
        if (FITS_read_table(id, &cell) != -1 || FITS_err() != status) return 7;
        return 0;
    });
    EXPECT_EQ(verdict, 0);
}
