// fits_public.cpp: the plain operations of the FITS handle interface, with the
// handle table, the status register and the helpers they share.
//
// Every CFITSIO call receives the address of the status register.  A CFITSIO
// call handed a positive status does nothing and returns, so the calls of an
// operation follow one another without tests between them, and the result is
// judged once, from the register, at the end.

#include "fits_public.h"

#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Records and static state ----------------------------------------------

constexpr int MAX_OPEN_FILES = 100;
constexpr int MAX_STORED_AXES = 4;     // axis lengths a handle keeps
constexpr int UNKNOWN_DATATYPE = 999;  // datatype of an unrecognised BITPIX
constexpr int CARD_ONE = 1;            // the first record of a header
constexpr int NAME_FIELD = 8;          // characters of a card's keyword field
constexpr int READ_ONLY_MODE = 0;      // open mode of a read-only handle

// How a row transfer moves a cell of a column: as a number of the column's
// typecode, as text, as a logical, or not at all (no argument is taken).
enum cell_kind : unsigned char { NUMBER_CELL, TEXT_CELL, LOGICAL_CELL, NO_CELL };

typedef struct FITS_TABLE_COLUMN_STRUCT {
    int colnum;    // 1-based column number
    int typecode;  // datatype code the row transfers exchange the column in
    double tscale;
    double tzero;
    struct FITS_TABLE_COLUMN_STRUCT* next;
    cell_kind cell;  // the typecode's kind, worked out once per table
    long width;      // characters a text cell of the column holds
} FITS_TABLE_COLUMN;

// A record of 128 bytes, so that finding a handle's record takes one shift.
typedef struct alignas(128) FITS_FILE_STRUCT {
    fitsfile* fptr;              // CFITSIO file; null marks a free slot
    int current_keyword_number;  // last record the header walk delivered
    int open_mode;               // rwmode given to FITS_open_file
    int hdutype;                 // type of the table last opened
    int datatype;                // pixel datatype of the current image
    int current_image_row;       // last image row transferred
    int ndim;                    // number of image axes
    LONGLONG naxes[MAX_STORED_AXES];
    int numrows;                 // row count of the current table
    int numcols;                 // column count of the current table
    int current_table_row;       // row cursor: last table row transferred
    FITS_TABLE_COLUMN* column_info;
    int max_row_written;  // highest row FITS_write_table was called for; 0: none
    int rows_at_open;     // row count an existing table had when opened
    int table_hdu;        // CFITSIO's number (from 1) of the table's HDU; 0: none
    int bound_hdu;        // CFITSIO's number of the HDU the write bound is for; 0: none
    LONGLONG hdu_width;   // that HDU's NAXIS1 when it has two axes or more, else 0
    LONGLONG hdu_pixels;  // that HDU's pixel count
} FITS_FILE_INFO;

FITS_FILE_INFO ffinfo[MAX_OPEN_FILES];  // one record per handle; fptr null = free
int _status = 0;                        // CFITSIO status of the last operation
int _is_end = 0;                        // the header walk has delivered "END"
char _ERROR_MSG[FLEN_STATUS];           // text of the last status looked up

// The detail of the status in the register: what CFITSIO's message stack or
// the library itself said when an operation failed with that status.
constexpr int DETAIL_SIZE = 4096;
char error_detail[DETAIL_SIZE];
int detail_status = 0;  // the status error_detail belongs to

// ---- Failures and results ---------------------------------------------------

// Moves CFITSIO's message stack into the detail of the current status.  When
// the stack is empty (a status carried over from an earlier operation) the
// detail already recorded for that status stays.
void take_cfitsio_detail() {
    char msg[FLEN_ERRMSG];
    size_t used = 0;
    while (fits_read_errmsg(msg) != 0) {
        size_t len = std::strlen(msg);
        if (used + len + 2 > sizeof error_detail) {
            fits_clear_errmsg();
            break;
        }
        if (used > 0) error_detail[used++] = '\n';
        std::memcpy(error_detail + used, msg, len);
        used += len;
    }
    if (used > 0 || detail_status != _status) {
        error_detail[used] = '\0';
        detail_status = _status;
    }
}

// The result of an operation whose last CFITSIO call left the register.
// Failures keep CFITSIO's detail.  A success drops the detail of an earlier
// failure, which a later failure that CFITSIO leaves unexplained must not
// inherit.
int result_from_status() {
    if (_status == 0) {
        detail_status = 0;
        return 1;
    }
    take_cfitsio_detail();
    return -1;
}

// Sets a status of the library's own with the words that explain it, and
// gives the failure result.
int fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(int status, const char* fmt, ...) {
    fits_clear_errmsg();
    _status = status;
    detail_status = status;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(error_detail, sizeof error_detail, fmt, args);
    va_end(args);
    return -1;
}

// ---- Handles ---------------------------------------------------------------

// The failure of a handle that names no open file, kept out of line so that
// the check every operation starts with stays short.
[[gnu::cold, gnu::noinline]] FITS_FILE_INFO* no_open_file(FITS_ID ff) {
    fail(BAD_FILEPTR, "handle %d names no open file", static_cast<int>(ff));
    return nullptr;
}

// The record of `ff`, or null with BAD_FILEPTR in the register when `ff`
// names no open file.  Operations on a handle start here.
FITS_FILE_INFO* open_record(FITS_ID ff) {
    if (ff < 0 || ff >= MAX_OPEN_FILES || ffinfo[ff].fptr == nullptr) return no_open_file(ff);
    return &ffinfo[ff];
}

// True, with READONLY_FILE in the register, when `rec` was opened read-only.
// CFITSIO would accept a write there and fail only at the close, so writes
// are refused before they start.
bool refuses_write(const FITS_FILE_INFO* rec) {
    if (rec->open_mode != READ_ONLY_MODE) return false;
    fail(READONLY_FILE, "handle %d was opened read-only", static_cast<int>(rec - ffinfo));
    return true;
}

// The record of `ff` when it names an open file that may be written, or null
// with BAD_FILEPTR or READONLY_FILE in the register.  Writes start here.
FITS_FILE_INFO* writable_record(FITS_ID ff) {
    FITS_FILE_INFO* rec = open_record(ff);
    if (rec == nullptr || refuses_write(rec)) return nullptr;
    return rec;
}

// CFITSIO's number (from 1) of the current HDU of `fptr`, as
// fits_get_hdu_num gives it.  Read from the file object that fitsio.h
// declares, because the row transfers ask for it once per row.
int current_hdu_number(const fitsfile* fptr) { return fptr->HDUposition + 1; }

// The lowest free slot, or -1.
int free_slot() {
    for (int i = 0; i < MAX_OPEN_FILES; ++i)
        if (ffinfo[i].fptr == nullptr) return i;
    return -1;
}

// Makes HDU `number` (0 = primary) of `fptr` current and gives its type in
// *hdutype when asked.  CFITSIO counts HDUs from 1, so the largest int names
// no HDU there: that move fails as a move past the last HDU does.  A move
// that fails reports no type, and *hdutype keeps the value it came with:
// CFITSIO gives the type of each HDU it reads on the way, so a failed move
// through HDUs the file object had not reached yet would report the type of
// the last one it read.
void move_to_hdu(fitsfile* fptr, int number, int* hdutype) {
    if (number == INT_MAX) {
        fail(END_OF_FILE, "no HDU %d", number);
        return;
    }
    int reached = hdutype != nullptr ? *hdutype : IMAGE_HDU;
    fits_movabs_hdu(fptr, number + 1, hdutype != nullptr ? &reached : nullptr, &_status);
    if (hdutype != nullptr && _status == 0) *hdutype = reached;
}

// ---- Opening ---------------------------------------------------------------

// Which file operation an open comes to, decided from the mode and from what
// is on disk before CFITSIO is called.
enum class open_plan { open, create, refuse };

