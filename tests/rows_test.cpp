// Row transfer: one variadic call per row, the raw row transfers, and the
// row count a table is left with when it is released.

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fits_public.h"
#include "test_support.h"

namespace {

using fits_test::astropy;
using fits_test::binary_table_file;
using fits_test::fitsverify_errors;
using fits_test::FitsTest;
using fits_test::in_child;
using fits_test::RawFile;
using fits_test::string_card;
using fits_test::value_card;

// The bytes one cell of a binary-table column of TFORM `tform` takes.
long cell_bytes(const std::string& tform) {
    int code = 0, status = 0;
    long repeat = 0, width = 0;
    fits_binary_tform(const_cast<char*>(tform.c_str()), &code, &repeat, &width, &status);
    EXPECT_EQ(status, 0) << tform;
    switch (code) {
    case TSHORT: return 2 * repeat;
    case TLONG:
    case TFLOAT: return 4 * repeat;
    case TDOUBLE:
    case TLONGLONG: return 8 * repeat;
    default: return repeat;  // A, L, B
    }
}

// Reads a binary table back with astropy: NAXIS2, then each column's values
// on a line of its own, strings without their padding.
const char* const DUMP_TABLE = R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    t = h[int(sys.argv[2])]
    print(t.header['NAXIS2'])
    for name in t.columns.names:
        v = t.data[name].tolist()
        print([x.rstrip() if isinstance(x, str) else x for x in v])
)";

class RowsTest : public FitsTest {
protected:
    // A new file (mode 2) with an empty primary HDU written through the
    // library, and its handle.
    FITS_ID new_file(const std::string& name) {
        FITS_ID id = open(name, 2);
        for (const auto& card : {value_card("SIMPLE", "T"), value_card("BITPIX", "8"), value_card("NAXIS", "0"),
                                 value_card("EXTEND", "T")})
            EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
        return id;
    }

    // Creates through the library a binary table of the TFORM codes, of
    // `nrows` rows, with columns named C1, C2, ... and a header declaring
    // `header_rows` rows, or `nrows`.
    static void new_table(FITS_ID id, const std::vector<std::string>& tforms, int nrows, int header_rows = -1) {
        auto codes = std::make_unique<char[][25]>(tforms.size());
        long naxis1 = 0;
        for (size_t j = 0; j < tforms.size(); ++j) {
            std::snprintf(codes[j], sizeof codes[j], "%s", tforms[j].c_str());
            naxis1 += cell_bytes(tforms[j]);
        }
        ASSERT_EQ(FITS_open_new_table(id, nrows, static_cast<int>(tforms.size()), codes.get()), 1);
        const int declared = header_rows < 0 ? nrows : header_rows;
        fits_test::write_cards(id, fits_test::binary_table_cards(tforms, naxis1, declared));
    }

    std::string dump(const std::string& name, int hdu = 1) {
        return astropy(DUMP_TABLE, {path(name), std::to_string(hdu)});
    }

