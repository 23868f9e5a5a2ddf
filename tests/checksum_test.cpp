// Writing and verifying DATASUM and CHECKSUM, and keeping a checksum the
// library wrote true until the close.

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

using fits_test::fitsverify_warnings;
using fits_test::raised;
using fits_test::string_card;
using fits_test::value_card;

namespace {

// Reads the file of argv[1] with astropy's checksum verification on, failing
// on any warning (astropy warns about a wrong checksum), and prints for each
// HDU whether it has CHECKSUM and DATASUM and its NAXIS2.
const char* const ASTROPY_VERIFY = R"(
import sys, warnings
warnings.simplefilter('error')
from astropy.io import fits
with fits.open(sys.argv[1], checksum=True) as hdus:
    for hdu in hdus:
        hdu.data
        print('CHECKSUM' in hdu.header, 'DATASUM' in hdu.header, hdu.header.get('NAXIS2'))
)";

const char* const LONG_TEXT =
    "a string value of more than one card's worth of characters, which the long-string convention continues";

class ChecksumTest : public fits_test::FitsTest {
protected:
    // A new file whose primary HDU is a 4 x 3 image of 16-bit pixels, written
    // and current.
    FITS_ID new_image_file(const std::string& name) {
        FITS_ID id = open(name, 2);
        int axes[2] = {4, 3};
        EXPECT_EQ(FITS_open_img_extension(id, 16, 2, axes), 1);
        for (const std::string& card : {value_card("SIMPLE", "T"), value_card("BITPIX", "16"),
                                        value_card("NAXIS", "2"), value_card("NAXIS1", "4"),
                                        value_card("NAXIS2", "3"), value_card("EXTEND", "T")})
            EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
        write_pixels(id, 0);
        return id;
    }

    // Writes the 12 pixels base, base + 1, ... into the handle's image.
    static void write_pixels(FITS_ID id, short base) {
        short pixels[12];
        for (short i = 0; i < 12; ++i) pixels[i] = static_cast<short>(base + i);
        EXPECT_EQ(FITS_write_image(id, pixels), 1) << FITS_last_errdetail();
    }

    // Appends a binary table of an ID (1J) and a NAME (8A) column whose
    // header declares `declared` rows, and makes it the handle's table.
    static void append_table(FITS_ID id, int declared) {
        char tform[2][25] = {"1J", "8A"};
        EXPECT_EQ(FITS_open_new_table(id, declared, 2, tform), 1);
        for (const std::string& card :
             {string_card("XTENSION", "BINTABLE"), value_card("BITPIX", "8"), value_card("NAXIS", "2"),
              value_card("NAXIS1", "12"), value_card("NAXIS2", std::to_string(declared)),
              value_card("PCOUNT", "0"), value_card("GCOUNT", "1"), value_card("TFIELDS", "2"),
              string_card("TTYPE1", "ID"), string_card("TFORM1", "1J"), string_card("TTYPE2", "NAME"),
              string_card("TFORM2", "8A")})
            EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
    }

    // Writes rows `first` to `last` of the handle's table, at the cursor.
    static void write_rows(FITS_ID id, int first, int last) {
        for (int r = first; r <= last; ++r) {
            int n = r;
            char name[9];
            std::snprintf(name, sizeof name, "row%d", r);
            EXPECT_EQ(FITS_write_table(id, &n, name), 1) << "row " << r << ": " << FITS_last_errdetail();
        }
    }

    static void write_checksum(FITS_ID id) {
        EXPECT_EQ(FITS_write_checksum(id), 1) << FITS_last_errmsg() << " " << FITS_last_errdetail();
    }

    // Makes HDU `number` of `id` current, an image or a table: the image open
    // refuses a table with NOT_IMAGE, and the HDU stays current.
    static void move_to(FITS_ID id, int number) {
        if (FITS_open_old_img(id, number) != 1) {
            EXPECT_EQ(FITS_err(), NOT_IMAGE) << "HDU " << number;
        }
    }