// Decides the plan for `filename` in `rwmode`.  A refusal has put its status
// in the register already.  Mode 2 deletes an existing readable file here;
// nothing else is touched.
open_plan plan_open(const char* filename, int rwmode) {
    std::FILE* probe = std::fopen(filename, "r");
    bool readable = probe != nullptr;
    if (probe != nullptr) std::fclose(probe);
    struct stat st;
    bool exists = ::stat(filename, &st) == 0;
    bool directory = exists && S_ISDIR(st.st_mode);

    if (rwmode == 2) {
        if (readable) {
            if (::unlink(filename) != 0) {
                fail(FILE_NOT_CLOSED, "cannot delete the existing \"%s\"", filename);
                return open_plan::refuse;
            }
        } else if (directory) {
            fail(FILE_NOT_CREATED, "\"%s\" is a directory", filename);
            return open_plan::refuse;
        }
        return open_plan::create;
    }
    if (directory) {
        fail(FILE_NOT_OPENED, "\"%s\" is a directory", filename);
        return open_plan::refuse;
    }
    if (readable) return open_plan::open;
    if (rwmode == READ_ONLY_MODE || exists) {
        fail(FILE_NOT_OPENED, exists ? "cannot read \"%s\"" : "no file \"%s\"", filename);
        return open_plan::refuse;
    }
    return open_plan::create;
}

// True when CFITSIO, handed `filename`, acts on exactly the file of that path.
// Its extended syntax (a bracketed HDU or filter, "+n", a URL type, "-" for a
// standard stream) would otherwise make it open, or truncate on creation, a
// file other than the one the probe looked at.
bool names_plain_path(const char* filename) {
    if (std::strlen(filename) >= FLEN_FILENAME) return false;
    char root[FLEN_FILENAME];
    int status = 0;
    fits_parse_rootname(const_cast<char*>(filename), root, &status);
    fits_clear_errmsg();
    return status == 0 && std::strcmp(root, filename) == 0 && std::strstr(filename, "://") == nullptr &&
           std::strcmp(filename, "-") != 0 && std::strcmp(filename, "stdin") != 0 &&
           std::strcmp(filename, "stdout") != 0;
}

// Creates `filename` through CFITSIO, replacing any file of that name ("!").
// A name CFITSIO would read as extended syntax is created as the path it is.
void create_fits_file(fitsfile** file, const char* filename) {
    if (!names_plain_path(filename)) {
        fits_create_diskfile(file, const_cast<char*>(filename), &_status);
        return;
    }
    char name[FLEN_FILENAME + 1];
    name[0] = '!';
    std::strcpy(name + 1, filename);
    fits_create_file(file, name, &_status);
}

// Opens the existing `filename`, as the path it is: read-only in mode 0 and
// read-write in every other mode.  CFITSIO takes any I/O mode but READWRITE
// as read-only and still accepts writes, which it then loses at the close.
void open_fits_file(fitsfile** file, const char* filename, int rwmode) {
    int iomode = rwmode == READ_ONLY_MODE ? READONLY : READWRITE;
    if (names_plain_path(filename))
        fits_open_file(file, filename, iomode, &_status);
    else
        fits_open_diskfile(file, filename, iomode, &_status);
}

// ---- Header cards ----------------------------------------------------------

// True for a card the END filter drops: "END" itself, or "END " and more.
// Compared character by character, so that every other card is told apart
// by its first letters without measuring it.
bool is_end_card(const char* card) {
    if (card[0] != 'E' || card[1] != 'N' || card[2] != 'D') return false;
    if (card[3] == '\0') return true;
    return card[3] == ' ' && card[4] != '\0';
}

// Typed updates differ only in the datatype code CFITSIO converts from.
int update_typed_keyword(FITS_ID ff, int datatype, const char* name, void* value) {
    FITS_FILE_INFO* rec = writable_record(ff);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_update_key(rec->fptr, datatype, name, value, nullptr, &_status);
    return result_from_status();
}

// The characters a string value takes between its quotes on a card, where
// each quote is doubled.
size_t quoted_length(const char* value) {
    size_t len = 0;
    for (const char* c = value; *c != '\0'; ++c) len += (*c == '\'') ? 2 : 1;
    return len;
}

// The longest quoted string value that one card holds.
constexpr size_t MAX_CARD_STRING = 68;

// The longest quoted string value that a card holds whatever name of at most
// NAME_FIELD characters it carries: on a HIERARCH card "HIERARCH ", the name
// and " = " take at most 20 columns.
constexpr size_t MAX_SHORT_NAME_STRING = 58;

// True when CFITSIO writes keyword `name` on a HIERARCH card: a name longer
// than the keyword field, or one with a character the field does not take.
// Only a card of the keyword field has its value indicator right after the
// field.  A name CFITSIO makes no card of counts as HIERARCH, so that the
// card check gives CFITSIO's failure.
bool goes_on_hierarch_card(const char* name) {
    char card[FLEN_CARD];
    char empty[] = "''";
    int status = 0;
    fits_write_errmark();
    fits_make_key(name, empty, nullptr, card, &status);
    fits_clear_errmark();
    return status != 0 || card[NAME_FIELD] != '=';
}

// True when the card CFITSIO makes for string `value` under keyword `name`
// holds the whole value: the card ends in the quoted value it was given, and
// that is the value CFITSIO parses from it.  The room a HIERARCH card leaves
// shrinks with the name, and CFITSIO cuts a string that does not fit, at
// times inside a doubled quote, which its parser then closes again.  A
// failure to make the card stays in the register.
bool card_holds_string(const char* name, const char* value) {
    if (quoted_length(value) > MAX_CARD_STRING) return false;
    char quoted[FLEN_VALUE];
    size_t len = 0;
    quoted[len++] = '\'';
    for (const char* c = value; *c != '\0'; ++c) {
        quoted[len++] = *c;
        if (*c == '\'') quoted[len++] = '\'';
    }
    quoted[len++] = '\'';
    quoted[len] = '\0';
    char card[FLEN_CARD];
    char parsed[FLEN_VALUE];
    char comment[FLEN_COMMENT];
    fits_make_key(name, quoted, nullptr, card, &_status);
    fits_parse_value(card, parsed, comment, &_status);
    if (_status != 0) return false;
    size_t used = std::strlen(card);
    return used >= len && std::strcmp(card + used - len, quoted) == 0 && std::strcmp(parsed, quoted) == 0;
}

// ---- Keyword reads ---------------------------------------------------------

// Value texts this long that do not convert make CFITSIO's integer read
// overflow a message buffer and abort the process; they go through a
// floating-point read, which handles them safely.
constexpr size_t LONG_VALUE_TEXT = 29;

// The result of a read of keyword `name`.  CFITSIO records no message for a
// keyword the header lacks, so the detail names it.
int keyword_result(const char* name) {
    if (_status == KEY_NO_EXIST) return fail(KEY_NO_EXIST, "keyword %s is not in the current header", name);
    return result_from_status();
}

// Typed reads differ only in the datatype code CFITSIO converts to.
int read_typed_keyword(FITS_ID ff, int datatype, const char* name, void* value) {
    FITS_FILE_INFO* rec = open_record(ff);
    if (rec == nullptr) return -1;
    char comment[FLEN_CARD];  // CFITSIO fills it; callers never see it
    _status = 0;
    fits_read_key(rec->fptr, datatype, name, value, comment, &_status);
    return keyword_result(name);
}

// Makes the next keyword search of `fptr` start at the card the last one
// found.  A search starts after that card, and would find a later card of
// the same name, whose value text was never looked at.
void search_from_found_card(fitsfile* fptr) {
    int nkeys = 0, next = 0;
    fits_get_hdrpos(fptr, &nkeys, &next, &_status);
    char card[FLEN_CARD];
    fits_read_record(fptr, next - 2, card, &_status);  // record 0 rewinds to the start
}