    // Copies the file `name` of the repository's test data into the test's
    // directory.
    void copy_data(const std::string& name) {
        std::filesystem::copy_file(fits_test::data_file(name), path(name));
        std::filesystem::permissions(path(name), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
};

// A number as the cell comparisons print it, the same in C++ and in Python.
std::string num(double v) {
    if (std::isnan(v)) return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Prints, one line per row, the cells the library's row read delivers of
// every column that takes one (the first element of a vector), as num()
// and the Python below print them, separated by '|'.  Column names and
// rows of HDU sys.argv[2] of sys.argv[1]; `skip` names the TFORM letters
// that take no cell.
const char* const DUMP_CELLS = R"(
import sys
from astropy.io import fits
def num(x):
    x = float(x)
    return 'nan' if x != x else '%.17g' % x
with fits.open(sys.argv[1]) as h:
    t = h[int(sys.argv[2])]
    cols = [c for c in t.columns if c.format[-1] not in sys.argv[3]]
    for r in range(len(t.data)):
        out = []
        for c in cols:
            if c.format[0] == '0':
                out.append('' if c.format[-1] == 'A' else '-')
                continue
            v = t.data[c.name][r]
            if c.format[-1] == 'A':
                out.append(v)
            else:
                out.append(num(v if getattr(v, 'ndim', 0) == 0 else v[0]))
        print('|'.join(out))
)";

// The cells of one row read through the library, one buffer per column that
// takes a cell, in column order.  The last byte of each stays 0, so that a
// text cell left unwritten still ends.
constexpr size_t CELL_BYTES = 64;
struct RowCells {
    std::vector<int> types;  // CFITSIO's type of each column that takes a cell
    std::vector<std::array<unsigned char, CELL_BYTES>> cells;
    std::vector<bool> empty;  // a column of repeat 0

    // The line DUMP_CELLS prints for the row.
    std::string line() const {
        std::string out;
        for (size_t k = 0; k < cells.size(); ++k) {
            const unsigned char* c = cells[k].data();
            if (k > 0) out += '|';
            if (empty[k] && types[k] != TSTRING) {
                bool untouched =
                    std::all_of(cells[k].begin(), cells[k].end() - 1, [](unsigned char b) { return b == 'Q'; });
                out += untouched ? "-" : "written";
                continue;
            }
            switch (types[k]) {
            case TSTRING: out += reinterpret_cast<const char*>(c); break;
            case TBYTE: out += num(*c); break;
            case TSHORT: out += num(*reinterpret_cast<const short*>(c)); break;
            case TLONG: out += num(*reinterpret_cast<const int*>(c)); break;
            case TFLOAT: out += num(*reinterpret_cast<const float*>(c)); break;
            case TDOUBLE: out += num(*reinterpret_cast<const double*>(c)); break;
            default: out += '?';
            }
        }
        return out;
    }
};

// The cell types of the columns of HDU `hdu` (0 = primary) of `file`, read
// with raw CFITSIO; K columns take no cell.
RowCells cells_of(const std::string& file, int hdu) {
    RowCells row;
    fitsfile* f = nullptr;
    int status = 0, ncols = 0;
    fits_open_file(&f, file.c_str(), READONLY, &status);
    fits_movabs_hdu(f, hdu + 1, nullptr, &status);
    fits_get_num_cols(f, &ncols, &status);
    for (int j = 1; j <= ncols; ++j) {
        int type = 0;
        long repeat = 0, width = 0;
        fits_get_coltype(f, j, &type, &repeat, &width, &status);
        if (type == TLONGLONG) continue;
        EXPECT_LT(type == TSTRING ? width : 8, static_cast<long>(CELL_BYTES)) << "column " << j;
        row.types.push_back(type);
        row.empty.push_back(repeat == 0);
    }
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0) << file;
    row.cells.resize(row.types.size());
    return row;
}

// FITS_read_table with one argument per cell of `row`: the cells must be
// exactly N.
template <size_t... I>
int read_cells(FITS_ID id, RowCells& row, std::index_sequence<I...>) {
    return FITS_read_table(id, static_cast<void*>(row.cells.at(I).data())...);
}

// Reads every row of HDU `hdu` of `file` through the library (N cells a row)
// and prints them as DUMP_CELLS does; cells are filled with 'Q' before each
// read, so a cell left as it was shows.
template <size_t N>
std::string library_cells(FITS_ID id, const std::string& file, int hdu) {
    RowCells row = cells_of(file, hdu);
    EXPECT_EQ(row.cells.size(), N);
    int rows = 0, cols = 0;
    EXPECT_EQ(FITS_open_old_table(id, hdu, &rows, &cols), 1);
    std::string out;
    for (int r = 0; r < rows; ++r) {
        for (auto& c : row.cells) {
            c.fill('Q');
            c.back() = 0;
        }
        EXPECT_EQ(read_cells(id, row, std::make_index_sequence<N>()), 1) << "row " << r + 1 << ": " << FITS_err();
        out += row.line() + "\n";
    }
    return out;
}

// Every row operation refuses a handle that names no open file; the writes
// refuse a read-only handle at once, leaving the cursor and the file alone.
TEST_F(RowsTest, RefusesBadHandlesAndReadOnlyFiles) {
    unsigned char raw[8] = {0};
    int n = 0;
    char s[9] = "";
    for (FITS_ID bad : {-1, 100, 99}) {
        SCOPED_TRACE("handle " + std::to_string(bad));
        EXPECT_EQ(FITS_write_table(bad, &n, s), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(FITS_read_table(bad, &n, s), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(FITS_read_row(bad, raw), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(FITS_write_row(bad, raw), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    }
    binary_table_file(path("t.fits"), 3);
    const std::string before = bytes("t.fits");
    FITS_ID id = open("t.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    n = 99;
    EXPECT_EQ(FITS_write_table(id, &n, s), -1);
    EXPECT_EQ(FITS_err(), READONLY_FILE);
    EXPECT_EQ(FITS_write_row(id, raw), -1);
    EXPECT_EQ(FITS_err(), READONLY_FILE);
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);  // the refused write left the cursor at 0
    EXPECT_EQ(n, 10);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("t.fits"), before);
}

// Two rows of 1J 1E 10A 1L written in a new file: the release records
// NAXIS2 = 2, astropy reads the values written, and the library reads them
// back with the logicals as the text T and F.
TEST_F(RowsTest, RoundTripOfJ_E_A_LColumns) {
    FITS_ID id = new_file("rt.fits");
    new_table(id, {"1J", "1E", "10A", "1L"}, 0);
    int i = 1;
    float f = 1.5f;
    char name[] = "first";
    EXPECT_EQ(FITS_write_table(id, &i, &f, name, "True"), 1);
    i = -2;
    f = -2.25f;
    char second[] = "second row";
    EXPECT_EQ(FITS_write_table(id, &i, &f, second, "False"), 1);
    EXPECT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fitsverify_errors(path("rt.fits")), "");
    EXPECT_EQ(dump("rt.fits"), "2\n[1, -2]\n[1.5, -2.25]\n['first', 'second row']\n[True, False]\n");

    id = open("rt.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(cols, 4);
    const struct { int i; float f; const char* name; const char* flag; } want[] = {
        {1, 1.5f, "first", "T"}, {-2, -2.25f, "second row", "F"}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        char buf1[11] = "", buf2[2] = "";
        EXPECT_EQ(FITS_read_table(id, &i, &f, buf1, buf2), 1);
        EXPECT_EQ(i, w.i);
        EXPECT_EQ(f, w.f);
        EXPECT_STREQ(buf1, w.name);
        EXPECT_STREQ(buf2, w.flag);
    }
}

// Each transferable column type takes a pointer of its own type; a 1K column
// between two 1J columns takes no argument and stays unwritten (zeros).
TEST_F(RowsTest, WiderTableReadsBackInAstropy) {
    FITS_ID id = new_file("wide.fits");
    new_table(id, {"1J", "1K", "1J", "1E", "1D", "8A", "1L", "1I", "1B"}, 2);
    struct Row {
        int a, b;
        float e;
        double d;
        const char* s;
        const char* flag;
        short i;
        unsigned char byte;
    };
    const Row rows[] = {{7, -70000, 0.5f, 1.0 / 1024, "eight ch", "T", -300, 200},
                        {-1, 2147483647, -1e20f, -3.5e100, "x", "F", 32767, 0}};
    for (const Row& r : rows) {
        Row w = r;
        EXPECT_EQ(FITS_write_table(id, &w.a, &w.b, &w.e, &w.d, w.s, w.flag, &w.i, &w.byte), 1);
    }
    EXPECT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fitsverify_errors(path("wide.fits")), "");
    EXPECT_EQ(dump("wide.fits"),
              "2\n[7, -1]\n[0, 0]\n[-70000, 2147483647]\n[0.5, -1.0000000200408773e+20]\n"
              "[0.0009765625, -3.5e+100]\n['eight ch', 'x']\n[True, False]\n[-300, 32767]\n[200, 0]\n");

    id = open("wide.fits", 0);
    int nrows = 0, ncols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &nrows, &ncols), 1);
    EXPECT_EQ(ncols, 9);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.s);
        Row got{};
        char s[9] = "", flag[2] = "";
        EXPECT_EQ(FITS_read_table(id, &got.a, &got.b, &got.e, &got.d, s, flag, &got.i, &got.byte), 1);
        EXPECT_EQ(got.a, r.a);
        EXPECT_EQ(got.b, r.b);
        EXPECT_EQ(got.e, r.e);
        EXPECT_EQ(got.d, r.d);
        EXPECT_STREQ(s, r.s);
        EXPECT_STREQ(flag, r.flag);
        EXPECT_EQ(got.i, r.i);
        EXPECT_EQ(got.byte, r.byte);
    }
}