    // The verification of HDU `number` of the file `file` (a path), read-only.
    std::pair<int, int> verdict_of(const std::string& file, int number) {
        FITS_ID id = open_path(file);
        move_to(id, number);
        std::pair<int, int> v = {99, 99};
        EXPECT_EQ(FITS_verify_checksum(id, &v.first, &v.second), 1) << FITS_last_errdetail();
        EXPECT_EQ(FITS_close_file(id), 1);
        return v;
    }

    // Both HDUs of the file of the image and table fixture verify through the
    // library, astropy and fitsverify, and astropy sees both checksums and
    // `rows` rows.
    void expect_verifies(const std::string& name, int rows) {
        for (int hdu : {0, 1}) {
            SCOPED_TRACE("HDU " + std::to_string(hdu));
            EXPECT_EQ(verdict_of(path(name), hdu), std::make_pair(1, 1));
        }
        EXPECT_EQ(fits_test::astropy(ASTROPY_VERIFY, {path(name)}),
                  "True True 3\nTrue True " + std::to_string(rows) + "\n");
        EXPECT_EQ(fitsverify_warnings(path(name)), "");
    }
};

// Every operation of the family refuses a handle of no open file, the write a
// read-only handle, and the verification null result pointers.
TEST_F(ChecksumTest, RefusesBadHandlesReadOnlyWritesAndNullResults) {
    close(new_image_file("a.fits"));
    FITS_ID ro = open("a.fits", 0);
    int d = 7, h = 7;
    const struct {
        const char* what;
        std::function<int()> call;
        int status;
    } cases[] = {
        {"write, handle -1", [] { return FITS_write_checksum(-1); }, BAD_FILEPTR},
        {"write, handle 100", [] { return FITS_write_checksum(100); }, BAD_FILEPTR},
        {"verify, handle -1", [&] { return FITS_verify_checksum(-1, &d, &h); }, BAD_FILEPTR},
        {"verify, handle 99", [&] { return FITS_verify_checksum(99, &d, &h); }, BAD_FILEPTR},
        {"write, read-only handle", [&] { return FITS_write_checksum(ro); }, READONLY_FILE},
        {"verify, null data_ok", [&] { return FITS_verify_checksum(ro, nullptr, &h); }, NULL_INPUT_PTR},
        {"verify, null hdu_ok", [&] { return FITS_verify_checksum(ro, &d, nullptr); }, NULL_INPUT_PTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_STRNE(FITS_last_errdetail(), "");
    }
    EXPECT_EQ(d, 7);
    EXPECT_EQ(h, 7);
    // The refused write left the file as it was.
    EXPECT_EQ(FITS_verify_checksum(ro, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(0, 0));
}

// A file checksummed by the library verifies in the library, astropy and
// fitsverify; verified on the writing handle right away, both sums hold.
TEST_F(ChecksumTest, LibraryFileVerifiesEverywhere) {
    FITS_ID id = new_image_file("a.fits");
    write_checksum(id);
    int d = 0, h = 0;
    EXPECT_EQ(FITS_verify_checksum(id, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(1, 1));
    append_table(id, 3);
    write_rows(id, 1, 3);
    write_checksum(id);
    EXPECT_EQ(FITS_verify_checksum(id, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(1, 1));
    close(id);
    expect_verifies("a.fits", 3);
}

// CFITSIO leaves a checksum as it was when the HDU changes; a change the
// library makes through the handle after the checksum is covered at the
// close, in the HDU changed and with the other HDU's checksum still true.
TEST_F(ChecksumTest, ChangesAfterTheChecksumAreCoveredAtTheClose) {
    const struct {
        const char* what;
        std::function<void(FITS_ID)> change;  // with the table current
        int rows;                             // the table's rows at the end
    } cases[] = {
        {"nothing", [](FITS_ID) {}, 3},
        {"a card appended to the table's header",
         [](FITS_ID id) { EXPECT_EQ(FITS_write_keyword(id, value_card("LATER", "1").c_str()), 1); }, 3},
        {"a long string value, which brings the LONGSTRN card of its convention",
         [](FITS_ID id) { EXPECT_EQ(FITS_update_string_keyword(id, "LONGTEXT", LONG_TEXT), 1); }, 3},
        {"rows written, and NAXIS2 at the release", [](FITS_ID id) { write_rows(id, 4, 5); }, 5},
        {"a card of the primary header",
         [](FITS_ID id) {
             move_to(id, 0);
             EXPECT_EQ(FITS_update_int_keyword(id, "LATER", 5), 1);
         },
         3},
        {"the primary image's pixels",
         [](FITS_ID id) {
             move_to(id, 0);
             write_pixels(id, 100);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FITS_ID id = new_image_file("a.fits");
        write_checksum(id);
        append_table(id, 3);
        write_rows(id, 1, 3);
        write_checksum(id);
        c.change(id);
        close(id);
        expect_verifies("a.fits", c.rows);
    }
}

// The rows written to the handle's table are recorded in its NAXIS2 before
// the checksum and before the verification, and the table stays open for
// more rows.
TEST_F(ChecksumTest, PendingRowsAreRecordedFirstAndTheTableStaysOpen) {
    FITS_ID id = new_image_file("a.fits");
    write_checksum(id);
    append_table(id, 10);  // declares more rows than are written
    write_rows(id, 1, 3);
    write_checksum(id);
    int naxis2 = 0, d = 0, h = 0;
    EXPECT_EQ(FITS_read_int_keyword(id, "NAXIS2", &naxis2), 1);
    EXPECT_EQ(naxis2, 3);
    EXPECT_EQ(FITS_verify_checksum(id, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(1, 1));
    write_rows(id, 4, 4);
    // The verification records row 4 and finds both sums out of date.
    EXPECT_EQ(FITS_verify_checksum(id, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(-1, -1));
    EXPECT_EQ(FITS_read_int_keyword(id, "NAXIS2", &naxis2), 1);
    EXPECT_EQ(naxis2, 4);
    write_rows(id, 5, 6);
    close(id);
    expect_verifies("a.fits", 6);
}

// A checksum asked for before the header's mandatory cards are all written
// is refused with the header left as it was, so that the header can still be
// finished and checksummed.
TEST_F(ChecksumTest, UnfinishedHeaderIsRefusedAndLeftAsItWas) {
    const std::vector<std::string> primary = {value_card("SIMPLE", "T"), value_card("BITPIX", "16"),
                                              value_card("NAXIS", "1"), value_card("NAXIS1", "3")};
    const std::vector<std::string> table = {string_card("XTENSION", "BINTABLE"), value_card("BITPIX", "8"),
                                            value_card("NAXIS", "2"),           value_card("NAXIS1", "4"),
                                            value_card("NAXIS2", "0"),          value_card("PCOUNT", "0"),
                                            value_card("GCOUNT", "1"),          value_card("TFIELDS", "1"),
                                            string_card("TTYPE1", "N"),         string_card("TFORM1", "1J")};
    const struct {
        const char* what;
        bool in_table;     // the unfinished header is a table's, after a finished primary
        size_t written;    // its cards written before the checksum
        int status;
    } cases[] = {
        {"an empty primary header", false, 0, NO_SIMPLE},
        {"a primary header without NAXIS", false, 2, NO_NAXIS},
        {"a table header without PCOUNT", true, 5, NO_PCOUNT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FITS_ID id = open("a.fits", 2);
        int axes[1] = {3};
        EXPECT_EQ(FITS_open_img_extension(id, 16, 1, axes), 1);
        const std::vector<std::string>& cards = c.in_table ? table : primary;
        if (c.in_table) {
            for (const std::string& card : primary) EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1);
            char tform[1][25] = {"1J"};
            EXPECT_EQ(FITS_open_new_table(id, 0, 1, tform), 1);
        }
        for (size_t i = 0; i < c.written; ++i) EXPECT_EQ(FITS_write_keyword(id, cards[i].c_str()), 1);
        EXPECT_EQ(FITS_write_checksum(id), -1);
        EXPECT_EQ(FITS_err(), c.status) << FITS_last_errdetail();
        for (size_t i = c.written; i < cards.size(); ++i) EXPECT_EQ(FITS_write_keyword(id, cards[i].c_str()), 1);
        write_checksum(id);
        close(id);
        EXPECT_EQ(verdict_of(path("a.fits"), c.in_table ? 1 : 0), std::make_pair(1, 1));
        EXPECT_EQ(fitsverify_warnings(path("a.fits")), "");
    }
}

// The verification tells missing sums from wrong ones: a file with none, and
// checksummed files with one byte of the data or of the header changed.
TEST_F(ChecksumTest, VerificationReportsMissingAndWrongSums) {
    close(new_image_file("none.fits"));
    EXPECT_EQ(verdict_of(path("none.fits"), 0), std::make_pair(0, 0));

    FITS_ID id = new_image_file("good.fits");
    write_checksum(id);
    close(id);
    const std::string good = bytes("good.fits");
    ASSERT_EQ(good.size(), 2u * 2880);
    const size_t naxis1_value = good.find("NAXIS1  =") + 29;  // the last digit of NAXIS1 = 4
    ASSERT_EQ(good[naxis1_value], '4');
    const struct {
        const char* what;
        size_t offset;
        char byte;
        std::pair<int, int> verdict;  // data, whole HDU
    } cases[] = {
        {"a pixel's byte", 2880 + 5, '\x55', {-1, -1}},
        {"a header byte (NAXIS1 made 5)", naxis1_value, '5', {1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string altered = good;
        altered[c.offset] = c.byte;
        write_bytes("altered.fits", altered);
        EXPECT_EQ(verdict_of(path("altered.fits"), 0), c.verdict);
    }
}

// astropy's own checksummed files verify through the library as astropy
// verifies them: every sum correct in one, every sum wrong in the other.
TEST_F(ChecksumTest, AstropyFilesVerifyAsAstropyReports) {
    for (const auto& [file, verdict] : {std::make_pair("checksum.fits", std::make_pair(1, 1)),
                                        std::make_pair("checksum_false.fits", std::make_pair(-1, -1))}) {
        for (int hdu : {0, 1}) {
            SCOPED_TRACE(std::string(file) + " HDU " + std::to_string(hdu));
            EXPECT_EQ(verdict_of(fits_test::data_file(file), hdu), verdict);
        }
    }
}

// The close rewrites nothing in an HDU unchanged since its checksum, and
// gives no checksum to an HDU whose CHECKSUM card is gone.
TEST_F(ChecksumTest, TheCloseLeavesUnchangedAndUncheckedHdusAlone) {
    FITS_ID id = new_image_file("a.fits");
    write_checksum(id);
    close(id);
    const std::string before = bytes("a.fits");
    id = open("a.fits", 1);
    move_to(id, 0);
    write_checksum(id);
    close(id);
    EXPECT_EQ(bytes("a.fits"), before);

    id = open("a.fits", 1);
    move_to(id, 0);
    write_checksum(id);
    int deleted = 0;
    EXPECT_EQ(FITS_delete_keywords(id, &deleted), 1);
    for (const std::string& card : {value_card("SIMPLE", "T"), value_card("BITPIX", "16"),
                                    value_card("NAXIS", "2"), value_card("NAXIS1", "4"),
                                    value_card("NAXIS2", "3")})
        EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
    close(id);
    EXPECT_EQ(verdict_of(path("a.fits"), 0), std::make_pair(0, 0));
    EXPECT_EQ(fitsverify_warnings(path("a.fits")), "");
}

// Checksums of HDUs far down a file, past those the handle marks one by one,
// are kept true as well.
TEST_F(ChecksumTest, HdusFarDownTheFileAreCoveredToo) {
    FITS_ID id = new_image_file("many.fits");
    const int last = 40;
    const std::vector<int> checked = {2, 30, 31, 32, 33, last};  // around the bound of the marks
    for (int n = 1; n <= last; ++n) {
        int axes[1] = {2};
        EXPECT_EQ(FITS_open_img_extension(id, 16, 1, axes), 1);
        for (const std::string& card : {string_card("XTENSION", "IMAGE"), value_card("BITPIX", "16"),
                                        value_card("NAXIS", "1"), value_card("NAXIS1", "2"),
                                        value_card("PCOUNT", "0"), value_card("GCOUNT", "1")})
            EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
        short pixels[2] = {static_cast<short>(n), 0};
        EXPECT_EQ(FITS_write_image(id, pixels), 1);
        if (std::find(checked.begin(), checked.end(), n) != checked.end()) write_checksum(id);
    }
    for (int n : checked) {
        move_to(id, n);
        EXPECT_EQ(FITS_write_keyword(id, value_card("LATER", "1").c_str()), 1);
    }
    close(id);
    for (int n : checked) {
        SCOPED_TRACE("HDU " + std::to_string(n));
        EXPECT_EQ(verdict_of(path("many.fits"), n), std::make_pair(1, 1));
    }
    EXPECT_EQ(verdict_of(path("many.fits"), 1), std::make_pair(0, 0));
    EXPECT_EQ(fitsverify_warnings(path("many.fits")), "");
}

// The close refreshes the checksums of the HDUs whose checksum the handle
// wrote, and of no other HDU, however far down the file: a wrong checksum
// another writer left stays wrong, also past the first 31 HDUs.
TEST_F(ChecksumTest, TheCloseRefreshesOnlyTheHdusTheHandleChecksummed) {
    FITS_ID id = new_image_file("many.fits");
    write_checksum(id);
    const int last = 40;
    for (int n = 1; n <= last; ++n) {
        int axes[1] = {2};
        EXPECT_EQ(FITS_open_img_extension(id, 16, 1, axes), 1);
        for (const std::string& card : {string_card("XTENSION", "IMAGE"), value_card("BITPIX", "16"),
                                        value_card("NAXIS", "1"), value_card("NAXIS1", "2"),
                                        value_card("PCOUNT", "0"), value_card("GCOUNT", "1")})
            EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
        short pixels[2] = {static_cast<short>(n), 0};
        EXPECT_EQ(FITS_write_image(id, pixels), 1);
        write_checksum(id);
    }
    close(id);
    // Each HDU after the primary is a block of header and a block of data,
    // whose second pixel is 0; that pixel is spoilt in the HDUs below.
    const std::vector<int> spoilt = {2, 31, 32, 34, last};
    std::string file = bytes("many.fits");
    ASSERT_EQ(file.size(), static_cast<size_t>(2 * (last + 1) * 2880));
    for (int n : spoilt) {
        const size_t pixels = static_cast<size_t>(2 * n + 1) * 2880;
        ASSERT_EQ(file[pixels + 1], static_cast<char>(n));
        file[pixels + 3] = '\x55';
    }
    write_bytes("many.fits", file);

    id = open("many.fits", 1);
    for (int n : {33, 1}) {
        move_to(id, n);
        EXPECT_EQ(FITS_write_keyword(id, value_card("LATER", "1").c_str()), 1);
        write_checksum(id);
    }
    close(id);
    for (int n = 0; n <= last; ++n) {
        SCOPED_TRACE("HDU " + std::to_string(n));
        const bool wrong = std::find(spoilt.begin(), spoilt.end(), n) != spoilt.end();
        EXPECT_EQ(verdict_of(path("many.fits"), n), wrong ? std::make_pair(-1, -1) : std::make_pair(1, 1));
    }
}

// A copy of an HDU whose checksum the library wrote carries a true checksum
// into the destination when the HDU changed since (rows written after the
// checksum), also when it is made through another handle of the file; the
// table stays open for more rows, which the close covers in the source.
TEST_F(ChecksumTest, CopiesOfAChecksummedHduCarryATrueChecksum) {
    for (bool through_other : {false, true}) {
        SCOPED_TRACE(through_other ? "copied through another handle of the file" : "copied through the writer");
        FITS_ID id = new_image_file("a.fits");
        write_checksum(id);
        append_table(id, 0);
        write_rows(id, 1, 2);
        write_checksum(id);
        write_rows(id, 3, 5);
        const FITS_ID reader = through_other ? open("a.fits", 1) : id;
        const FITS_ID dst = open("copy.fits", 2);
        for (int n : {0, 1}) EXPECT_EQ(FITS_copy_hduno(reader, n, dst), 1) << FITS_last_errdetail();
        close(dst);
        write_rows(id, 6, 6);
        if (reader != id) close(reader);
        close(id);
        expect_verifies("copy.fits", 5);
        expect_verifies("a.fits", 6);
    }
}

// The throwing forms return 1, or raise the operation's name, the status
// text and the detail, and leave the file open.
TEST_F(ChecksumTest, ThrowingFormsRaiseTheStatusAndDetailAndLeaveTheFileOpen) {
    close(new_image_file("a.fits"));
    FITS_ID ro = open("a.fits", 0);
    EXPECT_EQ(raised([&] { FITS_write_checksum_ex(ro); }),
              std::string("FITS_write_checksum error: ") + FITS_errmsg(READONLY_FILE) + ": handle " +
                  std::to_string(ro) + " was opened read-only");
    EXPECT_EQ(FITS_err(), READONLY_FILE);
    int d = 7, h = 7;
    EXPECT_EQ(raised([&] { FITS_verify_checksum_ex(ro, nullptr, &h); }),
              std::string("FITS_verify_checksum error: ") + FITS_errmsg(NULL_INPUT_PTR) +
                  ": FITS_verify_checksum needs two result pointers");
    EXPECT_EQ(FITS_verify_checksum_ex(ro, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(0, 0));
    close(ro);

    FITS_ID rw = open("a.fits", 1);
    EXPECT_EQ(FITS_write_checksum_ex(rw), 1);
    EXPECT_EQ(FITS_verify_checksum_ex(rw, &d, &h), 1);
    EXPECT_EQ(std::make_pair(d, h), std::make_pair(1, 1));
}

}  // namespace

// A checksum write has CFITSIO read the header again, which would put the
// header's scaling back in force: the scaling the library set stays, that
// of the columns FITS_clear_tscale switched off and the writes' scaling off,
// and so does it after a verification.
TEST_F(ChecksumTest, ScalingTheLibrarySetOutlivesTheChecksum) {
    std::filesystem::copy_file(fits_test::data_file("tb.fits"), path("tb.fits"));
    FITS_ID table = open("tb.fits", 1);
    int rows = 0, cols = 0, dk = 0, hk = 0;
    ASSERT_EQ(FITS_open_old_table(table, 1, &rows, &cols), 1);
    ASSERT_EQ(FITS_clear_tscale(table, 3), 1);
    int i = 0;
    char s[8] = "", l[2] = "";
    double raw = 0, d = 0;
    ASSERT_EQ(FITS_read_table(table, &i, s, &raw, l), 1);
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "table, verified" : "table, checksum written");
        ASSERT_EQ(FITS_table_move_to_row(table, 0), 1);
        if (verify)
            ASSERT_EQ(FITS_verify_checksum(table, &dk, &hk), 1);
        else
            write_checksum(table);
        ASSERT_EQ(FITS_read_table(table, &i, s, &d, l), 1);
        EXPECT_EQ(d, raw);
    }

    std::filesystem::copy_file(fits_test::data_file("scale.fits"), path("scale.fits"));
    FITS_ID image = open("scale.fits", 1);
    ASSERT_EQ(FITS_open_old_img(image, 0), 1);
    int n1 = 0, n2 = 0;
    ASSERT_EQ(FITS_get_img_naxisn(image, 1, &n1), 1);
    ASSERT_EQ(FITS_get_img_naxisn(image, 2, &n2), 1);
    std::vector<short> stored(static_cast<size_t>(n1) * static_cast<size_t>(n2), 7), back(stored.size(), 0);
    ASSERT_EQ(FITS_write_image(image, stored.data()), 1);
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "image, verified" : "image, checksum written");
        if (verify)
            ASSERT_EQ(FITS_verify_checksum(image, &dk, &hk), 1);
        else
            write_checksum(image);
        ASSERT_EQ(FITS_read_image(image, back.data()), 1) << FITS_last_errdetail();
        EXPECT_EQ(back, stored);
    }
    // A copy brings that checksum up to date first, after a change.
    stored[0] = 9;
    ASSERT_EQ(FITS_write_image(image, stored.data()), 1);
    FITS_ID copy = open("copy.fits", 2);
    ASSERT_EQ(FITS_copy_hduno(image, 0, copy), 1) << FITS_last_errdetail();
    ASSERT_EQ(FITS_read_image(image, back.data()), 1) << FITS_last_errdetail();
    EXPECT_EQ(back, stored);
}
