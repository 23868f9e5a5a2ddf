// fits_public_ex.cpp: the throwing variants, each a plain operation whose
// failure becomes a std::runtime_error carrying CFITSIO's text.

#include <stdexcept>
#include <string>

#include "fits_public.h"

namespace {

// Every message of this layer is what failed, CFITSIO's text, then any detail.
std::runtime_error failure(const std::string& what, const std::string& theErr, const std::string& detail = {}) {
    return std::runtime_error(what + theErr + detail);
}

// Raises the failure of an operation on `ff` that must not leave the file
// open: the text is taken before the close, which overwrites the register.
[[noreturn]] void close_and_raise(FITS_ID ff, const char* what, const std::string& detail = {}) {
    const std::string theErr = FITS_last_errmsg();
    FITS_close_file(ff);
    throw failure(what, theErr, detail);
}

// Raises the failure of an operation that leaves the file as it was.
[[noreturn]] void raise(const std::string& what) { throw failure(what, FITS_last_errmsg()); }

// Raises the failure of operation `name`, which leaves the file open: its
// name, CFITSIO's text and the detail, when there is one.
[[noreturn]] void raise_with_detail(const char* name) {
    const std::string detail = FITS_last_errdetail();
    throw failure(std::string(name) + " error: ", FITS_last_errmsg(), detail.empty() ? detail : ": " + detail);
}

}  // namespace

// ==== Throwing variants =======================================================

int FITS_open_file_ex(FITS_ID* ff, const char* filename, int rwmode) {
    if (FITS_open_file(ff, filename, rwmode) == 1) return 1;
    throw failure("Error opening FITS file: \"" + std::string(filename ? filename : "") + "\", error is: ",
                  FITS_last_errmsg());
}

int FITS_close_file_ex(FITS_ID ff) {
    if (FITS_close_file(ff) == 1) return 1;
    raise("Error closing FITS file: ");
}

int FITS_close_table_ex(FITS_ID ff) {
    if (FITS_close_table(ff) == 1) return 1;
    raise("Error closing FITS table: ");
}

int FITS_write_keyword_ex(FITS_ID ff, const char* keystring) {
    if (FITS_write_keyword(ff, keystring) == 1) return 1;
    close_and_raise(ff, "FITS_write_keyword error: ", std::string(", for keystring: ") + keystring);
}

int FITS_open_old_img_ex(FITS_ID ff, int extNum) {
    if (FITS_open_old_img(ff, extNum) == 1) return 1;
    close_and_raise(ff, "FITS_open_old_img error: ");
}

int FITS_open_new_table_ex(FITS_ID ff, int nrows, int ncolumns, char (*tform)[25]) {
    if (FITS_open_new_table(ff, nrows, ncolumns, tform) == 1) return 1;
    close_and_raise(ff, "FITS_open_new_table error: ");
}

int FITS_open_old_table_ex(FITS_ID ff, int groupNum, int* nrows, int* ncolumns) {
    if (FITS_open_old_table(ff, groupNum, nrows, ncolumns) == 1) return 1;
    close_and_raise(ff, "FITS_open_old_table_ex error : ");
}

int FITS_read_bool_keyword_ex(FITS_ID ff, const char* name, int* value) {
    if (FITS_read_bool_keyword(ff, name, value) == 1) return 1;
    raise("Error reading FITS bool keyword " + std::string(name) + ":");
}

int FITS_read_int_keyword_ex(FITS_ID ff, const char* name, int* value) {
    if (FITS_read_int_keyword(ff, name, value) == 1) return 1;
    raise("Error reading FITS int keyword " + std::string(name) + ":");
}

int FITS_read_float_keyword_ex(FITS_ID ff, const char* name, float* value) {
    if (FITS_read_float_keyword(ff, name, value) == 1) return 1;
    raise("Error reading FITS float keyword " + std::string(name) + ":");
}

int FITS_read_double_keyword_ex(FITS_ID ff, const char* name, double* value) {
    if (FITS_read_double_keyword(ff, name, value) == 1) return 1;
    raise("Error reading FITS double keyword " + std::string(name) + ":");
}

int FITS_read_str_keyword_ex(FITS_ID ff, const char* keyname, char* keyvalue, const int& maxlen) {
    if (FITS_read_string_keyword(ff, keyname, keyvalue, maxlen) == 1) return 1;
    raise("Error reading FITS string keyword " + std::string(keyname) + ":");
}

// The trailing null pointer ends the cells: a table with more columns of
// known type than N meets it and fails with NULL_INPUT_PTR instead of taking
// whatever follows on the stack as a cell.
int FITS_write_table_1_ex(FITS_ID ff, void* a) { return FITS_wt_return(ff, FITS_write_table(ff, a, nullptr)); }

int FITS_write_table_2_ex(FITS_ID ff, void* a, void* b) {
    return FITS_wt_return(ff, FITS_write_table(ff, a, b, nullptr));
}

int FITS_write_table_3_ex(FITS_ID ff, void* a, void* b, void* c) {
    return FITS_wt_return(ff, FITS_write_table(ff, a, b, c, nullptr));
}

int FITS_write_table_4_ex(FITS_ID ff, void* a, void* b, void* c, void* d) {
    return FITS_wt_return(ff, FITS_write_table(ff, a, b, c, d, nullptr));
}

int FITS_write_table_5_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e) {
    return FITS_wt_return(ff, FITS_write_table(ff, a, b, c, d, e, nullptr));
}

int FITS_write_table_6_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e, void* f) {
    return FITS_wt_return(ff, FITS_write_table(ff, a, b, c, d, e, f, nullptr));
}

int FITS_write_table_7_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e, void* f, void* g) {
    return FITS_wt_return(ff, FITS_write_table(ff, a, b, c, d, e, f, g, nullptr));
}

int FITS_wt_return(const FITS_ID& ff, const int& retval) {
    if (retval == 1) return retval;
    close_and_raise(ff, "FITS_write_table error: ");
}

int FITS_get_num_hdus_ex(FITS_ID ff, int* count) {
    if (FITS_get_num_hdus(ff, count) == 1) return 1;
    raise_with_detail("FITS_get_num_hdus");
}

int FITS_get_hdu_type_ex(FITS_ID ff, int number, int* type) {
    if (FITS_get_hdu_type(ff, number, type) == 1) return 1;
    raise_with_detail("FITS_get_hdu_type");
}

int FITS_read_image_as_ex(FITS_ID ff, int datatype, void* image) {
    if (FITS_read_image_as(ff, datatype, image) == 1) return 1;
    raise_with_detail("FITS_read_image_as");
}

int FITS_get_column_ex(FITS_ID ff, int column, char* name, char* unit, int* datatype, long* repeat, int* width) {
    if (FITS_get_column(ff, column, name, unit, datatype, repeat, width) == 1) return 1;
    raise_with_detail("FITS_get_column");
}

int FITS_find_column_ex(FITS_ID ff, const char* name, int* column) {
    if (FITS_find_column(ff, name, column) == 1) return 1;
    raise_with_detail("FITS_find_column");
}

int FITS_write_checksum_ex(FITS_ID ff) {
    if (FITS_write_checksum(ff) == 1) return 1;
    raise_with_detail("FITS_write_checksum");
}

int FITS_verify_checksum_ex(FITS_ID ff, int* data_ok, int* hdu_ok) {
    if (FITS_verify_checksum(ff, data_ok, hdu_ok) == 1) return 1;
    raise_with_detail("FITS_verify_checksum");
}
