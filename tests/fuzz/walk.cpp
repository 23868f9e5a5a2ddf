// The library's read paths over one file.  Every buffer handed to the library
// is a heap block of exactly the size the interface promises to fill, so that
// a sanitizer sees any byte written beyond it.

#include "walk.h"

#include <fitsio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "fits_public.h"

namespace fits_walk {

namespace {

constexpr int CARD_BYTES = 81;               // a card and its terminator
constexpr int MAX_HDUS = 64;                 // HDUs walked in one file
constexpr int MAX_HEADER_RECORDS = 1 << 16;  // records walked in one header
constexpr int NAMED_KEYWORDS = 8;            // first records whose keywords are read by name
constexpr long long MAX_IMAGE_BYTES = 1 << 20;
constexpr int IMAGE_ROWS_READ = 3;
constexpr int TABLE_ROWS_READ = 3;
constexpr int MAX_CELLS = 32;                // cell pointers one row read takes
constexpr long long MAX_ROW_BYTES = 1 << 16;
constexpr int RAW_ROW_BYTES = 8;
constexpr int MAX_FAULT_LINES = 20;

// The walk's view of what the library promises for every result.
class Judge {
public:
    explicit Judge(Findings& f) : f_(f) {}

    // An ordinary operation: 1, or -1 with a status in the register.
    int check(const char* op, int result, int hdu) {
        ++f_.calls;
        if (result == 1) return result;
        if (result != -1)
            fault(op, hdu, "returned " + std::to_string(result));
        else if (FITS_err() == 0)
            fault(op, hdu, "returned -1 with no status in the register");
        return result;
    }

    // An operation whose result is always 1 for an open handle.
    int always_one(const char* op, int result, int hdu) {
        ++f_.calls;
        if (result != 1) fault(op, hdu, "returned " + std::to_string(result) + " for an open handle");
        return result;
    }

