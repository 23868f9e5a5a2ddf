// Copying headers and HDUs between open files.

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A primary image whose header has keywords of every value type, a long
// string value, a comment that fills its card, COMMENT and HISTORY cards and
// a blank card; then a binary table named EVENTS.
const char* const MAKE_SOURCE = R"(
import sys
import numpy as np
from astropy.io import fits
p = fits.PrimaryHDU(np.arange(12, dtype=np.int16).reshape(3, 4))
h = p.header
h['INTKEY'] = (42, 'an integer')
h['NEGKEY'] = -7
h['FLTKEY'] = (3.25, 'a float')
h['DBLKEY'] = 1.0e-300
h['BOOLKEY'] = (True, 'a logical')
h['FALSEKEY'] = False
h['STRKEY'] = ("it's here", 'a string with a quote')
h['EMPTYSTR'] = ''
h['CPLXKEY'] = (complex(1.5, -2.0), 'a complex value')
h['UNDEFKEY'] = (None, 'no value')
h['LONGSTR'] = 'abcdefghij' * 10
h['LONGCOM'] = (7, 'x' * 47)
h['COMMENT'] = 'a comment card'
h['HISTORY'] = 'a history card'
h.add_blank('', after='FLTKEY')
t = fits.BinTableHDU.from_columns([
    fits.Column(name='ID', format='J', array=np.array([1, 2, 3])),
    fits.Column(name='FLUX', format='E', array=np.array([1.5, 2.5, 3.5])),
    fits.Column(name='NAME', format='8A', array=np.array(['a', 'bb', 'ccc']))], name='EVENTS')
fits.HDUList([p, t]).writeto(sys.argv[1], overwrite=True)
)";

// Prints the number of HDUs of the copy, then checks each "s:d:what" of the
// arguments: HDU d of the copy has the header of HDU s of the source card for
// card, and then the same data ("same"), data of zero bytes only ("zeros"),
// or no data ("none"); or, for "image", HDU d is an IMAGE extension that
// holds the header and data of the primary HDU s.
const char* const COMPARE = R"(
import sys
from astropy.io import fits
src, dst = fits.open(sys.argv[1]), fits.open(sys.argv[2])
print(len(dst))
failed = False
for check in sys.argv[3:]:
    s, d, what = check.split(':')
    s, d = int(s), int(d)
    if what == 'image':
        h = dst[d].header
        if h.get('XTENSION') != 'IMAGE' or h['NAXIS1'] != src[s].header['NAXIS1'] \
                or dst[d].data.tobytes() != src[s].data.tobytes():
            failed = True
            print('HDU %d is not source HDU %d as an image extension:\n%r' % (d, s, h))
        continue
    a = [c.image for c in src[s].header.cards]
    b = [c.image for c in dst[d].header.cards]
    if a != b:
        failed = True
        print('HDU %d != source HDU %d:' % (d, s))
        print('\n'.join(['source: ' + x for x in a] + ['copy:   ' + x for x in b]))
    data = dst[d].data
    raw = b'' if data is None else data.tobytes()
    if what == 'same' and (data is None or raw != src[s].data.tobytes()):
        failed = True
        print('HDU %d: data differ from the source' % d)
    if what == 'zeros' and (data is None or len(raw) == 0 or any(raw) or raw == src[s].data.tobytes()):
        failed = True
        print('HDU %d: data are not the zero-filled area %r' % (d, raw))
    if what == 'none' and data is not None:
        failed = True
        print('HDU %d: data where none were expected' % d)
sys.exit(1 if failed else 0)
)";

class CopyTest : public fits_test::FitsTest {
protected:
    // The astropy source file, open read-only.
    FITS_ID open_source() {
        fits_test::astropy(MAKE_SOURCE, {path("source.fits")});
        return open("source.fits", 0);
    }

    // The number of HDUs of `copy` as astropy counts them, after the checks
    // of COMPARE against the source pass.
    std::string compare(const std::string& copy, const std::vector<std::string>& checks) {
        std::vector<std::string> args = {path("source.fits"), path(copy)};
        args.insert(args.end(), checks.begin(), checks.end());
        return fits_test::astropy(COMPARE, args);
    }

