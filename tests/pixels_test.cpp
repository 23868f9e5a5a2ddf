// Pixel transfer: whole images, rows through the shared row cursor, the
// first-pixel transfers, the unsigned 16-bit read and the scaling resets.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::in_limited_child;
using fits_test::RawFile;
using fits_test::string_card;
using fits_test::value_card;

namespace {

// The numbers of a line of text.
std::vector<double> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> out;
    for (double v; in >> v;) out.push_back(v);
    return out;
}

template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

class PixelsTest : public fits_test::FitsTest {
protected:
    // Writes the primary header of an image of `bitpix` and axes `dims`
    // (NAXIS1 first) card by card.
    static void write_header(FITS_ID id, int bitpix, const std::vector<long long>& dims) {
        fits_test::write_cards(id, fits_test::image_cards(bitpix, dims));
    }

    // A file of one 16-bit image of the axes `dims` holding `pixels`, written
    // with raw CFITSIO; `keys` are integer keywords added to its header before
    // the pixels, which are stored as they are.
    void raw_short_image(const std::string& name, std::vector<long> dims, std::vector<short> pixels,
                         const std::vector<std::pair<const char*, int>>& keys = {}) {
        RawFile f(path(name));
        fits_create_img(f.fptr(), SHORT_IMG, static_cast<int>(dims.size()), dims.data(), f.status());
        for (const auto& k : keys) {
            int value = k.second;
            fits_write_key(f.fptr(), TINT, k.first, &value, nullptr, f.status());
        }
        fits_set_bscale(f.fptr(), 1.0, 0.0, f.status());
        fits_write_img(f.fptr(), TSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), f.status());
    }

    // The stored values (no scaling) of the primary image, read with raw
    // CFITSIO.
    std::vector<double> stored_pixels(const std::string& name) {
        fitsfile* f = nullptr;
        int status = 0, naxis = 0;
        LONGLONG dims[9] = {0};
        fits_open_file(&f, path(name).c_str(), READONLY, &status);
        fits_get_img_dim(f, &naxis, &status);
        fits_get_img_sizell(f, 9, dims, &status);
        LONGLONG count = 1;
        for (int i = 0; i < naxis; ++i) count *= dims[i];
        std::vector<double> out(static_cast<size_t>(count));
        fits_set_bscale(f, 1.0, 0.0, &status);
        fits_read_img(f, TDOUBLE, 1, count, nullptr, out.data(), nullptr, &status);
        fits_close_file(f, &status);
        EXPECT_EQ(status, 0) << "reading " << name;
        return out;
    }

    // The pixels of the primary image as astropy reads them, in FITS order,
    // and its shape (NAXIS1 first).
    std::vector<double> astropy_pixels(const std::string& name, std::vector<long>* shape = nullptr) {
        std::string out = fits_test::astropy(
            "import sys\nfrom astropy.io import fits\n"
            "d = fits.getdata(sys.argv[1])\n"
            "print(' '.join(str(n) for n in reversed(d.shape)))\n"
            "print(' '.join(repr(float(v)) for v in d.ravel()))",
            {path(name)});
        size_t eol = out.find('\n');
        if (shape != nullptr) {
            shape->clear();
            for (double n : numbers(out.substr(0, eol))) shape->push_back(static_cast<long>(n));
        }
        return numbers(eol == std::string::npos ? "" : out.substr(eol + 1));
    }

    // A primary header of BITPIX 8 and the axes `dims` (NAXIS1 first), written
    // as bytes, and one block of data whatever the axes claim: CFITSIO opens
    // such a file when the claimed size overflows its own count.
    void damaged_image(const std::string& name, const std::vector<long long>& dims) {
        write_bytes(name, fits_test::header_block(fits_test::image_cards(8, dims)) + std::string(2880, '\0'));
    }
};

// A 10 x 20 image written whole reads back through the library and astropy
// with the same 200 values, and the file is valid FITS.
TEST_F(PixelsTest, WholeImageRoundTripsAndAstropyAgrees) {
    std::vector<short> pixels(200);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<short>(37 * static_cast<int>(i) - 3000);
    FITS_ID id = open("whole.fits", 2);
    int dims[] = {10, 20};
    ASSERT_EQ(FITS_open_img_extension(id, 16, 2, dims), 1);
    write_header(id, 16, {10, 20});
    EXPECT_EQ(FITS_write_image(id, pixels.data()), 1) << FITS_last_errdetail();
    std::vector<short> back(200, 0);
    EXPECT_EQ(FITS_read_image(id, back.data()), 1);
    EXPECT_EQ(back, pixels);
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::fitsverify_errors(path("whole.fits")), "");
    std::vector<long> shape;
    EXPECT_EQ(astropy_pixels("whole.fits", &shape), as_doubles(pixels));
    EXPECT_EQ(shape, (std::vector<long>{10, 20}));
}

// Rows written one per call after FITS_open_new_image fill the image in
// order, and read back in order.
TEST_F(PixelsTest, RowsWrittenAfterNewImageAreTheImageRows) {
    const std::vector<std::vector<short>> rows = {{1, 2, 3, 4}, {-5, -6, -7, -8}, {32767, -32768, 0, 9}};
    FITS_ID id = open("rows.fits", 2);
    ASSERT_EQ(FITS_open_new_image(id, 3, 8), 1);
    write_header(id, 16, {4, 3});
    for (const auto& row : rows) EXPECT_EQ(FITS_write_image_row(id, const_cast<short*>(row.data())), 1);
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::fitsverify_errors(path("rows.fits")), "");
    std::vector<double> want;
    for (const auto& row : rows) want.insert(want.end(), row.begin(), row.end());
    EXPECT_EQ(astropy_pixels("rows.fits"), want);

    id = open("rows.fits", 0);
    int nrows = 0, size = 0;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    EXPECT_EQ(nrows, 3);
    EXPECT_EQ(size, 8);
    for (const auto& row : rows) {
        std::vector<short> got(4, 0);
        EXPECT_EQ(FITS_read_image_row(id, got.data()), 1);
        EXPECT_EQ(got, row);
    }
    short past[4];
    EXPECT_EQ(FITS_read_image_row(id, past), -1);  // row 4 lies past the data
}

