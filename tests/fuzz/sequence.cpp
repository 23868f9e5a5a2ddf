// Programs of library calls decoded from bytes and run over a small FITS
// file.  Every buffer handed to the library is a heap block of exactly the
// size the interface promises to use, so that a sanitizer sees any byte
// written or read beyond it; every result is judged against the interface's
// conventions (1, or -1 with a status; BAD_FILEPTR for a handle of no open
// file; READONLY_FILE for a write through a read-only handle).

#include "sequence.h"

#include <fitsio.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "fits_public.h"

namespace fits_sequence {

namespace fs = std::filesystem;
using fits_walk::Findings;

namespace {

constexpr int CARD_BYTES = 81;    // a card and its terminator
constexpr int TFORM_BYTES = 25;   // one entry of a TFORM, TTYPE or TUNIT list
constexpr int MAX_IDS = 100;      // handles the library hands out
constexpr int PROGRAM_SLOTS = 6;  // handles a program names: main, new, four it opens
constexpr int FIRST_OPENED_SLOT = 2;
constexpr int MAX_OPEN = 8;          // handles open at once, 0 to MAX_OPEN - 1
constexpr int MAX_PROBED_HDUS = 16;  // HDUs of the input whose columns are probed
constexpr int MAX_WALKED_HDUS = 64;  // HDUs the probe walks for the declared size
constexpr int MAX_CELLS = 32;        // cell pointers one row transfer passes
constexpr int MAX_COLUMNS = 40;
constexpr int WALK_STEPS = 40;  // records one header walk reads at most
constexpr int RAW_ROW_BYTES = 8;
constexpr int MAX_AXES_STORED = 4;
constexpr size_t MAX_DETAIL = 4096;  // the library's detail text, terminator included
constexpr int MAX_FAULT_LINES = 20;
constexpr long long UNKNOWN_PIXEL_BYTES = 8;  // the largest pixel: a buffer never too small

constexpr uint8_t SPECIAL = SPECIAL_BYTE;

// ---- Argument tables ------------------------------------------------------

const int INTS[32] = {0,   1,    2,    3,       4,     5,          7,     8,       10,      16,          20,
                      100, 1000, 2880, 65535,   65536, 6,          9,     1048576, INT_MAX, INT_MAX - 1, -1,
                      -2,  -5,   -100, INT_MIN, 46341, 1500000000, 32767, -32768,  12,      255};
const int INVALID_HANDLES[8] = {-1, 100, INT_MIN, INT_MAX, 99, 101, -2, 64};
const int SPECIAL_NUMBERS[8] = {-1, INT_MAX, INT_MIN, 64, 1000, -2, INT_MAX - 1, 65536};
const int BITPIXES[16] = {8, 16, 32, 64, -32, -64, 20, 40, 0, 1, 2, 3, 4, 5, 7, -16};
const int MODES[8] = {0, 1, 2, 3, -1, 0, 1, 2};
const int MAXCHARS[8] = {1, 2, 8, 20, 69, 71, 81, 300};
const int DATATYPES[8] = {TBYTE, TSHORT, TINT, TFLOAT, TDOUBLE, TUSHORT, 999, 0};

const char* const NAMES[] = {
    "NAXIS",
    "NAXIS1",
    "NAXIS2",
    "NAXIS3",
    "BITPIX",
    "SIMPLE",
    "XTENSION",
    "EXTNAME",
    "EXTVER",
    "TFIELDS",
    "PCOUNT",
    "GCOUNT",
    "TFORM1",
    "TFORM2",
    "TTYPE1",
    "THEAP",
    "BSCALE",
    "BZERO",
    "BLANK",
    "TSCAL1",
    "TZERO1",
    "TNULL1",
    "TDIM1",
    "TDISP1",
    "OBJECT",
    "LONGSTR",
    "COMMENT",
    "HISTORY",
    "CONTINUE",
    "END",
    "",
    "EXTEND",
    "HIERARCH ESO DET CHIP1 GAIN",
    "ESO DET CHIP2 GAIN",
    "A_NAME_LONGER_THAN_EIGHT",
    "lower",
    "BAD KEY",
    "NAX*",
    "DATE-OBS",
    "ZIMAGE",
    "ZBITPIX",
    "ZNAXIS1",
    "ZBLANK",
    "ZDITHER0",
    "LONGSTRN",
    "NAXIS999",
    "SCI",
    "TBCOL1",
};

const char* const VALUES[] = {
    "",
    "x",
    "a string",
    "it's",
    "&",
    "'",
    "T",
    "42",
    "1E400",
    "2147483648",
    "SCI",
    "NaN",
    "abc&",
    "   lead",
    "trail   ",
    ("\x01"
     "ctl"),
    "a value long enough to need more than one card when it is written whole, with CONTINUE",
    "''&''",
    "1.5",
    "-0",
    " ",
    "IMAGE",
    "BINTABLE",
    "F",
};

// Characters repeated to make long string values.
const char PATTERN_CHARS[8] = {'\'', '&', ' ', 'a', '"', '~', '\t', 'x'};

const char* const CARDS[] = {
    "SIMPLE  =                    T",
    "XTENSION= 'IMAGE   '",
    "XTENSION= 'BINTABLE'",
    "XTENSION= 'TABLE   '",
    "BITPIX  =                   16",
    "BITPIX  =                  -32",
    "NAXIS   =                    0",
    "NAXIS   =                    2",
    "NAXIS1  =                   10",
    "NAXIS2  =                    5",
    "PCOUNT  =                    0",
    "GCOUNT  =                    1",
    "GCOUNT  =                   -5",
    "PCOUNT  =                   -1",
    "TFIELDS =                    2",
    "TFORM1  = '1J      '",
    "TFORM2  = '20A     '",
    "TTYPE1  = 'COUNT   '",
    "NAXIS2  = '12345678901234567890123456789012345678901234567890123456789'",
    "NAXIS1  = '12345678901234567890123456789012345678901234567890123456789'",
    "NAXIS1  =           1500000000",
    "NAXIS2  =           3000000000",
    "NAXIS   =                  999",
    "BSCALE  =                  2.0",
    "BZERO   =                32768",
    "BLANK   =                   -1",
    "TSCAL1  =                  0.5",
    "TZERO1  =                 10.0",
    "THEAP   =                  -10",
    "EXTNAME = 'SCI     '",
    "EXTVER  =                    2",
    "END",
    "END ",
    "END     extra",
    "COMMENT a comment",
    "HISTORY a history",
    "        a blank keyword",
    "CONTINUE  'more&'",
    "CONTINUE  'end'",
    "LONGSTRN= 'OGIP 1.0'",
    "LONGSTR = 'start of a long value&'",
    "HIERARCH ESO DET CHIP1 GAIN = 1.5",
    "HIERARCH ESO DET CHIP2 GAIN = 9.9",
    "HIERARCH A = 'x'",
    "OBJECT  = 'it''s'",
    "STR     = ''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''''",
    "DATE    = '2024-01-01'",
    "ZIMAGE  =                    T",
    "ZBITPIX =                   16",
    "ZDITHER0= 123456789012345678901234567890",
    "lower   = 1",
    "BAD KEY = 1",
    "",
    "X",
    "KEY     = 'unterminated",
    "TDISP1  = 'I200    '",
    "TFORM1  = '0A      '",
    "TFORM1  = '1PB(4)  '",
    "TNULL1  =                   -1",
    "TDIM1   = '(2,3)   '",
    "EXTEND  =                    T",
    "NAXIS3  =                    2",
    "COMMENT                                                                         x",
    "VALUE   =                 1E40 / a comment that runs on until the card ends here",
};

const char* const TFORMS[] = {
    "1J",     "1E",     "20A", "1L",  "1B",           "1I",          "1D", "1K",   "8X",         "1X", "1C", "1M",
    "1PB(4)", "1QA(3)", "A",   "J",   "0J",           "2J",          "3E", "10A5", "0A",         "1U", "1V", "1W",
    "1S",     "1Z",     "",    "-1J", "99999999999A", "2147483647J", "1A", "4B",   "1PA(30000)", "E",  "D",  "L",
};

const char* const PATH_NAMES[] = {
    "main.fits", "new.fits", "extra.fits", "absent/none.fits", "dir.fits", "x.fits[1]", "trail.fits  ",
};
enum Path { MAIN_PATH, NEW_PATH, EXTRA_PATH, ABSENT_PATH, DIRECTORY_PATH, BRACKET_PATH, TRAILING_PATH, PATHS };

constexpr const char* REFERENCE_NAME = "reference.fits";
constexpr const char* INPUT_NAME = "input.fits";

template <typename T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
    return N;
}

// ---- The byte stream of a program ---------------------------------------------

class Program {
public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    int raw_int() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        int out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }

    // A number: mostly from INTS, or four raw bytes.
    int number() {
        uint8_t b = byte();
        return b >= SPECIAL ? raw_int() : INTS[b % count_of(INTS)];
    }

    // An HDU, row or column number: mostly small.
    int small(int n) {
        uint8_t b = byte();
        return b >= SPECIAL ? SPECIAL_NUMBERS[b % count_of(SPECIAL_NUMBERS)] : b % n;
    }