// A logical cell is false only when its text starts with a capital F.
TEST_F(RowsTest, OnlyACapitalFWritesFalse) {
    const char* flags[] = {"F", "False", "f", "false", "", "T", "x", " F"};
    FITS_ID id = new_file("l.fits");
    new_table(id, {"1L"}, 0);
    for (const char* flag : flags) EXPECT_EQ(FITS_write_table(id, flag), 1) << '"' << flag << '"';
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(dump("l.fits"), "8\n[False, False, True, True, True, True, True, True]\n");
}

// NAXIS2 at the release never falls below the rows the table had: reading
// rows, rewriting one inside the table and reading after writing all keep
// every row; writing past the end extends the table.
TEST_F(RowsTest, ReleaseKeepsEveryRowOfAnExistingTable) {
    const struct {
        const char* what;
        int move_to;       // -1: no move
        int writes;        // rows written after the move
        int reads;         // rows read afterwards, from row 1
        const char* dump;  // astropy's view after the close
    } cases[] = {
        {"three rows read", -1, 0, 3,
         "10\n[10, 20, 30, 40, 50, 60, 70, 80, 90, 100]\n['r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', "
         "'r10']\n"},
        {"row 4 rewritten", 3, 1, 0,
         "10\n[10, 20, 30, -1, 50, 60, 70, 80, 90, 100]\n['r1', 'r2', 'r3', 'new', 'r5', 'r6', 'r7', 'r8', 'r9', "
         "'r10']\n"},
        {"rows 1 and 2 rewritten, then read", 0, 2, 2,
         "10\n[-1, -1, 30, 40, 50, 60, 70, 80, 90, 100]\n['new', 'new', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', "
         "'r10']\n"},
        {"row 11 appended", 10, 1, 0,
         "11\n[10, 20, 30, 40, 50, 60, 70, 80, 90, 100, -1]\n['r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', "
         "'r9', 'r10', 'new']\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        binary_table_file(path("ten.fits"), 10);
        FITS_ID id = open("ten.fits", 1);
        int rows = 0, cols = 0, n = -1;
        char s[9] = "new";
        ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
        if (c.move_to >= 0) {
            ASSERT_EQ(FITS_table_move_to_row(id, c.move_to), 1);
        }
        for (int w = 0; w < c.writes; ++w) ASSERT_EQ(FITS_write_table(id, &n, s), 1);
        if (c.reads > 0) {
            ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);
        }
        for (int r = 0; r < c.reads; ++r) ASSERT_EQ(FITS_read_table(id, &n, s), 1);
        EXPECT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(fitsverify_errors(path("ten.fits")), "");
        EXPECT_EQ(dump("ten.fits"), c.dump);
    }
}

// A new table is left with the rows written, whatever its header declared,
// also when rows were read back before the release.
TEST_F(RowsTest, ReleaseRecordsTheRowsWrittenToANewTable) {
    for (int declared : {0, 5, 10}) {
        for (bool read_back : {false, true}) {
            SCOPED_TRACE("declared " + std::to_string(declared) + (read_back ? ", read back" : ""));
            FITS_ID id = new_file("five.fits");
            new_table(id, {"1J"}, declared);
            for (int n = 1; n <= 5; ++n) ASSERT_EQ(FITS_write_table(id, &n), 1);
            if (read_back) {
                int n = 0;
                ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);
                ASSERT_EQ(FITS_read_table(id, &n), 1);
                EXPECT_EQ(n, 1);
            }
            EXPECT_EQ(FITS_close_file(id), 1);
            EXPECT_EQ(fitsverify_errors(path("five.fits")), "");
            EXPECT_EQ(dump("five.fits"), "5\n[1, 2, 3, 4, 5]\n");
        }
    }
}

