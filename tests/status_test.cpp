// The status register and its texts.

#include <climits>
#include <functional>
#include <string>

#include "test_support.h"

using StatusTest = fits_test::FitsTest;

namespace {

std::string cfitsio_text(int status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    return text;
}

}  // namespace

// Runs first in its own process: nothing has touched the register yet.
TEST(Status, StartsAtSuccess) {
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(std::string(FITS_last_errmsg()), cfitsio_text(0));
    EXPECT_STREQ(FITS_last_errdetail(), "");
}

TEST(Status, PrerrPrintsCodeAndTextAndKeepsRegister) {
    FITS_ID id = 0;
    ASSERT_EQ(FITS_open_file(&id, "/no/such/dir/file.fits", 0), -1);
    ASSERT_EQ(FITS_err(), FILE_NOT_OPENED);

    testing::internal::CaptureStdout();
    prerr(0);
    prerr(KEY_NO_EXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FITS Error 0\n" + cfitsio_text(0) + "\nFITS Error 202\n" + cfitsio_text(KEY_NO_EXIST) + "\n");
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
}

TEST(Status, LookupsShareOneBufferAndLeaveRegister) {
    FITS_ID id = 0;
    ASSERT_EQ(FITS_open_file(&id, "/no/such/dir/file.fits", 0), -1);

    const char* first = FITS_errmsg(BAD_ROW_NUM);
    const char* second = FITS_errmsg(NOT_TABLE);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(second), cfitsio_text(NOT_TABLE));
    EXPECT_EQ(std::string(FITS_last_errmsg()), cfitsio_text(FILE_NOT_OPENED));
    EXPECT_EQ(FITS_last_errmsg(), first);
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
}

// Every operation of the open/close and card families refuses a handle that
// names no open file, says why, and leaves the file it might have named alone.
TEST_F(StatusTest, RefusesHandlesOfNoOpenFile) {
    FITS_ID closed = open("closed.fits", 2);
    FITS_close_file(closed);
    int count = -7;
    const struct {
        const char* op;
        std::function<int(FITS_ID)> call;
    } ops[] = {
        {"FITS_close_file", [](FITS_ID id) { return FITS_close_file(id); }},
        {"FITS_close_table", [](FITS_ID id) { return FITS_close_table(id); }},
        {"FITS_write_keyword", [](FITS_ID id) { return FITS_write_keyword(id, "A       = 1"); }},
        {"FITS_write_keyword END", [](FITS_ID id) { return FITS_write_keyword(id, "END"); }},
        {"FITS_add_keyword", [](FITS_ID id) { return FITS_add_keyword(id, "A       = 1"); }},
        {"FITS_update_keyword", [](FITS_ID id) { return FITS_update_keyword(id, "A       = 1"); }},
        {"FITS_update_int_keyword", [](FITS_ID id) { return FITS_update_int_keyword(id, "A", 1); }},
        {"FITS_update_bool_keyword", [](FITS_ID id) { return FITS_update_bool_keyword(id, "A", 1); }},
        {"FITS_update_float_keyword", [](FITS_ID id) { return FITS_update_float_keyword(id, "A", 1.0f); }},
        {"FITS_update_double_keyword", [](FITS_ID id) { return FITS_update_double_keyword(id, "A", 1.0); }},
        {"FITS_update_string_keyword", [](FITS_ID id) { return FITS_update_string_keyword(id, "A", "x"); }},
        {"FITS_delete_keywords", [&](FITS_ID id) { return FITS_delete_keywords(id, &count); }},
    };
    for (FITS_ID bad : {-1, 100, INT_MIN, INT_MAX, 99, closed}) {
        for (const auto& o : ops) {
            SCOPED_TRACE(std::string(o.op) + " on handle " + std::to_string(bad));
            EXPECT_EQ(o.call(bad), -1);
            EXPECT_EQ(FITS_err(), BAD_FILEPTR);
            EXPECT_NE(std::string(FITS_last_errdetail()).find(std::to_string(bad)), std::string::npos);
        }
    }
    EXPECT_EQ(count, -7);
}