// Reads and writes advance one row cursor, which opening an image rewinds.
TEST_F(PixelsTest, RowCursorIsSharedByReadsAndWrites) {
    raw_short_image("cursor.fits", {4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    FITS_ID id = open("cursor.fits", 1);
    int nrows = 0, size = 0;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    short a[] = {-1, -2, -3, -4}, b[] = {-5, -6, -7, -8};
    EXPECT_EQ(FITS_write_image_row(id, a), 1);
    EXPECT_EQ(FITS_write_image_row(id, b), 1);
    std::vector<short> got(4, 0);
    EXPECT_EQ(FITS_read_image_row(id, got.data()), 1);
    EXPECT_EQ(got, (std::vector<short>{9, 10, 11, 12}));

    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    EXPECT_EQ(FITS_read_image_row(id, got.data()), 1);
    EXPECT_EQ(got, (std::vector<short>{-1, -2, -3, -4}));
}

// A row read past the last row of an image fails with BAD_ELEM_NUM and
// leaves the caller's buffer alone, on a tile-compressed image too, whose
// rows past the last CFITSIO decompresses into the caller's row and beyond.
TEST_F(PixelsTest, RowReadsPastTheLastRowFail) {
    const std::vector<short> pixels = [] {
        std::vector<short> v(16 * 8);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>(i);
        return v;
    }();
    {
        RawFile f(path("rice.fits"));
        long axes[2] = {16, 8};
        fits_set_compression_type(f.fptr(), RICE_1, f.status());
        fits_create_img(f.fptr(), SHORT_IMG, 2, axes, f.status());
        fits_write_img(f.fptr(), TSHORT, 1, 16 * 8, const_cast<short*>(pixels.data()), f.status());
    }
    raw_short_image("plain.fits", {16, 8}, pixels);
    for (const char* name : {"rice.fits", "plain.fits"}) {
        SCOPED_TRACE(name);
        FITS_ID id = open(name, 0);
        ASSERT_EQ(FITS_open_old_img(id, name == std::string("rice.fits") ? 1 : 0), 1);
        // In the natural layout a row holds the second axis length of
        // pixels: row r is pixels (1 .. 8, r).
        std::vector<short> row(8 + 24, -7);  // a row and a guard behind it
        for (int r = 1; r <= 8; ++r) ASSERT_EQ(FITS_read_image_row(id, row.data()), 1) << r;
        EXPECT_EQ(std::vector<short>(row.begin(), row.begin() + 8),
                  std::vector<short>(pixels.begin() + 7 * 16, pixels.begin() + 7 * 16 + 8));
        std::fill(row.begin(), row.end(), -7);
        EXPECT_EQ(FITS_read_image_row(id, row.data()), -1);
        EXPECT_EQ(FITS_err(), BAD_ELEM_NUM);
        EXPECT_EQ(std::string(FITS_last_errdetail()), "row 9 is past the 8 rows of the image");
        EXPECT_EQ(row, std::vector<short>(32, -7));
        close(id);
    }
}

// A one-dimensional image is one row.  On a one-dimensional HDU CFITSIO
// takes only the first coordinate, and would move the first row again for
// every later one: a row read after it fails with BAD_ELEM_NUM, as a row
// past the last one of a larger image does, and a row write with
// BAD_PIX_NUM, nothing written and the cursor kept, whatever geometry the
// handle stored.  The plane read of the natural layout moves none.
TEST_F(PixelsTest, OneDimensionalHduHasOneRowOnly) {
    raw_short_image("line.fits", {5}, {10, 20, 30, 40, 50});
    FITS_ID id = open("line.fits", 0);
    int nrows = -1, size = -1;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    EXPECT_EQ(nrows, 1);
    EXPECT_EQ(size, 10);
    std::vector<short> got(5, 0);
    EXPECT_EQ(FITS_read_image_row(id, got.data()), 1);
    EXPECT_EQ(got, (std::vector<short>{10, 20, 30, 40, 50}));
    for (int row = 2; row <= 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        std::vector<short> past(5, -7);
        EXPECT_EQ(FITS_read_image_row(id, past.data()), -1);
        EXPECT_EQ(FITS_err(), BAD_ELEM_NUM);
        EXPECT_EQ(std::string(FITS_last_errdetail()),
                  "row " + std::to_string(row) + " is past the one row of an image of one axis");
        EXPECT_EQ(past, std::vector<short>(5, -7));
    }

    // Row writes after the first, in the row layout of an open, in the
    // natural layout, and on a new image stored as 3 rows whose header has
    // one axis.
    const struct {
        const char* what;
        std::function<void(FITS_ID)> open_image;
    } layouts[] = {
        {"row layout",
         [&](FITS_ID out) {
             write_header(out, 16, {5});
             ASSERT_EQ(FITS_open_old_image(out, 0, &nrows, &size), 1);
         }},
        {"natural layout",
         [&](FITS_ID out) {
             write_header(out, 16, {5});
             ASSERT_EQ(FITS_open_old_img(out, 0), 1);
         }},
        {"new image of 3 rows",
         [&](FITS_ID out) {
             ASSERT_EQ(FITS_open_new_image(out, 3, 10), 1);
             write_header(out, 16, {5});
         }},
    };
    int n = 0;
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        const std::string name = "written" + std::to_string(++n) + ".fits";
        FITS_ID out = open(name, 2);
        l.open_image(out);
        short first[] = {1, 2, 3, 4, 5};
        EXPECT_EQ(FITS_write_image_row(out, first), 1);
        short again[] = {6, 7, 8, 9, 10};
        for (int call = 1; call <= 2; ++call) {
            EXPECT_EQ(FITS_write_image_row(out, again), -1);
            EXPECT_EQ(FITS_err(), BAD_PIX_NUM);
            EXPECT_EQ(std::string(FITS_last_errdetail()), "5 pixels from row 2 run past the 5 pixels of the HDU");
        }
        ASSERT_EQ(FITS_close_file(out), 1);
        EXPECT_EQ(stored_pixels(name), (std::vector<double>{1, 2, 3, 4, 5}));
    }

    // The whole primary array written in the natural layout, then the plane
    // read, which moves no pixel.
    FITS_ID out = open("written.fits", 2);
    write_header(out, 16, {5});
    int dims[] = {5};
    short first[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(FITS_write_primary_array(out, first, TSHORT, 16, 1, dims), 1);
    short untouched[5] = {-1, -1, -1, -1, -1};
    EXPECT_EQ(FITS_read_img_extension(out, untouched), 1);
    EXPECT_EQ(std::vector<short>(untouched, untouched + 5), (std::vector<short>{-1, -1, -1, -1, -1}));
    ASSERT_EQ(FITS_close_file(out), 1);
    EXPECT_EQ(stored_pixels("written.fits"), (std::vector<double>{1, 2, 3, 4, 5}));
}

// An unknown datatype stops the whole-image transfers before CFITSIO, over
// any earlier status; the other transfers hand it to CFITSIO, which refuses
// it with the same code.
TEST_F(PixelsTest, UnknownDatatypeFailsWithBadDatatype) {
    FITS_ID id = open("unknown.fits", 2);
    int dims[] = {4, 3};
    ASSERT_EQ(FITS_open_img_extension(id, 24, 2, dims), 1);
    write_header(id, 16, {4, 3});
    short buf[12] = {0};
    const struct { const char* op; std::function<int()> call; } ops[] = {
        {"FITS_read_image", [&] { return FITS_read_image(id, buf); }},
        {"FITS_write_image", [&] { return FITS_write_image(id, buf); }},
        {"FITS_read_image_row", [&] { return FITS_read_image_row(id, buf); }},
        {"FITS_write_image_row", [&] { return FITS_write_image_row(id, buf); }},
        {"FITS_read_img_extension", [&] { return FITS_read_img_extension(id, buf); }},
        {"FITS_write_img_extension", [&] { return FITS_write_img_extension(id, buf, TSHORT, 16, 2, dims); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        fits_test::leave_a_failure();
        EXPECT_EQ(o.call(), -1);
        EXPECT_EQ(FITS_err(), BAD_DATATYPE);
    }
}

// After a failure the whole-image transfers and the unsigned read do nothing
// and keep its code; the plane read clears it, and the row write discards it.
TEST_F(PixelsTest, EarlierFailureStopsTheTransfersThatKeepTheStatus) {
    const std::vector<short> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    raw_short_image("kept.fits", {4, 3}, pixels);
    FITS_ID id = open("kept.fits", 1);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<short> buf(12, -1), zeros(12, 0);
    const struct { const char* op; std::function<int()> call; } ops[] = {
        {"FITS_read_image", [&] { return FITS_read_image(id, buf.data()); }},
        {"FITS_write_image", [&] { return FITS_write_image(id, zeros.data()); }},
        {"FITS_read_USHORT_img_extension", [&] { return FITS_read_USHORT_img_extension(id, buf.data()); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        fits_test::leave_a_failure();
        EXPECT_EQ(o.call(), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        EXPECT_EQ(buf, std::vector<short>(12, -1));
    }
    fits_test::leave_a_failure();
    EXPECT_EQ(FITS_read_img_extension(id, buf.data()), 1);
    EXPECT_EQ(FITS_err(), 0);
    EXPECT_EQ(buf, pixels);

    fits_test::leave_a_failure();
    short row[] = {-7, -7, -7};  // the natural layout: rows of NAXIS2 pixels
    EXPECT_EQ(FITS_write_image_row(id, row), 1);
    EXPECT_EQ(FITS_err(), 0);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(stored_pixels("kept.fits"), (std::vector<double>{-7, -7, -7, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Every write switches the HDU's BSCALE and BZERO off and stores the caller's
// values as they are; a read takes the scaling in force.
TEST_F(PixelsTest, WritesStoreValuesWithTheScalingOff) {
    const std::vector<std::pair<const char*, int>> scaling = {{"BSCALE", 2}, {"BZERO", 100}};
    std::vector<short> values = {-9, 8, -7, 6, -5, 4, -3, 2, -1, 0, 1, 2};
    int dims[] = {4, 3};
    // Each writer opens the image as it needs and is true when all its calls
    // succeed.
    const struct { const char* op; std::function<bool(FITS_ID)> call; } writes[] = {
        {"FITS_write_image",
         [&](FITS_ID id) { return FITS_open_old_img(id, 0) == 1 && FITS_write_image(id, values.data()) == 1; }},
        {"FITS_write_image_row",
         [&](FITS_ID id) {
             int nrows = 0, size = 0;
             bool ok = FITS_open_old_image(id, 0, &nrows, &size) == 1;
             for (int r = 0; r < 3; ++r) ok = ok && FITS_write_image_row(id, values.data() + 4 * r) == 1;
             return ok;
         }},
        {"FITS_write_img_extension",
         [&](FITS_ID id) {
             return FITS_open_old_img(id, 0) == 1 && FITS_write_img_extension(id, values.data(), 0, 0, 2, nullptr) == 1;
         }},
        {"FITS_write_primary_array",
         [&](FITS_ID id) { return FITS_write_primary_array(id, values.data(), TSHORT, 16, 2, dims) == 1; }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.op);
        raw_short_image("scaled.fits", {4, 3}, std::vector<short>(12, 50), scaling);
        FITS_ID id = open("scaled.fits", 1);
        EXPECT_TRUE(w.call(id)) << FITS_last_errmsg() << " " << FITS_last_errdetail();
        ASSERT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(stored_pixels("scaled.fits"), as_doubles(values));
    }

    // Read on a fresh handle, the stored values come scaled: 2 x v + 100.
    FITS_ID id = open("scaled.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<short> got(12, 0);
    EXPECT_EQ(FITS_read_img_extension(id, got.data()), 1);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 2 * values[i] + 100) << "pixel " << i;
}

// The unsigned read adds 32768 to the stored value whatever the header's BZERO.
TEST_F(PixelsTest, UnsignedReadImposesAnOffsetOf32768) {
    const std::vector<short> stored = {-32768, -1, 0, 32767};
    const std::vector<unsigned short> want = {0, 32767, 32768, 65535};
    const struct { const char* name; std::vector<std::pair<const char*, int>> keys; } files[] = {
        {"plain.fits", {}},
        {"bzero.fits", {{"BZERO", 100}}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        raw_short_image(f.name, {2, 2}, stored, f.keys);
        FITS_ID id = open(f.name, 0);
        ASSERT_EQ(FITS_open_old_img(id, 0), 1);
        std::vector<unsigned short> got(4, 1);
        EXPECT_EQ(FITS_read_USHORT_img_extension(id, got.data()), 1);
        EXPECT_EQ(got, want);
    }
}

// Images astropy writes read back through the library with the pixels
// astropy holds, in both layouts.
TEST_F(PixelsTest, AstropyImagesReadBack) {
    std::string shown = fits_test::astropy(
        "import sys, numpy as np\nfrom astropy.io import fits\n"
        "d = sys.argv[1]\n"
        "i16 = np.array([[-32768, -1, 0, 1], [2, 300, -400, 32767], [5, 6, 7, 8]], dtype=np.int16)\n"
        "f32 = (np.arange(12, dtype=np.float32) * np.float32(0.25) - 3).reshape(3, 4)\n"
        "big = (np.arange(300 * 512) % 32749 - 16000).astype(np.int16).reshape(300, 512)\n"
        "u16 = np.array([[0, 1, 32767], [32768, 40000, 65535]], dtype=np.uint16)\n"
        "for name, data in (('i16', i16), ('f32', f32), ('big', big), ('u16', u16)):\n"
        "    fits.PrimaryHDU(data).writeto(d + '/' + name + '.fits')\n"
        "for data in (i16, f32, u16): print(' '.join(repr(float(v)) for v in data.ravel()))\n"
        "print(fits.getheader(d + '/u16.fits')['BZERO'])",
        {dir_.string()});
    std::istringstream lines(shown);
    std::string i16_line, f32_line, u16_line, bzero;
    std::getline(lines, i16_line);
    std::getline(lines, f32_line);
    std::getline(lines, u16_line);
    std::getline(lines, bzero);
    ASSERT_EQ(bzero, "32768");

    FITS_ID id = open("i16.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<short> i16(12, 0);
    EXPECT_EQ(FITS_read_image(id, i16.data()), 1);
    EXPECT_EQ(as_doubles(i16), numbers(i16_line));

    id = open("f32.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<float> f32(12, 0);
    EXPECT_EQ(FITS_read_img_extension(id, f32.data()), 1);
    EXPECT_EQ(as_doubles(f32), numbers(f32_line));

    id = open("u16.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<unsigned short> u16(6, 0);
    EXPECT_EQ(FITS_read_USHORT_img_extension(id, u16.data()), 1);
    EXPECT_EQ(as_doubles(u16), numbers(u16_line));

    // 512 x 300: 300 rows of 512 pixels, and the whole plane.
    std::vector<short> big(300 * 512);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<short>(static_cast<int>(i % 32749) - 16000);
    id = open("big.fits", 0);
    int nrows = 0, size = 0;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    EXPECT_EQ(nrows, 300);
    EXPECT_EQ(size, 1024);
    std::vector<short> row(512), rows;
    for (int r = 0; r < 300; ++r) {
        ASSERT_EQ(FITS_read_image_row(id, row.data()), 1) << "row " << r + 1;
        rows.insert(rows.end(), row.begin(), row.end());
    }
    EXPECT_EQ(rows, big);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 300, 512}));
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 512, 300}));
    std::vector<short> plane(300 * 512, 0);
    EXPECT_EQ(FITS_read_img_extension(id, plane.data()), 1);
    EXPECT_EQ(plane, big);
}

// The primary array stores its geometry and the datatype of its BITPIX, not
// of its datatype argument, and writes every pixel from the first.
TEST_F(PixelsTest, PrimaryArrayWritesInTheDatatypeOfItsBitpix) {
    const std::vector<double> values = {-2.5, -1.25, 0, 0.5, 1.75, 3, 4.25, 5.5, 6.75, 8, 9.25, 10.5};
    std::vector<short> shorts;
    for (double v : values) shorts.push_back(static_cast<short>(v * 4));
    std::vector<float> floats(values.begin(), values.end());
    std::vector<double> doubles = values;
    const struct { const char* name; int bitpix, datatype; const void* data; std::vector<double> want; } cases[] = {
        {"short.fits", 16, TSHORT, shorts.data(), as_doubles(shorts)},
        {"short_given_float.fits", 16, TFLOAT, shorts.data(), as_doubles(shorts)},
        {"float.fits", -32, TFLOAT, floats.data(), values},
        {"double.fits", -64, TDOUBLE, doubles.data(), values},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FITS_ID id = open(c.name, 2);
        write_header(id, c.bitpix, {4, 3});
        int dims[] = {4, 3};
        EXPECT_EQ(FITS_write_primary_array(id, c.data, c.datatype, c.bitpix, 2, dims), 1) << FITS_last_errdetail();
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
        ASSERT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(fits_test::fitsverify_errors(path(c.name)), "");
        EXPECT_EQ(astropy_pixels(c.name), c.want);
    }
}

// Axis counts outside 0 to 4 are refused before anything is stored or
// written.
TEST_F(PixelsTest, PrimaryArrayRefusesAxisCountsOutsideZeroToFour) {
    FITS_ID id = open("refused.fits", 2);
    int dims[] = {4, 3, 1, 1, 1};
    ASSERT_EQ(FITS_open_img_extension(id, 16, 2, dims), 1);
    write_header(id, 16, {4, 3});
    std::vector<short> values(12, 7);
    for (int naxis : {-1, 5}) {
        SCOPED_TRACE("naxis " + std::to_string(naxis));
        EXPECT_EQ(FITS_write_primary_array(id, values.data(), TFLOAT, -32, naxis, dims), -1);
        EXPECT_EQ(FITS_err(), BAD_DIMEN);
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
    }
    // The datatype stayed TSHORT: the image extension write stores shorts.
    EXPECT_EQ(FITS_write_img_extension(id, values.data(), 0, 0, 1, nullptr), 1);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(stored_pixels("refused.fits"), (std::vector<double>{7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The image extension write counts the first `naxis` stored axes: 1 pixel
// for none, and nothing below none or beyond four.
TEST_F(PixelsTest, ImgExtensionWritesThePixelsOfItsFirstAxes) {
    FITS_ID id = open("count.fits", 2);
    int dims[] = {4, 3};
    ASSERT_EQ(FITS_open_img_extension(id, 16, 2, dims), 1);
    write_header(id, 16, {4, 3});
    const struct { int naxis, first, result; } writes[] = {
        {1, 1, 1},     // pixels 1 to 4
        {0, 100, 1},   // pixel 1
        {-3, 200, -1},  // refused
        {5, 300, -1},   // refused
    };
    for (const auto& w : writes) {
        SCOPED_TRACE("naxis " + std::to_string(w.naxis));
        std::vector<short> data(12);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<short>(w.first + static_cast<int>(i));
        EXPECT_EQ(FITS_write_img_extension(id, data.data(), TSHORT, 16, w.naxis, dims), w.result);
        if (w.result == -1) {
            EXPECT_EQ(FITS_err(), BAD_DIMEN);
        }
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(stored_pixels("count.fits"), (std::vector<double>{100, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// On an HDU of more than two axes the first-pixel transfers carry a
// coordinate for every axis and stay in the first plane.
TEST_F(PixelsTest, FirstPixelTransfersOnThreeAxesStayInTheFirstPlane) {
    std::vector<short> cube(24);
    for (size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<short>(i + 1);
    raw_short_image("cube.fits", {4, 3, 2}, cube);
    const std::vector<short> plane(cube.begin(), cube.begin() + 12);

    FITS_ID id = open("cube.fits", 1);
    int nrows = 0, size = 0;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    int n = 0;
    EXPECT_EQ(FITS_get_img_naxis(id, &n), 1);
    EXPECT_EQ(n, 3);
    std::vector<short> rows(12, 0);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(FITS_read_image_row(id, rows.data() + 4 * r), 1) << "row " << r + 1;
    EXPECT_EQ(rows, plane);
    std::vector<short> got(12, 0);
    EXPECT_EQ(FITS_read_img_extension(id, got.data()), 1);
    EXPECT_EQ(got, plane);
    std::vector<unsigned short> unsigned_got(12, 0);
    EXPECT_EQ(FITS_read_USHORT_img_extension(id, unsigned_got.data()), 1);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(unsigned_got[i], plane[i] + 32768) << "pixel " << i;

    std::vector<short> negated(12);
    for (size_t i = 0; i < 12; ++i) negated[i] = static_cast<short>(-plane[i]);
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(FITS_write_image_row(id, negated.data() + 4 * r), 1) << "row " << r + 1;
    ASSERT_EQ(FITS_close_file(id), 1);
    std::vector<double> want = as_doubles(negated);
    want.insert(want.end(), cube.begin() + 12, cube.end());
    EXPECT_EQ(stored_pixels("cube.fits"), want);

    id = open("cube.fits", 1);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<short> tenfold(12);
    for (size_t i = 0; i < 12; ++i) tenfold[i] = static_cast<short>(10 * plane[i]);
    EXPECT_EQ(FITS_write_img_extension(id, tenfold.data(), TSHORT, 16, 2, nullptr), 1);
    ASSERT_EQ(FITS_close_file(id), 1);
    want = as_doubles(tenfold);
    want.insert(want.end(), cube.begin() + 12, cube.end());
    EXPECT_EQ(stored_pixels("cube.fits"), want);
}

// An image opened after another keeps no axis length of the earlier one: a
// whole-image read counts the pixels of the image opened, and a plane read
// of a one-dimensional image moves none.
TEST_F(PixelsTest, OpenedImagesKeepNoLengthOfAnEarlierImage) {
    {
        RawFile f(path("three.fits"));
        const std::vector<long> shapes[] = {{4, 3, 2}, {5, 2, 1}, {6}};
        for (const auto& shape : shapes) {
            std::vector<long> dims = shape;
            fits_create_img(f.fptr(), SHORT_IMG, static_cast<int>(dims.size()), dims.data(), f.status());
            long count = 1;
            for (long d : dims) count *= d;
            std::vector<short> px(static_cast<size_t>(count), 7);
            fits_write_img(f.fptr(), TSHORT, 1, count, px.data(), f.status());
        }
    }
    FITS_ID id = open("three.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    int rows = 0, size = 0;
    ASSERT_EQ(FITS_open_old_image(id, 1, &rows, &size), 1);
    std::vector<short> whole(11, -1);  // ten pixels and one that must stay
    EXPECT_EQ(FITS_read_image(id, whole.data()), 1);
    EXPECT_EQ(whole, (std::vector<short>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, -1}));

    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    ASSERT_EQ(FITS_open_old_img(id, 2), 1);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{1, 6}));
    std::vector<short> plane(1, -1);
    EXPECT_EQ(FITS_read_img_extension(id, plane.data()), 1);
    EXPECT_EQ(plane[0], -1);
}

// Rows go to the right place when the current HDU has more axes than the
// handle keeps: FITS_open_new_image's geometry under a header of five axes.
TEST_F(PixelsTest, RowWritesOnFiveAxesCarryACoordinateForEach) {
    FITS_ID id = open("five.fits", 2);
    ASSERT_EQ(FITS_open_new_image(id, 3, 8), 1);
    write_header(id, 16, {4, 3, 1, 1, 1});
    std::vector<short> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int r = 0; r < 3; ++r) EXPECT_EQ(FITS_write_image_row(id, pixels.data() + 4 * r), 1) << "row " << r + 1;
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("five.fits")), "");
    std::vector<long> shape;
    EXPECT_EQ(astropy_pixels("five.fits", &shape), as_doubles(pixels));
    EXPECT_EQ(shape, (std::vector<long>{4, 3, 1, 1, 1}));
}

// The transfers that set the scaling fail with CFITSIO's status on an image
// of no axes, where CFITSIO's scaling call itself would crash the process:
// here a header of NAXIS 0 under FITS_open_new_image's geometry.
TEST_F(PixelsTest, ScalingTransfersOnAnImageWithoutAxesFail) {
    FITS_ID id = open("none.fits", 2);
    ASSERT_EQ(FITS_open_new_image(id, 3, 8), 1);
    write_header(id, 16, {});
    std::vector<short> buf(12, 1);
    int dims[] = {4, 3};
    const struct { const char* op; std::function<int()> call; int status; } ops[] = {
        {"FITS_write_image", [&] { return FITS_write_image(id, buf.data()); }, BAD_COL_NUM},
        {"FITS_write_image_row", [&] { return FITS_write_image_row(id, buf.data()); }, BAD_COL_NUM},
        {"FITS_write_img_extension", [&] { return FITS_write_img_extension(id, buf.data(), 0, 0, 2, dims); },
         BAD_COL_NUM},
        {"FITS_read_USHORT_img_extension", [&] { return FITS_read_USHORT_img_extension(id, buf.data()); }, BAD_COL_NUM},
        {"FITS_write_primary_array", [&] { return FITS_write_primary_array(id, buf.data(), TSHORT, 16, 2, dims); },
         BAD_COL_NUM},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        ASSERT_EQ(fits_test::in_child([&] { return o.call() == -1 ? 0 : 1; }), 0);
        EXPECT_EQ(o.call(), -1);
        EXPECT_EQ(FITS_err(), o.status);
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("none.fits")), "");
}

// Writes through a read-only handle are refused at once: the file, the
// stored geometry and the row cursor stay as they were.
TEST_F(PixelsTest, ReadOnlyHandleRefusesEveryWrite) {
    raw_short_image("ro.fits", {4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string before = bytes("ro.fits");
    FITS_ID id = open("ro.fits", 0);
    int nrows = 0, size = 0;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    std::vector<float> data(12, 0.5f);
    int dims[] = {12};
    const struct { const char* op; std::function<int()> call; } ops[] = {
        {"FITS_write_image", [&] { return FITS_write_image(id, data.data()); }},
        {"FITS_write_image_row", [&] { return FITS_write_image_row(id, data.data()); }},
        {"FITS_write_img_extension", [&] { return FITS_write_img_extension(id, data.data(), TFLOAT, -32, 2, dims); }},
        {"FITS_write_primary_array",
         [&] { return FITS_write_primary_array(id, data.data(), TFLOAT, -32, 1, dims); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        EXPECT_EQ(o.call(), -1);
        EXPECT_EQ(FITS_err(), READONLY_FILE);
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 3, 4}));
    }
    std::vector<short> row(4, 0);
    EXPECT_EQ(FITS_read_image_row(id, row.data()), 1);
    EXPECT_EQ(row, (std::vector<short>{1, 2, 3, 4}));
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("ro.fits"), before);
}

// Axis lengths whose product overflows 64 bits, from a damaged header in
// either layout or from the caller, stop every transfer that counts pixels
// with BAD_NAXES and a detail naming them, before anything is read or written.
TEST_F(PixelsTest, PixelCountsBeyond64BitsAreRefused) {
    std::vector<short> buf(16, -7);
    const std::vector<short> untouched = buf;
    // The transfers that count all stored axes, and those that count the
    // first two; the writes need a handle open for writing.
    const struct { const char* op; std::function<int(FITS_ID)> call; bool two_axes, write; } ops[] = {
        {"FITS_read_image", [&](FITS_ID id) { return FITS_read_image(id, buf.data()); }, false, false},
        {"FITS_write_image", [&](FITS_ID id) { return FITS_write_image(id, buf.data()); }, false, true},
        {"FITS_write_img_extension",
         [&](FITS_ID id) { return FITS_write_img_extension(id, buf.data(), 0, 0, 4, nullptr); }, false, true},
        {"FITS_read_img_extension", [&](FITS_ID id) { return FITS_read_img_extension(id, buf.data()); }, true,
         false},
        {"FITS_read_USHORT_img_extension",
         [&](FITS_ID id) { return FITS_read_USHORT_img_extension(id, buf.data()); }, true, false},
    };
    auto expect_refused = [&](FITS_ID id, const std::string& lengths, bool two_axes, bool writes) {
        for (const auto& o : ops) {
            if ((o.two_axes && !two_axes) || (o.write && !writes)) continue;
            SCOPED_TRACE(o.op);
            EXPECT_EQ(o.call(id), -1);
            EXPECT_EQ(FITS_err(), BAD_NAXES);
            EXPECT_NE(std::string(FITS_last_errdetail()).find(lengths), std::string::npos) << FITS_last_errdetail();
            EXPECT_EQ(buf, untouched);
        }
    };

    damaged_image("square.fits", {4294967296LL, 4294967296LL});
    damaged_image("four.fits", {100000, 100000, 100000, 100000});
    // The four axes are read only: closing a handle open for writing makes
    // CFITSIO fill the data its header claims, some exabytes.  The square's
    // claim wraps to no data at all; its row count does not fit the int the
    // row layout reports it in.
    const struct { const char* name; const char* lengths; bool two_axes; int rwmode; bool rows_fit; } files[] = {
        {"square.fits", "4294967296 x 4294967296", true, 1, false},
        {"four.fits", "100000 x 100000 x 100000 x 100000", false, 0, true},  // two axes make 10^10
    };
    for (const auto& f : files) {
        const std::string before = bytes(f.name);
        FITS_ID id = open(f.name, f.rwmode);
        for (bool row_layout : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (row_layout ? " in the row layout" : " in the natural layout"));
            int nrows = 0, size = 0;
            if (row_layout && !f.rows_fit) {
                EXPECT_EQ(FITS_open_old_image(id, 0, &nrows, &size), -1);
                EXPECT_EQ(FITS_err(), NUM_OVERFLOW);
                continue;
            }
            ASSERT_EQ(row_layout ? FITS_open_old_image(id, 0, &nrows, &size) : FITS_open_old_img(id, 0), 1);
            expect_refused(id, f.lengths, f.two_axes, f.rwmode != 0);
        }
        ASSERT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(bytes(f.name), before);
    }

    // Lengths of the caller's: the primary array stores them and writes
    // nothing, and the transfers after it refuse them too.
    raw_short_image("small.fits", {2, 2}, {1, 2, 3, 4});
    const std::string before = bytes("small.fits");
    FITS_ID id = open("small.fits", 1);
    int dims[] = {100000, 100000, 100000, 100000};
    EXPECT_EQ(FITS_write_primary_array(id, buf.data(), TSHORT, 16, 4, dims), -1);
    EXPECT_EQ(FITS_err(), BAD_NAXES);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{4, 100000, 100000, 100000, 100000}));
    expect_refused(id, "100000 x 100000 x 100000 x 100000", false, true);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("small.fits"), before);
    EXPECT_EQ(fits_test::fitsverify_errors(path("small.fits")), "");
}

// An image with no pixel has no row: a length of 0 would otherwise leave a
// row of its other length, which CFITSIO puts past the HDU's data.  Both row
// transfers refuse it with NEG_AXIS in either layout, touching nothing.
TEST_F(PixelsTest, RowTransfersRefuseImagesWithoutPixels) {
    const std::vector<long> shapes[] = {{0, 5}, {4, 0}, {4, 3, 0}, {0}, {}};
    for (const auto& shape : shapes) {
        std::string name = "empty";
        for (long n : shape) name += "_" + std::to_string(n);
        name += ".fits";
        {
            RawFile f(path(name));
            std::vector<long> dims = shape;
            fits_create_img(f.fptr(), SHORT_IMG, static_cast<int>(dims.size()), dims.data(), f.status());
        }
        const std::string before = bytes(name);
        FITS_ID id = open(name, 1);
        for (bool row_layout : {false, true}) {
            SCOPED_TRACE(name + (row_layout ? " in the row layout" : " in the natural layout"));
            int nrows = 0, size = 0;
            ASSERT_EQ(row_layout ? FITS_open_old_image(id, 0, &nrows, &size) : FITS_open_old_img(id, 0), 1);
            short row[8] = {9, 9, 9, 9, 9, 9, 9, 9};
            EXPECT_EQ(FITS_write_image_row(id, row), -1);
            EXPECT_EQ(FITS_err(), NEG_AXIS);
            EXPECT_EQ(FITS_read_image_row(id, row), -1);
            EXPECT_EQ(FITS_err(), NEG_AXIS);
            EXPECT_EQ(std::vector<short>(row, row + 8), std::vector<short>(8, 9));
        }
        ASSERT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(bytes(name), before);
        EXPECT_EQ(fits_test::fitsverify_errors(path(name)), "");
    }

    // FITS_open_new_image's geometry for rows of one byte under a header of
    // rows of no pixels.
    FITS_ID id = open("new.fits", 2);
    ASSERT_EQ(FITS_open_new_image(id, 3, 1), 1);
    write_header(id, 16, {0, 3});
    short row[3] = {1, 2, 3};
    EXPECT_EQ(FITS_write_image_row(id, row), -1);
    EXPECT_EQ(FITS_err(), NEG_AXIS);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("new.fits")), "");
}

// No write runs past the HDU's data: CFITSIO would put those pixels over the
// header of the HDU that follows.  A row after the last one, and a plane or
// whole image of more pixels than the HDU holds, fail with BAD_PIX_NUM and
// change nothing; the rows within the image are written.
TEST_F(PixelsTest, WritesNeverRunPastTheHdu) {
    const struct {
        const char* what;
        std::function<int(FITS_ID)> open_and_write;  // the result of the refused write
    } cases[] = {
        {"row 3 in the row layout",
         [](FITS_ID id) {
             int nrows = 0, size = 0;
             EXPECT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
             std::vector<short> row(1440, 5);
             EXPECT_EQ(FITS_write_image_row(id, row.data()), 1);
             EXPECT_EQ(FITS_write_image_row(id, row.data()), 1);
             return FITS_write_image_row(id, row.data());
         }},
        {"row 3 in the natural layout",
         [](FITS_ID id) {
             EXPECT_EQ(FITS_open_old_img(id, 0), 1);
             std::vector<short> row(1440, 5);
             EXPECT_EQ(FITS_write_image_row(id, row.data()), 1);
             EXPECT_EQ(FITS_write_image_row(id, row.data()), 1);
             return FITS_write_image_row(id, row.data());
         }},
        {"a plane of three rows",
         [](FITS_ID id) {
             std::vector<short> plane(3 * 1440, 5);
             int naxes[2] = {1440, 3};
             return FITS_write_primary_array(id, plane.data(), TSHORT, SHORT_IMG, 2, naxes);
         }},
        {"a whole image of three rows",
         [](FITS_ID id) {
             EXPECT_EQ(FITS_open_old_img(id, 0), 1);
             int naxes[2] = {1440, 3};
             std::vector<short> plane(3 * 1440, 5);
             EXPECT_EQ(FITS_write_primary_array(id, plane.data(), TSHORT, SHORT_IMG, 2, naxes), -1);
             return FITS_write_image(id, plane.data());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Two rows of 1440 16-bit pixels fill the primary's two blocks
            // exactly; a table of one row follows.
            RawFile f(path("past.fits"));
            long dims[2] = {1440, 2};
            fits_create_img(f.fptr(), SHORT_IMG, 2, dims, f.status());
            char name[] = "N", form[] = "1J";
            char* ttype[] = {name};
            char* tform[] = {form};
            fits_create_tbl(f.fptr(), BINARY_TBL, 1, 1, ttype, tform, nullptr, nullptr, f.status());
            int n = 42;
            fits_write_col(f.fptr(), TINT, 1, 1, 1, 1, &n, f.status());
        }
        FITS_ID id = open("past.fits", 1);
        EXPECT_EQ(c.open_and_write(id), -1);
        EXPECT_EQ(FITS_err(), BAD_PIX_NUM);
        ASSERT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(fits_test::fitsverify_errors(path("past.fits")), "");
        EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                     "with fits.open(sys.argv[1]) as h:\n"
                                     "    print(len(h), h[0].data.shape, h[1].data['N'].tolist())",
                                     {path("past.fits")}),
                  "2 (2, 1440) [42]\n");
    }
}

// Every pixel transfer refuses a current HDU that is not an image with
// NOT_IMAGE and moves nothing, whichever sequence made the table current and
// whatever image geometry the handle kept: CFITSIO would read the table's
// cells as pixels, or write into the table as into an image of unset axes
// and crash.  The transfers that keep an earlier failure keep it.  The table
// stays as it was, and one being written takes its rows afterwards.
TEST_F(PixelsTest, TransfersOnAnHduThatIsNotAnImageFailWithNotImage) {
    const std::vector<short> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto image_and_table = [&](const std::string& name) {
        raw_short_image(name, {4, 3}, pixels);
        fitsfile* f = nullptr;
        int status = 0;
        fits_open_file(&f, path(name).c_str(), READWRITE, &status);
        char a[] = "A", b[] = "B", form[] = "1J";
        char* ttype[] = {a, b};
        char* tform[] = {form, form};
        fits_create_tbl(f, BINARY_TBL, 3, 2, ttype, tform, nullptr, "T", &status);
        int col_a[] = {100, 200, 300}, col_b[] = {-1, -2, -3};
        fits_write_col(f, TINT, 1, 1, 1, 3, col_a, &status);
        fits_write_col(f, TINT, 2, 1, 1, 3, col_b, &status);
        fits_close_file(f, &status);
        ASSERT_EQ(status, 0);
    };
    const std::string table_rows = "[100, 200, 300] [-1, -2, -3]\n";
    auto astropy_table = [&](const std::string& name, int hdu) {
        return fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                  "with fits.open(sys.argv[1]) as h:\n"
                                  "    d = h[int(sys.argv[2])].data\n"
                                  "    print(d['A'].tolist(), d['B'].tolist())",
                                  {path(name), std::to_string(hdu)});
    };

    std::vector<short> buf(64, -7);
    const std::vector<short> untouched = buf;
    int dims[] = {4, 3};
    const struct { const char* op; std::function<int(FITS_ID)> call; bool keeps_status; } ops[] = {
        {"FITS_read_image", [&](FITS_ID id) { return FITS_read_image(id, buf.data()); }, true},
        {"FITS_write_image", [&](FITS_ID id) { return FITS_write_image(id, buf.data()); }, true},
        {"FITS_read_image_row", [&](FITS_ID id) { return FITS_read_image_row(id, buf.data()); }, false},
        {"FITS_write_image_row", [&](FITS_ID id) { return FITS_write_image_row(id, buf.data()); }, false},
        {"FITS_read_img_extension", [&](FITS_ID id) { return FITS_read_img_extension(id, buf.data()); }, false},
        {"FITS_read_USHORT_img_extension",
         [&](FITS_ID id) { return FITS_read_USHORT_img_extension(id, buf.data()); }, true},
        {"FITS_write_img_extension",
         [&](FITS_ID id) { return FITS_write_img_extension(id, buf.data(), TSHORT, 16, 2, dims); }, false},
        {"FITS_write_primary_array",
         [&](FITS_ID id) { return FITS_write_primary_array(id, buf.data(), TSHORT, 16, 2, dims); }, false},
    };
    auto expect_refused = [&](FITS_ID id) {
        for (const auto& o : ops) {
            SCOPED_TRACE(o.op);
            int naxis = 0;
            ASSERT_EQ(FITS_read_int_keyword(id, "NAXIS", &naxis), 1);  // clears the register
            ASSERT_EQ(fits_test::in_child([&] { return o.call(id) == -1 && FITS_err() == NOT_IMAGE ? 0 : 1; }), 0);
            EXPECT_EQ(o.call(id), -1);
            EXPECT_EQ(FITS_err(), NOT_IMAGE) << FITS_last_errdetail();
            EXPECT_EQ(buf, untouched);
            if (o.keeps_status) {
                fits_test::leave_a_failure();
                EXPECT_EQ(o.call(id), -1);
                EXPECT_EQ(FITS_err(), BAD_FILEPTR);
                EXPECT_EQ(buf, untouched);
            }
        }
    };

    // Sequences on an existing file, which stays as it was; `opened` holds
    // the handles of a sequence, closed before the file is compared.
    std::vector<FITS_ID> opened;
    auto open_one = [&](const std::string& name, int rwmode) {
        opened.push_back(open(name, rwmode));
        return opened.back();
    };
    const struct { const char* what; std::function<FITS_ID(const std::string&)> table_current; } sequences[] = {
        {"after FITS_open_old_table",
         [&](const std::string& name) {
             FITS_ID id = open_one(name, 1);
             int rows = 0, cols = 0;
             EXPECT_EQ(FITS_open_old_image(id, 0, &rows, &cols), 1);
             EXPECT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
             return id;
         }},
        {"after a refused image open",
         [&](const std::string& name) {
             FITS_ID id = open_one(name, 1);
             EXPECT_EQ(FITS_open_old_img(id, 0), 1);
             EXPECT_EQ(FITS_open_old_img(id, 1), -1);
             EXPECT_EQ(FITS_err(), NOT_IMAGE);
             return id;
         }},
        {"on the source of a copy",
         [&](const std::string& name) {
             FITS_ID id = open_one(name, 1);
             EXPECT_EQ(FITS_open_old_img(id, 0), 1);
             FITS_ID dst = open_one("copy_of_" + name, 2);
             EXPECT_EQ(FITS_copy_hduno(id, 1, dst), 1);
             return id;
         }},
        {"on the destination of a copy",
         [&](const std::string& name) {
             FITS_ID src = open_one(name, 0);
             FITS_ID dst = open_one("copy_of_" + name, 2);
             EXPECT_EQ(FITS_copy_hduno(src, 0, dst), 1);
             EXPECT_EQ(FITS_open_old_img(dst, 0), 1);
             EXPECT_EQ(FITS_copy_hduno(src, 1, dst), 1);
             return dst;
         }},
    };
    int n = 0;
    for (const auto& q : sequences) {
        SCOPED_TRACE(q.what);
        const std::string name = "table" + std::to_string(++n) + ".fits";
        image_and_table(name);
        const std::string before = bytes(name);
        FITS_ID id = q.table_current(name);
        expect_refused(id);
        for (FITS_ID h : opened) EXPECT_EQ(FITS_close_file(h), 1);
        opened.clear();
        EXPECT_EQ(bytes(name), before);
        if (std::filesystem::exists(path("copy_of_" + name))) {
            EXPECT_EQ(fits_test::fitsverify_errors(path("copy_of_" + name)), "");
            EXPECT_EQ(astropy_table("copy_of_" + name, 1), table_rows);
        }
    }

    // A table being written: its header cards, then pixel transfers, then
    // its rows.
    SCOPED_TRACE("after FITS_open_new_table");
    FITS_ID id = open("new.fits", 2);
    write_header(id, 16, {4, 3});
    ASSERT_EQ(FITS_write_primary_array(id, pixels.data(), TSHORT, 16, 2, dims), 1);
    char tform[2][25] = {"1J", "1J"};
    ASSERT_EQ(FITS_open_new_table(id, 3, 2, tform), 1);
    for (const auto& c : {string_card("XTENSION", "BINTABLE"), value_card("BITPIX", 8), value_card("NAXIS", 2),
                          value_card("NAXIS1", 8), value_card("NAXIS2", 3), value_card("PCOUNT", 0),
                          value_card("GCOUNT", 1), value_card("TFIELDS", 2), string_card("TTYPE1", "A"),
                          string_card("TFORM1", "1J"), string_card("TTYPE2", "B"), string_card("TFORM2", "1J")})
        ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
    expect_refused(id);
    for (int row = 1; row <= 3; ++row) {
        int a = 100 * row, b = -row;
        EXPECT_EQ(FITS_write_table(id, &a, &b), 1) << "row " << row;
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("new.fits")), "");
    EXPECT_EQ(astropy_pixels("new.fits"), as_doubles(pixels));
    EXPECT_EQ(astropy_table("new.fits", 1), table_rows);
}

// An HDU that was an image when a transfer last ran may have its header
// rewritten and read again by CFITSIO since, through the same handle or
// another on the file: every transfer then judges the HDU as CFITSIO holds
// it.  Rewritten as a table, each transfer fails with NOT_IMAGE and moves
// nothing (the row write overflowed a stack buffer in CFITSIO); rewritten
// as a smaller image, a row past its pixels is refused.  Each call runs in
// a child first, so that a regression ends the child alone.
TEST_F(PixelsTest, TransfersJudgeTheHduAsItsHeaderWasReadAgain) {
    const std::vector<std::string> primary = {value_card("SIMPLE", "T"), value_card("BITPIX", 16), value_card("NAXIS", 0),
                                              value_card("EXTEND", "T")};
    const std::vector<std::string> image = {fits_test::string_card("XTENSION", "IMAGE"), value_card("BITPIX", 16),
                                            value_card("NAXIS", 2), value_card("NAXIS1", 4), value_card("NAXIS2", 3),
                                            value_card("PCOUNT", 0), value_card("GCOUNT", 1)};
    const std::vector<std::string> table = {
        fits_test::string_card("XTENSION", "BINTABLE"), value_card("BITPIX", 8), value_card("NAXIS", 2), value_card("NAXIS1", 8),
        value_card("NAXIS2", 3), value_card("PCOUNT", 0), value_card("GCOUNT", 1), value_card("TFIELDS", 2),
        fits_test::string_card("TFORM1", "1J"), fits_test::string_card("TFORM2", "1J")};
    const std::vector<std::string> one_row = {fits_test::string_card("XTENSION", "IMAGE"), value_card("BITPIX", 16),
                                              value_card("NAXIS", 2), value_card("NAXIS1", 4), value_card("NAXIS2", 1),
                                              value_card("PCOUNT", 0), value_card("GCOUNT", 1)};
    auto write_cards = [](FITS_ID id, const std::vector<std::string>& cards) {
        for (const auto& c : cards) ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
    };
    // A file of an empty primary HDU and HDU 1, a 4 x 3 image whose first
    // row a row write stored: the write bound of handle `id` is taken.
    auto image_written = [&](const std::string& name) {
        FITS_ID id = open(name, 2);
        write_cards(id, primary);
        EXPECT_EQ(FITS_open_new_image(id, 3, 8), 1);
        write_cards(id, image);
        short row[4] = {1, 2, 3, 4};
        EXPECT_EQ(FITS_write_image_row(id, row), 1);
        return id;
    };
    // The header of the current HDU of `id` replaced by `cards`.
    auto rewrite = [&](FITS_ID id, const std::vector<std::string>& cards) {
        int deleted = 0;
        ASSERT_EQ(FITS_delete_keywords(id, &deleted), 1);
        write_cards(id, cards);
    };

    std::vector<short> buf(64, -7);
    const std::vector<short> untouched = buf;
    int dims[] = {4, 3};
    const struct { const char* op; std::function<int(FITS_ID)> call; } ops[] = {
        {"FITS_write_image_row", [&](FITS_ID id) { return FITS_write_image_row(id, buf.data()); }},
        {"FITS_read_image", [&](FITS_ID id) { return FITS_read_image(id, buf.data()); }},
        {"FITS_read_image_row", [&](FITS_ID id) { return FITS_read_image_row(id, buf.data()); }},
        {"FITS_write_image", [&](FITS_ID id) { return FITS_write_image(id, buf.data()); }},
        {"FITS_read_img_extension", [&](FITS_ID id) { return FITS_read_img_extension(id, buf.data()); }},
        {"FITS_read_USHORT_img_extension",
         [&](FITS_ID id) { return FITS_read_USHORT_img_extension(id, buf.data()); }},
        {"FITS_write_img_extension",
         [&](FITS_ID id) { return FITS_write_img_extension(id, buf.data(), TSHORT, 16, 2, dims); }},
    };
    auto expect_not_image = [&](FITS_ID id) {
        for (const auto& o : ops) {
            SCOPED_TRACE(o.op);
            int naxis = 0;
            ASSERT_EQ(FITS_read_int_keyword(id, "NAXIS", &naxis), 1);  // clears the register
            ASSERT_EQ(fits_test::in_child([&] { return o.call(id) == -1 && FITS_err() == NOT_IMAGE ? 0 : 1; }), 0);
            EXPECT_EQ(o.call(id), -1);
            EXPECT_EQ(FITS_err(), NOT_IMAGE);
            EXPECT_EQ(std::string(FITS_last_errdetail()), "HDU 1 is a table, not an image");
            EXPECT_EQ(buf, untouched);
        }
    };
    int rows = 0, cols = 0;
    {
        SCOPED_TRACE("the handle's own HDU rewritten as a table and opened as one");
        FITS_ID id = image_written("same.fits");
        rewrite(id, table);
        ASSERT_EQ(FITS_open_old_table(id, 1, &rows, &cols), 1);
        expect_not_image(id);
    }
    {
        SCOPED_TRACE("another handle rewrites the HDU as a table and opens it as one");
        FITS_ID id = image_written("other.fits");
        ASSERT_EQ(FITS_close_file(id), 1);
        id = open("other.fits", 1);
        ASSERT_EQ(FITS_open_old_img(id, 1), 1);
        short row[4] = {1, 2, 3, 4};
        ASSERT_EQ(FITS_write_image_row(id, row), 1);
        FITS_ID other = open("other.fits", 1);
        ASSERT_EQ(FITS_open_old_img(other, 1), 1);
        rewrite(other, table);
        ASSERT_EQ(FITS_open_old_table(other, 1, &rows, &cols), 1);
        expect_not_image(id);
    }
    {
        SCOPED_TRACE("another handle rewrites the HDU as an image of one row");
        FITS_ID id = image_written("smaller.fits");
        FITS_ID other = open("smaller.fits", 1);
        ASSERT_EQ(FITS_open_old_img(other, 1), 1);
        rewrite(other, one_row);
        // The table open reads the header afresh, and refuses the image.
        ASSERT_EQ(FITS_open_old_table(other, 1, &rows, &cols), -1);
        ASSERT_EQ(FITS_err(), NOT_TABLE);
        short row[4] = {9, 9, 9, 9};
        ASSERT_EQ(in_limited_child(1 << 20, [&] { return FITS_write_image_row(id, row) == -1 ? 0 : 1; }), 0);
        EXPECT_EQ(FITS_write_image_row(id, row), -1);
        EXPECT_EQ(FITS_err(), BAD_PIX_NUM) << FITS_last_errdetail();
        EXPECT_EQ(FITS_close_file(other), 1);
        EXPECT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(fits_test::fitsverify_errors(path("smaller.fits")), "");
        EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                     "print(fits.getdata(sys.argv[1], 1).ravel().tolist())",
                                     {path("smaller.fits")}),
                  "[1, 2, 3, 4]\n");
    }
}

// An image of one axis opened in the row layout is one row of NAXIS1
// pixels, and the whole-image and plane transfers move them all; an image
// of one axis of no pixel has no row.
TEST_F(PixelsTest, OneAxisImageInTheRowLayoutIsOneRow) {
    raw_short_image("line.fits", {5}, {10, 20, 30, 40, 50});
    FITS_ID id = open("line.fits", 1);
    int nrows = -1, size = -1;
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    EXPECT_EQ(nrows, 1);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{1, 1}));
    const std::vector<short> line = {10, 20, 30, 40, 50, -1};  // five pixels and one that must stay
    std::vector<short> got(6, -1);
    EXPECT_EQ(FITS_read_image(id, got.data()), 1);
    EXPECT_EQ(got, line);
    got.assign(6, -1);
    EXPECT_EQ(FITS_read_img_extension(id, got.data()), 1);
    EXPECT_EQ(got, line);
    std::vector<double> physical(6, -1);
    EXPECT_EQ(FITS_read_image_as(id, TDOUBLE, physical.data()), 1);
    EXPECT_EQ(physical, (std::vector<double>{10, 20, 30, 40, 50, -1}));
    std::vector<short> written = {-1, -2, -3, -4, -5};
    EXPECT_EQ(FITS_write_image(id, written.data()), 1);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(stored_pixels("line.fits"), as_doubles(written));
    EXPECT_EQ(astropy_pixels("line.fits"), as_doubles(written));
    EXPECT_EQ(fits_test::fitsverify_errors(path("line.fits")), "");

    raw_short_image("none.fits", {0}, {});
    id = open("none.fits", 0);
    ASSERT_EQ(FITS_open_old_image(id, 0, &nrows, &size), 1);
    EXPECT_EQ(nrows, 0);
    EXPECT_EQ(size, 0);
}

