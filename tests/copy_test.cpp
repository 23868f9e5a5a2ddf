// Copying headers and HDUs between open files.

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::header_block;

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


    // A new file (mode 2) of an empty primary HDU and a binary table ROWS of
    // N (1J) and S (8A), written through the library, whose header declares
    // `header_rows` rows; the table is the handle's current table.
    FITS_ID table_file(const std::string& name, int header_rows) {
        FITS_ID id = open(name, 2);
        char tform[2][25] = {"1J", "8A"};
        const std::vector<std::string> primary = {fits_test::value_card("SIMPLE", "T"),
                                                  fits_test::value_card("BITPIX", "8"),
                                                  fits_test::value_card("NAXIS", "0")};
        const std::vector<std::string> table = {
            fits_test::string_card("XTENSION", "BINTABLE"), fits_test::value_card("BITPIX", "8"),
            fits_test::value_card("NAXIS", "2"), fits_test::value_card("NAXIS1", "12"),
            fits_test::value_card("NAXIS2", std::to_string(header_rows)), fits_test::value_card("PCOUNT", "0"),
            fits_test::value_card("GCOUNT", "1"), fits_test::value_card("TFIELDS", "2"),
            fits_test::string_card("TTYPE1", "N"), fits_test::string_card("TFORM1", "1J"),
            fits_test::string_card("TTYPE2", "S"), fits_test::string_card("TFORM2", "8A"),
            fits_test::string_card("EXTNAME", "ROWS")};
        for (const std::string& card : primary) EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
        EXPECT_EQ(FITS_open_new_table(id, header_rows, 2, tform), 1);
        for (const std::string& card : table) EXPECT_EQ(FITS_write_keyword(id, card.c_str()), 1) << card;
        return id;
    }

    // Writes rows `first` to `last` of the current table of `id`: N = 10 x
    // row, S = "r<row>".
    static void write_rows(FITS_ID id, int first, int last) {
        for (int r = first; r <= last; ++r) {
            int n = 10 * r;
            std::string s = "r" + std::to_string(r);
            EXPECT_EQ(FITS_write_table(id, &n, s.data()), 1) << "row " << r << ": " << FITS_last_errdetail();
        }
    }

    // NAXIS2 of HDU `hdu` of `file` and its columns N and S, as astropy reads them.
    std::string table_rows(const std::string& file, int hdu = 1) {
        return fits_test::astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    t = h[int(sys.argv[2])]
    print(t.header['NAXIS2'], t.data['N'].tolist(), [s.strip() for s in t.data['S']])
)",
                                  {path(file), std::to_string(hdu)});
    }
};

// The first card of the current header of `id`, cut to `length` characters.
std::string first_card(FITS_ID id, size_t length = 20) {
    char card[FLEN_CARD] = "";
    EXPECT_EQ(FITS_read_first_keyword(id, card), 1);
    return std::string(card).substr(0, length);
}

const std::string TABLE_START = "XTENSION= 'BINTABLE'";
const std::string PRIMARY_START = "SIMPLE  =           ";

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

