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

// ---- HDU count and types -----------------------------------------------------

// The HDU count and the types of a file as astropy reads them: the count,
// then CFITSIO's code of each HDU (a compressed image is an image).
const char* const ASTROPY_HDU_TYPES = R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    codes = [0 if isinstance(u, fits.CompImageHDU) else 1 if isinstance(u, fits.TableHDU)
             else 2 if isinstance(u, fits.BinTableHDU) else 0 for u in h]
    print(len(h), *codes)
)";

// The same through the library, asked from the HDU that is current.
std::string library_hdu_types(FITS_ID id) {
    int count = -1;
    if (FITS_get_num_hdus(id, &count) != 1) return std::string("count failed: ") + FITS_last_errdetail();
    std::string out = std::to_string(count);
    for (int n = 0; n < count; ++n) {
        int type = -1;
        if (FITS_get_hdu_type(id, n, &type) != 1) return out + " type failed: " + FITS_last_errdetail();
        out += " " + std::to_string(type);
    }
    return out + "\n";
}

// A file astropy writes: every kind of HDU, each with IDX = its number.
const char* const ASTROPY_MIXED_FILE = R"(
import sys
import numpy as np
from astropy.io import fits
hdus = [fits.PrimaryHDU(np.arange(6, dtype='i2').reshape(2, 3)),
        fits.ImageHDU(np.ones((4, 5), dtype='f4'), name='SCI'),
        fits.BinTableHDU.from_columns([fits.Column(name='N', format='J', array=[1, 2, 3])], name='ROWS'),
        fits.TableHDU.from_columns([fits.Column(name='A', format='I5', array=[4, 5])], name='TEXT'),
        fits.CompImageHDU(np.arange(100, dtype='i2').reshape(10, 10), name='PACKED'),
        fits.ImageHDU(name='EMPTY')]
for n, u in enumerate(hdus):
    u.header['IDX'] = n
fits.HDUList(hdus).writeto(sys.argv[1])
)";

class HduQueriesTest : public ImagesTest {
protected:
    // Makes HDU `n` current, as an image or as a table.
    static void make_current(FITS_ID id, int n) {
        int rows = 0, cols = 0;
        if (FITS_open_old_img(id, n) != 1) {
            ASSERT_EQ(FITS_open_old_table(id, n, &rows, &cols), 1) << n;
        }
    }
};

// The count and the types match astropy's on files astropy ships, on one
// it writes and on one the library writes, asked from every HDU in turn;
// the current HDU stays current.
TEST_F(HduQueriesTest, CountAndTypesMatchAstropy) {
    for (const char* name : {"tb.fits", "ascii.fits", "btable.fits", "scale.fits", "o4sp040b0_raw.fits"}) {
        SCOPED_TRACE(name);
        FITS_ID id = open_path(fits_test::data_file(name));
        const std::string file = fits_test::data_file(name);
        EXPECT_EQ(library_hdu_types(id), fits_test::astropy(ASTROPY_HDU_TYPES, {file}));
        EXPECT_EQ(FITS_close_file(id), 1);
    }

    fits_test::astropy(ASTROPY_MIXED_FILE, {path("mixed.fits")});
    const std::string expected = fits_test::astropy(ASTROPY_HDU_TYPES, {path("mixed.fits")});
    EXPECT_EQ(expected, "6 0 0 2 1 0 0\n");
    FITS_ID id = open("mixed.fits", 0);
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE("HDU " + std::to_string(n) + " current");
        make_current(id, n);
        EXPECT_EQ(library_hdu_types(id), expected);
        int idx = -1;
        EXPECT_EQ(FITS_read_int_keyword(id, "IDX", &idx), 1);
        EXPECT_EQ(idx, n);
    }

    // Written by the library: a primary image, a binary table, an image.
    FITS_ID out = open("own.fits", 2);
    int dims[] = {2, 2};
    ASSERT_EQ(FITS_open_img_extension(out, 16, 2, dims), 1);
    write_header(out, {2, 2});
    short pixels[4] = {1, 2, 3, 4};
    ASSERT_EQ(FITS_write_image(out, pixels), 1);
    char tform[1][25] = {"1J"};
    ASSERT_EQ(FITS_open_new_table(out, 0, 1, tform), 1);
    for (const std::string& c : {fits_test::string_card("XTENSION", "BINTABLE"), fits_test::value_card("BITPIX", "8"),
                                 fits_test::value_card("NAXIS", "2"), fits_test::value_card("NAXIS1", "4"),
                                 fits_test::value_card("NAXIS2", "0"), fits_test::value_card("PCOUNT", "0"),
                                 fits_test::value_card("GCOUNT", "1"), fits_test::value_card("TFIELDS", "1"),
                                 fits_test::string_card("TFORM1", "1J")})
        ASSERT_EQ(FITS_write_keyword(out, c.c_str()), 1) << c;
    int n = 5;
    ASSERT_EQ(FITS_write_table(out, &n), 1);
    ASSERT_EQ(FITS_close_table(out), 1);
    ASSERT_EQ(FITS_open_img_extension(out, 16, 2, dims), 1);
    write_header(out, {2, 2}, false);
    ASSERT_EQ(FITS_write_image(out, pixels), 1);
    EXPECT_EQ(library_hdu_types(out), "3 0 2 0\n");
    ASSERT_EQ(FITS_close_file(out), 1);
    EXPECT_EQ(fits_test::astropy(ASTROPY_HDU_TYPES, {path("own.fits")}), "3 0 2 0\n");
}