    int bitpix() { return BITPIXES[byte() % count_of(BITPIXES)]; }
    int mode() { return MODES[byte() % count_of(MODES)]; }
    int naxis() { return byte() % 8 - 1; }  // -1 to 6

    // Raw text: a length byte, then that many bytes (a zero ends it early).
    std::string raw_text(size_t max) {
        size_t len = byte() % (max + 1);
        std::string s;
        for (size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(byte());
            if (c == '\0') break;
            s += c;
        }
        return s;
    }

    // Text from a dictionary, or raw text of at most `max` characters.
    template <size_t N>
    std::string pick(const char* const (&dict)[N], size_t max) {
        uint8_t b = byte();
        return b >= SPECIAL ? raw_text(max) : std::string(dict[b % N]);
    }

    std::string name() { return pick(NAMES, 100); }
    std::string tform() { return pick(TFORMS, TFORM_BYTES - 1); }

    // A string value: from the dictionary, raw, or one character repeated
    // up to 300 times.
    std::string value() {
        uint8_t b = byte();
        if (b < 128) return VALUES[b % count_of(VALUES)];
        if (b < SPECIAL) {
            char c = PATTERN_CHARS[b % count_of(PATTERN_CHARS)];
            size_t len = (byte() | (byte() & 1) << 8) % 301;
            return std::string(len, c);
        }
        return raw_text(255);
    }

    // A card: from the dictionary, a keyword and a value in fixed format, or
    // raw bytes of at most 80 characters.
    std::string card() {
        uint8_t b = byte();
        if (b < 160) return CARDS[b % count_of(CARDS)];
        if (b >= SPECIAL) return raw_text(80);
        char text[CARD_BYTES + 200];
        std::string key = NAMES[byte() % count_of(NAMES)];
        if (b < 192) {
            if (key.size() > 8)
                std::snprintf(text, sizeof text, "HIERARCH %s = %d", key.c_str(), number());
            else
                std::snprintf(text, sizeof text, "%-8s= %20d", key.c_str(), number());
        } else {
            std::snprintf(text, sizeof text, "%-8.8s= '%s'", key.c_str(), value().c_str());
        }
        return std::string(text).substr(0, 80);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// ---- What the run knows of each handle -------------------------------------------

enum CellKind { NUMBER_CELL, TEXT_CELL, LOGICAL_CELL, NO_CELL };

// One cell of a row transfer, as the library's descriptors take it.
struct Cell {
    CellKind kind;
    long long bytes;  // of a number, or of a text buffer with its terminator
};

// The columns the library holds for a handle's table, when the run knows them.
struct Table {
    bool known = true;            // a handle starts with no table: no cells
    bool header_touched = false;  // cards written since the run created the table
    std::vector<Cell> cells;
};

// The image geometry stored in a handle, as FITS_get_img_naxis and
// FITS_get_img_naxisn report it.
struct Geometry {
    bool known = false;
    int ndim = 0;
    long long len[MAX_AXES_STORED] = {0, 0, 0, 0};
    bool row_layout = false;
    long long row_pixels_one_axis = -1;  // a one-axis image in the row layout; -1: unknown
};

struct Handle {
    bool open = false;
    int mode = 0;
    int path = -1;
    long long pixel_bytes = UNKNOWN_PIXEL_BYTES;
    Geometry geometry;
    Table table;
};

// What a raw CFITSIO walk of the input found in one HDU.
struct ProbedHdu {
    int type = IMAGE_HDU;
    long long pixel_bytes = UNKNOWN_PIXEL_BYTES;
    bool columns_known = false;
    std::vector<Cell> cells;
};

long long bytes_of_datatype(int datatype) {
    switch (datatype) {
        case TBYTE: return 1;
        case TSHORT:
        case TUSHORT: return 2;
        case TINT:
        case TUINT:
        case TFLOAT: return 4;
        case TLONGLONG:
        case TDOUBLE: return 8;
        default: return UNKNOWN_PIXEL_BYTES;
    }
}

long long pixel_bytes_of_bitpix(int bitpix) { return bytes_of_datatype(FITS_bitpix_2_datatype(bitpix)); }

// The code the library exchanges a column of CFITSIO type `typecode` in.
int exchange_type(int typecode) {
    if (typecode == TLONG) return TINT;
    if (typecode == TULONG) return TUINT;
    return typecode;
}

// The cell of a column exchanged as `typecode`, of text width `repeat` and
// `width`.
Cell cell_of(int typecode, long long repeat, long long width) {
    switch (typecode) {
        case TSTRING: return {TEXT_CELL, std::max(repeat, width) + 1};
        case TLOGICAL: return {LOGICAL_CELL, 2};
        case TBYTE: return {NUMBER_CELL, 1};
        case TSHORT: return {NUMBER_CELL, 2};
        case TINT:
        case TFLOAT: return {NUMBER_CELL, 4};
        case TDOUBLE: return {NUMBER_CELL, 8};
        default: return {NO_CELL, 0};
    }
}

// The columns the library describes for a new table of `tforms`: after a
// code CFITSIO rejects, no more are parsed and the later columns take no cell.
Table table_of_tforms(const std::vector<std::string>& tforms) {
    Table t;
    int status = 0;
    for (const std::string& form : tforms) {
        int typecode = 0;
        LONGLONG repeat = 0;
        long width = 0;
        fits_binary_tformll(const_cast<char*>(form.c_str()), &typecode, &repeat, &width, &status);
        Cell c = cell_of(status == 0 ? exchange_type(typecode) : 0, repeat, width);
        if (c.kind != NO_CELL) t.cells.push_back(c);
    }
    fits_clear_errmsg();
    for (const Cell& c : t.cells)
        if (c.bytes > MAX_BUFFER_BYTES) t.known = false;
    return t;
}

// Bytes of a row of a binary table of `tforms`, for its NAXIS1.
long long row_bytes_of_tforms(const std::vector<std::string>& tforms) {
    long long total = 0;
    for (const std::string& form : tforms) {
        int status = 0, typecode = 0;
        LONGLONG repeat = 0;
        long width = 0;
        fits_binary_tformll(const_cast<char*>(form.c_str()), &typecode, &repeat, &width, &status);
        if (status != 0 || repeat < 0 || repeat > (1LL << 40)) continue;
        long long bytes = 0;
        if (typecode < 0)
            bytes = form.find('Q') != std::string::npos ? 16 : 8;
        else if (typecode == TBIT)
            bytes = (repeat + 7) / 8;
        else if (typecode == TDBLCOMPLEX)
            bytes = 16 * repeat;
        else if (typecode == TCOMPLEX || typecode == TLONGLONG || typecode == TDOUBLE || typecode == TULONGLONG)
            bytes = 8 * repeat;
        else if (typecode == TLONG || typecode == TULONG || typecode == TFLOAT || typecode == TINT)
            bytes = 4 * repeat;
        else if (typecode == TSHORT || typecode == TUSHORT)
            bytes = 2 * repeat;
        else
            bytes = repeat;
        total += bytes;
    }
    fits_clear_errmsg();
    return total;
}

// `a` times `b`, or -1 once the product passes `limit` or a factor is
// negative.
long long bounded_product(long long a, long long b, long long limit) {
    if (a < 0 || b < 0) return -1;
    if (b != 0 && a > limit / b) return -1;
    return a * b;
}

// A heap buffer of exactly `bytes` bytes (at least one), filled with `fill`.
std::vector<unsigned char> exact_buffer(long long bytes, uint8_t fill = 0) {
    return std::vector<unsigned char>(static_cast<size_t>(bytes > 0 ? bytes : 1), fill);
}

// A terminated copy of `text` in a heap block of exactly its size.
std::vector<char> exact_text(const std::string& text) {
    std::vector<char> v(text.begin(), text.end());
    v.push_back('\0');
    return v;
}

// The card the END filter drops: "END", or "END " and more.
bool is_end_card(const char* card) {
    return std::strcmp(card, "END") == 0 || (std::strncmp(card, "END ", 4) == 0 && card[4] != '\0');
}

bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// The 80-column card "KEY     = value" of an integer value.
std::string int_card(const char* key, long long value) {
    char text[CARD_BYTES + 40];
    std::snprintf(text, sizeof text, "%-8s= %20lld", key, value);
    return text;
}

std::string numbered_key(const char* stem, int n) { return stem + std::to_string(n); }

// A file of one empty primary HDU with a 16-bit BITPIX and a few cards, which
// puts every handle the run may use into the same state at its start.
std::string reference_file() {
    std::string header;
    for (const char* card :
         {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    0",
          "EXTEND  =                    T", "COMMENT the state every handle of a run starts from", "END"}) {
        std::string c = card;
        c.resize(80, ' ');
        header += c;
    }
    header.resize(2880, ' ');
    return header;
}

bool write_bytes(const std::string& path, const uint8_t* data, size_t size, long long pad_to) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    for (long long n = static_cast<long long>(size); n < pad_to; ++n) out.put('\0');
    return static_cast<bool>(out);
}

// The probe: CFITSIO's own view of the input, read-only, before the library
// opens it.  Gives the size the headers declare (the end of the last HDU
// CFITSIO reaches) and the pixel size and the columns of the first HDUs.
struct Probe {
    long long declared_bytes = 0;
    std::vector<ProbedHdu> hdus;
};

Probe probe_input(const std::string& path) {
    Probe p;
    fitsfile* f = nullptr;
    int status = 0;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    for (int hdu = 1; status == 0 && hdu <= MAX_WALKED_HDUS; ++hdu) {
        int type = 0;
        fits_movabs_hdu(f, hdu, &type, &status);
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(f, &head, &data, &end, &status);
        if (status != 0) break;
        p.declared_bytes = std::max(p.declared_bytes, static_cast<long long>(end));
        if (hdu > MAX_PROBED_HDUS) continue;
        ProbedHdu h;
        h.type = type;
        int s = 0;
        if (type == IMAGE_HDU) {
            int bitpix = 0;
            fits_get_img_type(f, &bitpix, &s);
            if (s == 0) h.pixel_bytes = pixel_bytes_of_bitpix(bitpix);
        } else {
            int ncols = 0;
            fits_get_num_cols(f, &ncols, &s);
            h.columns_known = s == 0;
            for (int col = 1; s == 0 && col <= ncols; ++col) {
                int typecode = 0;
                LONGLONG repeat = 0, width = 0;
                fits_get_coltypell(f, col, &typecode, &repeat, &width, &s);
                typecode = exchange_type(typecode);
                if (type == BINARY_TBL) {
                    double scale = 1.0, zero = 0.0;
                    fits_get_bcolparmsll(f, col, nullptr, nullptr, nullptr, nullptr, &scale, &zero, nullptr, nullptr,
                                         &s);
                    if (scale != 1.0 || zero != 0.0) typecode = TDOUBLE;
                }
                Cell c = cell_of(typecode, repeat, width);
                if (c.kind != NO_CELL) h.cells.push_back(c);
                if (c.bytes > MAX_BUFFER_BYTES) s = -1;
            }
            if (s != 0) h.columns_known = false;
        }
        p.hdus.push_back(h);
    }
    int close_status = 0;
    if (f != nullptr) fits_close_file(f, &close_status);
    fits_clear_errmsg();
    return p;
}

// ---- One run of a program --------------------------------------------------------

class Run {
public:
    Run(const std::string& workdir, bool trace, Findings& found) : dir_(workdir), trace_(trace), found_(found) {}