    // Every card of the current header of `id` the walk delivers, up to the
    // empty string that ends it.
    std::vector<std::string> walk(FITS_ID id) {
        std::vector<std::string> cards;
        char card[FLEN_CARD];
        EXPECT_EQ(FITS_read_first_keyword(id, card), 1);
        while (card[0] != '\0' && cards.size() < 1000) {
            cards.push_back(card);
            EXPECT_EQ(FITS_read_next_keyword(id, card), 1);
            EXPECT_EQ(FITS_err(), 0) << "after " << cards.back();
        }
        return cards;
    }


    // The close of a handle the test itself closes, expecting success.
    void close(FITS_ID id) { EXPECT_EQ(FITS_close_file(id), 1) << FITS_last_errmsg() << FITS_last_errdetail(); }
};

}  // namespace

// Each header of the source, walked and fed card by card to
// FITS_write_keyword, is the copy's header card for card.
TEST_F(CopyTest, HeadersWalkedCardByCardMatchTheirOriginals) {
    FITS_ID src = open_source();
    FITS_ID dst = open("walked.fits", 2);

    std::vector<std::string> primary = walk(src);
    ASSERT_GT(primary.size(), 20u);
    EXPECT_EQ(primary.back(), "END");  // dropped by FITS_write_keyword
    for (const std::string& card : primary) EXPECT_EQ(FITS_write_keyword(dst, card.c_str()), 1) << card;

    // FITS_copy_header makes the table current in the source and gives the
    // copy an HDU after the primary; emptied, that HDU takes the walked cards.
    ASSERT_EQ(FITS_copy_header(src, 1, dst), 1);
    int deleted = 0;
    ASSERT_EQ(FITS_delete_keywords(dst, &deleted), 1);
    std::vector<std::string> table = walk(src);
    EXPECT_EQ(table.front().substr(0, 20), "XTENSION= 'BINTABLE'");
    EXPECT_EQ(static_cast<size_t>(deleted), table.size() - 1);
    for (const std::string& card : table) EXPECT_EQ(FITS_write_keyword(dst, card.c_str()), 1) << card;
    close(dst);

    EXPECT_EQ(fits_test::fitsverify_errors(path("walked.fits")), "");
    EXPECT_EQ(compare("walked.fits", {"0:0:header", "1:1:header"}), "2\n");
}

