// table_workloads.cpp: table_rows, a binary table of columns 1J 1E 10A 1L written
// one row per call with FITS_write_table and read back with FITS_read_table.
// Both make one CFITSIO call per cell, and so does the raw side.  Beside
// them, for comparison only, the raw column-wise write of the same table:
// one fits_write_col per column.

#include <fitsio.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench.h"
#include "fits_public.h"

namespace bench {
namespace {

constexpr int NCOLS = 4;
constexpr int NAME_CHARS = 10;  // the 10A column
char TFORMS[NCOLS][25] = {"1J", "1E", "10A", "1L"};

// The cells written, in the form each side passes them (the library takes
// a logical as text, CFITSIO as one byte), and the buffers the reads deliver
// into.  Made by the first prepare, so that passes only use them.
struct TableData {
    explicit TableData(long n) : rows(n) {}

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
        flag_text_read.resize(n * 2);
        flags_read.resize(n);
        for (size_t r = 0; r < n; ++r) {
            ints[r] = static_cast<int>(r * 37) - 1000000;
            floats[r] = static_cast<float>(r) * 0.25f - 3.5f;
            names[r] = &name_text[r * (NAME_CHARS + 1)];
            std::snprintf(names[r], NAME_CHARS + 1, "src%07zu", r % 10000000);
            flags[r] = r % 3 == 0 ? "F" : "T";
            flag_bytes[r] = r % 3 == 0 ? 0 : 1;
            names_read[r] = &name_text_read[r * (NAME_CHARS + 1)];
            flags_read[r] = &flag_text_read[r * 2];
        }
    }

    bool read_back() {
        for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
            if (ints_read[r] != ints[r] || floats_read[r] != floats[r] || std::strcmp(names_read[r], names[r]) != 0 ||
                std::strcmp(flags_read[r], flags[r]) != 0)
                return fail("row " + std::to_string(r + 1) + " reads back differently");
        }
        std::fill(ints_read.begin(), ints_read.end(), 0);
        std::fill(floats_read.begin(), floats_read.end(), 0.0f);
        std::fill(name_text_read.begin(), name_text_read.end(), '\0');
        std::fill(flag_text_read.begin(), flag_text_read.end(), '\0');
        return true;
    }

    long rows;
    std::vector<int> ints, ints_read;
    std::vector<float> floats, floats_read;
    std::vector<char> name_text, name_text_read, flag_text_read, flag_bytes;
    std::vector<char*> names, names_read, flags_read;
    std::vector<const char*> flags;
};

// The cards of an empty primary HDU, then those of the table's HDU.
std::vector<std::string> primary_cards() {
    return {"SIMPLE  =                    T / conforms to FITS", "BITPIX  =                    8 / no data",
            "NAXIS   =                    0 / no data array", "EXTEND  =                    T / extensions follow"};
}

std::vector<std::string> table_cards(long rows) {
    char card[FLEN_CARD];
    std::vector<std::string> cards = {"XTENSION= 'BINTABLE'           / binary table",
                                      "BITPIX  =                    8 / bytes",
                                      "NAXIS   =                    2 / a table of rows and columns"};
    std::snprintf(card, sizeof card, "NAXIS1  = %20d / bytes in a row", 4 + 4 + NAME_CHARS + 1);
    cards.push_back(card);
    std::snprintf(card, sizeof card, "NAXIS2  = %20ld / rows", rows);
    cards.push_back(card);
    cards.push_back("PCOUNT  =                    0 / no heap");
    cards.push_back("GCOUNT  =                    1 / one group");
    std::snprintf(card, sizeof card, "TFIELDS = %20d / columns", NCOLS);
    cards.push_back(card);
    const char* names[NCOLS] = {"ID", "FLUX", "NAME", "FLAG"};
    for (int j = 0; j < NCOLS; ++j) {
        std::snprintf(card, sizeof card, "TTYPE%d  = '%s'", j + 1, names[j]);
        cards.push_back(card);
        std::snprintf(card, sizeof card, "TFORM%d  = '%s'", j + 1, TFORMS[j]);
        cards.push_back(card);
    }
    return cards;
}

struct Cards {
    std::vector<std::string> primary, table;
};

