// Row blocks: FITS_write_table and FITS_read_table move the rows of
// unscaled, unconverted binary-table columns through a block of the handle,
// and must give what one CFITSIO call per cell gives.  Each test runs the
// same calls twice, once on handles opened with FITS_PUBLIC_PER_CELL=1
// (which the library reads at each open, and which makes every row move one
// cell a call) and once on handles opened without it, and compares the
// files byte for byte and every result, status, detail and delivered cell.

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fits_public.h"
#include "test_support.h"

namespace {

using fits_test::fitsverify_errors;
using fits_test::FitsTest;
using fits_test::RawFile;
using fits_test::value_card;

constexpr int MAX_CELLS = 12;  // cell pointers each call below passes

// A column the tests write: its TFORM and the cards that go with it.
struct Column {
    const char* tform;
    std::vector<std::string> cards;  // TSCALn and the like, n filled in
};

// Every type and width the row transfers take, packed whole: numbers,
// logicals, texts of 1, 7 and 40 characters, and a column of no width.
const std::vector<Column> PACKED = {{"1B", {}}, {"1I", {}},  {"1J", {}},  {"1E", {}},  {"1D", {}},
                                    {"1L", {}}, {"1A", {}},  {"7A", {}},  {"40A", {}}, {"0J", {}}};
// Columns only partly filled by a row write (several elements, a column the
// row transfers skip), beside columns read through the block.
const std::vector<Column> PARTLY = {{"3J", {}}, {"1K", {}}, {"1E", {}}, {"5A", {}}, {"2L", {}}, {"10A2", {}}};
// Scaled columns, which CFITSIO converts.
const std::vector<Column> SCALED = {
    {"1I", {"TSCAL%d  =                  2.0", "TZERO%d  =                 10.0"}},
    {"1J", {"TZERO%d  =           2147483648"}},
    {"1E", {}}};

// The bytes a row of `columns` takes.
int row_width(const std::vector<Column>& columns) {
    int width = 0;
    for (const Column& c : columns) {
        int code = 0, status = 0;
        long repeat = 0, chars = 0;
        fits_binary_tform(const_cast<char*>(c.tform), &code, &repeat, &chars, &status);
        const int size = code == TSHORT ? 2 : (code == TLONG || code == TFLOAT) ? 4
                         : (code == TDOUBLE || code == TLONGLONG)            ? 8
                                                                             : 1;
        width += size * static_cast<int>(repeat);
    }
    return width;
}

// Texts a text cell receives: of exactly the width, longer, empty, blanks,
// blanks around words.
const char* const TEXTS[] = {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", "", " ", "   ", " ab", "a b  ",
                             "x", "1234567"};
// Values a logical cell receives.
const char* const LOGICALS[] = {"T", "F", "x", "", "False", "true"};

// The cells of row `row` (plus `salt`) for the columns the handle describes,
// in the buffers of `cells`, and the pointers a row write passes.
struct RowCells {
    std::vector<std::vector<char>> buffers;
    void* pointers[MAX_CELLS] = {};
};

// The datatype and width the row transfers exchange each cell-taking column
// of the table of `id` in, in column order.
struct CellType {
    int datatype;
    int width;
};
std::vector<CellType> cell_types(FITS_ID id, int ncols) {
    std::vector<CellType> types;
    for (int j = 1; j <= ncols; ++j) {
        int datatype = 0, width = 0;
        long repeat = 0;
        EXPECT_EQ(FITS_get_column(id, j, nullptr, nullptr, &datatype, &repeat, &width), 1);
        if (datatype != 0) types.push_back({datatype, width});
    }
    return types;
}

RowCells row_cells(const std::vector<CellType>& types, int row, int salt) {
    RowCells cells;
    const int v = row + salt;
    for (size_t k = 0; k < types.size() && k < MAX_CELLS; ++k) {
        std::vector<char> b(static_cast<size_t>(std::max(types[k].width + 1, 16)), '\0');
        switch (types[k].datatype) {
        case TBYTE: {
            unsigned char x = static_cast<unsigned char>(v * 7 + static_cast<int>(k));
            std::memcpy(b.data(), &x, sizeof x);
            break;
        }
        case TSHORT: {
            short x = static_cast<short>(v * 13 - 500);
            std::memcpy(b.data(), &x, sizeof x);
            break;
        }
        case TINT: {
            int x = static_cast<int>(static_cast<unsigned>(v) * 100003u - 7u);  // wraps, sign bit too
            std::memcpy(b.data(), &x, sizeof x);
            break;
        }
        case TFLOAT: {
            float x = v % 50 == 1 ? NAN : v % 50 == 2 ? -0.0f : v % 50 == 3 ? INFINITY : v * 0.25f - 3;
            std::memcpy(b.data(), &x, sizeof x);
            break;
        }
        case TDOUBLE: {
            double x = v % 40 == 1 ? NAN : v % 40 == 2 ? -0.0 : v * 1e-3 - 0.5;
            std::memcpy(b.data(), &x, sizeof x);
            break;
        }
        case TLOGICAL:
            std::snprintf(b.data(), b.size(), "%s", LOGICALS[v % 6]);
            break;
        default:
            std::snprintf(b.data(), b.size(), "%s", TEXTS[(v + static_cast<int>(k)) % 8]);
            break;
        }
        cells.buffers.push_back(std::move(b));
    }
    for (size_t k = 0; k < cells.buffers.size(); ++k) cells.pointers[k] = cells.buffers[k].data();
    return cells;
}

int write_cells(FITS_ID id, void* const* p) {
    return FITS_write_table(id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
}

// What a call gave: its result, and on failure the status and detail.
std::string outcome(const std::string& what, int result) {
    std::string line = what + " " + std::to_string(result);
    if (result != 1) line += " status " + std::to_string(FITS_err()) + " " + FITS_last_errdetail();
    return line + "\n";
}

// Every byte of each cell buffer after a read into buffers filled with '@'.
std::string read_row_log(FITS_ID id, const std::vector<CellType>& types, int row) {
    std::vector<std::vector<char>> buffers;
    void* p[MAX_CELLS] = {};
    for (size_t k = 0; k < types.size() && k < MAX_CELLS; ++k)
        buffers.emplace_back(static_cast<size_t>(std::max(types[k].width + 1, 16)), '@');
    for (size_t k = 0; k < buffers.size(); ++k) p[k] = buffers[k].data();
    std::string log = outcome("read row " + std::to_string(row),
                              FITS_read_table(id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                              p[10], p[11]));
    for (const auto& b : buffers) {
        char hex[4];
        for (char c : b) {
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
            log += hex;
        }
        log += ' ';
    }
    return log + "\n";
}

class BlocksTest : public FitsTest {
protected:
    // Opens `name` on the side given: per cell or through the blocks.
    FITS_ID open_side(const std::string& name, int rwmode, bool per_cell) {
        if (per_cell)
            setenv("FITS_PUBLIC_PER_CELL", "1", 1);
        else
            unsetenv("FITS_PUBLIC_PER_CELL");
        FITS_ID id = open(name, rwmode);
        unsetenv("FITS_PUBLIC_PER_CELL");
        return id;
    }

    static void write_cards(FITS_ID id, const std::vector<std::string>& cards) {
        for (const auto& card : cards) EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
    }

    // Starts a new table of `columns` declaring `rows` rows, and gives the
    // types of its cells.
    std::vector<CellType> new_table(FITS_ID id, const std::vector<Column>& columns, int rows) {
        char tform[MAX_CELLS][25] = {};
        for (size_t i = 0; i < columns.size(); ++i) std::snprintf(tform[i], 25, "%s", columns[i].tform);
        EXPECT_EQ(FITS_open_new_table(id, rows, static_cast<int>(columns.size()), tform), 1);
        std::vector<std::string> cards = {"XTENSION= 'BINTABLE'", value_card("BITPIX", "8"), value_card("NAXIS", "2"),
                                          value_card("NAXIS1", std::to_string(row_width(columns))),
                                          value_card("NAXIS2", std::to_string(rows)), value_card("PCOUNT", "0"),
                                          value_card("GCOUNT", "1"),
                                          value_card("TFIELDS", std::to_string(columns.size()))};
        char card[81];
        for (size_t i = 0; i < columns.size(); ++i) {
            std::snprintf(card, sizeof card, "TFORM%-3zu= '%s'", i + 1, columns[i].tform);
            cards.push_back(card);
            for (const std::string& extra : columns[i].cards) {
                std::snprintf(card, sizeof card, extra.c_str(), static_cast<int>(i + 1));
                cards.push_back(card);
            }
        }
        write_cards(id, cards);
        return cell_types(id, static_cast<int>(columns.size()));
    }

    // Writes rows `first` to `last` through `id`, logging each result.
    static std::string write_rows(FITS_ID id, const std::vector<CellType>& types, int first, int last, int salt) {
        std::string log;
        for (int row = first; row <= last; ++row) {
            RowCells cells = row_cells(types, row, salt);
            log += outcome("write row " + std::to_string(row), write_cells(id, cells.pointers));
        }
        return log;
    }

    // Reads every row of table `number` of `name` on one side, one past the
    // last too, logging results and cells.
    std::string read_all(const std::string& name, int number, bool per_cell) {
        FITS_ID id = open_side(name, 0, per_cell);
        int nrows = 0, ncols = 0;
        std::string log = outcome("open table", FITS_open_old_table(id, number, &nrows, &ncols));
        std::vector<CellType> types = cell_types(id, ncols);
        for (int row = 1; row <= nrows + 1; ++row) log += read_row_log(id, types, row);
        log += outcome("close", FITS_close_file(id));
        return log;
    }
};

// Writes three tables (packed, partly packed, scaled), with rows past the
// declared NAXIS2, a card and a read between rows, a row with a null cell,
// rows rewritten after a move of the cursor; then appends rows to the first
// table, followed by the others, through one handle while a second handle
// on the file reads between the writes.  Both sides give the same files,
// results and cells.
TEST_F(BlocksTest, WritesAndReadsGiveWhatPerCellCallsGive) {
    auto run = [&](bool per_cell) {
        const std::string name = per_cell ? "cells.fits" : "blocks.fits";
        std::string log;
        FITS_ID id = open_side(name, 2, per_cell);
        write_cards(id, {value_card("SIMPLE", "T"), value_card("BITPIX", "8"), value_card("NAXIS", "0"),
                         value_card("EXTEND", "T")});
        std::vector<CellType> packed = new_table(id, PACKED, 100);
        log += write_rows(id, packed, 1, 1000, 0);
        log += outcome("card", FITS_write_keyword(id, "COMMENT between rows"));
        log += write_rows(id, packed, 1001, 1500, 0);
        RowCells cells = row_cells(packed, 1501, 0);
        cells.pointers[2] = nullptr;
        log += outcome("null cell", write_cells(id, cells.pointers));
        log += write_rows(id, packed, 1502, 2500, 0);
        log += outcome("move", FITS_table_move_to_row(id, 10));
        log += write_rows(id, packed, 11, 20, 10000);
        log += read_row_log(id, packed, 21);
        log += write_rows(id, packed, 22, 30, 20000);
        log += outcome("close table", FITS_close_table(id));
        std::vector<CellType> partly = new_table(id, PARTLY, 300);
        log += write_rows(id, partly, 1, 300, 0);
        std::vector<CellType> scaled = new_table(id, SCALED, 10);
        log += write_rows(id, scaled, 1, 50, 0);
        log += outcome("close", FITS_close_file(id));

        // Appending to the first table, while a second handle reads it.
        FITS_ID writer = open_side(name, 1, per_cell);
        FITS_ID reader = open_side(name, 1, per_cell);
        int nrows = 0, ncols = 0;
        log += outcome("open writer", FITS_open_old_table(writer, 1, &nrows, &ncols));
        log += outcome("open reader", FITS_open_old_table(reader, 1, &nrows, &ncols));
        log += outcome("move to end", FITS_table_move_to_row(writer, nrows));
        for (int k = 0; k < 6; ++k) {
            log += write_rows(writer, packed, nrows + 1 + 100 * k, nrows + 100 * (k + 1), 30000);
            for (int j = 0; j < 3; ++j) log += read_row_log(reader, packed, 3 * k + j + 1);
        }
        log += outcome("close reader", FITS_close_file(reader));
        log += outcome("close writer", FITS_close_file(writer));
        for (int number = 1; number <= 3; ++number) log += read_all(name, number, per_cell);
        return log;
    };
    const std::string cells_log = run(true);
    const std::string blocks_log = run(false);
    EXPECT_EQ(blocks_log, cells_log);
    EXPECT_TRUE(bytes("blocks.fits") == bytes("cells.fits")) << "the files differ";
    EXPECT_EQ(fitsverify_errors(path("blocks.fits")), "");
}

// Each logical byte and texts of blanks and NULs in every place read as the
// per-cell reads deliver them.
TEST_F(BlocksTest, ReadsDecodeEveryLogicalByteAndTextAsPerCellReads) {
    const char* const texts[] = {"ab  \0x", "      ", "\0ab   ", "a b  \0", "abcdef", "a\0    ", " \0\0\0\0\0",
                                 "     a", "\0\0\0\0\0\0"};
    {
        RawFile raw(path("bytes.fits"));
        char* ttype[] = {const_cast<char*>("L"), const_cast<char*>("A")};
        char* tform[] = {const_cast<char*>("1L"), const_cast<char*>("6A")};
        fits_create_tbl(raw.fptr(), BINARY_TBL, 0, 2, ttype, tform, nullptr, nullptr, raw.status());
        for (int row = 1; row <= 256; ++row) {
            unsigned char bytes[7];
            bytes[0] = static_cast<unsigned char>(row - 1);
            std::memcpy(bytes + 1, texts[row % 9], 6);
            fits_write_tblbytes(raw.fptr(), row, 1, 7, bytes, raw.status());
        }
    }
    EXPECT_EQ(read_all("bytes.fits", 1, false), read_all("bytes.fits", 1, true));
}

// A file cut short inside the table's data, at a block's end and inside a
// block, delivers from the blocks what the per-cell reads deliver: the rows
// the file holds, then CFITSIO's failures.
TEST_F(BlocksTest, TruncatedFilesReadAsPerCell) {
    {
        FITS_ID id = open_side("whole.fits", 2, false);
        write_cards(id, {value_card("SIMPLE", "T"), value_card("BITPIX", "8"), value_card("NAXIS", "0"),
                         value_card("EXTEND", "T")});
        std::vector<CellType> packed = new_table(id, PACKED, 2000);
        write_rows(id, packed, 1, 2000, 0);
        EXPECT_EQ(FITS_close_file(id), 1);
    }
    const std::string whole = bytes("whole.fits");
    for (size_t cut : {size_t{2 * 2880 + 5000}, size_t{2 * 2880 + 4 * 2880}, whole.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        {
            FILE* f = std::fopen(path("cut.fits").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(whole.data(), 1, cut, f);
            std::fclose(f);
        }
        EXPECT_EQ(read_all("cut.fits", 1, false), read_all("cut.fits", 1, true));
    }
}

// A write of waiting rows that fails (here at a file-size limit, which the
// block's one write meets at once) is reported by the call that makes it,
// which still does its own work: -1 with WRITE_ERROR and words naming the
// rows, or for FITS_close_table 1 with the status in the register.  The
// close fails too.
TEST_F(BlocksTest, FailedWriteOfWaitingRowsIsReportedByTheCallThatMakesIt) {
    const std::string file = path("limited.fits");
    for (bool by_release : {true, false}) {
        SCOPED_TRACE(by_release ? "FITS_close_table" : "FITS_read_int_keyword");
        std::filesystem::remove(file);
        int rc = fits_test::in_limited_child(4 * 2880, [&] {
            FITS_ID id = -1;
            if (FITS_open_file(&id, file.c_str(), 2) != 1) return 90;
            write_cards(id, {value_card("SIMPLE", "T"), value_card("BITPIX", "8"), value_card("NAXIS", "0"),
                             value_card("EXTEND", "T")});
            std::vector<CellType> packed = new_table(id, PACKED, 300);
            for (int row = 1; row <= 300; ++row) {
                RowCells cells = row_cells(packed, row, 0);
                if (write_cells(id, cells.pointers) != 1) return 91;
            }
            int naxis2 = 0;
            const int result = by_release ? FITS_close_table(id) : FITS_read_int_keyword(id, "NAXIS2", &naxis2);
            if (result != (by_release ? 1 : -1) || FITS_err() != WRITE_ERROR) return 92;
            const std::string detail = FITS_last_errdetail();
            if (detail.find("rows 1 to 300 of the table in HDU 1 of handle " + std::to_string(id)) == std::string::npos)
                return 93;
            if (!by_release && naxis2 != 300) return 94;
            if (FITS_close_file(id) != -1 || FITS_err() != WRITE_ERROR) return 95;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// Rows written past NAXIS2 of a new table that declares a heap, the last
// HDU of its file, reach the file: CFITSIO grows such a table by moving its
// heap, which the block write would not do, so they go per cell.
TEST_F(BlocksTest, RowsPastNaxis2OfATableWithAHeapAreKept) {
    for (const char* pcount : {"1", "4"}) {
        SCOPED_TRACE(std::string("PCOUNT ") + pcount);
        const std::string name = std::string("heap") + pcount + ".fits";
        FITS_ID id = -1;
        ASSERT_EQ(FITS_open_file(&id, path(name).c_str(), 2), 1);
        int no_axes[1] = {0};
        ASSERT_EQ(FITS_open_img_extension(id, 8, 0, no_axes), 1);
        for (const std::string& c : {value_card("SIMPLE", "T"), value_card("BITPIX", "8"), value_card("NAXIS", "0"),
                                     value_card("EXTEND", "T")})
            ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1);
        char tform[1][25] = {"1J"};
        ASSERT_EQ(FITS_open_new_table(id, 2, 1, tform), 1);
        for (const std::string& c :
             {fits_test::string_card("XTENSION", "BINTABLE"), value_card("BITPIX", "8"), value_card("NAXIS", "2"),
              value_card("NAXIS1", "4"), value_card("NAXIS2", "2"), value_card("PCOUNT", pcount),
              value_card("GCOUNT", "1"), value_card("TFIELDS", "1"), fits_test::string_card("TFORM1", "1J")})
            ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
        for (int r = 1; r <= 3; ++r) {
            int v = 1000 + r;
            ASSERT_EQ(FITS_write_table(id, &v), 1) << FITS_last_errdetail();
        }
        ASSERT_EQ(FITS_close_file(id), 1) << FITS_last_errdetail();
        id = open(name, 0);
        int rows = 0, cols = 0;
        ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
        EXPECT_EQ(rows, 3);
        for (int r = 1; r <= 3; ++r) {
            int v = 0;
            ASSERT_EQ(FITS_read_table(id, &v), 1);
            EXPECT_EQ(v, 1000 + r);
        }
        close(id);
    }
}

}  // namespace
