// The throwing variants: results, messages, and which of them close the file.

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::raised;
using fits_test::RawFile;
using fits_test::status_text;

namespace {

// Checks the exception-raising calls of the FITS wrapper: each test expects 1 on success and
// compares the exact message text on failure. The input files come either from make_file, which
// uses CFITSIO directly, or from new_table, which goes through the wrapper itself. After a
// failure, is_closed tells the calls that give up the handle from those that keep it. That probe
// can overwrite the wrapper's status register, so a test that cares about FITS_err after a closing
// call reads it first. Tables written here are read back with astropy, independently of the
// wrapper.
class ThrowingTest : public fits_test::FitsTest {
protected:
    // An image primary HDU with keyword K = 1, and a binary table HDU "T"
    // of three rows of one 1J column.
    void make_file(const std::string& name) {
        RawFile raw(path(name));
        // The image is 4 by 3, so 12 pixels. None are written, and the description test relies on
        // reading them back as 12 zeros.
        long axes[2] = {4, 3};
        fits_create_img(raw.fptr(), SHORT_IMG, 2, axes, raw.status());
        int one = 1;
        // The calls share one status, and CFITSIO functions do nothing once it is positive, so the
        // first failure is the one kept and the later calls are skipped.
        fits_write_key(raw.fptr(), TINT, "K", &one, nullptr, raw.status());
        char* ttype[] = {const_cast<char*>("N")};
        char* tform[] = {const_cast<char*>("1J")};
        // The table is the second HDU, which the wrapper numbers 1 because it counts the primary
        // HDU as 0. CFITSIO takes non-const char pointers for the names and codes, hence the casts
        // above.
        fits_create_tbl(raw.fptr(), BINARY_TBL, 3, 1, ttype, tform, nullptr, "T", raw.status());
        int n[3] = {1, 2, 3};
        fits_write_col(raw.fptr(), TINT, 1, 1, 1, 3, n, raw.status());
    }

    // A new file with an empty primary HDU and a table of the given TFORM
    // codes, all named, whose header the library writes.
    FITS_ID new_table(const std::string& name, int ncols, char (*tform)[25]) {
        FITS_ID id = open(name, 2);
        // The primary header has to be written before the table is appended, since the keyword
        // calls act on the HDU currently open.
        for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                 "NAXIS   =                    0", "EXTEND  =                    T"})
            EXPECT_EQ(FITS_write_keyword(id, card), 1);
        EXPECT_EQ(FITS_open_new_table(id, 0, ncols, tform), 1);
        int width = 0;
        // NAXIS1 is the row length in bytes and a 1J cell takes 4, so three columns give 12. A
        // test passing another TFORM code would get a wrong row length here.
        for (int j = 0; j < ncols; ++j) width += 4;  // the tests use 1J columns only
        char card[81];
        const std::string head[] = {"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                    "NAXIS   =                    2"};
        for (const auto& c : head) EXPECT_EQ(FITS_write_keyword(id, c.c_str()), 1);
        EXPECT_EQ(FITS_update_int_keyword(id, "NAXIS1", width), 1);
        // The table starts with no rows. Tests that write rows and then expect them in the closed
        // file depend on this count being raised from 0.
        EXPECT_EQ(FITS_update_int_keyword(id, "NAXIS2", 0), 1);
        EXPECT_EQ(FITS_update_int_keyword(id, "PCOUNT", 0), 1);
        EXPECT_EQ(FITS_update_int_keyword(id, "GCOUNT", 1), 1);
        EXPECT_EQ(FITS_update_int_keyword(id, "TFIELDS", ncols), 1);
        // FITS numbers columns from 1 while the array starts at 0: column 3 gets TTYPE3 = C3 and
        // TFORM3 from tform[2].
        for (int j = 1; j <= ncols; ++j) {
            std::snprintf(card, sizeof card, "TTYPE%d", j);
            EXPECT_EQ(FITS_update_string_keyword(id, card, ("C" + std::to_string(j)).c_str()), 1);
            std::snprintf(card, sizeof card, "TFORM%d", j);
            EXPECT_EQ(FITS_update_string_keyword(id, card, tform[j - 1]), 1);
        }
        return id;
    }

