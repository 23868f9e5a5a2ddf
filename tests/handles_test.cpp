// The rules every operation on a handle keeps: a handle that names no open
// file is refused with BAD_FILEPTR and touches nothing, and a write through a
// handle opened read-only is refused with READONLY_FILE and leaves the file
// as it was.  One table lists every operation of the header that takes a
// handle, and a test checks that it does.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::RawFile;

namespace {

// What the calls of the table hand the library: the inputs a call would act
// on, and out-buffers.  A refused call changes none of it.
struct Arguments {
    // Zeroed whole first, padding included, so that two records compare
    // byte for byte.
    Arguments() {
        std::memset(static_cast<void*>(this), 0, sizeof *this);
        precise = -7.0;
        repeat = -7;
        real = -7.0f;
        number = second = data_ok = hdu_ok = -7;
        dims[0] = 4;
        dims[1] = 3;
        std::fill(std::begin(pixels), std::end(pixels), static_cast<short>(-7));
        std::fill(std::begin(raw), std::end(raw), static_cast<unsigned char>(0xA5));
        std::strcpy(text, "unset");
        std::strcpy(unit, "unset");
        std::strcpy(tform[0], "1J");
        std::strcpy(tform[1], "8A");
        std::strcpy(ttype[0], "N");
        std::strcpy(ttype[1], "S");
    }
    double precise;
    long repeat;
    float real;
    int number;
    int second;
    int data_ok;
    int hdu_ok;
    int dims[2];
    short pixels[64];       // an image, a row of one, or pixels to write
    unsigned char raw[8];
    char text[FLEN_CARD];   // a keyword, a card, a string cell or a column name
    char unit[FLEN_VALUE];
    char tform[2][25];
    char ttype[2][25];
    char tunit[2][25];
};

// The other end of a copy: a copy into the handle under test reads from
// `source`, another file, and from `twin`, another handle of the handle's own
// file when it has one; `target` and `readonly_target` take a copy from it.
struct CopyEnds {
    FITS_ID source = -1;
    FITS_ID twin = -1;
    FITS_ID target = -1;
    FITS_ID readonly_target = -1;
};

constexpr bool WRITES = true, READS = false;
constexpr bool RAISES = true, RETURNS = false;

// One operation that takes a handle, and how to call it with the handle `id`.
struct HandleOp {
    const char* name;  // the operation, then what sets the row apart from another of it
    bool writes;       // refuses a handle opened read-only
    bool raises;       // a throwing variant: a refusal arrives as std::runtime_error
    std::function<int(FITS_ID)> call;
};

// Every operation of the header that takes a handle, in the header's order,
// each copy once from the handle and once into it.  The test files hold a
// primary 4 x 3 image of 16-bit pixels and the binary table ROWS (1J, 8A).
std::vector<HandleOp> handle_ops(Arguments& a, const CopyEnds& e) {
    const char* card = "TESTKEY =                    1";
    void* n = &a.number;
    void* s = a.text;
    return {
        {"FITS_close_file", READS, RETURNS, [](FITS_ID id) { return FITS_close_file(id); }},
        {"FITS_close_table", READS, RETURNS, [](FITS_ID id) { return FITS_close_table(id); }},

        {"FITS_write_keyword", WRITES, RETURNS, [=](FITS_ID id) { return FITS_write_keyword(id, card); }},
        // An END card is dropped before anything is written, even through a
        // read-only handle: only the handle's own check refuses it.
        {"FITS_write_keyword of an END card", READS, RETURNS, [](FITS_ID id) { return FITS_write_keyword(id, "END"); }},
        {"FITS_add_keyword", WRITES, RETURNS, [=](FITS_ID id) { return FITS_add_keyword(id, card); }},
        {"FITS_update_keyword", WRITES, RETURNS, [=](FITS_ID id) { return FITS_update_keyword(id, card); }},
        {"FITS_update_keyword of an END card", READS, RETURNS,
         [](FITS_ID id) { return FITS_update_keyword(id, "END"); }},
        {"FITS_update_int_keyword", WRITES, RETURNS, [](FITS_ID id) { return FITS_update_int_keyword(id, "TESTKEY", 1); }},
        {"FITS_update_bool_keyword", WRITES, RETURNS,
         [](FITS_ID id) { return FITS_update_bool_keyword(id, "TESTKEY", 1); }},
        {"FITS_update_float_keyword", WRITES, RETURNS,
         [](FITS_ID id) { return FITS_update_float_keyword(id, "TESTKEY", 1.5f); }},
        {"FITS_update_double_keyword", WRITES, RETURNS,
         [](FITS_ID id) { return FITS_update_double_keyword(id, "TESTKEY", 1.5); }},
        {"FITS_update_string_keyword", WRITES, RETURNS,
         [](FITS_ID id) { return FITS_update_string_keyword(id, "TESTKEY", "text"); }},
        {"FITS_delete_keywords", WRITES, RETURNS, [&](FITS_ID id) { return FITS_delete_keywords(id, &a.number); }},

        {"FITS_read_int_keyword", READS, RETURNS, [&](FITS_ID id) { return FITS_read_int_keyword(id, "NAXIS", &a.number); }},
        {"FITS_read_bool_keyword", READS, RETURNS,
         [&](FITS_ID id) { return FITS_read_bool_keyword(id, "SIMPLE", &a.number); }},
        {"FITS_read_float_keyword", READS, RETURNS,
         [&](FITS_ID id) { return FITS_read_float_keyword(id, "NAXIS", &a.real); }},
        {"FITS_read_double_keyword", READS, RETURNS,
         [&](FITS_ID id) { return FITS_read_double_keyword(id, "NAXIS", &a.precise); }},
        {"FITS_read_string_keyword", READS, RETURNS,
         [&](FITS_ID id) { return FITS_read_string_keyword(id, "SIMPLE", a.text, sizeof a.text); }},
        {"FITS_read_keyword", READS, RETURNS, [&](FITS_ID id) { return FITS_read_keyword(id, "SIMPLE", a.text); }},
        {"FITS_read_first_keyword", READS, RETURNS, [&](FITS_ID id) { return FITS_read_first_keyword(id, a.text); }},
        {"FITS_read_next_keyword", READS, RETURNS, [&](FITS_ID id) { return FITS_read_next_keyword(id, a.text); }},

        {"FITS_open_new_image", WRITES, RETURNS, [](FITS_ID id) { return FITS_open_new_image(id, 3, 8); }},
        {"FITS_open_img_extension", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_open_img_extension(id, 16, 2, a.dims); }},
        {"FITS_open_old_image", READS, RETURNS,
         [&](FITS_ID id) { return FITS_open_old_image(id, 0, &a.number, &a.second); }},
        {"FITS_open_old_img", READS, RETURNS, [](FITS_ID id) { return FITS_open_old_img(id, 0); }},
        {"FITS_get_img_naxis", READS, RETURNS, [&](FITS_ID id) { return FITS_get_img_naxis(id, &a.number); }},
        {"FITS_get_img_naxisn", READS, RETURNS, [&](FITS_ID id) { return FITS_get_img_naxisn(id, 1, &a.number); }},
        {"FITS_close_image", READS, RETURNS, [](FITS_ID id) { return FITS_close_image(id); }},
        {"FITS_get_num_hdus", READS, RETURNS, [&](FITS_ID id) { return FITS_get_num_hdus(id, &a.number); }},
        {"FITS_get_hdu_type", READS, RETURNS, [&](FITS_ID id) { return FITS_get_hdu_type(id, 1, &a.number); }},

        {"FITS_read_image", READS, RETURNS, [&](FITS_ID id) { return FITS_read_image(id, a.pixels); }},
        {"FITS_write_image", WRITES, RETURNS, [&](FITS_ID id) { return FITS_write_image(id, a.pixels); }},
        {"FITS_read_image_row", READS, RETURNS, [&](FITS_ID id) { return FITS_read_image_row(id, a.pixels); }},
        {"FITS_write_image_row", WRITES, RETURNS, [&](FITS_ID id) { return FITS_write_image_row(id, a.pixels); }},
        {"FITS_read_img_extension", READS, RETURNS, [&](FITS_ID id) { return FITS_read_img_extension(id, a.pixels); }},
        {"FITS_read_USHORT_img_extension", READS, RETURNS,
         [&](FITS_ID id) { return FITS_read_USHORT_img_extension(id, a.pixels); }},
        {"FITS_write_img_extension", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_write_img_extension(id, a.pixels, TSHORT, 16, 2, a.dims); }},
        {"FITS_write_primary_array", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_write_primary_array(id, a.pixels, TSHORT, 16, 2, a.dims); }},
        {"FITS_read_image_as", READS, RETURNS,
         [&](FITS_ID id) { return FITS_read_image_as(id, TSHORT, a.pixels); }},

        {"FITS_open_new_table", WRITES, RETURNS, [&](FITS_ID id) { return FITS_open_new_table(id, 1, 2, a.tform); }},
        {"FITS_init_table", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_init_table(id, 1, 2, a.ttype, a.tform, a.tunit, "ROWS"); }},
        {"FITS_open_old_table", READS, RETURNS,
         [&](FITS_ID id) { return FITS_open_old_table(id, 1, &a.number, &a.second); }},
        {"FITS_clear_tscale", READS, RETURNS, [](FITS_ID id) { return FITS_clear_tscale(id, 1); }},
        {"FITS_table_move_to_row", READS, RETURNS, [](FITS_ID id) { return FITS_table_move_to_row(id, 1); }},
        {"FITS_get_column", READS, RETURNS,
         [&](FITS_ID id) { return FITS_get_column(id, 1, a.text, a.unit, &a.number, &a.repeat, &a.second); }},
        {"FITS_find_column", READS, RETURNS, [&](FITS_ID id) { return FITS_find_column(id, "N", &a.number); }},

        {"FITS_write_table", WRITES, RETURNS, [=](FITS_ID id) { return FITS_write_table(id, n, s); }},
        {"FITS_read_table", READS, RETURNS, [=](FITS_ID id) { return FITS_read_table(id, n, s); }},
        {"FITS_read_row", READS, RETURNS, [&](FITS_ID id) { return FITS_read_row(id, a.raw); }},
        {"FITS_write_row", WRITES, RETURNS, [&](FITS_ID id) { return FITS_write_row(id, a.raw); }},

        {"FITS_copy_hdu from the handle", READS, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hdu(id, "ROWS", 0, e.target); }},
        {"FITS_copy_hdu from the handle into a read-only one", READS, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hdu(id, "ROWS", 0, e.readonly_target); }},
        {"FITS_copy_hdu into the handle", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hdu(e.source, "ROWS", 0, id); }},
        {"FITS_copy_hdu into the handle from its twin", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hdu(e.twin, "ROWS", 0, id); }},
        {"FITS_copy_header from the handle", READS, RETURNS,
         [&](FITS_ID id) { return FITS_copy_header(id, 1, e.target); }},
        {"FITS_copy_header from the handle into a read-only one", READS, RETURNS,
         [&](FITS_ID id) { return FITS_copy_header(id, 1, e.readonly_target); }},
        {"FITS_copy_header into the handle", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_copy_header(e.source, 1, id); }},
        {"FITS_copy_header into the handle from its twin", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_copy_header(e.twin, 1, id); }},
        {"FITS_copy_hduno from the handle", READS, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hduno(id, 1, e.target); }},
        {"FITS_copy_hduno from the handle into a read-only one", READS, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hduno(id, 1, e.readonly_target); }},
        {"FITS_copy_hduno into the handle", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hduno(e.source, 1, id); }},
        {"FITS_copy_hduno into the handle from its twin", WRITES, RETURNS,
         [&](FITS_ID id) { return FITS_copy_hduno(e.twin, 1, id); }},

        {"FITS_write_checksum", WRITES, RETURNS, [](FITS_ID id) { return FITS_write_checksum(id); }},
        {"FITS_verify_checksum", READS, RETURNS,
         [&](FITS_ID id) { return FITS_verify_checksum(id, &a.data_ok, &a.hdu_ok); }},

        {"FITS_close_file_ex", READS, RAISES, [](FITS_ID id) { return FITS_close_file_ex(id); }},
        {"FITS_close_table_ex", READS, RAISES, [](FITS_ID id) { return FITS_close_table_ex(id); }},
        {"FITS_write_keyword_ex", WRITES, RAISES, [=](FITS_ID id) { return FITS_write_keyword_ex(id, card); }},
        {"FITS_open_old_img_ex", READS, RAISES, [](FITS_ID id) { return FITS_open_old_img_ex(id, 0); }},
        {"FITS_open_new_table_ex", WRITES, RAISES,
         [&](FITS_ID id) { return FITS_open_new_table_ex(id, 1, 2, a.tform); }},
        {"FITS_open_old_table_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_open_old_table_ex(id, 1, &a.number, &a.second); }},
        {"FITS_read_bool_keyword_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_read_bool_keyword_ex(id, "SIMPLE", &a.number); }},
        {"FITS_read_int_keyword_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_read_int_keyword_ex(id, "NAXIS", &a.number); }},
        {"FITS_read_float_keyword_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_read_float_keyword_ex(id, "NAXIS", &a.real); }},
        {"FITS_read_double_keyword_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_read_double_keyword_ex(id, "NAXIS", &a.precise); }},
        {"FITS_read_str_keyword_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_read_str_keyword_ex(id, "SIMPLE", a.text, FLEN_CARD); }},
        // The table has two columns: the cells beyond them are never taken.
        {"FITS_write_table_1_ex", WRITES, RAISES, [=](FITS_ID id) { return FITS_write_table_1_ex(id, n); }},
        {"FITS_write_table_2_ex", WRITES, RAISES, [=](FITS_ID id) { return FITS_write_table_2_ex(id, n, s); }},
        {"FITS_write_table_3_ex", WRITES, RAISES, [=](FITS_ID id) { return FITS_write_table_3_ex(id, n, s, n); }},
        {"FITS_write_table_4_ex", WRITES, RAISES, [=](FITS_ID id) { return FITS_write_table_4_ex(id, n, s, n, n); }},
        {"FITS_write_table_5_ex", WRITES, RAISES,
         [=](FITS_ID id) { return FITS_write_table_5_ex(id, n, s, n, n, n); }},
        {"FITS_write_table_6_ex", WRITES, RAISES,
         [=](FITS_ID id) { return FITS_write_table_6_ex(id, n, s, n, n, n, n); }},
        {"FITS_write_table_7_ex", WRITES, RAISES,
         [=](FITS_ID id) { return FITS_write_table_7_ex(id, n, s, n, n, n, n, n); }},
        // As callers use it: on the result of the plain row write.
        {"FITS_wt_return of FITS_write_table", WRITES, RAISES,
         [=](FITS_ID id) { return FITS_wt_return(id, FITS_write_table(id, n, s)); }},
        {"FITS_get_num_hdus_ex", READS, RAISES, [&](FITS_ID id) { return FITS_get_num_hdus_ex(id, &a.number); }},
        {"FITS_get_hdu_type_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_get_hdu_type_ex(id, 1, &a.number); }},
        {"FITS_read_image_as_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_read_image_as_ex(id, TSHORT, a.pixels); }},
        {"FITS_get_column_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_get_column_ex(id, 1, a.text, a.unit, &a.number, &a.repeat, &a.second); }},
        {"FITS_find_column_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_find_column_ex(id, "N", &a.number); }},
        {"FITS_write_checksum_ex", WRITES, RAISES, [](FITS_ID id) { return FITS_write_checksum_ex(id); }},
        {"FITS_verify_checksum_ex", READS, RAISES,
         [&](FITS_ID id) { return FITS_verify_checksum_ex(id, &a.data_ok, &a.hdu_ok); }},
    };
}

// The operation a row calls: its name up to the first blank.
std::string operation_of(const HandleOp& op) {
    const std::string name = op.name;
    return name.substr(0, name.find(' '));
}

// The operations the header declares with a handle among their parameters:
// a FITS_ID taken by value or by reference, not the FITS_ID* of an open.
std::set<std::string> declared_handle_operations() {
    std::string text = fits_test::file_bytes(FITS_PUBLIC_HEADER);
    EXPECT_FALSE(text.empty()) << "cannot read " << FITS_PUBLIC_HEADER;
    // Comments and preprocessor lines go; what is left is declarations.
    std::string code;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 2, "/*") == 0) {
            const size_t end = text.find("*/", at + 2);
            at = end == std::string::npos ? text.size() : end + 2;
        } else if (text.compare(at, 2, "//") == 0 || (text[at] == '#' && (at == 0 || text[at - 1] == '\n'))) {
            at = text.find('\n', at);
            if (at == std::string::npos) at = text.size();
        } else {
            code += text[at++];
        }
    }
    std::set<std::string> names;
    size_t start = 0;
    for (size_t end = code.find(';'); end != std::string::npos; start = end + 1, end = code.find(';', start)) {
        const std::string statement = code.substr(start, end - start);
        const size_t open = statement.find('(');
        const size_t close = statement.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        size_t name_end = open;
        while (name_end > 0 && statement[name_end - 1] == ' ') --name_end;
        size_t name_start = name_end;
        while (name_start > 0 && (std::isalnum(static_cast<unsigned char>(statement[name_start - 1])) ||
                                  statement[name_start - 1] == '_'))
            --name_start;
        const std::string name = statement.substr(name_start, name_end - name_start);
        if (name.rfind("FITS_", 0) != 0) continue;
        const std::string params = statement.substr(open + 1, close - open - 1) + ",";
        size_t from = 0;
        for (size_t comma = params.find(','); comma != std::string::npos;
             from = comma + 1, comma = params.find(',', from)) {
            const std::string param = params.substr(from, comma - from);
            if (param.find("FITS_ID") != std::string::npos && param.find('*') == std::string::npos)
                names.insert(name);
        }
    }
    return names;
}

class HandlesTest : public fits_test::FitsTest {
protected:
    // The file every row acts on: a primary 4 x 3 image of 16-bit pixels and
    // a binary table ROWS of three rows.
    void make_file(const std::string& name) {
        RawFile raw(path(name));
        long axes[2] = {4, 3};
        short pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        fits_create_img(raw.fptr(), SHORT_IMG, 2, axes, raw.status());
        fits_write_img(raw.fptr(), TSHORT, 1, 12, pixels, raw.status());
        fits_test::add_binary_table(raw, 3);
        fits_write_key_str(raw.fptr(), "EXTNAME", "ROWS", nullptr, raw.status());
    }
};

// What one call of a row did: its result, or the message it raised.
struct Outcome {
    int rc = 0;
    bool threw = false;
    std::string message;
};

Outcome call_row(const HandleOp& op, FITS_ID id) {
    Outcome out;
    try {
        out.rc = op.call(id);
    } catch (const std::runtime_error& e) {
        out.threw = true;
        out.message = e.what();
    }
    return out;
}

// Checks that the row was refused with `status`: a plain operation returns
// -1 with the status in the register, a throwing one raises a message that
// carries the status's text.
void expect_refused(const HandleOp& op, const Outcome& out, int status) {
    if (op.raises) {
        EXPECT_TRUE(out.threw) << "returned " << out.rc;
        EXPECT_NE(out.message.find(fits_test::status_text(status)), std::string::npos) << out.message;
    } else {
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(FITS_err(), status);
    }
}

// Leaves NULL_INPUT_PTR in the register, so that a refusal shows in it.
void leave_another_status() {
    ASSERT_EQ(FITS_open_file(nullptr, nullptr, 0), -1);
    ASSERT_EQ(FITS_err(), NULL_INPUT_PTR);
}

// Checks that no call changed the arguments since `kept` was taken, and puts
// back what one changed, so that each row is judged on its own.
void expect_arguments_kept(Arguments& a, const Arguments& kept) {
    if (std::memcmp(&a, &kept, sizeof a) == 0) return;
    ADD_FAILURE() << "an argument changed";
    std::memcpy(&a, &kept, sizeof a);
}

// Checks that the walk of `id` still stands after "END" with the end-of-walk
// flag set, its next step "" and the one after "END" again, and leaves it so.
void expect_walk_after_end(FITS_ID id) {
    char card[FLEN_CARD] = "";
    EXPECT_EQ(FITS_read_next_keyword(id, card), 1);
    if (std::strcmp(card, "END") == 0) {  // the flag was cleared; this "END" set it again
        ADD_FAILURE() << "the end-of-walk flag was cleared";
        return;
    }
    EXPECT_STREQ(card, "");
    EXPECT_EQ(FITS_read_next_keyword(id, card), 1);
    EXPECT_STREQ(card, "END");
}

// The primary image's NAXIS1, which tells that `id` still has its primary
// HDU current: the table's is 12.
constexpr int PRIMARY_NAXIS1 = 4;
int current_naxis1(FITS_ID id) {
    int naxis1 = -1;
    EXPECT_EQ(FITS_read_int_keyword(id, "NAXIS1", &naxis1), 1);
    return naxis1;
}

}  // namespace

// Every operation of the header that takes a handle has a row.
TEST(Handles, TableHasARowForEveryOperationOnAHandle) {
    Arguments a;
    CopyEnds e;
    std::set<std::string> rows;
    for (const HandleOp& op : handle_ops(a, e)) rows.insert(operation_of(op));
    const std::set<std::string> declared = declared_handle_operations();
    EXPECT_GT(declared.size(), 60u) << "the header's declarations were not found";
    for (const std::string& name : declared) EXPECT_EQ(rows.count(name), 1u) << name << " has no row";
    for (const std::string& name : rows) EXPECT_EQ(declared.count(name), 1u) << name << " is not declared";
}

// Every operation refuses a handle that names no open file, out of range,
// never used or closed, with BAD_FILEPTR and a detail that names it, and
// touches nothing: not the caller's arguments, not the other end of a copy
// (its current HDU and, after the close, its bytes), not the end-of-walk flag
// all handles share, not the handle table.
TEST_F(HandlesTest, EveryOperationRefusesHandlesOfNoOpenFileTouchingNothing) {
    for (const char* name : {"source.fits", "target.fits", "closed.fits"}) make_file(name);
    const std::string source_bytes = bytes("source.fits"), target_bytes = bytes("target.fits");
    const std::string closed_bytes = bytes("closed.fits");
    // The handle under test has no file: its twin is just another handle.
    CopyEnds e;
    e.source = e.readonly_target = open("source.fits", 0);
    e.twin = e.target = open("target.fits", 1);
    const FITS_ID closed = open("closed.fits", 1);
    close(closed);
    const FITS_ID never_used = 99;

    // The source's walk stands after "END", with the end-of-walk flag set.
    char card[FLEN_CARD] = "";
    ASSERT_EQ(FITS_read_first_keyword(e.source, card), 1);
    for (int records = 0; std::strcmp(card, "END") != 0 && records < 100; ++records)
        ASSERT_EQ(FITS_read_next_keyword(e.source, card), 1);
    ASSERT_STREQ(card, "END");

    Arguments a;
    Arguments kept;
    std::memcpy(&kept, &a, sizeof a);
    for (const HandleOp& op : handle_ops(a, e)) {
        for (FITS_ID bad : {-1, 100, INT_MIN, INT_MAX, never_used, closed}) {
            SCOPED_TRACE(std::string(op.name) + " on handle " + std::to_string(bad));
            leave_another_status();
            expect_refused(op, call_row(op, bad), BAD_FILEPTR);
            EXPECT_EQ(FITS_err(), BAD_FILEPTR);
            const std::string detail = FITS_last_errdetail();
            EXPECT_NE(detail.find("handle " + std::to_string(bad)), std::string::npos) << detail;
            expect_arguments_kept(a, kept);
            expect_walk_after_end(e.source);
            EXPECT_EQ(current_naxis1(e.source), PRIMARY_NAXIS1) << "the source left its HDU";
            EXPECT_EQ(current_naxis1(e.target), PRIMARY_NAXIS1) << "the target left its HDU";
        }
    }
    // No refused call took a slot: the lowest free one is still the one closed.
    EXPECT_EQ(open("closed.fits", 0), closed);
    close(closed);
    close(e.source);
    close(e.target);
    EXPECT_TRUE(bytes("source.fits") == source_bytes) << "the source changed";
    EXPECT_TRUE(bytes("target.fits") == target_bytes) << "a refused copy reached the target";
    EXPECT_TRUE(bytes("closed.fits") == closed_bytes) << "the closed handle's file changed";
}

// Every operation that writes refuses a handle opened read-only with
// READONLY_FILE, before anything else (the handle has an image and a table
// open; a copy from its twin would be one within a file), and the file's
// bytes stay as they were after the close; the caller's arguments and the
// other end of a copy (its current HDU) stay too.
TEST_F(HandlesTest, EveryWriteRefusesReadOnlyHandlesLeavingTheFileAsItWas) {
    make_file("ro.fits");
    make_file("source.fits");
    const std::string before = bytes("ro.fits");
    CopyEnds e;
    e.source = open("source.fits", 0);
    e.twin = open("ro.fits", 0);
    Arguments a;
    Arguments kept;
    std::memcpy(&kept, &a, sizeof a);
    for (const HandleOp& op : handle_ops(a, e)) {
        if (!op.writes) continue;
        SCOPED_TRACE(op.name);
        const FITS_ID ro = open("ro.fits", 0);
        int rows = 0, cols = 0;
        ASSERT_EQ(FITS_open_old_img(ro, 0), 1);
        ASSERT_EQ(FITS_open_old_table(ro, 1, &rows, &cols), 1);
        leave_another_status();
        expect_refused(op, call_row(op, ro), READONLY_FILE);
        if (!op.raises) {
            const std::string detail = FITS_last_errdetail();
            EXPECT_NE(detail.find("handle " + std::to_string(ro)), std::string::npos) << detail;
        }
        expect_arguments_kept(a, kept);
        EXPECT_EQ(current_naxis1(e.source), PRIMARY_NAXIS1) << "the source left its HDU";
        EXPECT_EQ(current_naxis1(e.twin), PRIMARY_NAXIS1) << "the twin left its HDU";
        // The throwing variants that close have closed the handle already.
        int naxis = 0;
        if (FITS_get_img_naxis(ro, &naxis) == 1) close(ro);
        EXPECT_TRUE(bytes("ro.fits") == before) << "the file changed";
    }
    close(e.source);
    close(e.twin);
    EXPECT_TRUE(bytes("ro.fits") == before) << "the file changed";
}
