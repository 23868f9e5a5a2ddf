// fits_public.cpp: the plain operations of the FITS handle interface, with the
// handle table, the status register and the helpers they share.
//
// Every CFITSIO call receives the address of the status register.  A CFITSIO
// call handed a positive status does nothing and returns, so the calls of an
// operation follow one another without tests between them, and the result is
// judged once, from the register, at the end.

#include "fits_public.h"

#include <fitsio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Records and static state ----------------------------------------------

constexpr int MAX_OPEN_FILES = 100;
constexpr int MAX_STORED_AXES = 4;     // axis lengths a handle keeps
constexpr int UNKNOWN_DATATYPE = 999;  // datatype of an unrecognised BITPIX
constexpr int CARD_ONE = 1;            // the first record of a header
constexpr int READ_ONLY_MODE = 0;      // open mode of a read-only handle

// The most axes an HDU can have: CFITSIO refuses a larger NAXIS.
constexpr int MAX_FITS_AXES = 999;

// The most columns a table has: CFITSIO refuses a larger TFIELDS.
constexpr int MAX_FITS_COLUMNS = 999;

constexpr LONGLONG FITS_BLOCK = 2880;  // bytes of a FITS block

// How a row transfer moves a cell of a column: as a number of the column's
// typecode, as text, as a logical, or not at all (no argument is taken).
enum cell_kind : unsigned char { NUMBER_CELL, TEXT_CELL, LOGICAL_CELL, NO_CELL };

// What a handle's row block holds: nothing, rows written by the caller that
// wait to go to CFITSIO, or rows read from CFITSIO that the next reads decode.
enum block_use : unsigned char { NO_BLOCK, WAITING_ROWS, READ_ROWS };

// How the rows of a handle's table move: not yet worked out, one CFITSIO
// call per cell, read through the block for the columns marked in_block, or
// also written through it.
enum row_layout : unsigned char { LAYOUT_UNKNOWN, LAYOUT_PER_CELL, LAYOUT_READS, LAYOUT_PACKS };

typedef struct FITS_TABLE_COLUMN_STRUCT {
    int colnum;    // 1-based column number
    int typecode;  // datatype code the row transfers exchange the column in
    double tscale;
    double tzero;
    struct FITS_TABLE_COLUMN_STRUCT* next;
    cell_kind cell;    // the typecode's kind, worked out once per table
    bool empty;        // a repeat of 0 (0J, 0A): the cell holds nothing
    bool text_nulls;   // an ASCII-table column: a field equal to TNULLn is null
    long width;        // characters a text cell of the column holds
    LONGLONG repeat;   // elements of a cell (the row transfers exchange the first)
    bool in_block;     // the cell is what its bytes in the row hold, unconverted
    int cell_bytes;    // bytes of the first element in the row
    LONGLONG offset;   // where the cell starts in the row
} FITS_TABLE_COLUMN;

// The file a handle has open, told by its device and inode as found under
// its name when it was opened: a file renamed or deleted since, and another
// made under its name, are still told apart.
struct file_identity {
    dev_t dev;
    ino_t ino;
    bool known;  // false when the name could not be looked at
};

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
    bool columns_described;      // CFITSIO has read the table's columns from its header
    FITS_TABLE_COLUMN* column_info;
    int max_row_written;  // highest row FITS_write_table was called for; 0: none
    int rows_at_open;     // row count an existing table had when opened
    int table_hdu;        // CFITSIO's number (from 1) of the table's HDU; 0: none
    int image_hdu;        // CFITSIO's number of the HDU whose header it has read for the image transfers; 0: none
    LONGLONG hdu_width;   // the write bound: the current HDU's row length (NAXIS1, the whole HDU on one axis)
    LONGLONG hdu_pixels;  // and its pixel count
    int write_failure;    // status of the first failed write to the file, which the close reports; 0: none
    int* checksum_hdus;   // CFITSIO's numbers of the HDUs whose checksum the library wrote, ascending
    int checksum_count;   // entries of checksum_hdus in use
    int checksum_room;    // entries allocated
    unsigned char* pixel_buffer;  // pixels swapped for the writes of pixels as stored; null until the first
    int file_group;          // equal for the handles that share one CFITSIO file object
    file_identity identity;  // the file the handle has open
    bool per_cell;           // FITS_PUBLIC_PER_CELL=1 at the open: rows move one cell a call
    row_layout layout;       // how the table's rows move; known while the handle takes part in blocks
    block_use block_held;    // what the row block holds
    bool reads_in_blocks;    // the table's data lay on disk when the layout was worked out
    int block_rows;          // rows in the block
    int block_room;          // rows the block can hold
    int block_fills;         // read blocks filled since the layout was worked out
    LONGLONG block_first;    // the first row in the block
    LONGLONG row_bytes;      // NAXIS1 of the table, when the layout is known
    unsigned char* block;    // the row block; null until first used
} FITS_FILE_INFO;

// The handle table is the process's; the register, its detail, the message
// buffer, the walk flag and every scratch array an operation writes belong
// to the calling thread, so that threads working on their own files never
// share them.
FITS_FILE_INFO ffinfo[MAX_OPEN_FILES];  // one record per handle; fptr null = free
thread_local int _status = 0;           // CFITSIO status of the last operation
thread_local FITS_FILE_INFO* acting_record = nullptr;  // record of the handle the operation under way resolved
thread_local int _is_end = 0;                          // the header walk has delivered "END"
thread_local char _ERROR_MSG[FLEN_STATUS];             // text of the last status looked up

// The detail of the status in the register: what CFITSIO's message stack or
// the library itself said when an operation failed with that status.
constexpr int DETAIL_SIZE = 4096;
thread_local char error_detail[DETAIL_SIZE];
thread_local int detail_status = 0;             // the status error_detail belongs to
thread_local bool detail_written = false;       // error_detail was written by the operation under way
thread_local size_t cause_offset = 0;           // where the earlier call's words start in error_detail
thread_local char earlier_detail[DETAIL_SIZE];  // those words while a refusal is composed

// The axis lengths of the current HDU, for the write bound.
thread_local LONGLONG hdu_axes[MAX_FITS_AXES];

// The lock of the handle table.  Taking and freeing a slot, CFITSIO's opens
// and closes, and every scan over the records of other handles hold it.  A
// slot an open under way has taken is marked in slot_reserved, so that no
// other open takes it before CFITSIO has opened the file.
pthread_mutex_t handles_mutex = PTHREAD_MUTEX_INITIALIZER;
bool slot_reserved[MAX_OPEN_FILES];  // read and written under the lock only

// Take and release the lock of the handle table, for a scan over the
// records of other handles (such as a flush of rows waiting on other
// handles of the same file).  Under the lock a scan may read the fptr of
// any record, which only opens and closes write, and they hold the lock;
// every other field of a record is its thread's, so a scan reads them only
// on records of its own file, which under the rule "one file, one thread"
// belong to the calling thread.  The lock is not recursive: nothing called
// while it is held takes it again.  Lock and unlock cannot fail on a mutex
// of this kind that the caller holds or does not hold as the pair requires.
void lock_handles() { pthread_mutex_lock(&handles_mutex); }
void unlock_handles() { pthread_mutex_unlock(&handles_mutex); }

// Row blocks: the handles of all threads that take part in them (their
// table's layout is known); the last file group given to a file, under the
// lock; and the calling thread's failed write of waiting rows that its
// operation under way reports, with its words.  The failure is cleared
// before an operation settles blocks, and by every result it gives:
// result_from_status, succeeded, one_keeping_block_failure, fail and
// cfitsio_refusal.
std::atomic<int> blocks_in_use{0};
int last_file_group = 0;
thread_local int block_failure = 0;
thread_local char block_failure_detail[DETAIL_SIZE];

// ---- Failures and results --------------------------------------------------

// Marks the start of an operation: the detail written until now belongs to
// an earlier call.
void start_operation() { detail_written = false; }

// Remembers a write CFITSIO could not store (WRITE_ERROR, which its file
// driver gives for every failed write or flush) in the record of the handle
// the operation acts on, for the close to report: the data are lost, while
// CFITSIO's own close of the file may then succeed.  Reads and HDU moves
// write too when they flush buffers, so every failure CFITSIO explains is
// looked at; a status carried over from an earlier operation comes with no
// message, and is not charged to the handle of the operation that kept it.
void note_write_failure() {
    if (_status == WRITE_ERROR && acting_record != nullptr && acting_record->write_failure == 0)
        acting_record->write_failure = _status;
}

// Moves CFITSIO's message stack into the detail of the current status.  An
// empty stack keeps words this operation has written for the same status (a
// refusal of its own, after which CFITSIO calls did nothing); otherwise the
// detail becomes empty, since words of an earlier call explain another
// failure.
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
    if (used > 0) note_write_failure();
    if (used > 0 || !detail_written || detail_status != _status) {
        error_detail[used] = '\0';
        detail_status = _status;
        cause_offset = 0;
    }
    detail_written = true;
}

// The failure result of an operation after a failed write of waiting rows:
// the write's status, and words naming the rows lost.
int reported_block_failure() {
    fits_clear_errmsg();
    _status = block_failure;
    block_failure = 0;
    std::memcpy(error_detail, block_failure_detail, sizeof error_detail);
    detail_status = _status;
    detail_written = true;
    cause_offset = 0;
    return -1;
}

// The result of an operation whose last CFITSIO call left the register.
// Failures keep CFITSIO's detail.  A failed write of waiting rows that the
// operation made first is its failure.
int result_from_status() {
    if (block_failure != 0) return reported_block_failure();
    if (_status == 0) return 1;
    take_cfitsio_detail();
    return -1;
}

// The result of an operation that succeeded, unless waiting rows it wrote
// failed.
int succeeded() { return block_failure != 0 ? reported_block_failure() : 1; }

// For the operations that always return 1: the register takes the status of
// a failed write of waiting rows.
int one_keeping_block_failure() {
    if (block_failure != 0) reported_block_failure();
    return 1;
}

// Puts `status`, the failure a check met in a CFITSIO call run on a status
// of its own, in the register with CFITSIO's words; true, for the check to
// give as its refusal.
bool cfitsio_refusal(int status) {
    block_failure = 0;
    _status = status;
    take_cfitsio_detail();
    return true;
}

// Sets a status of the library's own with the words that explain it, and
// gives the failure result.
int fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(int status, const char* fmt, ...) {
    fits_clear_errmsg();
    block_failure = 0;
    _status = status;
    detail_status = status;
    detail_written = true;
    cause_offset = 0;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(error_detail, sizeof error_detail, fmt, args);
    va_end(args);
    return -1;
}

// True when the register holds the status of an earlier call, which an
// operation that keeps the previous status stops at; the register stays and
// the detail says so.  `what` names the operation and what it did not do; the
// earlier call's words follow on the next lines, those of the failure itself
// when the earlier call was such a refusal too.
bool refuses_after_earlier_failure(const char* what) {
    if (_status == 0) return false;
    const char* cause = detail_status == _status ? error_detail + cause_offset : "";
    std::snprintf(earlier_detail, sizeof earlier_detail, "%s", cause);
    char text[FLEN_STATUS];
    fits_get_errstatus(_status, text);
    int n = std::snprintf(error_detail, sizeof error_detail,
                          "%s: the status register already held %d (%s) from an earlier call, and this call keeps "
                          "it; most other calls clear it when they succeed",
                          what, _status, text);
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof error_detail - 1);
    if (earlier_detail[0] != '\0') {
        // A detail too long for the buffer is cut at its end.
        int lead = std::snprintf(error_detail + used, sizeof error_detail - used, "\nearlier: %s", earlier_detail);
        used = std::min(used + (lead < 0 ? 0 : std::strlen("\nearlier: ")), sizeof error_detail - 1);
    }
    cause_offset = used;
    detail_status = _status;
    detail_written = true;
    return true;
}

// ---- Handles ---------------------------------------------------------------

// Settles the row blocks of the handles on the file of `rec` (defined with
// the row transfers), and gives up the block of `rec` at a release.
void settle_blocks(FITS_FILE_INFO* rec, block_use kept);
void release_block(FITS_FILE_INFO* rec);

// The record of `ff`, or null with BAD_FILEPTR in the register when `ff`
// names no open file; the record is the one a failed write of the operation
// is charged to (a copy's destination, which it resolves last).  The row
// blocks of the handles on its file are settled first (waiting rows
// written, read rows dropped), except a block of use `kept` of this handle,
// which the row transfer under way continues.  While this handle holds such
// a block, the other handles of the file hold none: the first call of the
// run settled them, and any call on the file since would have settled this
// block.
FITS_FILE_INFO* resolve_record(FITS_ID ff, block_use kept) {
    start_operation();
    if (ff < 0 || ff >= MAX_OPEN_FILES || ffinfo[ff].fptr == nullptr) {
        fail(BAD_FILEPTR, "handle %d names no open file", static_cast<int>(ff));
        return nullptr;
    }
    acting_record = &ffinfo[ff];
    if (blocks_in_use != 0 && (kept == NO_BLOCK || acting_record->block_held != kept)) {
        block_failure = 0;
        settle_blocks(acting_record, kept);
    }
    return acting_record;
}

// The record of `ff`, or null with BAD_FILEPTR.  Operations on a handle
// start here.
FITS_FILE_INFO* open_record(FITS_ID ff) { return resolve_record(ff, NO_BLOCK); }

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

// The record of `ff` for a row write, which continues the rows waiting in
// its block, or null with BAD_FILEPTR or READONLY_FILE in the register.
FITS_FILE_INFO* row_write_record(FITS_ID ff) {
    FITS_FILE_INFO* rec = resolve_record(ff, WAITING_ROWS);
    if (rec == nullptr || refuses_write(rec)) return nullptr;
    return rec;
}

// CFITSIO's number (from 1) of the current HDU of `fptr`.
int current_hdu_number(fitsfile* fptr) {
    int number = 0;
    return fits_get_hdu_num(fptr, &number);
}

// True when `a` and `b` share one CFITSIO file object.  CFITSIO opens a
// file once for writing: a read-write open of a path it has open
// read-write, the two compared once made absolute and cleaned as text,
// attaches to that object and shares its buffers, and both then report the
// object's name.  A read-only open, or one under another name (a hard or
// symbolic link), gets an object of its own, which reads what is on disk.
bool shares_file_object(fitsfile* a, fitsfile* b) {
    if (a == b) return true;
    char name_a[FLEN_FILENAME], name_b[FLEN_FILENAME];
    int mode_a = READONLY, mode_b = READONLY, status = 0;
    fits_file_mode(a, &mode_a, &status);
    fits_file_mode(b, &mode_b, &status);
    fits_file_name(a, name_a, &status);
    fits_file_name(b, name_b, &status);
    return status == 0 && mode_a == READWRITE && mode_b == READWRITE && std::strcmp(name_a, name_b) == 0;
}

// True when two handles' files are known to be one.
bool same_identity(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

// The identity of the file now found under `name`.
file_identity identity_of(const char* name) {
    struct stat st {};
    if (::stat(name, &st) != 0) return file_identity{0, 0, false};
    return file_identity{st.st_dev, st.st_ino, true};
}

// ---- Scaling the library sets, and HDU moves -------------------------------

// CFITSIO puts a header's scaling back in force whenever it reads the header
// again: after any move to another HDU and back, the moves inside
// fits_get_num_hdus among them.  The library records the scaling it sets
// itself (an image offset with a scale of 1, and the columns whose scaling
// FITS_clear_tscale switches off), so that the operations that look at other
// HDUs and come back put it in force again.  A move made for the caller
// forgets it: CFITSIO drops it for good there.
struct library_scaling {
    int image_hdu;      // CFITSIO's number of the HDU whose image scaling the library set; 0: none
    double image_zero;  // the offset set there, with a scale of 1
    int columns_hdu;    // CFITSIO's number of the HDU of the columns below; 0: none
    int* columns;       // the columns whose scaling FITS_clear_tscale switched off there
    int ncolumns;
    int capacity;
};
library_scaling scaling_set[MAX_OPEN_FILES];  // one per handle, beside ffinfo

library_scaling* scaling_of(const FITS_FILE_INFO* rec) { return &scaling_set[rec - ffinfo]; }

// The record whose file is `fptr`, or null.  The scaling helpers of the
// images are handed the file only: mostly that of the record the operation
// resolved, otherwise the table is searched under its lock.
FITS_FILE_INFO* record_of_file(const fitsfile* fptr) {
    if (acting_record != nullptr && acting_record->fptr == fptr) return acting_record;
    FITS_FILE_INFO* found = nullptr;
    lock_handles();
    for (FITS_FILE_INFO& rec : ffinfo) {
        if (rec.fptr == fptr) {
            found = &rec;
            break;
        }
    }
    unlock_handles();
    return found;
}

// Forgets the scaling the library set for the handle of `rec`.
void forget_scaling(const FITS_FILE_INFO* rec) {
    library_scaling* s = scaling_of(rec);
    std::free(s->columns);
    *s = library_scaling{};
}

// Forgets the scaling the library set on the handle of `fptr` before a move
// to HDU `number` (0 = primary) made for the caller.  A move to another HDU
// leaves the one the scaling was set on, and one that fails may read the
// current header again; a move to the current HDU does nothing.
void forget_scaling_before_move(fitsfile* fptr, int number) {
    if (number < 0 || number == current_hdu_number(fptr) - 1) return;
    FITS_FILE_INFO* rec = record_of_file(fptr);
    if (rec != nullptr) forget_scaling(rec);
}

// Sets the image scaling of the current HDU of `fptr`, with `*status`.
// CFITSIO's call crashes on an image of no axes, which has no pixel to
// scale: there it is skipped, and the transfer that follows fails with
// CFITSIO's status for an image without data.
void scale_image(fitsfile* fptr, double scale, double zero, int* status) {
    int naxis = 0;
    fits_get_img_dim(fptr, &naxis, status);
    if (*status == 0 && naxis == 0) return;
    fits_set_bscale(fptr, scale, zero, status);
}

// Puts the scaling the library set on the current HDU of `rec` in force
// again, after CFITSIO has read the header again.  It has a status of its
// own, so that it runs after a failed call too.
int restore_library_scaling(const FITS_FILE_INFO* rec) {
    const library_scaling* s = scaling_of(rec);
    const int hdu = current_hdu_number(rec->fptr);
    int status = 0;
    if (s->image_hdu == hdu) scale_image(rec->fptr, 1.0, s->image_zero, &status);
    if (s->columns_hdu == hdu)
        for (int i = 0; i < s->ncolumns; ++i) fits_set_tscale(rec->fptr, s->columns[i], 1.0, 0.0, &status);
    return status;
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
    forget_scaling_before_move(fptr, number);
    int reached = hdutype != nullptr ? *hdutype : IMAGE_HDU;
    fits_movabs_hdu(fptr, number + 1, hdutype != nullptr ? &reached : nullptr, &_status);
    if (hdutype != nullptr && _status == 0) *hdutype = reached;
}

// ---- Header values ---------------------------------------------------------

// Converts the integer text `text` into *value as CFITSIO's own integer
// conversion reads it (base 10, nothing after the digits), without the
// message buffer that its conversion overflows for texts of 29 characters
// and more.  0, or BAD_C2I for a text that is no integer and NUM_OVERFLOW
// for one beyond 64 bits.
int integer_of_text(const char* text, LONGLONG* value) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0') return BAD_C2I;
    if (errno == ERANGE) return NUM_OVERFLOW;
    *value = n;
    return 0;
}

// Reads keyword `name` of the current header of `fptr` as the integer its
// value text holds, into *value.  The text is converted by integer_of_text,
// because CFITSIO's integer read overflows a message buffer, and aborts the
// process, on a long value text that holds no integer.  0, or KEY_NO_EXIST,
// BAD_C2I for a text that is no integer, NUM_OVERFLOW; the register and
// CFITSIO's messages stay as they were, and so does the place CFITSIO's next
// keyword search starts from, which the caller's own searches use.
int read_header_integer(fitsfile* fptr, const char* name, LONGLONG* value) {
    char text[FLEN_VALUE];
    char card[FLEN_CARD];
    int nkeys = 0, place = 0, status = 0, place_status = 0;
    fits_write_errmark();
    fits_get_hdrpos(fptr, &nkeys, &place, &place_status);
    fits_read_keyword(fptr, name, text, nullptr, &status);
    fits_read_record(fptr, place - 1, card, &place_status);  // record 0 rewinds to the start
    fits_clear_errmark();
    return status != 0 ? status : integer_of_text(text, value);
}

// The layout the header of the current HDU of `fptr` gives the heap of a
// binary table with a THEAP card: THEAP in *theap, the bytes of the rows
// (NAXIS1 x NAXIS2) in *table, and those of the rows and PCOUNT, where FITS
// ends the data, in *size.  False for any other HDU, or when one of those
// keywords holds no integer or the sizes overflow 64 bits.
bool heap_layout(fitsfile* fptr, LONGLONG* theap, LONGLONG* table, LONGLONG* size) {
    int type = IMAGE_HDU, status = 0;
    fits_get_hdu_type(fptr, &type, &status);
    LONGLONG width = 0, rows = 0, pcount = 0;
    return status == 0 && type == BINARY_TBL && read_header_integer(fptr, "THEAP", theap) == 0 &&
           read_header_integer(fptr, "NAXIS1", &width) == 0 && read_header_integer(fptr, "NAXIS2", &rows) == 0 &&
           read_header_integer(fptr, "PCOUNT", &pcount) == 0 && !__builtin_mul_overflow(width, rows, table) &&
           !__builtin_add_overflow(*table, pcount, size);
}

// The HDU type CFITSIO reads an extension of XTENSION value `name` as:
// ASCII_TBL for 'TABLE', BINARY_TBL for 'BINTABLE' or its old names
// 'A3DTABLE' and '3DTABLE', IMAGE_HDU for any other.
int type_of_extension(const char* name) {
    if (std::strcmp(name, "TABLE") == 0) return ASCII_TBL;
    if (std::strcmp(name, "BINTABLE") == 0 || std::strcmp(name, "A3DTABLE") == 0 || std::strcmp(name, "3DTABLE") == 0)
        return BINARY_TBL;
    return IMAGE_HDU;
}

// True when string `text` ends in '&', the long-string convention's sign
// that the value may go on in a CONTINUE card.
bool ends_in_ampersand(const char* text) {
    size_t len = std::strlen(text);
    return len > 0 && text[len - 1] == '&';
}

// ---- Image geometry --------------------------------------------------------

// Rewinds the row cursor of an image just opened, created or closed.
void rewind_image(FITS_FILE_INFO* rec) { rec->current_image_row = 0; }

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

// True, with the register set, when the caller's geometry of `naxis` axes
// and lengths `naxes` is one a handle cannot keep (see the two checks above).
bool refuses_geometry(int naxis, const int* naxes) {
    return refuses_axis_count(naxis) || refuses_axis_lengths(naxis, naxes);
}