// Geometries the caller gives are checked before anything is stored or
// written: a negative axis count for the image extension write (whose
// `naxes` is not read), negative or missing lengths for the primary array,
// which would otherwise read them through a null pointer.
TEST_F(PixelsTest, WritesRefuseNegativeAxisCountsAndMissingLengths) {
    raw_short_image("kept.fits", {4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string before = bytes("kept.fits");
    FITS_ID id = open("kept.fits", 1);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<short> data(12, 99);
    int negative[] = {4, -3};
    const struct { const char* what; std::function<int()> call; int status; } cases[] = {
        {"FITS_write_img_extension of -1 axes",
         [&] { return FITS_write_img_extension(id, data.data(), TSHORT, 16, -1, nullptr); }, BAD_DIMEN},
        {"FITS_write_img_extension of INT_MIN axes",
         [&] { return FITS_write_img_extension(id, data.data(), TSHORT, 16, INT_MIN, nullptr); }, BAD_DIMEN},
        {"FITS_write_primary_array of a negative length",
         [&] { return FITS_write_primary_array(id, data.data(), TSHORT, 16, 2, negative); }, BAD_NAXES},
        {"FITS_write_primary_array of no lengths",
         [&] { return FITS_write_primary_array(id, data.data(), TSHORT, 16, 2, nullptr); }, NULL_INPUT_PTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(fits_test::in_child([&] { return c.call() == -1 && FITS_err() == c.status ? 0 : 1; }), 0);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(fits_test::stored_geometry(id), (std::vector<int>{2, 4, 3}));
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("kept.fits"), before);
}

// A row image of 2147483647 rows of 1048576 bytes writes and reads its
// first row with sizes CFITSIO takes; its data, petabytes, is never on
// disk, so the sequence runs under a file-size limit.
TEST_F(PixelsTest, RowImageOfPetabytesWritesItsFirstRow) {
    const std::string name = path("huge.fits");
    int rc = in_limited_child(8 << 20, [&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, name.c_str(), 2) != 1) return 90;
        if (FITS_open_new_image(id, 2147483647, 1048576) != 1) return 91;
        for (const auto& c : {value_card("SIMPLE", "T"), value_card("BITPIX", 16), value_card("NAXIS", 2),
                              value_card("NAXIS1", 524288), value_card("NAXIS2", 2147483647)})
            if (FITS_write_keyword(id, c.c_str()) != 1) return 92;
        std::vector<short> row(524288);
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<short>(i % 30011);
        if (FITS_write_image_row(id, row.data()) != 1) return 93;
        int nrows = 0, size = 0;
        if (FITS_open_old_image(id, 0, &nrows, &size) != 1 || nrows != 2147483647 || size != 1048576) return 94;
        std::vector<short> back(row.size(), -1);
        if (FITS_read_image_row(id, back.data()) != 1 || back != row) return 95;
        FITS_close_file(id);  // fails: CFITSIO pads the declared data up to the limit
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---- Physical pixel values ---------------------------------------------------

// A file astropy writes, of images whose stored values are scaled: HDU 0
// int16 with BSCALE 0.5 and BZERO 10, HDU 1 unsigned 16-bit (BZERO 32768),
// HDU 2 int32 with BSCALE 2.5 and BZERO -100, HDU 3 signed bytes (BZERO
// -128), HDU 4 float32, HDU 5 unsigned 32-bit (BZERO 2**31).
const char* const ASTROPY_SCALED_IMAGES = R"(
import sys
import numpy as np
from astropy.io import fits
first = fits.PrimaryHDU(np.array([[1.5, 2.5, -3.0], [10.0, 20.5, 100.0]]))
first.scale('int16', bscale=0.5, bzero=10)
second = fits.ImageHDU(np.array([0, 1, 32767, 32768, 65535], dtype='u2'))
third = fits.ImageHDU(np.array([-100.0, 2.5, 1e6, -2.5e5]))
third.scale('int32', bscale=2.5, bzero=-100)
fits.HDUList([first, second, third, fits.ImageHDU(np.array([-128, -1, 0, 127], dtype='i1')),
              fits.ImageHDU(np.array([0.1, -2.5e30, 7.0], dtype='f4')),
              fits.ImageHDU(np.array([0, 2**31, 4294967295], dtype='u4'))]).writeto(sys.argv[1])
)";

// The physical values of image HDU argv[2] of argv[1]: first as CFITSIO
// computes them, stored value * BSCALE + BZERO in double, then as astropy
// gives them.
const char* const ASTROPY_PHYSICAL = R"(
import sys
import numpy as np
from astropy.io import fits
n = int(sys.argv[2])
with fits.open(sys.argv[1], do_not_scale_image_data=True) as h:
    u = h[n]
    raw = u.data.astype('f8').ravel() * u.header.get('BSCALE', 1.0) + u.header.get('BZERO', 0.0)
    print(' '.join(repr(float(v)) for v in raw))
with fits.open(sys.argv[1]) as h:
    print(' '.join(repr(float(v)) for v in h[n].data.ravel()))
)";

class PhysicalTest : public PixelsTest {
protected:
    // Every pixel of the current image through FITS_read_image_as in `T`,
    // `datatype`, as doubles; the result in *result.
    template <typename T>
    static std::vector<double> read_as(FITS_ID id, int datatype, int* result = nullptr) {
        int naxis = 0;
        FITS_get_img_naxis(id, &naxis);
        size_t count = 1;
        for (int a = 1; a <= naxis; ++a) {
            int len = 0;
            FITS_get_img_naxisn(id, a, &len);
            count *= static_cast<size_t>(len);
        }
        std::vector<T> pixels(count);
        int r = FITS_read_image_as(id, datatype, pixels.data());
        if (result != nullptr) *result = r;
        else EXPECT_EQ(r, 1) << FITS_last_errdetail();
        return as_doubles(pixels);
    }

    // The two lines of ASTROPY_PHYSICAL for HDU `hdu` of `file`.
    static std::pair<std::vector<double>, std::vector<double>> physical(const std::string& file, int hdu) {
        std::string out = fits_test::astropy(ASTROPY_PHYSICAL, {file, std::to_string(hdu)});
        size_t eol = out.find('\n');
        return {numbers(out.substr(0, eol)), numbers(eol == std::string::npos ? "" : out.substr(eol + 1))};
    }
};

// Read as double or float, scaled images give their physical values: those
// CFITSIO computes in double, which astropy reads too (to float32 precision
// where it returns float32).  Images astropy writes and images it ships.
TEST_F(PhysicalTest, FloatReadsGiveThePhysicalValuesAstropyReads) {
    fits_test::astropy(ASTROPY_SCALED_IMAGES, {path("scaled.fits")});
    const std::string scale_fits = fits_test::data_file("scale.fits");
    const std::string raw_fits = fits_test::data_file("o4sp040b0_raw.fits");
    const struct { std::string file; int hdu; } images[] = {
        {path("scaled.fits"), 0}, {path("scaled.fits"), 1}, {path("scaled.fits"), 2}, {path("scaled.fits"), 3},
        {path("scaled.fits"), 4}, {path("scaled.fits"), 5}, {scale_fits, 0},           {raw_fits, 1},
        {raw_fits, 4},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.file + " HDU " + std::to_string(image.hdu));
        auto expected = physical(image.file, image.hdu);
        FITS_ID id = open_path(image.file);
        ASSERT_EQ(FITS_open_old_img(id, image.hdu), 1);
        std::vector<double> d = read_as<double>(id, TDOUBLE);
        EXPECT_EQ(d, expected.first);
        std::vector<double> as_float(expected.first.size());
        for (size_t i = 0; i < as_float.size(); ++i) as_float[i] = static_cast<float>(expected.first[i]);
        EXPECT_EQ(read_as<float>(id, TFLOAT), as_float);
        ASSERT_EQ(d.size(), expected.second.size());
        for (size_t i = 0; i < d.size(); ++i)
            EXPECT_NEAR(d[i], expected.second[i], 1e-6 * std::max(1.0, std::fabs(d[i]))) << "pixel " << i;
        EXPECT_EQ(FITS_close_file(id), 1);
    }
    // scale.fits is the case of the fault: its physical values are not
    // integers, which its BITPIX type would truncate.
    FITS_ID id = open_path(scale_fits);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<double> d = read_as<double>(id, TDOUBLE);
    EXPECT_NE(d[0], std::trunc(d[0]));
}

// Integral physical values arrive as they are in every integer datatype
// that holds them; one outside the datatype's range gives NUM_OVERFLOW and
// arrives clipped.
TEST_F(PhysicalTest, IntegerReadsGiveIntegralPhysicalValues) {
    fits_test::astropy(ASTROPY_SCALED_IMAGES, {path("scaled.fits")});
    FITS_ID id = open("scaled.fits", 0);
    const std::vector<double> u16 = {0, 1, 32767, 32768, 65535}, i8 = {-128, -1, 0, 127},
                              u32 = {0, 2147483648.0, 4294967295.0};
    const struct {
        int hdu;
        int datatype;
        std::function<std::vector<double>(int*)> read;
        std::vector<double> expected;
        int status;
    } cases[] = {
        {1, TUSHORT, [&](int* r) { return read_as<unsigned short>(id, TUSHORT, r); }, u16, 0},
        {1, TINT, [&](int* r) { return read_as<int>(id, TINT, r); }, u16, 0},
        {1, TUINT, [&](int* r) { return read_as<unsigned int>(id, TUINT, r); }, u16, 0},
        {1, TLONGLONG, [&](int* r) { return read_as<long long>(id, TLONGLONG, r); }, u16, 0},
        {1, TSHORT, [&](int* r) { return read_as<short>(id, TSHORT, r); }, {0, 1, 32767, 32767, 32767}, NUM_OVERFLOW},
        {3, TSBYTE, [&](int* r) { return read_as<signed char>(id, TSBYTE, r); }, i8, 0},
        {3, TSHORT, [&](int* r) { return read_as<short>(id, TSHORT, r); }, i8, 0},
        {3, TLONG, [&](int* r) { return read_as<long>(id, TLONG, r); }, i8, 0},
        {3, TBYTE, [&](int* r) { return read_as<unsigned char>(id, TBYTE, r); }, {0, 0, 0, 127}, NUM_OVERFLOW},
        {5, TUINT, [&](int* r) { return read_as<unsigned int>(id, TUINT, r); }, u32, 0},
        {5, TULONG, [&](int* r) { return read_as<unsigned long>(id, TULONG, r); }, u32, 0},
        {5, TLONGLONG, [&](int* r) { return read_as<long long>(id, TLONGLONG, r); }, u32, 0},
        {5, TULONGLONG, [&](int* r) { return read_as<unsigned long long>(id, TULONGLONG, r); }, u32, 0},
        {0, TINT, [&](int* r) { return read_as<int>(id, TINT, r); }, {1, 2, -3, 10, 20, 100}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("HDU " + std::to_string(c.hdu) + " as datatype " + std::to_string(c.datatype));
        ASSERT_EQ(FITS_open_old_img(id, c.hdu), 1);
        int result = 0;
        EXPECT_EQ(c.read(&result), c.expected);
        EXPECT_EQ(result, c.status == 0 ? 1 : -1);
        EXPECT_EQ(FITS_err(), c.status);
    }
    // astropy's integers are those of the cases above.
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\nh = fits.open(sys.argv[1])\n"
                                 "print(h[1].data.tolist(), h[3].data.tolist(), h[5].data.tolist())",
                                 {path("scaled.fits")}),
              "[0, 1, 32767, 32768, 65535] [-128, -1, 0, 127] [0, 2147483648, 4294967295]\n");
}