// The integer read of the long value text `text` of keyword `name`, giving
// what CFITSIO's own integer read gives for a short text of the same kind.
// CFITSIO tells the kind from the text: an integer-looking one is read with
// strtol in base 10, a complex value is refused with BAD_INTKEY, and a
// string, floating-point or logical one is converted as a double and
// truncated toward zero.  Outside the int range the status is NUM_OVERFLOW.
void read_long_int_value(fitsfile* fptr, const char* name, const char* text, int* value) {
    char kind = 'C';
    if (fits_get_keytype(text, &kind, &_status) > 0) return;
    if (kind == 'X') {
        fail(BAD_INTKEY, "keyword %s: the complex value %s is no integer", name, text);
        return;
    }
    double d = 0.0;
    if (kind == 'I') {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(text, &end, 10);
        // CFITSIO reports an overflow of long before it looks at what
        // follows the digits.
        bool overflow = errno == ERANGE;
        if (!overflow && *end != '\0' && *end != ' ') {
            fail(BAD_C2I, "keyword %s: %s is not an integer", name, text);
            return;
        }
        d = static_cast<double>(n);
    } else {
        fits_read_key(fptr, TDOUBLE, name, &d, nullptr, &_status);
        if (_status != 0) return;
        d = std::trunc(d);
    }
    if (!(d >= INT_MIN && d <= INT_MAX)) {
        fail(NUM_OVERFLOW, "keyword %s: %s is outside the range of int", name, text);
        return;
    }
    *value = static_cast<int>(d);
}

// ---- Images ----------------------------------------------------------------

// The most axes an HDU can have: CFITSIO refuses a larger NAXIS.
constexpr int MAX_FITS_AXES = 999;

// The first pixel of the transfers that take one.  CFITSIO reads one
// coordinate for every axis of the current HDU, which may have more axes than
// the geometry stored in the handle, so the array covers the most axes an HDU
// can have.  Only the second coordinate varies; all others are 1.  Filled on
// first use; a transfer then sets one coordinate, with no allocation and no
// query of the HDU.
LONGLONG first_pixel_coords[MAX_FITS_AXES];

// The first pixel (1, row, 1, 1, ...).
LONGLONG* first_pixel(LONGLONG row) {
    if (first_pixel_coords[0] != 1)
        for (LONGLONG& c : first_pixel_coords) c = 1;
    first_pixel_coords[1] = row;
    return first_pixel_coords;
}