// A copy of an HDU that no name or number finds says why in its detail, and
// a null name is refused before anything moves.
TEST_F(CopyTest, FailedCopiesSayWhichHduIsMissing) {
    FITS_ID src = open_source();
    FITS_ID dst = open("dest.fits", 2);
    const struct {
        const char* what;
        std::function<int()> call;
        int status;
        const char* detail;
    } cases[] = {
        {"a name no HDU has", [&] { return FITS_copy_hdu(src, "NOSUCH", 0, dst); }, BAD_HDU_NUM,
         "no HDU is named \"NOSUCH\""},
        {"a version no HDU has", [&] { return FITS_copy_hdu(src, "EVENTS", 2, dst); }, BAD_HDU_NUM,
         "no HDU is named \"EVENTS\" with version 2"},
        {"no name", [&] { return FITS_copy_hdu(src, nullptr, 0, dst); }, NULL_INPUT_PTR,
         "FITS_copy_hdu needs the name of the HDU to copy"},
        {"HDU -1 of FITS_copy_header", [&] { return FITS_copy_header(src, -1, dst); }, BAD_HDU_NUM,
         "HDU number -1 is negative; HDUs are numbered from 0"},
        {"HDU INT_MIN of FITS_copy_hduno", [&] { return FITS_copy_hduno(src, INT_MIN, dst); }, BAD_HDU_NUM,
         "HDU number -2147483648 is negative; HDUs are numbered from 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(std::string(FITS_last_errdetail()), c.detail);
    }
    EXPECT_EQ(FITS_copy_hduno(src, 0, dst), 1);
    close(dst);
    EXPECT_EQ(compare("dest.fits", {"0:0:same"}), "1\n");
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

// A copy of a table with rows written since it was opened or created holds
// every one of them, whatever NAXIS2 its header declared, also when the copy
// is made through another handle of the file.  The table stays open: the
// rows written after the copy reach the source.
TEST_F(CopyTest, CopiesHoldEveryRowWritten) {
    const std::string five = "5 [10, 20, 30, 40, 50] ['r1', 'r2', 'r3', 'r4', 'r5']\n";
    const std::string five_zeros = "5 [0, 0, 0, 0, 0] ['', '', '', '', '']\n";
    const struct {
        const char* what;
        int header_rows;
        bool through_other;  // the copy reads through a second handle of the file
        std::function<int(FITS_ID, FITS_ID)> copy;
        std::string copied;  // the copy's table, as table_rows gives it
    } cases[] = {
        {"FITS_copy_hduno, NAXIS2 0", 0, false, [](FITS_ID s, FITS_ID d) { return FITS_copy_hduno(s, 1, d); }, five},
        {"FITS_copy_hduno, NAXIS2 2", 2, false, [](FITS_ID s, FITS_ID d) { return FITS_copy_hduno(s, 1, d); }, five},
        {"FITS_copy_header", 0, false, [](FITS_ID s, FITS_ID d) { return FITS_copy_header(s, 1, d); }, five_zeros},
        {"FITS_copy_hdu", 2, false, [](FITS_ID s, FITS_ID d) { return FITS_copy_hdu(s, "ROWS", 0, d); }, five_zeros},
        {"FITS_copy_hduno through another handle", 0, true,
         [](FITS_ID s, FITS_ID d) { return FITS_copy_hduno(s, 1, d); }, five},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = "source" + std::to_string(i) + ".fits";
        const std::string copy = "copy" + std::to_string(i++) + ".fits";
        FITS_ID src = table_file(source, c.header_rows);
        FITS_ID reader = c.through_other ? open(source, 1) : src;
        FITS_ID dst = open(copy, 2);
        write_rows(src, 1, 5);
        EXPECT_EQ(c.copy(reader, dst), 1) << FITS_last_errmsg() << " " << FITS_last_errdetail();
        write_rows(src, 6, 7);
        close(dst);
        if (reader != src) close(reader);
        close(src);
        EXPECT_EQ(fits_test::fitsverify_errors(path(copy)), "");
        EXPECT_EQ(fits_test::fitsverify_errors(path(source)), "");
        EXPECT_EQ(table_rows(copy), c.copied);
        EXPECT_EQ(table_rows(source), "7 [10, 20, 30, 40, 50, 60, 70] ['r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7']\n");
    }
}

// A refused copy leaves the source as it was: its table current, its row
// cursor, and the scaling FITS_clear_tscale took off, so that the next row
// written lands in the table, stored as given.  A copy of that table itself
// leaves it so too.
TEST_F(CopyTest, RefusedCopiesLeaveTheSourceTableAsItWas) {
    const struct {
        const char* what;
        std::function<int(FITS_ID, const std::string&)> copy;  // the source and its file's name
        int status;
    } cases[] = {
        {"into itself", [](FITS_ID s, const std::string&) { return FITS_copy_hduno(s, 0, s); }, SAME_FILE},
        {"into another handle of its file",
         [&](FITS_ID s, const std::string& file) { return FITS_copy_header(s, 0, open(file, 1)); }, SAME_FILE},
        {"past the last HDU", [&](FITS_ID s, const std::string&) { return FITS_copy_hduno(s, 5, open("d1.fits", 2)); },
         END_OF_FILE},
        {"of a name no HDU has",
         [&](FITS_ID s, const std::string&) { return FITS_copy_hdu(s, "NOSUCH", 0, open("d2.fits", 2)); }, BAD_HDU_NUM},
        {"into a read-only handle",
         [&](FITS_ID s, const std::string&) {
             FITS_ID made = open("ro.fits", 2);
             for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                      "NAXIS   =                    0"})
                 EXPECT_EQ(FITS_write_keyword(made, card), 1);
             EXPECT_EQ(FITS_close_file(made), 1);
             return FITS_copy_hduno(s, 0, open("ro.fits", 0));
         },
         READONLY_FILE},
        {"of the table itself",
         [&](FITS_ID s, const std::string&) { return FITS_copy_hduno(s, 1, open("d3.fits", 2)); }, 0},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A table of two rows whose column N is stored as 1 and 2 and scaled
        // by 10.
        const std::string file = "scaled" + std::to_string(i++) + ".fits";
        {
            fits_test::RawFile raw(path(file));
            fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
            char name[] = "N", form[] = "1J";
            char* ttype[] = {name};
            char* tform[] = {form};
            fits_create_tbl(raw.fptr(), BINARY_TBL, 0, 1, ttype, tform, nullptr, "EVENTS", raw.status());
            int stored[] = {1, 2};
            fits_write_col(raw.fptr(), TINT, 1, 1, 1, 2, stored, raw.status());
            fits_update_key_dbl(raw.fptr(), "TSCAL1", 10.0, -15, nullptr, raw.status());
        }
        FITS_ID src = open(file, 1);
        int rows = 0, cols = 0;
        ASSERT_EQ(FITS_open_old_table(src, 1, &rows, &cols), 1);
        ASSERT_EQ(FITS_clear_tscale(src, 1), 1);
        ASSERT_EQ(FITS_table_move_to_row(src, 2), 1);
        double n = 3;
        ASSERT_EQ(FITS_write_table(src, &n), 1);

        EXPECT_EQ(c.copy(src, file), c.status == 0 ? 1 : -1);
        EXPECT_EQ(FITS_err(), c.status) << FITS_last_errdetail();
        n = 4;
        EXPECT_EQ(FITS_write_table(src, &n), 1) << FITS_last_errmsg() << " " << FITS_last_errdetail();
        close(src);
        EXPECT_EQ(fits_test::fitsverify_errors(path(file)), "");
        EXPECT_EQ(fits_test::astropy(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    print(h[1].header['NAXIS2'], h[1].data['N'].tolist())
)",
                                     {path(file)}),
                  "4 [10.0, 20.0, 30.0, 40.0]\n");
    }
}

