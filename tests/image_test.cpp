// Image geometry and HDU selection: creating image HDUs, opening existing
// ones in either axis layout, and the stored dimensions.

#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::RawFile;

namespace {

// Writes the header of a 16-bit image of the axes `dims` (NAXIS1 first) card
// by card: a primary header, or an extension's.
void write_header(FITS_ID id, const std::vector<long long>& dims, bool primary = true) {
    fits_test::write_cards(id, fits_test::image_cards(16, dims, primary));
}

class ImagesTest : public fits_test::FitsTest {
protected:
    // Appends an image HDU of `bitpix` and the axis lengths `dims` (NAXIS1
    // first) to a file being written with raw CFITSIO.
    static void raw_image(RawFile& f, int bitpix, std::vector<long> dims) {
        fits_create_img(f.fptr(), bitpix, static_cast<int>(dims.size()), dims.data(), f.status());
    }

    // Appends a binary table of one 1J column and two rows.
    static void raw_table(RawFile& f) {
        char name[] = "N", form[] = "1J";
        char* ttype[] = {name};
        char* tform[] = {form};
        fits_create_tbl(f.fptr(), BINARY_TBL, 2, 1, ttype, tform, nullptr, "ROWS", f.status());
    }

    // A file of a 4 x 3 16-bit primary image and an image extension of
    // BITPIX 8 whose header claims the axis lengths `dims` (NAXIS1 first),
    // written as text, over one block of data whatever the lengths claim.
    // Such a file is only ever read.
    void damaged_extension(const std::string& name, const std::vector<std::string>& dims) {
        {
            RawFile f(path(name));
            raw_image(f, SHORT_IMG, {4, 3});
        }
        std::vector<long long> lengths;
        for (const std::string& d : dims) lengths.push_back(std::stoll(d));
        write_bytes(name, bytes(name) + fits_test::header_block(fits_test::image_cards(8, lengths, false)) +
                              std::string(2880, '\0'));
    }

};

// The BITPIX values, their short aliases and CFITSIO's unsigned codes map to
// datatypes; everything else is unknown.  The register is not touched.
TEST_F(ImagesTest, BitpixMapsToDatatypeAndLeavesTheRegister) {
    const struct { int bitpix, datatype; } cases[] = {
        {8, TBYTE},     {1, TBYTE},     {16, TSHORT},  {2, TSHORT},    {32, TINT},
        {3, TINT},      {-32, TFLOAT},  {4, TFLOAT},   {-64, TDOUBLE}, {5, TDOUBLE},
        {20, TUSHORT},  {40, TUINT},    {64, TLONGLONG}, {0, 999},     {10, 999},
        {24, 999},      {-16, 999},     {6, 999},      {-8, 999},
    };
    fits_test::leave_a_failure();
    for (const auto& c : cases) {
        SCOPED_TRACE("BITPIX " + std::to_string(c.bitpix));
        EXPECT_EQ(FITS_bitpix_2_datatype(c.bitpix), c.datatype);
    }
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
}

// A new image takes the row layout: rows first, then sizerow / 2 pixels.
TEST_F(ImagesTest, NewImageStoresTheRowLayout) {
    FITS_ID id = open("new.fits", 2);
    fits_test::leave_a_failure();
    EXPECT_EQ(FITS_open_new_image(id, 100, 2048), 1);
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 100, 1024}));
    write_header(id, {1024, 100});
    EXPECT_EQ(FITS_open_new_image(id, 3, 5), 1);  // an odd byte count loses its last byte
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 3, 2}));
    write_header(id, {2, 3}, false);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::hdu_count(path("new.fits")), 2);
}

// An image extension keeps its axes in FITS order, all of them up to four.
TEST_F(ImagesTest, ImgExtensionStoresTheNaturalLayout) {
    FITS_ID id = open("ext.fits", 2);
    const struct { int bitpix; std::vector<int> dims; } cases[] = {
        {16, {}}, {8, {7}}, {-32, {5, 4, 3}}, {32, {2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dims.size()) + " axes");
        std::vector<int> dims = c.dims;
        EXPECT_EQ(FITS_open_img_extension(id, c.bitpix, static_cast<int>(dims.size()), dims.data()), 1);
        std::vector<int> want = {static_cast<int>(dims.size())};
        want.insert(want.end(), dims.begin(), dims.end());
        EXPECT_EQ(fits_test::stored_geometry(id), want);
    }
}