    // Runs `program` with the main file `file`, padded to `pad_to` bytes,
    // opened in `main_mode`, beside a new file in mode 2.
    void pass(const uint8_t* program, size_t program_size, const uint8_t* file, size_t file_size, long long pad_to,
              int main_mode, const Probe& probe) {
        clear_dir();
        std::error_code ec;
        fs::create_directory(dir_ + "/" + PATH_NAMES[DIRECTORY_PATH], ec);
        if (!write_bytes(path(MAIN_PATH), file, file_size, pad_to)) return;
        probe_ = &probe;
        original_main_ = true;
        normalize();
        for (Handle& h : handles_) h = Handle{};
        for (int id = 0; id < MAX_OPEN; ++id) {
            handles_[id].pixel_bytes = 2;  // the reference file's BITPIX
            handles_[id].geometry.known = true;
        }
        for (int& s : slots_) s = -1;
        opened_ = 0;
        if (trace_) std::fprintf(stderr, "== pass with the main file in mode %d\n", main_mode);
        slots_[0] = open_file(MAIN_PATH, main_mode);
        slots_[1] = open_file(NEW_PATH, 2);

        Program p(program, program_size);
        for (int calls = 0; calls < MAX_CALLS && !p.done(); ++calls) step(p);
        close_all();
    }

    // Empties the directory of everything but the reference file and the
    // input.
    void clear_dir() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_, ec)) {
            std::string name = entry.path().filename().string();
            if (name == REFERENCE_NAME || name == INPUT_NAME) continue;
            fs::remove_all(entry.path(), ec);
        }
    }

