// table_workloads.cpp: table_rows, a binary table of columns 1J 1E 10A 1L written
// one row per call with FITS_write_table and read back with FITS_read_table.
// Both make one CFITSIO call per cell, and so does the raw side.  Beside
// them, for comparison only, the raw column-wise write of the same table:
// one fits_write_col per column.

#include <fitsio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench.h"
#include "fits_public.h"

namespace bench {
namespace {

constexpr int NCOLS = 4;
// The text of a name without its terminator; every in-memory slot for one is NAME_CHARS + 1 chars,
// while the file's cell is exactly NAME_CHARS bytes.
constexpr int NAME_CHARS = 10;  // the 10A column
// These codes fix the row layout, so a change here must also reach NCOLS, ROW_BYTES, the NAXIS1
// sum in table_cards and the `fields` list of the floors.
char TFORMS[NCOLS][25] = {"1J", "1E", "10A", "1L"};

// The cells written, in the form each side passes them (the library takes
// a logical as text, CFITSIO as one byte), and the buffers the reads deliver
// into.  Made by the first prepare, so that passes only use them.
struct TableData {
    // Records only the row count; the buffers stay empty, and the pointer vectors with them, until
    // make() runs.
    explicit TableData(long n) : rows(n) {}

    // Fills the cells once; later calls return at the first line because ints is no longer empty.
    // The pointers in names, names_read and flags_read aim into this object's own char buffers, so
    // those must not be resized afterwards, and a copy of the object would still point into the
    // original. The users share one instance through a shared_ptr instead.
    void make() {
        if (!ints.empty()) return;
        size_t n = static_cast<size_t>(rows);
        ints.resize(n);
        floats.resize(n);
        name_text.resize(n * (NAME_CHARS + 1));
        names.resize(n);
        flags.resize(n);
        flag_bytes.resize(n);
        ints_read.resize(n);
        floats_read.resize(n);
        name_text_read.resize(n * (NAME_CHARS + 1));
        names_read.resize(n);
        // Two chars a row: the letter T or F and its terminator.
        flag_text_read.resize(n * 2);
        flags_read.resize(n);
        for (size_t r = 0; r < n; ++r) {
            // Gives negative and positive values: r = 0 yields -1000000, r = 27027 yields -1 and r
            // = 27028 yields 36. The product fits an int up to r of about 58 million.
            ints[r] = static_cast<int>(r * 37) - 1000000;
            // Steps of a quarter: r = 0 gives -3.5, r = 14 gives 0 and r = 15 gives 0.25. No value
            // is a NaN, so read_back can compare with a plain !=.
            floats[r] = static_cast<float>(r) * 0.25f - 3.5f;
            names[r] = &name_text[r * (NAME_CHARS + 1)];
            // Three letters and seven digits fill the 10 chars exactly, and the size passed leaves
            // room for the terminator. The remainder holds the number to seven digits, so r =
            // 10000000 gives src0000000 again.
            std::snprintf(names[r], NAME_CHARS + 1, "src%07zu", r % 10000000);
            // Rows 0, 3, 6 and so on are false. The text and the byte form must follow the same
            // rule, since the raw sides write flag_bytes but read_back compares with flags.
            flags[r] = r % 3 == 0 ? "F" : "T";
            flag_bytes[r] = r % 3 == 0 ? 0 : 1;
            names_read[r] = &name_text_read[r * (NAME_CHARS + 1)];
            flags_read[r] = &flag_text_read[r * 2];
        }
    }

    // Compares each delivered cell with the one written and stops at the first difference, naming
    // the row counted from 1. Call it only after make() and a finished read.
    bool read_back() {
        for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
            if (ints_read[r] != ints[r] || floats_read[r] != floats[r] || std::strcmp(names_read[r], names[r]) != 0 ||
                std::strcmp(flags_read[r], flags[r]) != 0)
                return fail("row " + std::to_string(r + 1) + " reads back differently");
        }
        // Wipes what was delivered, so that a later read that leaves cells untouched cannot pass
        // on the values of an earlier one: an empty name, for instance, never equals "src0000000".
        std::fill(ints_read.begin(), ints_read.end(), 0);
        std::fill(floats_read.begin(), floats_read.end(), 0.0f);
        std::fill(name_text_read.begin(), name_text_read.end(), '\0');
        std::fill(flag_text_read.begin(), flag_text_read.end(), '\0');
        return true;
    }