// Two handles open on one file, by one name, a hard link or a symbolic link,
// are one file to the copies: a copy between them is refused with SAME_FILE,
// as a copy of a handle into itself is, and the file stays as it was.
TEST_F(CopyTest, CopiesBetweenHandlesOfOneFileAreRefused) {
    fits_test::astropy(MAKE_SOURCE, {path("source.fits")});
    std::filesystem::create_hard_link(path("source.fits"), path("hard.fits"));
    std::filesystem::create_symlink(path("source.fits"), path("soft.fits"));
    const std::string before = bytes("source.fits");
    FITS_ID a = open("source.fits", 1);
    FITS_ID b = open("source.fits", 1);
    FITS_ID hard = open("hard.fits", 1);
    FITS_ID soft = open("soft.fits", 1);
    const struct {
        const char* what;
        std::function<int()> copy;
        FITS_ID from, to;
    } cases[] = {
        {"FITS_copy_hduno, one name", [&] { return FITS_copy_hduno(a, 0, b); }, a, b},
        {"FITS_copy_header, one name", [&] { return FITS_copy_header(b, 1, a); }, b, a},
        {"FITS_copy_hdu, hard link", [&] { return FITS_copy_hdu(a, "EVENTS", 0, hard); }, a, hard},
        {"FITS_copy_hduno, symbolic link", [&] { return FITS_copy_hduno(soft, 1, a); }, soft, a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.copy(), -1);
        EXPECT_EQ(FITS_err(), SAME_FILE);
        EXPECT_EQ(std::string(FITS_last_errdetail()),
                  "handles " + std::to_string(c.from) + " and " + std::to_string(c.to) + " are open on the same file");
        EXPECT_EQ(first_card(c.from, 30), "SIMPLE  =                    T");
    }
    EXPECT_EQ(FITS_copy_hduno(a, 0, a), -1);
    EXPECT_EQ(std::string(FITS_last_errdetail()), "a copy from handle " + std::to_string(a) + " into itself");
    for (FITS_ID id : {a, b, hard, soft}) close(id);
    EXPECT_TRUE(bytes("source.fits") == before) << "a refused copy changed the file";
}

