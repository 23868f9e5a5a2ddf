// The detail behind a failure: CFITSIO's message stack, or the library's own
// words for a code it sets itself, as FITS_last_errdetail gives it.

#include <fitsio.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::RawFile;

namespace {

std::string detail() { return FITS_last_errdetail(); }

// What is left on CFITSIO's message stack, emptying it.
std::vector<std::string> cfitsio_stack() {
    std::vector<std::string> messages;
    char msg[FLEN_ERRMSG];
    while (fits_read_errmsg(msg) != 0) messages.push_back(msg);
    return messages;
}

class ErrorDetailTest : public fits_test::FitsTest {
protected:
    // A file with an 8-bit image primary HDU and a one-column binary table of
    // three rows, HDU 1, written with raw CFITSIO; the header of the primary
    // holds a string keyword WORD that converts to no number.
    std::string image_and_table() {
        std::string name = path("input.fits");
        RawFile raw(name);
        long axes[2] = {4, 3};
        fits_create_img(raw.fptr(), BYTE_IMG, 2, axes, raw.status());
        fits_update_key(raw.fptr(), TSTRING, "WORD", const_cast<char*>("elephant"), nullptr, raw.status());
        char* ttype[] = {const_cast<char*>("N")};
        char* tform[] = {const_cast<char*>("1J")};
        fits_create_tbl(raw.fptr(), BINARY_TBL, 3, 1, ttype, tform, nullptr, "ROWS", raw.status());
        int values[3] = {10, 20, 30};
        fits_write_col(raw.fptr(), TINT, 1, 1, 1, 3, values, raw.status());
        return name;
    }
};

}  // namespace

// The detail is empty while the register is 0, before and after a failure.
TEST_F(ErrorDetailTest, EmptyWhileTheRegisterIsZero) {
    FITS_ID id = open("new.fits", 2);
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(detail(), "");

    EXPECT_EQ(FITS_close_file(77), -1);
    EXPECT_NE(detail(), "");
    EXPECT_EQ(FITS_update_int_keyword(id, "N", 1), 1);
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(detail(), "");
}