    long rows;
    std::vector<int> ints, ints_read;
    std::vector<float> floats, floats_read;
    // Backing storage for the pointer vectors below, apart from flag_bytes, which CFITSIO takes
    // directly as TLOGICAL values.
    std::vector<char> name_text, name_text_read, flag_text_read, flag_bytes;
    std::vector<char*> names, names_read, flags_read;
    // Points at string literals, so unlike the other pointer vectors it needs no storage of its
    // own.
    std::vector<const char*> flags;
};

// The cards of an empty primary HDU, then those of the table's HDU.
std::vector<std::string> primary_cards() {
    return {"SIMPLE  =                    T / conforms to FITS", "BITPIX  =                    8 / no data",
            "NAXIS   =                    0 / no data array", "EXTEND  =                    T / extensions follow"};
}

// Builds the header in the order the FITS standard demands for the leading cards, from XTENSION to
// TFIELDS. The %20d fields follow a ten-character "KEYWORD = " start, so each number ends in
// column 30, the fixed format for integers.
std::vector<std::string> table_cards(long rows) {
    char card[FLEN_CARD];
    std::vector<std::string> cards = {"XTENSION= 'BINTABLE'           / binary table",
                                      "BITPIX  =                    8 / bytes",
                                      "NAXIS   =                    2 / a table of rows and columns"};
    // 4 + 4 + 10 + 1 = 19 bytes, the same sum as ROW_BYTES.
    std::snprintf(card, sizeof card, "NAXIS1  = %20d / bytes in a row", 4 + 4 + NAME_CHARS + 1);
    cards.push_back(card);
    // The final row count is already in the header before a row is written, which is why the
    // column and block writers need no NAXIS2 update of their own.
    std::snprintf(card, sizeof card, "NAXIS2  = %20ld / rows", rows);
    cards.push_back(card);
    cards.push_back("PCOUNT  =                    0 / no heap");
    cards.push_back("GCOUNT  =                    1 / one group");
    std::snprintf(card, sizeof card, "TFIELDS = %20d / columns", NCOLS);
    cards.push_back(card);
    const char* names[NCOLS] = {"ID", "FLUX", "NAME", "FLAG"};
    for (int j = 0; j < NCOLS; ++j) {
        // FITS numbers columns from 1, hence j + 1. The two blanks after %d bring a one-digit
        // keyword to eight characters; a two-digit column number would push the equals sign out of
        // column 9.
        std::snprintf(card, sizeof card, "TTYPE%d  = '%s'", j + 1, names[j]);
        cards.push_back(card);
        std::snprintf(card, sizeof card, "TFORM%d  = '%s'", j + 1, TFORMS[j]);
        cards.push_back(card);
    }
    return cards;
}

// Both headers as ready text, formatted when the workloads are registered, so that no pass spends
// time building them.
struct Cards {
    std::vector<std::string> primary, table;
};

// Writes the cards in order and stops at the first one refused.
bool library_cards(FITS_ID id, const std::vector<std::string>& cards) {
    for (const std::string& c : cards)
        if (FITS_write_keyword(id, c.c_str()) != 1) return library_failure("FITS_write_keyword");
    return true;
}

// Common ending of the raw functions: closes the file even after an error, so the handle is
// released. The close gets a status of its own, which keeps the earlier error as the one reported;
// a failing close counts only when all went well before. f is null when the open or create failed.
bool raw_done(fitsfile* f, int status, const char* what) {
    int close_status = 0;
    if (f != nullptr) fits_close_file(f, &close_status);
    if (status == 0) status = close_status;
    return status == 0 || raw_failure(what, status);
}

// ---- Writing ------------------------------------------------------------------------

bool library_write(const std::string& path, TableData& t, const Cards& cards) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 2) != 1) return library_failure("FITS_open_file");
    // From here each step runs only while ok holds, but control still reaches the close, so a
    // failure midway does not leave the file open.
    bool ok = library_cards(id, cards.primary);
    int rows = static_cast<int>(t.rows);
    ok = ok && (FITS_open_new_table(id, rows, NCOLS, TFORMS) == 1 || library_failure("FITS_open_new_table"));
    ok = ok && library_cards(id, cards.table);
    for (int r = 0; ok && r < rows; ++r)
        ok = FITS_write_table(id, &t.ints[r], &t.floats[r], t.names[r], t.flags[r]) == 1 ||
             library_failure("FITS_write_table");
    // The close records NAXIS2 from the rows written.
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    // An earlier failure has been reported where it happened; a close that fails after it is not
    // reported on top.
    return ok;
}