    void fault(const char* op, int hdu, const std::string& what) {
        ++f_.faults;
        if (f_.faults > MAX_FAULT_LINES) return;
        f_.details += "HDU " + std::to_string(hdu) + ": " + op + " " + what + " (status " +
                      std::to_string(FITS_err()) + ")\n";
    }

private:
    Findings& f_;
};

// A heap buffer of exactly `bytes` bytes (at least one, so that a zero-sized
// read still has somewhere to point).
std::vector<unsigned char> exact_buffer(long long bytes) {
    return std::vector<unsigned char>(static_cast<size_t>(bytes > 0 ? bytes : 1));
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// Bytes of one pixel of the datatype the library exchanges an image of
// `bitpix` in; 8 for an unknown BITPIX, which no transfer may use.
long long pixel_bytes(int bitpix) {
    switch (FITS_bitpix_2_datatype(bitpix)) {
        case TBYTE: return 1;
        case TSHORT:
        case TUSHORT: return 2;
        case TINT:
        case TUINT:
        case TFLOAT: return 4;
        default: return 8;
    }
}

// `a` times `b`, or -1 once the product passes `limit`.
long long bounded_product(long long a, long long b, long long limit) {
    if (a < 0 || b < 0) return -1;
    if (b != 0 && a > limit / b) return -1;
    return a * b;
}

// CFITSIO's own view of the file, opened on a private copy so that it never
// shares state with the library's handle.  It is asked only about HDUs that
// the library has already moved to, so it meets no header the library has
// not read first.
class Probe {
public:
    explicit Probe(const std::string& path) { fits_open_file(&fptr_, path.c_str(), READONLY, &status_); }
    ~Probe() {
        int status = 0;
        if (fptr_ != nullptr) fits_close_file(fptr_, &status);
    }

    // Moves to HDU `hdu` (0 = primary); false when CFITSIO cannot.
    bool move(int hdu) {
        if (fptr_ == nullptr) return false;
        status_ = 0;
        fits_movabs_hdu(fptr_, hdu + 1, &type_, &status_);
        return status_ == 0;
    }

    // True when the data of the current HDU end within `file_bytes`: a copy
    // of a header whose data are not there makes CFITSIO write them out in
    // zeros, terabytes if the header says so.
    bool data_within(long long file_bytes) {
        status_ = 0;
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(fptr_, &head, &data, &end, &status_);
        return status_ == 0 && end <= file_bytes;
    }

    // The BITPIX and axis lengths of the current image.
    bool image(int* bitpix, int* naxis, LONGLONG naxes[4]) {
        status_ = 0;
        fits_get_img_type(fptr_, bitpix, &status_);
        fits_get_img_dim(fptr_, naxis, &status_);
        if (status_ != 0 || *naxis < 0 || *naxis > 4) return false;
        for (int i = 0; i < 4; ++i) naxes[i] = 0;
        fits_get_img_sizell(fptr_, *naxis, naxes, &status_);
        return status_ == 0;
    }

    // How the library exchanges column `col` of the current table, and the
    // bytes its cell takes; false when CFITSIO cannot say.
    bool column(int col, int* code, long long* bytes) {
        status_ = 0;
        int typecode = 0;
        LONGLONG repeat = 0, width = 0;
        fits_get_coltypell(fptr_, col, &typecode, &repeat, &width, &status_);
        if (status_ != 0) return false;
        if (typecode == TLONG) typecode = TINT;
        if (typecode == TULONG) typecode = TUINT;
        if (type_ == BINARY_TBL) {
            double scale = 1.0, zero = 0.0;
            fits_get_bcolparmsll(fptr_, col, nullptr, nullptr, nullptr, nullptr, &scale, &zero, nullptr, nullptr,
                                 &status_);
            if (status_ != 0) return false;
            if (scale != 1.0 || zero != 0.0) typecode = TDOUBLE;
        }
        *code = typecode;
        switch (typecode) {
            case TSTRING: *bytes = (repeat > width ? repeat : width) + 1; break;
            case TLOGICAL: *bytes = 2; break;
            case TBYTE: *bytes = 1; break;
            case TSHORT: *bytes = 2; break;
            case TINT:
            case TFLOAT: *bytes = 4; break;
            case TDOUBLE: *bytes = 8; break;
            default: *bytes = 0; break;  // the row transfers take no cell for it
        }
        return true;
    }

private:
    fitsfile* fptr_ = nullptr;
    int status_ = 0;
    int type_ = IMAGE_HDU;
};

// The keyword name of a card: its first 8 characters without trailing blanks.
std::string keyword_of(const char* card) {
    std::string name(card, strnlen(card, 8));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// The header walk to its end; gives the names of the first records.
std::vector<std::string> walk_header(FITS_ID id, int hdu, Judge& judge) {
    std::vector<std::string> names;
    auto card = exact_buffer(CARD_BYTES);
    char* text = reinterpret_cast<char*>(card.data());
    if (judge.check("FITS_read_first_keyword", FITS_read_first_keyword(id, text), hdu) != 1) return names;
    names.push_back(keyword_of(text));
    for (int n = 0; n < MAX_HEADER_RECORDS; ++n) {
        judge.always_one("FITS_read_next_keyword", FITS_read_next_keyword(id, text), hdu);
        if (text[0] == '\0') break;  // the end of the walk, or a record that cannot be read
        if (names.size() < NAMED_KEYWORDS && std::strcmp(text, "END") != 0) names.push_back(keyword_of(text));
    }
    return names;
}

// Every typed read of keyword `name`, into buffers of the promised sizes.
void read_keyword_every_way(FITS_ID id, const std::string& name, int hdu, Judge& judge) {
    const char* key = name.c_str();
    int i = 0;
    float f = 0;
    double d = 0;
    judge.check("FITS_read_int_keyword", FITS_read_int_keyword(id, key, &i), hdu);
    judge.check("FITS_read_bool_keyword", FITS_read_bool_keyword(id, key, &i), hdu);
    judge.check("FITS_read_float_keyword", FITS_read_float_keyword(id, key, &f), hdu);
    judge.check("FITS_read_double_keyword", FITS_read_double_keyword(id, key, &d), hdu);
    for (int maxchar : {CARD_BYTES, 8, 1}) {
        auto value = exact_buffer(maxchar);
        judge.check("FITS_read_string_keyword",
                    FITS_read_string_keyword(id, key, reinterpret_cast<char*>(value.data()), maxchar), hdu);
    }
    auto card = exact_buffer(CARD_BYTES);
    judge.check("FITS_read_keyword", FITS_read_keyword(id, key, reinterpret_cast<char*>(card.data())), hdu);
}

// The pixel reads of an image HDU the library has opened in the natural
// layout, then its open in the row layout and the row reads.  Pixels are read
// only from images whose pixels take at most MAX_IMAGE_BYTES; the buffers are
// sized from the HDU's own geometry, as a caller sizes them.
void read_pixels(FITS_ID id, int hdu, Probe& probe, Judge& judge) {
    int stored = -1, len = 0;
    judge.always_one("FITS_get_img_naxis", FITS_get_img_naxis(id, &stored), hdu);
    for (int n = 0; n <= stored + 1; ++n) judge.check("FITS_get_img_naxisn", FITS_get_img_naxisn(id, n, &len), hdu);

    int bitpix = 0, naxis = 0;
    LONGLONG nax[4] = {0, 0, 0, 0};
    bool bounded = probe.move(hdu) && probe.image(&bitpix, &naxis, nax);
    long long size = pixel_bytes(bitpix);
    long long all = size;  // an image without axes counts one pixel
    for (int i = 0; i < naxis && bounded; ++i) all = bounded_product(all, nax[i], MAX_IMAGE_BYTES);
    long long plane = bounded_product(bounded_product(size, nax[0], MAX_IMAGE_BYTES), nax[1], MAX_IMAGE_BYTES);
    long long ushort_plane = bounded_product(bounded_product(2, nax[0], MAX_IMAGE_BYTES), nax[1], MAX_IMAGE_BYTES);
    long long row_pixels = nax[0] != 0 ? nax[0] : nax[1];
    long long row_bytes = bounded_product(row_pixels, size, MAX_IMAGE_BYTES);
    bounded = bounded && all >= 0 && plane >= 0 && ushort_plane >= 0 && row_bytes >= 0;

    if (bounded) {
        auto whole = exact_buffer(all);
        judge.check("FITS_read_image", FITS_read_image(id, whole.data()), hdu);
        auto first = exact_buffer(plane);
        judge.check("FITS_read_img_extension", FITS_read_img_extension(id, first.data()), hdu);
        auto unsigned_first = exact_buffer(ushort_plane);
        judge.check("FITS_read_USHORT_img_extension", FITS_read_USHORT_img_extension(id, unsigned_first.data()),
                    hdu);
    }

    // The row layout: NAXIS2 rows of NAXIS1 pixels.
    int nrows = 0, colsize = 0;
    if (judge.check("FITS_open_old_image", FITS_open_old_image(id, hdu, &nrows, &colsize), hdu) == 1 && bounded) {
        auto row = exact_buffer(row_bytes);
        for (int r = 0; r <= IMAGE_ROWS_READ && r <= nax[1]; ++r)
            judge.check("FITS_read_image_row", FITS_read_image_row(id, row.data()), hdu);
    }
    judge.always_one("FITS_close_image", FITS_close_image(id), hdu);
}

// One FITS_read_table call with the cells in order; the pointers past the
// table's cells are null, so that a table taking more cells than the walk
// expects gives NULL_INPUT_PTR rather than a wild write.
int read_table_row(FITS_ID id, void* const* c) {
    static_assert(MAX_CELLS == 32, "the call below passes MAX_CELLS pointers");
    return FITS_read_table(id, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12],
                           c[13], c[14], c[15], c[16], c[17], c[18], c[19], c[20], c[21], c[22], c[23], c[24],
                           c[25], c[26], c[27], c[28], c[29], c[30], c[31]);
}

// The row reads of a table HDU the library has opened, for tables whose
// cells fit MAX_CELLS pointers and MAX_ROW_BYTES bytes.
void read_rows(FITS_ID id, int hdu, int nrows, int ncols, Probe& probe, Judge& judge) {
    judge.always_one("FITS_clear_tscale", FITS_clear_tscale(id, 1), hdu);
    judge.check("FITS_table_move_to_row", FITS_table_move_to_row(id, 0), hdu);
    auto raw = exact_buffer(RAW_ROW_BYTES);
    for (int r = 0; r <= TABLE_ROWS_READ && r <= nrows; ++r)
        judge.check("FITS_read_row", FITS_read_row(id, raw.data()), hdu);

    if (!probe.move(hdu)) return;
    std::vector<std::vector<unsigned char>> cells;
    long long total = 0;
    for (int col = 1; col <= ncols; ++col) {
        int code = 0;
        long long bytes = 0;
        if (!probe.column(col, &code, &bytes)) return;
        if (bytes == 0) continue;
        total += bytes;
        if (cells.size() == MAX_CELLS || total > MAX_ROW_BYTES) return;
        cells.push_back(exact_buffer(bytes));
    }
    void* pointers[MAX_CELLS] = {};
    for (size_t c = 0; c < cells.size(); ++c) pointers[c] = cells[c].data();
    judge.check("FITS_table_move_to_row", FITS_table_move_to_row(id, 0), hdu);
    for (int r = 0; r <= TABLE_ROWS_READ && r <= nrows; ++r)
        judge.check("FITS_read_table", read_table_row(id, pointers), hdu);
}

// Runs a throwing variant: it returns 1 or raises std::runtime_error, and
// anything else breaks its promise.  True when it raised.
template <typename Call>
bool raises(const char* op, int hdu, Judge& judge, Call call) {
    try {
        judge.always_one(op, call(), hdu);
        return false;
    } catch (const std::runtime_error&) {
        return true;
    } catch (...) {
        judge.fault(op, hdu, "raised something other than std::runtime_error");
        return true;
    }
}

// The throwing variants over the HDUs a walk reached, and one past them.  The
// variants that close the file before they raise leave the handle free; the
// walk then opens the file again.
void walk_throwing(const std::string& input, int hdus, Judge& judge) {
    FITS_ID id = -1;
    if (raises("FITS_open_file_ex", -1, judge, [&] { return FITS_open_file_ex(&id, input.c_str(), 0); })) return;
    for (int hdu = 0; hdu <= hdus; ++hdu) {
        for (const char* name : {"NAXIS", "BITPIX", "EXTNAME", "TFIELDS"}) {
            int i = 0;
            float f = 0;
            double d = 0;
            auto text = exact_buffer(CARD_BYTES);
            raises("FITS_read_int_keyword_ex", hdu, judge, [&] { return FITS_read_int_keyword_ex(id, name, &i); });
            raises("FITS_read_bool_keyword_ex", hdu, judge, [&] { return FITS_read_bool_keyword_ex(id, name, &i); });
            raises("FITS_read_float_keyword_ex", hdu, judge, [&] { return FITS_read_float_keyword_ex(id, name, &f); });
            raises("FITS_read_double_keyword_ex", hdu, judge,
                   [&] { return FITS_read_double_keyword_ex(id, name, &d); });
            raises("FITS_read_str_keyword_ex", hdu, judge, [&] {
                return FITS_read_str_keyword_ex(id, name, reinterpret_cast<char*>(text.data()), CARD_BYTES);
            });
        }
        int nrows = 0, ncols = 0;
        bool closed = raises("FITS_open_old_img_ex", hdu, judge, [&] { return FITS_open_old_img_ex(id, hdu); });
        if (!closed)
            closed = raises("FITS_open_old_table_ex", hdu, judge,
                            [&] { return FITS_open_old_table_ex(id, hdu, &nrows, &ncols); });
        if (!closed) raises("FITS_close_table_ex", hdu, judge, [&] { return FITS_close_table_ex(id); });
        if (closed) {
            FITS_close_file(id);  // BAD_FILEPTR when the variant's close freed the handle
            if (raises("FITS_open_file_ex", hdu, judge, [&] { return FITS_open_file_ex(&id, input.c_str(), 0); }))
                return;
        }
    }
    raises("FITS_close_file_ex", -1, judge, [&] { return FITS_close_file_ex(id); });
}

}  // namespace

Findings walk_file(const std::string& input, const std::string& workdir) {
    Findings found;
    Judge judge(found);
    const std::string probe_path = workdir + "/walk-probe.fits";
    const std::string scratch_path = workdir + "/walk-scratch.fits";
    if (!copy_file(input, probe_path)) {
        found.faults = 1;
        found.details = "cannot copy " + input + " into " + workdir + "\n";
        return found;
    }

    FITS_ID id = -1;
    if (judge.check("FITS_open_file", FITS_open_file(&id, input.c_str(), 0), -1) != 1) {
        std::remove(probe_path.c_str());
        return found;
    }
    std::error_code ec;
    const long long input_bytes = static_cast<long long>(std::filesystem::file_size(input, ec));
    FITS_ID scratch = -1;
    judge.check("FITS_open_file", FITS_open_file(&scratch, scratch_path.c_str(), 2), -1);
    Probe probe(probe_path);

    for (int hdu = 0; hdu < MAX_HDUS; ++hdu) {
        // Both opens move to the HDU; CFITSIO then says whether there was one.
        judge.check("FITS_open_old_img", FITS_open_old_img(id, hdu), hdu);
        int nrows = 0, ncols = 0;
        int table = judge.check("FITS_open_old_table", FITS_open_old_table(id, hdu, &nrows, &ncols), hdu);
        if (!probe.move(hdu)) break;
        ++found.hdus;

        std::vector<std::string> names = walk_header(id, hdu, judge);
        for (const char* fixed : {"NAXIS", "BITPIX", "EXTNAME", "TFIELDS"}) names.push_back(fixed);
        for (const std::string& name : names) read_keyword_every_way(id, name, hdu, judge);

        if (table == 1) {
            read_rows(id, hdu, nrows, ncols, probe, judge);
            judge.always_one("FITS_close_table", FITS_close_table(id), hdu);
        }
        if (judge.check("FITS_open_old_img", FITS_open_old_img(id, hdu), hdu) == 1)
            read_pixels(id, hdu, probe, judge);

        if (scratch >= 0 && probe.move(hdu) && probe.data_within(input_bytes)) {
            judge.check("FITS_copy_header", FITS_copy_header(id, hdu, scratch), hdu);
            judge.check("FITS_copy_hduno", FITS_copy_hduno(id, hdu, scratch), hdu);
        }
    }

    judge.check("FITS_close_file", FITS_close_file(id), -1);
    // The handle is free afterwards, whatever the close said.
    if (FITS_close_file(id) != -1 || FITS_err() != BAD_FILEPTR)
        judge.fault("FITS_close_file", -1, "of a closed handle did not give BAD_FILEPTR");
    if (scratch >= 0) judge.check("FITS_close_file", FITS_close_file(scratch), -1);
    walk_throwing(input, found.hdus, judge);
    std::remove(scratch_path.c_str());
    std::remove(probe_path.c_str());
    return found;
}

}  // namespace fits_walk