// Two handles are on one file by the file each opened, not by the name it
// now bears: after the first handle's file was renamed and another file was
// made under its old name, a copy between the two goes ahead.  A read-write
// open of that name, which CFITSIO would attach to the renamed file, is
// refused.
TEST_F(CopyTest, FilesAreToldApartByWhatWasOpenedNotByTheirNames) {
    fits_test::astropy(MAKE_SOURCE, {path("source.fits")});
    FITS_ID first = open("source.fits", 1);
    std::filesystem::rename(path("source.fits"), path("renamed.fits"));
    fits_test::astropy(MAKE_SOURCE, {path("source.fits")});
    FITS_ID refused = -5;
    EXPECT_EQ(FITS_open_file(&refused, path("source.fits").c_str(), 1), -1);
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
    EXPECT_EQ(refused, -5);
    FITS_ID second = open("source.fits", 0);
    FITS_ID target = open("target.fits", 2);
    EXPECT_EQ(FITS_copy_hduno(second, 0, first), 1) << FITS_last_errdetail();
    EXPECT_EQ(FITS_copy_hduno(first, 0, target), 1) << FITS_last_errdetail();
    for (FITS_ID id : {target, second, first}) close(id);
    EXPECT_EQ(fits_test::hdu_count(path("source.fits")), 2);
    EXPECT_EQ(fits_test::hdu_count(path("renamed.fits")), 3);
}

// A binary table whose heap starts after a gap (THEAP beyond its rows, the
// gap counted in PCOUNT) is copied with its heap moved up against the rows
// and no THEAP card: astropy reads the same cells, nothing follows the last
// HDU, and a copy loop ends at the end of the source.  A header copy of a
// table with a heap declares none (PCOUNT = 0, no THEAP), and the next HDU
// copied follows it where its header says.
TEST_F(CopyTest, TableWithHeapAfterGapCopiesWhole) {
    std::filesystem::copy_file(fits_test::data_file("theap-gap.fits"), path("gap.fits"));
    FITS_ID src = open("gap.fits", 0);
    FITS_ID whole = open("whole.fits", 2);
    int copied = 0;
    while (copied < 10 && FITS_copy_hduno(src, copied, whole) == 1) ++copied;
    EXPECT_EQ(copied, 2);
    EXPECT_EQ(FITS_err(), END_OF_FILE);
    EXPECT_EQ(std::string(FITS_last_errdetail()), "the file ends before HDU 2");
    FITS_ID header = open("header.fits", 2);
    EXPECT_EQ(FITS_copy_hduno(src, 0, header), 1);
    EXPECT_EQ(FITS_copy_header(src, 1, header), 1);
    EXPECT_EQ(FITS_copy_hduno(src, 1, header), 1);
    close(whole);
    close(header);
    for (const char* file : {"whole.fits", "header.fits"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(fits_test::fitsverify_errors(path(file)), "");
    }
    EXPECT_EQ(fits_test::astropy(R"(
import os, sys
import numpy as np
from astropy.io import fits
src = fits.open(sys.argv[1])
def cards(h, drop):
    return [c.image for c in h.header.cards if c.keyword not in drop]
def same_cells(a, b):
    return np.array_equal(a.data['i'], b.data['i']) and len(a.data) == len(b.data) and \
        all(np.array_equal(x, y) for x, y in zip(a.data['arr'], b.data['arr']))
for name, whole_hdus, header_hdus in ((sys.argv[2], [1], []), (sys.argv[3], [2], [1])):
    h = fits.open(name)
    last = h[-1].fileinfo()
    print(len(h), os.path.getsize(name) == last['datLoc'] + last['datSpan'],
          [cards(h[d], {'THEAP', 'PCOUNT'}) == cards(src[1], {'THEAP', 'PCOUNT'}) and same_cells(h[d], src[1])
           for d in whole_hdus],
          [cards(h[d], {'THEAP', 'PCOUNT'}) == cards(src[1], {'THEAP', 'PCOUNT'}) and h[d].header['PCOUNT'] == 0
           and not h[d].data['i'].any() and all(len(x) == 0 for x in h[d].data['arr']) for d in header_hdus])
)",
                                 {path("gap.fits"), path("whole.fits"), path("header.fits")}),
              "2 True [True] []\n3 True [True] [True]\n");
}