// Stores a new geometry of `naxis` axes (0 to MAX_STORED_AXES) in the natural
// layout, the datatype of `bitpix`, and rewinds the row cursor.
void store_geometry(FITS_FILE_INFO* rec, int bitpix, int naxis, const int* naxes) {
    rec->ndim = naxis;
    for (int j = 0; j < MAX_STORED_AXES; ++j) rec->naxes[j] = j < naxis ? naxes[j] : 0;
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

// True, with NOT_TABLE in the register, when the table of `rec` is not the
// current HDU: another HDU has been made current since the table was, and
// the row transfers would reach that HDU's data.  A handle without a table
// is refused only when `table_needed`.
bool refuses_table_not_current(const FITS_FILE_INFO* rec, bool table_needed) {
    if (rec->table_hdu == current_hdu_number(rec->fptr) || (rec->table_hdu == 0 && !table_needed)) return false;
    fail(NOT_TABLE, rec->table_hdu == 0 ? "the handle has no table open" : "the handle's table is not the current HDU");
    return true;
}

// True, with NOT_POS_INT in the register, when keyword `name` of the current
// header has a value that is no integer.  CFITSIO's fresh read of a table
// header reads NAXIS2 and PCOUNT with its own integer read.
bool refuses_count_text(fitsfile* fptr, const char* name) {
    LONGLONG n = 0;
    int status = read_header_integer(fptr, name, &n);
    if (status == 0 || status == KEY_NO_EXIST) return false;
    fail(NOT_POS_INT, "%s of the current header is not an integer", name);
    return true;
}

// True, with CFITSIO's status or NOT_POS_INT in the register, when CFITSIO
// cannot read the current header of `fptr` afresh.  CFITSIO reads a header
// once, at the first call that needs it after the HDU was created or
// reached.  When that read fails, as on a new HDU whose header is not yet
// written, CFITSIO keeps the description of the table current before, with
// its column count but without its columns, which the next call on a column
// dereferences; only a fresh read replaces it.  That read takes NAXIS2 and
// PCOUNT with CFITSIO's own integer read, so they are checked first.
bool refuses_fresh_read(fitsfile* fptr) {
    if (refuses_count_text(fptr, "NAXIS2") || refuses_count_text(fptr, "PCOUNT")) return true;
    _status = 0;
    fits_set_hdustruc(fptr, &_status);
    return _status != 0 && cfitsio_refusal(_status);
}

// True, with CFITSIO's status in the register, when CFITSIO cannot describe
// the columns of the table of `rec` from its header.  The handle's new table
// is read afresh, while its HDU is current, until a read succeeds.
bool refuses_undescribed_table(FITS_FILE_INFO* rec) {
    if (rec->columns_described || rec->table_hdu != current_hdu_number(rec->fptr)) return false;
    if (refuses_fresh_read(rec->fptr)) return true;
    int ncols = 0;
    fits_get_num_cols(rec->fptr, &ncols, &_status);
    if (_status != 0) return cfitsio_refusal(_status);
    rec->columns_described = true;
    return false;
}

// Has the image and table transfers of `rec` read the current header afresh
// before they trust CFITSIO's description of it.  A failed creation of an
// HDU has CFITSIO close the current one first, which reads its header again,
// and a read that fails leaves the description incomplete.
void distrust_description(FITS_FILE_INFO* rec) {
    rec->columns_described = false;
    rec->image_hdu = 0;
}

// Writes the row count of the table of `rec` into its NAXIS2: the highest
// row written or the rows the table had when opened, whichever is larger,
// since the cursor also follows reads and moves.  Only after row writes, in
// a writable file and while the table's HDU is current: another HDU made
// current since keeps its own NAXIS2.  A NAXIS2 that holds no integer of 64
// bits is rewritten also without row writes: CFITSIO reads it with its own
// integer read when it leaves the HDU.  The update leaves its status; the
// table stays open.
void record_table_rows(FITS_FILE_INFO* rec) {
    if (rec->open_mode == READ_ONLY_MODE || rec->table_hdu != current_hdu_number(rec->fptr)) return;
    if (rec->max_row_written == 0) {
        LONGLONG naxis2 = 0;
        int status = read_header_integer(rec->fptr, "NAXIS2", &naxis2);
        if (status == 0 || status == KEY_NO_EXIST) return;
    }
    // A failed write of waiting rows before stays the one reported.
    const int lost = block_failure;
    FITS_update_int_keyword(static_cast<FITS_ID>(rec - ffinfo), "NAXIS2",
                            std::max(rec->max_row_written, rec->rows_at_open));
    if (lost != 0) block_failure = lost;
}

// ---- Checksum marks --------------------------------------------------------

// A handle marks the HDUs whose checksum the library wrote by their numbers
// (CFITSIO's, from 1), kept ascending and each once in an array that grows
// as HDUs are marked and is freed at the close, so that the close revisits
// those HDUs and no other.

// The index in the marks of `rec` of HDU `number`, or of the first HDU
// marked after it.
int checksum_place(const FITS_FILE_INFO* rec, int number) {
    int place = 0;
    while (place < rec->checksum_count && rec->checksum_hdus[place] < number) ++place;
    return place;
}

// True when the library wrote the checksum of HDU `number` through `rec`.
bool marks_checksum(const FITS_FILE_INFO* rec, int number) {
    const int place = checksum_place(rec, number);
    return place < rec->checksum_count && rec->checksum_hdus[place] == number;
}

// True when the current header of `fptr` has a CHECKSUM card.
bool has_checksum_card(fitsfile* fptr) {
    char card[FLEN_CARD];
    int status = 0;
    fits_write_errmark();
    fits_read_card(fptr, "CHECKSUM", card, &status);
    fits_clear_errmark();
    return status == 0;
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

namespace {

constexpr int NEW_FILE_MODE = 2;  // open mode that replaces an existing file

// Takes the lowest free slot for an open under way, or gives -1 when all
// are in use.  The open puts its file there or gives the slot back, through
// release_slot.
int reserve_slot() {
    int slot = -1;
    lock_handles();
    for (int i = 0; i < MAX_OPEN_FILES && slot < 0; ++i)
        if (ffinfo[i].fptr == nullptr && !slot_reserved[i]) slot = i;
    if (slot >= 0) slot_reserved[slot] = true;
    unlock_handles();
    return slot;
}

// The file group of a handle on `file`: that of another handle sharing its
// CFITSIO file object, or a new one.  Under the lock.
int group_of_file(fitsfile* file, const file_identity& identity) {
    for (const FITS_FILE_INFO& rec : ffinfo)
        if (rec.fptr != nullptr && same_identity(rec.identity, identity) && shares_file_object(rec.fptr, file))
            return rec.file_group;
    return ++last_file_group;
}

// True when FITS_PUBLIC_PER_CELL=1 asks that table rows move one cell a
// CFITSIO call, as the tests compare the two ways.
bool rows_per_cell() {
    const char* value = std::getenv("FITS_PUBLIC_PER_CELL");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Ends the reservation of `slot`: the handle of `file`, opened in `rwmode`
// (`created` for a new file), from here on, or a free slot again when `file`
// is null.  An open has CFITSIO read the primary header; a new file has none
// yet.
void release_slot(int slot, fitsfile* file, int rwmode, bool created, const file_identity& identity) {
    lock_handles();
    if (file != nullptr) {
        ffinfo[slot].file_group = group_of_file(file, identity);
        ffinfo[slot].identity = identity;
        ffinfo[slot].per_cell = rows_per_cell();
        ffinfo[slot].fptr = file;
        ffinfo[slot].open_mode = rwmode;
        ffinfo[slot].image_hdu = created ? 0 : 1;
    }
    slot_reserved[slot] = false;
    unlock_handles();
}

// Decides from the mode and from what is on disk, before CFITSIO is called,
// whether `filename` is opened or created in `rwmode`: *create is true for a
// creation.  True, with the register set, when the open is refused.  Mode 2
// deletes an existing readable file here; nothing else is touched.
bool refuses_path(const char* filename, int rwmode, bool* create) {
    std::FILE* probe = std::fopen(filename, "r");
    bool readable = probe != nullptr;
    if (probe != nullptr) std::fclose(probe);
    struct stat st;
    bool exists = ::stat(filename, &st) == 0;
    bool directory = exists && S_ISDIR(st.st_mode);

    *create = !readable;
    if (rwmode == NEW_FILE_MODE) {
        *create = true;
        if (readable && ::unlink(filename) != 0) {
            fail(FILE_NOT_CLOSED, "cannot delete the existing \"%s\"", filename);
            return true;
        }
        if (!readable && directory) {
            fail(FILE_NOT_CREATED, "\"%s\" is a directory", filename);
            return true;
        }
        return false;
    }
    if (directory) {
        fail(FILE_NOT_OPENED, "\"%s\" is a directory", filename);
        return true;
    }
    if (!readable && (rwmode == READ_ONLY_MODE || exists)) {
        fail(FILE_NOT_OPENED, exists ? "cannot read \"%s\"" : "no file \"%s\"", filename);
        return true;
    }
    return false;
}

// The longest file name CFITSIO's calls take.
constexpr size_t MAX_FILE_NAME = FLEN_FILENAME - 1;

// True when CFITSIO's literal-path calls would take `filename` for another
// path: they drop leading blanks, and CFITSIO's file driver reads a leading
// '~' as a home directory ("~/x" in $HOME, "~user/x" in that user's, and a
// crash when there is no such user).
bool needs_dot_slash(const char* filename) { return filename[0] == ' ' || filename[0] == '~'; }

// True when `filename` has a ".." component.
bool has_parent_step(const char* filename) {
    for (const char* c = std::strstr(filename, ".."); c != nullptr; c = std::strstr(c + 1, "..")) {
        bool starts = c == filename || c[-1] == '/';
        bool ends = c[2] == '\0' || c[2] == '/';
        if (starts && ends) return true;
    }
    return false;
}

// The name, in `name` (FLEN_FILENAME characters), under which CFITSIO's
// literal-path calls reach exactly the path `filename`, the one the probe
// looks at.  Every file is opened and created through those calls, which
// take no extended syntax (a bracketed HDU or filter, "+n", a URL type,
// "stdin" or "-", an IRAF ".imh" header) and keep trailing blanks; "./"
// goes ahead of a leading blank or '~'.  CFITSIO takes a file it is asked
// to open as one already open when the two names agree once "." and ".."
// are struck out of them as text, and then acts on the open one; a ".."
// after a symbolic link leads elsewhere, so the directory of a name with a
// ".." is given as the system resolves it.  False when that name is longer
// than CFITSIO takes.
bool make_literal_name(const char* filename, char* name) {
    const char* slash = std::strrchr(filename, '/');
    char dir[PATH_MAX];
    if (slash != nullptr && has_parent_step(filename) && std::strcmp(slash + 1, "..") != 0) {
        size_t dir_len = static_cast<size_t>(slash - filename);
        if (dir_len == 0) dir_len = 1;  // the root
        if (dir_len < sizeof dir) {
            std::memcpy(dir, filename, dir_len);
            dir[dir_len] = '\0';
            char resolved[PATH_MAX];
            // A directory that cannot be resolved cannot be reached: the name
            // then stays as it is, and its open or creation fails.
            if (::realpath(dir, resolved) != nullptr) {
                int n = std::snprintf(name, FLEN_FILENAME, "%s/%s", std::strcmp(resolved, "/") == 0 ? "" : resolved,
                                      slash + 1);
                return n >= 0 && static_cast<size_t>(n) <= MAX_FILE_NAME;
            }
        }
    }
    int n = std::snprintf(name, FLEN_FILENAME, "%s%s", needs_dot_slash(filename) ? "./" : "", filename);
    return n >= 0 && static_cast<size_t>(n) <= MAX_FILE_NAME;
}

// True, with FILE_NOT_OPENED (FILE_NOT_CREATED in mode 2) in the register,
// when the literal name of `filename`, made in `name`, is longer than
// CFITSIO takes.  Checked before the plan, which deletes an existing file in
// mode 2.
bool refuses_long_name(const char* filename, int rwmode, char* name) {
    if (make_literal_name(filename, name)) return false;
    fail(rwmode == NEW_FILE_MODE ? FILE_NOT_CREATED : FILE_NOT_OPENED,
         "a file name of %zu characters, or of more as CFITSIO is to be given it; CFITSIO takes at most %zu",
         std::strlen(filename), MAX_FILE_NAME);
    return true;
}

// Creates the file of the literal name `name`.  An entry the plan left at
// that path (a file the probe could not read in mode 2, a link to nothing)
// is removed first, as CFITSIO's "!" would; directories were refused.
void create_fits_file(fitsfile** file, const char* name) {
    ::unlink(name);
    lock_handles();
    fits_create_diskfile(file, const_cast<char*>(name), &_status);
    unlock_handles();
}

// Opens the existing file of the literal name `name`: read-only in mode 0
// and read-write in every other mode.  CFITSIO takes any I/O mode but
// READWRITE as read-only and still accepts writes, which it then loses at
// the close.
void open_fits_file(fitsfile** file, const char* name, int rwmode) {
    int iomode = rwmode == READ_ONLY_MODE ? READONLY : READWRITE;
    lock_handles();
    fits_open_diskfile(file, const_cast<char*>(name), iomode, &_status);
    unlock_handles();
}

// Closes `file`, which no handle names, under the lock of the handle table,
// as CFITSIO's opens and closes run.
void close_unnamed_file(fitsfile* file, int* status) {
    lock_handles();
    fits_close_file(file, status);
    unlock_handles();
}

// An HDU that a writable open refuses whatever the file holds: the status,
// 0 for none, and the words that say why, composed when the HDU is read and
// set once the file is closed.
struct data_refusal {
    int status;
    char detail[512];
};

// True when the current header of `fptr` declares data of a negative size
// that CFITSIO rounds to no block at all, so that fits_get_hduaddrll shows
// the data ending where they start: |BITPIX| x GCOUNT x (PCOUNT + NAXIS1 x
// ... x NAXISn) bytes for an image (NAXIS1 = 0 counted as 1 in random
// groups), THEAP + PCOUNT for a binary table.  CFITSIO writes the fill of
// such data from their end, in the header before them.  Only a negative
// GCOUNT, PCOUNT or THEAP makes a size negative; CFITSIO refuses negative
// axis lengths itself.  A keyword that holds no integer counts as absent.
bool declares_negative_size(fitsfile* fptr) {
    int type = IMAGE_HDU, status = 0;
    fits_get_hdu_type(fptr, &type, &status);
    LONGLONG pcount = 0, gcount = 1, theap = 0, elements = 0;
    read_header_integer(fptr, "PCOUNT", &pcount);
    if (status != 0 || type == ASCII_TBL) return false;
    if (type == BINARY_TBL) {
        read_header_integer(fptr, "THEAP", &theap);
        return !__builtin_add_overflow(theap, pcount, &elements) && elements < 0;
    }
    read_header_integer(fptr, "GCOUNT", &gcount);
    if (gcount >= 0 && pcount >= 0) return false;
    LONGLONG naxis = 0, pixels = 0;
    read_header_integer(fptr, "NAXIS", &naxis);
    int groups = 0;
    fits_write_errmark();
    fits_read_key(fptr, TLOGICAL, "GROUPS", &groups, nullptr, &status);
    fits_clear_errmark();
    for (int i = 1; i <= naxis; ++i) {  // CFITSIO has refused an NAXIS above 999
        char key[FLEN_KEYWORD];
        std::snprintf(key, sizeof key, "NAXIS%d", i);
        LONGLONG length = 0;
        read_header_integer(fptr, key, &length);
        if (i == 1)
            pixels = length == 0 && groups != 0 && status == 0 ? 1 : length;
        else if (__builtin_mul_overflow(pixels, length, &pixels))
            pixels = LLONG_MAX;
    }
    if (__builtin_add_overflow(pcount, pixels, &elements)) elements = pcount > 0 ? LLONG_MAX : LLONG_MIN;
    return (gcount < 0 && elements > 0) || (gcount > 0 && elements < 0);
}

// True, with NEG_BYTES and the words in *refusal, when the current HDU of
// `fptr`, HDU `number` (from 0) whose data start at `data` and end at `end`
// as fits_get_hduaddrll gives them, has data of a negative size: CFITSIO
// writes their fill before their start, over the header, and for a size of
// a block or more aborts the process when it leaves the HDU or closes the
// file.
bool finds_negative_data(fitsfile* fptr, int number, LONGLONG data, LONGLONG end, data_refusal* refusal) {
    if (end > data || (end == data && !declares_negative_size(fptr))) return false;
    refusal->status = NEG_BYTES;
    std::snprintf(refusal->detail, sizeof refusal->detail, "the data of HDU %d have a negative size", number);
    return true;
}

// True, with the status and the words in *refusal, when the current HDU of
// `fptr`, HDU `number` (from 0) whose data start at `data` and end at `end`
// as fits_get_hduaddrll gives them, is a binary table whose THEAP makes
// CFITSIO write the fill of its data where they do not end.  FITS ends the
// data at NAXIS1 x NAXIS2 + PCOUNT bytes, a gap between the rows and the
// heap being part of PCOUNT; CFITSIO ends them at THEAP + PCOUNT and writes
// zeros from there to the end of that block.  A heap that starts inside the
// rows or past the data has them written over the heap or far past the data
// (BAD_HEAP_PTR); a heap after a gap within the data, when the two ends lie
// in other blocks, has them written past the data's last block, over the
// next HDU's header, or after the last HDU, where a block of zeros then
// stands in the place readers look for the next header and the HDUs CFITSIO
// appends behind it are lost to them (FILE_NOT_OPENED: the file is sound,
// and mode 0 reads it).
bool finds_misplaced_heap(fitsfile* fptr, int number, LONGLONG data, LONGLONG end, data_refusal* refusal) {
    LONGLONG theap = 0, table = 0, size = 0, blocks = 0;
    if (!heap_layout(fptr, &theap, &table, &size) || __builtin_add_overflow(size, FITS_BLOCK - 1, &blocks))
        return false;
    if (theap < table || theap > size) {
        refusal->status = BAD_HEAP_PTR;
        std::snprintf(refusal->detail, sizeof refusal->detail,
                      "THEAP = %lld puts the heap of HDU %d outside the table's data", static_cast<long long>(theap),
                      number);
        return true;
    }
    if (data + blocks / FITS_BLOCK * FITS_BLOCK == end) return false;
    refusal->status = FILE_NOT_OPENED;
    std::snprintf(refusal->detail, sizeof refusal->detail,
                  "HDU %d is a binary table whose heap starts after a gap (THEAP = %lld, beyond the %lld bytes of "
                  "its rows): CFITSIO takes its data to end %lld bytes later than they do and would write there; "
                  "mode 0 reads the file, and FITS_copy_hduno copies the table with the gap closed",
                  number, static_cast<long long>(theap), static_cast<long long>(table),
                  static_cast<long long>(theap - table));
    return true;
}

// Moves *end, the end of the primary HDU of the file `name`, to the end of
// the last HDU whose header CFITSIO reads, in bytes from the start of the
// file (a whole number of blocks).  The walk goes through a read-only handle
// of its own, because moving off an HDU of a writable file makes CFITSIO
// write that HDU's fill.  The first header CFITSIO cannot read (past the end
// of the file, cut short, or damaged) ends the walk, as it ends every move
// there; so does the first HDU a writable open refuses, which *refusal then
// names.  CFITSIO's status in *status when the file cannot be opened for it.
void walk_to_last_hdu_end(const char* name, LONGLONG* end, data_refusal* refusal, int* status) {
    fitsfile* walk = nullptr;
    lock_handles();
    fits_open_diskfile(&walk, const_cast<char*>(name), READONLY, status);
    unlock_handles();
    if (*status != 0) return;
    LONGLONG head = 0, data = 0, hdu_end = 0;
    int move = 0;
    for (int hdu = 2; move == 0; ++hdu) {
        fits_movabs_hdu(walk, hdu, nullptr, &move);
        fits_get_hduaddrll(walk, &head, &data, &hdu_end, &move);
        if (move == 0 && (finds_negative_data(walk, hdu - 1, data, hdu_end, refusal) ||
                          finds_misplaced_heap(walk, hdu - 1, data, hdu_end, refusal)))
            break;
        if (move == 0) *end = hdu_end;
    }
    close_unnamed_file(walk, status);
    fits_clear_errmsg();
}

// True, with FILE_NOT_OPENED in the register and `file` closed, when
// CFITSIO, opening `name` read-write, attached `file` to the file object of
// another handle that has a file open under that name which is no longer
// the file found there (renamed or deleted since): CFITSIO shares by name,
// and would have the new handle read and write that other file.
bool refuses_file_of_another_name(fitsfile* file, const char* name, const file_identity& identity) {
    bool other = false;
    lock_handles();
    for (const FITS_FILE_INFO& rec : ffinfo)
        if (rec.fptr != nullptr && shares_file_object(rec.fptr, file) && !same_identity(rec.identity, identity))
            other = true;
    unlock_handles();
    if (!other) return false;
    int close_status = 0;
    close_unnamed_file(file, &close_status);
    fail(FILE_NOT_OPENED,
         "another handle has a file open as \"%s\" that is no longer the file of that name (renamed or deleted); "
         "close it first",
         name);
    return true;
}

// True when another handle shares CFITSIO's file object with `file`.
bool open_on_another_handle(fitsfile* file, const file_identity& identity) {
    bool found = false;
    lock_handles();
    for (const FITS_FILE_INFO& rec : ffinfo) {
        if (rec.fptr != nullptr && same_identity(rec.identity, identity) && shares_file_object(rec.fptr, file)) {
            found = true;
            break;
        }
    }
    unlock_handles();
    return found;
}

// True, with END_OF_FILE in the register and `file` closed without a write,
// when the existing file `name`, just opened read-write, holds less than the
// data its headers declare.  CFITSIO pads an HDU's data with zeros up to the
// size its header declares whenever an HDU of a writable file is left or
// closed, which for a truncated file or a damaged header can fill the disk.
// A last block cut short (a writer that left out the fill) is no refusal:
// CFITSIO completes it.  A file of one HDU is judged from the header read at
// the open; only a file with more is walked.  An HDU whose data have a
// negative size, or a binary table whose heap CFITSIO misplaces, is refused
// the same way, with its own status, whatever the file holds.  A file that
// cannot be looked at is refused with the status that says why.
bool refuses_short_file(fitsfile* file, const char* name, const file_identity& identity) {
    // A file that CFITSIO shares with another handle, which is writable, is
    // not judged: its HDUs are being written through that handle, whose data
    // may still wait in the buffers they share.
    if (open_on_another_handle(file, identity)) return false;
    struct stat st {};
    bool measured = ::stat(name, &st) == 0;
    LONGLONG blocks = (static_cast<LONGLONG>(st.st_size) + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK;
    LONGLONG head = 0, data = 0, end = 0;
    int status = 0;
    data_refusal refusal = {0, ""};
    if (measured) {
        fits_get_hduaddrll(file, &head, &data, &end, &status);
        if (status == 0 && !finds_negative_data(file, 0, data, end, &refusal) && end < blocks)
            walk_to_last_hdu_end(name, &end, &refusal, &status);
        if (status == 0 && refusal.status == 0 && end <= blocks) return false;
    }
    // A close handed a failure leaves the current HDU as it is: no fill is
    // written, and nothing else was.
    int close_status = END_OF_FILE;
    close_unnamed_file(file, &close_status);
    if (!measured) {
        fail(FILE_NOT_OPENED, "cannot measure the file \"%s\"", name);
    } else if (status != 0) {
        cfitsio_refusal(status);
    } else if (refusal.status != 0) {
        fail(refusal.status, "%s", refusal.detail);
    } else {
        fail(END_OF_FILE, "the file holds less data than its headers declare: %lld bytes, of %lld declared",
             static_cast<long long>(st.st_size), static_cast<long long>(end));
    }
    return true;
}

// Writes again the checksum of each HDU of `rec` that the library checksummed
// and that still has a CHECKSUM card, and frees the marks.  CFITSIO does not
// refresh a checksum when the HDU changes, so the cards, rows, NAXIS2 and
// pixels written after it would otherwise make it wrong; its checksum write
// recomputes both sums and rewrites nothing when they still hold, so an HDU
// unchanged since is read and left as it is.  The first failure stops the
// refresh and stays in the register.
void refresh_checksums(FITS_FILE_INFO* rec) {
    for (int i = 0; i < rec->checksum_count && _status == 0; ++i) {
        fits_movabs_hdu(rec->fptr, rec->checksum_hdus[i], nullptr, &_status);
        if (_status == 0 && has_checksum_card(rec->fptr)) fits_write_chksum(rec->fptr, &_status);
    }
    std::free(rec->checksum_hdus);
    rec->checksum_hdus = nullptr;
    rec->checksum_count = 0;
    rec->checksum_room = 0;
}

// CFITSIO sets up its table of file drivers on its first open, without a
// lock: it is set up once, before any thread reaches CFITSIO through the
// library.  An open that then finds it not set up tries again itself.
pthread_once_t cfitsio_setup = PTHREAD_ONCE_INIT;
void set_up_cfitsio() { fits_init_cfitsio(); }

// The file `filename` opened or created in `rwmode` for a handle, or null
// with the status of the refusal or failure in the register; *create tells
// which.
fitsfile* open_for_handle(const char* filename, int rwmode, bool* create, file_identity* identity) {
    char name[FLEN_FILENAME];
    if (refuses_long_name(filename, rwmode, name)) return nullptr;

    if (refuses_path(filename, rwmode, create)) return nullptr;

    fitsfile* file = nullptr;
    _status = 0;
    if (*create)
        create_fits_file(&file, name);
    else
        open_fits_file(&file, name, rwmode);
    if (_status != 0) {
        result_from_status();
        return nullptr;
    }
    *identity = identity_of(name);
    if (!*create && rwmode != READ_ONLY_MODE &&
        (refuses_file_of_another_name(file, name, *identity) || refuses_short_file(file, name, *identity)))
        return nullptr;
    return file;
}

}  // namespace

int FITS_open_file(FITS_ID* fits, const char* filename, int rwmode) {
    start_operation();
    if (fits == nullptr || filename == nullptr)
        return fail(NULL_INPUT_PTR, "FITS_open_file needs a handle pointer and a file name");
    pthread_once(&cfitsio_setup, set_up_cfitsio);
    // No slot, no disk access: an existing file is neither opened nor deleted.
    int slot = reserve_slot();
    if (slot < 0) return fail(TOO_MANY_FILES, "all %d handles are in use", MAX_OPEN_FILES);
    acting_record = nullptr;
    bool created = false;
    file_identity identity{0, 0, false};
    fitsfile* file = open_for_handle(filename, rwmode, &created, &identity);
    release_slot(slot, file, rwmode, created, identity);
    if (file == nullptr) return -1;
    *fits = slot;
    return 1;
}

int FITS_close_file(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    FITS_close_table(fits);
    release_block(rec);
    _status = 0;
    refresh_checksums(rec);
    lock_handles();
    fits_close_file(rec->fptr, &_status);
    int result = result_from_status();
    // A write that failed earlier lost data the close cannot bring back: the
    // close fails with its status, unless it failed with that status itself.
    int failure = rec->write_failure;
    rec->write_failure = 0;
    forget_scaling(rec);
    std::free(rec->pixel_buffer);
    rec->pixel_buffer = nullptr;
    // CFITSIO releases the file object even when its close fails.  The slot
    // is free from here on, another thread's to take: it is not touched again.
    rec->fptr = nullptr;
    acting_record = nullptr;
    unlock_handles();
    if (failure != 0 && _status != failure)
        return fail(failure, "an earlier write to the file of handle %d failed; the file lacks what it was to store",
                    static_cast<int>(fits));
    return result;
}

int FITS_close_table(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    record_table_rows(rec);
    release_block(rec);
    free_columns(rec);
    rec->current_table_row = 0;
    rec->numrows = 0;
    rec->numcols = 0;
    rec->max_row_written = 0;
    rec->rows_at_open = 0;
    rec->table_hdu = 0;
    return one_keeping_block_failure();
}

// ==== Card writing, updating and clearing =====================================

namespace {

constexpr int NAME_FIELD = 8;          // characters of a card's keyword field

// True for a card the END filter drops: "END" itself, or "END " and more.
bool is_end_card(const char* card) {
    if (card[0] != 'E' || card[1] != 'N' || card[2] != 'D') return false;
    if (card[3] == '\0') return true;
    return card[3] == ' ' && card[4] != '\0';
}

// What FITS_update_keyword does with a card, told from its keyword field.
enum class card_update : unsigned char {
    by_field,      // replaces the card its keyword field names, or appends
    by_full_name,  // a HIERARCH card: replaces the card of its whole name, or appends
    append,        // commentary (COMMENT, HISTORY, the blank keyword, HIERARCH
                   // with no value indicator): names no card to replace
    refuse,        // CONTINUE: goes on the value of the card before it
};

// Copies `card` as CFITSIO stores it, for reading its name: at most 80
// characters, control and non-ASCII characters as blanks, and the keyword
// (everything before the value indicator, or the keyword field when there
// is none) in upper case.
void card_as_stored(const char* card, char* out) {
    size_t len = strnlen(card, FLEN_CARD - 1);
    std::memcpy(out, card, len);
    out[len] = '\0';
    size_t key = std::strcspn(out, "=");
    if (out[key] == '\0') key = NAME_FIELD;
    for (size_t i = 0; out[i] != '\0'; ++i) {
        char& c = out[i];
        if (c < ' ' || c > '~') c = ' ';
        if (i < key && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

// What an update does with `card`, a card as card_as_stored gives it.
card_update update_of(const char* card) {
    char field[NAME_FIELD + 1];
    int i = 0;
    for (; i < NAME_FIELD && card[i] != '\0'; ++i) field[i] = card[i];
    for (; i < NAME_FIELD; ++i) field[i] = ' ';
    field[NAME_FIELD] = '\0';
    if (std::strcmp(field, "CONTINUE") == 0) return card_update::refuse;
    if (std::strcmp(field, "COMMENT ") == 0 || std::strcmp(field, "HISTORY ") == 0 ||
        std::strcmp(field, "        ") == 0)
        return card_update::append;
    if (std::strcmp(field, "HIERARCH") == 0)
        return std::strchr(card, '=') != nullptr ? card_update::by_full_name : card_update::append;
    return card_update::by_field;
}

// True, with BAD_KEYCHAR in the register, for a CONTINUE card: it carries on
// the string value of the card before it and names no keyword, so that an
// update of it alone would overwrite the continuation of another value.
bool refuses_continue_card(card_update update) {
    if (update != card_update::refuse) return false;
    fail(BAD_KEYCHAR, "a CONTINUE card goes on the value before it and is not updated alone; "
                      "FITS_update_string_keyword writes long string values");
    return true;
}

// The number of the record of the current header whose keyword is `name`,
// as fits_get_keyname names it in upper case, or 0 when none is.  Names
// compare whole, as CFITSIO's lookup by name compares them; records that name
// no card (commentary, CONTINUE) are passed over.  CFITSIO's own lookup
// would take a HIERARCH name of 8 characters for any HIERARCH card, and
// short names with '?', '*' or '#' for patterns.
int record_of_keyword(fitsfile* fptr, const char* name) {
    int nkeys = 0;
    fits_get_hdrspace(fptr, &nkeys, nullptr, &_status);
    char record[FLEN_CARD], card[FLEN_CARD], key[FLEN_CARD];
    for (int n = CARD_ONE; n <= nkeys; ++n) {
        fits_read_record(fptr, n, record, &_status);
        if (_status != 0) break;
        card_as_stored(record, card);
        card_update update = update_of(card);
        if (update == card_update::append || update == card_update::refuse) continue;
        int len = 0;
        fits_get_keyname(card, key, &len, &_status);
        if (std::strcmp(key, name) == 0) return n;
    }
    return 0;
}

// Significant digits that always bring a float or a double back exactly.
constexpr int FLOAT_DIGITS = 9;
constexpr int DOUBLE_DIGITS = 17;

// The value text CFITSIO writes for `value` given `digits` significant
// digits (its decimals argument -digits), into `text` of FLEN_VALUE bytes:
// %G, where a text of no decimal point becomes %.1E when it has an exponent
// and gets a point otherwise, so that it stays floating-point.
void cfitsio_real_text(double value, int digits, char* text) {
    std::snprintf(text, FLEN_VALUE, "%.*G", digits, value);
    if (std::strchr(text, '.') != nullptr) return;
    if (std::strchr(text, 'E') != nullptr)
        std::snprintf(text, FLEN_VALUE, "%.1E", value);
    else
        std::strcat(text, ".");
}

// True when `text` reads back as `value` bit for bit: as a double, or as a
// float both directly and through a double, the way CFITSIO and astropy
// read a float keyword.
bool reads_back(const char* text, double value, bool as_float) {
    if (!as_float) {
        double d = std::strtod(text, nullptr);
        return std::memcmp(&d, &value, sizeof d) == 0;
    }
    float f = static_cast<float>(value);
    float direct = std::strtof(text, nullptr);
    float through = static_cast<float>(std::strtod(text, nullptr));
    return std::memcmp(&direct, &f, sizeof f) == 0 && std::memcmp(&through, &f, sizeof f) == 0;
}

// The digits to hand CFITSIO for the shortest text of finite `value` that
// reads back exactly, the fewest digits among texts of one length: 100 is
// "100." rather than "1.0E+02", 0.1 is "0.1".  The most digits of the type
// always read back.
int exact_digits(double value, bool as_float) {
    int most = as_float ? FLOAT_DIGITS : DOUBLE_DIGITS;
    int best = most;
    size_t best_len = FLEN_VALUE;
    char text[FLEN_VALUE];
    for (int digits = 1; digits <= most; ++digits) {
        cfitsio_real_text(value, digits, text);
        size_t len = std::strlen(text);
        if (len < best_len && reads_back(text, value, as_float)) {
            best = digits;
            best_len = len;
        }
    }
    return best;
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

// True, with BAD_KEYCHAR in the register, when string `value` of keyword
// `name` holds a character FITS does not allow in a string: only printable
// ASCII, blank to '~', stands there.  CFITSIO would put a blank in its place
// and report success.
bool refuses_unprintable_string(const char* name, const char* value) {
    for (const char* c = value; *c != '\0'; ++c) {
        const unsigned char code = static_cast<unsigned char>(*c);
        if (code >= ' ' && code <= '~') continue;
        fail(BAD_KEYCHAR, "keyword %s: character %d of the value (code %d) is not printable ASCII", name,
             static_cast<int>(c - value) + 1, code);
        return true;
    }
    return false;
}

// The most characters of a quoted string that a card continued by the next
// one holds: the '&' that continues it takes the last column of the value.
constexpr size_t MAX_CONTINUED_STRING = MAX_CARD_STRING - 1;

// The length of `value` without its trailing blanks, which FITS does not
// count in a string and its readers drop, though at least 1: a value of
// blanks stays one blank.  The last card of a continued value holds more
// than blanks, or CFITSIO's reader takes it for no continuation and keeps
// the '&' before it.
size_t significant_length(const char* value) {
    size_t len = std::strlen(value);
    while (len > 1 && value[len - 1] == ' ') --len;
    return len;
}

// The characters the first `count` characters of `value` take between the
// quotes of a card, where each quote is doubled.
size_t quoted_length(const char* value, size_t count) {
    size_t len = 0;
    for (size_t i = 0; i < count; ++i) len += value[i] == '\'' ? 2 : 1;
    return len;
}

// Quotes the first `count` characters of `value` into `text` (FLEN_VALUE
// bytes), each quote doubled, with '&' before the closing quote when the
// value goes on in the next card.
void quote_string_part(const char* value, size_t count, bool continued, char* text) {
    size_t len = 0;
    text[len++] = '\'';
    for (size_t i = 0; i < count; ++i) {
        text[len++] = value[i];
        if (value[i] == '\'') text[len++] = '\'';
    }
    if (continued) text[len++] = '&';
    text[len++] = '\'';
    text[len] = '\0';
}

// The string a quoted value text stands for, as CFITSIO's readers take it:
// the text between the quotes of `quoted`, each doubled quote single, its
// trailing blanks dropped, in `text` (FLEN_VALUE bytes).  False when
// `quoted` does not start with a quote that a closing one follows.
bool unquote_string(const char* quoted, char* text) {
    if (quoted[0] != '\'') return false;
    size_t len = 0;
    for (const char* c = quoted + 1; *c != '\0' && len < FLEN_VALUE - 1; ++c) {
        if (*c == '\'' && *++c != '\'') {
            while (len > 0 && text[len - 1] == ' ') --len;
            text[len] = '\0';
            return true;
        }
        text[len++] = *c;
    }
    return false;
}

// The string value of `card` as CFITSIO's readers take it, in `text`
// (FLEN_VALUE bytes), and its comment in `comment` (FLEN_COMMENT bytes).
// False for a card of no string value.  A CONTINUE card is read as CFITSIO's
// long-string read reads it, as the value card of a dummy name.
bool card_string(const char* card, char* text, char* comment) {
    char copy[FLEN_CARD], value[FLEN_VALUE];
    std::strncpy(copy, card, FLEN_CARD - 1);
    copy[FLEN_CARD - 1] = '\0';
    if (std::strncmp(copy, "CONTINUE  ", 10) == 0) std::memcpy(copy, "D2345678= ", 10);
    int status = 0;
    comment[0] = '\0';
    fits_write_errmark();
    fits_parse_value(copy, value, comment, &status);
    fits_clear_errmark();
    return status == 0 && unquote_string(value, text);
}

// The number of CONTINUE cards after record `n` of the current header that
// carry on the string value of that record, followed as CFITSIO's
// long-string read follows them: while the string so far ends in '&' and
// the next card continues it with one character or more.  The last comment
// of those cards, the record's own when they have none, in `comment`
// (FLEN_COMMENT bytes) when it is given.
int continuation_count(fitsfile* fptr, int n, char* comment) {
    char card[FLEN_CARD], text[FLEN_VALUE], note[FLEN_COMMENT];
    int nkeys = 0, more = 0, status = 0;
    fits_get_hdrspace(fptr, &nkeys, nullptr, &status);
    fits_read_record(fptr, n, card, &status);
    bool continued = status == 0 && card_string(card, text, note) && ends_in_ampersand(text);
    if (comment != nullptr) std::strcpy(comment, status == 0 ? note : "");
    while (continued && n + more < nkeys) {
        fits_read_record(fptr, n + more + 1, card, &status);
        if (status != 0 || std::strncmp(card, "CONTINUE  ", 10) != 0 || !card_string(card, text, note) ||
            text[0] == '\0')
            break;
        ++more;
        if (comment != nullptr && note[0] != '\0') std::strcpy(comment, note);
        continued = ends_in_ampersand(text);
    }
    return more;
}

// Replaces record `n` of the current header by `card` and deletes the
// CONTINUE cards that carried on the value it replaces, as CFITSIO's update
// by name does.
void replace_record(fitsfile* fptr, int n, const char* card) {
    const int more = continuation_count(fptr, n, nullptr);
    fits_modify_record(fptr, n, card, &_status);
    for (int k = 0; k < more; ++k) fits_delete_record(fptr, n + 1, &_status);
}

// Finds the first card of keyword `name` in the current header: its record
// number in *pos, the number of CONTINUE cards after it that carry on its
// value in *more, and the last comment of those cards in `comment`
// (FLEN_COMMENT bytes).  False, with the record after the last in *pos,
// when the header lacks the keyword; a failure of the search stays in the
// register.
bool find_string_cards(fitsfile* fptr, const char* name, int* pos, int* more, char* comment) {
    char card[FLEN_CARD];
    int nkeys = 0, next = 0, status = 0;
    *more = 0;
    comment[0] = '\0';
    fits_read_record(fptr, 0, card, &status);  // record 0 rewinds: the search starts at the first card
    fits_read_card(fptr, name, card, &status);
    fits_get_hdrpos(fptr, &nkeys, &next, &_status);
    if (status == KEY_NO_EXIST) {
        *pos = nkeys + 1;
        return false;
    }
    if (status != 0) _status = status;
    *pos = next - 1;
    *more = continuation_count(fptr, *pos, comment);
    return true;
}

// How a string update writes its value: on one card CFITSIO makes, on the
// cards of the long-string convention made here, or on one HIERARCH card
// that must hold it whole.
enum class string_cards : unsigned char { one_card, long_string, hierarch };

// The cards of string `value` of keyword `name`.  A value that fits on any
// card of a name no longer than the keyword field goes on one card.
// CFITSIO's plain update would cut a longer value at one card and report
// success; the long-string convention keeps all of it.  A HIERARCH card
// takes no long string.
string_cards cards_of_string(const char* name, const char* value) {
    const size_t quoted = quoted_length(value, std::strlen(value));
    if (quoted <= MAX_SHORT_NAME_STRING && strnlen(name, NAME_FIELD + 1) <= NAME_FIELD) return string_cards::one_card;
    if (goes_on_hierarch_card(name)) return string_cards::hierarch;
    return quoted <= MAX_CARD_STRING ? string_cards::one_card : string_cards::long_string;
}

// True, with BAD_KEYCHAR or CFITSIO's status in the register, when the card
// CFITSIO makes for string `value` under keyword `name` does not hold the
// whole value: the card must end in the quoted value it was given, and that
// must be the value CFITSIO parses from it.  The room a HIERARCH card leaves
// shrinks with the name, and CFITSIO cuts a string that does not fit, at
// times inside a doubled quote, which its parser then closes again.
bool refuses_cut_string(const char* name, const char* value) {
    const size_t len = std::strlen(value);
    bool holds = quoted_length(value, len) <= MAX_CARD_STRING;
    if (holds) {
        char quoted[FLEN_VALUE], card[FLEN_CARD], parsed[FLEN_VALUE], comment[FLEN_COMMENT];
        quote_string_part(value, len, false, quoted);
        int status = 0;
        fits_make_key(name, quoted, nullptr, card, &status);
        fits_parse_value(card, parsed, comment, &status);
        if (status != 0) return cfitsio_refusal(status);
        const size_t used = std::strlen(card), tail = std::strlen(quoted);
        holds = used >= tail && std::strcmp(card + used - tail, quoted) == 0 && std::strcmp(parsed, quoted) == 0;
    }
    if (holds) return false;
    fail(BAD_KEYCHAR, "keyword %s: the value of %zu characters does not fit on its card", name, len);
    return true;
}

// Puts `card` at record `pos` of the current header, shifting the records
// from there on.  A card after the last is appended: CFITSIO's insertion
// reads the place it writes to, which past the end of a new file's header
// lies past the end of the file.
void put_record(fitsfile* fptr, int pos, const char* card) {
    int nkeys = 0;
    fits_get_hdrspace(fptr, &nkeys, nullptr, &_status);
    if (pos > nkeys)
        fits_write_record(fptr, card, &_status);
    else
        fits_insert_record(fptr, pos, card, &_status);
}

// Sets string keyword `name`, a name of the keyword field, to `value`, which
// one card cannot hold, with the long-string convention: the value's cards
// take the place of the keyword's card and its CONTINUE cards, or follow the
// last card, and the header receives the LONGSTRN card that announces the
// convention, once.  CFITSIO's own writer loses count of doubled quotes and
// then reads before the value or never ends, so the cards are made here:
// each takes what its columns hold without cutting a doubled quote, and each
// but the last ends its string in '&'.  The keyword's old comment goes on
// the last card, cut to what fits, as CFITSIO cuts a comment.
void write_long_string(fitsfile* fptr, const char* name, const char* value) {
    fits_write_errmark();  // what the reads on the way leave is dropped after a success
    const size_t len = significant_length(value);
    size_t quoted = quoted_length(value, len);  // of the characters not yet written
    if (quoted > MAX_CARD_STRING) fits_write_key_longwarn(fptr, &_status);
    if (_status != 0) return;
    int pos = 0, more = 0;
    char comment[FLEN_COMMENT];
    if (find_string_cards(fptr, name, &pos, &more, comment))
        for (int k = 0; k <= more; ++k) fits_delete_record(fptr, pos, &_status);
    const char* note = comment[0] != '\0' ? comment : nullptr;
    char text[FLEN_VALUE];
    char card[FLEN_CARD];
    size_t from = 0;
    for (bool first = true; _status == 0; first = false) {
        const bool last = quoted <= MAX_CARD_STRING;
        size_t count = len - from;
        if (!last) {
            size_t used = 0;
            for (count = 0;; ++count) {
                size_t width = value[from + count] == '\'' ? 2 : 1;
                if (used + width > MAX_CONTINUED_STRING) break;
                used += width;
            }
            quoted -= used;
        }
        quote_string_part(value + from, count, !last, text);
        fits_make_key(first ? name : "CONTINUE", text, last ? note : nullptr, card, &_status);
        if (!first) card[NAME_FIELD] = ' ';  // a CONTINUE card has no value indicator
        put_record(fptr, pos++, card);
        if (last) break;
        from += count;
    }
    if (_status == 0) fits_clear_errmark();
}

// The keywords CFITSIO reads to lay out an HDU.  It trusts what it finds in
// them when it parses a header: a value of the wrong type, a negative count
// or a data size beyond 64 bits makes it overflow a buffer or compute a
// negative size later.  The card writes refuse such values before the
// header changes; copies bring headers CFITSIO has parsed already.
enum structural_kind : unsigned char {
    NOT_STRUCTURAL,
    KEY_SIMPLE,
    KEY_XTENSION,
    KEY_BITPIX,
    KEY_NAXIS,
    KEY_NAXISN,
    KEY_PCOUNT,
    KEY_GCOUNT,
    KEY_TFIELDS,
    KEY_TFORMN,
    KEY_TBCOLN,
    KEY_THEAP
};

// The status of a refused value of each kind, CFITSIO's own for the keyword,
// in the order of the kinds.
constexpr int STRUCTURAL_STATUS[] = {0,         BAD_SIMPLE,  UNKNOWN_EXT, BAD_BITPIX, BAD_NAXIS,   BAD_NAXES,
                                     BAD_PCOUNT, BAD_GCOUNT, BAD_TFIELDS, BAD_TFORM,  BAD_TBCOL, BAD_HEAP_PTR};

constexpr LONGLONG BITS_PER_BYTE = 8;

// True when a card or name starting with `c` may be of a structural keyword,
// on its own card or on a HIERARCH card, which CFITSIO's header reader takes
// for the keyword after "HIERARCH ": a quick test that lets every other card
// through untouched.
bool may_be_structural(char c) {
    switch (c) {
        case 'S': case 's': case 'X': case 'x': case 'B': case 'b': case 'N': case 'n':
        case 'P': case 'p': case 'G': case 'g': case 'T': case 't': case 'H': case 'h':
            return true;
        default:
            return false;
    }
}

// Keyword `name` as CFITSIO writes it on a card of the keyword field, into
// `key` (NAME_FIELD + 1 bytes): without its leading and trailing blanks, in
// upper case.  False for a longer name, which no structural keyword has.
bool field_name(const char* name, char* key) {
    while (*name == ' ') ++name;
    size_t len = std::strlen(name);
    while (len > 0 && name[len - 1] == ' ') --len;
    if (len > NAME_FIELD) return false;
    for (size_t i = 0; i < len; ++i) key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    key[len] = '\0';
    return true;
}

// The index of `key` when it is `stem` followed by digits that make 1 or
// more, as CFITSIO numbers the columns and axes of its indexed keywords; 0
// otherwise.  A key of the keyword field has three digits at most.
int keyword_index(const char* key, const char* stem) {
    const size_t n = std::strlen(stem);
    if (std::strncmp(key, stem, n) != 0 || key[n] == '\0') return 0;
    int index = 0;
    for (const char* d = key + n; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9') return 0;
        index = index * 10 + (*d - '0');
    }
    return index;
}

// The structural keywords of one name, and the stems of the indexed ones.
struct keyword_kind {
    const char* name;
    structural_kind kind;
};
constexpr keyword_kind PLAIN_KEYWORDS[] = {
    {"SIMPLE", KEY_SIMPLE}, {"XTENSION", KEY_XTENSION}, {"BITPIX", KEY_BITPIX},   {"NAXIS", KEY_NAXIS},
    {"PCOUNT", KEY_PCOUNT}, {"GCOUNT", KEY_GCOUNT},     {"TFIELDS", KEY_TFIELDS}, {"THEAP", KEY_THEAP}};
constexpr keyword_kind INDEXED_KEYWORDS[] = {{"NAXIS", KEY_NAXISN}, {"TFORM", KEY_TFORMN}, {"TBCOL", KEY_TBCOLN}};

// The kind of keyword `key` (a name of the keyword field, in upper case),
// with the index of an indexed one in *index.
structural_kind kind_of_keyword(const char* key, int* index) {
    *index = 0;
    for (const keyword_kind& k : PLAIN_KEYWORDS)
        if (std::strcmp(key, k.name) == 0) return k.kind;
    for (const keyword_kind& k : INDEXED_KEYWORDS)
        if ((*index = keyword_index(key, k.name)) > 0) return k.kind;
    return NOT_STRUCTURAL;
}

// The value of `card` (80 characters at most) as CFITSIO parses it: its type
// in *type as fits_get_keytype names it ('C' string, 'L' logical, 'I'
// integer, 'F' floating point, 'X' complex; 'U' when the card has none), and
// its text in `text` (FLEN_VALUE bytes), a string's without its quotes.
void card_value(char* card, char* type, char* text) {
    char value[FLEN_VALUE];
    int status = 0;
    *type = 'U';
    text[0] = '\0';
    fits_parse_value(card, value, nullptr, &status);
    if (status != 0 || value[0] == '\0') return;
    fits_get_keytype(value, type, &status);
    if (*type != 'C')
        std::strcpy(text, value);
    else if (!unquote_string(value, text))
        text[0] = '\0';
}

// How a detail names a value of type `type`, as card_value gives it.
const char* type_name(char type) {
    switch (type) {
        case 'C':
            return "a string";
        case 'L':
            return "a logical";
        case 'I':
            return "an integer";
        case 'F':
            return "a floating-point value";
        case 'X':
            return "a complex value";
        default:
            return "no value";
    }
}

// The integer value of record `record` of the current header in *value, with
// its kind and index, when the record is a card of a keyword that sizes the
// data: BITPIX, NAXIS, NAXISn, PCOUNT, GCOUNT or THEAP.
bool sizing_card(fitsfile* fptr, int record, structural_kind* kind, int* index, LONGLONG* value) {
    char card[FLEN_CARD];
    char name[FLEN_KEYWORD];
    char key[NAME_FIELD + 1];
    int len = 0, status = 0;
    fits_read_record(fptr, record, card, &status);
    if (status != 0 || !may_be_structural(card[0])) return false;
    fits_get_keyname(card, name, &len, &status);
    if (status != 0 || !field_name(name, key)) return false;
    *kind = kind_of_keyword(key, index);
    if (*kind != KEY_BITPIX && *kind != KEY_NAXIS && *kind != KEY_NAXISN && *kind != KEY_PCOUNT &&
        *kind != KEY_GCOUNT && *kind != KEY_THEAP)
        return false;
    char type = 'U';
    char text[FLEN_VALUE];
    card_value(card, &type, text);
    return type == 'I' && integer_of_text(text, value) == 0;
}

// True when each step of `a` x `b` stays within 64 bits, with the product in
// *a.  Lengths and counts of 0 count as 1: CFITSIO multiplies its axes in
// order, and a random-groups header has an NAXIS1 of 0 that it counts so.
bool multiply_size(LONGLONG* a, LONGLONG b) { return !__builtin_mul_overflow(*a, b > 0 ? b : 1, a); }

// True, with the keyword's status and a detail, when keyword `key` of `kind`
// (axis `index` for NAXISn) set to `value` makes the data the current header
// declares count more bits than 64 bits hold: |BITPIX| x GCOUNT x (PCOUNT +
// NAXIS1 x ... x NAXISn), and the heap's end, THEAP + PCOUNT bytes, when the
// header has a THEAP.  The other values are the header's own (the first card
// of each keyword; BITPIX 8, PCOUNT 0 and GCOUNT 1 when absent, all NAXISn
// when NAXIS is), the card written taking the place of its keyword's card.
bool refuses_data_size(fitsfile* fptr, structural_kind kind, int index, LONGLONG value, const char* key) {
    LONGLONG found[KEY_THEAP + 1];
    for (LONGLONG& f : found) f = -1;
    int nkeys = 0, status = 0;
    fits_get_hdrspace(fptr, &nkeys, nullptr, &status);
    structural_kind k = NOT_STRUCTURAL;
    int i = 0;
    LONGLONG v = 0;
    for (int r = 1; r <= nkeys; ++r)
        if (sizing_card(fptr, r, &k, &i, &v) && k != KEY_NAXISN && k != kind && found[k] < 0)
            found[k] = k == KEY_BITPIX ? std::llabs(v) : v;
    found[kind] = kind == KEY_BITPIX ? std::llabs(value) : value;
    const LONGLONG bits = found[KEY_BITPIX] > 0 && found[KEY_BITPIX] <= 64 ? found[KEY_BITPIX] : BITS_PER_BYTE;
    const LONGLONG naxis = found[KEY_NAXIS] >= 0 ? std::min<LONGLONG>(found[KEY_NAXIS], MAX_FITS_AXES) : MAX_FITS_AXES;
    const LONGLONG pcount = std::max(found[KEY_PCOUNT], LONGLONG{0});
    bool fits = true;
    if (found[KEY_THEAP] >= 0) {
        LONGLONG heap_end = 0;
        fits = !__builtin_add_overflow(found[KEY_THEAP], pcount, &heap_end) && multiply_size(&heap_end, BITS_PER_BYTE);
    }
    if (fits && kind != KEY_THEAP) {
        LONGLONG size = 1;
        for (int r = 1; r <= nkeys && fits; ++r)
            if (sizing_card(fptr, r, &k, &i, &v) && k == KEY_NAXISN && i <= naxis &&
                !(kind == KEY_NAXISN && i == index))
                fits = multiply_size(&size, v);
        if (kind == KEY_NAXISN && index <= naxis) fits = fits && multiply_size(&size, value);
        fits = fits && !__builtin_add_overflow(size, pcount, &size) && multiply_size(&size, found[KEY_GCOUNT]) &&
               multiply_size(&size, bits);
    }
    if (fits) return false;
    fail(STRUCTURAL_STATUS[kind],
         "keyword %s = %lld: the data the header declares would count more bits than 64 bits hold", key, value);
    return true;
}

// The table type the first card of the current header declares, as
// type_of_extension tells it from the XTENSION value without its leading
// blanks: ASCII_TBL, BINARY_TBL, or IMAGE_HDU for any other header, or none
// yet.
int declared_table(fitsfile* fptr) {
    char card[FLEN_CARD];
    int status = 0;
    fits_read_record(fptr, 1, card, &status);
    if (status != 0 || std::strncmp(card, "XTENSION", NAME_FIELD) != 0) return IMAGE_HDU;
    char type = 'U';
    char text[FLEN_VALUE];
    card_value(card, &type, text);
    return type == 'C' ? type_of_extension(text + std::strspn(text, " ")) : IMAGE_HDU;
}

// True when binary-table code `code` is one CFITSIO's parser takes and its
// cell counts no more bits than 64 bits hold.  A repeat count beyond 2^60
// gives every cell but a bit array more bits than that, and CFITSIO
// converts the count through a double, which could leave the range of 64
// bits: it is refused before the parser sees it.
bool binary_cell_fits(char* code) {
    const char* c = code;
    while (*c == ' ') ++c;
    const char* letter = c;
    if (*c >= '0' && *c <= '9') {
        char* end = nullptr;
        errno = 0;
        long long repeat = std::strtoll(c, &end, 10);
        if (errno == ERANGE || repeat > LLONG_MAX / BITS_PER_BYTE) return false;
        letter = end;
    }
    int datacode = 0, status = 0;
    LONGLONG repeat = 0;
    long width = 0;
    if (fits_binary_tformll(code, &datacode, &repeat, &width, &status) != 0) return false;
    LONGLONG bytes = 0;  // of one element
    if (datacode < 0)
        bytes = std::toupper(static_cast<unsigned char>(*letter)) == 'Q' ? 16 : 8;  // a descriptor into the heap
    else if (datacode == TBIT)
        return true;  // a bit an element, which stays within the bound above
    else
        bytes = datacode / 10;  // CFITSIO's type codes hold the bytes of an element in their tens
    LONGLONG bits = repeat;
    return multiply_size(&bits, bytes) && multiply_size(&bits, BITS_PER_BYTE);
}

// True, with BAD_TFORM and a detail, when `tform`, the value of TFORMn
// keyword `key`, is a code that CFITSIO's parser for the header's table type
// rejects (either parser, while the header says no table type), or one of a
// cell of more bits than 64 bits count.  Its trailing blanks do not count,
// as CFITSIO's reading of a string drops them.
bool refuses_tform(fitsfile* fptr, const char* key, const char* tform) {
    if (std::strlen(tform) > MAX_CARD_STRING) {
        fail(BAD_TFORM, "keyword %s: a TFORM code of %zu characters does not fit on its card", key,
             std::strlen(tform));
        return true;
    }
    char code[FLEN_VALUE];
    std::strcpy(code, tform);
    for (size_t len = std::strlen(code); len > 0 && code[len - 1] == ' '; --len) code[len - 1] = '\0';
    const int table = declared_table(fptr);
    int datacode = 0, decimals = 0, status = 0;
    long width = 0;
    if (table != BINARY_TBL && fits_ascii_tform(code, &datacode, &width, &decimals, &status) == 0) return false;
    if (table != ASCII_TBL && binary_cell_fits(code)) return false;
    fail(BAD_TFORM, "keyword %s = '%s': CFITSIO takes no such TFORM code for %s", key, tform,
         table == ASCII_TBL ? "an ASCII table" : table == BINARY_TBL ? "a binary table" : "a table");
    return true;
}

// True, with the keyword's status and a detail, when keyword `name` set to a
// value of type `type` and text `text` (as card_value gives them) is a
// structural keyword CFITSIO cannot take: SIMPLE not a logical, XTENSION not
// a string, TFORMn not a code CFITSIO takes, and BITPIX, NAXIS, NAXISn,
// PCOUNT, GCOUNT, TFIELDS, TBCOLn and THEAP not an integer within 64 bits,
// BITPIX not one of CFITSIO's six, NAXIS or TFIELDS outside 0 to 999, a
// length or count below 0, TBCOLn below 1, or a data size beyond 64 bits of
// bits.  The header is read, not changed, and CFITSIO's place in it stays.
bool refuses_structural_value(fitsfile* fptr, const char* name, char type, const char* text) {
    char key[NAME_FIELD + 1];
    int index = 0;
    if (!field_name(name, key)) return false;
    const structural_kind kind = kind_of_keyword(key, &index);
    if (kind == NOT_STRUCTURAL) return false;
    const int status = STRUCTURAL_STATUS[kind];
    const char due = kind == KEY_SIMPLE ? 'L' : kind == KEY_XTENSION || kind == KEY_TFORMN ? 'C' : 'I';
    if (type != due) {
        fail(status, "keyword %s takes %s; the card gives %s", key, type_name(due), type_name(type));
        return true;
    }
    if (kind == KEY_SIMPLE || kind == KEY_XTENSION) return false;
    LONGLONG value = 0;
    if (kind != KEY_TFORMN) {
        const int conversion = integer_of_text(text, &value);
        if (conversion != 0) {
            fail(status, conversion == NUM_OVERFLOW ? "keyword %s = %s: the integer lies beyond 64 bits"
                                                    : "keyword %s = %s is no integer",
                 key, text);
            return true;
        }
        const char* rule = nullptr;
        if (kind == KEY_BITPIX) {
            if (value != BYTE_IMG && value != SHORT_IMG && value != LONG_IMG && value != LONGLONG_IMG &&
                value != FLOAT_IMG && value != DOUBLE_IMG)
                rule = "BITPIX is 8, 16, 32, 64, -32 or -64";
        } else if ((kind == KEY_NAXIS && (value < 0 || value > MAX_FITS_AXES)) ||
                   (kind == KEY_TFIELDS && (value < 0 || value > MAX_FITS_COLUMNS))) {
            rule = "it lies in 0 to 999";
        } else if (kind == KEY_TBCOLN && value < 1) {
            rule = "a column starts at byte 1 or later";
        } else if (value < 0) {
            rule = "a length or count is never negative";
        }
        if (rule != nullptr) {
            fail(status, "keyword %s = %lld: %s", key, value, rule);
            return true;
        }
        if (kind == KEY_TFIELDS || kind == KEY_TBCOLN) return false;
    }
    // The checks below read the header; CFITSIO's next keyword search starts
    // where the last one left it, so that place is kept.
    int nkeys = 0, place = 0, read_status = 0;
    fits_get_hdrpos(fptr, &nkeys, &place, &read_status);
    fits_write_errmark();
    const bool refused =
        kind == KEY_TFORMN ? refuses_tform(fptr, key, text) : refuses_data_size(fptr, kind, index, value, key);
    if (!refused) fits_clear_errmark();
    char card[FLEN_CARD];
    fits_read_record(fptr, place - 1, card, &read_status);  // record 0 rewinds to the start
    return refused;
}

// True, with the keyword's status and a detail, when card `keystring`, to be
// written into the current header of `fptr`, sets a structural keyword to a
// value CFITSIO cannot take (see refuses_structural_value).  The card is read
// as CFITSIO stores it (see card_as_stored), its keyword as fits_get_keyname
// names it: on a HIERARCH card, the name after "HIERARCH ".
bool refuses_structural_card(fitsfile* fptr, const char* keystring) {
    if (!may_be_structural(keystring[0])) return false;
    char card[FLEN_CARD];
    card_as_stored(keystring, card);
    char name[FLEN_KEYWORD];
    int namelen = 0, status = 0;
    fits_get_keyname(card, name, &namelen, &status);
    char type = 'U';
    char text[FLEN_VALUE];
    card_value(card, &type, text);
    return refuses_structural_value(fptr, name, type, text);
}

// Keyword `name` of a typed update as CFITSIO's header reader names it, into
// `key` (FLEN_KEYWORD bytes): the keyword of the card CFITSIO makes of the
// name, as stored.  CFITSIO keeps a name that starts with "HIERARCH " or
// "hierarch " on a HIERARCH card of the keyword after it; any other long
// name gets a "HIERARCH " of its own.  False when CFITSIO makes no card of
// the name, so that the update fails there.
bool keyword_of_name(const char* name, char* key) {
    char value[] = "0";
    char made[FLEN_CARD], card[FLEN_CARD];
    int len = 0, status = 0;
    fits_write_errmark();
    fits_make_key(name, value, nullptr, made, &status);
    fits_clear_errmark();
    if (status != 0) return false;
    card_as_stored(made, card);
    fits_get_keyname(card, key, &len, &status);
    return status == 0;
}

// The same for a typed update of keyword `name` of the current header of
// `fptr` to a value of type `type` and text `text`.
bool refuses_structural_update(fitsfile* fptr, const char* name, char type, const char* text) {
    if (name == nullptr) return false;
    const char* first = name;
    while (*first == ' ') ++first;
    char key[FLEN_KEYWORD];
    return may_be_structural(*first) && keyword_of_name(name, key) && refuses_structural_value(fptr, key, type, text);
}

// Typed updates differ only in the datatype code CFITSIO converts from, and
// in the type and text of the value the structural check is given.
int update_typed_keyword(FITS_ID ff, int datatype, const char* name, void* value, char type, const char* text) {
    FITS_FILE_INFO* rec = writable_record(ff);
    if (rec == nullptr) return -1;
    if (refuses_structural_update(rec->fptr, name, type, text)) return -1;
    _status = 0;
    fits_update_key(rec->fptr, datatype, name, value, nullptr, &_status);
    return result_from_status();
}

// The float and double updates: `value` as the shortest text that reads
// back exactly, with no comment.  NaN and the infinities have no FITS text
// and are refused with BAD_F2C, CFITSIO's status for them: its update of an
// existing keyword would go on to make a card of a text it never wrote.
int update_real_keyword(FITS_ID ff, const char* name, double value, bool as_float) {
    FITS_FILE_INFO* rec = writable_record(ff);
    if (rec == nullptr) return -1;
    if (refuses_structural_update(rec->fptr, name, 'F', "")) return -1;
    if (!std::isfinite(value)) return fail(BAD_F2C, "keyword %s: %g has no FITS text", name, value);
    _status = 0;
    int digits = exact_digits(value, as_float);
    if (as_float)
        fits_update_key_flt(rec->fptr, name, static_cast<float>(value), -digits, nullptr, &_status);
    else
        fits_update_key_dbl(rec->fptr, name, value, -digits, nullptr, &_status);
    return result_from_status();
}

}  // namespace

int FITS_write_keyword(FITS_ID fits, const char* keystring) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // CFITSIO keeps the END card of every header itself; a copied END is dropped.
    if (is_end_card(keystring)) return succeeded();
    if (refuses_write(rec) || refuses_structural_card(rec->fptr, keystring)) return -1;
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
    if (is_end_card(keystring)) return succeeded();
    if (refuses_write(rec) || refuses_structural_card(rec->fptr, keystring)) return -1;
    char card[FLEN_CARD];
    card_as_stored(keystring, card);
    card_update update = update_of(card);
    if (refuses_continue_card(update)) return -1;
    _status = 0;
    if (update == card_update::append) {
        fits_write_record(rec->fptr, keystring, &_status);
    } else if (update == card_update::by_full_name) {
        char name[FLEN_CARD];
        int len = 0;
        fits_get_keyname(card, name, &len, &_status);
        int n = record_of_keyword(rec->fptr, name);
        if (n > 0)
            replace_record(rec->fptr, n, keystring);
        else
            fits_write_record(rec->fptr, keystring, &_status);
    } else {
        // The keyword field as it stands, blanks included: CFITSIO's lookup
        // ignores trailing blanks, and a shorter card is its own name.
        char name[NAME_FIELD + 1];
        std::strncpy(name, keystring, NAME_FIELD);
        name[NAME_FIELD] = '\0';
        fits_update_card(rec->fptr, name, keystring, &_status);
    }
    return result_from_status();
}

int FITS_update_int_keyword(FITS_ID fits, const char* name, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return update_typed_keyword(fits, TINT, name, &value, 'I', text);
}

int FITS_update_bool_keyword(FITS_ID fits, const char* name, int value) {
    return update_typed_keyword(fits, TLOGICAL, name, &value, 'L', value != 0 ? "T" : "F");
}

int FITS_update_float_keyword(FITS_ID fits, const char* name, float value) {
    return update_real_keyword(fits, name, value, true);
}

int FITS_update_double_keyword(FITS_ID fits, const char* name, double value) {
    return update_real_keyword(fits, name, value, false);
}

int FITS_update_string_keyword(FITS_ID fits, const char* name, const char* value) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_unprintable_string(name, value)) return -1;
    if (refuses_structural_update(rec->fptr, name, 'C', value)) return -1;
    const string_cards cards = cards_of_string(name, value);
    // CFITSIO cuts a value too long for the HIERARCH card, and continues
    // such a card without the '&' that makes readers follow it: a value
    // that one card cannot hold is refused before the header changes.
    // CFITSIO warns about every HIERARCH card it makes; after a success the
    // warnings are dropped, so that no later failure's detail takes them.
    if (cards == string_cards::hierarch) {
        fits_write_errmark();
        if (refuses_cut_string(name, value)) return -1;
    }
    _status = 0;
    if (cards == string_cards::long_string)
        write_long_string(rec->fptr, name, value);
    else
        fits_update_key(rec->fptr, TSTRING, name, const_cast<char*>(value), nullptr, &_status);
    if (cards == string_cards::hierarch && _status == 0) fits_clear_errmark();
    return result_from_status();
}

int FITS_delete_keywords(FITS_ID fits, int* keyword_count) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    *keyword_count = 0;
    // The register is not cleared: after an earlier failure nothing is
    // deleted, and an earlier KEY_OUT_BOUNDS stays a success.
    if (refuses_after_earlier_failure("FITS_delete_keywords: nothing deleted"))
        return _status == KEY_OUT_BOUNDS ? 1 : -1;
    // Deleting from the last record keeps CFITSIO from shifting the rest of
    // the header at every step; the final delete, on the empty header, gives
    // KEY_OUT_BOUNDS, the sign of success.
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
    if (_status == KEY_OUT_BOUNDS) {
        // The status stays in the register, with words that call it a success.
        fail(KEY_OUT_BOUNDS,
             "FITS_delete_keywords: every record deleted, the header is empty; KEY_OUT_BOUNDS (203) is the sign of "
             "that success");
        return 1;
    }
    result_from_status();
    return -1;
}

// ==== Keyword reading and header walk =========================================

namespace {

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

// CFITSIO's conversion of a value text takes strtod's ERANGE for an
// overflow, and so refuses the subnormal doubles (5E-324 among them) that
// the double update writes and other readers read.  After such a refusal of
// keyword `name`, the float or double read converts the value text itself:
// a text that strtod reads whole as a subnormal double is the
// value, given in `datatype` (a float then underflows, as CFITSIO's float
// read of any double below the float range does); so is such a number
// between the quotes of a string value.  Every other text keeps
// NUM_OVERFLOW.
void read_subnormal_value(fitsfile* fptr, int datatype, const char* name, void* value) {
    _status = 0;
    search_from_found_card(fptr);
    char text[FLEN_VALUE] = "";
    fits_read_keyword(fptr, name, text, nullptr, &_status);
    // A string value holding a number is read as that number, as CFITSIO
    // reads it: the text between its quotes.
    char* number = text;
    char* last_quote = std::strrchr(text, '\'');
    if (text[0] == '\'' && last_quote != text) {
        number = text + 1;
        *last_quote = '\0';
    }
    char* exponent = std::strchr(number, 'D');  // FORTRAN's exponent letter, which CFITSIO reads
    if (exponent != nullptr) *exponent = 'E';
    char* end = nullptr;
    double d = std::strtod(number, &end);
    bool whole = end != number && (*end == '\0' || *end == ' ');
    if (_status != 0 || !whole || std::fpclassify(d) != FP_SUBNORMAL) {
        _status = NUM_OVERFLOW;
        return;
    }
    fits_clear_errmsg();
    if (datatype == TFLOAT)
        *static_cast<float*>(value) = static_cast<float>(d);
    else
        *static_cast<double*>(value) = d;
}

// The float and double reads: CFITSIO's conversion, and the read of a
// subnormal value after CFITSIO's refusal of it.
int read_real_keyword(FITS_ID ff, int datatype, const char* name, void* value) {
    FITS_FILE_INFO* rec = open_record(ff);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_read_key(rec->fptr, datatype, name, value, nullptr, &_status);
    if (_status == NUM_OVERFLOW) read_subnormal_value(rec->fptr, datatype, name, value);
    return keyword_result(name);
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

}  // namespace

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
    return read_real_keyword(fits, TFLOAT, name, value);
}

int FITS_read_double_keyword(FITS_ID fits, const char* name, double* value) {
    return read_real_keyword(fits, TDOUBLE, name, value);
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
    if (_status == 0 && ends_in_ampersand(text))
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
        return one_keeping_block_failure();
    }
    int nkeys = 0;
    fits_get_hdrspace(rec->fptr, &nkeys, nullptr, &_status);
    if (rec->current_keyword_number + 1 > nkeys) {
        std::strcpy(keyword, "END");
        _is_end = 1;
        if (_status != 0) take_cfitsio_detail();
        return one_keeping_block_failure();
    }
    // The end flag is 0 here.
    fits_read_record(rec->fptr, rec->current_keyword_number + 1, keyword, &_status);
    if (_status != 0) {
        // The empty string and the status in the register tell the caller;
        // the next call tries the same record again.
        keyword[0] = '\0';
        take_cfitsio_detail();
        return one_keeping_block_failure();
    }
    ++rec->current_keyword_number;
    if (keyword[0] == '\0') std::strcpy(keyword, "  ");
    return one_keeping_block_failure();
}

// ==== Image geometry and HDU selection ========================================

namespace {

// True, with CFITSIO's status in the register, when CFITSIO cannot read the
// header of the current HDU of `rec` afresh.  After a failed read of a
// header (a new HDU whose cards are not written yet) CFITSIO keeps the
// description of the HDU current before, which the image calls then take
// for this one's: the type, the axes, and a table's columns, which a pixel
// call dereferences.  So the header of any HDU but the one an image open or
// such a read has described, or the handle's described table, is read
// afresh until a read succeeds, with the library's scaling put back after
// it.  Otherwise the register stays as it was.
bool refuses_undescribed_hdu(FITS_FILE_INFO* rec) {
    const int current = current_hdu_number(rec->fptr);
    if (rec->image_hdu == current || (rec->columns_described && rec->table_hdu == current)) return false;
    const int kept = _status;
    if (refuses_fresh_read(rec->fptr)) return true;
    const int status = restore_library_scaling(rec);
    if (status != 0) return cfitsio_refusal(status);
    rec->image_hdu = current;
    _status = kept;
    return false;
}

// Makes HDU `extension_number` (0 = primary) current for an image open and
// gives its number of axes in *naxis.  True, with NOT_IMAGE or BAD_DIMEN in
// the register and the HDU moved to current, when the handle cannot take the
// HDU as its image: an HDU other than the primary that is not an image, or
// one of more axes than a handle keeps.  A move that fails is judged only by
// the type it reports: unless that is refused, the result is false with the
// move's status in the register and *naxis 0, so that the later calls of the
// open do nothing and the image state is overwritten with zeros.
bool refuses_image_hdu(FITS_FILE_INFO* rec, int extension_number, int* naxis) {
    int hdutype = IMAGE_HDU;
    *naxis = 0;
    const int before = current_hdu_number(rec->fptr);
    move_to_hdu(rec->fptr, extension_number, &hdutype);
    // A move to another HDU reads its header; one to the current HDU reads
    // nothing, and a header not described is read afresh, its failure
    // taken as a failed move's.
    if (_status == 0 && current_hdu_number(rec->fptr) != before)
        rec->image_hdu = current_hdu_number(rec->fptr);
    else if (_status == 0 && refuses_undescribed_hdu(rec))
        hdutype = IMAGE_HDU;
    else if (_status == 0)
        fits_get_hdu_type(rec->fptr, &hdutype, &_status);
    if (extension_number != 0 && hdutype != IMAGE_HDU) {
        fail(NOT_IMAGE, "HDU %d is not an image", extension_number);
        return true;
    }
    fits_get_img_dim(rec->fptr, naxis, &_status);
    if (*naxis > MAX_STORED_AXES) {
        fail(BAD_DIMEN, "HDU %d has %d axes; a handle keeps at most %d", extension_number, *naxis,
             MAX_STORED_AXES);
        return true;
    }
    return false;
}

// Takes the pixel datatype from the current HDU's BITPIX (unknown after a
// failed call) and rewinds the row cursor.
void store_image_type(FITS_FILE_INFO* rec) {
    int bitpix = 0;
    fits_get_img_type(rec->fptr, &bitpix, &_status);
    rec->datatype = FITS_bitpix_2_datatype(bitpix);
    rewind_image(rec);
}

// True while the header of the current HDU of `fptr` is being written: the
// HDU was appended and nothing has made CFITSIO read its header yet (it
// then reports room for any number of cards).  A move away would end the
// header where it stands and read it, which spoils a header not yet whole.
// Such an HDU is the last: CFITSIO appends HDUs at the end of the file.
bool header_being_written(fitsfile* fptr) {
    int nkeys = 0, more = 0, status = 0;
    fits_get_hdrspace(fptr, &nkeys, &more, &status);
    return status == 0 && more == -1;
}

// The type of the current HDU of `fptr` while its header is being written,
// told from its XTENSION value as CFITSIO tells it when it reads the
// header; a header with no XTENSION card (a primary header, or one not yet
// begun) is an image's.
int type_named_by_header(fitsfile* fptr) {
    char value[FLEN_VALUE] = "";
    int status = 0;
    fits_write_errmark();
    fits_read_key(fptr, TSTRING, "XTENSION", value, nullptr, &status);
    fits_clear_errmark();
    return status == 0 ? type_of_extension(value + std::strspn(value, " ")) : IMAGE_HDU;
}

// True, with BAD_HDU_NUM in the register, for a negative HDU number.
bool refuses_hdu_below_primary(int number) {
    if (number >= 0) return false;
    fail(BAD_HDU_NUM, "HDU %d: HDUs are numbered from 0, the primary HDU", number);
    return true;
}

// True, with END_OF_FILE or NO_END in the register, for a look at HDU
// `number`, not the current one, while the current header is being
// written or does not read: no HDU follows it, and one before it is reached
// only by a move that would end that header, or fail on it.
bool refuses_look_past_header_being_written(FITS_FILE_INFO* rec, int number) {
    fitsfile* fptr = rec->fptr;
    if (!header_being_written(fptr) && !refuses_undescribed_hdu(rec)) return false;
    const int current = current_hdu_number(fptr) - 1;
    if (number > current)
        fail(END_OF_FILE, "no HDU %d: HDU %d, whose header is being written, is the last", number, current);
    else
        fail(NO_END, "HDU %d is not visited while the header of HDU %d is being written: the move would end that "
                     "header where it stands",
             number, current);
    return true;
}

// Stores the type of HDU `number`, not the current one, in *type, through a
// move there and back, which puts the library's scaling back in force.  The
// move's failure stays in the register; the move back is made all the same.
void type_of_other_hdu(const FITS_FILE_INFO* rec, int number, int* type) {
    fitsfile* fptr = rec->fptr;
    const int back_to = current_hdu_number(fptr);
    if (number == INT_MAX) {
        fail(END_OF_FILE, "no HDU %d", number);  // CFITSIO counts from 1: it names no HDU there
        return;
    }
    fits_movabs_hdu(fptr, number + 1, type, &_status);
    if (_status == END_OF_FILE) fail(END_OF_FILE, "no HDU %d: the file ends before it", number);
    int status = 0;
    fits_movabs_hdu(fptr, back_to, nullptr, &status);
    if (status == 0) status = restore_library_scaling(rec);
    if (_status == 0) _status = status;
}

}  // namespace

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
    if (_status != 0) distrust_description(rec);
    if (_status != 0) return result_from_status();
    rec->image_hdu = 0;
    // Row layout: the row count first, then the pixels of a row, at two
    // bytes a pixel.
    rec->ndim = 2;
    rec->naxes[0] = nrows;
    rec->naxes[1] = sizerow / 2;
    rec->datatype = TSHORT;
    rewind_image(rec);
    return succeeded();
}

int FITS_open_img_extension(FITS_ID fits, int bitpix, int naxis, int* naxes) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_geometry(naxis, naxes)) return -1;
    _status = 0;
    fits_create_hdu(rec->fptr, &_status);
    if (_status != 0) distrust_description(rec);
    if (_status != 0) return result_from_status();
    rec->image_hdu = 0;
    store_geometry(rec, bitpix, naxis, naxes);
    return succeeded();
}