// The primary cards; FITS_open_new_table's new HDU and its parse of every
// TFORM code; the table cards; one fits_write_col per cell, the string cell
// as an array of one string and the logical as one byte; at the close the
// NAXIS2 update.
bool raw_write(const std::string& path, TableData& t, const Cards& cards) {
    fitsfile* f = nullptr;
    int status = 0;
    // The leading "!" tells CFITSIO to replace an existing file. The calls that follow need no
    // checks of their own, since CFITSIO routines return at once when status already holds an
    // error.
    fits_create_file(&f, ("!" + path).c_str(), &status);
    for (const std::string& c : cards.primary) fits_write_record(f, c.c_str(), &status);
    fits_create_hdu(f, &status);
    // The parsed values are dropped; the calls are there to match the work of the library side.
    for (int j = 0; j < NCOLS; ++j) {
        int typecode = 0;
        LONGLONG repeat = 0;
        long width = 0;
        fits_binary_tformll(TFORMS[j], &typecode, &repeat, &width, &status);
    }
    for (const std::string& c : cards.table) fits_write_record(f, c.c_str(), &status);
    // CFITSIO counts rows from 1 and the vectors from 0, hence r - 1. Testing status ends the loop
    // at the first error instead of running through the remaining rows.
    for (LONGLONG r = 1; r <= t.rows && status == 0; ++r) {
        fits_write_col(f, TINT, 1, r, 1, 1, &t.ints[r - 1], &status);
        fits_write_col(f, TFLOAT, 2, r, 1, 1, &t.floats[r - 1], &status);
        // TSTRING takes an array of char pointers, so the address of one entry serves as an array
        // of length one.
        fits_write_col(f, TSTRING, 3, r, 1, 1, &t.names[r - 1], &status);
        fits_write_col(f, TLOGICAL, 4, r, 1, 1, &t.flag_bytes[r - 1], &status);
    }
    // TINT makes CFITSIO read an int through the pointer, so the long count needs a copy of that
    // type.
    int rows = static_cast<int>(t.rows);
    fits_update_key(f, TINT, "NAXIS2", &rows, nullptr, &status);
    return raw_done(f, status, "write table rows");
}

// For comparison: the same table written one column per call.
bool raw_write_columns(const std::string& path, TableData& t, const Cards& cards) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, ("!" + path).c_str(), &status);
    for (const std::string& c : cards.primary) fits_write_record(f, c.c_str(), &status);
    fits_create_hdu(f, &status);
    for (const std::string& c : cards.table) fits_write_record(f, c.c_str(), &status);
    // One call covers all rows of a column, starting at row 1, element 1. The order of these four
    // calls does not affect the file's layout, as each cell's place follows from its row and
    // column.
    fits_write_col(f, TINT, 1, 1, 1, t.rows, t.ints.data(), &status);
    fits_write_col(f, TFLOAT, 2, 1, 1, t.rows, t.floats.data(), &status);
    fits_write_col(f, TSTRING, 3, 1, 1, t.rows, t.names.data(), &status);
    fits_write_col(f, TLOGICAL, 4, 1, 1, t.rows, t.flag_bytes.data(), &status);
    return raw_done(f, status, "write table columns");
}

// ---- Reading ------------------------------------------------------------------------