// The first `naxis` stored axis lengths as "4 x 3", for the detail of a
// refusal.
void format_lengths(const FITS_FILE_INFO* rec, int naxis, char* text, size_t size) {
    size_t used = 0;
    text[0] = '\0';
    for (int i = 0; i < naxis && used < size; ++i) {
        int n = std::snprintf(text + used, size - used, i == 0 ? "%lld" : " x %lld", rec->naxes[i]);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

// row_length for images of other than two axes, out of line.
__attribute__((noinline)) LONGLONG row_length_of_other_axes(const FITS_FILE_INFO* rec) {
    const LONGLONG* len = rec->naxes;
    switch (rec->ndim) {
        case 1:
            return len[1] != 0 ? len[1] : len[0];
        case 3:
            return len[0] != 0 && len[2] != 0 ? len[1] : 0;
        case 4:
            return len[0] != 0 && len[2] != 0 && len[3] != 0 ? len[1] : 0;
        default:
            return 0;
    }
}

// Pixels in one row of a row transfer: the second stored axis length, or on
// an image of one axis the length its open stored (the first in the natural
// layout, the second in the row layout).  0 when the row holds no pixels: on
// an image of no axes, or of two or more with a stored length of 0 on one of
// them.  Such an image has no pixel at all, and CFITSIO, which bounds no
// image write by the HDU's data, would put a row of another length past the
// HDU.
inline LONGLONG row_length(const FITS_FILE_INFO* rec) {
    if (rec->ndim == 2) return rec->naxes[0] != 0 ? rec->naxes[1] : 0;
    return row_length_of_other_axes(rec);
}

// The refusal of a row transfer whose row holds no pixels, out of line so
// that the transfers keep their short path.
__attribute__((cold, noinline)) int refuse_empty_row(const FITS_FILE_INFO* rec) {
    if (rec->ndim == 0) return fail(NEG_AXIS, "an image of no axes has no row of pixels");
    char lengths[128];
    format_lengths(rec, rec->ndim, lengths, sizeof lengths);
    return fail(NEG_AXIS, "an image of axis lengths %s has no row of pixels", lengths);
}

// The product of the first `naxis` stored axis lengths (1 for none) in
// *count.  False, with BAD_NAXES in the register and *count untouched, when
// the product overflows 64 bits, as the lengths of a damaged header can.
bool pixel_count(const FITS_FILE_INFO* rec, int naxis, LONGLONG* count) {
    LONGLONG n = 1;
    for (int i = 0; i < naxis; ++i) {
        if (__builtin_mul_overflow(n, rec->naxes[i], &n)) {
            char lengths[128];
            format_lengths(rec, naxis, lengths, sizeof lengths);
            fail(BAD_NAXES, "axis lengths %s: more pixels than 64 bits count", lengths);
            return false;
        }
    }
    *count = n;
    return true;
}

// The stored axes a whole-image transfer counts: the image's own, or two for
// an image of one axis in the row layout, which stores its one row as a row
// count of 1 and the row's length.
int whole_image_axes(const FITS_FILE_INFO* rec) {
    return rec->ndim == 1 && rec->naxes[1] != 0 ? 2 : rec->ndim;
}

// The axis lengths of the current HDU, for the write bound.
LONGLONG hdu_axes[MAX_FITS_AXES];

// Makes the write bound of `rec` that of its current HDU, from the HDU's own
// axes: CFITSIO places pixels by those, and writes them wherever that puts
// them, past the HDU's data too, over the next HDU.  Asked once per HDU and
// image open.  False, with the register untouched, when the HDU tells no
// axes or has none; the write is then CFITSIO's to judge.
[[gnu::noinline]] bool take_write_bound(FITS_FILE_INFO* rec) {
    int naxis = 0;
    int status = 0;
    fits_get_img_dim(rec->fptr, &naxis, &status);
    if (status == 0 && (naxis <= 0 || naxis > MAX_FITS_AXES)) return false;
    if (status == 0) fits_get_img_sizell(rec->fptr, naxis, hdu_axes, &status);
    if (status != 0) {
        fits_clear_errmsg();
        return false;
    }
    LONGLONG pixels = 1;
    for (int i = 0; i < naxis; ++i) {
        if (hdu_axes[i] <= 0) {
            pixels = 0;
            break;
        }
        // Lengths beyond 64 bits of pixels set no bound a write could reach.
        if (__builtin_mul_overflow(pixels, hdu_axes[i], &pixels)) pixels = LLONG_MAX;
    }
    rec->bound_hdu = current_hdu_number(rec->fptr);
    rec->hdu_width = naxis >= 2 ? hdu_axes[0] : 0;
    rec->hdu_pixels = pixels;
    return true;
}

// True when `count` pixels from the first pixel of row `row` (the row
// transfers' (1, row, 1, ...); row 1 starts at pixel 1) lie within the
// current HDU's data, or when the HDU tells no axes.
bool write_stays_in_hdu(FITS_FILE_INFO* rec, LONGLONG row, LONGLONG count) {
    if (rec->bound_hdu != current_hdu_number(rec->fptr) && !take_write_bound(rec)) return true;
    LONGLONG before = 0;  // pixels before the first one written
    if (row > 1 && __builtin_mul_overflow(row - 1, rec->hdu_width, &before)) return false;
    return count <= rec->hdu_pixels && before <= rec->hdu_pixels - count;
}

// Rewinds the row cursor of an image just opened, created or closed; its
// write bound is asked of the HDU again at the next write.
void rewind_image(FITS_FILE_INFO* rec) {
    rec->current_image_row = 0;
    rec->bound_hdu = 0;
}

// The refusal of a write that would run past the HDU's data.
[[gnu::cold, gnu::noinline]] int refuse_write_past_hdu(const FITS_FILE_INFO* rec, LONGLONG row, LONGLONG count) {
    return fail(BAD_PIX_NUM, "%lld pixels from row %lld run past the %lld pixels of the HDU", count, row,
                rec->hdu_pixels);
}

// Sets CFITSIO's scaling of the current HDU to `zero` with a scale of 1.
// CFITSIO's call crashes on an image of no axes, which has no pixel to
// scale: there it is skipped, and the transfer that follows fails with
// CFITSIO's status for an image without data.
void set_offset(fitsfile* fptr, double zero) {
    int naxis = 0;
    fits_get_img_dim(fptr, &naxis, &_status);
    if (_status == 0 && naxis == 0) return;
    fits_set_bscale(fptr, 1.0, zero, &_status);
}

// Switches the scaling off, so that writes store the caller's values as
// they are.
void reset_scaling(fitsfile* fptr) { set_offset(fptr, 0.0); }

// True, with NOT_IMAGE in the register, when the current HDU of `rec` is not
// an image: CFITSIO's pixel calls would read a table's cells as pixels, or
// write into it as into an image of unset axes.  A header that CFITSIO
// cannot parse (a new HDU whose cards are not written yet) gives CFITSIO's
// status instead, which the transfer would have met.  The question runs on
// a status of its own, so that an image leaves the register as it was.
// CFITSIO takes a compressed image for the image it holds.  An image gets
// its write bound here, which answers the question for the HDU from then on.
[[gnu::noinline]] bool refuses_unbound_non_image(FITS_FILE_INFO* rec) {
    int hdutype = IMAGE_HDU;
    int status = 0;
    fits_get_hdu_type(rec->fptr, &hdutype, &status);
    if (status == 0 && hdutype == IMAGE_HDU) {
        take_write_bound(rec);
        return false;
    }
    if (status == 0) {
        fail(NOT_IMAGE, "HDU %d is not an image", current_hdu_number(rec->fptr) - 1);
        return true;
    }
    _status = status;
    take_cfitsio_detail();
    return true;
}

// True, with the register set, when the current HDU of `rec` is not an
// image.  CFITSIO is asked once per HDU: the write bound is taken only on an
// image, so an HDU that has it is one.
inline bool refuses_non_image(FITS_FILE_INFO* rec) {
    return rec->bound_hdu != current_hdu_number(rec->fptr) && refuses_unbound_non_image(rec);
}

// The offset of unsigned 16-bit data stored as signed values.
constexpr double USHORT_OFFSET = 32768.0;

// True, with BAD_DIMEN in the register, for a geometry of more axes than a
// handle keeps, or of fewer than none.
bool refuses_axis_count(int naxis) {
    if (naxis >= 0 && naxis <= MAX_STORED_AXES) return false;
    fail(BAD_DIMEN, "%d axes; a handle keeps 0 to %d", naxis, MAX_STORED_AXES);
    return true;
}

// True, with the register set, when the caller's lengths of `naxis` axes (0
// to MAX_STORED_AXES) make no geometry: NULL_INPUT_PTR when there are none
// to read, BAD_NAXES (CFITSIO's code for a negative NAXISn) for a negative
// length.
bool refuses_axis_lengths(int naxis, const int* naxes) {
    if (naxis > 0 && naxes == nullptr) {
        fail(NULL_INPUT_PTR, "no axis lengths for %d axes", naxis);
        return true;
    }
    for (int j = 0; j < naxis; ++j) {
        if (naxes[j] < 0) {
            fail(BAD_NAXES, "axis %d has the negative length %d", j + 1, naxes[j]);
            return true;
        }
    }
    return false;
}

// Stores a new geometry of `naxis` axes (0 to MAX_STORED_AXES) in the natural
// layout, the datatype of `bitpix`, and rewinds the row cursor.
void store_geometry(FITS_FILE_INFO* rec, int bitpix, int naxis, const int* naxes) {
    rec->ndim = naxis;
    for (int j = 0; j < MAX_STORED_AXES; ++j) rec->naxes[j] = j < naxis ? naxes[j] : 0;
    rec->datatype = FITS_bitpix_2_datatype(bitpix);
    rewind_image(rec);
}

// Makes HDU `extension_number` (0 = primary) current for an image open and
// gives its number of axes in *naxis.  False, with NOT_IMAGE or BAD_DIMEN in
// the register and the HDU moved to current, when the handle cannot take the
// HDU as its image: an HDU other than the primary that is not an image, or
// one of more axes than a handle keeps.  A move that fails is judged only by
// the type it reports: unless that is refused, the result is true with the
// move's status in the register and *naxis 0, so that the later calls of the
// open do nothing and the image state is overwritten with zeros.
bool select_image_hdu(FITS_FILE_INFO* rec, int extension_number, int* naxis) {
    int hdutype = IMAGE_HDU;
    *naxis = 0;
    _status = 0;
    move_to_hdu(rec->fptr, extension_number, &hdutype);
    if (extension_number != 0 && hdutype != IMAGE_HDU) {
        fail(NOT_IMAGE, "HDU %d is not an image", extension_number);
        return false;
    }
    fits_get_img_dim(rec->fptr, naxis, &_status);
    if (*naxis > MAX_STORED_AXES) {
        fail(BAD_DIMEN, "HDU %d has %d axes; a handle keeps at most %d", extension_number, *naxis,
             MAX_STORED_AXES);
        return false;
    }
    return true;
}

// Takes the pixel datatype from the current HDU's BITPIX (unknown after a
// failed call) and rewinds the row cursor.
void store_image_type(FITS_FILE_INFO* rec) {
    int bitpix = 0;
    fits_get_img_type(rec->fptr, &bitpix, &_status);
    rec->datatype = FITS_bitpix_2_datatype(bitpix);
    rewind_image(rec);
}

// ---- Tables ----------------------------------------------------------------

// Frees the descriptor list of `rec`.
void free_columns(FITS_FILE_INFO* rec) {
    FITS_TABLE_COLUMN* col = rec->column_info;
    while (col != nullptr) {
        FITS_TABLE_COLUMN* next = col->next;
        std::free(col);
        col = next;
    }
    rec->column_info = nullptr;
}

constexpr int RAW_ROW_BYTES = 8;  // bytes the raw row transfers move

// The code a column of CFITSIO type `typecode` is exchanged in: 32-bit ints
// for TLONG, and TUINT, which the row transfers skip, for TULONG.
int exchange_type(int typecode) {
    if (typecode == TLONG) return TINT;
    if (typecode == TULONG) return TUINT;
    return typecode;
}

// True when the table of `rec`, if it has one, is not the current HDU:
// another HDU has been made current since the table was, and the row
// transfers would reach that HDU's data.
bool table_not_current(const FITS_FILE_INFO* rec) {
    return rec->table_hdu != current_hdu_number(rec->fptr) && rec->table_hdu != 0;
}

// The failure of a row transfer whose table is not the current HDU.
[[gnu::cold, gnu::noinline]] int not_the_table() {
    return fail(NOT_TABLE, "the handle's table is not the current HDU");
}

cell_kind kind_of_cell(int typecode) {
    switch (typecode) {
    case TSTRING:
        return TEXT_CELL;
    case TLOGICAL:
        return LOGICAL_CELL;
    case TBYTE:
    case TSHORT:
    case TINT:
    case TLONG:
    case TFLOAT:
    case TDOUBLE:
        return NUMBER_CELL;
    default:
        return NO_CELL;
    }
}

// Copies at most `width` characters of a terminated text, and a terminator,
// into a caller's cell of that width.
void copy_text(char* cell, const char* text, long width) {
    for (long i = 0; i < width && text[i] != '\0'; ++i) *cell++ = text[i];
    *cell = '\0';
}

// Makes the current HDU the table of `rec`: the previous table's descriptors
// are freed and the write bookkeeping starts afresh, while the row cursor
// goes on where it was.
void start_table(FITS_FILE_INFO* rec, int nrows, int ncols, int rows_found) {
    free_columns(rec);
    rec->table_hdu = current_hdu_number(rec->fptr);
    rec->numrows = nrows;
    rec->numcols = ncols;
    rec->max_row_written = 0;
    rec->rows_at_open = rows_found;
}

// A zero-filled descriptor of column `colnum` with no scaling, or null with
// MEMORY_ALLOCATION in the register.
FITS_TABLE_COLUMN* new_column(int colnum) {
    FITS_TABLE_COLUMN* col = static_cast<FITS_TABLE_COLUMN*>(std::calloc(1, sizeof *col));
    if (col == nullptr) {
        fail(MEMORY_ALLOCATION, "no memory for the descriptor of column %d", colnum);
        return nullptr;
    }
    col->colnum = colnum;
    col->tscale = 1.0;
    col->tzero = 0.0;
    return col;
}

// Appends `col`, whose typecode is final, at `*link`, the end of a
// descriptor list, and moves `*link` past it.
void link_column(FITS_TABLE_COLUMN*** link, FITS_TABLE_COLUMN* col) {
    col->cell = kind_of_cell(col->typecode);
    **link = col;
    *link = &col->next;
}

// Moves the row cursor of `rec` to the next row, given in *row.  The cursor
// is an int: at the largest one no next row can be named, and it stays.
bool advance_row_cursor(FITS_FILE_INFO* rec, int* row) {
    if (__builtin_add_overflow(rec->current_table_row, 1, row)) return false;
    rec->current_table_row = *row;
    return true;
}

// The failure of a row transfer whose cursor cannot advance.
[[gnu::cold, gnu::noinline]] int no_row_after_cursor() {
    return fail(BAD_ROW_NUM, "the row cursor stands at row %d, the last an int can name", INT_MAX);
}

// A null pointer where a cell was due ends a row transfer.  An earlier
// failed cell stays the failure reported.
int missing_cell(int colnum) {
    if (_status != 0) return result_from_status();
    return fail(NULL_INPUT_PTR, "no cell pointer for column %d", colnum);
}

// True when the current HDU's rows hold bytes.  CFITSIO's raw row transfers
// divide by the row length (NAXIS1 of a table, the data size of an image)
// and kill the process when it is 0, so they are refused then, with
// BAD_ROW_WIDTH; a NAXIS1 that does not read as a number counts as 0.
// False also with CFITSIO's status when the HDU cannot be read.
bool has_row_bytes(fitsfile* fptr) {
    int type = IMAGE_HDU;
    fits_get_hdu_type(fptr, &type, &_status);
    if (_status != 0) return false;
    LONGLONG length = 0;
    if (type == IMAGE_HDU) {
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(fptr, &head, &data, &end, &_status);
        if (_status != 0) return false;
        length = end - data;
    } else {
        int key_status = 0;
        fits_read_key(fptr, TLONGLONG, "NAXIS1", &length, nullptr, &key_status);
        if (key_status != 0) length = 0;
    }
    if (length > 0) return true;
    fail(BAD_ROW_WIDTH, "the rows of the current HDU hold no bytes");
    return false;
}

// ---- Copies ----------------------------------------------------------------

// The files of a copy from `from` into `to`, or false with BAD_FILEPTR or,
// for the destination, READONLY_FILE in the register.
bool copy_ends(FITS_ID from, FITS_ID to, fitsfile** src, fitsfile** dst) {
    FITS_FILE_INFO* from_rec = open_record(from);
    if (from_rec == nullptr) return false;
    FITS_FILE_INFO* to_rec = writable_record(to);
    if (to_rec == nullptr) return false;
    *src = from_rec->fptr;
    *dst = to_rec->fptr;
    return true;
}

// CFITSIO's mode of a byte move that reports a position past the end of
// the file instead of extending it.
constexpr int REPORT_END_OF_FILE = 0;

// Checks the data of the current HDU of `src` before CFITSIO copies it.
// Data of negative size (a negative GCOUNT) make CFITSIO abort when it fills
// the copy, and data running past the end of the file make its data copy
// go on through every missing block: the first fails with NEG_BYTES, the
// second, when `with_data`, with END_OF_FILE at once.
void check_copied_data(fitsfile* src, bool with_data) {
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(src, &head, &data, &end, &_status);
    if (_status != 0) return;
    if (end < data) {
        fail(NEG_BYTES, "the data of the HDU to copy have a negative size");
        return;
    }
    if (with_data && end > data) ffmbyt(src, end - 1, REPORT_END_OF_FILE, &_status);
}

}  // namespace

// ==== Status and messages =====================================================

int FITS_err(void) { return _status; }

const char* FITS_errmsg(int status) {
    fits_get_errstatus(status, _ERROR_MSG);
    return _ERROR_MSG;
}

const char* FITS_last_errmsg(void) { return FITS_errmsg(FITS_err()); }

const char* FITS_last_errdetail(void) {
    return (_status != 0 && detail_status == _status) ? error_detail : "";
}

void prerr(int n) { std::printf("FITS Error %d\n%s\n", n, FITS_errmsg(n)); }

// ==== Open and close ==========================================================

int FITS_open_file(FITS_ID* fits, const char* filename, int rwmode) {
    if (fits == nullptr || filename == nullptr)
        return fail(NULL_INPUT_PTR, "FITS_open_file needs a handle pointer and a file name");
    // No slot, no disk access: an existing file is neither opened nor deleted.
    int slot = free_slot();
    if (slot < 0) return fail(TOO_MANY_FILES, "all %d handles are in use", MAX_OPEN_FILES);

    open_plan plan = plan_open(filename, rwmode);
    if (plan == open_plan::refuse) return -1;

    fitsfile* file = nullptr;
    _status = 0;
    if (plan == open_plan::open)
        open_fits_file(&file, filename, rwmode);
    else
        create_fits_file(&file, filename);
    if (_status != 0) return result_from_status();

    ffinfo[slot].fptr = file;
    ffinfo[slot].open_mode = rwmode;
    *fits = slot;
    return result_from_status();
}

int FITS_close_file(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    FITS_close_table(fits);
    _status = 0;
    fits_close_file(rec->fptr, &_status);
    // CFITSIO releases the file object even when its close fails.
    rec->fptr = nullptr;
    rec->bound_hdu = 0;
    return result_from_status();
}

int FITS_close_table(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // NAXIS2 is rewritten only after row writes, and never below the rows the
    // table already had: the cursor also follows reads and moves.  Another
    // HDU made current since keeps its own NAXIS2.
    if (rec->max_row_written > 0 && rec->open_mode != READ_ONLY_MODE &&
        rec->table_hdu == current_hdu_number(rec->fptr)) {
        int rows = rec->max_row_written > rec->rows_at_open ? rec->max_row_written : rec->rows_at_open;
        FITS_update_int_keyword(fits, "NAXIS2", rows);
    }
    free_columns(rec);
    rec->current_table_row = 0;
    rec->numrows = 0;
    rec->numcols = 0;
    rec->max_row_written = 0;
    rec->rows_at_open = 0;
    rec->table_hdu = 0;
    return 1;
}

// ==== Card writing, updating and clearing =====================================

int FITS_write_keyword(FITS_ID fits, const char* keystring) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // CFITSIO keeps the END card of every header itself; a copied END is dropped.
    if (is_end_card(keystring)) return 1;
    if (refuses_write(rec)) return -1;
    _status = 0;
    fits_write_record(rec->fptr, keystring, &_status);
    return result_from_status();
}