    // True when `id` names no open file any more.
    static bool is_closed(FITS_ID id) {
        int naxis = 0;
        // Both conditions matter: a call that fails for another reason, such as the kind of HDU,
        // does not count as closed. On a closed handle the probe itself leaves BAD_FILEPTR in the
        // register.
        bool closed = FITS_get_img_naxis(id, &naxis) == -1 && FITS_err() == BAD_FILEPTR;
        return closed;
    }
};

}  // namespace

TEST_F(ThrowingTest, OpenFileRaisesWithQuotedNameAndText) {
    FITS_ID id = -1;
    EXPECT_EQ(FITS_open_file_ex(&id, path("new.fits").c_str(), 1), 1);
    // This handle did not come from the fixture's open, so it is passed to the fixture explicitly.
    track(id);
    EXPECT_EQ(FITS_write_keyword_ex(id, "SIMPLE  =                    T"), 1);
    const std::string missing_dir = path("no/such/dir/x.fits");
    // The same missing directory gives two different statuses: mode 2 tries to create the file and
    // reports FILE_NOT_CREATED, while mode 0 only looks for it and reports FILE_NOT_OPENED.
    EXPECT_EQ(raised([&] { FITS_open_file_ex(&id, missing_dir.c_str(), 2); }),
              "Error opening FITS file: \"" + missing_dir + "\", error is: " + status_text(FILE_NOT_CREATED));
    EXPECT_EQ(raised([&] { FITS_open_file_ex(&id, missing_dir.c_str(), 0); }),
              "Error opening FITS file: \"" + missing_dir + "\", error is: " + status_text(FILE_NOT_OPENED));
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
}

TEST_F(ThrowingTest, CloseVariantsRaiseForHandleOfNoFile) {
    make_file("a.fits");
    FITS_ID id = open("a.fits", 0);
    // Closing the table must leave the file open, or the file close on the next line would raise.
    // No file is opened afterwards, so the id cannot be reused before the two failing calls.
    EXPECT_EQ(FITS_close_table_ex(id), 1);
    EXPECT_EQ(FITS_close_file_ex(id), 1);
    EXPECT_EQ(raised([&] { FITS_close_file_ex(id); }), "Error closing FITS file: " + status_text(BAD_FILEPTR));
    EXPECT_EQ(raised([&] { FITS_close_table_ex(id); }), "Error closing FITS table: " + status_text(BAD_FILEPTR));
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
}