// Only a table is given a NAXIS2: after rows were written, an image made
// current keeps its own, and with no table current nothing is written.
TEST_F(RowsTest, ReleaseLeavesImagesAlone) {
    {
        RawFile raw(path("img.fits"));
        long axes[2] = {4, 6};
        fits_create_img(raw.fptr(), SHORT_IMG, 2, axes, raw.status());
        char name[] = "N", form[] = "1J";
        char* ttype[] = {name};
        char* tform[] = {form};
        fits_create_tbl(raw.fptr(), BINARY_TBL, 3, 1, ttype, tform, nullptr, nullptr, raw.status());
    }
    FITS_ID id = open("img.fits", 1);
    int rows = 0, cols = 0, n = 5;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    ASSERT_EQ(FITS_write_table(id, &n), 1);
    ASSERT_EQ(FITS_write_table(id, &n), 1);
    EXPECT_EQ(FITS_open_old_table(id, 0, &rows, &cols), -1);  // the primary image is current now
    EXPECT_EQ(FITS_close_table(id), 1);
    // No table current: the row cursor still advances, and nothing is written.
    EXPECT_EQ(FITS_write_table(id), 1);
    EXPECT_EQ(FITS_read_table(id), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fitsverify_errors(path("img.fits")), "");
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(h[0].header['NAXIS2'], h[0].data.shape, h[1].header['NAXIS2'], h[1].data['N'].tolist())
)",
                      {path("img.fits")}),
              "6 (6, 4) 3 [5, 5, 0]\n");
}

// The row transfers and the release reach only the handle's own table: once
// another HDU is current (a refused image or table open, a copy that moved
// the source) the transfers fail with NOT_TABLE, and the release leaves every
// NAXIS2 alone.  So does a row write after the table was released.
TEST_F(RowsTest, RowTransfersAndTheReleaseStayWithTheHandlesTable) {
    // A 2 x 2 primary image 1..4, table HDU 1 of ten rows (N = 10 r), table
    // HDU 2 of three (N = 100 + r).
    auto make = [&](const std::string& name) {
        RawFile raw(path(name));
        long axes[2] = {2, 2};
        fits_create_img(raw.fptr(), SHORT_IMG, 2, axes, raw.status());
        short pixels[] = {1, 2, 3, 4};
        fits_write_img(raw.fptr(), TSHORT, 1, 4, pixels, raw.status());
        char col[] = "N", form[] = "1J";
        char* ttype[] = {col};
        char* tform[] = {form};
        for (int base : {0, 100}) {
            int rows = base == 0 ? 10 : 3;
            fits_create_tbl(raw.fptr(), BINARY_TBL, rows, 1, ttype, tform, nullptr, nullptr, raw.status());
            for (int r = 1; r <= rows; ++r) {
                int n = base == 0 ? 10 * r : base + r;
                fits_write_col(raw.fptr(), TINT, 1, r, 1, 1, &n, raw.status());
            }
        }
    };
    const struct {
        const char* what;
        std::function<void(FITS_ID)> detour;  // after row 1 of HDU 1 was written as 7
        int transfer;                          // what the row calls give afterwards
    } cases[] = {
        {"refused image open", [](FITS_ID id) { EXPECT_EQ(FITS_open_old_img(id, 2), -1); }, -1},
        {"copy from the handle",
         [&](FITS_ID id) {
             FITS_ID other = open("other.fits", 2);
             EXPECT_EQ(FITS_copy_hduno(id, 0, other), 1);
             EXPECT_EQ(FITS_copy_hduno(id, 2, other), 1);
             EXPECT_EQ(FITS_close_file(other), 1);
         },
         -1},
        {"refused table open of the image",
         [](FITS_ID id) {
             int rows = 0, cols = 0;
             EXPECT_EQ(FITS_open_old_table(id, 0, &rows, &cols), -1);
         },
         -1},
        {"released table", [](FITS_ID id) { EXPECT_EQ(FITS_close_table(id), 1); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make("t.fits");
        FITS_ID id = open("t.fits", 1);
        int rows = 0, cols = 0, n = 7;
        ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
        ASSERT_EQ(FITS_write_table(id, &n), 1);
        c.detour(id);
        n = 99;
        EXPECT_EQ(FITS_write_table(id, &n), c.transfer);
        EXPECT_EQ(FITS_read_table(id, &n), c.transfer);
        if (c.transfer == -1) {
            EXPECT_EQ(FITS_err(), NOT_TABLE);
        }
        EXPECT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(fitsverify_errors(path("t.fits")), "");
        EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(h[0].data.ravel().tolist(), h[1].header['NAXIS2'], h[1].data['N'][:2].tolist(), h[2].data['N'].tolist())
)",
                          {path("t.fits")}),
                  "[1, 2, 3, 4] 10 [7, 20] [101, 102, 103]\n");
    }
}

// With no table current the row calls take no argument, give 1 and advance
// the cursor, which a table opened afterwards continues.
TEST_F(RowsTest, NoCurrentTableTakesNoArgument) {
    binary_table_file(path("t.fits"), 10);
    FITS_ID id = open("t.fits", 1);
    EXPECT_EQ(FITS_write_table(id), 1);
    EXPECT_EQ(FITS_read_table(id), 1);
    int rows = 0, cols = 0, n = 0;
    char s[9] = "";
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);
    EXPECT_EQ(n, 30);
    EXPECT_STREQ(s, "r3");
}