// After a write (scaling off) or the unsigned 16-bit read (its offset), the
// read still gives the header's physical values, and the scaling the
// library set stays in force for the other transfers.
TEST_F(PhysicalTest, TheHeaderScalingIsInForceForTheReadOnly) {
    raw_short_image("s.fits", {3}, {3, 5, 7}, {{"BZERO", 10}});
    {
        // BSCALE 0.5 besides: physical 11.5 12.5 13.5.
        fitsfile* f = nullptr;
        int status = 0;
        double half = 0.5;
        fits_open_file(&f, path("s.fits").c_str(), READWRITE, &status);
        fits_update_key(f, TDOUBLE, "BSCALE", &half, nullptr, &status);
        fits_close_file(f, &status);
        ASSERT_EQ(status, 0);
    }
    const std::vector<double> physical = {11.5, 12.5, 13.5};
    FITS_ID id = open("s.fits", 1);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    EXPECT_EQ(read_as<double>(id, TDOUBLE), physical);
    std::vector<short> stored = {3, 5, 7}, back(3);
    ASSERT_EQ(FITS_write_image(id, stored.data()), 1);
    EXPECT_EQ(read_as<double>(id, TDOUBLE), physical);
    ASSERT_EQ(FITS_read_image(id, back.data()), 1);
    EXPECT_EQ(back, stored);
    ASSERT_EQ(FITS_close_file(id), 1);

    raw_short_image("u.fits", {3, 1}, {-32768, -32000, -30000}, {{"BZERO", 5}});
    id = open("u.fits", 0);
    ASSERT_EQ(FITS_open_old_img(id, 0), 1);
    std::vector<unsigned short> shifted(3);
    ASSERT_EQ(FITS_read_USHORT_img_extension(id, shifted.data()), 1);
    EXPECT_EQ(shifted, (std::vector<unsigned short>{0, 768, 2768}));
    EXPECT_EQ(read_as<double>(id, TDOUBLE), (std::vector<double>{-32763, -31995, -29995}));
    ASSERT_EQ(FITS_read_image(id, back.data()), 1);  // TSHORT under the offset of 32768
    EXPECT_EQ(back, (std::vector<short>{0, 768, 2768}));
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "print(fits.getdata(sys.argv[1]).ravel().tolist())",
                                 {path("u.fits")}),
              "[-32763.0, -31995.0, -29995.0]\n");
}