bool library_read(const std::string& path, TableData& t) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 0) != 1) return library_failure("FITS_open_file");
    int rows = 0, cols = 0;
    bool ok = FITS_open_old_table(id, 1, &rows, &cols) == 1 || library_failure("FITS_open_old_table");
    // Must come before the loop: the read buffers hold t.rows entries, and a longer table would
    // run past them.
    ok = ok && (rows == t.rows || fail("the table has " + std::to_string(rows) + " rows"));
    for (int r = 0; ok && r < rows; ++r)
        ok = FITS_read_table(id, &t.ints_read[r], &t.floats_read[r], t.names_read[r], t.flags_read[r]) == 1 ||
             library_failure("FITS_read_table");
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// FITS_open_old_table's move, counts and column queries (type, and scaling
// for a binary table), then one fits_read_col per cell; the logical cell is
// read as text.
bool raw_read(const std::string& path, TableData& t) {
    fitsfile* f = nullptr;
    int status = 0, hdutype = IMAGE_HDU, ncols = 0, anynul = 0;
    LONGLONG rows = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    // CFITSIO counts the primary HDU as 1, so the table behind it is 2.
    fits_movabs_hdu(f, 2, &hdutype, &status);
    fits_get_num_rowsll(f, &rows, &status);
    fits_get_num_cols(f, &ncols, &status);
    // As with the TFORM parse in raw_write, the answers are not used; only the queries matter.
    for (int j = 1; j <= ncols; ++j) {
        int typecode = 0;
        LONGLONG repeat = 0, width = 0;
        double scale = 1.0, zero = 0.0;
        fits_get_coltypell(f, j, &typecode, &repeat, &width, &status);
        fits_get_bcolparmsll(f, j, nullptr, nullptr, nullptr, nullptr, &scale, &zero, nullptr, nullptr, &status);
    }
    // Closes with a status of 0 and returns the row-count message itself, because CFITSIO has no
    // error to report here. Without this test the loop could write past buffers sized for t.rows.
    if (status == 0 && rows != t.rows) {
        raw_done(f, 0, "read table rows");
        return fail("the table has " + std::to_string(rows) + " rows");
    }
    for (LONGLONG r = 1; r <= rows && status == 0; ++r) {
        fits_read_col(f, TINT, 1, r, 1, 1, nullptr, &t.ints_read[r - 1], &anynul, &status);
        fits_read_col(f, TFLOAT, 2, r, 1, 1, nullptr, &t.floats_read[r - 1], &anynul, &status);
        fits_read_col(f, TSTRING, 3, r, 1, 1, nullptr, &t.names_read[r - 1], &anynul, &status);
        // Each entry points to a two-char slot, enough for the letter and its terminator.
        fits_read_col(f, TSTRING, 4, r, 1, 1, nullptr, &t.flags_read[r - 1], &anynul, &status);
    }
    return raw_done(f, status, "read table rows");
}

// ---- Peers: column-wise, blocks of rows, astropy, the floor --------------------------

// The name of a table workload: "table_rows_" or "table_rows_large_", then
// `op`.
std::string table_workload_name(bool large, const char* op) {
    // Workloads and their peers both take their names from here; peers are found by that exact
    // string, so the two must not drift apart.
    return std::string(large ? "table_rows_large_" : "table_rows_") + op;
}

// Rows per call of the block functions; the last block may be shorter, so 2,500 rows go as 1,000,
// 1,000 and 500.
constexpr long BLOCK_ROWS = 1000;
constexpr long ROW_BYTES = 4 + 4 + NAME_CHARS + 1;

// The table written as raw blocks: the primary cards, the table's HDU and
// cards, then each block of 1,000 rows packed big-endian (text padded with
// blanks, logicals as T and F) and written with one fits_write_tblbytes.
bool raw_write_blocks(const std::string& path, TableData& t, const Cards& cards) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, ("!" + path).c_str(), &status);
    for (const std::string& c : cards.primary) fits_write_record(f, c.c_str(), &status);
    fits_create_hdu(f, &status);
    for (const std::string& c : cards.table) fits_write_record(f, c.c_str(), &status);
    // One buffer of 1,000 * 19 = 19,000 bytes, reused for each block.
    std::vector<unsigned char> block(static_cast<size_t>(BLOCK_ROWS * ROW_BYTES));
    for (long first = 0; first < t.rows && status == 0; first += BLOCK_ROWS) {
        long n = std::min(BLOCK_ROWS, t.rows - first);
        unsigned char* p = block.data();
        for (long r = first; r < first + n; ++r, p += ROW_BYTES) {
            uint32_t i, x;
            // Copied as raw bits through memcpy because rows are 19 bytes long, so cells in the
            // block are mostly unaligned, and because a float's bytes have to be swapped as an
            // integer. On a little-endian machine -1000000 lies in memory as C0 BD F0 FF and
            // leaves as FF F0 BD C0.
            std::memcpy(&i, &t.ints[r], 4);
            std::memcpy(&x, &t.floats[r], 4);
            i = __builtin_bswap32(i);
            x = __builtin_bswap32(x);
            std::memcpy(p, &i, 4);
            std::memcpy(p + 4, &x, 4);
            // The padding count NAME_CHARS - len is unsigned, so a name must not exceed 10 chars;
            // make() produces exactly 10, which leaves nothing to pad.
            size_t len = std::strlen(t.names[r]);
            std::memcpy(p + 8, t.names[r], len);
            std::memset(p + 8 + len, ' ', NAME_CHARS - len);
            p[8 + NAME_CHARS] = t.flag_bytes[r] ? 'T' : 'F';
        }
        // Row and byte positions count from 1, so the block that begins at index 1000 is written
        // from row 1001, byte 1.
        fits_write_tblbytes(f, first + 1, 1, n * ROW_BYTES, block.data(), &status);
    }
    return raw_done(f, status, "write table blocks");
}