// Keyword reads raise with the name followed directly by the text, and leave
// the file open with the read's status in the register.
TEST_F(ThrowingTest, KeywordReadsRaiseAndKeepFileOpen) {
    make_file("a.fits");
    FITS_ID id = open("a.fits", 0);
    int i = 0;
    float f = 0;
    double d = 0;
    char s[20];
    const int maxlen = sizeof s;
    EXPECT_EQ(FITS_read_int_keyword_ex(id, "K", &i), 1);
    // K is stored as the integer 1, and the same card must also be readable as float, double and
    // string.
    EXPECT_EQ(i, 1);
    EXPECT_EQ(FITS_read_bool_keyword_ex(id, "SIMPLE", &i), 1);
    EXPECT_EQ(FITS_read_float_keyword_ex(id, "K", &f), 1);
    EXPECT_EQ(FITS_read_double_keyword_ex(id, "K", &d), 1);
    EXPECT_EQ(FITS_read_str_keyword_ex(id, "K", s, maxlen), 1);
    // The kind is both the trace label and the word expected in the message, so "int" yields
    // "Error reading FITS int keyword NOPE:" and then the status text.
    const struct {
        const char* kind;
        std::function<void()> call;
    } cases[] = {
        {"bool", [&] { FITS_read_bool_keyword_ex(id, "NOPE", &i); }},
        {"int", [&] { FITS_read_int_keyword_ex(id, "NOPE", &i); }},
        {"float", [&] { FITS_read_float_keyword_ex(id, "NOPE", &f); }},
        {"double", [&] { FITS_read_double_keyword_ex(id, "NOPE", &d); }},
        {"string", [&] { FITS_read_str_keyword_ex(id, "NOPE", s, maxlen); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(raised(c.call),
                  std::string("Error reading FITS ") + c.kind + " keyword NOPE:" + status_text(KEY_NO_EXIST));
        EXPECT_EQ(FITS_err(), KEY_NO_EXIST);
    }
    EXPECT_FALSE(is_closed(id));
}

// The variants that close: the text is the failed operation's, the register
// then holds the close's status, and the handle is free.
TEST_F(ThrowingTest, ClosingVariantsCloseBeforeRaising) {
    make_file("a.fits");
    int rows = 0, cols = 0;
    char tform[1][25] = {"1J"};
    // Each call takes the handle as a parameter because every case closes its own and needs a
    // fresh one. The last case passes -1 with no failed operation before it, so its message
    // carries the text of status 0.
    const struct {
        const char* what;
        int mode;
        std::function<void(FITS_ID)> call;
        std::string message;
    } cases[] = {
        {"old image on a table", 0, [](FITS_ID id) { FITS_open_old_img_ex(id, 1); },
         "FITS_open_old_img error: " + status_text(NOT_IMAGE)},
        {"old table on an image", 0, [&](FITS_ID id) { FITS_open_old_table_ex(id, 0, &rows, &cols); },
         "FITS_open_old_table_ex error : " + status_text(NOT_TABLE)},
        {"new table read-only", 0, [&](FITS_ID id) { FITS_open_new_table_ex(id, 1, 1, tform); },
         "FITS_open_new_table error: " + status_text(READONLY_FILE)},
        {"card read-only", 0, [](FITS_ID id) { FITS_write_keyword_ex(id, "A       = 1"); },
         "FITS_write_keyword error: " + status_text(READONLY_FILE) + ", for keystring: A       = 1"},
        {"write_table return", 1, [](FITS_ID id) { FITS_wt_return(id, -1); },
         "FITS_write_table error: " + status_text(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FITS_ID id = open("a.fits", c.mode);
        EXPECT_EQ(raised([&] { c.call(id); }), c.message);
        // Must come before is_closed, whose probe of the freed handle replaces this 0 with
        // BAD_FILEPTR.
        EXPECT_EQ(FITS_err(), 0);
        EXPECT_TRUE(is_closed(id));
    }

    // The success paths share one handle, since none of them may close it.
    FITS_ID id = open("a.fits", 0);
    EXPECT_EQ(FITS_open_old_img_ex(id, 0), 1);
    EXPECT_EQ(FITS_open_old_table_ex(id, 1, &rows, &cols), 1);
    EXPECT_EQ(rows, 3);
    // END is accepted even on this mode 0 handle, where the card "A       = 1" raised
    // READONLY_FILE in the cases above.
    EXPECT_EQ(FITS_write_keyword_ex(id, "END"), 1);
    EXPECT_EQ(FITS_wt_return(id, 1), 1);
    EXPECT_FALSE(is_closed(id));
}

// Each N-cell variant writes a row of a table of N columns; a table with one
// more column meets the trailing null pointer and fails cleanly.
TEST_F(ThrowingTest, WriteTableVariantsTakeUpToSevenCells) {
    using Variant = std::function<int(FITS_ID, void**)>;
    // Wrapping the fixed-arity functions in one signature lets the loop pick them by number: index
    // n - 1 holds the variant taking n cells.
    const Variant variants[] = {
        [](FITS_ID id, void** c) { return FITS_write_table_1_ex(id, c[0]); },
        [](FITS_ID id, void** c) { return FITS_write_table_2_ex(id, c[0], c[1]); },
        [](FITS_ID id, void** c) { return FITS_write_table_3_ex(id, c[0], c[1], c[2]); },
        [](FITS_ID id, void** c) { return FITS_write_table_4_ex(id, c[0], c[1], c[2], c[3]); },
        [](FITS_ID id, void** c) { return FITS_write_table_5_ex(id, c[0], c[1], c[2], c[3], c[4]); },
        [](FITS_ID id, void** c) { return FITS_write_table_6_ex(id, c[0], c[1], c[2], c[3], c[4], c[5]); },
        [](FITS_ID id, void** c) { return FITS_write_table_7_ex(id, c[0], c[1], c[2], c[3], c[4], c[5], c[6]); },
    };
    int values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    void* cells[8];
    for (int j = 0; j < 8; ++j) cells[j] = &values[j];
    // Eight codes are needed although the variants stop at seven cells, because the failing case
    // builds a table of n + 1 columns.
    char tform[8][25];
    for (auto& t : tform) std::snprintf(t, sizeof t, "1J");

    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE("FITS_write_table_" + std::to_string(n) + "_ex");
        FITS_ID id = new_table("n" + std::to_string(n) + ".fits", n, tform);
        EXPECT_EQ(variants[n - 1](id, cells), 1);
        EXPECT_EQ(FITS_close_file(id), 1);
        // The header was created with NAXIS2 = 0, so row 0 is found only if the count was updated
        // by the time the file closed. Python prints the expected list too; for n = 3 that is 1,
        // 2, 3.
        EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                     "print(list(fits.getdata(sys.argv[1], 1)[0]))",
                                     {path("n" + std::to_string(n) + ".fits")}),
                  fits_test::astropy("import sys\nprint(list(range(1, int(sys.argv[1]) + 1)))",
                                     {std::to_string(n)}));

        // With n = 2 the table has three columns: values 1 and 2 fill the first two, and the third
        // meets the null pointer.
        id = new_table("more" + std::to_string(n) + ".fits", n + 1, tform);
        EXPECT_EQ(raised([&] { variants[n - 1](id, cells); }), "FITS_write_table error: " + status_text(NULL_INPUT_PTR));
        EXPECT_TRUE(is_closed(id));
    }
}

// A row write that fails on row k of a mode-1 file closes the file, which
// records the failed row as written, then raises.
TEST_F(ThrowingTest, FailedRowWriteClosesWithRowsWritten) {
    char tform[3][25] = {"1J", "1J", "1J"};
    FITS_ID id = new_table("rows.fits", 3, tform);
    // Closing and reopening in mode 1 makes the row writes act on an existing table with no rows
    // rather than on one just created.
    ASSERT_EQ(FITS_close_file(id), 1);
    id = open("rows.fits", 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(FITS_write_table_3_ex(id, &a, &b, &c), 1);
    EXPECT_EQ(FITS_write_table_3_ex(id, &a, &b, &c), 1);
    // Two complete rows precede this one, whose third cell is null. The expected NAXIS2 is
    // therefore 3, counting the failed row.
    EXPECT_EQ(raised([&] { FITS_write_table_3_ex(id, &a, &b, nullptr); }),
              "FITS_write_table error: " + status_text(NULL_INPUT_PTR));
    EXPECT_TRUE(is_closed(id));
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "print(fits.getheader(sys.argv[1], 1)['NAXIS2'])",
                                 {path("rows.fits")}),
              "3\n");
}