int FITS_open_old_image(FITS_ID fits, int extension_number, int* nrows, int* colsize) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    int naxis = 0;
    _status = 0;
    if (refuses_image_hdu(rec, extension_number, &naxis)) return -1;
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
    _status = 0;
    if (refuses_image_hdu(rec, extension_number, &naxis)) return -1;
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
    return one_keeping_block_failure();
}

int FITS_get_img_naxisn(FITS_ID fits, int n, int* naxisn) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (n < 1 || n > rec->ndim) return fail(BAD_DIMEN, "axis %d of an image of %d axes", n, rec->ndim);
    if (rec->naxes[n - 1] > INT_MAX)
        return fail(NUM_OVERFLOW, "axis %d is %lld long; an int holds at most %d", n, rec->naxes[n - 1], INT_MAX);
    _status = 0;
    *naxisn = static_cast<int>(rec->naxes[n - 1]);
    return succeeded();
}

int FITS_close_image(FITS_ID fits) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    for (LONGLONG& len : rec->naxes) len = 0;
    rec->ndim = 0;
    rewind_image(rec);
    return one_keeping_block_failure();
}

int FITS_get_num_hdus(FITS_ID fits, int* count) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    fitsfile* fptr = rec->fptr;
    const int current = current_hdu_number(fptr);
    // CFITSIO counts the HDUs after the current one by moving through them
    // and back.  While the current header is being written it moves nowhere
    // and leaves the current HDU uncounted.
    int n = 0;
    fits_get_num_hdus(fptr, &n, &_status);
    if (n >= current) {
        int status = restore_library_scaling(rec);
        if (_status == 0) _status = status;
    }
    if (_status != 0) return result_from_status();
    *count = std::max(n, current);
    return succeeded();
}