int FITS_add_keyword(FITS_ID fits, const char* keystring) { return FITS_write_keyword(fits, keystring); }

int FITS_update_keyword(FITS_ID fits, const char* keystring) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // CFITSIO would write the END card in the middle of the header, hiding
    // every card after it; it is dropped as FITS_write_keyword drops it.
    if (is_end_card(keystring)) return 1;
    if (refuses_write(rec)) return -1;
    _status = 0;
    // The keyword field as it stands, blanks included: CFITSIO's lookup
    // ignores trailing blanks, and a shorter card is its own name.
    char name[NAME_FIELD + 1];
    std::strncpy(name, keystring, NAME_FIELD);
    name[NAME_FIELD] = '\0';
    fits_update_card(rec->fptr, name, keystring, &_status);
    return result_from_status();
}

int FITS_update_int_keyword(FITS_ID fits, const char* name, int value) {
    return update_typed_keyword(fits, TINT, name, &value);
}

int FITS_update_bool_keyword(FITS_ID fits, const char* name, int value) {
    return update_typed_keyword(fits, TLOGICAL, name, &value);
}

int FITS_update_float_keyword(FITS_ID fits, const char* name, float value) {
    return update_typed_keyword(fits, TFLOAT, name, &value);
}

int FITS_update_double_keyword(FITS_ID fits, const char* name, double value) {
    return update_typed_keyword(fits, TDOUBLE, name, &value);
}