// Each code the library sets itself, and a missing keyword, for which CFITSIO
// records nothing, comes with words saying what was refused.
TEST_F(ErrorDetailTest, LibraryCodesSayWhatWasRefused) {
    std::string input = image_and_table();
    FITS_ID ro = open("input.fits", 0);
    FITS_ID rw = open("other.fits", 2);
    FITS_ID spare = -1;
    int rows = 0, cols = 0, n = 0;
    const std::string missing = path("missing.fits");
    const struct {
        const char* what;
        std::function<int()> call;
        int status;
        std::string words;  // the detail names this
    } cases[] = {
        {"unused handle", [] { return FITS_close_file(57); }, BAD_FILEPTR, "57"},
        {"negative handle", [&] { return FITS_read_int_keyword(-1, "NAXIS", &n); }, BAD_FILEPTR, "-1"},
        {"missing keyword", [&] { return FITS_read_int_keyword(ro, "NOSUCH", &n); }, KEY_NO_EXIST, "NOSUCH"},
        {"write through a read-only handle", [&] { return FITS_update_int_keyword(ro, "N", 1); }, READONLY_FILE,
         std::to_string(ro)},
        {"missing file in mode 0", [&] { return FITS_open_file(&spare, missing.c_str(), 0); }, FILE_NOT_OPENED,
         missing},
        {"null handle pointer", [&] { return FITS_open_file(nullptr, missing.c_str(), 0); }, NULL_INPUT_PTR,
         "FITS_open_file"},
        {"axis beyond the image", [&] { return FITS_open_old_img(ro, 0) == 1 ? FITS_get_img_naxisn(ro, 3, &n) : 0; },
         BAD_DIMEN, "3"},
        {"image opened as a table", [&] { return FITS_open_old_table(ro, 0, &rows, &cols); }, NOT_TABLE, "0"},
        {"table opened as an image", [&] { return FITS_open_old_img(ro, 1); }, NOT_IMAGE, "1"},
        {"row beyond the table",
         [&] { return FITS_open_old_table(ro, 1, &rows, &cols) == 1 ? FITS_table_move_to_row(ro, 9) : 0; },
         BAD_ROW_NUM, "9"},
        {"five axes", [&] {
             int axes[5] = {1, 1, 1, 1, 1};
             return FITS_open_img_extension(rw, 8, 5, axes);
         },
         BAD_DIMEN, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_NE(detail().find(c.words), std::string::npos) << "detail: " << detail();
    }
}

// With every handle in use the refusal says so.
TEST_F(ErrorDetailTest, FullHandleTableSaysSo) {
    std::vector<FITS_ID> ids;
    FITS_ID id = -1;
    while (FITS_open_file(&id, path("f" + std::to_string(ids.size()) + ".fits").c_str(), 2) == 1) {
        ids.push_back(id);
        track(id);
    }
    EXPECT_EQ(FITS_err(), TOO_MANY_FILES);
    EXPECT_NE(detail().find("100"), std::string::npos) << detail();
}

// CFITSIO's messages arrive one a line: which file, which value, and why.
TEST_F(ErrorDetailTest, CarriesCFITSIOMessagesOneALine) {
    const std::string nowhere = path("no/such/dir/new.fits");
    FITS_ID id = -1;
    EXPECT_EQ(FITS_open_file(&id, nowhere.c_str(), 2), -1);
    EXPECT_EQ(FITS_err(), FILE_NOT_CREATED);
    std::string d = detail();
    EXPECT_NE(d.find(nowhere), std::string::npos) << d;
    EXPECT_NE(d.find('\n'), std::string::npos) << d;
    EXPECT_EQ(d.find("\n\n"), std::string::npos) << d;
    EXPECT_NE(d.back(), '\n');

    image_and_table();
    FITS_ID ro = open("input.fits", 0);
    double value = 0;
    EXPECT_EQ(FITS_read_double_keyword(ro, "WORD", &value), -1);
    EXPECT_EQ(FITS_err(), BAD_C2D);  // the text converts to no number
    EXPECT_NE(detail().find("elephant"), std::string::npos) << detail();
}

// The failure takes its messages off CFITSIO's stack, so that they appear in
// no later detail.
TEST_F(ErrorDetailTest, TakesTheMessagesOffCFITSIOsStack) {
    image_and_table();
    FITS_ID ro = open("input.fits", 0);
    double value = 0;
    ASSERT_EQ(FITS_read_double_keyword(ro, "WORD", &value), -1);
    EXPECT_EQ(cfitsio_stack(), std::vector<std::string>{});

    ASSERT_EQ(FITS_read_double_keyword(ro, "WORD", &value), -1);
    const std::string nowhere = path("no/such/dir/new.fits");
    FITS_ID id = -1;
    ASSERT_EQ(FITS_open_file(&id, nowhere.c_str(), 2), -1);
    EXPECT_EQ(detail().find("elephant"), std::string::npos) << detail();
    EXPECT_NE(detail().find(nowhere), std::string::npos) << detail();
}

// The detail belongs to the status in the register: calls that leave the
// register leave the detail, and an operation that keeps the previous
// status keeps its detail too.
TEST_F(ErrorDetailTest, StaysWithTheStatusItExplains) {
    image_and_table();
    FITS_ID ro = open("input.fits", 0);
    ASSERT_EQ(FITS_open_old_img(ro, 0), 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(ro, 1, &rows, &cols), 1);
    double value = 0;
    ASSERT_EQ(FITS_read_double_keyword(ro, "NOSUCH", &value), -1);
    ASSERT_EQ(FITS_close_file(88), -1);
    const std::string before = detail();
    ASSERT_NE(before, "");

    int naxis = 0;
    FITS_err();
    FITS_errmsg(KEY_NO_EXIST);
    FITS_last_errmsg();
    FITS_bitpix_2_datatype(16);
    FITS_get_img_naxis(ro, &naxis);
    FITS_close_image(ro);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    EXPECT_EQ(detail(), before);

    // The move keeps the previous status and says so, the words of the
    // failure it keeps following.
    EXPECT_EQ(FITS_table_move_to_row(ro, 1), -1);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    EXPECT_EQ(detail(),
              "FITS_table_move_to_row: the row cursor moved, yet the result is -1: the status register already "
              "held 114 (invalid fitsfile pointer) from an earlier call, and this call keeps it; most other calls "
              "clear it when they succeed\nearlier: " + before);
}

// Each operation that keeps the previous status, handed an earlier failure,
// says what it did not do, where the status came from and how it clears,
// then the earlier failure's words.  Following one another, each names that
// failure, not the refusal before it; none transfers, deletes or offsets
// anything, and the move moves the cursor.
TEST_F(ErrorDetailTest, KeptStatusSaysWhatWasNotDone) {
    image_and_table();
    FITS_ID rw = open("input.fits", 1);
    FITS_ID tb = open("input.fits", 0);
    ASSERT_EQ(FITS_open_old_img(rw, 0), 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(tb, 1, &rows, &cols), 1);
    std::vector<unsigned char> bytes(12, 7);
    std::vector<unsigned short> words(12, 7);
    int count = -1, gain = 0;
    ASSERT_EQ(FITS_read_int_keyword(rw, "GAIN", &gain), -1);
    ASSERT_EQ(detail(), "keyword GAIN is not in the current header");

    const std::string kept =
        ": the status register already held 202 (keyword not found in header) from an earlier call, and this "
        "call keeps it; most other calls clear it when they succeed\nearlier: keyword GAIN is not in the current "
        "header";
    const struct {
        std::function<int()> call;
        std::string words;
    } cases[] = {
        {[&] { return FITS_write_image(rw, bytes.data()); }, "FITS_write_image: nothing written" + kept},
        {[&] { return FITS_read_image(rw, bytes.data()); }, "FITS_read_image: nothing read" + kept},
        {[&] { return FITS_read_USHORT_img_extension(rw, words.data()); },
         "FITS_read_USHORT_img_extension: nothing read, no offset set" + kept},
        {[&] { return FITS_delete_keywords(rw, &count); }, "FITS_delete_keywords: nothing deleted" + kept},
        {[&] { return FITS_table_move_to_row(tb, 2); },
         "FITS_table_move_to_row: the row cursor moved, yet the result is -1" + kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), KEY_NO_EXIST);
        EXPECT_EQ(detail(), c.words);
    }
    EXPECT_EQ(bytes, std::vector<unsigned char>(12, 7));
    EXPECT_EQ(words, std::vector<unsigned short>(12, 7));
    EXPECT_EQ(count, 0);

    int n = 0;
    EXPECT_EQ(FITS_read_table(tb, &n), 1);
    EXPECT_EQ(n, 30);  // row 3: the cursor stood at 2
    EXPECT_EQ(FITS_read_int_keyword(rw, "NAXIS", &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(FITS_read_img_extension(rw, bytes.data()), 1);  // unscaled: no offset
    EXPECT_EQ(bytes, std::vector<unsigned char>(12, 0));
}

// A later failure never shows an earlier failure's words, whatever came
// between: nothing, or a success that returns without a CFITSIO status.
TEST_F(ErrorDetailTest, NoWordsOfAnEarlierFailureWithTheSameStatus) {
    image_and_table();
    FITS_ID in = open("input.fits", 0);
    FITS_ID out = open("copy.fits", 2);
    int n = 0;
    char card[FLEN_CARD];
    const struct {
        const char* what;
        std::function<void()> between;
    } cases[] = {
        {"nothing", [] {}},
        {"an axis length", [&] { ASSERT_EQ(FITS_get_img_naxisn(in, 1, &n), 1); }},
        {"a header walk", [&] { ASSERT_EQ(FITS_read_next_keyword(in, card), 1); }},
    };
    ASSERT_EQ(FITS_open_old_img(in, 0), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(FITS_copy_header(in, INT_MAX, out), -1);
        ASSERT_EQ(FITS_err(), END_OF_FILE);
        ASSERT_EQ(detail(), "no HDU 2147483647");
        c.between();
        EXPECT_EQ(FITS_copy_header(in, 5, out), -1);
        EXPECT_EQ(FITS_err(), END_OF_FILE);
        EXPECT_EQ(detail().find("2147483647"), std::string::npos) << detail();
    }
}

// A failure that CFITSIO leaves unexplained has no detail, even when an
// earlier failure with the same status had one and a success came between.
TEST_F(ErrorDetailTest, NoWordsLeftFromAnEarlierFailure) {
    image_and_table();
    FITS_ID in = open("input.fits", 0);
    FITS_ID out = open("copy.fits", 2);
    ASSERT_EQ(FITS_copy_header(in, INT_MAX, out), -1);
    ASSERT_EQ(FITS_err(), END_OF_FILE);
    ASSERT_NE(detail(), "");  // the library's words: no such HDU

    int naxis = 0;
    ASSERT_EQ(FITS_read_int_keyword(in, "NAXIS", &naxis), 1);
    EXPECT_EQ(FITS_copy_header(in, 5, out), -1);  // CFITSIO says nothing more
    EXPECT_EQ(FITS_err(), END_OF_FILE);
    EXPECT_EQ(detail().find(std::to_string(INT_MAX)), std::string::npos) << detail();
}

// A success leaves CFITSIO's stack alone: it reads nothing there.
TEST_F(ErrorDetailTest, SuccessLeavesCFITSIOsStackAlone) {
    FITS_ID id = open("new.fits", 2);
    fits_write_errmsg("left by the caller");
    EXPECT_EQ(FITS_update_int_keyword(id, "N", 1), 1);
    EXPECT_EQ(cfitsio_stack(), std::vector<std::string>{"left by the caller"});
}