// Header and data of each HDU arrive as they are.  An extension copied into
// an empty file gets an empty primary HDU before it; a primary HDU copied
// behind another becomes an IMAGE extension.
TEST_F(CopyTest, CopyHdunoGivesIdenticalHdus) {
    FITS_ID src = open_source();
    const struct {
        const char* file;
        std::vector<int> numbers;
        std::vector<std::string> checks;
        const char* hdus;
    } cases[] = {
        {"both.fits", {0, 1}, {"0:0:same", "1:1:same"}, "2\n"},
        {"table.fits", {1}, {"1:1:same"}, "2\n"},
        {"primary_last.fits", {1, 0}, {"1:1:same", "0:2:image"}, "3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FITS_ID dst = open(c.file, 2);
        for (int n : c.numbers) EXPECT_EQ(FITS_copy_hduno(src, n, dst), 1) << "HDU " << n;
        close(dst);
        EXPECT_EQ(fits_test::fitsverify_errors(path(c.file)), "");
        EXPECT_EQ(compare(c.file, c.checks), c.hdus);
    }
    fits_test::astropy(
        "import sys\nfrom astropy.io import fits\n"
        "h = fits.open(sys.argv[1])[0]\nassert h.header['NAXIS'] == 0 and h.data is None, repr(h.header)",
        {path("table.fits")});
}

// A header copied without its data: the table's header card for card, and a
// data area that CFITSIO fills with zeros instead of the table's rows.
TEST_F(CopyTest, CopyHeaderOfTableGivesItsHeaderWithoutData) {
    FITS_ID src = open_source();
    FITS_ID dst = open("header.fits", 2);
    EXPECT_EQ(FITS_copy_hduno(src, 0, dst), 1);
    EXPECT_EQ(FITS_copy_header(src, 1, dst), 1);
    close(dst);
    EXPECT_EQ(fits_test::fitsverify_errors(path("header.fits")), "");
    EXPECT_EQ(compare("header.fits", {"0:0:same", "1:1:zeros"}), "2\n");
}

// FITS_copy_hdu finds the HDU by EXTNAME (in any case) and EXTVER (0: any),
// copies its header only, and leaves it current in the source.
TEST_F(CopyTest, CopyHduFindsHeaderByNameAndVersion) {
    FITS_ID src = open_source();
    const struct {
        const char* file;
        const char* extname;
        int extver;
    } cases[] = {
        {"named.fits", "EVENTS", 1},
        {"any_version.fits", "EVENTS", 0},
        {"lower_case.fits", "events", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extname) + " version " + std::to_string(c.extver));
        FITS_ID dst = open(c.file, 2);
        EXPECT_EQ(FITS_copy_hduno(src, 0, dst), 1);
        EXPECT_EQ(FITS_copy_hdu(src, c.extname, c.extver, dst), 1);
        char card[FLEN_CARD];
        EXPECT_EQ(FITS_read_first_keyword(src, card), 1);
        EXPECT_EQ(std::string(card).substr(0, 20), "XTENSION= 'BINTABLE'");
        close(dst);
        EXPECT_EQ(fits_test::fitsverify_errors(path(c.file)), "");
        EXPECT_EQ(compare(c.file, {"0:0:same", "1:1:zeros"}), "2\n");
    }
}

// A copy whose HDU is not found fails with CFITSIO's status and adds nothing.
TEST_F(CopyTest, FailedCopiesLeaveDestinationUnchanged) {
    FITS_ID src = open_source();
    FITS_ID made = open("dest.fits", 2);
    ASSERT_EQ(FITS_copy_hduno(src, 0, made), 1);
    close(made);
    const std::string before = bytes("dest.fits");

    FITS_ID dst = open("dest.fits", 1);
    const struct {
        const char* what;
        std::function<int()> call;
        int status;
    } cases[] = {
        {"FITS_copy_hdu of a name no HDU has", [&] { return FITS_copy_hdu(src, "NOSUCH", 0, dst); }, BAD_HDU_NUM},
        {"FITS_copy_hdu of a version no HDU has", [&] { return FITS_copy_hdu(src, "EVENTS", 2, dst); }, BAD_HDU_NUM},
        {"FITS_copy_header past the last HDU", [&] { return FITS_copy_header(src, 2, dst); }, END_OF_FILE},
        {"FITS_copy_header of HDU -1", [&] { return FITS_copy_header(src, -1, dst); }, BAD_HDU_NUM},
        {"FITS_copy_hduno past the last HDU", [&] { return FITS_copy_hduno(src, 5, dst); }, END_OF_FILE},
        {"FITS_copy_hduno of HDU INT_MAX", [&] { return FITS_copy_hduno(src, INT_MAX, dst); }, END_OF_FILE},
        {"FITS_copy_hduno of HDU INT_MIN", [&] { return FITS_copy_hduno(src, INT_MIN, dst); }, BAD_HDU_NUM},
        {"FITS_copy_hduno into the source itself", [&] { return FITS_copy_hduno(dst, 0, dst); }, SAME_FILE},
        {"FITS_copy_header into the source itself", [&] { return FITS_copy_header(dst, 0, dst); }, SAME_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), c.status);
    }
    close(dst);
    EXPECT_TRUE(bytes("dest.fits") == before) << "the destination changed";
}