int FITS_get_hdu_type(FITS_ID fits, int number, int* type) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    fitsfile* fptr = rec->fptr;
    const bool current = number == current_hdu_number(fptr) - 1;
    if (refuses_hdu_below_primary(number)) return -1;
    if (!current && refuses_look_past_header_being_written(rec, number)) return -1;
    int found = IMAGE_HDU;
    _status = 0;
    if (!current)
        type_of_other_hdu(rec, number, &found);
    else if (header_being_written(fptr))
        found = type_named_by_header(fptr);
    else if (!refuses_undescribed_hdu(rec))
        fits_get_hdu_type(fptr, &found, &_status);
    if (_status != 0) return result_from_status();
    *type = found;
    return succeeded();
}

// ==== Pixel transfer ==========================================================

namespace {

// The first pixel of the transfers that take one.  CFITSIO reads one
// coordinate for every axis of the current HDU, which may have more axes than
// the geometry stored in the handle, so the array covers the most axes an HDU
// can have.  Only the second coordinate varies; all others are 1.  Filled on
// first use; a transfer then sets one coordinate, with no allocation and no
// query of the HDU.
thread_local LONGLONG first_pixel_coords[MAX_FITS_AXES];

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

// Pixels in one row of a row transfer: the second stored axis length, or on
// an image of one axis the length its open stored (the first in the natural
// layout, the second in the row layout).  0 when the row holds no pixels: on
// an image of no axes, or of two or more with a stored length of 0 on one of
// them.  Such an image has no pixel at all, and CFITSIO, which bounds no
// image write by the HDU's data, would put a row of another length past the
// HDU.
LONGLONG row_length(const FITS_FILE_INFO* rec) {
    const LONGLONG* len = rec->naxes;
    switch (rec->ndim) {
        case 1:
            return len[1] != 0 ? len[1] : len[0];
        case 2:
            return len[0] != 0 ? len[1] : 0;
        case 3:
            return len[0] != 0 && len[2] != 0 ? len[1] : 0;
        case 4:
            return len[0] != 0 && len[2] != 0 && len[3] != 0 ? len[1] : 0;
        default:
            return 0;
    }
}

// The pixels of a row of the row transfers in *len, as row_length gives
// them.  True, with NEG_AXIS in the register, when the row holds none.
bool refuses_empty_row(const FITS_FILE_INFO* rec, LONGLONG* len) {
    *len = row_length(rec);
    if (*len != 0) return false;
    if (rec->ndim == 0) {
        fail(NEG_AXIS, "an image of no axes has no row of pixels");
        return true;
    }
    char lengths[128];
    format_lengths(rec, rec->ndim, lengths, sizeof lengths);
    fail(NEG_AXIS, "an image of axis lengths %s has no row of pixels", lengths);
    return true;
}

// The product of the first `naxis` stored axis lengths (1 for none) in
// *count.  True, with BAD_NAXES in the register and *count untouched, when
// the product overflows 64 bits, as the lengths of a damaged header can.
bool refuses_pixel_count(const FITS_FILE_INFO* rec, int naxis, LONGLONG* count) {
    LONGLONG n = 1;
    for (int i = 0; i < naxis; ++i) {
        if (__builtin_mul_overflow(n, rec->naxes[i], &n)) {
            char lengths[128];
            format_lengths(rec, naxis, lengths, sizeof lengths);
            fail(BAD_NAXES, "axis lengths %s: more pixels than 64 bits count", lengths);
            return true;
        }
    }
    *count = n;
    return false;
}

// True, with BAD_DATATYPE in the register, when the image's BITPIX has no
// datatype the whole-image transfers could move its pixels in.
bool refuses_unknown_datatype(const FITS_FILE_INFO* rec) {
    if (rec->datatype != UNKNOWN_DATATYPE) return false;
    fail(BAD_DATATYPE, "the image's BITPIX has no datatype");
    return true;
}

// The stored axes a whole-image transfer counts: the image's own, or two for
// an image of one axis in the row layout, which stores its one row as a row
// count of 1 and the row's length.
int whole_image_axes(const FITS_FILE_INFO* rec) {
    return rec->ndim == 1 && rec->naxes[1] != 0 ? 2 : rec->ndim;
}

// Makes the write bound of `rec` that of its current HDU, from the HDU's own
// axes: CFITSIO places pixels by those, and writes them wherever that puts
// them, past the HDU's data too, over the next HDU.  Asked at every write, of
// the axes CFITSIO holds then: a header rewritten and read again since the
// last write, through any handle on the file, may give the HDU others.  An
// HDU that tells no axes, or has none, bounds no write: the write is then
// CFITSIO's to judge.  The register stays as it was.
void take_write_bound(FITS_FILE_INFO* rec) {
    rec->hdu_width = 0;
    rec->hdu_pixels = LLONG_MAX;
    int naxis = 0;
    int status = 0;
    fits_get_img_dim(rec->fptr, &naxis, &status);
    if (status == 0 && (naxis <= 0 || naxis > MAX_FITS_AXES)) return;
    if (status == 0) fits_get_img_sizell(rec->fptr, naxis, hdu_axes, &status);
    if (status != 0) {
        fits_clear_errmsg();
        return;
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
    // CFITSIO takes no second coordinate on an HDU of one axis, and would put
    // every row on the first: the one row is the whole HDU, and a row after
    // it lies past the HDU.
    rec->hdu_width = naxis >= 2 ? hdu_axes[0] : pixels;
    rec->hdu_pixels = pixels;
}

// True, with BAD_PIX_NUM in the register, when `count` pixels from the first
// pixel of row `row` (the row transfers' (1, row, 1, ...); row 1 starts at
// pixel 1) run past the current HDU's data.
bool refuses_write_past_hdu(FITS_FILE_INFO* rec, LONGLONG row, LONGLONG count) {
    take_write_bound(rec);
    LONGLONG before = 0;  // pixels before the first one written
    const bool past = (row > 1 && __builtin_mul_overflow(row - 1, rec->hdu_width, &before)) ||
                      count > rec->hdu_pixels || before > rec->hdu_pixels - count;
    if (!past) return false;
    fail(BAD_PIX_NUM, "%lld pixels from row %lld run past the %lld pixels of the HDU", count, row, rec->hdu_pixels);
    return true;
}

// Records that the library set the image scaling of the current HDU of
// `fptr` to `zero` with a scale of 1.
void note_image_scaling(fitsfile* fptr, double zero) {
    FITS_FILE_INFO* rec = record_of_file(fptr);
    if (rec == nullptr) return;
    library_scaling* s = scaling_of(rec);
    s->image_hdu = current_hdu_number(fptr);
    s->image_zero = zero;
}

// Sets CFITSIO's scaling of the current HDU to `zero` with a scale of 1,
// and records it as the library's own.
void set_offset(fitsfile* fptr, double zero) {
    scale_image(fptr, 1.0, zero, &_status);
    if (_status == 0) note_image_scaling(fptr, zero);
}

// Switches the scaling off, so that writes store the caller's values as
// they are.
void reset_scaling(fitsfile* fptr) { set_offset(fptr, 0.0); }

// True, with NOT_IMAGE in the register, when the current HDU of `rec` is not
// an image: CFITSIO's pixel calls would read a table's cells as pixels, or
// write into it as into an image of unset axes.  A header that CFITSIO
// cannot parse (a new HDU whose cards are not written yet) gives CFITSIO's
// status instead, which the transfer would have met, and is read afresh at
// every transfer until it reads (see refuses_undescribed_hdu).  The question
// runs on a status of its own, so that an image leaves the register as it
// was.
// CFITSIO takes a compressed image for the image it holds.  It is asked at
// every transfer, and reads no more for the answer than the transfer would:
// an HDU that was an image at the last transfer may be a table now, its
// header rewritten through any handle on the file and read again since, as
// a table open reads it.
bool refuses_non_image(FITS_FILE_INFO* rec) {
    if (refuses_undescribed_hdu(rec)) return true;
    int hdutype = IMAGE_HDU;
    int status = 0;
    fits_get_hdu_type(rec->fptr, &hdutype, &status);
    if (status != 0) return cfitsio_refusal(status);
    if (hdutype == IMAGE_HDU) return false;
    fail(NOT_IMAGE, "HDU %d is a table, not an image", current_hdu_number(rec->fptr) - 1);
    return true;
}

// ---- Pixels written as stored ----------------------------------------------

// Bytes of the buffer a handle swaps pixels into.
constexpr LONGLONG PIXEL_BUFFER_BYTES = LONGLONG{1} << 20;

// CFITSIO holds an image as a table of two columns, the second of which
// holds the pixels, in the type its pixel calls convert the caller's values
// to: the image column.
constexpr int IMAGE_COLUMN = 2;

// Bytes of a pixel stored as CFITSIO's `typecode` when `datatype` is that
// type, so that an unscaled write stores each value as it is; 0 otherwise (a
// conversion, or unsigned pixels stored with an offset).
int stored_pixel_bytes(int typecode, int datatype) {
    switch (typecode) {
        case TBYTE:
            return datatype == TBYTE ? 1 : 0;
        case TSHORT:
            return datatype == TSHORT ? 2 : 0;
        case TLONG:  // BITPIX 32, 4 bytes whatever the size of a long
            return datatype == TINT ? 4 : 0;
        case TLONGLONG:
            return datatype == TLONGLONG ? 8 : 0;
        case TFLOAT:
            return datatype == TFLOAT ? 4 : 0;
        case TDOUBLE:
            return datatype == TDOUBLE ? 8 : 0;
        default:
            return 0;
    }
}

// Bytes of a pixel of the current HDU of `rec` when a write of the handle's
// datatype stores the caller's values as they are (see stored_pixel_bytes),
// and the HDU keeps its pixels in its data as written: not a compressed
// image, whose pixels CFITSIO compresses into a table.  0 otherwise, or when
// CFITSIO cannot tell.  Asked at every write, as the write bound is, of the
// type CFITSIO's pixel call would take, which reads no header record; the
// register stays as it was.
int stored_bytes_of_hdu(FITS_FILE_INFO* rec) {
    int status = 0, typecode = 0;
    LONGLONG repeat = 0, width = 0;
    if (fits_is_compressed_image(rec->fptr, &status) != 0) return 0;
    fits_get_coltypell(rec->fptr, IMAGE_COLUMN, &typecode, &repeat, &width, &status);
    if (status != 0) {
        fits_clear_errmsg();
        return 0;
    }
    return stored_pixel_bytes(typecode, rec->datatype);
}

// Copies `count` pixels of `bytes` bytes (2, 4 or 8) from `from` to `to` in
// FITS's big-endian order.
void copy_big_endian(unsigned char* to, const unsigned char* from, LONGLONG count, int bytes) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::memcpy(to, from, static_cast<size_t>(count * bytes));
#else
    if (bytes == 2) {
        for (LONGLONG i = 0; i < count; ++i) {
            uint16_t v;
            std::memcpy(&v, from + 2 * i, 2);
            v = __builtin_bswap16(v);
            std::memcpy(to + 2 * i, &v, 2);
        }
    } else if (bytes == 4) {
        for (LONGLONG i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, from + 4 * i, 4);
            v = __builtin_bswap32(v);
            std::memcpy(to + 4 * i, &v, 4);
        }
    } else {
        for (LONGLONG i = 0; i < count; ++i) {
            uint64_t v;
            std::memcpy(&v, from + 8 * i, 8);
            v = __builtin_bswap64(v);
            std::memcpy(to + 8 * i, &v, 8);
        }
    }
#endif
}

