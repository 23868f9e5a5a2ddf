// Programs of library calls decoded from bytes, as a caller would make them,
// run over a small FITS file.  The sequence fuzz target, the replay of its
// inputs and the seed writer share this code.
//
// An input is a program, then optionally the marker "@FILE@" and a FITS
// file.  The program is a stream of bytes: each call takes an operation
// byte, then its arguments, and arguments past the end of the stream read
// as 0.  An argument byte mostly picks from a small table: handles of the
// run, HDU and row numbers, numbers, cards, names, string values and TFORM
// codes from a dictionary, geometries of -1 to 6 axes, BITPIX values and
// open modes; a byte of SPECIAL_BYTE or more picks the unusual form instead:
// an invalid handle, an HDU or row number such as -1 or INT_MAX, four raw
// bytes of a number, or raw text (a length byte, then the characters).  Buffers are sized
// from what the interface promises for each call: 81-byte cards, images from
// the stored geometry (FITS_get_img_naxis and FITS_get_img_naxisn) times the
// pixel size, table cells from the columns the program gave or that a probe
// of the unmodified input file found.  A call whose buffer would pass
// MAX_BUFFER_BYTES is skipped.
//
// The program runs up to twice: on a copy of the file opened in mode 1,
// padded with zeros to the size its headers declare (skipped when that size
// passes MAX_PADDED_BYTES), and on a copy opened in mode 0; each time beside
// a new file created in mode 2.  Every handle opened is closed at the end of
// each run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "walk.h"

namespace fits_sequence {

// Bytes a buffer handed to the library may take; a call that needs more is
// skipped.
constexpr long long MAX_BUFFER_BYTES = 1 << 20;
// The largest size a mode-1 copy of the input is padded to.
constexpr long long MAX_PADDED_BYTES = 1 << 20;
// The file-size limit of every process that runs programs: CFITSIO pads a
// header's declared data at the close, terabytes if the header says so.
constexpr long long FILE_SIZE_LIMIT = 8 << 20;
// Calls one program makes at most (composite calls count once).
constexpr int MAX_CALLS = 48;

// The first argument byte that picks the unusual form of an argument.
constexpr uint8_t SPECIAL_BYTE = 224;

// Separates the program from the file in an input.
constexpr char FILE_MARKER[] = "@FILE@";

// The operations a program byte selects (modulo OP_COUNT).  The seed writer
// builds programs from these numbers, so the order is part of the input
// format.
enum Op : uint8_t {
    OP_STATUS_TEXTS,         // FITS_err, FITS_errmsg, FITS_last_errmsg, FITS_last_errdetail
    OP_PRERR,                // prerr
    OP_OPEN_FILE,            // FITS_open_file on one of the run's paths, a null pointer at times
    OP_CLOSE_FILE,           // FITS_close_file
    OP_CLOSE_TABLE,          // FITS_close_table
    OP_WRITE_KEYWORD,        // FITS_write_keyword
    OP_ADD_KEYWORD,          // FITS_add_keyword
    OP_UPDATE_KEYWORD,       // FITS_update_keyword
    OP_UPDATE_INT,           // FITS_update_int_keyword
    OP_UPDATE_BOOL,          // FITS_update_bool_keyword
    OP_UPDATE_FLOAT,         // FITS_update_float_keyword
    OP_UPDATE_DOUBLE,        // FITS_update_double_keyword
    OP_UPDATE_STRING,        // FITS_update_string_keyword
    OP_DELETE_KEYWORDS,      // FITS_delete_keywords
    OP_READ_INT,             // FITS_read_int_keyword
    OP_READ_BOOL,            // FITS_read_bool_keyword
    OP_READ_FLOAT,           // FITS_read_float_keyword
    OP_READ_DOUBLE,          // FITS_read_double_keyword
    OP_READ_STRING,          // FITS_read_string_keyword
    OP_READ_KEYWORD,         // FITS_read_keyword
    OP_READ_FIRST,           // FITS_read_first_keyword
    OP_HEADER_WALK,          // FITS_read_next_keyword, repeated
    OP_BITPIX_DATATYPE,      // FITS_bitpix_2_datatype
    OP_OPEN_NEW_IMAGE,       // FITS_open_new_image
    OP_OPEN_IMG_EXTENSION,   // FITS_open_img_extension
    OP_OPEN_OLD_IMAGE,       // FITS_open_old_image
    OP_OPEN_OLD_IMG,         // FITS_open_old_img
    OP_GET_NAXIS,            // FITS_get_img_naxis and FITS_get_img_naxisn
    OP_CLOSE_IMAGE,          // FITS_close_image
    OP_READ_IMAGE,           // FITS_read_image
    OP_WRITE_IMAGE,          // FITS_write_image
    OP_READ_IMAGE_ROW,       // FITS_read_image_row
    OP_WRITE_IMAGE_ROW,      // FITS_write_image_row
    OP_READ_IMG_EXTENSION,   // FITS_read_img_extension
    OP_READ_USHORT,          // FITS_read_USHORT_img_extension
    OP_WRITE_IMG_EXTENSION,  // FITS_write_img_extension
    OP_WRITE_PRIMARY,        // FITS_write_primary_array
    OP_OPEN_NEW_TABLE,       // FITS_open_new_table
    OP_INIT_TABLE,           // FITS_init_table
    OP_OPEN_OLD_TABLE,       // FITS_open_old_table
    OP_CLEAR_TSCALE,         // FITS_clear_tscale
    OP_MOVE_TO_ROW,          // FITS_table_move_to_row
    OP_WRITE_TABLE,          // FITS_write_table
    OP_READ_TABLE,           // FITS_read_table
    OP_READ_ROW,             // FITS_read_row
    OP_WRITE_ROW,            // FITS_write_row
    OP_COPY_HDU,             // FITS_copy_hdu
    OP_COPY_HEADER,          // FITS_copy_header
    OP_COPY_HDUNO,           // FITS_copy_hduno
    OP_IMAGE_WITH_HEADER,    // an image HDU created and its mandatory cards written
    OP_TABLE_WITH_HEADER,    // a binary table created and its mandatory cards written
    OP_THROWING,             // one of the throwing variants, caught
    OP_COUNT
};

// Runs the program and file of `data` as the top of this file says, with
// its files in `workdir` (a directory of its own, emptied after each run).
// With `trace`, every call, its result and the status are written to
// standard error.
fits_walk::Findings run_input(const uint8_t* data, size_t size, const std::string& workdir, bool trace);

// Sets the file-size limit FILE_SIZE_LIMIT for this process and ignores
// SIGXFSZ, so that a write past it fails instead of killing the process.
void limit_file_size();

}  // namespace fits_sequence