// A negative number, one past the last HDU and the largest int are refused
// with *type untouched and the current HDU still current; so are handles
// of no open file.
TEST_F(HduQueriesTest, NumbersOutsideTheFileAndBadHandlesAreRefused) {
    FITS_ID id = open_path(fits_test::data_file("tb.fits"));
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    const struct { int number, status; } cases[] = {{-1, BAD_HDU_NUM}, {INT_MIN, BAD_HDU_NUM}, {2, END_OF_FILE},
                                                    {3, END_OF_FILE}, {INT_MAX, END_OF_FILE}};
    for (const auto& c : cases) {
        SCOPED_TRACE("HDU " + std::to_string(c.number));
        int type = 77;
        EXPECT_EQ(FITS_get_hdu_type(id, c.number, &type), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_NE(std::string(FITS_last_errdetail()), "");
        EXPECT_EQ(type, 77);
        char card[81];
        ASSERT_EQ(FITS_read_first_keyword(id, card), 1);
        EXPECT_EQ(std::string(card, 6), "SIMPLE");
    }
    for (FITS_ID bad : {-1, 100, 99}) {
        SCOPED_TRACE("handle " + std::to_string(bad));
        int count = 77, type = 77;
        EXPECT_EQ(FITS_get_num_hdus(bad, &count), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(FITS_get_hdu_type(bad, 0, &type), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(count + type, 154);
    }
    fits_test::leave_a_failure();
    int count = 0;
    EXPECT_EQ(FITS_get_num_hdus(id, &count), 1);
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(count, 2);
}

// A file of scaled HDUs, written with raw CFITSIO: HDU 0 an image stored
// as 3 5 7 with BSCALE 0.5, HDU 1 an image stored as -32768 -32767 -32766,
// HDU 2 a table whose column V (1J, TSCAL1 0.5) stores 7 and 9, HDU 3 an
// image, so that HDUs follow each of them.
void scaled_hdus_file(const std::string& name) {
    RawFile f(name);
    long three[1] = {3};
    short first[3] = {3, 5, 7}, second[3] = {-32768, -32767, -32766};
    fits_create_img(f.fptr(), SHORT_IMG, 1, three, f.status());
    double half = 0.5;
    fits_write_key(f.fptr(), TDOUBLE, "BSCALE", &half, nullptr, f.status());
    fits_set_bscale(f.fptr(), 1.0, 0.0, f.status());
    fits_write_img(f.fptr(), TSHORT, 1, 3, first, f.status());
    fits_create_img(f.fptr(), SHORT_IMG, 1, three, f.status());
    fits_write_img(f.fptr(), TSHORT, 1, 3, second, f.status());
    char vname[] = "V", vform[] = "1J";
    char* ttype[] = {vname};
    char* tform[] = {vform};
    fits_create_tbl(f.fptr(), BINARY_TBL, 0, 1, ttype, tform, nullptr, "T", f.status());
    fits_write_key(f.fptr(), TDOUBLE, "TSCAL1", &half, nullptr, f.status());
    fits_set_tscale(f.fptr(), 1, 1.0, 0.0, f.status());
    int v[2] = {7, 9};
    fits_write_col(f.fptr(), TINT, 1, 1, 1, 2, v, f.status());
    fits_create_img(f.fptr(), SHORT_IMG, 1, three, f.status());
    fits_write_img(f.fptr(), TSHORT, 1, 3, first, f.status());
}

// The image's pixels as FITS_read_image delivers them, in the handle's
// datatype (TSHORT here), with the scaling in force.
std::vector<double> image_read(FITS_ID id) {
    short p[3] = {0, 0, 0};
    EXPECT_EQ(FITS_read_image(id, p), 1) << FITS_last_errdetail();
    return {double(p[0]), double(p[1]), double(p[2])};
}

// The column's two cells as FITS_read_table delivers them.
std::vector<double> rows_read(FITS_ID id) {
    EXPECT_EQ(FITS_table_move_to_row(id, 0), 1) << FITS_last_errdetail();
    double a = 0, b = 0;
    EXPECT_EQ(FITS_read_table(id, &a), 1);
    EXPECT_EQ(FITS_read_table(id, &b), 1);
    return {a, b};
}

// The scaling in force stays what it was, through each query: the one the
// library set itself (the write's scaling off, the unsigned 16-bit read's
// offset, a cleared column scaling) and the header's, back in force after
// the caller's own moves away and back.
TEST_F(HduQueriesTest, TheScalingInForceStays) {
    scaled_hdus_file(path("scaled.fits"));
    const struct {
        const char* name;
        std::function<void(FITS_ID)> setup;
        std::function<std::vector<double>(FITS_ID)> observe;
        std::vector<double> expected;
    } cases[] = {
        {"a write's scaling off",
         [](FITS_ID id) {
             ASSERT_EQ(FITS_open_old_img(id, 0), 1);
             short p[3] = {3, 5, 7};
             ASSERT_EQ(FITS_write_image(id, p), 1);
         },
         image_read, {3, 5, 7}},
        {"the unsigned 16-bit offset",
         [](FITS_ID id) {
             ASSERT_EQ(FITS_open_old_img(id, 1), 1);
             unsigned short p[3];
             ASSERT_EQ(FITS_read_USHORT_img_extension(id, p), 1);
         },
         image_read, {0, 1, 2}},
        {"a cleared column scaling",
         [](FITS_ID id) {
             int rows = 0, cols = 0;
             ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
             ASSERT_EQ(FITS_clear_tscale(id, 1), 1);
             ASSERT_EQ(FITS_err(), 0);
         },
         rows_read, {7, 9}},
        {"the header's image scaling after a move away and back",
         [](FITS_ID id) {
             ASSERT_EQ(FITS_open_old_img(id, 0), 1);
             short p[3] = {3, 5, 7};
             ASSERT_EQ(FITS_write_image(id, p), 1);
             ASSERT_EQ(FITS_open_old_img(id, 3), 1);
             ASSERT_EQ(FITS_open_old_img(id, 0), 1);
         },
         image_read, {1, 2, 3}},
        {"the header's column scaling after a move away and back",
         [](FITS_ID id) {
             int rows = 0, cols = 0;
             ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
             ASSERT_EQ(FITS_clear_tscale(id, 1), 1);
             ASSERT_EQ(FITS_open_old_img(id, 0), 1);
             ASSERT_EQ(FITS_open_old_img(id, 2), -1);  // the table current again, and the handle's
             int len = 0;
             ASSERT_EQ(FITS_get_img_naxisn(id, 1, &len), 1);  // clears the register
         },
         rows_read, {3.5, 4.5}},
    };
    const struct { const char* name; std::function<int(FITS_ID)> call; } queries[] = {
        {"FITS_get_num_hdus", [](FITS_ID id) { int n = 0; return FITS_get_num_hdus(id, &n); }},
        {"FITS_get_hdu_type of HDU 3", [](FITS_ID id) { int t = 0; return FITS_get_hdu_type(id, 3, &t); }},
        {"FITS_get_hdu_type of HDU 1", [](FITS_ID id) { int t = 0; return FITS_get_hdu_type(id, 1, &t); }},
    };
    for (const auto& c : cases) {
        for (const auto& q : queries) {
            SCOPED_TRACE(std::string(c.name) + ", " + q.name);
            FITS_ID id = open("scaled.fits", 1);
            c.setup(id);
            EXPECT_EQ(c.observe(id), c.expected);
            EXPECT_EQ(q.call(id), 1) << FITS_last_errdetail();
            EXPECT_EQ(c.observe(id), c.expected);
            EXPECT_EQ(q.call(id), 1) << FITS_last_errdetail();
            EXPECT_EQ(c.observe(id), c.expected);
            EXPECT_EQ(FITS_close_file(id), 1);
        }
    }
}

// Rows written before the queries are kept, and the table goes on at the
// next row: a new table at the end of the file, and an existing one with
// an HDU after it.  The image state of the handle stays too.
TEST_F(HduQueriesTest, PendingRowsAndTheImageStateStay) {
    FITS_ID id = open("rows.fits", 2);
    int dims[] = {3, 2};
    ASSERT_EQ(FITS_open_img_extension(id, 16, 2, dims), 1);
    write_header(id, {3, 2});
    short pixels[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(FITS_write_image(id, pixels), 1);
    char tform[1][25] = {"1J"};
    ASSERT_EQ(FITS_open_new_table(id, 0, 1, tform), 1);
    for (const std::string& c : {fits_test::string_card("XTENSION", "BINTABLE"), fits_test::value_card("BITPIX", "8"),
                                 fits_test::value_card("NAXIS", "2"), fits_test::value_card("NAXIS1", "4"),
                                 fits_test::value_card("NAXIS2", "0"), fits_test::value_card("PCOUNT", "0"),
                                 fits_test::value_card("GCOUNT", "1"), fits_test::value_card("TFIELDS", "1"),
                                 fits_test::string_card("TTYPE1", "N"), fits_test::string_card("TFORM1", "1J")})
        ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
    auto queries = [](FITS_ID h) {
        int count = 0, type = -1;
        EXPECT_EQ(FITS_get_num_hdus(h, &count), 1);
        EXPECT_EQ(FITS_get_hdu_type(h, 0, &type), 1);
        EXPECT_EQ(type, IMAGE_HDU);
        EXPECT_EQ(FITS_get_hdu_type(h, 1, &type), 1);
        EXPECT_EQ(type, BINARY_TBL);
        return count;
    };
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(FITS_write_table(id, &n), 1);
    EXPECT_EQ(queries(id), 2);
    for (int n = 4; n <= 5; ++n) ASSERT_EQ(FITS_write_table(id, &n), 1) << FITS_last_errdetail();
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 3, 2}));
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("rows.fits")), "");
    const char* const dump = R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(len(h), h[1].header['NAXIS2'], h[1].data['N'].tolist(), h[0].data.ravel().tolist())
)";
    EXPECT_EQ(fits_test::astropy(dump, {path("rows.fits")}), "2 5 [1, 2, 3, 4, 5] [1, 2, 3, 4, 5, 6]\n");

    // The existing table, HDU 2 of scaled.fits, with an image after it.
    scaled_hdus_file(path("scaled.fits"));
    id = open("scaled.fits", 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_img(id, 3), 1);
    ASSERT_EQ(FITS_open_old_table(id, 2, &rows, &cols), 1);
    ASSERT_EQ(FITS_table_move_to_row(id, 2), 1);
    double v = 30;  // stored as 60 under TSCAL1 = 0.5
    ASSERT_EQ(FITS_write_table(id, &v), 1);
    int count = 0, type = 0;
    EXPECT_EQ(FITS_get_num_hdus(id, &count), 1);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(FITS_get_hdu_type(id, 0, &type), 1);
    v = 40;
    ASSERT_EQ(FITS_write_table(id, &v), 1);
    EXPECT_EQ(FITS_get_hdu_type(id, 3, &type), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{1, 3}));
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("scaled.fits")), "");
    const char* const dump2 = R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(len(h), h[2].header['NAXIS2'], h[2].data['V'].tolist(), h[3].data.tolist())
)";
    EXPECT_EQ(fits_test::astropy(dump2, {path("scaled.fits")}), "4 4 [3.5, 4.5, 30.0, 40.0] [3, 5, 7]\n");
}