int FITS_update_string_keyword(FITS_ID fits, const char* name, const char* value) {
    size_t quoted = quoted_length(value);
    // Whole on any card of a name no longer than the keyword field.
    if (quoted <= MAX_SHORT_NAME_STRING && strnlen(name, NAME_FIELD + 1) <= NAME_FIELD)
        return update_typed_keyword(fits, TSTRING, name, const_cast<char*>(value));
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    if (!goes_on_hierarch_card(name)) {
        // CFITSIO's plain update would cut a longer value at one card and
        // report success; the long-string convention keeps all of it.
        if (quoted <= MAX_CARD_STRING)
            fits_update_key(rec->fptr, TSTRING, name, const_cast<char*>(value), nullptr, &_status);
        else
            fits_update_key_longstr(rec->fptr, name, value, nullptr, &_status);
        return result_from_status();
    }
    // CFITSIO cuts a value too long for the HIERARCH card, and continues
    // such a card without the '&' that makes readers follow it: a value
    // that one card cannot hold is refused before the header changes.
    // CFITSIO warns about every HIERARCH card it makes; after a success the
    // warnings are dropped, so that no later failure's detail takes them.
    fits_write_errmark();
    if (!card_holds_string(name, value)) {
        if (_status != 0) return result_from_status();
        return fail(BAD_KEYCHAR, "keyword %s: the value of %zu characters does not fit on its card", name,
                    std::strlen(value));
    }
    fits_update_key(rec->fptr, TSTRING, name, const_cast<char*>(value), nullptr, &_status);
    if (_status == 0) fits_clear_errmark();
    return result_from_status();
}

int FITS_delete_keywords(FITS_ID fits, int* keyword_count) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    *keyword_count = 0;
    // The register is not cleared: after an earlier failure nothing is
    // deleted.  Deleting from the last record keeps CFITSIO from shifting the
    // rest of the header at every step; the final delete, on the empty
    // header, gives KEY_OUT_BOUNDS, the sign of success.
    fitsfile* fptr = rec->fptr;
    int nkeys = 0;
    fits_get_hdrspace(fptr, &nkeys, nullptr, &_status);
    int k = nkeys;  // the last record left
    while (k >= CARD_ONE && _status == 0) {
        fits_delete_record(fptr, k, &_status);
        if (_status != 0) break;
        --k;
    }
    *keyword_count = nkeys - k;
    fits_delete_record(fptr, CARD_ONE, &_status);
    if (_status == KEY_OUT_BOUNDS) return 1;
    result_from_status();
    return -1;
}

// ==== Keyword reading and header walk =========================================

int FITS_read_int_keyword(FITS_ID fits, const char* name, int* value) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    char text[FLEN_VALUE];
    _status = 0;
    fits_read_keyword(rec->fptr, name, text, nullptr, &_status);
    search_from_found_card(rec->fptr);
    if (_status == 0 && std::strlen(text) >= LONG_VALUE_TEXT)
        read_long_int_value(rec->fptr, name, text, value);
    else
        fits_read_key(rec->fptr, TINT, name, value, nullptr, &_status);
    return keyword_result(name);
}

int FITS_read_bool_keyword(FITS_ID fits, const char* name, int* value) {
    return read_typed_keyword(fits, TLOGICAL, name, value);
}

int FITS_read_float_keyword(FITS_ID fits, const char* name, float* value) {
    return read_typed_keyword(fits, TFLOAT, name, value);
}

int FITS_read_double_keyword(FITS_ID fits, const char* name, double* value) {
    return read_typed_keyword(fits, TDOUBLE, name, value);
}

int FITS_read_string_keyword(FITS_ID fits, const char* name, char* value, int maxchar) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    char text[FLEN_VALUE] = "";
    char* whole = nullptr;
    _status = 0;
    fits_read_key(rec->fptr, TSTRING, name, text, nullptr, &_status);
    // A value that ends in '&' may go on in CONTINUE cards, which only the
    // long-string read follows; the plain read stops at the first card.
    size_t len = std::strlen(text);
    if (_status == 0 && len > 0 && text[len - 1] == '&')
        fits_read_key_longstr(rec->fptr, name, &whole, nullptr, &_status);
    const char* source = _status != 0 ? "" : whole != nullptr ? whole : text;
    if (maxchar >= 1) {
        std::strncpy(value, source, static_cast<size_t>(maxchar) - 1);
        value[maxchar - 1] = '\0';
    }
    if (whole != nullptr) {
        int free_status = 0;
        fits_free_memory(whole, &free_status);
    }
    return keyword_result(name);
}

int FITS_read_keyword(FITS_ID fits, const char* name, char* keystring) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_read_card(rec->fptr, name, keystring, &_status);
    // CFITSIO leaves the last card it searched in the buffer.
    if (_status != 0) keystring[0] = '\0';
    return keyword_result(name);
}

int FITS_read_first_keyword(FITS_ID fits, char* keyword) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_read_record(rec->fptr, CARD_ONE, keyword, &_status);
    if (_status != 0) {
        keyword[0] = '\0';
        _is_end = 0;
        return result_from_status();
    }
    rec->current_keyword_number = CARD_ONE;
    return result_from_status();
}

int FITS_read_next_keyword(FITS_ID fits, char* keyword) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    // After "END" comes one empty string, on whichever handle asks next.
    if (_is_end == 1) {
        keyword[0] = '\0';
        _is_end = 0;
        return 1;
    }
    int nkeys = 0;
    fits_get_hdrspace(rec->fptr, &nkeys, nullptr, &_status);
    if (rec->current_keyword_number + 1 > nkeys) {
        std::strcpy(keyword, "END");
        _is_end = 1;
        if (_status != 0) take_cfitsio_detail();
        return 1;
    }
    // The end flag is 0 here.
    fits_read_record(rec->fptr, rec->current_keyword_number + 1, keyword, &_status);
    if (_status != 0) {
        // The empty string and the status in the register tell the caller;
        // the next call tries the same record again.
        keyword[0] = '\0';
        take_cfitsio_detail();
        return 1;
    }
    ++rec->current_keyword_number;
    if (keyword[0] == '\0') std::strcpy(keyword, "  ");
    return 1;
}

// ==== Image geometry and HDU selection ========================================

int FITS_bitpix_2_datatype(int bitpix) {
    switch (bitpix) {
        case BYTE_IMG:
        case 1:
            return TBYTE;
        case SHORT_IMG:
        case 2:
            return TSHORT;
        case LONG_IMG:
        case 3:
            return TINT;
        case FLOAT_IMG:
        case 4:
            return TFLOAT;
        case DOUBLE_IMG:
        case 5:
            return TDOUBLE;
        case USHORT_IMG:
            return TUSHORT;
        case ULONG_IMG:
            return TUINT;
        case LONGLONG_IMG:
            return TLONGLONG;
        default:
            return UNKNOWN_DATATYPE;
    }
}

int FITS_open_new_image(FITS_ID fits, int nrows, int sizerow) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (nrows < 0 || sizerow < 0)
        return fail(BAD_NAXES, "%d rows of %d bytes: a length is negative", nrows, sizerow);
    _status = 0;
    fits_create_hdu(rec->fptr, &_status);
    if (_status != 0) return result_from_status();
    // Row layout: the row count first, then the pixels of a row, at two
    // bytes a pixel.
    rec->ndim = 2;
    rec->naxes[0] = nrows;
    rec->naxes[1] = sizerow / 2;
    rec->datatype = TSHORT;
    rewind_image(rec);
    return 1;
}

int FITS_open_img_extension(FITS_ID fits, int bitpix, int naxis, int* naxes) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_axis_count(naxis) || refuses_axis_lengths(naxis, naxes)) return -1;
    _status = 0;
    fits_create_hdu(rec->fptr, &_status);
    if (_status != 0) return result_from_status();
    store_geometry(rec, bitpix, naxis, naxes);
    return 1;
}