// Every copy refuses a handle on either side that names no open file, and a
// destination opened read-only; the source stays where it was and the
// destination file is untouched.
TEST_F(CopyTest, RefusesHandlesOfNoOpenFileAndReadOnlyDestination) {
    FITS_ID src = open_source();
    for (const char* name : {"readonly.fits", "writable.fits"}) {
        FITS_ID made = open(name, 2);
        ASSERT_EQ(FITS_copy_hduno(src, 0, made), 1);
        close(made);
    }
    const std::string before = bytes("readonly.fits");
    FITS_ID readonly = open("readonly.fits", 0);
    FITS_ID writable = open("writable.fits", 1);
    FITS_ID closed = open("closed.fits", 2);
    FITS_close_file(closed);

    const struct {
        const char* op;
        std::function<int(FITS_ID, FITS_ID)> call;
    } ops[] = {
        {"FITS_copy_hdu", [](FITS_ID from, FITS_ID to) { return FITS_copy_hdu(from, "EVENTS", 0, to); }},
        {"FITS_copy_header", [](FITS_ID from, FITS_ID to) { return FITS_copy_header(from, 1, to); }},
        {"FITS_copy_hduno", [](FITS_ID from, FITS_ID to) { return FITS_copy_hduno(from, 1, to); }},
    };
    for (const auto& o : ops) {
        for (FITS_ID bad : {-1, 100, INT_MIN, INT_MAX, 99, closed}) {
            SCOPED_TRACE(std::string(o.op) + " with handle " + std::to_string(bad));
            EXPECT_EQ(o.call(bad, writable), -1);
            EXPECT_EQ(FITS_err(), BAD_FILEPTR);
            EXPECT_NE(std::string(FITS_last_errdetail()).find(std::to_string(bad)), std::string::npos);
            EXPECT_EQ(o.call(src, bad), -1);
            EXPECT_EQ(FITS_err(), BAD_FILEPTR);
            EXPECT_NE(std::string(FITS_last_errdetail()).find(std::to_string(bad)), std::string::npos);
            EXPECT_EQ(o.call(bad, readonly), -1);
            EXPECT_EQ(FITS_err(), BAD_FILEPTR);
        }
        SCOPED_TRACE(std::string(o.op) + " into a read-only handle");
        EXPECT_EQ(o.call(src, readonly), -1);
        EXPECT_EQ(FITS_err(), READONLY_FILE);
    }
    // No refused copy moved the source off its primary HDU.
    char card[FLEN_CARD];
    EXPECT_EQ(FITS_read_first_keyword(src, card), 1);
    EXPECT_EQ(std::string(card).substr(0, 30), "SIMPLE  =                    T");
    close(readonly);
    close(writable);
    EXPECT_TRUE(bytes("readonly.fits") == before) << "the read-only destination changed";
    EXPECT_TRUE(bytes("writable.fits") == before) << "a refused copy reached the destination";
}

// The copies move the source to another HDU but leave the handle's stored
// image geometry as its image open gave it.
TEST_F(CopyTest, CopiesKeepSourceImageGeometry) {
    FITS_ID src = open_source();
    ASSERT_EQ(FITS_open_old_img(src, 0), 1);
    FITS_ID dst = open("geometry.fits", 2);
    const struct {
        const char* op;
        std::function<int()> call;
    } copies[] = {
        {"FITS_copy_hduno", [&] { return FITS_copy_hduno(src, 1, dst); }},
        {"FITS_copy_header", [&] { return FITS_copy_header(src, 1, dst); }},
        {"FITS_copy_hdu", [&] { return FITS_copy_hdu(src, "EVENTS", 1, dst); }},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(c.call(), 1);
        int naxis = 0, naxis1 = 0, naxis2 = 0;
        EXPECT_EQ(FITS_get_img_naxis(src, &naxis), 1);
        EXPECT_EQ(FITS_get_img_naxisn(src, 1, &naxis1), 1);
        EXPECT_EQ(FITS_get_img_naxisn(src, 2, &naxis2), 1);
        EXPECT_EQ(naxis, 2);
        EXPECT_EQ(naxis1, 4);
        EXPECT_EQ(naxis2, 3);
    }
}