// Lengths that make no image, negative or missing, are refused before any
// HDU is created, and the stored geometry stays; missing lengths would be
// read through a null pointer.
TEST_F(ImagesTest, NewImagesRefuseNegativeOrMissingLengths) {
    FITS_ID id = open("new.fits", 2);
    ASSERT_EQ(FITS_open_new_image(id, 3, 8), 1);
    write_header(id, {4, 3});
    int negative[] = {4, -3};
    const struct { const char* what; std::function<int()> call; int status; } cases[] = {
        {"FITS_open_new_image of -1 rows", [&] { return FITS_open_new_image(id, -1, 8); }, BAD_NAXES},
        {"FITS_open_new_image of rows of -2 bytes", [&] { return FITS_open_new_image(id, 3, -2); }, BAD_NAXES},
        {"FITS_open_new_image of INT_MIN rows", [&] { return FITS_open_new_image(id, INT_MIN, INT_MIN); }, BAD_NAXES},
        {"FITS_open_img_extension of a negative length",
         [&] { return FITS_open_img_extension(id, 16, 2, negative); }, BAD_NAXES},
        {"FITS_open_img_extension of no lengths", [&] { return FITS_open_img_extension(id, 16, 2, nullptr); },
         NULL_INPUT_PTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(fits_test::in_child([&] { return c.call() == -1 && FITS_err() == c.status ? 0 : 1; }), 0);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 3, 4}));
    }
    // No lengths are needed for no axes.
    EXPECT_EQ(FITS_open_img_extension(id, 16, 0, nullptr), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{0}));
    write_header(id, {}, false);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::hdu_count(path("new.fits")), 2);
}

// Axis counts a handle cannot keep are refused before any HDU is created,
// and the stored geometry stays.
TEST_F(ImagesTest, ImgExtensionRefusesAxisCountsOutsideZeroToFour) {
    FITS_ID id = open("ext.fits", 2);
    int dims[6] = {4, 3, 2, 2, 2, 2};
    ASSERT_EQ(FITS_open_img_extension(id, 16, 2, dims), 1);
    write_header(id, {4, 3});
    for (int naxis : {-1, 5, 6}) {
        SCOPED_TRACE("naxis " + std::to_string(naxis));
        EXPECT_EQ(FITS_open_img_extension(id, 16, naxis, dims), -1);
        EXPECT_EQ(FITS_err(), BAD_DIMEN);
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::hdu_count(path("ext.fits")), 1);
}

// The row layout reports NAXIS2 rows and a row of 2 bytes a pixel, whatever
// the BITPIX; the natural layout keeps NAXIS1 first.
TEST_F(ImagesTest, OldImageReportsRowsAndRowBytesInBothLayouts) {
    {
        RawFile f(path("old.fits"));
        raw_image(f, SHORT_IMG, {512, 300});
        raw_image(f, FLOAT_IMG, {7, 2});
    }
    FITS_ID id = open("old.fits", 0);
    int rows = -1, size = -1;
    EXPECT_EQ(FITS_open_old_image(id, 0, &rows, &size), 1);
    EXPECT_EQ(rows, 300);
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 300, 512}));

    EXPECT_EQ(FITS_open_old_img(id, 0), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 512, 300}));

    EXPECT_EQ(FITS_open_old_image(id, 1, &rows, &size), 1);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(size, 14);
    EXPECT_EQ(FITS_open_old_img(id, 1), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 7, 2}));
}

// A primary HDU without data opens as an image of no rows.
TEST_F(ImagesTest, OldImageOfNoAxesReportsNothing) {
    {
        RawFile f(path("empty.fits"));
        raw_image(f, SHORT_IMG, {});
    }
    FITS_ID id = open("empty.fits", 0);
    int rows = -1, size = -1;
    EXPECT_EQ(FITS_open_old_image(id, 0, &rows, &size), 1);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{0}));
}