int FITS_open_old_image(FITS_ID fits, int extension_number, int* nrows, int* colsize) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    int naxis = 0;
    if (!select_image_hdu(rec, extension_number, &naxis)) return -1;
    // Row layout: NAXIS2 rows of NAXIS1 pixels; an image of one axis is one
    // row, unless it has no pixel.  Further axes keep their own places, so
    // that a whole-image transfer counts this image's pixels and no length
    // of an earlier image.
    LONGLONG nax[MAX_STORED_AXES] = {0, 0, 0, 0};
    fits_get_img_sizell(rec->fptr, naxis, nax, &_status);
    LONGLONG row_bytes = 0;
    if (__builtin_mul_overflow(nax[0], 2, &row_bytes))
        return fail(BAD_NAXES, "HDU %d: NAXIS1 = %lld; its row size in bytes overflows 64 bits", extension_number,
                    nax[0]);
    const LONGLONG rows = naxis == 1 ? (nax[0] > 0 ? 1 : 0) : nax[1];
    if (rows > INT_MAX || row_bytes > INT_MAX)
        return fail(NUM_OVERFLOW, "HDU %d: %lld rows of %lld bytes; an int holds at most %d", extension_number,
                    rows, row_bytes, INT_MAX);
    rec->ndim = naxis;
    rec->naxes[0] = rows;
    rec->naxes[1] = nax[0];
    rec->naxes[2] = nax[2];
    rec->naxes[3] = nax[3];
    *nrows = static_cast<int>(rows);
    *colsize = static_cast<int>(row_bytes);
    store_image_type(rec);
    return result_from_status();
}

int FITS_open_old_img(FITS_ID fits, int extension_number) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    int naxis = 0;
    if (!select_image_hdu(rec, extension_number, &naxis)) return -1;
    rec->ndim = naxis;
    // Lengths beyond the image's axes are 0, not those of an earlier image,
    // which the plane transfers would otherwise count.
    for (LONGLONG& len : rec->naxes) len = 0;
    fits_get_img_sizell(rec->fptr, naxis, rec->naxes, &_status);
    store_image_type(rec);
    return result_from_status();
}

int FITS_get_img_naxis(FITS_ID fits, int* naxis) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    *naxis = rec->ndim;
    return 1;
}

int FITS_get_img_naxisn(FITS_ID fits, int n, int* naxisn) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    if (n < 1 || n > rec->ndim) return fail(BAD_DIMEN, "axis %d of an image of %d axes", n, rec->ndim);
    if (rec->naxes[n - 1] > INT_MAX)
        return fail(NUM_OVERFLOW, "axis %d is %lld long; an int holds at most %d", n, rec->naxes[n - 1], INT_MAX);
    *naxisn = static_cast<int>(rec->naxes[n - 1]);
    return 1;
}

int FITS_close_image(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    for (LONGLONG& len : rec->naxes) len = 0;
    rec->ndim = 0;
    rewind_image(rec);
    return 1;
}

// ==== Pixel transfer ==========================================================

// The whole-image transfers keep the previous status: after an earlier
// failure they transfer nothing, and ask nothing of the current HDU.  Every
// transfer asks whether the current HDU is an image after the checks of the
// handle's own geometry, where its first CFITSIO call stands: the question
// makes CFITSIO parse a header it has not parsed yet, as that call does.

int FITS_read_image(FITS_ID fits, void* image) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (rec->datatype == UNKNOWN_DATATYPE) return fail(BAD_DATATYPE, "the image's BITPIX has no datatype");
    LONGLONG count = 0;
    if (!pixel_count(rec, whole_image_axes(rec), &count)) return -1;
    if (_status == 0 && refuses_non_image(rec)) return -1;
    int anynul = 0;
    fits_read_img(rec->fptr, rec->datatype, 1, count, nullptr, image, &anynul, &_status);
    return result_from_status();
}

int FITS_write_image(FITS_ID fits, void* image) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (rec->datatype == UNKNOWN_DATATYPE) return fail(BAD_DATATYPE, "the image's BITPIX has no datatype");
    LONGLONG count = 0;
    if (!pixel_count(rec, whole_image_axes(rec), &count)) return -1;
    if (_status == 0 && refuses_non_image(rec)) return -1;
    if (!write_stays_in_hdu(rec, 1, count)) return refuse_write_past_hdu(rec, 1, count);
    reset_scaling(rec->fptr);
    fits_write_img(rec->fptr, rec->datatype, 1, count, image, &_status);
    return result_from_status();
}

int FITS_read_image_row(FITS_ID fits, void* row) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG len = row_length(rec);
    if (len == 0) return refuse_empty_row(rec);
    if (refuses_non_image(rec)) return -1;
    int r = ++rec->current_image_row;
    _status = 0;
    fits_read_pixll(rec->fptr, rec->datatype, first_pixel(r), len, nullptr, row, nullptr, &_status);
    return result_from_status();
}

int FITS_write_image_row(FITS_ID fits, void* row) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG len = row_length(rec);
    if (len == 0) return refuse_empty_row(rec);
    if (refuses_non_image(rec)) return -1;
    const LONGLONG next = rec->current_image_row + LONGLONG{1};
    if (!write_stays_in_hdu(rec, next, len)) return refuse_write_past_hdu(rec, next, len);
    int r = ++rec->current_image_row;
    // The reset runs with the previous status, and whatever it reports is
    // dropped: after an earlier failure the row is written with the scaling
    // in force.
    reset_scaling(rec->fptr);
    if (_status != 0) {
        fits_clear_errmsg();
        _status = 0;
    }
    fits_write_pixll(rec->fptr, rec->datatype, first_pixel(r), len, row, &_status);
    return result_from_status();
}

int FITS_read_img_extension(FITS_ID fits, void* data) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (!pixel_count(rec, 2, &count)) return -1;
    if (refuses_non_image(rec)) return -1;
    _status = 0;
    fits_read_pixll(rec->fptr, rec->datatype, first_pixel(1), count, nullptr, data, nullptr, &_status);
    return result_from_status();
}

int FITS_read_USHORT_img_extension(FITS_ID fits, void* data) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (!pixel_count(rec, 2, &count)) return -1;
    if (_status == 0 && refuses_non_image(rec)) return -1;
    // Keeps the previous status; the offset stays in force for the HDU.
    set_offset(rec->fptr, USHORT_OFFSET);
    if (_status != 0) return result_from_status();
    fits_read_pixll(rec->fptr, TUSHORT, first_pixel(1), count, nullptr, data, nullptr, &_status);
    return result_from_status();
}

int FITS_write_img_extension(FITS_ID fits, const void* data, int /*datatype*/, int /*bitpix*/, int naxis,
                             int* /*naxes*/) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_axis_count(naxis)) return -1;
    LONGLONG count = 0;
    if (!pixel_count(rec, naxis, &count)) return -1;
    if (refuses_non_image(rec)) return -1;
    if (!write_stays_in_hdu(rec, 1, count)) return refuse_write_past_hdu(rec, 1, count);
    _status = 0;
    reset_scaling(rec->fptr);
    if (_status != 0) return result_from_status();
    fits_write_pixll(rec->fptr, rec->datatype, first_pixel(1), count, const_cast<void*>(data), &_status);
    return result_from_status();
}

int FITS_write_primary_array(FITS_ID fits, const void* data, int datatype, int bitpix, int naxis, int* naxes) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_axis_count(naxis) || refuses_axis_lengths(naxis, naxes)) return -1;
    store_geometry(rec, bitpix, naxis, naxes);
    return FITS_write_img_extension(fits, data, datatype, bitpix, naxis, naxes);
}

// ==== Table lifecycle =========================================================

int FITS_open_new_table(FITS_ID fits, int nrows, int ncolumns, char (*tform)[25]) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_create_hdu(rec->fptr, &_status);
    if (_status != 0) return result_from_status();
    start_table(rec, nrows, ncolumns, 0);
    FITS_TABLE_COLUMN** link = &rec->column_info;
    for (int j = 1; j <= ncolumns; ++j) {
        FITS_TABLE_COLUMN* col = new_column(j);
        if (col == nullptr) break;
        // After a rejected code CFITSIO parses no more: this column and the
        // later ones keep typecode 0, which the row transfers skip.
        LONGLONG repeat = 0;
        long width = 0;
        fits_binary_tformll(tform[j - 1], &col->typecode, &repeat, &width, &_status);
        col->typecode = exchange_type(col->typecode);
        col->width = width;
        link_column(&link, col);
    }
    // The HDU exists, so the result is 1; a rejected code leaves its status.
    if (_status != 0) take_cfitsio_detail();
    return 1;
}