// The table read as raw blocks of 1,000 rows with fits_read_tblbytes, each
// cell decoded as the library delivers it: numbers swapped, text ended and
// trimmed of trailing blanks, logicals as "T" or "F".
bool raw_read_blocks(const std::string& path, TableData& t) {
    fitsfile* f = nullptr;
    int status = 0, hdutype = IMAGE_HDU;
    LONGLONG rows = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 2, &hdutype, &status);
    fits_get_num_rowsll(f, &rows, &status);
    std::vector<unsigned char> block(static_cast<size_t>(BLOCK_ROWS * ROW_BYTES));
    for (long first = 0; first < rows && status == 0; first += BLOCK_ROWS) {
        // The template argument is spelled out because rows is a LONGLONG and BLOCK_ROWS a long,
        // which std::min would not accept together.
        long n = std::min<long>(BLOCK_ROWS, rows - first);
        fits_read_tblbytes(f, first + 1, 1, n * ROW_BYTES, block.data(), &status);
        const unsigned char* p = block.data();
        // The status test keeps a block whose read failed from being decoded.
        for (long r = first; r < first + n && status == 0; ++r, p += ROW_BYTES) {
            uint32_t i, x;
            std::memcpy(&i, p, 4);
            std::memcpy(&x, p + 4, 4);
            i = __builtin_bswap32(i);
            x = __builtin_bswap32(x);
            std::memcpy(&t.ints_read[r], &i, 4);
            std::memcpy(&t.floats_read[r], &x, 4);
            // Trims from the right, so blanks inside a name survive and an all-blank cell becomes
            // an empty string. len is at most 10, which leaves the eleventh char of the slot for
            // the terminator.
            size_t len = NAME_CHARS;
            while (len > 0 && (p[8 + len - 1] == ' ' || p[8 + len - 1] == '\0')) --len;
            std::memcpy(t.names_read[r], p + 8, len);
            t.names_read[r][len] = '\0';
            t.flags_read[r][0] = p[8 + NAME_CHARS] == 'T' ? 'T' : 'F';
            t.flags_read[r][1] = '\0';
        }
    }
    return raw_done(f, status, "read table blocks");
}

// For comparison: the table read one column per call.
bool raw_read_columns(const std::string& path, TableData& t) {
    fitsfile* f = nullptr;
    int status = 0, hdutype = IMAGE_HDU, anynul = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 2, &hdutype, &status);
    fits_read_col(f, TINT, 1, 1, 1, t.rows, nullptr, t.ints_read.data(), &anynul, &status);
    fits_read_col(f, TFLOAT, 2, 1, 1, t.rows, nullptr, t.floats_read.data(), &anynul, &status);
    fits_read_col(f, TSTRING, 3, 1, 1, t.rows, nullptr, t.names_read.data(), &anynul, &status);
    fits_read_col(f, TSTRING, 4, 1, 1, t.rows, nullptr, t.flags_read.data(), &anynul, &status);
    return raw_done(f, status, "read table columns");
}

}  // namespace