// Writes `count` pixels from `pixels` at the first pixel of row `row` (as
// refuses_write_past_hdu counts them, which has just taken the bound) of the
// current HDU of `rec`, when the write stores the caller's values as they
// are: the handle's datatype is the HDU's stored type, no scaling is in
// force (the writes switch it off first, and call here only when that
// succeeded), and the image is not compressed.  The pixels are swapped into
// the handle's buffer and written a buffer at a time with CFITSIO's
// byte-level write at their place in the HDU's data, through CFITSIO's own
// buffers, so that later reads and the close see them; the file is byte for
// byte what fits_write_img makes, in fewer and larger writes; 8-bit pixels
// go from the caller's own buffer.  False, with nothing done, for any other
// write, which the caller then makes with CFITSIO's pixel call: one of
// another datatype, an HDU without a write bound, nothing to write, or a
// buffer that cannot be had.
bool wrote_as_stored(FITS_FILE_INFO* rec, LONGLONG row, LONGLONG count, const void* pixels) {
    if (_status != 0 || count <= 0 || rec->hdu_pixels <= 0 || rec->hdu_pixels == LLONG_MAX) return false;
    const int bytes = stored_bytes_of_hdu(rec);
    LONGLONG offset = 0, total = 0;
    if (bytes == 0 || __builtin_mul_overflow((row - 1) * rec->hdu_width, LONGLONG{bytes}, &offset) ||
        __builtin_mul_overflow(count, LONGLONG{bytes}, &total))
        return false;
    const unsigned char* from = static_cast<const unsigned char*>(pixels);
    if (bytes == 1) {
        fits_write_ext(rec->fptr, offset, total, const_cast<unsigned char*>(from), &_status);
    } else {
        if (rec->pixel_buffer == nullptr)
            rec->pixel_buffer = static_cast<unsigned char*>(std::calloc(PIXEL_BUFFER_BYTES, 1));
        if (rec->pixel_buffer == nullptr) return false;
        for (LONGLONG done = 0; done < total && _status == 0;) {
            const LONGLONG n = std::min(total - done, PIXEL_BUFFER_BYTES);
            copy_big_endian(rec->pixel_buffer, from + done, n / bytes, bytes);
            fits_write_ext(rec->fptr, offset + done, n, rec->pixel_buffer, &_status);
            done += n;
        }
    }
    if (_status != 0) {
        char text[FLEN_ERRMSG];
        std::snprintf(text, sizeof text, "Error writing %lld pixels from pixel %lld", count,
                      (row - 1) * rec->hdu_width + 1);
        fits_write_errmsg(text);
    }
    return true;
}