int FITS_init_table(FITS_ID fits, int nrows, int ncolumns, char (*ttype)[25], char (*tform)[25],
                    char (*tunit)[25], const char* extname) {
    (void)ttype;
    (void)tunit;
    (void)extname;
    return FITS_open_new_table(fits, nrows, ncolumns, tform);
}

int FITS_open_old_table(FITS_ID fits, int table_number, int* nrows, int* ncolumns) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    int hdutype = IMAGE_HDU;
    _status = 0;
    move_to_hdu(rec->fptr, table_number, &hdutype);
    // A failed move reports no type, and so counts as an image.
    if (hdutype == IMAGE_HDU)
        return fail(NOT_TABLE, _status != 0 ? "HDU %d cannot be reached" : "HDU %d is an image", table_number);
    rec->hdutype = hdutype;
    LONGLONG rows = 0;
    int ncols = 0;
    fits_get_num_rowsll(rec->fptr, &rows, &_status);
    fits_get_num_cols(rec->fptr, &ncols, &_status);
    *nrows = static_cast<int>(rows);
    *ncolumns = ncols;
    start_table(rec, *nrows, ncols, *nrows);
    FITS_TABLE_COLUMN** link = &rec->column_info;
    for (int j = 1; j <= ncols; ++j) {
        FITS_TABLE_COLUMN* col = new_column(j);
        if (col == nullptr) break;
        LONGLONG repeat = 0, width = 0;  // CFITSIO stores them whether asked or not
        fits_get_coltypell(rec->fptr, j, &col->typecode, &repeat, &width, &_status);
        col->typecode = exchange_type(col->typecode);
        col->width = static_cast<long>(width);
        if (hdutype == BINARY_TBL) {
            fits_get_bcolparmsll(rec->fptr, j, nullptr, nullptr, nullptr, nullptr, &col->tscale, &col->tzero,
                                 nullptr, nullptr, &_status);
            // A scaled column is exchanged as doubles holding the scaled
            // values; a NaN scale or offset counts as scaled.
            if (col->tscale != 1.0 || col->tzero != 0.0) col->typecode = TDOUBLE;
        }
        link_column(&link, col);
    }
    return result_from_status();
}

int FITS_clear_tscale(FITS_ID fits, int column) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    // CFITSIO stores the scaling of any column number it is given, outside
    // its column array too; only the table's own columns are passed on.
    int ncols = 0;
    fits_get_num_cols(rec->fptr, &ncols, &_status);
    if (_status == 0 && (column < 1 || column > ncols)) {
        fail(BAD_COL_NUM, "column %d is not among the %d columns of the table", column, ncols);
        return 1;
    }
    fits_set_tscale(rec->fptr, column, 1.0, 0.0, &_status);
    if (_status != 0) take_cfitsio_detail();
    return 1;
}

int FITS_table_move_to_row(FITS_ID fits, int rownum) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // The register is not cleared: after an earlier failure the cursor moves
    // and the result is still -1.
    if (rownum > rec->numrows)
        return fail(BAD_ROW_NUM, "row %d is beyond the %d rows of the table", rownum, rec->numrows);
    rec->current_table_row = rownum;
    return result_from_status();
}

// ==== Row transfer ============================================================

int FITS_write_table(FITS_ID fits, ...) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (table_not_current(rec)) return not_the_table();
    int row = 0;
    if (!advance_row_cursor(rec, &row)) return no_row_after_cursor();
    fitsfile* fptr = rec->fptr;
    const FITS_TABLE_COLUMN* col = rec->column_info;
    rec->max_row_written = std::max(row, rec->max_row_written);
    _status = 0;
    va_list cells;
    va_start(cells, fits);
    // The list holds one descriptor per column, in column order; a text or
    // logical descriptor's typecode is TSTRING or TLOGICAL.  A number goes
    // to CFITSIO from the caller's cell, a text as an array of one string, a
    // logical as one byte.
    char* text;
    char flag;
    void* cell;
    for (; col != nullptr; col = col->next) {
        const cell_kind kind = col->cell;
        if (kind == NUMBER_CELL) {
            cell = va_arg(cells, void*);
            if (cell == nullptr) break;
        } else if (kind == TEXT_CELL) {
            text = va_arg(cells, char*);
            if (text == nullptr) break;
            cell = &text;
        } else if (kind == LOGICAL_CELL) {
            const char* value = va_arg(cells, const char*);
            if (value == nullptr) break;
            flag = value[0] == 'F' ? 0 : 1;
            cell = &flag;
        } else {
            continue;
        }
        fits_write_col(fptr, col->typecode, col->colnum, row, 1, 1, cell, &_status);
    }
    va_end(cells);
    if (col != nullptr) return missing_cell(col->colnum);
    return result_from_status();
}

int FITS_read_table(FITS_ID fits, ...) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (table_not_current(rec)) return not_the_table();
    _status = 0;
    int row = 0;
    if (!advance_row_cursor(rec, &row)) return no_row_after_cursor();
    fitsfile* fptr = rec->fptr;
    // Text cells are read straight into the caller's cells, which CFITSIO
    // fills with the text and its terminator only.  A text cell that fails,
    // and every text cell after it, receives the last text the row delivered,
    // or the empty string.
    const char* last_text = "";
    int anynul = 0;
    va_list cells;
    va_start(cells, fits);
    const FITS_TABLE_COLUMN* col = rec->column_info;
    for (; col != nullptr; col = col->next) {
        const cell_kind kind = col->cell;
        if (kind == NUMBER_CELL) {
            void* cell = va_arg(cells, void*);
            if (cell == nullptr) break;
            fits_read_col(fptr, col->typecode, col->colnum, row, 1, 1, nullptr, cell, &anynul, &_status);
        } else if (kind != NO_CELL) {
            char* text = va_arg(cells, char*);
            if (text == nullptr) break;
            fits_read_col(fptr, TSTRING, col->colnum, row, 1, 1, nullptr, &text, &anynul, &_status);
            if (_status == 0)
                last_text = text;
            else
                copy_text(text, last_text, col->width);
        }
    }
    va_end(cells);
    if (col != nullptr) return missing_cell(col->colnum);
    return result_from_status();
}

int FITS_read_row(FITS_ID fits, void* row) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    if (rec->current_table_row >= rec->numrows)
        return fail(BAD_ROW_NUM, "no row left to read after row %d of %d", rec->current_table_row,
                    rec->numrows);
    if (!has_row_bytes(rec->fptr)) return result_from_status();
    ++rec->current_table_row;
    fits_read_tblbytes(rec->fptr, rec->current_table_row, 1, RAW_ROW_BYTES, static_cast<unsigned char*>(row),
                       &_status);
    return result_from_status();
}

int FITS_write_row(FITS_ID fits, void* row) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    if (!has_row_bytes(rec->fptr)) return result_from_status();
    fits_write_tblbytes(rec->fptr, 1, 1, RAW_ROW_BYTES, static_cast<unsigned char*>(row), &_status);
    return result_from_status();
}

// ==== HDU copying =============================================================

int FITS_copy_hdu(FITS_ID from, const char* extname, int extver, FITS_ID to) {
    fitsfile *src, *dst;
    if (!copy_ends(from, to, &src, &dst)) return -1;
    _status = 0;
    fits_movnam_hdu(src, ANY_HDU, const_cast<char*>(extname), extver, &_status);
    check_copied_data(src, false);
    fits_copy_header(src, dst, &_status);
    return result_from_status();
}

int FITS_copy_header(FITS_ID from, int number, FITS_ID to) {
    fitsfile *src, *dst;
    if (!copy_ends(from, to, &src, &dst)) return -1;
    _status = 0;
    move_to_hdu(src, number, nullptr);
    check_copied_data(src, false);
    fits_copy_header(src, dst, &_status);
    return result_from_status();
}

int FITS_copy_hduno(FITS_ID from, int number, FITS_ID to) {
    fitsfile *src, *dst;
    if (!copy_ends(from, to, &src, &dst)) return -1;
    _status = 0;
    move_to_hdu(src, number, nullptr);
    check_copied_data(src, true);
    fits_copy_hdu(src, dst, 0, &_status);
    return result_from_status();
}