// Copies of damaged data fail with a status and a detail that say why, in
// every copy and in the moves past such an HDU, with no fault under the
// sanitizers, nothing written and the source left on its primary HDU: data
// of negative size (a negative GCOUNT), data past the end of the file, and a
// heap said to start outside the table's data.
TEST_F(CopyTest, DamagedDataFailWithTheirCause) {
    const std::vector<std::string> primary = {"SIMPLE  =                    T", "BITPIX  =                    8",
                                              "NAXIS   =                    0", "EXTEND  =                    T"};
    const std::string negative =
        header_block(primary) +
        header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    1",
                      "NAXIS1  =               100000", "PCOUNT  =                    0",
                      "GCOUNT  =                   -5", "EXTNAME = 'DAMAGED '"}) +
        header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                   16", "NAXIS   =                    1",
                      "NAXIS1  =                    4", "PCOUNT  =                    0",
                      "GCOUNT  =                    1"}) +
        std::string(2880, '\0');
    const std::string truncated =
        header_block(primary) +
        header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    1",
                      "NAXIS1  =               100000", "PCOUNT  =                    0",
                      "GCOUNT  =                    1", "EXTNAME = 'DAMAGED '"});
    const std::string gap = fits_test::file_bytes(fits_test::data_file("theap-gap.fits"));
    const std::string theap_card = "THEAP   =                 8640";
    auto with_theap = [&](const char* value) {
        std::string damaged = gap;
        size_t at = damaged.find(theap_card);
        EXPECT_NE(at, std::string::npos);
        damaged.replace(at, theap_card.size(), "THEAP   = " + std::string(20 - std::strlen(value), ' ') + value);
        return damaged;
    };
    const struct {
        const char* what;
        std::string bytes;
        int status;
        const char* detail;
        bool named;  // the damaged HDU has EXTNAME DAMAGED
    } cases[] = {
        {"negative GCOUNT", negative, NEG_BYTES, "the data of the HDU to copy have a negative size", true},
        {"data past the end of the file", truncated, END_OF_FILE, "the data of HDU 1 run past the end of the file",
         false},
        {"THEAP beyond the data", with_theap("99999"), BAD_HEAP_PTR,
         "THEAP = 99999 puts the heap outside the table's data", false},
        {"THEAP within the rows", with_theap("100"), BAD_HEAP_PTR, "THEAP = 100 puts the heap outside the table's data",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes("damaged.fits", c.bytes);
        const std::string damaged = path("damaged.fits"), copy = path("copy.fits");
        write_bytes("copy.fits", header_block(primary));
        const std::string before = bytes("copy.fits");
        // A copy of a damaged header could make CFITSIO pad a file to the
        // size the header declares: no file may grow beyond 1 MiB.
        int rc = fits_test::in_limited_child(1 << 20, [&] {
            FITS_ID src = -1, dst = -1;
            if (FITS_open_file(&src, damaged.c_str(), 0) != 1 || FITS_open_file(&dst, copy.c_str(), 1) != 1) return 90;
            std::vector<std::function<int()>> copies = {[&] { return FITS_copy_hduno(src, 1, dst); }};
            if (c.status == NEG_BYTES) copies.push_back([&] { return FITS_copy_header(src, 1, dst); });
            if (c.named) copies.push_back([&] { return FITS_copy_hdu(src, "DAMAGED", 0, dst); });
            for (const auto& copy_once : copies) {
                EXPECT_EQ(copy_once(), -1);
                EXPECT_EQ(FITS_err(), c.status);
                EXPECT_EQ(std::string(FITS_last_errdetail()), c.detail);
                EXPECT_EQ(first_card(src), PRIMARY_START);
            }
            // Past the damaged HDU: a status, and no fault.
            EXPECT_EQ(FITS_copy_hduno(src, 2, dst), -1);
            EXPECT_NE(FITS_err(), 0);
            EXPECT_EQ(first_card(src), PRIMARY_START);
            FITS_open_old_img(src, 1);
            FITS_open_old_img(src, 2);
            if (FITS_close_file(dst) != 1 || FITS_close_file(src) != 1) return 91;
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(bytes("copy.fits") == before) << "a refused copy wrote to the destination";
    }
}