// Datatypes pixels are not read in, a table made current, and handles of
// no open file are refused with nothing read; the read clears the register
// and reads an image of no axes as FITS_read_image does.
TEST_F(PhysicalTest, ReadAsRefusesWhatIsNoImageRead) {
    FITS_ID id = open_path(fits_test::data_file("o4sp040b0_raw.fits"));
    ASSERT_EQ(FITS_open_old_img(id, 1), 1);
    double pixels[4] = {-1, -1, -1, -1};
    for (int datatype : {TSTRING, TLOGICAL, TBIT, TCOMPLEX, TDBLCOMPLEX, 0, -1, 999}) {
        SCOPED_TRACE("datatype " + std::to_string(datatype));
        EXPECT_EQ(FITS_read_image_as(id, datatype, pixels), -1);
        EXPECT_EQ(FITS_err(), BAD_DATATYPE);
        EXPECT_EQ(pixels[0], -1);
    }
    for (FITS_ID bad : {-1, 100, 99}) {
        EXPECT_EQ(FITS_read_image_as(bad, TDOUBLE, pixels), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    }
    fits_test::leave_a_failure();
    std::vector<double> all(62 * 44);
    EXPECT_EQ(FITS_read_image_as(id, TDOUBLE, all.data()), 1);
    EXPECT_EQ(FITS_err(), 0);

    ASSERT_EQ(FITS_open_old_img(id, 2), 1);  // ERR: no axes
    EXPECT_EQ(FITS_read_image_as(id, TDOUBLE, pixels), -1);
    EXPECT_EQ(FITS_err(), BAD_COL_NUM);

    FITS_ID table = open_path(fits_test::data_file("tb.fits"));
    ASSERT_EQ(FITS_open_old_img(table, 0), 1);
    int rows = 0, cols = 0;
    ASSERT_EQ(FITS_open_old_table(table, 1, &rows, &cols), 1);
    EXPECT_EQ(FITS_read_image_as(table, TDOUBLE, pixels), -1);
    EXPECT_EQ(FITS_err(), NOT_IMAGE);
    EXPECT_EQ(pixels[0], -1);
}

}  // namespace