// The variants of the description operations return 1 with the plain
// operation's values, and raise the operation's name, CFITSIO's text and
// the detail, leaving the file open.
TEST_F(ThrowingTest, DescriptionVariantsRaiseTheDetailAndKeepTheFileOpen) {
    make_file("f.fits");
    FITS_ID id = open("f.fits", 0);
    int count = 0, type = -1, datatype = -1, width = -1, column = 0;
    long repeat = -1;
    char name[FLEN_VALUE] = "";
    EXPECT_EQ(FITS_get_num_hdus_ex(id, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(FITS_get_hdu_type_ex(id, 1, &type), 1);
    EXPECT_EQ(type, BINARY_TBL);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    // Filled with -1 so that the zeros expected below can only come from the read.
    std::vector<double> pixels(12, -1);
    EXPECT_EQ(FITS_read_image_as_ex(id, TDOUBLE, pixels.data()), 1);
    EXPECT_EQ(pixels, std::vector<double>(12, 0));

    EXPECT_EQ(raised([&] { FITS_get_hdu_type_ex(id, -2, &type); }),
              "FITS_get_hdu_type error: " + status_text(BAD_HDU_NUM) +
                  ": HDU -2: HDUs are numbered from 0, the primary HDU");
    // The file has HDUs 0 and 1, so 2 is the first number past the end; it gets END_OF_FILE,
    // unlike the negative number above, which gets BAD_HDU_NUM.
    EXPECT_EQ(raised([&] { FITS_get_hdu_type_ex(id, 2, &type); }),
              "FITS_get_hdu_type error: " + status_text(END_OF_FILE) + ": no HDU 2: the file ends before it");
    EXPECT_EQ(raised([&] { FITS_get_num_hdus_ex(99, &count); }),
              "FITS_get_num_hdus error: " + status_text(BAD_FILEPTR) + ": handle 99 names no open file");
    EXPECT_EQ(raised([&] { FITS_read_image_as_ex(id, TSTRING, pixels.data()); }),
              "FITS_read_image_as error: " + status_text(BAD_DATATYPE) + ": pixels are not read as datatype 16");
    // Has to run before the table is opened below: the image is still the open HDU, which is what
    // produces NOT_TABLE.
    EXPECT_EQ(raised([&] { FITS_get_column_ex(id, 1, name, nullptr, &datatype, &repeat, &width); }),
              "FITS_get_column error: " + status_text(NOT_TABLE) + ": the handle has no table open");
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_get_column_ex(id, 1, name, nullptr, &datatype, &repeat, &width), 1);
    // Joining the four results compares them at once: name N, type TINT, repeat 1 and a width of 4
    // bytes.
    EXPECT_EQ(std::string(name) + " " + std::to_string(datatype) + " " + std::to_string(repeat) + " " +
                  std::to_string(width),
              "N " + std::to_string(TINT) + " 1 4");
    EXPECT_EQ(raised([&] { FITS_get_column_ex(id, 2, name, nullptr, &datatype, &repeat, &width); }),
              "FITS_get_column error: " + status_text(BAD_COL_NUM) + ": column 2 is not among the 1 columns of the table");
    // The column is named "N", so finding it as "n" shows that the match ignores case.
    EXPECT_EQ(FITS_find_column_ex(id, "n", &column), 1);
    EXPECT_EQ(column, 1);
    EXPECT_EQ(raised([&] { FITS_find_column_ex(id, "FLUX", &column); }),
              "FITS_find_column error: " + status_text(COL_NOT_FOUND) + ": no column of the table is named \"FLUX\"");
    // The call that succeeded earlier now fails because the table has replaced the image as the
    // open HDU.
    EXPECT_EQ(raised([&] { FITS_read_image_as_ex(id, TDOUBLE, pixels.data()); }),
              "FITS_read_image_as error: " + status_text(NOT_IMAGE) + ": HDU 1 is a table, not an image");
    EXPECT_FALSE(is_closed(id));
    // Read after is_closed on purpose or not, the order requires that the probe of an open handle
    // leaves NOT_IMAGE in the register.
    EXPECT_EQ(FITS_err(), NOT_IMAGE);
}