private:
    std::string path(int which) const { return dir_ + "/" + PATH_NAMES[which]; }

    // ---- Judging ----------------------------------------------------------

    void fault(const char* op, const std::string& what) {
        ++found_.faults;
        if (trace_) std::fprintf(stderr, "   BROKEN: %s %s\n", op, what.c_str());
        if (found_.faults > MAX_FAULT_LINES) return;
        found_.details += std::string(op) + " " + what + " (status " + std::to_string(FITS_err()) + ")\n";
    }

    bool is_open(FITS_ID id) const { return id >= 0 && id < MAX_IDS && handles_[id].open; }
    bool read_only(FITS_ID id) const { return is_open(id) && handles_[id].mode == 0; }

    void traced(const char* op, const std::string& args, int result) {
        if (!trace_) return;
        std::fprintf(stderr, "   %s(%s) = %d [%d]", op, args.c_str(), result, FITS_err());
        const char* detail = FITS_last_errdetail();
        if (result != 1 && detail[0] != '\0') std::fprintf(stderr, " %.120s", detail);
        std::fprintf(stderr, "\n");
    }

    // How the interface says an operation on `id` ends.
    enum Rule { PLAIN, WRITES, ALWAYS_ONE };

    int judge(const char* op, FITS_ID id, Rule rule, int r, const std::string& args = "") {
        ++found_.calls;
        traced(op, std::to_string(id) + (args.empty() ? "" : ", " + args), r);
        if (!is_open(id)) {
            if (r != -1 || FITS_err() != BAD_FILEPTR)
                fault(op, "on handle " + std::to_string(id) + ", which names no open file, returned " +
                              std::to_string(r) + " instead of -1 with BAD_FILEPTR");
            return r;
        }
        if (rule == WRITES && read_only(id)) {
            if (r != -1 || FITS_err() != READONLY_FILE)
                fault(op, "on read-only handle " + std::to_string(id) + " returned " + std::to_string(r) +
                              " instead of -1 with READONLY_FILE");
            return r;
        }
        if (rule == ALWAYS_ONE) {
            if (r != 1) fault(op, "returned " + std::to_string(r) + " for an open handle");
            return r;
        }
        if (r != 1 && r != -1)
            fault(op, "returned " + std::to_string(r));
        else if (r == -1 && FITS_err() == 0)
            fault(op, "returned -1 with no status in the register");
        return r;
    }

    int judge_copy(const char* op, FITS_ID from, FITS_ID to, int r, const std::string& args) {
        ++found_.calls;
        traced(op, std::to_string(from) + ", " + args + ", " + std::to_string(to), r);
        if (!is_open(from) || !is_open(to)) {
            if (r != -1 || FITS_err() != BAD_FILEPTR)
                fault(op, "with a handle of no open file returned " + std::to_string(r) +
                              " instead of -1 with BAD_FILEPTR");
            return r;
        }
        touch(to);
        if (read_only(to)) {
            if (r != -1 || FITS_err() != READONLY_FILE)
                fault(op,
                      "into a read-only handle returned " + std::to_string(r) + " instead of -1 with READONLY_FILE");
            return r;
        }
        if (r != 1 && r != -1)
            fault(op, "returned " + std::to_string(r));
        else if (r == -1 && FITS_err() == 0)
            fault(op, "returned -1 with no status in the register");
        return r;
    }

    // Runs a throwing variant: it returns 1 or raises std::runtime_error.
    // True when it raised; a variant that closes on failure has then freed
    // the handle.
    template <typename Call>
    bool raises(const char* op, FITS_ID id, bool closes, Call call) {
        ++found_.calls;
        int r = 0;
        try {
            r = call();
        } catch (const std::runtime_error& e) {
            if (trace_) std::fprintf(stderr, "   %s(%d) raised: %.120s\n", op, id, e.what());
            if (closes && is_open(id)) closed(id);
            return true;
        } catch (...) {
            fault(op, "raised something other than std::runtime_error");
            return true;
        }
        if (trace_) std::fprintf(stderr, "   %s(%d) = %d\n", op, id, r);
        if (r != 1) fault(op, "returned " + std::to_string(r) + " without raising");
        return false;
    }

    void check_text(const char* op, const char* text, size_t limit) {
        if (text == nullptr)
            fault(op, "gave a null text");
        else if (!terminated(text, limit))
            fault(op, "gave a text of " + std::to_string(limit) + " characters or more");
    }

    // ---- The models ---------------------------------------------------------

    // A write through `id` may change its file: the probe's columns no
    // longer describe it.
    void touch(FITS_ID id) {
        if (!is_open(id)) return;
        if (handles_[id].path == MAIN_PATH && handles_[id].mode != 0) original_main_ = false;
    }

    void header_write(FITS_ID id) {
        if (!is_open(id)) return;
        touch(id);
        handles_[id].table.header_touched = true;
    }

    void closed(FITS_ID id) {
        handles_[id].open = false;
        handles_[id].table = Table{};
    }

    int open_count() const {
        int n = 0;
        for (const Handle& h : handles_) n += h.open ? 1 : 0;
        return n;
    }

    // The probe's record of HDU `hdu` of the file of `id`, when the file is
    // the input unchanged.
    const ProbedHdu* probed(FITS_ID id, int hdu) const {
        if (!is_open(id) || handles_[id].path != MAIN_PATH || !original_main_) return nullptr;
        if (hdu < 0 || hdu >= static_cast<int>(probe_->hdus.size())) return nullptr;
        return &probe_->hdus[static_cast<size_t>(hdu)];
    }

    // Reads the stored geometry of `id` into its model.  False when it
    // cannot be read, or when the stored values break their promise.
    bool query_geometry(FITS_ID id) {
        Geometry& g = handles_[id].geometry;
        int n = -1;
        judge("FITS_get_img_naxis", id, ALWAYS_ONE, FITS_get_img_naxis(id, &n));
        if (n < 0 || n > MAX_AXES_STORED) {
            fault("FITS_get_img_naxis", "gave " + std::to_string(n) + " axes");
            return false;
        }
        g.ndim = n;
        for (int i = 0; i < MAX_AXES_STORED; ++i) {
            g.len[i] = 0;
            if (i >= n) continue;
            int len = 0;
            if (judge("FITS_get_img_naxisn", id, PLAIN, FITS_get_img_naxisn(id, i + 1, &len), std::to_string(i + 1)) !=
                1)
                return false;
            g.len[i] = len;
        }
        g.known = true;
        return true;
    }

    // After an image open or creation on `id` that ended with `r`: the pixel
    // size and the layout it stores, and the geometry read back at once
    // while the register is clear.
    void image_stored(FITS_ID id, int r, long long pixel_bytes, bool row_layout, long long row_pixels_one_axis,
                      bool from_file) {
        if (id < 0 || id >= MAX_IDS) return;
        Handle& h = handles_[id];
        h.geometry.known = false;
        if (r != 1 || !is_open(id)) {
            h.pixel_bytes = UNKNOWN_PIXEL_BYTES;
            return;
        }
        h.pixel_bytes = pixel_bytes;
        if (FITS_err() != 0 || !query_geometry(id)) return;
        h.geometry.row_layout = row_layout;
        h.geometry.row_pixels_one_axis = row_pixels_one_axis;
        if (!from_file) return;
        for (int i = 0; i < h.geometry.ndim; ++i)
            if (h.geometry.len[i] < 0)
                fault("FITS_get_img_naxisn", "gave the negative length " + std::to_string(h.geometry.len[i]) +
                                                 " for axis " + std::to_string(i + 1) +
                                                 " of an image read from a file");
    }

    // The geometry of `id` for a pixel transfer, or null when the transfer
    // needs no buffer of that size: the handle names no open file, or the
    // register holds a failure that an operation which keeps the previous
    // status then keeps, transferring nothing.
    const Geometry* geometry_for(FITS_ID id, bool keeps_status) {
        if (!is_open(id)) return nullptr;
        Geometry& g = handles_[id].geometry;
        if (g.known) return &g;
        if (keeps_status && FITS_err() != 0) return nullptr;
        return query_geometry(id) ? &g : nullptr;
    }

    // Pixels of the first `naxis` stored lengths (1 for none; lengths past
    // the stored axes count 0), multiplied as the library multiplies them:
    // signed, a negative product counting none, and one that overflows
    // none either, since the library refuses it.
    static long long signed_pixels(const long long* len, int naxis) {
        long long n = 1;
        for (int i = 0; i < naxis && i < MAX_AXES_STORED; ++i)
            if (__builtin_mul_overflow(n, len[i], &n)) return 0;
        return std::max(n, 0LL);
    }

    // A one-axis image in the row layout is one row of its NAXIS1 pixels,
    // which the whole-image and plane transfers move: at least that many.
    static long long whole_pixels(const Geometry& g, int naxis) {
        long long len[MAX_AXES_STORED] = {0, 0, 0, 0};
        for (int i = 0; i < g.ndim && i < MAX_AXES_STORED; ++i) len[i] = g.len[i];
        const long long n = signed_pixels(len, naxis);
        if (g.ndim == 1 && g.row_layout && naxis >= 1) return std::max(n, g.row_pixels_one_axis);
        return n;
    }

    // Pixels of one row: the second stored length, or for one axis the
    // length its open stored.
    static long long row_pixels(const Geometry& g) {
        if (g.ndim >= 2) return g.len[1];
        if (g.ndim == 1) return g.row_layout ? g.row_pixels_one_axis : g.len[0];
        return 0;
    }

    // The buffer of a pixel transfer of `pixels` pixels on `id`, or false
    // when it would pass the cap.
    bool pixel_buffer(FITS_ID id, long long pixels, std::vector<unsigned char>* buf, uint8_t fill,
                      long long pixel_bytes = 0) {
        if (pixel_bytes == 0) pixel_bytes = is_open(id) ? handles_[id].pixel_bytes : UNKNOWN_PIXEL_BYTES;
        long long bytes = bounded_product(std::max(pixels, 0LL), pixel_bytes, MAX_BUFFER_BYTES);
        if (pixels < 0 || bytes < 0) return false;
        *buf = exact_buffer(bytes, fill);
        return true;
    }

    // ---- Handles and files -----------------------------------------------------

    FITS_ID handle(Program& p) {
        uint8_t b = p.byte();
        if (b >= SPECIAL) return INVALID_HANDLES[b % count_of(INVALID_HANDLES)];
        return slots_[b % PROGRAM_SLOTS];
    }

    FITS_ID open_file(int which, int mode, int nulls = 2) {
        FITS_ID id = -7;
        std::string name = path(which);
        if (mode == 2) {
            if (which == MAIN_PATH) original_main_ = false;
        }
        int r = FITS_open_file(nulls == 0 ? nullptr : &id, nulls == 1 ? nullptr : name.c_str(), mode);
        ++found_.calls;
        traced("FITS_open_file",
               std::string(nulls == 0 ? "null" : "&id") + ", " + (nulls == 1 ? "null" : name) + ", " +
                   std::to_string(mode),
               r);
        if (nulls < 2) {
            if (r != -1 || FITS_err() != NULL_INPUT_PTR)
                fault("FITS_open_file",
                      "with a null pointer returned " + std::to_string(r) + " instead of -1 with NULL_INPUT_PTR");
            return -1;
        }
        if (r == 1) {
            if (id < 0 || id >= MAX_IDS || handles_[id].open) {
                fault("FITS_open_file", "handed out handle " + std::to_string(id));
                return -1;
            }
            FITS_ID lowest = 0;
            while (lowest < MAX_IDS && handles_[lowest].open) ++lowest;
            if (id != lowest)
                fault("FITS_open_file", "handed out handle " + std::to_string(id) + ", not the lowest free one");
            handles_[id].open = true;
            handles_[id].mode = mode;
            handles_[id].path = which;
            handles_[id].table = Table{};
            if (trace_) std::fprintf(stderr, "   -> handle %d\n", id);
            return id;
        }
        if (r != -1 || FITS_err() == 0) fault("FITS_open_file", "returned " + std::to_string(r) + " with no status");
        if (id != -7) fault("FITS_open_file", "changed the handle although it failed");
        return -1;
    }

    // Puts handles 0 to MAX_OPEN - 1 into one state whatever earlier runs in
    // this process left in them (the library keeps a handle's geometry,
    // datatype and walk position across closes): each is opened on the
    // reference file, walked, opened as its image and closed.
    void normalize() {
        std::string ref = dir_ + "/" + REFERENCE_NAME;
        FITS_ID ids[MAX_OPEN];
        char card[CARD_BYTES];
        for (FITS_ID& id : ids) {
            id = -1;
            FITS_open_file(&id, ref.c_str(), 0);
        }
        for (FITS_ID id : ids) {
            if (id < 0) continue;
            FITS_read_next_keyword(id, card);  // delivers the empty string after an "END"
            FITS_read_first_keyword(id, card);
            FITS_open_old_img(id, 0);
            FITS_close_image(id);
        }
        for (FITS_ID id : ids)
            if (id >= 0) FITS_close_file(id);
    }

    void close_all() {
        for (FITS_ID id = 0; id < MAX_IDS; ++id) {
            if (!handles_[id].open) continue;
            judge("FITS_close_file", id, PLAIN, FITS_close_file(id));
            closed(id);
        }
        // Every handle is free now; one the run did not see open is closed too.
        for (FITS_ID id = 0; id < MAX_IDS; ++id) {
            int n = 0;
            if (FITS_get_img_naxis(id, &n) == 1) {
                fault("FITS_close_file", "left handle " + std::to_string(id) + " open");
                FITS_close_file(id);
            }
        }
    }

    // ---- Tables ---------------------------------------------------------

    // The cells of a row of `t`, filled from the program, and the pointers
    // the call takes (null past the cells, or where the program puts one).
    struct Row {
        std::vector<std::vector<unsigned char>> cells;
        void* pointers[MAX_CELLS] = {};
    };

    bool make_row(Program& p, const Table& t, bool reading, Row* row) {
        if (!t.known || t.cells.size() >= MAX_CELLS) return false;
        uint8_t fill = p.byte();
        uint8_t null_at = p.byte();
        for (const Cell& c : t.cells) {
            if (!reading && c.kind == TEXT_CELL) {
                std::string v = p.value();
                row->cells.emplace_back(v.begin(), v.end());
                row->cells.back().push_back('\0');
            } else if (!reading && c.kind == LOGICAL_CELL) {
                const char* v = (fill & 1) ? "F" : "T";
                row->cells.emplace_back(v, v + 2);
            } else {
                row->cells.push_back(exact_buffer(c.bytes, fill));
            }
        }
        for (size_t i = 0; i < row->cells.size(); ++i) row->pointers[i] = row->cells[i].data();
        if (null_at < row->cells.size()) row->pointers[null_at] = nullptr;
        return true;
    }

    static int write_table_row(FITS_ID id, void* const* c) {
        static_assert(MAX_CELLS == 32, "the call below passes MAX_CELLS pointers");
        return FITS_write_table(id, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12],
                                c[13], c[14], c[15], c[16], c[17], c[18], c[19], c[20], c[21], c[22], c[23], c[24],
                                c[25], c[26], c[27], c[28], c[29], c[30], c[31]);
    }

    static int read_table_row(FITS_ID id, void* const* c) {
        return FITS_read_table(id, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12],
                               c[13], c[14], c[15], c[16], c[17], c[18], c[19], c[20], c[21], c[22], c[23], c[24],
                               c[25], c[26], c[27], c[28], c[29], c[30], c[31]);
    }

    // A TFORM list of `n` entries (none for n <= 0) of 25 bytes each.
    std::vector<std::string> tforms(Program& p, int n) {
        std::vector<std::string> list;
        for (int i = 0; i < n; ++i) list.push_back(p.tform());
        return list;
    }

    static std::vector<std::array<char, TFORM_BYTES>> tform_array(const std::vector<std::string>& list) {
        std::vector<std::array<char, TFORM_BYTES>> a(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            a[i].fill('\0');
            std::strncpy(a[i].data(), list[i].c_str(), TFORM_BYTES - 1);
        }
        return a;
    }

    int column_count(Program& p) {
        uint8_t b = p.byte();
        static const int special[8] = {-1, 31, 32, 33, MAX_COLUMNS, -5, 0, 1};
        return b >= SPECIAL ? special[b % 8] : b % 10;
    }

    void table_started(FITS_ID id, int r, const std::vector<std::string>& list) {
        if (r != 1 || !is_open(id)) return;
        handles_[id].table = table_of_tforms(list);
    }

    int open_new_table(FITS_ID id, int nrows, const std::vector<std::string>& list, bool init, Program* p) {
        auto forms = tform_array(list);
        char(*tform)[TFORM_BYTES] = forms.empty() ? nullptr : reinterpret_cast<char(*)[TFORM_BYTES]>(forms.data());
        int ncols = static_cast<int>(list.size());
        int r;
        if (init) {
            std::vector<std::string> names, units;
            for (int i = 0; i < ncols; ++i) names.push_back(p->name());
            for (int i = 0; i < ncols; ++i) units.push_back(p->name());
            auto ttype = tform_array(names);
            auto tunit = tform_array(units);
            std::vector<char> extname = exact_text(p->value());
            r = FITS_init_table(
                id, nrows, ncols, ttype.empty() ? nullptr : reinterpret_cast<char(*)[TFORM_BYTES]>(ttype.data()), tform,
                tunit.empty() ? nullptr : reinterpret_cast<char(*)[TFORM_BYTES]>(tunit.data()), extname.data());
            judge("FITS_init_table", id, WRITES, r, std::to_string(nrows) + ", " + std::to_string(ncols));
        } else {
            r = FITS_open_new_table(id, nrows, ncols, tform);
            judge("FITS_open_new_table", id, WRITES, r, std::to_string(nrows) + ", " + std::to_string(ncols));
        }
        touch(id);
        table_started(id, r, list);
        return r;
    }

    void table_opened(FITS_ID id, int hdu, int r, int nrows, int ncols) {
        if (!is_open(id)) return;
        Table& t = handles_[id].table;
        if (r == 1) {
            if (nrows < 0 || ncols < 0)
                fault("FITS_open_old_table",
                      "gave " + std::to_string(nrows) + " rows and " + std::to_string(ncols) + " columns");
            const ProbedHdu* h = probed(id, hdu);
            t = Table{};
            t.known = h != nullptr && h->type != IMAGE_HDU && h->columns_known;
            if (t.known) t.cells = h->cells;
        } else if (FITS_err() != NOT_TABLE) {
            t.known = false;  // the library may have started on the columns
        }
    }

    // ---- Cards written by the composite operations -----------------------------

    void write_cards(FITS_ID id, const std::vector<std::string>& cards) {
        for (const std::string& c : cards) {
            std::vector<char> card = exact_text(c);
            bool end = is_end_card(card.data());
            int r = FITS_write_keyword(id, card.data());
            if (end && is_open(id)) {
                ++found_.calls;
                traced("FITS_write_keyword", c, r);
                if (r != 1) fault("FITS_write_keyword", "of an END card returned " + std::to_string(r));
            } else {
                judge("FITS_write_keyword", id, WRITES, r, c);
            }
            touch(id);
        }
    }

    std::vector<std::string> image_cards(bool primary, int bitpix, const std::vector<long long>& axes) {
        std::vector<std::string> cards;
        cards.push_back(primary ? "SIMPLE  =                    T" : "XTENSION= 'IMAGE   '");
        cards.push_back(int_card("BITPIX", bitpix));
        cards.push_back(int_card("NAXIS", static_cast<long long>(axes.size())));
        for (size_t i = 0; i < axes.size(); ++i)
            cards.push_back(int_card(numbered_key("NAXIS", static_cast<int>(i + 1)).c_str(), axes[i]));
        if (!primary) {
            cards.push_back(int_card("PCOUNT", 0));
            cards.push_back(int_card("GCOUNT", 1));
        }
        return cards;
    }

    // ---- The operations ------------------------------------------------------

    void step(Program& p) {
        const int op = p.byte() % OP_COUNT;
        switch (op) {
            case OP_STATUS_TEXTS: {
                int status = p.number();
                int before = FITS_err();
                ++found_.calls;
                check_text("FITS_errmsg", FITS_errmsg(status), FLEN_STATUS);
                check_text("FITS_last_errmsg", FITS_last_errmsg(), FLEN_STATUS);
                check_text("FITS_last_errdetail", FITS_last_errdetail(), MAX_DETAIL);
                if (FITS_err() != before) fault("FITS_errmsg", "changed the register");
                break;
            }
            case OP_PRERR: {
                int before = FITS_err();
                ++found_.calls;
                prerr(p.number());
                if (FITS_err() != before) fault("prerr", "changed the register");
                break;
            }
            case OP_OPEN_FILE: {
                int which = p.byte() % PATHS;
                int mode = p.mode();
                int nulls = p.byte() % 16;
                if (open_count() >= MAX_OPEN && nulls >= 2) break;
                FITS_ID id = open_file(which, mode, nulls);
                if (id >= 0) slots_[FIRST_OPENED_SLOT + opened_++ % (PROGRAM_SLOTS - FIRST_OPENED_SLOT)] = id;
                break;
            }
            case OP_CLOSE_FILE: {
                FITS_ID id = handle(p);
                judge("FITS_close_file", id, PLAIN, FITS_close_file(id));
                if (is_open(id)) closed(id);
                break;
            }
            case OP_CLOSE_TABLE: {
                FITS_ID id = handle(p);
                judge("FITS_close_table", id, ALWAYS_ONE, FITS_close_table(id));
                touch(id);
                if (is_open(id)) handles_[id].table = Table{};
                break;
            }
            case OP_WRITE_KEYWORD:
            case OP_ADD_KEYWORD:
            case OP_UPDATE_KEYWORD: {
                static const char* const names[] = {"FITS_write_keyword", "FITS_add_keyword", "FITS_update_keyword"};
                int which = 0;
                FITS_ID id = handle(p);
                std::string c = p.card();
                std::vector<char> card = exact_text(c);
                int r = 0;
                switch (op) {
                    case OP_WRITE_KEYWORD:
                        r = FITS_write_keyword(id, card.data());
                        which = 0;
                        break;
                    case OP_ADD_KEYWORD:
                        r = FITS_add_keyword(id, card.data());
                        which = 1;
                        break;
                    default:
                        r = FITS_update_keyword(id, card.data());
                        which = 2;
                        break;
                }
                if (is_end_card(card.data()) && is_open(id)) {
                    ++found_.calls;
                    traced(names[which], c, r);
                    if (r != 1) fault(names[which], "of an END card returned " + std::to_string(r));
                } else {
                    judge(names[which], id, WRITES, r, "'" + c + "'");
                }
                header_write(id);
                break;
            }
            case OP_UPDATE_INT:
            case OP_UPDATE_BOOL:
            case OP_UPDATE_FLOAT:
            case OP_UPDATE_DOUBLE:
            case OP_UPDATE_STRING: {
                FITS_ID id = handle(p);
                std::vector<char> name = exact_text(p.name());
                int kind = op - OP_UPDATE_INT;
                int r = 0;
                const char* op = "";
                std::string shown;
                if (kind == 0) {
                    int v = p.number();
                    r = FITS_update_int_keyword(id, name.data(), v);
                    op = "FITS_update_int_keyword";
                    shown = std::to_string(v);
                } else if (kind == 1) {
                    r = FITS_update_bool_keyword(id, name.data(), p.number());
                    op = "FITS_update_bool_keyword";
                } else if (kind == 2) {
                    static const float floats[8] = {0.0f, 1.5f, -3.25e38f, 1e-45f, NAN, INFINITY, 7.0f, -0.0f};
                    r = FITS_update_float_keyword(id, name.data(), floats[p.byte() % 8]);
                    op = "FITS_update_float_keyword";
                } else if (kind == 3) {
                    static const double doubles[8] = {0.0, 2.5, -1e300, 5e-324, NAN, -INFINITY, 1e15, 123456789.125};
                    r = FITS_update_double_keyword(id, name.data(), doubles[p.byte() % 8]);
                    op = "FITS_update_double_keyword";
                } else {
                    std::string v = p.value();
                    std::vector<char> value = exact_text(v);
                    r = FITS_update_string_keyword(id, name.data(), value.data());
                    op = "FITS_update_string_keyword";
                    shown = "'" + v + "'";
                }
                judge(op, id, WRITES, r, std::string(name.data()) + ", " + shown);
                header_write(id);
                break;
            }
            case OP_DELETE_KEYWORDS: {
                FITS_ID id = handle(p);
                int count = -3;
                judge("FITS_delete_keywords", id, WRITES, FITS_delete_keywords(id, &count));
                header_write(id);
                break;
            }
            case OP_READ_INT:
            case OP_READ_BOOL:
            case OP_READ_FLOAT:
            case OP_READ_DOUBLE: {
                FITS_ID id = handle(p);
                std::vector<char> name = exact_text(p.name());
                int i = 0;
                float f = 0;
                double d = 0;
                switch (op) {
                    case OP_READ_INT:
                        judge("FITS_read_int_keyword", id, PLAIN, FITS_read_int_keyword(id, name.data(), &i),
                              name.data());
                        break;
                    case OP_READ_BOOL:
                        judge("FITS_read_bool_keyword", id, PLAIN, FITS_read_bool_keyword(id, name.data(), &i),
                              name.data());
                        break;
                    case OP_READ_FLOAT:
                        judge("FITS_read_float_keyword", id, PLAIN, FITS_read_float_keyword(id, name.data(), &f),
                              name.data());
                        break;
                    default:
                        judge("FITS_read_double_keyword", id, PLAIN, FITS_read_double_keyword(id, name.data(), &d),
                              name.data());
                        break;
                }
                break;
            }
            case OP_READ_STRING: {
                FITS_ID id = handle(p);
                std::vector<char> name = exact_text(p.name());
                int maxchar = MAXCHARS[p.byte() % count_of(MAXCHARS)];
                std::vector<char> value(static_cast<size_t>(maxchar), 'z');
                int r = FITS_read_string_keyword(id, name.data(), value.data(), maxchar);
                judge("FITS_read_string_keyword", id, PLAIN, r,
                      std::string(name.data()) + ", " + std::to_string(maxchar));
                if (is_open(id) && value[static_cast<size_t>(maxchar) - 1] != '\0')
                    fault("FITS_read_string_keyword", "left no terminator at value[maxchar - 1]");
                if (is_open(id) && r == -1 && value[0] != '\0')
                    fault("FITS_read_string_keyword", "failed without leaving the empty string");
                break;
            }
            case OP_READ_KEYWORD: {
                FITS_ID id = handle(p);
                std::vector<char> name = exact_text(p.name());
                std::vector<char> card(CARD_BYTES, 'z');
                int r =
                    judge("FITS_read_keyword", id, PLAIN, FITS_read_keyword(id, name.data(), card.data()), name.data());
                if (is_open(id)) check_text("FITS_read_keyword", card.data(), CARD_BYTES);
                if (is_open(id) && r == -1 && card[0] != '\0')
                    fault("FITS_read_keyword", "failed without leaving the empty string");
                break;
            }
            case OP_READ_FIRST: {
                FITS_ID id = handle(p);
                std::vector<char> card(CARD_BYTES, 'z');
                int r = judge("FITS_read_first_keyword", id, PLAIN, FITS_read_first_keyword(id, card.data()));
                if (is_open(id)) check_text("FITS_read_first_keyword", card.data(), CARD_BYTES);
                if (is_open(id) && r == -1 && card[0] != '\0')
                    fault("FITS_read_first_keyword", "failed without leaving the empty string");
                break;
            }
            case OP_HEADER_WALK: {
                FITS_ID id = handle(p);
                int steps = p.byte() % WALK_STEPS + 1;
                std::vector<char> card(CARD_BYTES, 'z');
                for (int i = 0; i < steps; ++i) {
                    judge("FITS_read_next_keyword", id, ALWAYS_ONE, FITS_read_next_keyword(id, card.data()));
                    if (!is_open(id)) break;
                    check_text("FITS_read_next_keyword", card.data(), CARD_BYTES);
                    if (card[0] == '\0') break;
                }
                break;
            }
            case OP_BITPIX_DATATYPE: {
                int before = FITS_err();
                int bitpix = p.bitpix();
                int d = FITS_bitpix_2_datatype(bitpix);
                ++found_.calls;
                static const int known[] = {TBYTE, TSHORT, TINT, TFLOAT, TDOUBLE, TUSHORT, TUINT, TLONGLONG, 999};
                if (std::find(std::begin(known), std::end(known), d) == std::end(known))
                    fault("FITS_bitpix_2_datatype", "gave " + std::to_string(d) + " for " + std::to_string(bitpix));
                if (FITS_err() != before) fault("FITS_bitpix_2_datatype", "changed the register");
                break;
            }
            case OP_OPEN_NEW_IMAGE: {
                FITS_ID id = handle(p);
                int nrows = p.number(), sizerow = p.number();
                open_new_image(id, nrows, sizerow);
                break;
            }
            case OP_OPEN_IMG_EXTENSION: {
                FITS_ID id = handle(p);
                int bitpix = p.bitpix();
                std::vector<long long> axes;
                int naxis = p.naxis();
                open_img_extension(id, bitpix, naxis, p, &axes);
                break;
            }
            case OP_OPEN_OLD_IMAGE: {
                FITS_ID id = handle(p);
                open_old_image(id, p.small(6));
                break;
            }
            case OP_OPEN_OLD_IMG: {
                FITS_ID id = handle(p);
                int hdu = p.small(6);
                int r = judge("FITS_open_old_img", id, PLAIN, FITS_open_old_img(id, hdu), std::to_string(hdu));
                old_img_opened(id, hdu, r);
                break;
            }
            case OP_GET_NAXIS: {
                FITS_ID id = handle(p);
                int before = FITS_err();
                int n = -9;
                judge("FITS_get_img_naxis", id, ALWAYS_ONE, FITS_get_img_naxis(id, &n));
                if (is_open(id) && FITS_err() != before) fault("FITS_get_img_naxis", "changed the register");
                int axis = p.naxis();
                int len = -9;
                int r = FITS_get_img_naxisn(id, axis, &len);
                judge("FITS_get_img_naxisn", id, PLAIN, r, std::to_string(axis));
                if (is_open(id) && (axis < 1 || axis > n) && (r != -1 || FITS_err() != BAD_DIMEN || len != -9))
                    fault("FITS_get_img_naxisn", "of axis " + std::to_string(axis) + " of " + std::to_string(n) +
                                                     " returned " + std::to_string(r) +
                                                     " instead of -1 with BAD_DIMEN");
                break;
            }
            case OP_CLOSE_IMAGE: {
                FITS_ID id = handle(p);
                int before = FITS_err();
                judge("FITS_close_image", id, ALWAYS_ONE, FITS_close_image(id));
                if (is_open(id)) {
                    if (FITS_err() != before) fault("FITS_close_image", "changed the register");
                    Geometry& g = handles_[id].geometry;
                    g = Geometry{};
                    g.known = true;
                }
                break;
            }
            case OP_READ_IMAGE:
            case OP_WRITE_IMAGE: {
                FITS_ID id = handle(p);
                bool write = op == OP_WRITE_IMAGE;
                const Geometry* g = geometry_for(id, true);
                std::vector<unsigned char> buf;
                long long pixels = g == nullptr ? 0 : whole_pixels(*g, g->ndim);
                if (!pixel_buffer(id, pixels, &buf, p.byte())) break;
                if (write) {
                    judge("FITS_write_image", id, WRITES, FITS_write_image(id, buf.data()),
                          std::to_string(pixels) + " pixels");
                    touch(id);
                } else {
                    judge("FITS_read_image", id, PLAIN, FITS_read_image(id, buf.data()),
                          std::to_string(pixels) + " pixels");
                }
                break;
            }
            case OP_READ_IMAGE_ROW:
            case OP_WRITE_IMAGE_ROW: {
                FITS_ID id = handle(p);
                bool write = op == OP_WRITE_IMAGE_ROW;
                int rows = p.byte() % 4 + 1;
                // The row write discards an earlier status, so it needs its row
                // whatever the register holds.
                const Geometry* g = geometry_for(id, false);
                long long pixels = g == nullptr ? 0 : row_pixels(*g);
                std::vector<unsigned char> buf;
                if (!pixel_buffer(id, pixels, &buf, p.byte())) break;
                for (int i = 0; i < rows; ++i) {
                    if (write) {
                        judge("FITS_write_image_row", id, WRITES, FITS_write_image_row(id, buf.data()),
                              std::to_string(pixels) + " pixels");
                        touch(id);
                    } else {
                        judge("FITS_read_image_row", id, PLAIN, FITS_read_image_row(id, buf.data()),
                              std::to_string(pixels) + " pixels");
                    }
                }
                break;
            }
            case OP_READ_IMG_EXTENSION:
            case OP_READ_USHORT: {
                FITS_ID id = handle(p);
                bool ushort = op == OP_READ_USHORT;
                const Geometry* g = geometry_for(id, ushort);
                long long pixels = 0;
                if (g != nullptr && g->ndim >= 2) pixels = signed_pixels(g->len, 2);
                if (g != nullptr && g->ndim == 1) pixels = whole_pixels(*g, 2);
                std::vector<unsigned char> buf;
                if (!pixel_buffer(id, pixels, &buf, p.byte(), ushort ? 2 : 0)) break;
                if (ushort)
                    judge("FITS_read_USHORT_img_extension", id, PLAIN, FITS_read_USHORT_img_extension(id, buf.data()),
                          std::to_string(pixels) + " pixels");
                else
                    judge("FITS_read_img_extension", id, PLAIN, FITS_read_img_extension(id, buf.data()),
                          std::to_string(pixels) + " pixels");
                break;
            }
            case OP_WRITE_IMG_EXTENSION: {
                FITS_ID id = handle(p);
                int naxis = p.naxis();
                int datatype = DATATYPES[p.byte() % count_of(DATATYPES)];
                int bitpix = p.bitpix();
                const Geometry* g = geometry_for(id, false);
                long long pixels = 1;
                if (g != nullptr && naxis > 0 && naxis <= MAX_AXES_STORED) pixels = whole_pixels(*g, naxis);
                std::vector<unsigned char> buf;
                if (!pixel_buffer(id, pixels, &buf, p.byte())) break;
                int unused_axes[MAX_AXES_STORED + 2] = {1, 2, 3, 4, 5, 6};
                judge("FITS_write_img_extension", id, WRITES,
                      FITS_write_img_extension(id, buf.data(), datatype, bitpix, naxis,
                                               (p.byte() & 1) ? nullptr : unused_axes),
                      std::to_string(naxis) + " axes");
                touch(id);
                break;
            }
            case OP_WRITE_PRIMARY: {
                FITS_ID id = handle(p);
                int bitpix = p.bitpix();
                int naxis = p.naxis();
                std::vector<int> axes(static_cast<size_t>(std::max(naxis, 0)));
                for (int& a : axes) a = axis_length(p);
                long long given[MAX_AXES_STORED] = {0, 0, 0, 0};
                for (int i = 0; i < naxis && i < MAX_AXES_STORED; ++i) given[i] = axes[static_cast<size_t>(i)];
                long long pixels = naxis < 0 || naxis > MAX_AXES_STORED ? 0 : signed_pixels(given, naxis);
                std::vector<unsigned char> buf;
                if (!pixel_buffer(id, pixels, &buf, p.byte(), pixel_bytes_of_bitpix(bitpix))) break;
                int r = FITS_write_primary_array(id, buf.data(), TSHORT, bitpix, naxis,
                                                 axes.empty() ? nullptr : axes.data());
                judge("FITS_write_primary_array", id, WRITES, r,
                      std::to_string(bitpix) + ", " + std::to_string(naxis) + " axes");
                touch(id);
                if (!read_only(id) && !(naxis < 0 || naxis > MAX_AXES_STORED))
                    image_stored(id, r, pixel_bytes_of_bitpix(bitpix), false, -1, false);
                break;
            }
            case OP_OPEN_NEW_TABLE:
            case OP_INIT_TABLE: {
                FITS_ID id = handle(p);
                bool init = op == OP_INIT_TABLE;
                int nrows = p.number();
                std::vector<std::string> list = tforms(p, column_count(p));
                open_new_table(id, nrows, list, init, &p);
                break;
            }
            case OP_OPEN_OLD_TABLE: {
                FITS_ID id = handle(p);
                int hdu = p.small(6);
                int nrows = -9, ncols = -9;
                int r = judge("FITS_open_old_table", id, PLAIN, FITS_open_old_table(id, hdu, &nrows, &ncols),
                              std::to_string(hdu));
                table_opened(id, hdu, r, nrows, ncols);
                break;
            }
            case OP_CLEAR_TSCALE: {
                FITS_ID id = handle(p);
                int col = p.small(10);
                judge("FITS_clear_tscale", id, ALWAYS_ONE, FITS_clear_tscale(id, col), std::to_string(col));
                break;
            }
            case OP_MOVE_TO_ROW: {
                FITS_ID id = handle(p);
                int row = p.small(12);
                judge("FITS_table_move_to_row", id, PLAIN, FITS_table_move_to_row(id, row), std::to_string(row));
                break;
            }
            case OP_WRITE_TABLE: {
                FITS_ID id = handle(p);
                int rows = p.byte() % 4 + 1;
                Row row;
                if (is_open(id) && !make_row(p, handles_[id].table, false, &row)) break;
                for (int i = 0; i < rows; ++i) {
                    judge("FITS_write_table", id, WRITES, write_table_row(id, row.pointers),
                          std::to_string(row.cells.size()) + " cells");
                    touch(id);
                }
                break;
            }
            case OP_READ_TABLE: {
                FITS_ID id = handle(p);
                int rows = p.byte() % 4 + 1;
                Row row;
                if (is_open(id)) {
                    const Table& t = handles_[id].table;
                    // Cards written since the table was created may give a
                    // text column another width than its TFORM code here.
                    bool text = std::any_of(t.cells.begin(), t.cells.end(),
                                            [](const Cell& c) { return c.kind != NUMBER_CELL; });
                    if (t.header_touched && text) break;
                    if (!make_row(p, t, true, &row)) break;
                }
                for (int i = 0; i < rows; ++i)
                    judge("FITS_read_table", id, PLAIN, read_table_row(id, row.pointers),
                          std::to_string(row.cells.size()) + " cells");
                break;
            }
            case OP_READ_ROW:
            case OP_WRITE_ROW: {
                FITS_ID id = handle(p);
                bool write = op == OP_WRITE_ROW;
                std::vector<unsigned char> buf = exact_buffer(RAW_ROW_BYTES, p.byte());
                if (write) {
                    judge("FITS_write_row", id, WRITES, FITS_write_row(id, buf.data()));
                    touch(id);
                } else {
                    judge("FITS_read_row", id, PLAIN, FITS_read_row(id, buf.data()));
                }
                break;
            }
            case OP_COPY_HDU: {
                FITS_ID from = handle(p), to = handle(p);
                std::vector<char> name = exact_text(p.name());
                int extver = p.small(4);
                judge_copy("FITS_copy_hdu", from, to, FITS_copy_hdu(from, name.data(), extver, to),
                           std::string(name.data()) + ", " + std::to_string(extver));
                break;
            }
            case OP_COPY_HEADER:
            case OP_COPY_HDUNO: {
                FITS_ID from = handle(p), to = handle(p);
                int number = p.small(6);
                if (op == OP_COPY_HDUNO)
                    judge_copy("FITS_copy_hduno", from, to, FITS_copy_hduno(from, number, to), std::to_string(number));
                else
                    judge_copy("FITS_copy_header", from, to, FITS_copy_header(from, number, to),
                               std::to_string(number));
                break;
            }
            case OP_IMAGE_WITH_HEADER: {
                FITS_ID id = handle(p);
                uint8_t how = p.byte();
                bool primary = how & 1;
                if (how & 2) {
                    int nrows = axis_length(p), pixels = axis_length(p);
                    // Two bytes a pixel, where the int holds them.
                    int sizerow = pixels > INT_MAX / 2 || pixels < INT_MIN / 2 ? pixels : 2 * pixels;
                    if (open_new_image(id, nrows, sizerow) == 1)
                        write_cards(id, image_cards(primary, 16, {sizerow / 2, nrows}));
                } else {
                    int bitpix = BITPIXES[p.byte() % 6];
                    std::vector<long long> axes;
                    int naxis = p.byte() % 5;
                    if (open_img_extension(id, bitpix, naxis, p, &axes) == 1)
                        write_cards(id, image_cards(primary, bitpix, axes));
                }
                break;
            }
            case OP_TABLE_WITH_HEADER: {
                FITS_ID id = handle(p);
                int nrows = p.small(12);
                int ncols = p.byte() % 9;
                std::vector<std::string> list = tforms(p, ncols);
                if (open_new_table(id, nrows, list, false, &p) != 1) break;
                std::vector<std::string> cards = {
                    "XTENSION= 'BINTABLE'",    int_card("BITPIX", 8),
                    int_card("NAXIS", 2),      int_card("NAXIS1", row_bytes_of_tforms(list)),
                    int_card("NAXIS2", nrows), int_card("PCOUNT", 0),
                    int_card("GCOUNT", 1),     int_card("TFIELDS", ncols)};
                for (int i = 0; i < ncols; ++i) {
                    char text[CARD_BYTES + 40];
                    std::snprintf(text, sizeof text, "%-8s= '%s'", numbered_key("TFORM", i + 1).c_str(),
                                  list[static_cast<size_t>(i)].c_str());
                    cards.push_back(std::string(text).substr(0, 80));
                }
                // A quote inside a code ends the card's string early, and
                // CFITSIO may then read another code than the library parsed.
                bool touched = is_open(id) && handles_[id].table.header_touched;
                for (const std::string& form : list) touched = touched || form.find('\'') != std::string::npos;
                write_cards(id, cards);
                if (is_open(id)) handles_[id].table.header_touched = touched;
                break;
            }
            case OP_THROWING: throwing(p); break;
            default: break;
        }
    }

    // A length for an image axis: mostly small, at times any number.
    int axis_length(Program& p) {
        uint8_t b = p.byte();
        return b < 192 ? b % 12 : p.number();
    }

    int open_new_image(FITS_ID id, int nrows, int sizerow) {
        int r = judge("FITS_open_new_image", id, WRITES, FITS_open_new_image(id, nrows, sizerow),
                      std::to_string(nrows) + ", " + std::to_string(sizerow));
        touch(id);
        if (!read_only(id)) image_stored(id, r, 2, true, sizerow / 2, false);
        return r;
    }

    int open_img_extension(FITS_ID id, int bitpix, int naxis, Program& p, std::vector<long long>* shown) {
        std::vector<int> axes(static_cast<size_t>(std::max(naxis, 0)));
        for (int& a : axes) a = axis_length(p);
        bool null_axes = naxis <= 0 && (p.byte() & 1);
        int r = FITS_open_img_extension(id, bitpix, naxis, null_axes || axes.empty() ? nullptr : axes.data());
        std::string args = std::to_string(bitpix) + ", " + std::to_string(naxis) + " {";
        for (int a : axes) args += std::to_string(a) + " ";
        judge("FITS_open_img_extension", id, WRITES, r, args + "}");
        touch(id);
        if (!read_only(id) && naxis >= 0 && naxis <= MAX_AXES_STORED)
            image_stored(id, r, pixel_bytes_of_bitpix(bitpix), false, -1, false);
        shown->assign(axes.begin(), axes.end());
        return r;
    }

    void open_old_image(FITS_ID id, int hdu) {
        int nrows = -9, colsize = -9;
        int r = judge("FITS_open_old_image", id, PLAIN, FITS_open_old_image(id, hdu, &nrows, &colsize),
                      std::to_string(hdu));
        if (r == 1 && (nrows < 0 || colsize < 0))
            fault("FITS_open_old_image",
                  "gave " + std::to_string(nrows) + " rows of " + std::to_string(colsize) + " bytes");
        old_image_opened(id, hdu, r, true, colsize / 2);
    }

    void old_img_opened(FITS_ID id, int hdu, int r) { old_image_opened(id, hdu, r, false, -1); }

    void old_image_opened(FITS_ID id, int hdu, int r, bool row_layout, long long row_pixels_one_axis) {
        const ProbedHdu* h = probed(id, hdu);
        long long bytes = h != nullptr ? h->pixel_bytes : UNKNOWN_PIXEL_BYTES;
        // A refused open leaves the image as it was.
        if (r != 1 && (FITS_err() == NOT_IMAGE || FITS_err() == BAD_DIMEN || FITS_err() == BAD_FILEPTR)) return;
        image_stored(id, r, bytes, row_layout, row_pixels_one_axis, true);
    }

    void throwing(Program& p) {
        FITS_ID id = handle(p);
        switch (p.byte() % 9) {
            case 0: {
                int hdu = p.small(6);
                bool raised = raises("FITS_open_old_img_ex", id, true, [&] { return FITS_open_old_img_ex(id, hdu); });
                if (!raised) old_img_opened(id, hdu, 1);
                break;
            }
            case 1: {
                int hdu = p.small(6);
                int nrows = -9, ncols = -9;
                bool raised = raises("FITS_open_old_table_ex", id, true,
                                     [&] { return FITS_open_old_table_ex(id, hdu, &nrows, &ncols); });
                if (!raised) table_opened(id, hdu, 1, nrows, ncols);
                break;
            }
            case 2: {
                std::vector<char> card = exact_text(p.card());
                raises("FITS_write_keyword_ex", id, true, [&] { return FITS_write_keyword_ex(id, card.data()); });
                header_write(id);
                break;
            }
            case 3: {
                std::vector<char> name = exact_text(p.name());
                int v = 0;
                raises("FITS_read_int_keyword_ex", id, false,
                       [&] { return FITS_read_int_keyword_ex(id, name.data(), &v); });
                break;
            }
            case 4: {
                std::vector<char> name = exact_text(p.name());
                int maxchar = MAXCHARS[p.byte() % count_of(MAXCHARS)];
                std::vector<char> value(static_cast<size_t>(maxchar), 'z');
                raises("FITS_read_str_keyword_ex", id, false,
                       [&] { return FITS_read_str_keyword_ex(id, name.data(), value.data(), maxchar); });
                break;
            }
            case 5:
                raises("FITS_close_table_ex", id, false, [&] { return FITS_close_table_ex(id); });
                touch(id);
                if (is_open(id)) handles_[id].table = Table{};
                break;
            case 6: {
                int nrows = p.number();
                std::vector<std::string> list = tforms(p, column_count(p));
                auto forms = tform_array(list);
                char(*tform)[TFORM_BYTES] =
                    forms.empty() ? nullptr : reinterpret_cast<char(*)[TFORM_BYTES]>(forms.data());
                touch(id);
                bool raised = raises("FITS_open_new_table_ex", id, true, [&] {
                    return FITS_open_new_table_ex(id, nrows, static_cast<int>(list.size()), tform);
                });
                if (!raised) table_started(id, 1, list);
                break;
            }
            case 7: {
                int n = p.byte() % 7 + 1;
                Row row;
                if (is_open(id) && !make_row(p, handles_[id].table, false, &row)) break;
                void* const* c = row.pointers;
                touch(id);
                raises("FITS_write_table_N_ex", id, true, [&] {
                    switch (n) {
                        case 1: return FITS_write_table_1_ex(id, c[0]);
                        case 2: return FITS_write_table_2_ex(id, c[0], c[1]);
                        case 3: return FITS_write_table_3_ex(id, c[0], c[1], c[2]);
                        case 4: return FITS_write_table_4_ex(id, c[0], c[1], c[2], c[3]);
                        case 5: return FITS_write_table_5_ex(id, c[0], c[1], c[2], c[3], c[4]);
                        case 6: return FITS_write_table_6_ex(id, c[0], c[1], c[2], c[3], c[4], c[5]);
                        default: return FITS_write_table_7_ex(id, c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
                    }
                });
                break;
            }
            default:
                if (!raises("FITS_close_file_ex", id, true, [&] { return FITS_close_file_ex(id); }) && is_open(id))
                    closed(id);
                break;
        }
    }

    std::string dir_;
    bool trace_;
    Findings& found_;
    Handle handles_[MAX_IDS];
    FITS_ID slots_[PROGRAM_SLOTS] = {-1, -1, -1, -1, -1, -1};
    int opened_ = 0;
    bool original_main_ = true;
    const Probe* probe_ = nullptr;
};

}  // namespace

