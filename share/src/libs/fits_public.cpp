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

typedef struct FITS_TABLE_COLUMN_STRUCT {
    int colnum;    // 1-based column number
    int typecode;  // datatype code the row transfers exchange the column in
    double tscale;
    double tzero;
    struct FITS_TABLE_COLUMN_STRUCT* next;
} FITS_TABLE_COLUMN;

typedef struct FITS_FILE_STRUCT {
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
    char* cell_text;      // read scratch for string and logical cells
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
// Failures keep CFITSIO's detail; success costs one comparison.
int result_from_status() {
    if (_status == 0) return 1;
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

// The record of `ff`, or null with BAD_FILEPTR in the register when `ff`
// names no open file.  Operations on a handle start here.
FITS_FILE_INFO* open_record(FITS_ID ff) {
    if (ff < 0 || ff >= MAX_OPEN_FILES || ffinfo[ff].fptr == nullptr) {
        fail(BAD_FILEPTR, "handle %d names no open file", static_cast<int>(ff));
        return nullptr;
    }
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

// The lowest free slot, or -1.
int free_slot() {
    for (int i = 0; i < MAX_OPEN_FILES; ++i)
        if (ffinfo[i].fptr == nullptr) return i;
    return -1;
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

// Opens the existing `filename` in `rwmode`, as the path it is.
void open_fits_file(fitsfile** file, const char* filename, int rwmode) {
    if (names_plain_path(filename))
        fits_open_file(file, filename, rwmode, &_status);
    else
        fits_open_diskfile(file, filename, rwmode, &_status);
}

// ---- Header cards ----------------------------------------------------------

// True for a card the END filter drops: "END" itself, or "END " and more.
bool is_end_card(const char* card) {
    size_t len = std::strlen(card);
    if (len <= 4) return std::strcmp(card, "END") == 0;
    return std::strncmp(card, "END ", 4) == 0;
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

// ---- Keyword reads ---------------------------------------------------------

// Value texts this long that do not convert make CFITSIO's integer read
// overflow a message buffer and abort the process; they go through a
// floating-point read, which handles them safely.
constexpr size_t LONG_VALUE_TEXT = 29;

// Typed reads differ only in the datatype code CFITSIO converts to.
int read_typed_keyword(FITS_ID ff, int datatype, const char* name, void* value) {
    FITS_FILE_INFO* rec = open_record(ff);
    if (rec == nullptr) return -1;
    char comment[FLEN_CARD];  // CFITSIO fills it; callers never see it
    _status = 0;
    fits_read_key(rec->fptr, datatype, name, value, comment, &_status);
    return result_from_status();
}

// The integer read of a long value text, giving what CFITSIO's own integer
// read gives for a short text of the same kind: the value truncated toward
// zero, NUM_OVERFLOW outside the int range, BAD_INTKEY for a complex value
// and CFITSIO's conversion status for a text that is no number.
void read_long_int_value(fitsfile* fptr, const char* name, int* value) {
    double d = 0.0;
    fits_read_key(fptr, TDOUBLE, name, &d, nullptr, &_status);
    if (_status == BAD_DOUBLEKEY) {
        fits_clear_errmsg();
        _status = BAD_INTKEY;
    } else if (_status == 0) {
        d = d < 0 ? std::ceil(d) : std::floor(d);
        if (d > INT_MAX || d < INT_MIN)
            _status = NUM_OVERFLOW;
        else
            *value = static_cast<int>(d);
    }
}

// ---- Images ----------------------------------------------------------------

// ---- Tables ----------------------------------------------------------------

// Frees the descriptor list of `rec` and the read scratch that goes with it.
void free_columns(FITS_FILE_INFO* rec) {
    FITS_TABLE_COLUMN* col = rec->column_info;
    while (col != nullptr) {
        FITS_TABLE_COLUMN* next = col->next;
        std::free(col);
        col = next;
    }
    rec->column_info = nullptr;
    std::free(rec->cell_text);
    rec->cell_text = nullptr;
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
    return 1;
}

int FITS_close_file(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    FITS_close_table(fits);
    _status = 0;
    fits_close_file(rec->fptr, &_status);
    // CFITSIO releases the file object even when its close fails.
    rec->fptr = nullptr;
    return result_from_status();
}

int FITS_close_table(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // NAXIS2 is rewritten only after row writes, and never below the rows the
    // table already had: the cursor also follows reads and moves.
    if (rec->max_row_written > 0 && rec->open_mode != READ_ONLY_MODE) {
        int rows = rec->max_row_written > rec->rows_at_open ? rec->max_row_written : rec->rows_at_open;
        FITS_update_int_keyword(fits, "NAXIS2", rows);
    }
    free_columns(rec);
    rec->current_table_row = 0;
    rec->numrows = 0;
    rec->numcols = 0;
    rec->max_row_written = 0;
    rec->rows_at_open = 0;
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
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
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
    if (quoted_length(value) <= MAX_CARD_STRING)
        return update_typed_keyword(fits, TSTRING, name, const_cast<char*>(value));
    // CFITSIO's plain update would cut the value at one card and report
    // success; the long-string convention keeps all of it.
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_update_key_longstr(rec->fptr, name, value, nullptr, &_status);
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
    int nkeys = 0;
    fits_get_hdrspace(rec->fptr, &nkeys, nullptr, &_status);
    for (int k = nkeys; k >= CARD_ONE && _status == 0; --k) {
        fits_delete_record(rec->fptr, k, &_status);
        if (_status == 0) ++*keyword_count;
    }
    fits_delete_record(rec->fptr, CARD_ONE, &_status);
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
    if (_status == 0 && std::strlen(text) >= LONG_VALUE_TEXT)
        read_long_int_value(rec->fptr, name, value);
    else
        fits_read_key(rec->fptr, TINT, name, value, nullptr, &_status);
    return result_from_status();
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
    _status = 0;
    // The long-string read follows CONTINUE cards, where the plain string
    // read would stop at the first card.
    char* text = nullptr;
    fits_read_key_longstr(rec->fptr, name, &text, nullptr, &_status);
    if (maxchar >= 1) {
        std::strncpy(value, text != nullptr ? text : "", static_cast<size_t>(maxchar) - 1);
        value[maxchar - 1] = '\0';
    }
    if (text != nullptr) {
        int free_status = 0;
        fits_free_memory(text, &free_status);
    }
    return result_from_status();
}

int FITS_read_keyword(FITS_ID fits, const char* name, char* keystring) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    keystring[0] = '\0';
    fits_read_card(rec->fptr, name, keystring, &_status);
    return result_from_status();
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
    return 1;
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
        return 1;
    }
    _is_end = 0;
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

// ==== Pixel transfer ==========================================================

// ==== Table lifecycle =========================================================

// ==== Row transfer ============================================================

// ==== HDU copying =============================================================

int FITS_copy_hdu(FITS_ID from, const char* extname, int extver, FITS_ID to) {
    fitsfile *src, *dst;
    if (!copy_ends(from, to, &src, &dst)) return -1;
    _status = 0;
    fits_movnam_hdu(src, ANY_HDU, const_cast<char*>(extname), extver, &_status);
    fits_copy_header(src, dst, &_status);
    return result_from_status();
}

int FITS_copy_header(FITS_ID from, int number, FITS_ID to) {
    fitsfile *src, *dst;
    if (!copy_ends(from, to, &src, &dst)) return -1;
    _status = 0;
    fits_movabs_hdu(src, number + 1, nullptr, &_status);
    fits_copy_header(src, dst, &_status);
    return result_from_status();
}

int FITS_copy_hduno(FITS_ID from, int number, FITS_ID to) {
    fitsfile *src, *dst;
    if (!copy_ends(from, to, &src, &dst)) return -1;
    _status = 0;
    fits_movabs_hdu(src, number + 1, nullptr, &_status);
    fits_copy_hdu(src, dst, 0, &_status);
    return result_from_status();
}