// A null pointer where a cell is due stops the row with NULL_INPUT_PTR: the
// cells before it are transferred and the cursor stays advanced.  A cell that
// failed earlier in the row stays the failure reported.
TEST_F(RowsTest, NullCellPointerStopsTheRow) {
    FITS_ID id = new_file("null.fits");
    new_table(id, {"1J", "1E", "8A"}, 0);
    int a = 11;
    float e = 2.5f;
    EXPECT_EQ(FITS_write_table(id, &a, static_cast<void*>(nullptr)), -1);
    EXPECT_EQ(FITS_err(), NULL_INPUT_PTR);
    a = 22;
    EXPECT_EQ(FITS_write_table(id, &a, &e, "two"), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(dump("null.fits"), "2\n[11, 22]\n[0.0, 2.5]\n['', 'two']\n");

    id = open("null.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    a = 0;
    EXPECT_EQ(FITS_read_table(id, &a, &e, static_cast<void*>(nullptr)), -1);
    EXPECT_EQ(FITS_err(), NULL_INPUT_PTR);
    EXPECT_EQ(a, 11);
    char s[9] = "";
    EXPECT_EQ(FITS_read_table(id, &a, &e, s), 1);
    EXPECT_EQ(a, 22);
    EXPECT_STREQ(s, "two");
    // Row 3 does not exist: its first cell fails, and that status stays.
    EXPECT_EQ(FITS_read_table(id, &a, static_cast<void*>(nullptr)), -1);
    EXPECT_NE(FITS_err(), 0);
    EXPECT_NE(FITS_err(), NULL_INPUT_PTR);
}

// The row cursor is an int: at the largest one there is no next row to name,
// and the row transfers fail with BAD_ROW_NUM without moving it.
TEST_F(RowsTest, CursorAtTheLargestRowGoesNoFurther) {
    FITS_ID id = new_file("last.fits");
    new_table(id, {"1J"}, INT_MAX, 0);
    ASSERT_EQ(FITS_table_move_to_row(id, INT_MAX), 1);
    int n = 7;
    EXPECT_EQ(FITS_write_table(id, &n), -1);
    EXPECT_EQ(FITS_err(), BAD_ROW_NUM);
    EXPECT_EQ(FITS_read_table(id, &n), -1);
    EXPECT_EQ(FITS_err(), BAD_ROW_NUM);
    EXPECT_EQ(n, 7);
    // Nothing was written, so the close leaves NAXIS2 as the header has it.
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(dump("last.fits"), "0\n[]\n");
}

// After a cell fails, that text cell and every later one of the row receive
// the last text the row delivered, or the empty string before any, cut to
// the cell's width: each cell is sized for its own column only.  The failure
// here: an ASCII-table I6 field that holds no number.
TEST_F(RowsTest, TextCellsAfterAFailedCellReceiveTheLastText) {
    {
        RawFile raw(path("a.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        char n1[] = "A", n2[] = "N", n3[] = "B", n4[] = "C", f1[] = "A4", f2[] = "I6", f3[] = "A4", f4[] = "A1";
        char* ttype[] = {n1, n2, n3, n4};
        char* tform[] = {f1, f2, f3, f4};
        fits_create_tbl(raw.fptr(), ASCII_TBL, 0, 4, ttype, tform, nullptr, nullptr, raw.status());
        unsigned char row[] = "one    xx   six s";  // A4 at 1, I6 at 6, A4 at 13, A1 at 18
        fits_write_tblbytes(raw.fptr(), 1, 1, 17, row, raw.status());
    }
    FITS_ID id = open("a.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    ASSERT_EQ(cols, 4);
    // Heap cells of exactly the documented sizes, so that the sanitizer build
    // sees a byte written past any of them.
    std::vector<std::vector<char>> cells = {std::vector<char>(5, 'x'), std::vector<char>(5, 'x'),
                                            std::vector<char>(2, 'x')};
    int n = 0;
    EXPECT_EQ(FITS_read_table(id, cells[0].data(), &n, cells[1].data(), cells[2].data()), -1);
    EXPECT_EQ(FITS_err(), BAD_C2D);
    EXPECT_STREQ(cells[0].data(), "one");
    EXPECT_STREQ(cells[1].data(), "one");
    EXPECT_STREQ(cells[2].data(), "o");
}

// The raw row read moves the first 8 bytes of rows 1, 2, 3 and then finds no
// row left; the raw row write always writes row 1 and leaves the cursor.
TEST_F(RowsTest, RawRowsMoveEightBytes) {
    binary_table_file(path("t.fits"), 3);
    FITS_ID id = open("t.fits", 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    for (int r = 1; r <= 3; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        unsigned char got[9] = {0};
        EXPECT_EQ(FITS_read_row(id, got), 1);
        // N is big-endian 10 x row, then S starts with "r<row>" and blanks.
        const unsigned char want[8] = {0, 0, 0, static_cast<unsigned char>(10 * r), 'r',
                                       static_cast<unsigned char>('0' + r), ' ', ' '};
        EXPECT_EQ(std::memcmp(got, want, 8), 0);
        EXPECT_EQ(got[8], 0);  // nothing past the 8 bytes
    }
    unsigned char row[8] = {0};
    EXPECT_EQ(FITS_read_row(id, row), -1);
    EXPECT_EQ(FITS_err(), BAD_ROW_NUM);
    EXPECT_EQ(FITS_read_row(id, row), -1);
    EXPECT_EQ(FITS_err(), BAD_ROW_NUM);

    unsigned char first[8] = {0, 0, 1, 0, 'a', 'b', ' ', ' '}, second[8] = {0, 0, 2, 0, 'c', 'd', ' ', ' '};
    EXPECT_EQ(FITS_write_row(id, first), 1);
    EXPECT_EQ(FITS_write_row(id, second), 1);
    ASSERT_EQ(FITS_table_move_to_row(id, 1), 1);
    int n = 0;
    char s[9] = "";
    EXPECT_EQ(FITS_read_table(id, &n, s), 1);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(dump("t.fits"), "3\n[512, 20, 30]\n['cd', 'r2', 'r3']\n");
}

// Exit code of a child that opens `file` in mode 1, makes HDU `table`
// current (or none for -1) and tries a raw row read and write: 0 when both
// are refused with BAD_ROW_WIDTH, 128 + the signal when a transfer kills the
// process, otherwise the step that went wrong.
int zero_width_refusals(const std::string& file, int table) {
    return in_child([&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, file.c_str(), 1) != 1) return 1;
        int rows = 0, cols = 0;
        if (table >= 0 && FITS_open_old_table(id, table, &rows, &cols) != 1) return 2;
        unsigned char row[8] = {0};
        if (table >= 0 && (FITS_read_row(id, row) != -1 || FITS_err() != BAD_ROW_WIDTH)) return 3;
        if (FITS_write_row(id, row) != -1 || FITS_err() != BAD_ROW_WIDTH) return 4;
        FITS_close_file(id);
        return 0;
    });
}

// Rows of no bytes (a table with NAXIS1 = 0, an image with no pixels) are
// refused instead of handed to CFITSIO, whose raw transfer divides by the row
// width.
TEST_F(RowsTest, ZeroWidthRowsAreRefused) {
    {
        RawFile raw(path("zero.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        fits_create_tbl(raw.fptr(), BINARY_TBL, 3, 0, nullptr, nullptr, nullptr, "EMPTY", raw.status());
    }
    EXPECT_EQ(zero_width_refusals(path("zero.fits"), 1), 0) << "table with NAXIS1 = 0";
    EXPECT_EQ(zero_width_refusals(path("zero.fits"), -1), 0) << "primary HDU with no pixels";

    const std::filesystem::path damaged = std::filesystem::path(__FILE__).parent_path() / "data" / "bad-fits" /
                                          "tblbytes_zero_rowlength_sigfpe.fits";
    std::filesystem::copy_file(damaged, path("damaged.fits"));
    std::filesystem::permissions(path("damaged.fits"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(zero_width_refusals(path("damaged.fits"), 1), 0) << "damaged ASCII table";
}

// An empty HDU whose header was never written has no rows to move: CFITSIO's
// status, and the process lives.
TEST_F(RowsTest, RawRowsOfAnUnwrittenHeaderFail) {
    std::string file = path("bare.fits");
    int code = in_child([&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, file.c_str(), 2) != 1) return 1;
        FITS_write_keyword(id, value_card("SIMPLE", "T").c_str());
        FITS_write_keyword(id, value_card("BITPIX", "8").c_str());
        FITS_write_keyword(id, value_card("NAXIS", "0").c_str());
        char tform[1][25] = {"1J"};
        if (FITS_open_new_table(id, 1, 1, tform) != 1) return 2;
        unsigned char row[8] = {0};
        if (FITS_write_row(id, row) != -1 || FITS_err() == 0) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// The raw row transfers move 8 bytes, so rows narrower than that are refused
// with BAD_ROW_WIDTH and nothing moves: CFITSIO would run on into the next
// row, and a write would grow the table past its NAXIS2.  An image's row is
// its whole data.  Rows of exactly 8 bytes are moved.
TEST_F(RowsTest, RawRowsNarrowerThanEightBytesAreRefused) {
    const struct {
        const char* what;
        std::vector<std::string> tforms;  // a table of one row of these columns, or
        std::vector<long> axes;           // a 16-bit image of these axes
        bool moved;
        const char* layout;  // astropy's view of the file afterwards
    } cases[] = {
        {"table of 4-byte rows", {"1J"}, {}, false, "3 (1,) 1"},
        {"table of 7-byte rows", {"1I", "5A"}, {}, false, "3 (1,) 1"},
        {"table of 8-byte rows", {"1J", "4A"}, {}, true, "3 (1,) 1"},
        {"image of 6 bytes", {}, {3}, false, "3 (3,) 1"},
        {"image of 8 bytes", {}, {2, 2}, true, "3 (2, 2) 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The HDU of the case comes before another, into which CFITSIO
            // would insert the rows it adds.
            RawFile raw(path("narrow.fits"));
            fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
            if (c.axes.empty()) {
                std::vector<std::string> names, forms(c.tforms);
                std::vector<char*> ttype, tform;
                LONGLONG width = 0;
                for (size_t j = 0; j < forms.size(); ++j) {
                    names.push_back("C" + std::to_string(j + 1));
                    width += cell_bytes(forms[j]);
                }
                for (size_t j = 0; j < forms.size(); ++j) {
                    ttype.push_back(names[j].data());
                    tform.push_back(forms[j].data());
                }
                fits_create_tbl(raw.fptr(), BINARY_TBL, 1, static_cast<int>(forms.size()), ttype.data(),
                                tform.data(), nullptr, nullptr, raw.status());
                unsigned char row[] = "abcdefgh";
                fits_write_tblbytes(raw.fptr(), 1, 1, width, row, raw.status());
            } else {
                std::vector<long> axes = c.axes;
                fits_create_img(raw.fptr(), SHORT_IMG, static_cast<int>(axes.size()), axes.data(), raw.status());
                short pixels[4] = {1, 2, 3, 4};
                fits_write_img(raw.fptr(), TSHORT, 1, axes.size() == 1 ? axes[0] : 4, pixels, raw.status());
            }
            char name[] = "N", form[] = "1J";
            char* ttype[] = {name};
            char* tform[] = {form};
            fits_create_tbl(raw.fptr(), BINARY_TBL, 1, 1, ttype, tform, nullptr, nullptr, raw.status());
        }
        const std::string before = bytes("narrow.fits");
        FITS_ID id = open("narrow.fits", 1);
        int rows = 0, cols = 0;
        if (c.axes.empty()) {
            ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
        } else {
            ASSERT_EQ(FITS_open_old_img(id, 1), 1);
        }
        unsigned char row[] = "ABCDEFGH";
        EXPECT_EQ(FITS_write_row(id, row), c.moved ? 1 : -1);
        EXPECT_EQ(FITS_err(), c.moved ? 0 : BAD_ROW_WIDTH);
        if (c.axes.empty()) {
            // A refused read leaves the cursor: the one row stays to be read.
            unsigned char got[8] = {0};
            EXPECT_EQ(FITS_read_row(id, got), c.moved ? 1 : -1);
            EXPECT_EQ(FITS_err(), c.moved ? 0 : BAD_ROW_WIDTH);
            if (!c.moved) {
                EXPECT_EQ(FITS_read_row(id, got), -1);
                EXPECT_EQ(FITS_err(), BAD_ROW_WIDTH);
            }
        }
        EXPECT_EQ(FITS_close_file(id), 1);
        if (!c.moved) {
            EXPECT_TRUE(bytes("narrow.fits") == before) << "the file changed";
        }
        EXPECT_EQ(fitsverify_errors(path("narrow.fits")), "");
        EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(len(h), h[1].data.shape, h[2].header['NAXIS2'])
)",
                          {path("narrow.fits")}),
                  std::string(c.layout) + "\n");
    }
}

// Size cards whose value text CFITSIO's own integer read cannot take (a long
// text that holds no integer, an integer beyond 64 bits) make that read
// overflow a buffer and abort the process.  The raw row transfers read
// NAXIS1, and CFITSIO reads NAXIS2 when it leaves a table it has read: the
// transfers refuse such a NAXIS1 as no row width, and the release rewrites
// such a NAXIS2 with the table's row count, rows written or not.  The card is
// replaced after the library has opened the table, through a second CFITSIO
// handle of the same file (CFITSIO shares the open file), as no card writer
// of the library has to accept it.
TEST_F(RowsTest, SizeCardsThatAreNoIntegerDoNotAbort) {
    const std::string long_text = "'" + std::string(57, 'x') + "'";
    const struct {
        const char* key;
        std::string value;
    } cases[] = {
        {"NAXIS1", long_text},
        {"NAXIS2", long_text},
        {"NAXIS2", std::string(30, '9')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        binary_table_file(path("t.fits"), 3);
        const std::string file = path("t.fits");
        const std::string damaged = value_card(c.key, c.value);
        const bool width = std::strcmp(c.key, "NAXIS1") == 0;
        int code = fits_test::in_limited_child(16 << 20, [&] {
            FITS_ID id = -1;
            int rows = 0, cols = 0;
            if (FITS_open_file(&id, file.c_str(), 1) != 1 || FITS_open_old_table(id, 1, &rows, &cols) != 1) return 1;
            fitsfile* raw = nullptr;
            int status = 0;
            char card[FLEN_CARD];
            fits_open_file(&raw, file.c_str(), READWRITE, &status);
            fits_movabs_hdu(raw, 2, nullptr, &status);
            fits_read_card(raw, c.key, card, &status);
            fits_modify_card(raw, c.key, damaged.c_str(), &status);
            if (status != 0) return 2;
            unsigned char row[8] = {0};
            if (width) {
                if (FITS_write_row(id, row) != -1 || FITS_err() != BAD_ROW_WIDTH) return 3;
                if (FITS_read_row(id, row) != -1 || FITS_err() != BAD_ROW_WIDTH) return 4;
                fits_modify_card(raw, c.key, card, &status);  // the file stays valid
            } else if (FITS_close_table(id) != 1) {
                return 5;
            }
            if (FITS_close_file(id) != 1) return 6;
            fits_close_file(raw, &status);
            return status == 0 ? 0 : 7;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(fitsverify_errors(file), "");
        EXPECT_EQ(dump("t.fits"), "3\n[10, 20, 30]\n['r1', 'r2', 'r3']\n");
    }
}

// A null field of an ASCII table, one that holds its TNULLn string, gives 0
// to an integer cell, NaN to a floating cell and the empty string to a text
// cell, whatever the cell held; the other fields read as astropy reads them.
// A binary table delivers its TNULLn value as stored.
TEST_F(RowsTest, NullFieldsHaveDefinedValues) {
    // astropy's ascii.fits: a (E10.4, float) and b (I5, int), row 4 null.
    copy_data("ascii.fits");
    EXPECT_EQ(astropy(DUMP_CELLS, {path("ascii.fits"), "1", "K"}),
              "10.122999999999999|37\n5.2000000000000002|23\n15.609999999999999|17\n0|0\n345|345\n");
    const double a[] = {10.123, 5.2, 15.61, NAN, 345.0};
    const int b[] = {37, 23, 17, 0, 345};
    FITS_ID id = open("ascii.fits", 0);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    ASSERT_EQ(rows, 5);
    for (int r = 0; r < 5; ++r) {
        SCOPED_TRACE("ascii.fits row " + std::to_string(r + 1));
        float e = -777.0f;
        int i = -777;
        EXPECT_EQ(FITS_read_table(id, &e, &i), 1);
        EXPECT_EQ(num(e), num(static_cast<float>(a[r])));
        EXPECT_EQ(i, b[r]);
    }
    EXPECT_EQ(FITS_close_file(id), 1);

    // Text, short, double, int and float cells of ASCII fields, row 2 null;
    // a binary table whose J column holds its TNULLn value.
    {
        RawFile raw(path("nulls.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        char n1[] = "S", n2[] = "I3", n3[] = "F8", n4[] = "I8", n5[] = "E12";
        char f1[] = "A6", f2[] = "I3", f3[] = "F8.2", f4[] = "I8", f5[] = "E12.4";
        char* ttype[] = {n1, n2, n3, n4, n5};
        char* tform[] = {f1, f2, f3, f4, f5};
        fits_create_tbl(raw.fptr(), ASCII_TBL, 0, 5, ttype, tform, nullptr, nullptr, raw.status());
        for (int j = 1; j <= 5; ++j) {
            std::string key = "TNULL" + std::to_string(j);
            fits_write_key_str(raw.fptr(), key.c_str(), "--", nullptr, raw.status());
            fits_set_atblnull(raw.fptr(), j, const_cast<char*>("--"), raw.status());
        }
        char text[] = "word";
        char* cell = text;
        short s = 12;
        double d = 2.5;
        int i = 123456;
        float f = 0.75f;
        fits_write_col(raw.fptr(), TSTRING, 1, 1, 1, 1, &cell, raw.status());
        fits_write_col(raw.fptr(), TSHORT, 2, 1, 1, 1, &s, raw.status());
        fits_write_col(raw.fptr(), TDOUBLE, 3, 1, 1, 1, &d, raw.status());
        fits_write_col(raw.fptr(), TINT, 4, 1, 1, 1, &i, raw.status());
        fits_write_col(raw.fptr(), TFLOAT, 5, 1, 1, 1, &f, raw.status());
        for (int j = 1; j <= 5; ++j) fits_write_col_null(raw.fptr(), j, 2, 1, 1, raw.status());

        char bn[] = "J", bf[] = "1J";
        char* btype[] = {bn};
        char* bform[] = {bf};
        fits_create_tbl(raw.fptr(), BINARY_TBL, 0, 1, btype, bform, nullptr, nullptr, raw.status());
        fits_write_key_lng(raw.fptr(), "TNULL1", -99, nullptr, raw.status());
        fits_set_btblnull(raw.fptr(), 1, -99, raw.status());
        int stored = -99;
        fits_write_col(raw.fptr(), TINT, 1, 1, 1, 1, &stored, raw.status());
    }
    EXPECT_EQ(fitsverify_errors(path("nulls.fits")), "");
    id = open("nulls.fits", 0);
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    const struct { const char* text; short s; double d; int i; float f; } want[] = {
        {"word", 12, 2.5, 123456, 0.75f}, {"", 0, NAN, 0, NAN}};
    for (const auto& w : want) {
        SCOPED_TRACE(std::string("nulls.fits row of \"") + w.text + "\"");
        char text[7] = "QQQQQQ";
        short s = -777;
        double d = -777;
        int i = -777;
        float f = -777;
        EXPECT_EQ(FITS_read_table(id, text, &s, &d, &i, &f), 1);
        EXPECT_STREQ(text, w.text);
        EXPECT_EQ(s, w.s);
        EXPECT_EQ(num(d), num(w.d));
        EXPECT_EQ(i, w.i);
        EXPECT_EQ(num(f), num(w.f));
    }
    ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
    ASSERT_EQ(FITS_table_move_to_row(id, 0), 1);
    int stored = 0;
    EXPECT_EQ(FITS_read_table(id, &stored), 1);
    EXPECT_EQ(stored, -99);
}

// A column of repeat 0 (0D in astropy's zerowidth.fits, between columns that
// hold values) takes its cell and moves nothing: every row reads as astropy
// reads it, the number cell of no width left as it was.  Written, such
// columns (0J, 0A) take their cells too, and the columns after them are
// stored.
TEST_F(RowsTest, ColumnsOfNoWidthTakeTheirCellAndMoveNothing) {
    copy_data("zerowidth.fits");
    FITS_ID id = open("zerowidth.fits", 0);
    EXPECT_EQ(library_cells<12>(id, path("zerowidth.fits"), 2),
              astropy(DUMP_CELLS, {path("zerowidth.fits"), "2", "K"}));
    EXPECT_EQ(FITS_close_file(id), 1);

    id = new_file("zero.fits");
    new_table(id, {"1J", "0J", "0A", "8A", "1E"}, 0);
    int n = 1, none = 0;
    float e = 1.5f;
    EXPECT_EQ(FITS_write_table(id, &n, &none, "", "one", &e), 1);
    n = 2;
    e = 2.5f;
    EXPECT_EQ(FITS_write_table(id, &n, &none, "x", "two", &e), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fitsverify_errors(path("zero.fits")), "");
    EXPECT_EQ(astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    d = h[1].data
    print(h[1].header['NAXIS1'], d['C1'].tolist(), [s.rstrip() for s in d['C4']], d['C5'].tolist())
)",
                      {path("zero.fits")}),
              "16 [1, 2] ['one', 'two'] [1.5, 2.5]\n");
    id = open("zero.fits", 0);
    EXPECT_EQ(library_cells<5>(id, path("zero.fits"), 1), "1|-||one|1.5\n2|-||two|2.5\n");
}

// A text cell of blanks arrives as the empty string, as astropy reads it:
// every row of astropy's stddata.fits, whose 3A cells of rows 3 to 5 hold
// three blanks, reads as astropy reads it, across 55 columns of every type
// the row transfers take (its K column takes none).
TEST_F(RowsTest, TextCellsOfBlanksArriveEmpty) {
    copy_data("stddata.fits");
    FITS_ID id = open("stddata.fits", 0);
    const std::string library = library_cells<55>(id, path("stddata.fits"), 2);
    EXPECT_EQ(library, astropy(DUMP_CELLS, {path("stddata.fits"), "2", "K"}));
    EXPECT_NE(library.find("||"), std::string::npos);  // the blank cells of rows 3 to 5
}

}  // namespace