// ---- Image writes against CFITSIO's own ---------------------------------------

namespace {

// A BITPIX as a caller gives it (20 and 40 the unsigned ones), the type
// CFITSIO stores it as, and the datatype a handle of it transfers.
struct PixelType {
    int bitpix;  // as the library takes it
    int stored;  // as CFITSIO creates it (USHORT_IMG adds BZERO 32768)
    int datatype;
    size_t bytes;
};

const PixelType PIXEL_TYPES[] = {
    {8, BYTE_IMG, TBYTE, 1},           {16, SHORT_IMG, TSHORT, 2},    {32, LONG_IMG, TINT, 4},
    {64, LONGLONG_IMG, TLONGLONG, 8}, {-32, FLOAT_IMG, TFLOAT, 4},   {-64, DOUBLE_IMG, TDOUBLE, 8},
    {20, USHORT_IMG, TUSHORT, 2},      {40, ULONG_IMG, TUINT, 4},
};

// `count` pixels of `t` of every bit pattern (NaNs and infinities among the
// floating ones), from `seed`; unsigned pixels stay below their offset, so
// that CFITSIO stores them without overflow.
std::vector<unsigned char> pattern(const PixelType& t, size_t count, unsigned seed) {
    std::vector<unsigned char> out(count * t.bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    if (t.datatype == TUSHORT || t.datatype == TUINT)
        for (size_t i = 0; i < count; ++i) out[i * t.bytes + t.bytes - 1] &= 0x7f;
    return out;
}

// One write of a sequence: how the library makes it, and the pixels CFITSIO
// writes for it (first element from 1, count) on a handle of `dims`.
enum class Write { primary_array, whole_image, first_plane, rows };

struct WriteStep {
    Write what;
    int rows;  // for Write::rows
};

// Where two files' bytes first differ, or -1 when they are the same: files of
// megabytes are not printed whole when they differ.
long long first_difference(const std::string& a, const std::string& b) {
    auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at.first == a.end() && at.second == b.end() ? -1 : at.first - a.begin();
}

}  // namespace

class StoredWritesTest : public PixelsTest {
protected:
    // Compares the library's writes with raw CFITSIO's on copies of `base`:
    // each step's result and status, then (by the caller) the files byte for
    // byte.  The library's handle opens HDU `hdu` of its copy.
    void compare_writes(const std::string& base, int hdu, const PixelType& t, const std::vector<long>& dims,
                        const std::vector<WriteStep>& steps, const std::string& lib_file,
                        const std::string& raw_file) {
        std::filesystem::copy_file(path(base), lib_file, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(path(base), raw_file, std::filesystem::copy_options::overwrite_existing);
        FITS_ID id = -1;
        ASSERT_EQ(FITS_open_file(&id, lib_file.c_str(), 1), 1);
        track(id);
        ASSERT_EQ(FITS_open_old_img(id, hdu), 1);
        fitsfile* raw = nullptr;
        int status = 0;
        fits_open_file(&raw, raw_file.c_str(), READWRITE, &status);
        fits_movabs_hdu(raw, hdu + 1, nullptr, &status);
        ASSERT_EQ(status, 0);
        run_writes(id, raw, t, dims, steps);
    }

    // The same on new files, whose primary HDU the library's handle creates
    // with FITS_open_img_extension and `cards`, and CFITSIO with
    // fits_create_hdu and the same cards: the pixels then grow the file.
    void compare_new_writes(const PixelType& t, const std::vector<long>& dims, const std::vector<std::string>& cards,
                            const std::vector<WriteStep>& steps, const std::string& lib_file,
                            const std::string& raw_file) {
        FITS_ID id = -1;
        ASSERT_EQ(FITS_open_file(&id, lib_file.c_str(), 2), 1);
        track(id);
        int axes[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < dims.size(); ++i) axes[i] = static_cast<int>(dims[i]);
        ASSERT_EQ(FITS_open_img_extension(id, t.bitpix, static_cast<int>(dims.size()), axes), 1);
        fitsfile* raw = nullptr;
        int status = 0;
        fits_create_file(&raw, ("!" + raw_file).c_str(), &status);
        fits_create_hdu(raw, &status);
        for (const std::string& c : cards) {
            ASSERT_EQ(FITS_write_keyword(id, c.c_str()), 1) << c;
            fits_write_record(raw, c.c_str(), &status);
        }
        ASSERT_EQ(status, 0);
        run_writes(id, raw, t, dims, steps);
    }

    // Makes `steps` through handle `id` and the same writes through `raw`
    // with the scaling off, as the library's writes switch it off; expects
    // the same result and status of each, and closes both, CFITSIO's first.
    void run_writes(FITS_ID id, fitsfile* raw, const PixelType& t, const std::vector<long>& dims,
                    const std::vector<WriteStep>& steps) {
        int status = 0;
        bool failed = false;
        int axes[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < dims.size(); ++i) axes[i] = static_cast<int>(dims[i]);
        LONGLONG all = 1;
        for (long d : dims) all *= d;
        const LONGLONG plane = dims[0] * (dims.size() > 1 ? dims[1] : 1);
        int row = 0;
        unsigned seed = 1;
        for (const WriteStep& s : steps) {
            SCOPED_TRACE("step " + std::to_string(seed));
            const int rows = s.what == Write::rows ? s.rows : 1;
            for (int r = 0; r < rows; ++r) {
                // A row in the natural layout is the second axis long, at the
                // first pixel of image row `row`.
                const LONGLONG count = s.what == Write::first_plane ? plane
                                       : s.what == Write::rows      ? (dims.size() > 1 ? dims[1] : dims[0])
                                                                    : all;
                const LONGLONG first = s.what == Write::rows ? LONGLONG{row} * dims[0] + 1 : 1;
                std::vector<unsigned char> pixels = pattern(t, static_cast<size_t>(count), seed++);
                int result = -1;
                switch (s.what) {
                    case Write::primary_array:
                        result = FITS_write_primary_array(id, pixels.data(), t.datatype, t.bitpix,
                                                          static_cast<int>(dims.size()), axes);
                        row = 0;
                        break;
                    case Write::whole_image:
                        result = FITS_write_image(id, pixels.data());
                        break;
                    case Write::first_plane:
                        result = FITS_write_img_extension(id, pixels.data(), 0, 0, 2, nullptr);
                        break;
                    case Write::rows:
                        result = FITS_write_image_row(id, pixels.data());
                        ++row;
                        break;
                }
                if (s.what != Write::whole_image) status = 0;  // the whole-image write keeps a failure
                fits_set_bscale(raw, 1.0, 0.0, &status);
                fits_write_img(raw, t.datatype, first, count, pixels.data(), &status);
                EXPECT_EQ(result, status == 0 ? 1 : -1) << FITS_last_errdetail();
                EXPECT_EQ(FITS_err(), status);
                failed = failed || status != 0;
                fits_clear_errmsg();
            }
        }
        // The library's close also fails for a write that failed before it.
        int close_status = 0;
        fits_close_file(raw, &close_status);
        met_failure_ = failed || close_status != 0;
        EXPECT_EQ(FITS_close_file(id), met_failure_ ? -1 : 1);
    }

    bool met_failure_ = false;  // a write or CFITSIO's close failed in the last run_writes

    // A file of an image of `t` and `dims` in the primary HDU, with no pixel
    // written, and when `followed` an image extension of 16-bit pixels after
    // it: a write past the primary's data would land in the extension.
    void image_file(const std::string& name, const PixelType& t, std::vector<long> dims, bool followed) {
        RawFile f(path(name));
        fits_create_img(f.fptr(), t.stored, static_cast<int>(dims.size()), dims.data(), f.status());
        if (!followed) return;
        long ext[2] = {7, 5};
        fits_create_img(f.fptr(), SHORT_IMG, 2, ext, f.status());
        std::vector<short> v(35);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>(1000 + i);
        fits_write_img(f.fptr(), TSHORT, 1, 35, v.data(), f.status());
    }
};

// Every BITPIX, written whole, as a primary array, by first planes and by
// rows, in an HDU followed by another and in the last one: the library's file
// is byte for byte what CFITSIO's fits_write_img makes, with the same result
// and status for every call.  The 64-bit images span several buffers.
TEST_F(StoredWritesTest, EveryBitpixWritesTheBytesOfCfitsiosOwnWrite) {
    const std::vector<long> dims = {400, 300, 3};
    const std::vector<WriteStep> steps = {{Write::primary_array, 0},
                                          {Write::whole_image, 0},
                                          {Write::first_plane, 0},
                                          {Write::rows, 5}};
    for (const PixelType& t : PIXEL_TYPES) {
        for (bool followed : {true, false}) {
            SCOPED_TRACE("BITPIX " + std::to_string(t.bitpix) + (followed ? ", another HDU after it" : ", last HDU"));
            image_file("base.fits", t, dims, followed);
            compare_writes("base.fits", 0, t, dims, steps, path("lib.fits"), path("raw.fits"));
            EXPECT_EQ(first_difference(bytes("lib.fits"), bytes("raw.fits")), -1);
            EXPECT_EQ(fits_test::fitsverify_errors(path("lib.fits")), "");
        }
    }
}

// Rows of an image in the row layout of FITS_open_old_image, and a whole
// image in an extension after a table, against CFITSIO's own writes.
TEST_F(StoredWritesTest, ExtensionImagesWriteTheBytesOfCfitsiosOwnWrite) {
    const PixelType& t = PIXEL_TYPES[4];  // 32-bit floats
    {
        RawFile f(path("base.fits"));
        long dims[2] = {500, 700};
        fits_create_img(f.fptr(), BYTE_IMG, 0, nullptr, f.status());
        char name[] = "N", form[] = "1J";
        char* ttype[] = {name};
        char* tform[] = {form};
        fits_create_tbl(f.fptr(), BINARY_TBL, 3, 1, ttype, tform, nullptr, nullptr, f.status());
        fits_create_img(f.fptr(), FLOAT_IMG, 2, dims, f.status());
        fits_create_img(f.fptr(), SHORT_IMG, 2, dims, f.status());
    }
    compare_writes("base.fits", 2, t, {500, 700}, {{Write::whole_image, 0}, {Write::rows, 3}}, path("lib.fits"),
                   path("raw.fits"));
    EXPECT_EQ(first_difference(bytes("lib.fits"), bytes("raw.fits")), -1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("lib.fits")), "");
}

// A tile-compressed image takes CFITSIO's pixel call: its pixels are
// compressed into a table, and the file is CFITSIO's own.
TEST_F(StoredWritesTest, CompressedImageTakesCfitsiosPixelCall) {
    const PixelType& t = PIXEL_TYPES[1];  // 16-bit integers
    {
        RawFile f(path("base.fits"));
        long dims[2] = {200, 150};
        fits_set_compression_type(f.fptr(), RICE_1, f.status());
        fits_create_img(f.fptr(), SHORT_IMG, 2, dims, f.status());
    }
    compare_writes("base.fits", 1, t, {200, 150}, {{Write::whole_image, 0}}, path("lib.fits"), path("raw.fits"));
    EXPECT_EQ(first_difference(bytes("lib.fits"), bytes("raw.fits")), -1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("lib.fits")), "");
}