// True, with BAD_ELEM_NUM and a detail, when row `row` of a row read lies
// past the rows of the current HDU: NAXIS2 of an image of two axes or more
// (the rows of its first plane), one row of an image of one axis.  CFITSIO
// takes no second coordinate on one axis and would read the first row
// again, and reads a tile-compressed image's rows past the last into the
// caller's row and beyond it.  The status is CFITSIO's for a row past the
// last one of an uncompressed image.
bool refuses_row_past_hdu(fitsfile* fptr, LONGLONG row) {
    if (row < 2) return false;
    int naxis = 0;
    int status = 0;
    LONGLONG axes[2] = {0, 0};
    fits_get_img_dim(fptr, &naxis, &status);
    if (status == 0 && naxis >= 2) fits_get_img_sizell(fptr, 2, axes, &status);
    if (status != 0 || naxis < 1) return false;
    const LONGLONG rows = naxis == 1 ? 1 : axes[1];
    if (row <= rows) return false;
    if (naxis == 1)
        fail(BAD_ELEM_NUM, "row %lld is past the one row of an image of one axis", row);
    else
        fail(BAD_ELEM_NUM, "row %lld is past the %lld rows of the image", row, rows);
    return true;
}

// The row transfers: the row after the cursor of the current image, read
// into `row`, or written from it when `writing`.  A write resets the
// scaling with the previous status, and whatever that reports is dropped:
// after an earlier failure the row is written with the scaling in force.
int move_image_row(FITS_ID fits, void* row, bool writing) {
    FITS_FILE_INFO* rec = writing ? writable_record(fits) : open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG len = 0;
    if (refuses_empty_row(rec, &len) || refuses_non_image(rec)) return -1;
    if (writing && refuses_write_past_hdu(rec, rec->current_image_row + LONGLONG{1}, len)) return -1;
    const int r = ++rec->current_image_row;
    if (!writing && refuses_row_past_hdu(rec->fptr, r)) return -1;
    bool unscaled = false;
    if (writing) {
        reset_scaling(rec->fptr);
        unscaled = _status == 0;
        if (_status != 0) fits_clear_errmsg();
    }
    _status = 0;
    if (!writing)
        fits_read_pixll(rec->fptr, rec->datatype, first_pixel(r), len, nullptr, row, nullptr, &_status);
    else if (!(unscaled && wrote_as_stored(rec, r, len, row)))
        fits_write_pixll(rec->fptr, rec->datatype, first_pixel(r), len, row, &_status);
    return result_from_status();
}

// The offset of unsigned 16-bit data stored as signed values.
constexpr double USHORT_OFFSET = 32768.0;

// True, with BAD_DATATYPE in the register, for a datatype in which CFITSIO
// does not read pixels.
bool refuses_physical_datatype(int datatype) {
    switch (datatype) {
        case TBYTE:
        case TSBYTE:
        case TSHORT:
        case TUSHORT:
        case TINT:
        case TUINT:
        case TLONG:
        case TULONG:
        case TLONGLONG:
        case TULONGLONG:
        case TFLOAT:
        case TDOUBLE:
            return false;
        default:
            fail(BAD_DATATYPE, "pixels are not read as datatype %d", datatype);
            return true;
    }
}

// Puts the scaling of the current image's header in force: its BSCALE and
// BZERO, 1 and 0 when absent or not numbers, as CFITSIO takes them when it
// reads the header.
void apply_header_scaling(fitsfile* fptr) {
    double scale = 1.0, zero = 0.0;
    int status = 0;
    fits_write_errmark();
    if (fits_read_key(fptr, TDOUBLE, "BSCALE", &scale, nullptr, &status) != 0) scale = 1.0;
    status = 0;
    if (fits_read_key(fptr, TDOUBLE, "BZERO", &zero, nullptr, &status) != 0) zero = 0.0;
    fits_clear_errmark();
    scale_image(fptr, scale, zero, &_status);
}

}  // namespace

// The whole-image transfers keep the previous status: after an earlier
// failure they transfer nothing, and ask nothing of the current HDU.  Every
// transfer asks whether the current HDU is an image after the checks of the
// handle's own geometry, where its first CFITSIO call stands: the question
// makes CFITSIO parse a header it has not parsed yet, as that call does.

int FITS_read_image(FITS_ID fits, void* image) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (refuses_unknown_datatype(rec) || refuses_pixel_count(rec, whole_image_axes(rec), &count)) return -1;
    if (refuses_after_earlier_failure("FITS_read_image: nothing read")) return -1;
    if (refuses_non_image(rec)) return -1;
    int anynul = 0;
    fits_read_img(rec->fptr, rec->datatype, 1, count, nullptr, image, &anynul, &_status);
    return result_from_status();
}

int FITS_write_image(FITS_ID fits, void* image) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (refuses_unknown_datatype(rec) || refuses_pixel_count(rec, whole_image_axes(rec), &count)) return -1;
    if (_status == 0 && refuses_non_image(rec)) return -1;
    if (refuses_write_past_hdu(rec, 1, count)) return -1;
    if (refuses_after_earlier_failure("FITS_write_image: nothing written")) return -1;
    reset_scaling(rec->fptr);
    if (!wrote_as_stored(rec, 1, count, image)) fits_write_img(rec->fptr, rec->datatype, 1, count, image, &_status);
    return result_from_status();
}

int FITS_read_image_row(FITS_ID fits, void* row) { return move_image_row(fits, row, false); }

int FITS_write_image_row(FITS_ID fits, void* row) { return move_image_row(fits, row, true); }

int FITS_read_img_extension(FITS_ID fits, void* data) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (refuses_pixel_count(rec, 2, &count) || refuses_non_image(rec)) return -1;
    _status = 0;
    fits_read_pixll(rec->fptr, rec->datatype, first_pixel(1), count, nullptr, data, nullptr, &_status);
    return result_from_status();
}

int FITS_read_USHORT_img_extension(FITS_ID fits, void* data) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (refuses_pixel_count(rec, 2, &count)) return -1;
    if (_status == 0 && refuses_non_image(rec)) return -1;
    // Keeps the previous status; the offset stays in force for the HDU.
    if (refuses_after_earlier_failure("FITS_read_USHORT_img_extension: nothing read, no offset set")) return -1;
    set_offset(rec->fptr, USHORT_OFFSET);
    if (_status != 0) return result_from_status();
    fits_read_pixll(rec->fptr, TUSHORT, first_pixel(1), count, nullptr, data, nullptr, &_status);
    return result_from_status();
}

int FITS_write_img_extension(FITS_ID fits, const void* data, int /*datatype*/, int /*bitpix*/, int naxis,
                             int* /*naxes*/) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (refuses_axis_count(naxis) || refuses_pixel_count(rec, naxis, &count)) return -1;
    if (refuses_non_image(rec) || refuses_write_past_hdu(rec, 1, count)) return -1;
    _status = 0;
    reset_scaling(rec->fptr);
    if (_status != 0) return result_from_status();
    if (!wrote_as_stored(rec, 1, count, data))
        fits_write_pixll(rec->fptr, rec->datatype, first_pixel(1), count, const_cast<void*>(data), &_status);
    return result_from_status();
}

int FITS_write_primary_array(FITS_ID fits, const void* data, int datatype, int bitpix, int naxis, int* naxes) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_geometry(naxis, naxes)) return -1;
    store_geometry(rec, bitpix, naxis, naxes);
    return FITS_write_img_extension(fits, data, datatype, bitpix, naxis, naxes);
}

int FITS_read_image_as(FITS_ID fits, int datatype, void* image) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    LONGLONG count = 0;
    if (refuses_physical_datatype(datatype) || refuses_non_image(rec) ||
        refuses_pixel_count(rec, whole_image_axes(rec), &count))
        return -1;
    _status = 0;
    fitsfile* fptr = rec->fptr;
    // Where the library set a scaling of its own, the header's is in force
    // for the read only.
    const bool own_scaling = scaling_of(rec)->image_hdu == current_hdu_number(fptr);
    if (own_scaling) apply_header_scaling(fptr);
    int anynul = 0;
    fits_read_img(fptr, datatype, 1, count, nullptr, image, &anynul, &_status);
    if (own_scaling) {
        int status = restore_library_scaling(rec);
        if (_status == 0) _status = status;
    }
    return result_from_status();
}

// ==== Table lifecycle =========================================================

namespace {

// Records that FITS_clear_tscale switched the scaling of `column` of the
// current HDU off.  Without memory for the list the status is
// MEMORY_ALLOCATION: the scaling is off, but a later look at other HDUs puts
// it back.
void note_cleared_column(const FITS_FILE_INFO* rec, int column) {
    library_scaling* s = scaling_of(rec);
    int hdu = current_hdu_number(rec->fptr);
    if (s->columns_hdu != hdu) {
        s->columns_hdu = hdu;
        s->ncolumns = 0;
    }
    for (int i = 0; i < s->ncolumns; ++i)
        if (s->columns[i] == column) return;
    if (s->ncolumns == s->capacity) {
        int capacity = s->capacity == 0 ? 8 : 2 * s->capacity;
        int* grown = static_cast<int*>(std::realloc(s->columns, sizeof(int) * static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            fail(MEMORY_ALLOCATION, "no memory to record that the scaling of column %d is off", column);
            return;
        }
        s->columns = grown;
        s->capacity = capacity;
    }
    s->columns[s->ncolumns++] = column;
}

// The code a column of CFITSIO type `typecode` is exchanged in: 32-bit ints
// for TLONG, and TUINT, which the row transfers skip, for TULONG.
int exchange_type(int typecode) {
    if (typecode == TLONG) return TINT;
    if (typecode == TULONG) return TUINT;
    return typecode;
}

// How the row transfers move a cell of datatype `typecode`.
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

// Makes the current HDU the table of `rec`: the previous table's descriptors
// are freed and the write bookkeeping starts afresh, while the row cursor
// goes on where it was.  `described`: CFITSIO has read the table's header.
void start_table(FITS_FILE_INFO* rec, int nrows, int ncols, int rows_found, bool described) {
    free_columns(rec);
    rec->table_hdu = current_hdu_number(rec->fptr);
    rec->numrows = nrows;
    rec->numcols = ncols;
    rec->max_row_written = 0;
    rec->rows_at_open = rows_found;
    rec->columns_described = described;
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

// Makes HDU `table_number` (0 = primary) current for a table open and gives
// its type in *hdutype.  True, with NOT_TABLE in the register, when it is no
// table: an image, an HDU the move cannot reach (a failed move reports no
// type, and so counts as an image), or one whose header does not read.  A
// move to the current HDU reads nothing.  Unless that HDU is the handle's
// table as CFITSIO has described it, its header is read afresh (a header
// CFITSIO failed to read can only be created in a writable file).
bool refuses_table_hdu(FITS_FILE_INFO* rec, int table_number, int* hdutype) {
    const int current = current_hdu_number(rec->fptr);
    move_to_hdu(rec->fptr, table_number, hdutype);
    if (_status == 0 && table_number < INT_MAX && table_number + 1 == current &&
        rec->open_mode != READ_ONLY_MODE && !(rec->columns_described && rec->table_hdu == current)) {
        if (refuses_fresh_read(rec->fptr)) {
            fail(NOT_TABLE, "the header of HDU %d cannot be read", table_number);
            return true;
        }
        fits_get_hdu_type(rec->fptr, hdutype, &_status);
    }
    if (*hdutype != IMAGE_HDU) return false;
    fail(NOT_TABLE, _status != 0 ? "HDU %d cannot be reached" : "HDU %d is an image", table_number);
    return true;
}

// True, with BAD_COL_NUM or CFITSIO's status in the register, when `column`
// is not a column of the current table of `fptr`.  CFITSIO stores the
// scaling of any column number it is given, outside its column array too.
bool refuses_column_number(fitsfile* fptr, int column) {
    int ncols = 0, status = 0;
    fits_get_num_cols(fptr, &ncols, &status);
    if (status != 0) return cfitsio_refusal(status);
    if (column >= 1 && column <= ncols) return false;
    fail(BAD_COL_NUM, "column %d is not among the %d columns of the table", column, ncols);
    return true;
}

// The datatype FITS_get_column gives for a column the row transfers take
// no pointer for.
constexpr int NO_CELL_DATATYPE = 0;

// The descriptor of column `colnum` of the table of `rec`, or null when the
// memory for it ran out as the table was described.
const FITS_TABLE_COLUMN* described_column(const FITS_FILE_INFO* rec, int colnum) {
    for (const FITS_TABLE_COLUMN* col = rec->column_info; col != nullptr; col = col->next)
        if (col->colnum == colnum) return col;
    return nullptr;
}

// The string value of keyword `prefix` followed by `colnum` (TTYPE3, TUNIT3)
// of the current header, without trailing blanks, in `text` of FLEN_VALUE
// bytes; empty when the header has none.  Read in column order, each is
// found near where the search for the one before stopped.
void column_keyword(fitsfile* fptr, const char* prefix, int colnum, char* text) {
    char key[FLEN_KEYWORD];
    std::snprintf(key, sizeof key, "%s%d", prefix, colnum);
    int status = 0;
    fits_write_errmark();
    fits_read_key(fptr, TSTRING, key, text, nullptr, &status);
    fits_clear_errmark();
    if (status != 0) text[0] = '\0';
}

// True when column name `colname` is `name` as CFITSIO compares names
// without regard to case: trailing blanks aside, letters of either case
// alike.  Every character stands for itself: CFITSIO's own lookup would
// take '*', '?' and '#' for wildcards.
bool same_column_name(const char* colname, const char* name) {
    size_t a = std::strlen(colname), b = std::strlen(name);
    while (a > 0 && colname[a - 1] == ' ') --a;
    while (b > 0 && name[b - 1] == ' ') --b;
    if (a != b) return false;
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (size_t i = 0; i < a; ++i)
        if (upper(colname[i]) != upper(name[i])) return false;
    return true;
}

}  // namespace

int FITS_open_new_table(FITS_ID fits, int nrows, int ncolumns, char (*tform)[25]) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    fits_create_hdu(rec->fptr, &_status);
    if (_status != 0) distrust_description(rec);
    if (_status != 0) return result_from_status();
    start_table(rec, nrows, ncolumns, 0, false);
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
        col->empty = repeat == 0;
        col->repeat = repeat;
        link_column(&link, col);
    }
    // The HDU exists, so the result is 1; a rejected code leaves its status.
    if (_status != 0) take_cfitsio_detail();
    return one_keeping_block_failure();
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
    if (refuses_table_hdu(rec, table_number, &hdutype)) return -1;
    LONGLONG rows = 0;
    int ncols = 0;
    fits_get_num_rowsll(rec->fptr, &rows, &_status);
    fits_get_num_cols(rec->fptr, &ncols, &_status);
    // The row count goes out, and bounds the cursor, as an int.
    if (rows > INT_MAX)
        return fail(NUM_OVERFLOW, "HDU %d: %lld rows; an int holds at most %d", table_number, rows, INT_MAX);
    rec->hdutype = hdutype;
    *nrows = static_cast<int>(rows);
    *ncolumns = ncols;
    start_table(rec, *nrows, ncols, *nrows, _status == 0);
    FITS_TABLE_COLUMN** link = &rec->column_info;
    for (int j = 1; j <= ncols; ++j) {
        FITS_TABLE_COLUMN* col = new_column(j);
        if (col == nullptr) break;
        LONGLONG repeat = 0, width = 0;  // CFITSIO stores them whether asked or not
        fits_get_coltypell(rec->fptr, j, &col->typecode, &repeat, &width, &_status);
        col->typecode = exchange_type(col->typecode);
        col->width = static_cast<long>(width);
        col->empty = repeat == 0;
        col->text_nulls = hdutype == ASCII_TBL;
        col->repeat = repeat;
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
    // Another current HDU may still carry CFITSIO's description of a table
    // current before it (see refuses_fresh_read): only the handle's table
    // is known to be described by its own header.
    if (refuses_table_not_current(rec, true) || refuses_undescribed_table(rec)) return 1;
    if (refuses_column_number(rec->fptr, column)) return 1;
    _status = 0;
    fits_set_tscale(rec->fptr, column, 1.0, 0.0, &_status);
    if (_status == 0) note_cleared_column(rec, column);
    if (_status != 0) take_cfitsio_detail();
    return one_keeping_block_failure();
}

int FITS_table_move_to_row(FITS_ID fits, int rownum) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    // The register is not cleared: after an earlier failure the cursor moves
    // and the result is still -1.
    if (rownum > rec->numrows)
        return fail(BAD_ROW_NUM, "row %d is beyond the %d rows of the table", rownum, rec->numrows);
    rec->current_table_row = rownum;
    if (refuses_after_earlier_failure("FITS_table_move_to_row: the row cursor moved, yet the result is -1")) return -1;
    return succeeded();
}

int FITS_get_column(FITS_ID fits, int column, char* name, char* unit, int* datatype, long* repeat, int* width) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_table_not_current(rec, true)) return -1;
    if (column < 1 || column > rec->numcols)
        return fail(BAD_COL_NUM, "column %d is not among the %d columns of the table", column, rec->numcols);
    _status = 0;
    if (name != nullptr) column_keyword(rec->fptr, "TTYPE", column, name);
    if (unit != nullptr) column_keyword(rec->fptr, "TUNIT", column, unit);
    // What the row transfers exchange comes from the descriptors they use.
    const FITS_TABLE_COLUMN* col = described_column(rec, column);
    const bool has_cell = col != nullptr && col->cell != NO_CELL;
    if (datatype != nullptr) *datatype = has_cell ? col->typecode : NO_CELL_DATATYPE;
    if (repeat != nullptr) *repeat = col != nullptr ? static_cast<long>(col->repeat) : 0;
    if (width != nullptr) *width = col != nullptr ? static_cast<int>(std::min<long>(col->width, INT_MAX)) : 0;
    return succeeded();
}

int FITS_find_column(FITS_ID fits, const char* name, int* column) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (name == nullptr) return fail(NULL_INPUT_PTR, "FITS_find_column needs a column name");
    if (refuses_table_not_current(rec, true)) return -1;
    _status = 0;
    int first = 0;
    char colname[FLEN_VALUE];
    for (int j = 1; j <= rec->numcols; ++j) {
        column_keyword(rec->fptr, "TTYPE", j, colname);
        if (!same_column_name(colname, name)) continue;
        if (first != 0)
            return fail(COL_NOT_UNIQUE, "columns %d and %d are both named \"%s\"", first, j, colname);
        first = j;
    }
    if (first == 0) return fail(COL_NOT_FOUND, "no column of the table is named \"%s\"", name);
    *column = first;
    return succeeded();
}

// ==== Row transfer ============================================================