// HDUs a handle cannot take as its image are refused with the geometry kept,
// and the HDU moved to stays current: a table, and more than four axes.  Four
// axes are the most that open.
TEST_F(ImagesTest, TablesAndMoreThanFourAxesAreRefusedAndStayCurrent) {
    {
        RawFile f(path("mixed.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
        raw_table(f);
        raw_image(f, SHORT_IMG, {2, 2, 2, 2, 2});
        raw_image(f, SHORT_IMG, {2, 3, 4, 5});
    }
    FITS_ID id = open("mixed.fits", 0);
    const struct { const char* op; std::function<int(int)> call; } opens[] = {
        {"FITS_open_old_image", [&](int hdu) { int r, s; return FITS_open_old_image(id, hdu, &r, &s); }},
        {"FITS_open_old_img", [&](int hdu) { return FITS_open_old_img(id, hdu); }},
    };
    const struct { int hdu, status; const char* key; int value; } refused[] = {
        {1, NOT_IMAGE, "TFIELDS", 1},
        {2, BAD_DIMEN, "NAXIS5", 2},
    };
    for (const auto& o : opens) {
        for (const auto& r : refused) {
            SCOPED_TRACE(std::string(o.op) + " on HDU " + std::to_string(r.hdu));
            ASSERT_EQ(FITS_open_old_img(id, 0), 1);
            EXPECT_EQ(o.call(r.hdu), -1);
            EXPECT_EQ(FITS_err(), r.status);
            EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
            int value = 0;
            EXPECT_EQ(FITS_read_int_keyword(id, r.key, &value), 1);
            EXPECT_EQ(value, r.value);
        }
    }
    EXPECT_EQ(FITS_open_old_img(id, 3), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{4, 2, 3, 4, 5}));
}

// A damaged header whose NAXIS1 makes a row size in bytes beyond 64 bits is
// refused in the row layout with BAD_NAXES, the geometry kept and the HDU
// current; the natural layout, which counts no bytes, takes it.
TEST_F(ImagesTest, RowSizeBeyond64BitsIsRefusedAndStaysCurrent) {
    {
        RawFile f(path("damaged.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
    }
    std::string bytes_of_file = bytes("damaged.fits");
    for (std::string c : {"XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    2",
                          "NAXIS1  =  5000000000000000000", "NAXIS2  =                    1",
                          "PCOUNT  =                    0", "GCOUNT  =                    1", "END"})
        bytes_of_file += c.append(80 - c.size(), ' ');
    bytes_of_file.resize(bytes_of_file.size() + 2880 - bytes_of_file.size() % 2880, ' ');
    bytes_of_file.append(2880, '\0');
    std::ofstream(path("damaged.fits"), std::ios::binary | std::ios::trunc) << bytes_of_file;

    FITS_ID id = open("damaged.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    int nrows = -1, size = -1;
    EXPECT_EQ(FITS_open_old_image(id, 1, &nrows, &size), -1);
    EXPECT_EQ(FITS_err(), BAD_NAXES);
    EXPECT_NE(std::string(FITS_last_errdetail()).find("5000000000000000000"), std::string::npos);
    EXPECT_EQ(nrows, -1);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
    int value = 0;
    EXPECT_EQ(FITS_read_int_keyword(id, "NAXIS2", &value), 1);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(FITS_open_old_img(id, 1), 1);
}

// A move that fails reports CFITSIO's status.
TEST_F(ImagesTest, MissingHduFailsWithTheMoveStatus) {
    {
        RawFile f(path("one.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
    }
    FITS_ID id = open("one.fits", 0);
    const struct { int hdu, status; } cases[] = {
        {1, END_OF_FILE}, {5, END_OF_FILE}, {INT_MAX, END_OF_FILE}, {-1, BAD_HDU_NUM}};
    for (const auto& c : cases) {
        SCOPED_TRACE("HDU " + std::to_string(c.hdu));
        int rows = 0, size = 0;
        EXPECT_EQ(FITS_open_old_image(id, c.hdu, &rows, &size), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(FITS_open_old_img(id, c.hdu), -1);
        EXPECT_EQ(FITS_err(), c.status);
    }
}

// A move that fails gives its own status whatever HDU was current and
// whatever HDUs the handle has already passed: END_OF_FILE past the last
// HDU, CFITSIO's status for a header it cannot read.  CFITSIO reports the
// type of the last HDU it reached on the way, which is not the type of the
// HDU asked for.  The table open names such an HDU NOT_TABLE, as it names
// every HDU it cannot reach, and leaves its out-values alone.
TEST_F(ImagesTest, FailedMovesGiveTheirOwnStatusWhateverWasCurrent) {
    {
        RawFile f(path("image_table.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
        raw_table(f);
    }
    {
        RawFile f(path("two_images.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
        raw_image(f, SHORT_IMG, {2, 2});
    }
    {
        RawFile f(path("damaged.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
        raw_table(f);
    }
    std::string garbage = "GARBAGE = 1";
    garbage.resize(2880, ' ');
    std::ofstream(path("damaged.fits"), std::ios::binary | std::ios::app) << garbage;
    const struct { const char* name; int image_status; } files[] = {
        {"image_table.fits", END_OF_FILE}, {"two_images.fits", END_OF_FILE}, {"damaged.fits", UNKNOWN_REC}};
    int rows = -7, cols = -7;
    const struct { const char* op; std::function<int(FITS_ID, int)> call; bool table; } opens[] = {
        {"FITS_open_old_img", [](FITS_ID id, int hdu) { return FITS_open_old_img(id, hdu); }, false},
        {"FITS_open_old_image", [&](FITS_ID id, int hdu) { return FITS_open_old_image(id, hdu, &rows, &cols); },
         false},
        {"FITS_open_old_table", [&](FITS_ID id, int hdu) { return FITS_open_old_table(id, hdu, &rows, &cols); },
         true},
    };
    // What is current before the move: the primary of a fresh handle, or the
    // last HDU, once reached.
    const struct { const char* what; std::function<void(FITS_ID)> before; } starts[] = {
        {"on a fresh handle", [](FITS_ID) {}},
        {"after the primary was opened", [](FITS_ID id) { ASSERT_EQ(FITS_open_old_img(id, 0), 1); }},
        {"with the last HDU current",
         [](FITS_ID id) { EXPECT_TRUE(FITS_open_old_img(id, 1) == 1 || FITS_err() == NOT_IMAGE); }},
    };
    for (const auto& f : files) {
        for (const auto& o : opens) {
            for (const auto& s : starts) {
                for (int hdu : {2, 3}) {
                    SCOPED_TRACE(std::string(o.op) + " of HDU " + std::to_string(hdu) + " of " + f.name + " " +
                                 s.what);
                    FITS_ID id = open(f.name, 0);
                    s.before(id);
                    rows = cols = -7;
                    EXPECT_EQ(o.call(id, hdu), -1);
                    EXPECT_EQ(FITS_err(), o.table ? NOT_TABLE : f.image_status) << FITS_last_errdetail();
                    if (o.table) {
                        EXPECT_EQ(rows, -7);
                        EXPECT_EQ(cols, -7);
                    }
                    ASSERT_EQ(FITS_close_file(id), 1);
                }
            }
        }
    }
}

// Counts the row layout reports through an int fail with NUM_OVERFLOW when
// they do not fit one, as do axis lengths: the out-values and the stored
// geometry stay as they were, and the HDU moved to is current.
TEST_F(ImagesTest, SizesBeyondAnIntFailWithNumOverflow) {
    const struct {
        std::vector<std::string> dims;  // NAXIS1 first
        int result, rows, size;         // of FITS_open_old_image
        std::vector<int> natural;       // FITS_get_img_naxisn after FITS_open_old_img; -1: NUM_OVERFLOW
    } cases[] = {
        {{"1500000000", "3000000000"}, -1, -7, -7, {1500000000, -1}},
        {{"1073741824", "1"}, -1, -7, -7, {1073741824, 1}},  // 2^31 bytes a row
        {{"5", "2147483648"}, -1, -7, -7, {5, -1}},
        {{"1073741823", "2147483647"}, 1, 2147483647, 2147483646, {1073741823, 2147483647}},
        {{"3000000000"}, -1, -7, -7, {-1}},
    };
    for (const auto& c : cases) {
        std::string name = "big";
        for (const auto& d : c.dims) name += "_" + d;
        SCOPED_TRACE(name);
        damaged_extension(name + ".fits", c.dims);
        FITS_ID id = open(name + ".fits", 0);
        ASSERT_EQ(FITS_open_old_img(id, 0), 1);
        int rows = -7, size = -7;
        EXPECT_EQ(FITS_open_old_image(id, 1, &rows, &size), c.result);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(size, c.size);
        if (c.result == -1) {
            EXPECT_EQ(FITS_err(), NUM_OVERFLOW);
            EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
            int bitpix = 0;
            EXPECT_EQ(FITS_read_int_keyword(id, "BITPIX", &bitpix), 1);
            EXPECT_EQ(bitpix, 8);
        }
        ASSERT_EQ(FITS_open_old_img(id, 1), 1);
        for (size_t n = 1; n <= c.natural.size(); ++n) {
            SCOPED_TRACE("axis " + std::to_string(n));
            int len = -7;
            if (c.natural[n - 1] == -1) {
                EXPECT_EQ(FITS_get_img_naxisn(id, static_cast<int>(n), &len), -1);
                EXPECT_EQ(FITS_err(), NUM_OVERFLOW);
                EXPECT_EQ(len, -7);
            } else {
                EXPECT_EQ(FITS_get_img_naxisn(id, static_cast<int>(n), &len), 1);
                EXPECT_EQ(len, c.natural[n - 1]);
            }
        }
        ASSERT_EQ(FITS_close_file(id), 1);
    }
}

// Axis numbers outside 1 to the number of axes are refused; the register is
// cleared on entry.
TEST_F(ImagesTest, AxisLengthOutsideTheImageFailsWithBadDimen) {
    FITS_ID id = open("ext.fits", 2);
    int dims[] = {4, 3, 2};
    ASSERT_EQ(FITS_open_img_extension(id, 16, 3, dims), 1);
    for (int n : {0, -1, 4, 5}) {
        SCOPED_TRACE("axis " + std::to_string(n));
        int len = -7;
        EXPECT_EQ(FITS_get_img_naxisn(id, n, &len), -1);
        EXPECT_EQ(FITS_err(), BAD_DIMEN);
        EXPECT_EQ(len, -7);
    }
    fits_test::leave_a_failure();
    int len = 0;
    EXPECT_EQ(FITS_get_img_naxisn(id, 3, &len), 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(FITS_err(), 0);
}

// Closing the image forgets the axes but keeps the datatype, and neither it
// nor the axis count touches the register.
TEST_F(ImagesTest, CloseImageForgetsTheAxesButKeepsTheDatatype) {
    {
        RawFile f(path("img.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
        short pixels[12] = {-321, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        fits_write_img(f.fptr(), TSHORT, 1, 12, pixels, f.status());
    }
    FITS_ID id = open("img.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    fits_test::leave_a_failure();
    EXPECT_EQ(FITS_close_image(id), 1);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    int n = -1;
    EXPECT_EQ(FITS_get_img_naxis(id, &n), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    EXPECT_EQ(FITS_get_img_naxisn(id, 1, &n), -1);
    EXPECT_EQ(FITS_err(), BAD_DIMEN);
    // With no axes the whole image is one pixel, still read as TSHORT.
    ASSERT_EQ(FITS_read_int_keyword(id, "NAXIS", &n), 1);  // clears the register
    short first = 0;
    EXPECT_EQ(FITS_read_image(id, &first), 1);
    EXPECT_EQ(first, -321);
}

// Creating an image through a read-only handle is refused at once: the file
// and the stored geometry stay as they were.
TEST_F(ImagesTest, ReadOnlyHandleRefusesImageCreation) {
    {
        RawFile f(path("ro.fits"));
        raw_image(f, SHORT_IMG, {4, 3});
    }
    const std::string before = bytes("ro.fits");
    FITS_ID id = open("ro.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    int dims[] = {5, 6};
    const struct { const char* op; std::function<int()> call; } ops[] = {
        {"FITS_open_new_image", [&] { return FITS_open_new_image(id, 3, 8); }},
        {"FITS_open_img_extension", [&] { return FITS_open_img_extension(id, 16, 2, dims); }},
        {"FITS_open_img_extension with 5 axes", [&] { return FITS_open_img_extension(id, 16, 5, dims); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        EXPECT_EQ(o.call(), -1);
        EXPECT_EQ(FITS_err(), READONLY_FILE);
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("ro.fits"), before);
}

}  // namespace