// Images the library's handle creates, in the last HDU: the pixels grow the
// file as CFITSIO's writes grow it, and the close pads it alike.
TEST_F(StoredWritesTest, NewImagesGrowTheFileAsCfitsiosOwnWrite) {
    for (const PixelType& t : PIXEL_TYPES) {
        SCOPED_TRACE("BITPIX " + std::to_string(t.bitpix));
        const int bitpix = t.stored == USHORT_IMG ? SHORT_IMG : t.stored == ULONG_IMG ? LONG_IMG : t.stored;
        std::vector<std::string> cards = {value_card("SIMPLE", "T"), value_card("BITPIX", bitpix),
                                          value_card("NAXIS", 2), value_card("NAXIS1", 333),
                                          value_card("NAXIS2", 222)};
        if (t.stored == USHORT_IMG) cards.push_back(value_card("BZERO", 32768));
        if (t.stored == ULONG_IMG) cards.push_back(value_card("BZERO", 2147483648));
        compare_new_writes(t, {333, 222}, cards, {{Write::rows, 4}, {Write::whole_image, 0}}, path("lib.fits"),
                           path("raw.fits"));
        EXPECT_EQ(first_difference(bytes("lib.fits"), bytes("raw.fits")), -1);
        EXPECT_EQ(fits_test::fitsverify_errors(path("lib.fits")), "");
    }
}