// Registers the peers for both table sizes. Call use_astropy_worker first if there is a worker,
// since availability is tested here, once. The lambdas hold shared_ptr copies, so the data outlive
// this function.
void add_table_peers(const Sizes& sizes) {
    for (bool large : {false, true}) {
        const long n = large ? sizes.table_rows_large : sizes.table_rows;
        if (n <= 0) continue;
        auto table = std::make_shared<TableData>(n);
        auto cards = std::make_shared<Cards>(Cards{primary_cards(), table_cards(n)});
        const std::string write = table_workload_name(large, "write"), read = table_workload_name(large, "read");
        // Must match the path in add_table_set, whose prepare step creates this file; the peers
        // only read it.
        const std::string input = scratch_path(read + "-input.fits");
        add_peer(write, timed_peer("columns", [table, cards, write] {
                     table->make();
                     return raw_write_columns(scratch_path(write + "-columns.fits"), *table, *cards);
                 }));
        add_peer(write, timed_peer("blocks", [table, cards, write] {
                     table->make();
                     return raw_write_blocks(scratch_path(write + "-blocks.fits"), *table, *cards);
                 }));
        // A positive width is a number whose bytes are reversed, a negative one is bytes copied as
        // they are. The absolute widths add up to the 19 bytes of a row, which keeps swap_fields
        // in step with the records.
        const std::vector<int> fields = {4, 4, -NAME_CHARS, -1};
        // The raw side's output is the reference, and it is loaded at the floor's first pass, not
        // here, so the raw write must have run by then. Both write floors can share one output
        // path because each removes the file before creating it.
        add_peer(write, write_floor("floor", output_path(write, Side::raw), scratch_path(write + "-floor.fits"), 2,
                                    fields, false));
        add_peer(write, write_floor("floor_swap", output_path(write, Side::raw), scratch_path(write + "-floor.fits"),
                                    2, fields, true));
        // The comparison runs only after a successful read, so a CFITSIO error is not followed by
        // a misleading report of a differing row.
        add_peer(read, timed_peer("columns", [table, input] {
                     table->make();
                     return raw_read_columns(input, *table) && table->read_back();
                 }));
        add_peer(read, timed_peer("blocks", [table, input] {
                     table->make();
                     return raw_read_blocks(input, *table) && table->read_back();
                 }));
        add_peer(read, read_floor("floor", input, 2, fields, false));
        add_peer(read, read_floor("floor_swap", input, 2, fields, true));
        if (astropy_available()) {
            add_peer(write, astropy_peer(write, scratch_path(write + "-astropy.fits")));
            add_peer(read, astropy_peer(read, input));
        }
    }
}

// The table workloads of `rows` rows: table_rows_write and table_rows_read,
// or table_rows_large_write and table_rows_large_read.
void add_table_set(std::vector<Workload>& list, long rows_count, bool large) {
    // One table serves both workloads, so its buffers are filled by whichever is prepared first.
    auto table = std::make_shared<TableData>(rows_count);
    auto cards = std::make_shared<Cards>(Cards{primary_cards(), table_cards(rows_count)});
    std::string n = std::to_string(rows_count);
    double rows = static_cast<double>(rows_count);
    const std::string write = table_workload_name(large, "write"), read = table_workload_name(large, "read");

    list.push_back({write, "table rows, " + n + " rows of 1J 1E 10A 1L: write", rows, "rows", true, write,
                    [table](Side) { table->make(); },
                    [table, cards, write](Side s) {
                        std::string path = output_path(write, s);
                        return s == Side::library ? library_write(path, *table, *cards)
                                                  : raw_write(path, *table, *cards);
                    },
                    [](Side) { return true; }});

    std::string input = scratch_path(read + "-input.fits");
    list.push_back({read, "table rows, " + n + " rows of 1J 1E 10A 1L: read", rows, "rows", true, "",
                    [table, cards, input](Side) {
                        table->make();
                        // An input that can be opened is kept and not rewritten. If it was made
                        // with another row count, library_read and raw_read reject it.
                        if (std::FILE* probe = std::fopen(input.c_str(), "r")) {
                            std::fclose(probe);
                            return;
                        }
                        raw_write(input, *table, *cards);
                    },
                    [table, input](Side s) {
                        return s == Side::library ? library_read(input, *table) : raw_read(input, *table);
                    },
                    [table](Side) { return table->read_back(); }});
}

// The large set is optional: a size of 0 or less leaves it out.
void add_table_workloads(std::vector<Workload>& list, const Sizes& sizes) {
    add_table_set(list, sizes.table_rows, false);
    if (sizes.table_rows_large > 0) add_table_set(list, sizes.table_rows_large, true);
}

}  // namespace bench