namespace {

constexpr int RAW_ROW_BYTES = 8;  // bytes the raw row transfers move

// Gives a number cell of datatype `typecode` the value of a null field: 0,
// or NaN in a floating cell.
void put_null_number(void* cell, int typecode) {
    switch (typecode) {
        case TBYTE:
            *static_cast<unsigned char*>(cell) = 0;
            break;
        case TSHORT:
            *static_cast<short*>(cell) = 0;
            break;
        case TINT:
            *static_cast<int*>(cell) = 0;
            break;
        case TLONG:
            *static_cast<long*>(cell) = 0;
            break;
        case TFLOAT:
            *static_cast<float*>(cell) = NAN;
            break;
        case TDOUBLE:
            *static_cast<double*>(cell) = NAN;
            break;
        default:
            break;
    }
}

// Reads row `row` of column `col` into the caller's `cell`.  A number
// column's cell receives the number: CFITSIO leaves the cell of a null field
// of an ASCII table (one equal to TNULLn) as it was, and it is given the
// value of a null field instead; binary tables deliver what they store.  A
// text or logical column's cell receives the text, read straight into it
// (CFITSIO fills it with the text and its terminator only), without
// trailing blanks: a cell of blanks, of which CFITSIO leaves one, and a null
// field of an ASCII table give the empty string.  A text cell that fails,
// and every text cell after it, receives *last_text, the last text the row
// delivered (at most the column's width of it).  A column of no width reads
// nothing: a number cell stays as it was, a text cell is empty.
void read_cell(fitsfile* fptr, const FITS_TABLE_COLUMN* col, int row, void* cell, const char** last_text) {
    int anynul = 0;
    char null = 0;
    if (col->cell == NUMBER_CELL) {
        if (col->empty) return;
        if (!col->text_nulls) {
            fits_read_col(fptr, col->typecode, col->colnum, row, 1, 1, nullptr, cell, &anynul, &_status);
            return;
        }
        fits_read_colnull(fptr, col->typecode, col->colnum, row, 1, 1, cell, &null, &anynul, &_status);
        if (_status == 0 && null != 0) put_null_number(cell, col->typecode);
        return;
    }
    char* text = static_cast<char*>(cell);
    if (col->empty) {
        text[0] = '\0';
        return;
    }
    if (col->text_nulls)
        fits_read_colnull(fptr, TSTRING, col->colnum, row, 1, 1, &text, &null, &anynul, &_status);
    else
        fits_read_col(fptr, TSTRING, col->colnum, row, 1, 1, nullptr, &text, &anynul, &_status);
    if (_status == 0) {
        if (null != 0 || (text[0] == ' ' && text[1] == '\0')) text[0] = '\0';
        *last_text = text;
        return;
    }
    const char* from = *last_text;
    for (long i = 0; i < col->width && from[i] != '\0'; ++i) *text++ = from[i];
    *text = '\0';
}

// Writes the caller's `cell` into row `row` of column `col`: a number from
// the cell, a text as an array of one string, a logical as one byte, false
// for a text starting with 'F' and true otherwise.  A column of no width
// stores nothing.  Writes use no last text.
void write_cell(fitsfile* fptr, const FITS_TABLE_COLUMN* col, int row, void* cell, const char** /*last_text*/) {
    if (col->empty) return;
    char* text = static_cast<char*>(cell);
    char flag = 0;
    if (col->cell == TEXT_CELL) {
        cell = &text;
    } else if (col->cell == LOGICAL_CELL) {
        flag = text[0] == 'F' ? 0 : 1;
        cell = &flag;
    }
    fits_write_col(fptr, col->typecode, col->colnum, row, 1, 1, cell, &_status);
}

// What a row transfer does with each cell: read_cell or write_cell.
typedef void (*cell_move)(fitsfile* fptr, const FITS_TABLE_COLUMN* col, int row, void* cell, const char** last_text);

// True, with BAD_ROW_NUM in the register, when the row cursor of `rec`
// cannot move to a next row: the cursor is an int, and at the largest one
// no next row can be named.
bool refuses_row_after_cursor(const FITS_FILE_INFO* rec) {
    if (rec->current_table_row < INT_MAX) return false;
    fail(BAD_ROW_NUM, "the row cursor stands at row %d, the last an int can name", INT_MAX);
    return true;
}

// The bytes of the pixels of the current image, |BITPIX| / 8 for each pixel
// of its axes (none without axes); LLONG_MAX beyond 64 bits.  CFITSIO's
// failure in *status.
LONGLONG image_data_bytes(fitsfile* fptr, int* status) {
    int bitpix = 0, naxis = 0;
    fits_get_img_paramll(fptr, MAX_FITS_AXES, &bitpix, &naxis, hdu_axes, status);
    if (*status != 0 || naxis <= 0) return 0;
    LONGLONG bytes = std::abs(bitpix) / 8;
    for (int i = 0; i < naxis && i < MAX_FITS_AXES; ++i) {
        if (hdu_axes[i] <= 0) return 0;
        if (__builtin_mul_overflow(bytes, hdu_axes[i], &bytes)) return LLONG_MAX;
    }
    return bytes;
}

// True, with BAD_ROW_WIDTH or CFITSIO's status in the register, when the
// rows of the current HDU are narrower than the RAW_ROW_BYTES that the raw
// row transfers move.  A row is NAXIS1 bytes of a table (also of the table
// that holds a compressed image), and the whole data of an image.  CFITSIO
// runs a narrower transfer on into the next row, past the rows NAXIS2
// declares, and divides by a row width of 0.  A NAXIS1 that holds no
// integer counts as 0.
bool refuses_short_rows(fitsfile* fptr) {
    int type = IMAGE_HDU, status = 0;
    fits_get_hdu_type(fptr, &type, &status);
    bool compressed = type == IMAGE_HDU && status == 0 && fits_is_compressed_image(fptr, &status) != 0;
    LONGLONG width = 0;
    if (type == IMAGE_HDU && !compressed)
        width = image_data_bytes(fptr, &status);
    else if (read_header_integer(fptr, "NAXIS1", &width) != 0)
        width = 0;
    if (status != 0) return cfitsio_refusal(status);
    if (width >= RAW_ROW_BYTES) return false;
    fail(BAD_ROW_WIDTH, "rows of %lld bytes are narrower than the %d bytes a raw row transfer moves", width,
         RAW_ROW_BYTES);
    return true;
}

// True, with the register set, when a cell transfer of `rec` moves no row:
// its table is not the current HDU, CFITSIO cannot describe its columns, or
// the row cursor cannot advance.
bool refuses_cell_transfer(FITS_FILE_INFO* rec) {
    return refuses_table_not_current(rec, false) ||
           (rec->column_info != nullptr && refuses_undescribed_table(rec)) || refuses_row_after_cursor(rec);
}

// Rows of a binary table move through a block of the handle, in the bytes
// they hold on disk: FITS_write_table packs consecutive rows there and
// writes them with one CFITSIO call, and FITS_read_table reads a run of rows
// with one call and decodes the cells from it.  Only cells whose bytes are
// exactly what CFITSIO stores or delivers move so: unscaled, unconverted
// columns.  Every operation that is not the run's next row transfer settles
// the blocks of the handles on its file first (resolve_record), so CFITSIO
// sees every waiting row before anything else reaches the file.

constexpr LONGLONG ROW_BLOCK_BYTES = 32768;  // bytes of a handle's row block
constexpr int FIRST_READ_ROWS = 4;           // rows of a run's first read block; each next one doubles
constexpr int MAX_READ_DOUBLINGS = 16;
constexpr long TOO_WIDE_TEXT = 28800;        // the narrowest text cell CFITSIO refuses with COL_TOO_WIDE

// Bytes that `repeat` elements of stored type `type` take in a row of a
// binary table; -1 for a type of no fixed place (variable-length arrays).
LONGLONG stored_bytes(int type, LONGLONG repeat) {
    switch (type) {
    case TBIT:
        return (repeat + 7) / 8;
    case TBYTE:
    case TSBYTE:
    case TLOGICAL:
    case TSTRING:
        return repeat;
    case TSHORT:
    case TUSHORT:
        return 2 * repeat;
    case TLONG:
    case TULONG:
    case TFLOAT:
        return 4 * repeat;
    case TLONGLONG:
    case TULONGLONG:
    case TDOUBLE:
    case TCOMPLEX:
        return 8 * repeat;
    case TDBLCOMPLEX:
        return 16 * repeat;
    default:
        return -1;
    }
}

// Bytes of a number cell of exchange type `typecode`.
int number_bytes(int typecode) {
    switch (typecode) {
    case TBYTE:
        return 1;
    case TSHORT:
        return 2;
    case TINT:
    case TFLOAT:
        return 4;
    case TDOUBLE:
        return 8;
    default:
        return 0;
    }
}

// True when column `col` of stored type `type`, `repeat` elements of
// `width` characters, with scale and offset as given, moves through the
// block: its first element holds, byte for byte, what the caller's cell
// holds, swapped to big-endian for numbers.
bool moves_in_block(const FITS_TABLE_COLUMN* col, int type, LONGLONG width, double scale, double zero) {
    if (!(scale == 1.0 && zero == 0.0)) return false;
    switch (col->cell) {
    case NUMBER_CELL:
        return number_bytes(col->typecode) != 0 && col->typecode == exchange_type(type) && type != TULONG;
    case TEXT_CELL:
        return type == TSTRING && width == col->width && width < TOO_WIDE_TEXT;
    case LOGICAL_CELL:
        return type == TLOGICAL;
    default:
        return false;
    }
}

// True when a packed cell of `col`, `repeat` elements, covers all its bytes
// in the row, as the per-cell write of its first element does.
bool covers_column(const FITS_TABLE_COLUMN* col, LONGLONG repeat) {
    if (repeat == 0) return true;
    if (!col->in_block) return false;
    return col->cell == TEXT_CELL ? repeat == col->width : repeat == 1;
}

// True when the file of `fptr` on disk holds the whole data of its current
// HDU.  CFITSIO's read of bytes the disk lacks fails or delivers what its
// buffers held before, which depends on the reads that came first: the
// rows of a table cut short, and of one whose rows CFITSIO has not yet
// written to the disk, are read per cell, as before.  A file CFITSIO holds
// elsewhere than on disk reads per cell too.
bool data_on_disk(fitsfile* fptr) {
    char name[FLEN_FILENAME];
    LONGLONG head = 0, data = 0, end = 0;
    int status = 0;
    fits_file_name(fptr, name, &status);
    fits_get_hduaddrll(fptr, &head, &data, &end, &status);
    struct stat st;
    return status == 0 && ::stat(name, &st) == 0 && static_cast<LONGLONG>(st.st_size) >= end;
}

// Works out how the rows of the table of `rec` move, from CFITSIO's
// description of its columns and the scaling its header states.  The
// layout is known from here until the handle's block is settled by an
// operation that is no row transfer of the handle.  Rows write through the
// block only when every byte of a row comes from the caller's cells.
void describe_row_layout(FITS_FILE_INFO* rec) {
    rec->layout = LAYOUT_PER_CELL;
    rec->block_fills = 0;
    ++blocks_in_use;
    if (rec->per_cell) return;
    fitsfile* fptr = rec->fptr;
    int status = 0, hdutype = IMAGE_HDU;
    LONGLONG width = 0;
    fits_get_hdu_type(fptr, &hdutype, &status);
    if (status != 0 || hdutype != BINARY_TBL || read_header_integer(fptr, "NAXIS1", &width) != 0 || width <= 0 ||
        width > ROW_BLOCK_BYTES)
        return;
    fits_write_errmark();
    LONGLONG offset = 0;
    bool covers = true, decodes = false;
    FITS_TABLE_COLUMN* col = rec->column_info;
    for (; col != nullptr && status == 0; col = col->next) {
        int type = 0;
        LONGLONG repeat = 0, chars = 0;
        double scale = 1.0, zero = 0.0;
        fits_get_coltypell(fptr, col->colnum, &type, &repeat, &chars, &status);
        fits_get_bcolparmsll(fptr, col->colnum, nullptr, nullptr, nullptr, nullptr, &scale, &zero, nullptr, nullptr,
                             &status);
        const LONGLONG bytes = stored_bytes(type, repeat);
        if (status != 0 || bytes < 0 || col->empty != (repeat == 0)) break;
        col->in_block = repeat != 0 && moves_in_block(col, type, chars, scale, zero);
        col->cell_bytes = col->cell == NUMBER_CELL ? number_bytes(col->typecode) : 0;
        col->offset = offset;
        covers = covers && covers_column(col, repeat);
        decodes = decodes || col->in_block;
        offset += bytes;
    }
    fits_clear_errmark();
    // A row of other bytes than the columns describe, as when memory ran
    // out for a descriptor, moves per cell.
    if (col != nullptr || offset != width) return;
    // A table with a heap grows past its NAXIS2 by moving the heap, which
    // CFITSIO does for its own cell writes only: such rows go per cell.
    LONGLONG pcount = 0;
    if (read_header_integer(fptr, "PCOUNT", &pcount) != 0 || pcount != 0) covers = false;
    rec->row_bytes = width;
    rec->block_room = static_cast<int>(ROW_BLOCK_BYTES / width);
    rec->reads_in_blocks = data_on_disk(fptr);
    if (covers)
        rec->layout = LAYOUT_PACKS;
    else if (decodes)
        rec->layout = LAYOUT_READS;
}

// True when `rec` has its block, allocated on first use.  Without memory
// for it the rows move per cell.
bool has_block(FITS_FILE_INFO* rec) {
    if (rec->block == nullptr) rec->block = static_cast<unsigned char*>(std::calloc(1, ROW_BLOCK_BYTES));
    return rec->block != nullptr;
}

// Empties the block of `rec`, which keeps its layout.
void empty_block(FITS_FILE_INFO* rec) {
    rec->block_held = NO_BLOCK;
    rec->block_rows = 0;
}

// Writes the rows waiting in the block of `rec` with one CFITSIO call.  A
// failed write is charged to the handle, whose close then fails, and is
// reported by the operation under way with the words block_failure_detail
// holds; the rows are lost.  Messages of that write stay out of the
// register's detail.
void write_waiting_rows(FITS_FILE_INFO* rec) {
    const LONGLONG first = rec->block_first;
    const int rows = rec->block_rows;
    empty_block(rec);
    int status = 0;
    fits_write_errmark();
    fits_write_tblbytes(rec->fptr, first, 1, rows * rec->row_bytes, rec->block, &status);
    fits_clear_errmark();
    if (status == 0) return;
    if (rec->write_failure == 0) rec->write_failure = status;
    if (block_failure != 0) return;
    block_failure = status;
    std::snprintf(block_failure_detail, sizeof block_failure_detail,
                  "the write of rows %lld to %lld of the table in HDU %d of handle %d failed; they are lost", first,
                  first + rows - 1, rec->table_hdu - 1, static_cast<int>(rec - ffinfo));
}

// Settles the block of `rec`: waiting rows are written, read rows dropped.
// `keep_layout`: the next operation is a row transfer of this handle.
void settle_block(FITS_FILE_INFO* rec, bool keep_layout) {
    if (rec->block_held == WAITING_ROWS) write_waiting_rows(rec);
    empty_block(rec);
    if (keep_layout) return;
    rec->layout = LAYOUT_UNKNOWN;
    --blocks_in_use;
}

// Settles the blocks of the handles on the file of `rec`, all but one of
// use `kept` of `rec` itself.  The handles on other files keep theirs.
void settle_blocks(FITS_FILE_INFO* rec, block_use kept) {
    if (blocks_in_use == 1 && rec->layout != LAYOUT_UNKNOWN) {
        if (kept == NO_BLOCK)
            settle_block(rec, false);
        else if (rec->block_held != kept && rec->block_held != NO_BLOCK)
            settle_block(rec, true);
        return;
    }
    // The handles of the file are the calling thread's; those of other
    // files are passed over by their fptr and group alone.
    lock_handles();
    for (FITS_FILE_INFO& other : ffinfo) {
        if (other.fptr == nullptr || other.file_group != rec->file_group || other.layout == LAYOUT_UNKNOWN) continue;
        if (&other != rec || kept == NO_BLOCK)
            settle_block(&other, false);
        else if (other.block_held != kept && other.block_held != NO_BLOCK)
            settle_block(&other, true);
    }
    unlock_handles();
}

// Gives up the block of `rec` with its layout at the release of its table
// or file, writing what waits; the memory goes too.
void release_block(FITS_FILE_INFO* rec) {
    if (rec->layout != LAYOUT_UNKNOWN) settle_block(rec, false);
    std::free(rec->block);
    rec->block = nullptr;
}

// Copies a number of `bytes` bytes (1, 2, 4 or 8) between the caller's
// cell and a row, where numbers are big-endian: one swap of the whole value.
void swap_number(unsigned char* to, const unsigned char* from, int bytes) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, from, sizeof v);
        v = __builtin_bswap16(v);
        std::memcpy(to, &v, sizeof v);
    } else if (bytes == 4) {
        uint32_t v;
        std::memcpy(&v, from, sizeof v);
        v = __builtin_bswap32(v);
        std::memcpy(to, &v, sizeof v);
    } else if (bytes == 8) {
        uint64_t v;
        std::memcpy(&v, from, sizeof v);
        v = __builtin_bswap64(v);
        std::memcpy(to, &v, sizeof v);
    } else {
        *to = *from;
    }
#else
    std::memcpy(to, from, static_cast<size_t>(bytes));
#endif
}

// Packs row `row`, whose cells `cells` holds, into the block of `rec` after
// the rows waiting there, as CFITSIO would store them cell by cell: numbers
// big-endian, a text cut at the column's width and filled with blanks, a
// logical as 'F' for a value starting with F and 'T' otherwise.  A block
// that is full afterwards is written.  False, with nothing packed, when the
// row is to go per cell: its table does not pack, the row does not follow
// the waiting ones, or a cell pointer is null.
bool pack_row(FITS_FILE_INFO* rec, int row, va_list cells) {
    if (rec->layout == LAYOUT_UNKNOWN) describe_row_layout(rec);
    if (rec->layout != LAYOUT_PACKS || !has_block(rec)) return false;
    if (rec->block_held == WAITING_ROWS && row != rec->block_first + rec->block_rows) return false;
    unsigned char* out = rec->block + rec->block_rows * rec->row_bytes;
    for (const FITS_TABLE_COLUMN* col = rec->column_info; col != nullptr; col = col->next) {
        if (col->cell == NO_CELL) continue;
        const char* cell = va_arg(cells, const char*);
        if (cell == nullptr) return false;
        if (col->empty) continue;
        unsigned char* at = out + col->offset;
        if (col->cell == NUMBER_CELL) {
            swap_number(at, reinterpret_cast<const unsigned char*>(cell), col->cell_bytes);
        } else if (col->cell == LOGICAL_CELL) {
            *at = cell[0] == 'F' ? 'F' : 'T';
        } else {
            const size_t width = static_cast<size_t>(col->width);
            const size_t n = strnlen(cell, width);
            std::memcpy(at, cell, n);
            std::memset(at + n, ' ', width - n);
        }
    }
    if (rec->block_held == NO_BLOCK) {
        rec->block_held = WAITING_ROWS;
        rec->block_first = row;
    }
    if (++rec->block_rows == rec->block_room) write_waiting_rows(rec);
    return true;
}

// Reads into the block of `rec` a run of rows from row `row` on: rows the
// table holds as CFITSIO counts them, FIRST_READ_ROWS at the first fill of
// the run and twice as many at each next one, up to the block's room.  The
// row's bytes, or null when the row is to be read per cell: past the rows
// CFITSIO counts, or where the read fails, as in a file cut short; the rest
// of the run then reads per cell, as the reads fail or succeed there.
const unsigned char* fill_read_block(FITS_FILE_INFO* rec, int row) {
    if (!rec->reads_in_blocks || !has_block(rec)) return nullptr;
    LONGLONG nrows = 0;
    int status = 0;
    fits_get_num_rowsll(rec->fptr, &nrows, &status);
    if (status != 0 || row > nrows) return nullptr;
    LONGLONG rows = std::min<LONGLONG>(FIRST_READ_ROWS << std::min(rec->block_fills, MAX_READ_DOUBLINGS),
                                       rec->block_room);
    rows = std::min(rows, nrows - row + 1);
    fits_write_errmark();
    fits_read_tblbytes(rec->fptr, row, 1, rows * rec->row_bytes, rec->block, &status);
    fits_clear_errmark();
    rec->block_held = READ_ROWS;
    rec->block_first = row;
    rec->block_rows = status == 0 ? static_cast<int>(rows) : 0;
    ++rec->block_fills;
    return status == 0 ? rec->block : nullptr;
}

// The bytes of row `row` of the table of `rec` in its block, read there
// when they are not, or null when the row is read per cell.
const unsigned char* block_row(FITS_FILE_INFO* rec, int row) {
    if (rec->layout == LAYOUT_UNKNOWN) describe_row_layout(rec);
    if (rec->layout == LAYOUT_PER_CELL) return nullptr;
    if (rec->block_held == READ_ROWS) {
        if (row >= rec->block_first && row - rec->block_first < rec->block_rows)
            return rec->block + (row - rec->block_first) * rec->row_bytes;
        if (rec->block_rows == 0) return nullptr;
    }
    return fill_read_block(rec, row);
}

// Decodes the cell of `col` in the bytes of a row into the caller's `cell`,
// as CFITSIO's read of the first element delivers it: a number swapped from
// big-endian; a text of the column's width without its trailing blanks,
// of which the first character stays, and a terminator after it (only
// those bytes reach the cell, and the text ends at its first NUL), a cell
// of blanks as the empty string (read_cell); a logical as "T" for 'T',
// "F" for 'F' and for a null byte, "N" for any other byte.
void decode_cell(const FITS_TABLE_COLUMN* col, const unsigned char* row, void* cell, const char** last_text) {
    const unsigned char* at = row + col->offset;
    if (col->cell == NUMBER_CELL) {
        swap_number(static_cast<unsigned char*>(cell), at, col->cell_bytes);
        return;
    }
    char* text = static_cast<char*>(cell);
    if (col->cell == LOGICAL_CELL) {
        text[0] = *at == 'T' ? 'T' : (*at == 'F' || *at == 0) ? 'F' : 'N';
        text[1] = '\0';
        *last_text = text;
        return;
    }
    long n = col->width;
    while (n > 1 && at[n - 1] == ' ') --n;
    std::memcpy(text, at, static_cast<size_t>(n));
    text[n] = '\0';
    if (text[0] == ' ' && text[1] == '\0') text[0] = '\0';
    *last_text = text;
}

// True when a row transfer of `rec` continues the run of its block of use
// `use`: nothing has reached the file since the run's first call, which
// made the checks of refuses_cell_transfer, so the next row needs none but
// the cursor's.
bool continues_block(const FITS_FILE_INFO* rec, block_use use) {
    return rec->block_held == use && rec->current_table_row < INT_MAX;
}

// Moves the cells of row `row` of the table of `rec` with `move`, in column
// order; a read decodes the cells of the columns that move through the
// block from `bytes`, the row there, when it has them.  The cells are the
// arguments in `cells`, each a pointer: one for each column that takes one,
// a number column a cell of its typecode, a text or logical column a string
// (logicals travel as "T" or "F"); a column whose typecode the transfers do
// not exchange takes none.  A null pointer where a cell was due ends the
// transfer; an earlier failed cell stays the failure reported.
int move_cells(FITS_FILE_INFO* rec, int row, va_list cells, cell_move move, const unsigned char* bytes) {
    const char* last_text = "";
    bool moved = false;  // a CFITSIO call has left its status in the register
    for (const FITS_TABLE_COLUMN* col = rec->column_info; col != nullptr; col = col->next) {
        if (col->cell == NO_CELL) continue;
        void* cell = va_arg(cells, void*);
        if (cell == nullptr) {
            if (_status != 0) return result_from_status();
            return fail(NULL_INPUT_PTR, "no cell pointer for column %d", col->colnum);
        }
        if (bytes != nullptr && col->in_block) {
            decode_cell(col, bytes, cell, &last_text);
        } else {
            move(rec->fptr, col, row, cell, &last_text);
            moved = true;
        }
    }
    return moved ? result_from_status() : succeeded();
}

}  // namespace