void limit_file_size() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    rlim_t want = static_cast<rlim_t>(FILE_SIZE_LIMIT);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > want) limit.rlim_cur = want;
    setrlimit(RLIMIT_FSIZE, &limit);
}

Findings run_input(const uint8_t* data, size_t size, const std::string& workdir, bool trace) {
    Findings found;
    const size_t marker = sizeof FILE_MARKER - 1;
    size_t program_size = size;
    for (size_t i = 0; i + marker <= size; ++i)
        if (std::memcmp(data + i, FILE_MARKER, marker) == 0) {
            program_size = i;
            break;
        }
    const uint8_t* file = data + std::min(size, program_size + marker);
    size_t file_size = size - std::min(size, program_size + marker);

    const std::string ref = workdir + "/" + REFERENCE_NAME;
    const std::string input = workdir + "/" + INPUT_NAME;
    std::error_code ec;
    if (!fs::exists(ref, ec)) {
        std::string bytes = reference_file();
        write_bytes(ref, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
    }
    if (!write_bytes(input, file, file_size, 0)) {
        found.faults = 1;
        found.details = "cannot write " + input + "\n";
        return found;
    }
    Probe probe = probe_input(input);
    if (trace)
        std::fprintf(stderr, "== %zu program bytes, a file of %zu bytes declaring %lld\n", program_size, file_size,
                     probe.declared_bytes);

    Run run(workdir, trace, found);
    if (probe.declared_bytes <= MAX_PADDED_BYTES)
        run.pass(data, program_size, file, file_size, probe.declared_bytes, 1, probe);
    run.pass(data, program_size, file, file_size, 0, 0, probe);
    run.clear_dir();
    fs::remove(input, ec);
    return found;
}

}  // namespace fits_sequence
