// The status register and its texts.

#include <string>

#include "test_support.h"

using fits_test::status_text;
using StatusTest = fits_test::FitsTest;

// Runs first in its own process: nothing has touched the register yet.
TEST(Status, StartsAtSuccess) {
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(std::string(FITS_last_errmsg()), status_text(0));
    EXPECT_STREQ(FITS_last_errdetail(), "");
}

TEST(Status, PrerrPrintsCodeAndTextAndKeepsRegister) {
    // The failed open is only a way to load the register with a non-zero status, so the checks
    // below can tell an untouched register from one reset to 0.
    FITS_ID id = 0;
    ASSERT_EQ(FITS_open_file(&id, "/no/such/dir/file.fits", 0), -1);
    ASSERT_EQ(FITS_err(), FILE_NOT_OPENED);

    testing::internal::CaptureStdout();
    // The register holds FILE_NOT_OPENED here, so output for code 0 and then 202 proves that prerr
    // prints its argument and not the current status.
    prerr(0);
    prerr(KEY_NO_EXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FITS Error 0\n" + status_text(0) + "\nFITS Error 202\n" + status_text(KEY_NO_EXIST) + "\n");
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
}

TEST(Status, LookupsShareOneBufferAndLeaveRegister) {
    FITS_ID id = 0;
    ASSERT_EQ(FITS_open_file(&id, "/no/such/dir/file.fits", 0), -1);

    const char* first = FITS_errmsg(BAD_ROW_NUM);
    const char* second = FITS_errmsg(NOT_TABLE);
    // This compares addresses, not text: the second lookup has overwritten the first, so a caller
    // that needs a message for longer must copy it.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(second), status_text(NOT_TABLE));
    // FITS_last_errmsg fills the same buffer, so the NOT_TABLE text has to be checked before this
    // call replaces it.
    EXPECT_EQ(std::string(FITS_last_errmsg()), status_text(FILE_NOT_OPENED));
    EXPECT_EQ(FITS_last_errmsg(), first);
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
}

// A successful FITS_delete_keywords leaves KEY_OUT_BOUNDS (203) with words
// that call it a success.  The operations that keep the previous status
// inherit it and say so: the image write writes nothing, the move moves the
// cursor and gives -1, and a second clear deletes nothing and still gives 1.
TEST_F(StatusTest, KeptKeyOutOfBoundsSaysWhatWasNotDone) {
    {
        // The inner block ends the lifetime of raw before data.fits is opened again through the
        // tested calls.
        fits_test::RawFile raw(path("data.fits"));
        long axes[2] = {4, 3};
        fits_create_img(raw.fptr(), BYTE_IMG, 2, axes, raw.status());
        unsigned char pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        fits_write_img(raw.fptr(), TBYTE, 1, 12, pixels, raw.status());
        char* ttype[] = {const_cast<char*>("N")};
        char* tform[] = {const_cast<char*>("1J")};
        fits_create_tbl(raw.fptr(), BINARY_TBL, 3, 1, ttype, tform, nullptr, "ROWS", raw.status());
        int values[3] = {10, 20, 30};
        fits_write_col(raw.fptr(), TINT, 1, 1, 1, 3, values, raw.status());
    }
    // All handles are opened and positioned before the delete, because a later call that succeeds
    // could clear the 203 this test depends on.
    FITS_ID cleared = open("cleared.fits", 2);
    FITS_ID image = open("data.fits", 1);
    FITS_ID table = open("data.fits", 0);
    ASSERT_EQ(FITS_open_old_img(image, 0), 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(table, 1, &rows, &cols), 1);
    const char* primary[] = {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    0"};
    ASSERT_EQ(FITS_open_img_extension(cleared, 8, 0, nullptr), 1);
    for (const char* card : primary) ASSERT_EQ(FITS_write_keyword(cleared, card), 1);

    // Starting at -1 shows that the 3 checked below was written by the call.
    int count = -1;
    ASSERT_EQ(FITS_delete_keywords(cleared, &count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(FITS_err(), KEY_OUT_BOUNDS);
    const std::string success =
        "FITS_delete_keywords: every record deleted, the header is empty; KEY_OUT_BOUNDS (203) is the sign of "
        "that success";
    EXPECT_EQ(FITS_last_errdetail(), success);

    const std::string kept =
        ": the status register already held 203 (keyword number out of bounds) from an earlier call, and this "
        "call keeps it; most other calls clear it when they succeed\nearlier: " + success;
    // Zeros differ from every stored pixel (1 to 12), so the read at the end would reveal a write
    // that did happen.
    unsigned char zeros[12] = {0};
    EXPECT_EQ(FITS_write_image(image, zeros), -1);
    EXPECT_EQ(FITS_err(), KEY_OUT_BOUNDS);
    EXPECT_EQ(FITS_last_errdetail(), "FITS_write_image: nothing written" + kept);

    EXPECT_EQ(FITS_table_move_to_row(table, 2), -1);
    EXPECT_EQ(FITS_err(), KEY_OUT_BOUNDS);
    EXPECT_EQ(FITS_last_errdetail(), "FITS_table_move_to_row: the row cursor moved, yet the result is -1" + kept);

    // The count falls from 3 to 0, and the detail still quotes the original success after
    // "earlier:", not the message of the kept call before it, so the text doesn't grow with each
    // call.
    EXPECT_EQ(FITS_delete_keywords(cleared, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FITS_err(), KEY_OUT_BOUNDS);
    EXPECT_EQ(FITS_last_errdetail(), "FITS_delete_keywords: nothing deleted" + kept);

    int n = 0;
    // Rows count from 0: cursor 2 selects the third of 10, 20, 30, while an unmoved cursor at the
    // first row would give 10.
    EXPECT_EQ(FITS_read_table(table, &n), 1);
    EXPECT_EQ(n, 30);  // row 3: the cursor stood at 2
    unsigned char pixels[12] = {0};
    EXPECT_EQ(FITS_read_image(image, pixels), 1);
    EXPECT_EQ(pixels[0], 1);
    EXPECT_EQ(pixels[11], 12);
    // The emptied header must still accept the same three cards.
    for (const char* card : primary) ASSERT_EQ(FITS_write_keyword(cleared, card), 1);
}