// While the header of a new HDU is being written, it counts, its type is
// the one its XTENSION card names, and no other HDU is visited: a move
// away would end the header there.  Finished afterwards, the file is valid.
TEST_F(HduQueriesTest, HeaderBeingWrittenCountsAndStaysOpen) {
    FITS_ID id = open("new.fits", 2);
    int none[1] = {0};
    ASSERT_EQ(FITS_open_img_extension(id, 8, 0, none), 1);
    int count = 0, type = -1;
    EXPECT_EQ(FITS_get_num_hdus(id, &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(FITS_get_hdu_type(id, 0, &type), 1);
    EXPECT_EQ(type, IMAGE_HDU);
    for (const std::string& c : {fits_test::value_card("SIMPLE", "T"), fits_test::value_card("BITPIX", "8"),
                                 fits_test::value_card("NAXIS", "0"), fits_test::value_card("EXTEND", "T")})
        ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1);
    char tform[1][25] = {"1J"};
    ASSERT_EQ(FITS_open_new_table(id, 0, 1, tform), 1);
    ASSERT_EQ(FITS_write_keyword(id, fits_test::string_card("XTENSION", "BINTABLE").c_str()), 1);
    ASSERT_EQ(FITS_write_keyword(id, fits_test::value_card("BITPIX", "8").c_str()), 1);
    EXPECT_EQ(FITS_get_num_hdus(id, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(FITS_get_hdu_type(id, 1, &type), 1);
    EXPECT_EQ(type, BINARY_TBL);
    type = 77;
    EXPECT_EQ(FITS_get_hdu_type(id, 0, &type), -1);
    EXPECT_EQ(FITS_err(), NO_END);
    EXPECT_EQ(FITS_get_hdu_type(id, 2, &type), -1);
    EXPECT_EQ(FITS_err(), END_OF_FILE);
    EXPECT_EQ(type, 77);
    for (const std::string& c : {fits_test::value_card("NAXIS", "2"), fits_test::value_card("NAXIS1", "4"),
                                 fits_test::value_card("NAXIS2", "0"), fits_test::value_card("PCOUNT", "0"),
                                 fits_test::value_card("GCOUNT", "1"), fits_test::value_card("TFIELDS", "1"),
                                 fits_test::string_card("TTYPE1", "N"), fits_test::string_card("TFORM1", "1J")})
        ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
    int n = 9;
    ASSERT_EQ(FITS_write_table(id, &n), 1);
    EXPECT_EQ(FITS_get_hdu_type(id, 0, &type), 1);
    EXPECT_EQ(type, IMAGE_HDU);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("new.fits")), "");
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "h = fits.open(sys.argv[1])\nprint(len(h), h[1].data['N'].tolist())",
                                 {path("new.fits")}),
              "2 [9]\n");
}

}  // namespace