int FITS_write_table(FITS_ID fits, ...) {
    FITS_FILE_INFO* rec = row_write_record(fits);
    if (rec == nullptr || (!continues_block(rec, WAITING_ROWS) && refuses_cell_transfer(rec))) return -1;
    _status = 0;
    const int row = ++rec->current_table_row;
    rec->max_row_written = std::max(row, rec->max_row_written);
    va_list cells;
    va_start(cells, fits);
    const bool packed = pack_row(rec, row, cells);
    va_end(cells);
    if (packed) return result_from_status();
    if (rec->block_held == WAITING_ROWS) write_waiting_rows(rec);
    va_start(cells, fits);
    const int result = move_cells(rec, row, cells, write_cell, nullptr);
    va_end(cells);
    return result;
}

int FITS_read_table(FITS_ID fits, ...) {
    FITS_FILE_INFO* rec = resolve_record(fits, READ_ROWS);
    if (rec == nullptr || (!continues_block(rec, READ_ROWS) && refuses_cell_transfer(rec))) return -1;
    _status = 0;
    const int row = ++rec->current_table_row;
    const unsigned char* bytes = block_row(rec, row);
    va_list cells;
    va_start(cells, fits);
    const int result = move_cells(rec, row, cells, read_cell, bytes);
    va_end(cells);
    return result;
}

int FITS_read_row(FITS_ID fits, void* row) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (rec->current_table_row >= rec->numrows)
        return fail(BAD_ROW_NUM, "no row left to read after row %d of %d", rec->current_table_row,
                    rec->numrows);
    if (refuses_undescribed_table(rec) || refuses_short_rows(rec->fptr)) return -1;
    _status = 0;
    ++rec->current_table_row;
    fits_read_tblbytes(rec->fptr, rec->current_table_row, 1, RAW_ROW_BYTES, static_cast<unsigned char*>(row),
                       &_status);
    return result_from_status();
}

int FITS_write_row(FITS_ID fits, void* row) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    if (refuses_undescribed_table(rec) || refuses_short_rows(rec->fptr)) return -1;
    _status = 0;
    fits_write_tblbytes(rec->fptr, 1, 1, RAW_ROW_BYTES, static_cast<unsigned char*>(row), &_status);
    return result_from_status();
}

// ==== HDU copying =============================================================

namespace {

// True when the handles `a` and `b` have one file open: the same device and
// inode when they were opened, or, for files that could not be looked at
// then, the same name.  CFITSIO shares one file object between handles
// opened read-write on one path: what one of them wrote is then in that
// object's buffers, not yet in the file, and a copy between two handles of
// one file reads the header it is writing.
bool same_file(const FITS_FILE_INFO* a, const FITS_FILE_INFO* b) {
    if (a == b) return true;
    if (a->identity.known && b->identity.known) return same_identity(a->identity, b->identity);
    char name_a[FLEN_FILENAME], name_b[FLEN_FILENAME];
    int status = 0;
    fits_file_name(a->fptr, name_a, &status);
    fits_file_name(b->fptr, name_b, &status);
    return status == 0 && std::strcmp(name_a, name_b) == 0;
}

// The NAXIS2 the release of the table of `rec` records: the highest row
// written or the rows the table had when opened, whichever is larger; 0 when
// it records none.  NAXIS2 is rewritten only after row writes, and never
// below the rows the table already had: the cursor also follows reads and
// moves.  Another HDU made current since keeps its own NAXIS2.
int rows_to_record(const FITS_FILE_INFO* rec) {
    if (rec->max_row_written == 0 || rec->open_mode == READ_ONLY_MODE ||
        rec->table_hdu != current_hdu_number(rec->fptr))
        return 0;
    return std::max(rec->max_row_written, rec->rows_at_open);
}

// True, with SAME_FILE in the register, when a copy from `from` into `to`
// would write the file it reads: one handle, or two handles on one file.
bool refuses_same_file(const FITS_FILE_INFO* from, const FITS_FILE_INFO* to) {
    if (!same_file(from, to)) return false;
    const int a = static_cast<int>(from - ffinfo), b = static_cast<int>(to - ffinfo);
    if (from == to)
        fail(SAME_FILE, "a copy from handle %d into itself", a);
    else
        fail(SAME_FILE, "handles %d and %d are open on the same file", a, b);
    return true;
}

// CFITSIO's scaling of each column of a table HDU.  CFITSIO sets a table's
// scaling back to its TSCALn and TZEROn whenever it reads the header again
// (on entering the HDU, or when told to), which undoes FITS_clear_tscale;
// what a copy makes it read again gets the scaling kept here.
struct column_scaling {
    int hdu;    // CFITSIO's number of the table's HDU; 0: none kept
    int ncols;  // columns kept
    double scale[MAX_FITS_COLUMNS];
    double zero[MAX_FITS_COLUMNS];
};
thread_local column_scaling scaling_before_copy;  // the source's current HDU before the copy moves it
thread_local column_scaling scaling_of_table;     // a table whose header a copy makes CFITSIO read again

// Keeps in *kept the scaling of each column of the current HDU of `fptr`
// when it is a table; otherwise keeps none.  The register and CFITSIO's
// messages stay as they were.
void keep_scaling(fitsfile* fptr, column_scaling* kept) {
    kept->hdu = 0;
    int type = IMAGE_HDU, ncols = 0, status = 0;
    fits_write_errmark();
    fits_get_hdu_type(fptr, &type, &status);
    if (type != IMAGE_HDU) fits_get_num_cols(fptr, &ncols, &status);
    if (ncols > MAX_FITS_COLUMNS) ncols = 0;
    for (int j = 0; j < ncols; ++j) {
        if (type == BINARY_TBL)
            fits_get_bcolparmsll(fptr, j + 1, nullptr, nullptr, nullptr, nullptr, &kept->scale[j], &kept->zero[j],
                                 nullptr, nullptr, &status);
        else
            fits_get_acolparms(fptr, j + 1, nullptr, nullptr, nullptr, nullptr, &kept->scale[j], &kept->zero[j],
                               nullptr, nullptr, &status);
    }
    fits_clear_errmark();
    if (status != 0 || ncols == 0) return;
    kept->hdu = current_hdu_number(fptr);
    kept->ncols = ncols;
}

// Gives the current HDU of `fptr` the scaling in *kept, when that was kept
// for it.  The register and CFITSIO's messages stay as they were.
void restore_scaling(fitsfile* fptr, const column_scaling* kept) {
    if (kept->hdu == 0 || kept->hdu != current_hdu_number(fptr)) return;
    int status = 0;
    fits_write_errmark();
    for (int j = 0; j < kept->ncols; ++j) fits_set_tscale(fptr, j + 1, kept->scale[j], kept->zero[j], &status);
    fits_clear_errmark();
}

// Records, as the release would, the NAXIS2 of each table with rows
// written that is the current HDU of `src`, on `src` or on another handle
// of the same file, and has CFITSIO read the header again.  CFITSIO grows a
// table in memory only, and copies the header's NAXIS2 and the data that
// header declares, so that the rows written since would not reach a copy.
// The table stays open, with its scaling.
void record_pending_rows(FITS_FILE_INFO* src) {
    const int hdu = current_hdu_number(src->fptr);
    // The records of other handles are looked at only once they are known
    // to be on the file of `src`, and so to be the calling thread's.
    lock_handles();
    for (FITS_FILE_INFO& rec : ffinfo) {
        if (rec.fptr == nullptr || !same_file(&rec, src)) continue;
        if (rec.table_hdu != hdu) continue;
        int rows = rows_to_record(&rec);
        if (rows == 0) continue;
        keep_scaling(rec.fptr, &scaling_of_table);
        fits_update_key(rec.fptr, TINT, "NAXIS2", &rows, nullptr, &_status);
        fits_set_hdustruc(rec.fptr, &_status);
        restore_scaling(rec.fptr, &scaling_of_table);
    }
    unlock_handles();
}

// CFITSIO's mode of a byte move that reports a position past the end of
// the file instead of extending it.
constexpr int REPORT_END_OF_FILE = 0;

// True for a binary table whose heap starts after a gap (THEAP beyond the
// rows) that makes CFITSIO count more blocks of data than its header
// declares: FITS ends the data at NAXIS1 x NAXIS2 + PCOUNT bytes, the gap
// being part of PCOUNT, and CFITSIO at THEAP + PCOUNT.  Gives the end of the
// declared data in *declared_end, THEAP in *theap, the bytes of the rows in
// *table and those of the rows and PCOUNT in *size.
bool heap_after_gap(fitsfile* src, LONGLONG data, LONGLONG end, LONGLONG* declared_end, LONGLONG* theap,
                    LONGLONG* table, LONGLONG* size) {
    LONGLONG blocks = 0;
    return heap_layout(src, theap, table, size) && *size >= 0 &&
           !__builtin_add_overflow(*size, FITS_BLOCK - 1, &blocks) &&
           !__builtin_add_overflow(data, blocks / FITS_BLOCK * FITS_BLOCK, declared_end) && *declared_end != end;
}

// True, with the register set, when the current HDU of `src` cannot be
// copied, checked before CFITSIO copies it; *close_gap says whether it is
// copied with the gap before its heap closed (a binary table whose heap
// starts after a gap) rather than through CFITSIO's copy.  Data of negative
// size (a negative GCOUNT) make CFITSIO abort when it fills the copy, and
// data running past the end of the file make its data copy go on through
// every missing block: the first is refused with NEG_BYTES, the second,
// when `with_data`, with END_OF_FILE at once.  A heap after a gap that a
// copy with data moves must lie within the table's data, or the copy is
// refused with BAD_HEAP_PTR.  A status the register holds already is kept.
bool refuses_copied_data(fitsfile* src, bool with_data, bool* close_gap) {
    *close_gap = false;
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(src, &head, &data, &end, &_status);
    if (_status != 0) return cfitsio_refusal(_status);
    if (end < data) {
        fail(NEG_BYTES, "the data of the HDU to copy have a negative size");
        return true;
    }
    LONGLONG declared = end, theap = 0, table = 0, size = 0;
    if (with_data && heap_after_gap(src, data, end, &declared, &theap, &table, &size)) {
        if (theap < table || theap > size) {
            fail(BAD_HEAP_PTR, "THEAP = %lld puts the heap outside the table's data", theap);
            return true;
        }
        *close_gap = true;
    }
    if (with_data && declared > data) ffmbyt(src, declared - 1, REPORT_END_OF_FILE, &_status);
    if (_status == END_OF_FILE) {
        fail(END_OF_FILE, "the data of HDU %d run past the end of the file", current_hdu_number(src) - 1);
        return true;
    }
    return _status != 0 && cfitsio_refusal(_status);
}

// Copies the current binary table of `src`, whose heap starts after a gap,
// with its data to the end of `dst`, its heap right after the rows and no
// THEAP card: a copy that kept the gap would have CFITSIO count one more
// block of data than its header declares, and readers that go by the
// header would not find the HDUs after it.  CFITSIO's row copy moves the
// rows and their arrays; it packs the heap and sets PCOUNT to its size.
void copy_closing_gap(fitsfile* src, fitsfile* dst) {
    LONGLONG rows = 0;
    fits_get_num_rowsll(src, &rows, &_status);
    fits_copy_hdutab(src, dst, 1, 0, &_status);
    fits_delete_key(dst, "THEAP", &_status);
    fits_set_hdustruc(dst, &_status);
    if (rows > 0) fits_copy_rows(src, dst, 1, rows, &_status);
}

// Makes the header just copied from the binary table of `src` to `dst`
// declare no heap (PCOUNT = 0, no THEAP) when the table has one.  The copy's
// rows are zeros, which point at no array; and CFITSIO, which reads every
// row's array descriptors when it leaves a table with a heap, would fail
// the next operation on `dst` and its close on rows that were never
// written, and would count a heap after a gap past the copy's data.
void drop_copied_heap(fitsfile* src, fitsfile* dst) {
    int type = IMAGE_HDU, status = 0;
    fits_get_hdu_type(src, &type, &status);
    LONGLONG pcount = 0, theap = 0;
    if (status != 0 || type != BINARY_TBL || read_header_integer(src, "PCOUNT", &pcount) != 0 || pcount <= 0) return;
    fits_modify_key_lng(dst, "PCOUNT", 0, "&", &_status);
    if (read_header_integer(src, "THEAP", &theap) == 0) fits_delete_key(dst, "THEAP", &_status);
}

// Writes again, before a copy with data reads it, the checksum of the
// current HDU of `src` when the library wrote it through `src` or through a
// handle that shares CFITSIO's file object with it, and the HDU still has
// its CHECKSUM card: the rows, cards and pixels written since would
// otherwise reach the copy with a checksum that no longer holds.  CFITSIO's
// checksum write rewrites nothing where the sums still hold; it has CFITSIO
// read the header again, so the scaling of a table, and the scaling the
// library set, are kept around it.  A handle that shares the file object is
// writable, as `src` then is.  The failure stays in the register.
void refresh_copied_checksum(FITS_FILE_INFO* src) {
    const int number = current_hdu_number(src->fptr);
    bool marked = false;
    // The marks of another handle are read only once it is known to share
    // the file of `src`, and so to be the calling thread's.
    lock_handles();
    for (const FITS_FILE_INFO& rec : ffinfo)
        marked = marked ||
                 (rec.fptr != nullptr && (&rec == src || (same_identity(rec.identity, src->identity) &&
                                                          shares_file_object(rec.fptr, src->fptr))) &&
                  marks_checksum(&rec, number));
    unlock_handles();
    if (!marked || !has_checksum_card(src->fptr)) return;
    keep_scaling(src->fptr, &scaling_of_table);
    fits_write_chksum(src->fptr, &_status);
    restore_scaling(src->fptr, &scaling_of_table);
    restore_library_scaling(src);  // an image's too; its own status, as the table's
}

// Copies the current HDU of `src`, with its data when `with_data`, to the
// end of `dst`, after the checks above.  Keeps the previous status.
void copy_current_hdu(FITS_FILE_INFO* src, fitsfile* dst, bool with_data) {
    if (_status != 0) return;
    record_pending_rows(src);
    bool close_gap = false;
    if (refuses_copied_data(src->fptr, with_data, &close_gap)) return;
    if (with_data && !close_gap) refresh_copied_checksum(src);
    if (close_gap) {
        copy_closing_gap(src->fptr, dst);
    } else if (with_data) {
        fits_copy_hdu(src->fptr, dst, 0, &_status);
    } else {
        fits_copy_header(src->fptr, dst, &_status);
        drop_copied_heap(src->fptr, dst);
    }
}

// Makes HDU `number` (0 = primary) of `src` the one a copy reads.  CFITSIO
// says nothing of a move past the last HDU or to a negative number, which
// the detail then names.
void move_to_copied_hdu(FITS_FILE_INFO* src, int number) {
    move_to_hdu(src->fptr, number, nullptr);
    if (_status == END_OF_FILE && number != INT_MAX) fail(END_OF_FILE, "the file ends before HDU %d", number);
    if (_status == BAD_HDU_NUM && number < 0)
        fail(BAD_HDU_NUM, "HDU number %d is negative; HDUs are numbered from 0", number);
}

// Makes the HDU of `src` named `extname` (its EXTNAME, or HDUNAME, in any
// case) of version `extver` (0: any) the one a copy reads.  CFITSIO says
// nothing of a name it does not find, which the detail then names.
void move_to_named_hdu(FITS_FILE_INFO* src, const char* extname, int extver) {
    // The search reads the headers from the primary on, which puts the
    // header's scaling back in force.
    forget_scaling(src);
    fits_movnam_hdu(src->fptr, ANY_HDU, const_cast<char*>(extname), extver, &_status);
    if (_status == BAD_HDU_NUM && extver == 0) fail(BAD_HDU_NUM, "no HDU is named \"%s\"", extname);
    if (_status == BAD_HDU_NUM && extver != 0)
        fail(BAD_HDU_NUM, "no HDU is named \"%s\" with version %d", extname, extver);
}

// CFITSIO's number of the current HDU of `src`, which a copy that fails
// makes current again; its scaling is kept for that.
int start_copy(FITS_FILE_INFO* src) {
    const int current = current_hdu_number(src->fptr);
    // Only the handle's own table, which CFITSIO has described, has a
    // scaling of the library's to keep; CFITSIO holds no columns for a
    // header it failed to read, and its column queries would read them.
    scaling_before_copy.hdu = 0;
    if (src->columns_described && src->table_hdu == current) keep_scaling(src->fptr, &scaling_before_copy);
    return current;
}

// The result of a copy from `src`.  A copy that fails makes HDU `before`
// current in `src` again, with its scaling, so that the row transfers of a
// table current before go on.
int copy_result(FITS_FILE_INFO* src, int before) {
    const int result = result_from_status();
    if (result == 1) return result;
    // A search by name that finds nothing comes back to `before`, but has
    // had CFITSIO read its header again.
    int status = 0;
    fits_write_errmark();
    if (current_hdu_number(src->fptr) != before) fits_movabs_hdu(src->fptr, before, nullptr, &status);
    fits_clear_errmark();
    restore_scaling(src->fptr, &scaling_before_copy);
    return result;
}

// How a copy finds the HDU it reads in its source: by EXTNAME and EXTVER, or
// by number.
enum class hdu_by : unsigned char { name, number };

// The three copies: the HDU of `from` found `by` name `extname` and EXTVER
// `number`, or by `number` (0 = primary), copied to the end of `to`, with
// its data when `with_data`.  Nothing has moved when a handle or the name is
// refused.  CFITSIO would read a null name as text when it compares it with
// an HDU's.
int copy_hdu(FITS_ID from, FITS_ID to, hdu_by by, const char* extname, int number, bool with_data) {
    FITS_FILE_INFO* src = open_record(from);
    if (src == nullptr) return -1;
    // A failed write of rows waiting on the source's file stays reported,
    // unless the destination's fails too.
    const int lost = block_failure;
    FITS_FILE_INFO* dst = writable_record(to);
    if (lost != 0 && block_failure == 0) block_failure = lost;
    if (dst == nullptr || refuses_same_file(src, dst)) return -1;
    if (by == hdu_by::name && extname == nullptr)
        return fail(NULL_INPUT_PTR, "FITS_copy_hdu needs the name of the HDU to copy");
    _status = 0;
    const int before = start_copy(src);
    if (by == hdu_by::name)
        move_to_named_hdu(src, extname, number);
    else
        move_to_copied_hdu(src, number);
    copy_current_hdu(src, dst->fptr, with_data);
    return copy_result(src, before);
}

}  // namespace

int FITS_copy_hdu(FITS_ID from, const char* extname, int extver, FITS_ID to) {
    return copy_hdu(from, to, hdu_by::name, extname, extver, false);
}

int FITS_copy_header(FITS_ID from, int number, FITS_ID to) {
    return copy_hdu(from, to, hdu_by::number, nullptr, number, false);
}

int FITS_copy_hduno(FITS_ID from, int number, FITS_ID to) {
    return copy_hdu(from, to, hdu_by::number, nullptr, number, true);
}

// ==== Checksums ===============================================================

namespace {

constexpr int CHECKSUM_ROOM_STEP = 16;  // entries the checksum marks grow by

// True, with MEMORY_ALLOCATION in the register, when the marks of `rec` have
// no room for HDU `number`, which they lack, and cannot grow.  Asked before
// the checksum is written, so that a checksum written is always marked.
bool refuses_checksum_mark(FITS_FILE_INFO* rec, int number) {
    if (rec->checksum_count < rec->checksum_room || marks_checksum(rec, number)) return false;
    const int room = rec->checksum_room + CHECKSUM_ROOM_STEP;
    void* grown = std::realloc(rec->checksum_hdus, static_cast<size_t>(room) * sizeof(int));
    if (grown == nullptr) {
        fail(MEMORY_ALLOCATION, "no memory to mark the checksum of HDU %d for the close", number - 1);
        return true;
    }
    rec->checksum_hdus = static_cast<int*>(grown);
    rec->checksum_room = room;
    return false;
}

// Marks HDU `number` in the marks of `rec`, which have room for it.
void mark_checksum(FITS_FILE_INFO* rec, int number) {
    const int place = checksum_place(rec, number);
    if (place < rec->checksum_count && rec->checksum_hdus[place] == number) return;
    std::memmove(rec->checksum_hdus + place + 1, rec->checksum_hdus + place,
                 static_cast<size_t>(rec->checksum_count - place) * sizeof(int));
    rec->checksum_hdus[place] = number;
    ++rec->checksum_count;
}

// True, with CFITSIO's status in the register and the header unchanged, when
// CFITSIO cannot yet read the structure of the current header from its
// mandatory cards (SIMPLE or XTENSION to NAXISn, and to TFIELDS for a
// table), as its reading of an HDU reads them.  CFITSIO's checksum write adds
// its cards before it reads the structure, and on such a header would leave
// them in front of the cards still to come, with the HDU spoilt.  An
// extension of a type CFITSIO does not know is read as an image, as CFITSIO
// reads it, and passes when its cards are there.
bool refuses_unfinished_header(fitsfile* fptr) {
    char name[FLEN_KEYWORD], value[FLEN_VALUE], kind[FLEN_VALUE] = "";
    fits_read_keyn(fptr, CARD_ONE, name, value, nullptr, &_status);
    bool extension = _status == 0 && std::strcmp(name, "XTENSION") == 0;
    if (extension) fits_read_key(fptr, TSTRING, "XTENSION", kind, nullptr, &_status);
    const int type = type_of_extension(kind);
    if (_status == 0 && type == ASCII_TBL) {
        fits_read_atblhdrll(fptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &_status);
    } else if (_status == 0 && type == BINARY_TBL) {
        fits_read_btblhdrll(fptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &_status);
    } else if (_status == 0) {
        fits_write_errmark();
        fits_read_imghdrll(fptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &_status);
        if (_status == NOT_IMAGE && extension) _status = 0;
        if (_status == 0) fits_clear_errmark();
    }
    return _status != 0 && cfitsio_refusal(_status);
}

}  // namespace

int FITS_write_checksum(FITS_ID fits) {
    FITS_FILE_INFO* rec = writable_record(fits);
    if (rec == nullptr) return -1;
    _status = 0;
    record_table_rows(rec);
    if (_status != 0) return result_from_status();
    if (refuses_unfinished_header(rec->fptr)) return -1;
    const int number = current_hdu_number(rec->fptr);
    if (refuses_checksum_mark(rec, number)) return -1;
    fits_write_chksum(rec->fptr, &_status);
    if (_status == 0) mark_checksum(rec, number);
    // CFITSIO reads the header again once the cards are written, which puts
    // the header's scaling back in force over the library's.
    const int status = restore_library_scaling(rec);
    if (_status == 0) _status = status;
    return result_from_status();
}

int FITS_verify_checksum(FITS_ID fits, int* data_ok, int* hdu_ok) {
    FITS_FILE_INFO* rec = open_record(fits);
    if (rec == nullptr) return -1;
    if (data_ok == nullptr || hdu_ok == nullptr)
        return fail(NULL_INPUT_PTR, "FITS_verify_checksum needs two result pointers");
    _status = 0;
    record_table_rows(rec);
    int data = 0, hdu = 0;
    fits_verify_chksum(rec->fptr, &data, &hdu, &_status);
    if (_status != 0) return result_from_status();
    *data_ok = data;
    *hdu_ok = hdu;
    return succeeded();
}