// ---- A full disk ----------------------------------------------------------------

// Two file systems of 64 KiB, mounted over directories "lib" and "raw" of the
// test: one for the library's file, one for CFITSIO's.
class FullDiskWritesTest : public StoredWritesTest {
protected:
    void SetUp() override {
        StoredWritesTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a 64 KiB file system needs root; the disk-full tests are skipped";
        for (const char* disk : {"lib", "raw"}) {
            std::filesystem::create_directory(path(disk));
            if (mount("tmpfs", path(disk).c_str(), "tmpfs", 0, "size=64k") != 0)
                GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                             << "); the disk-full tests are skipped";
            mounted_.push_back(path(disk));
        }
    }
    void TearDown() override {
        for (const std::string& disk : mounted_) umount(disk.c_str());
        StoredWritesTest::TearDown();
    }

    std::vector<std::string> mounted_;
};

// Images larger than the disk, written whole and by rows: the writes that
// meet the full disk fail as CFITSIO's own do, with the same statuses, and
// the files hold the same bytes.
TEST_F(FullDiskWritesTest, WritesMeetTheFullDiskAsCfitsiosOwnWrite) {
    const struct { const char* what; std::vector<WriteStep> steps; } sequences[] = {
        {"whole", {{Write::whole_image, 0}}},
        {"rows", {{Write::rows, 200}}},
    };
    for (const auto& q : sequences) {
        for (const PixelType& t : {PIXEL_TYPES[2], PIXEL_TYPES[5]}) {
            SCOPED_TRACE(std::string(q.what) + ", BITPIX " + std::to_string(t.bitpix));
            const std::vector<std::string> cards = {value_card("SIMPLE", "T"), value_card("BITPIX", t.stored),
                                                    value_card("NAXIS", 2), value_card("NAXIS1", 200),
                                                    value_card("NAXIS2", 200)};
            compare_new_writes(t, {200, 200}, cards, q.steps, path("lib/image.fits"), path("raw/image.fits"));
            EXPECT_TRUE(met_failure_) << "nothing met the full disk";
            EXPECT_EQ(first_difference(bytes("lib/image.fits"), bytes("raw/image.fits")), -1);
            std::filesystem::remove(path("lib/image.fits"));
            std::filesystem::remove(path("raw/image.fits"));
        }
    }
}

// Two handles on one file share CFITSIO's file object; rows written through
// each in turn, into two HDUs, land where CFITSIO's own writes through two
// handles put them.
TEST_F(StoredWritesTest, TwoHandlesOnOneFileWriteAsCfitsiosOwnWrite) {
    const PixelType& t = PIXEL_TYPES[4];  // 32-bit floats in the primary, 16-bit pixels in the extension
    image_file("base.fits", t, {400, 300}, true);
    std::filesystem::copy_file(path("base.fits"), path("lib.fits"));
    std::filesystem::copy_file(path("base.fits"), path("raw.fits"));
    FITS_ID first = open("lib.fits", 1), second = open("lib.fits", 1);
    ASSERT_EQ(FITS_open_old_img(first, 0), 1);
    ASSERT_EQ(FITS_open_old_img(second, 1), 1);
    fitsfile *raw_first = nullptr, *raw_second = nullptr;
    int status = 0;
    fits_open_file(&raw_first, path("raw.fits").c_str(), READWRITE, &status);
    fits_open_file(&raw_second, path("raw.fits").c_str(), READWRITE, &status);
    fits_movabs_hdu(raw_second, 2, nullptr, &status);
    ASSERT_EQ(status, 0);
    for (int r = 1; r <= 5; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        std::vector<unsigned char> floats = pattern(t, 300, static_cast<unsigned>(r));
        std::vector<unsigned char> shorts = pattern(PIXEL_TYPES[1], 5, static_cast<unsigned>(r + 10));
        EXPECT_EQ(FITS_write_image_row(first, floats.data()), 1) << FITS_last_errdetail();
        EXPECT_EQ(FITS_write_image_row(second, shorts.data()), 1) << FITS_last_errdetail();
        fits_set_bscale(raw_first, 1.0, 0.0, &status);
        fits_write_img(raw_first, TFLOAT, LONGLONG{r - 1} * 400 + 1, 300, floats.data(), &status);
        fits_set_bscale(raw_second, 1.0, 0.0, &status);
        fits_write_img(raw_second, TSHORT, LONGLONG{r - 1} * 7 + 1, 5, shorts.data(), &status);
        ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(FITS_close_file(first), 1);
    EXPECT_EQ(FITS_close_file(second), 1);
    fits_close_file(raw_first, &status);
    fits_close_file(raw_second, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(first_difference(bytes("lib.fits"), bytes("raw.fits")), -1);
}

// On a new HDU whose header is not written yet, every transfer fails with
// CFITSIO's status for the header, each time, and moves nothing; the HDUs
// before it are not visited; once its header is written, the HDU is the
// image its header makes it, also after a table HDU.  CFITSIO keeps the
// description of the HDU current before after the failed read, which a
// second transfer took for this one's.
TEST_F(PixelsTest, TransfersOnAnUnwrittenHeaderFailUntilItIsWritten) {
    std::vector<short> buf(12, -7);
    const std::vector<short> untouched = buf;
    int dims[] = {4, 3};
    const struct { const char* op; std::function<int(FITS_ID)> call; } ops[] = {
        {"FITS_write_image_row", [&](FITS_ID id) { return FITS_write_image_row(id, buf.data()); }},
        {"FITS_read_image_row", [&](FITS_ID id) { return FITS_read_image_row(id, buf.data()); }},
        {"FITS_read_image", [&](FITS_ID id) { return FITS_read_image(id, buf.data()); }},
        {"FITS_write_image", [&](FITS_ID id) { return FITS_write_image(id, buf.data()); }},
        {"FITS_read_img_extension", [&](FITS_ID id) { return FITS_read_img_extension(id, buf.data()); }},
        {"FITS_read_USHORT_img_extension",
         [&](FITS_ID id) { return FITS_read_USHORT_img_extension(id, buf.data()); }},
        {"FITS_write_img_extension",
         [&](FITS_ID id) { return FITS_write_img_extension(id, buf.data(), TSHORT, 16, 2, dims); }},
        {"FITS_read_image_as", [&](FITS_ID id) { return FITS_read_image_as(id, TSHORT, buf.data()); }},
    };
    for (bool table_before : {false, true}) {
        for (const auto& o : ops) {
            SCOPED_TRACE(std::string(o.op) + (table_before ? " after a table" : " after the primary"));
            const std::string name = path("unwritten.fits");
            const int verdict = in_limited_child(1 << 20, [&] {
                FITS_ID id = -1;
                if (FITS_open_file(&id, name.c_str(), 2) != 1) return 1;
                write_header(id, 16, {});
                if (table_before) {
                    char tform[1][25] = {"1J"};
                    if (FITS_open_new_table(id, 1, 1, tform) != 1) return 2;
                    fits_test::write_cards(id, fits_test::binary_table_cards({"1J"}, 4, 1));
                    int cell = 5;
                    if (FITS_write_table(id, &cell) != 1) return 3;
                }
                if (FITS_open_img_extension(id, 16, 2, dims) != 1) return 4;
                int length = 0;
                for (int i = 0; i < 2; ++i) {
                    FITS_get_img_naxisn(id, 1, &length);  // clears the register before each call
                    if (o.call(id) != -1 || FITS_err() != UNKNOWN_REC || buf != untouched) return 10 + i;
                }
                int type = -1;
                if (FITS_get_hdu_type(id, table_before ? 1 : 0, &type) != -1 || FITS_err() != NO_END) return 20;
                fits_test::write_cards(id, fits_test::image_cards(16, {4, 3}, false));
                if (FITS_get_hdu_type(id, table_before ? 2 : 1, &type) != 1 || type != IMAGE_HDU) return 21;
                std::vector<short> pixels(12, 3);
                if (FITS_write_image(id, pixels.data()) != 1) return 30;
                if (o.call(id) != 1) return 31;
                return FITS_close_file(id) == 1 ? 0 : 40;
            });
            EXPECT_EQ(verdict, 0);
        }
    }
}