bool library_cards(FITS_ID id, const std::vector<std::string>& cards) {
    for (const std::string& c : cards)
        if (FITS_write_keyword(id, c.c_str()) != 1) return library_failure("FITS_write_keyword");
    return true;
}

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
    bool ok = library_cards(id, cards.primary);
    int rows = static_cast<int>(t.rows);
    ok = ok && (FITS_open_new_table(id, rows, NCOLS, TFORMS) == 1 || library_failure("FITS_open_new_table"));
    ok = ok && library_cards(id, cards.table);
    for (int r = 0; ok && r < rows; ++r)
        ok = FITS_write_table(id, &t.ints[r], &t.floats[r], t.names[r], t.flags[r]) == 1 ||
             library_failure("FITS_write_table");
    // The close records NAXIS2 from the rows written.
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// The primary cards; FITS_open_new_table's new HDU and its parse of every
// TFORM code; the table cards; one fits_write_col per cell, the string cell
// as an array of one string and the logical as one byte; at the close the
// NAXIS2 update.
bool raw_write(const std::string& path, TableData& t, const Cards& cards) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, ("!" + path).c_str(), &status);
    for (const std::string& c : cards.primary) fits_write_record(f, c.c_str(), &status);
    fits_create_hdu(f, &status);
    for (int j = 0; j < NCOLS; ++j) {
        int typecode = 0;
        LONGLONG repeat = 0;
        long width = 0;
        fits_binary_tformll(TFORMS[j], &typecode, &repeat, &width, &status);
    }
    for (const std::string& c : cards.table) fits_write_record(f, c.c_str(), &status);
    for (LONGLONG r = 1; r <= t.rows && status == 0; ++r) {
        fits_write_col(f, TINT, 1, r, 1, 1, &t.ints[r - 1], &status);
        fits_write_col(f, TFLOAT, 2, r, 1, 1, &t.floats[r - 1], &status);
        fits_write_col(f, TSTRING, 3, r, 1, 1, &t.names[r - 1], &status);
        fits_write_col(f, TLOGICAL, 4, r, 1, 1, &t.flag_bytes[r - 1], &status);
    }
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
    fits_movabs_hdu(f, 2, &hdutype, &status);
    fits_get_num_rowsll(f, &rows, &status);
    fits_get_num_cols(f, &ncols, &status);
    for (int j = 1; j <= ncols; ++j) {
        int typecode = 0;
        LONGLONG repeat = 0, width = 0;
        double scale = 1.0, zero = 0.0;
        fits_get_coltypell(f, j, &typecode, &repeat, &width, &status);
        fits_get_bcolparmsll(f, j, nullptr, nullptr, nullptr, nullptr, &scale, &zero, nullptr, nullptr, &status);
    }
    if (status == 0 && rows != t.rows) {
        raw_done(f, 0, "read table rows");
        return fail("the table has " + std::to_string(rows) + " rows");
    }
    for (LONGLONG r = 1; r <= rows && status == 0; ++r) {
        fits_read_col(f, TINT, 1, r, 1, 1, nullptr, &t.ints_read[r - 1], &anynul, &status);
        fits_read_col(f, TFLOAT, 2, r, 1, 1, nullptr, &t.floats_read[r - 1], &anynul, &status);
        fits_read_col(f, TSTRING, 3, r, 1, 1, nullptr, &t.names_read[r - 1], &anynul, &status);
        fits_read_col(f, TSTRING, 4, r, 1, 1, nullptr, &t.flags_read[r - 1], &anynul, &status);
    }
    return raw_done(f, status, "read table rows");
}

}  // namespace

void add_table_workloads(std::vector<Workload>& list, const Sizes& sizes) {
    auto table = std::make_shared<TableData>(sizes.table_rows);
    auto cards = std::make_shared<Cards>(Cards{primary_cards(), table_cards(sizes.table_rows)});
    std::string n = std::to_string(sizes.table_rows);
    double rows = sizes.table_rows;

    list.push_back({"table_rows_write", "table rows, " + n + " rows of 1J 1E 10A 1L: write", rows, "rows",
                    true, "table_rows_write", [table](Side) { table->make(); },
                    [table, cards](Side s) {
                        std::string path = output_path("table_rows_write", s);
                        return s == Side::library ? library_write(path, *table, *cards)
                                                  : raw_write(path, *table, *cards);
                    },
                    [](Side) { return true; }});

    list.push_back({"table_rows_write_columns", "for comparison: the same table written column-wise", rows, "rows",
                    false, "table_rows_write", [table](Side) { table->make(); },
                    [table, cards](Side) {
                        return raw_write_columns(output_path("table_rows_write_columns", Side::raw), *table, *cards);
                    },
                    [](Side) { return true; }});

    std::string input = scratch_path("table_rows_read-input.fits");
    list.push_back({"table_rows_read", "table rows, " + n + " rows of 1J 1E 10A 1L: read", rows, "rows",
                    true, "",
                    [table, cards, input](Side) {
                        table->make();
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

}  // namespace bench
