// Writing, updating and clearing header cards.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::fitsverify_warnings;
using fits_test::RawFile;

namespace {

const char* const PRIMARY[] = {
    "SIMPLE  =                    T / conforms to FITS",
    "BITPIX  =                   16 / bits per pixel",
    "NAXIS   =                    0 / no data",
    "OBSERVER= 'Ada'                / who",
    "EXPTIME =                 12.5 / seconds",
    "COMMENT a comment card",
};

// The header each update case starts from: HIERARCH cards, commentary
// cards and long string values continued on CONTINUE cards.
const std::vector<std::string> UPDATE_BASE = {
    "SIMPLE  =                    T",
    "BITPIX  =                    8",
    "NAXIS   =                    0",
    "HIERARCH ESO DET CHIP1 GAIN = 1.5 / e-/ADU",
    "EXPTIME =                 12.5 / seconds",
    "HISTORY first history",
    "COMMENT first comment",
    "        first blank-keyword text",
    "LONGSTR = 'abcdefgh&'",
    "CONTINUE  'ijkl&'",
    "CONTINUE  'mnop'",
    "HIERARCH ESO LONG = 'qrst&'",
    "CONTINUE  'uvwx'",
    "HIERARCH X1 = 0",
    "HIERARCH NOTE without a value indicator",
    "AFTER   =                    1",
};

// The header records of a file as stored, without trailing blanks, up to
// its END card.
std::vector<std::string> stored_records(const std::string& file) {
    std::vector<std::string> records;
    for (size_t at = 0; at + 80 <= file.size(); at += 80) {
        std::string record = file.substr(at, 80);
        record.erase(record.find_last_not_of(' ') + 1);
        if (record == "END") break;
        records.push_back(record);
    }
    return records;
}

// The bits of a float or a double as hexadecimal digits, most significant
// first, as Python's struct.pack('>f') or ('>d') gives them.
std::string bits_of(double value, bool is_float) {
    char text[17];
    if (is_float) {
        float f = static_cast<float>(value);
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof f);
        std::snprintf(text, sizeof text, "%08x", bits);
    } else {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof value);
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    }
    return text;
}

// A float or double keyword a test writes and reads back.
struct RealKeyword {
    std::string name;
    bool is_float;
    double value;
};

// Writes each keyword with the float or double update.
void update_reals(FITS_ID id, const std::vector<RealKeyword>& keys) {
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        int rc = k.is_float ? FITS_update_float_keyword(id, k.name.c_str(), static_cast<float>(k.value))
                            : FITS_update_double_keyword(id, k.name.c_str(), k.value);
        EXPECT_EQ(rc, 1);
    }
}

// Reads each keyword back through the library and through astropy and
// expects the bits written.
void expect_reals_read_back(FITS_ID id, const std::string& file, const std::vector<RealKeyword>& keys) {
    std::vector<std::string> args = {file};
    std::string expected;
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        double value = 0.0;
        if (k.is_float) {
            float f = 0.0f;
            EXPECT_EQ(FITS_read_float_keyword(id, k.name.c_str(), &f), 1);
            value = f;
        } else {
            EXPECT_EQ(FITS_read_double_keyword(id, k.name.c_str(), &value), 1);
        }
        EXPECT_EQ(bits_of(value, k.is_float), bits_of(k.value, k.is_float));
        args.push_back(std::string(k.is_float ? "f" : "d") + k.name);
        expected += bits_of(k.value, k.is_float) + "\n";
    }
    EXPECT_EQ(fits_test::astropy("import sys, struct\nfrom astropy.io import fits\n"
                                 "h = fits.getheader(sys.argv[1])\n"
                                 "for a in sys.argv[2:]:\n"
                                 "    print(struct.pack('>' + a[0], h[a[1:]]).hex())",
                                 args),
              expected);
}

class CardsTest : public fits_test::FitsTest {
protected:
    // A new file whose primary header holds the PRIMARY cards.
    FITS_ID new_primary(const std::string& name) {
        FITS_ID id = open(name, 2);
        for (const char* card : PRIMARY) EXPECT_EQ(FITS_write_keyword(id, card), 1) << card;
        return id;
    }

    // The primary header's cards as astropy sees them, one per line.
    std::string astropy_cards(const std::string& name) {
        return fits_test::astropy(
            "import sys\nfrom astropy.io import fits\n"
            "for c in fits.getheader(sys.argv[1]).cards: print(c.image.rstrip())",
            {path(name)});
    }

    // Number of records of the primary header, read with raw CFITSIO.
    int record_count(const std::string& name) {
        fitsfile* f = nullptr;
        int status = 0, n = 0;
        fits_open_file(&f, path(name).c_str(), READONLY, &status);
        fits_get_hdrspace(f, &n, nullptr, &status);
        fits_close_file(f, &status);
        EXPECT_EQ(status, 0);
        return n;
    }

};

}  // namespace

TEST_F(CardsTest, HeaderWrittenCardByCardIsValidFits) {
    FITS_ID id = new_primary("card.fits");
    EXPECT_EQ(FITS_write_keyword(id, "END"), 1);
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::fitsverify_errors(path("card.fits")), "");
    std::string expected;
    for (const char* card : PRIMARY) expected += std::string(card) + "\n";
    EXPECT_EQ(astropy_cards("card.fits"), expected);
}

// CFITSIO keeps the END card itself: only "END" and "END " followed by more
// are dropped, without touching the register.  Other cards reach CFITSIO,
// "END " of four characters among them, which ends the header where it lands.
TEST_F(CardsTest, EndFilterDropsOnlyEndCards) {
    const struct {
        std::string card;
        bool dropped;
    } cases[] = {
        {"END", true},
        {"END" + std::string(77, ' '), true},
        {"END     / comment", true},
        {"ENDX    = 1", false},
        {"EXTEND  =                    T", false},
        {"ENTRY   = 3", false},
        {"end     = 2", false},
        {"END ", false},
    };
    FITS_ID id = new_primary("end.fits");
    std::vector<std::string> written(std::begin(PRIMARY), std::end(PRIMARY));
    for (const auto& c : cases) {
        SCOPED_TRACE("card '" + c.card + "'");
        int value = 0;
        ASSERT_EQ(FITS_read_int_keyword(id, "MISSING", &value), -1);  // leaves KEY_NO_EXIST
        EXPECT_EQ(FITS_write_keyword(id, c.card.c_str()), 1);
        EXPECT_EQ(FITS_err(), c.dropped ? KEY_NO_EXIST : 0);
        if (!c.dropped) written.push_back(c.card);
    }
    EXPECT_EQ(FITS_add_keyword(id, "END"), 1);
    ASSERT_EQ(FITS_close_file(id), 1);

    // Record by record: the cards that reached CFITSIO, then its own END.
    const std::string file = bytes("end.fits");
    written.push_back("END");
    for (size_t i = 0; i < written.size(); ++i) {
        std::string record = written[i] == "end     = 2" ? "END" : written[i];  // CFITSIO upper-cases names
        if (written[i] == "end     = 2") record = "END     = 2";
        record.resize(80, ' ');
        EXPECT_EQ(file.substr(i * 80, 80), record) << "record " << i + 1;
    }
}

// An END card given to FITS_update_keyword is dropped as FITS_write_keyword
// drops it: written into the header, it would hide every card after it.
TEST_F(CardsTest, UpdateKeywordDropsEndCards) {
    FITS_ID id = new_primary("updend.fits");
    for (const std::string& card : {std::string("END"), std::string("END     extra"), "END" + std::string(77, ' ')}) {
        SCOPED_TRACE("card '" + card + "'");
        int value = 0;
        ASSERT_EQ(FITS_read_int_keyword(id, "MISSING", &value), -1);  // leaves KEY_NO_EXIST
        EXPECT_EQ(FITS_update_keyword(id, card.c_str()), 1);
        EXPECT_EQ(FITS_err(), KEY_NO_EXIST);
    }
    ASSERT_EQ(FITS_update_keyword(id, "AFTER   =                    1"), 1);
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::fitsverify_errors(path("updend.fits")), "");
    std::string expected;
    for (const char* card : PRIMARY) expected += std::string(card) + "\n";
    EXPECT_EQ(astropy_cards("updend.fits"), expected + "AFTER   =                    1\n");
}

TEST_F(CardsTest, UpdateKeywordReplacesOrAppendsByName) {
    FITS_ID id = new_primary("update.fits");
    EXPECT_EQ(FITS_update_keyword(id, "EXPTIME =                 99.0 / replaced"), 1);
    EXPECT_EQ(FITS_update_keyword(id, "FILTER  = 'R'                  / appended"), 1);
    EXPECT_EQ(FITS_update_keyword(id, "NOVALUE"), 1);  // shorter than 8: its own name
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "h = fits.getheader(sys.argv[1])\n"
                                 "print(h['EXPTIME'], h.comments['EXPTIME'], h['FILTER'], len(h))",
                                 {path("update.fits")}),
              "99.0 replaced R 8\n");
    EXPECT_EQ(fits_test::fitsverify_errors(path("update.fits")), "");
}

// A card replaces only the card of its own keyword.  An ordinary card names
// it by its keyword field; a HIERARCH card by its whole name, as CFITSIO
// names and compares it (case and the blanks around it aside), which an
// ordinary keyword of that name shares.  Commentary cards name no card and
// are appended; a CONTINUE card is refused; a replaced long value takes its
// CONTINUE cards with it.
TEST_F(CardsTest, UpdateKeywordReplacesOnlyTheCardOfItsKeyword) {
    const struct {
        std::string card;
        int replaced;        // record replaced, 0 for a card appended
        int dropped;         // CONTINUE cards deleted after it
        std::string stored;  // the card as CFITSIO stores it, when not `card`
    } cases[] = {
        {"HIERARCH ESO DET CHIP2 GAIN = 9.9", 0, 0, ""},
        {"HIERARCH ESO DET CHIP1 GAIN = 9.9", 4, 0, ""},
        {"hierarch eso det chip1 gain = 9.9 / lower", 4, 0, "HIERARCH ESO DET CHIP1 GAIN = 9.9 / lower"},
        {"HIERARCH   ESO DET CHIP1 GAIN    = 9.9", 4, 0, ""},
        {"HIERARCH ESO DET CHIP1 GAINS = 9.9", 0, 0, ""},
        {"HIERARCH ESO DET = 2", 0, 0, ""},
        {"HIERARCH EXPTIME = 3.5", 5, 0, ""},
        {"HIERARCH ESO LONG = 'new'", 12, 1, ""},
        {"HIERARCH X# = 5", 0, 0, ""},  // no pattern: X1 stays
        {"HIERARCH NOTE = 4", 0, 0, ""},
        {"HIERARCH NOTE another without a value", 0, 0, ""},
        {"HISTORY second history", 0, 0, ""},
        {"COMMENT second comment", 0, 0, ""},
        {"comment lower-case comment", 0, 0, "COMMENT lower-case comment"},
        {"        second blank-keyword text", 0, 0, ""},
        {"", 0, 0, ""},
        {"EXPTIME =                 99.0 / replaced", 5, 0, ""},
        {"LONGSTR = 'short'", 9, 2, ""},
        {"AFTER   =                    2", 16, 0, ""},
    };
    int n = 0;
    std::vector<std::string> names;
    std::string expected_cards;
    for (const auto& c : cases) {
        SCOPED_TRACE("card '" + c.card + "'");
        const std::string name = "upd" + std::to_string(n++) + ".fits";
        fits_test::raw_header_file(path(name), UPDATE_BASE);
        FITS_ID id = open(name, 1);
        EXPECT_EQ(FITS_update_keyword(id, c.card.c_str()), 1);
        EXPECT_EQ(FITS_err(), 0);
        ASSERT_EQ(FITS_close_file(id), 1);

        std::vector<std::string> expected = UPDATE_BASE;
        const std::string stored = c.stored.empty() ? c.card : c.stored;
        if (c.replaced == 0) {
            expected.push_back(stored);
        } else {
            expected[c.replaced - 1] = stored;
            expected.erase(expected.begin() + c.replaced, expected.begin() + c.replaced + c.dropped);
        }
        EXPECT_EQ(stored_records(bytes(name)), expected);
        EXPECT_EQ(fits_test::fitsverify_errors(path(name)), "");
        names.push_back(path(name));
        for (const auto& card : expected) expected_cards += card + "\n";
        expected_cards += "--\n";
    }
    // astropy reads every header as stored.
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "for name in sys.argv[1:]:\n"
                                 "    for c in fits.getheader(name).cards:\n"
                                 "        for at in range(0, len(c.image), 80):\n"
                                 "            print(c.image[at:at + 80].rstrip())\n"
                                 "    print('--')",
                                 names),
              expected_cards);
}

// A CONTINUE card goes on the value of the card before it: alone it is
// refused and the header stays as it was.
TEST_F(CardsTest, UpdateKeywordRefusesContinueCards) {
    fits_test::raw_header_file(path("cont.fits"), UPDATE_BASE);
    const std::string before = bytes("cont.fits");
    FITS_ID id = open("cont.fits", 1);
    for (const char* card : {"CONTINUE  'zz'", "continue  'zz&'", "CONTINUE"}) {
        SCOPED_TRACE(std::string("card '") + card + "'");
        EXPECT_EQ(FITS_update_keyword(id, card), -1);
        EXPECT_EQ(FITS_err(), BAD_KEYCHAR);
        EXPECT_NE(std::string(FITS_last_errdetail()).find("CONTINUE"), std::string::npos);
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("cont.fits"), before);
}

// Each typed update replaces an existing value and appends a new keyword;
// a string too long for one card is kept whole.
TEST_F(CardsTest, TypedUpdatesWriteValuesAstropyReads) {
    const std::string long_text = std::string(70, 'x') + "'quoted'" + std::string(80, 'y');
    FITS_ID id = open("typed.fits", 2);
    EXPECT_EQ(FITS_update_bool_keyword(id, "SIMPLE", 1), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "BITPIX", 8), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "NAXIS", 0), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "COUNT", -5), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "COUNT", 2147483647), 1);
    EXPECT_EQ(FITS_update_bool_keyword(id, "FLAG", 0), 1);
    EXPECT_EQ(FITS_update_float_keyword(id, "RATIO", 0.25f), 1);
    EXPECT_EQ(FITS_update_double_keyword(id, "PRECISE", 1.0 / 3.0), 1);
    EXPECT_EQ(FITS_update_string_keyword(id, "NAME", "short"), 1);
    EXPECT_EQ(FITS_update_string_keyword(id, "NAME", "it's"), 1);
    EXPECT_EQ(FITS_update_string_keyword(id, "HISTORYX", long_text.c_str()), 1);
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::fitsverify_errors(path("typed.fits")), "");
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "h = fits.getheader(sys.argv[1])\n"
                                 "print(h['SIMPLE'], h['COUNT'], h['FLAG'], h['RATIO'], repr(h['PRECISE']),"
                                 " h['NAME'])\n"
                                 "print(h['HISTORYX'])",
                                 {path("typed.fits")}),
              "True 2147483647 False 0.25 0.3333333333333333 it's\n" + long_text + "\n");
}

// The float and double updates write the shortest text that reads back as
// the same value, in the library and in astropy, bit for bit: no more digits
// than the value needs, and a decimal point or an exponent so that it stays
// floating-point.  A replaced value keeps its comment; a new one has none.
TEST_F(CardsTest, RealUpdatesWriteShortestTextsThatReadBackExactly) {
    const float fsub = std::nextafter(FLT_MIN, 0.0f);  // the largest subnormal float
    const double dsub = std::nextafter(DBL_MIN, 0.0);
    const struct {
        RealKeyword key;
        const char* text;
    } cases[] = {
        {{"FPI", true, 3.14159274f}, "3.1415927"},
        {{"FMAX", true, FLT_MAX}, "3.4028235E+38"},
        {{"FNEGMAX", true, -FLT_MAX}, "-3.4028235E+38"},
        {{"FMIN", true, FLT_MIN}, "1.1754944E-38"},
        {{"FSUBMAX", true, fsub}, "1.1754942E-38"},
        {{"FSUBMIN", true, std::numeric_limits<float>::denorm_min()}, "1.4E-45"},
        {{"FTENTH", true, 0.1f}, "0.1"},
        {{"FNEGZERO", true, -0.0f}, "-0."},
        {{"FHUNDRED", true, 100.0f}, "100."},
        {{"RATIO", true, 0.25f}, "0.25"},  // replaces a value with a comment
        {{"DMAX", false, DBL_MAX}, "1.7976931348623157E+308"},
        {{"DMIN", false, DBL_MIN}, "2.2250738585072014E-308"},
        {{"DSUBMAX", false, dsub}, "2.225073858507201E-308"},
        {{"DSUBMIN", false, std::numeric_limits<double>::denorm_min()}, "4.9E-324"},
        {{"DNEGSUB", false, -std::numeric_limits<double>::denorm_min()}, "-4.9E-324"},
        {{"DTENTH", false, 0.1}, "0.1"},
        {{"DNEGZERO", false, -0.0}, "-0."},
        {{"DTHIRD", false, 1.0 / 3.0}, "0.3333333333333333"},
        {{"DHUNDRED", false, 100.0}, "100."},
        {{"DBIG", false, 1e300}, "1.0E+300"},
        {{"DTENBIL", false, 1e10}, "1.0E+10"},
        {{"DFLOAT", false, 3.14159274f}, "3.1415927410125732"},
        {{"HIERARCH ESO TEL FOCU SCALE", false, 2.5e-7}, "2.5E-07"},
    };
    FITS_ID id = new_primary("reals.fits");
    ASSERT_EQ(FITS_write_keyword(id, "RATIO   =                  0.5 / kept"), 1);
    std::vector<RealKeyword> keys;
    for (const auto& c : cases) keys.push_back(c.key);
    update_reals(id, keys);

    // NaN and the infinities have no FITS text: CFITSIO refuses them and the
    // keyword keeps its value.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FITS_update_double_keyword(id, "DTENTH", bad), -1);
        EXPECT_EQ(FITS_err(), BAD_F2C);
        EXPECT_EQ(FITS_update_float_keyword(id, "FTENTH", static_cast<float>(bad)), -1);
        EXPECT_EQ(FITS_err(), BAD_F2C);
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("reals.fits")), "");

    {
        fitsfile* f = nullptr;
        int status = 0;
        fits_open_file(&f, path("reals.fits").c_str(), READONLY, &status);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key.name);
            char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
            fits_read_keyword(f, c.key.name.c_str(), value, comment, &status);
            EXPECT_STREQ(value, c.text);
            EXPECT_STREQ(comment, c.key.name == "RATIO" ? "kept" : "");
        }
        char card[FLEN_CARD] = "";
        fits_read_card(f, "FTENTH", card, &status);
        EXPECT_STREQ(card, "FTENTH  =                  0.1");
        fits_close_file(f, &status);
        EXPECT_EQ(status, 0);
    }
    id = open("reals.fits", 0);
    expect_reals_read_back(id, path("reals.fits"), keys);
}

// Random floats and doubles of every exponent, drawn as bit patterns from a
// fixed seed, read back bit for bit in the library and in astropy.
TEST_F(CardsTest, RandomRealsReadBackBitForBit) {
    std::mt19937_64 random(20240611);
    std::vector<RealKeyword> keys;
    while (keys.size() < 400) {
        uint64_t bits = random();
        bool is_float = keys.size() % 2 == 0;
        double value = 0.0;
        if (is_float) {
            uint32_t b = static_cast<uint32_t>(bits);
            float f = 0.0f;
            std::memcpy(&f, &b, sizeof f);
            value = f;
        } else {
            std::memcpy(&value, &bits, sizeof value);
        }
        if (!std::isfinite(value)) continue;
        keys.push_back({(is_float ? "F" : "D") + std::to_string(keys.size()), is_float, value});
    }
    FITS_ID id = new_primary("random.fits");
    update_reals(id, keys);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(fits_test::fitsverify_errors(path("random.fits")), "");
    id = open("random.fits", 0);
    expect_reals_read_back(id, path("random.fits"), keys);
}

// A name CFITSIO puts on a HIERARCH card leaves less room for the value, and
// no CONTINUE card can carry the rest: a value the card cannot hold whole is
// refused and the keyword keeps its old value; one that fits is stored whole.
TEST_F(CardsTest, HierarchStringUpdateStoresWholeValueOrRefusesIt) {
    const std::string n59(59, 'N');
    const struct {
        std::string name;
        std::string value;
        bool stored;
    } cases[] = {
        {"LONGKEYWORDNAM1", std::string(52, 'a'), true},  // the longest its card holds
        {"LONGKEYWORDNAM2", std::string(53, 'a'), false},
        {"LONGKEYWORDNAM3", std::string(100, 'a'), false},  // as long as CONTINUE cards would take
        {n59 + "A", "ab", true},                            // CFITSIO's padding is cut, not the value
        {n59 + "B", "abcdefg", true},
        {n59 + "C", "abcdefgh", false},
        {n59 + "D", "abcde'", true},  // the doubled quote ends the card
        {n59 + "E", "ab'de'", false},  // the card would end inside the last doubled quote
        {"A.B", std::string(64, 'c'), true},  // a short name on a HIERARCH card for its dot
        {"C.D", std::string(65, 'c'), false},
        {"E.F", std::string(100, 'c'), false},
    };
    FITS_ID id = new_primary("hierarch.fits");
    std::vector<std::string> args = {path("hierarch.fits")};
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " = " + std::to_string(c.value.size()) + " characters");
        ASSERT_EQ(FITS_update_string_keyword(id, c.name.c_str(), "old"), 1);
        if (c.stored) {
            EXPECT_EQ(FITS_update_string_keyword(id, c.name.c_str(), c.value.c_str()), 1);
            EXPECT_EQ(FITS_err(), 0);
        } else {
            EXPECT_EQ(FITS_update_string_keyword(id, c.name.c_str(), c.value.c_str()), -1);
            EXPECT_EQ(FITS_err(), BAD_KEYCHAR);
        }
        args.push_back(c.name);
        expected += (c.stored ? c.value : "old") + "\n";
    }
    // A new keyword refused is not appended.
    EXPECT_EQ(FITS_update_string_keyword(id, "NEWLONGKEYWORD", std::string(60, 'z').c_str()), -1);
    EXPECT_EQ(FITS_err(), BAD_KEYCHAR);
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fits_test::fitsverify_errors(path("hierarch.fits")), "");
    EXPECT_EQ(fits_test::astropy("import sys, warnings\nfrom astropy.io import fits\n"
                                 "warnings.simplefilter('ignore')\n"
                                 "h = fits.getheader(sys.argv[1])\n"
                                 "values = {c.keyword: c.value for c in h.cards}\n"
                                 "for name in sys.argv[2:]: print(values[name])\n"
                                 "print(len(h))",
                                 args),
              expected + std::to_string(std::size(PRIMARY) + std::size(cases)) + "\n");
}

TEST_F(CardsTest, DeleteKeywordsEmptiesHeaderAndLeavesKeyOutOfBounds) {
    FITS_ID id = new_primary("delete.fits");
    for (int i = static_cast<int>(std::size(PRIMARY)); i < 12; ++i)
        ASSERT_EQ(FITS_update_int_keyword(id, ("KEY" + std::to_string(i)).c_str(), i), 1);

    int count = -1;
    EXPECT_EQ(FITS_delete_keywords(id, &count), 1);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(FITS_err(), KEY_OUT_BOUNDS);

    // The register still holds 203: the next clear, of an empty header, deletes
    // nothing and succeeds; so does one started on another handle.
    FITS_ID other = new_primary("other.fits");
    EXPECT_EQ(FITS_delete_keywords(id, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FITS_delete_keywords(other, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FITS_close_file(other), 1);
    EXPECT_EQ(record_count("other.fits"), static_cast<int>(std::size(PRIMARY)));

    // An empty header after a cleared register: nothing to delete, success.
    for (const char* card : PRIMARY) ASSERT_EQ(FITS_write_keyword(id, card), 1);
    ASSERT_EQ(FITS_delete_keywords(id, &count), 1);
    ASSERT_EQ(FITS_update_keyword(id, "X       = 1"), 1);
    ASSERT_EQ(FITS_delete_keywords(id, &count), 1);
    EXPECT_EQ(count, 1);
    for (const char* card : PRIMARY) ASSERT_EQ(FITS_write_keyword(id, card), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
}

// After an earlier failure the clear inherits the status and deletes nothing.
TEST_F(CardsTest, DeleteKeywordsAfterFailureDeletesNothing) {
    FITS_ID id = new_primary("keep.fits");
    int value = 0;
    ASSERT_EQ(FITS_read_int_keyword(id, "MISSING", &value), -1);
    int count = -1;
    EXPECT_EQ(FITS_delete_keywords(id, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FITS_err(), KEY_NO_EXIST);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(record_count("keep.fits"), static_cast<int>(std::size(PRIMARY)));
}

// CFITSIO would accept these writes to a read-only file and fail only at the
// close; they are refused at once and the file stays as it was.
TEST_F(CardsTest, WritesThroughReadOnlyHandleFailAtOnce) {
    {
        RawFile raw(path("ro.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
    }
    const std::string before = bytes("ro.fits");
    FITS_ID id = open("ro.fits", 0);
    int count = -1;
    const struct {
        const char* op;
        std::function<int()> call;
    } cases[] = {
        {"FITS_write_keyword", [&] { return FITS_write_keyword(id, "A       = 1"); }},
        {"FITS_add_keyword", [&] { return FITS_add_keyword(id, "A       = 1"); }},
        {"FITS_update_keyword", [&] { return FITS_update_keyword(id, "NAXIS   = 1"); }},
        {"FITS_update_int_keyword", [&] { return FITS_update_int_keyword(id, "A", 1); }},
        {"FITS_update_bool_keyword", [&] { return FITS_update_bool_keyword(id, "A", 1); }},
        {"FITS_update_float_keyword", [&] { return FITS_update_float_keyword(id, "A", 1); }},
        {"FITS_update_double_keyword", [&] { return FITS_update_double_keyword(id, "A", 1); }},
        {"FITS_update_string_keyword", [&] { return FITS_update_string_keyword(id, "A", "a"); }},
        {"FITS_delete_keywords", [&] { return FITS_delete_keywords(id, &count); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(FITS_err(), READONLY_FILE);
    }
    EXPECT_EQ(count, -1);
    EXPECT_EQ(FITS_write_keyword(id, "END"), 1);
    EXPECT_EQ(FITS_update_keyword(id, "END"), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("ro.fits"), before);
}

namespace {

// `value` without its trailing blanks, as FITS readers give a string back.
std::string without_trailing_blanks(std::string value) {
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

}  // namespace

// Every string of printable characters is stored whole, with CONTINUE cards
// when one card cannot hold it: runs of quotes (each doubled on the card, so
// that the cards split between quote pairs), of blanks, of '&' (the
// continuation mark itself), and a mix of them, of every length from 0 to
// 300, each replacing a long value the keyword had.  The library reads back
// every value, without its trailing blanks as FITS has it.  astropy reads
// them too, except two kinds of continued value its reader gets wrong in
// files of its own as well: one that ends in '&', which it takes for a
// continuation mark, and one with adjacent quotes, which it undoubles twice.
TEST_F(CardsTest, StringValuesOfEveryLengthAreStoredWhole) {
    const struct {
        char tag;
        std::string unit;
    } patterns[] = {{'Q', "'"}, {'B', " "}, {'A', "&"}, {'M', "'& a"}};
    const std::string placeholder(150, 'p');
    FITS_ID id = new_primary("strings.fits");
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const auto& p : patterns) {
        for (size_t len = 0; len <= 300; ++len) {
            std::string value;
            while (value.size() < len) value += p.unit;
            value.resize(len);
            const std::string name = p.tag + std::to_string(len);
            SCOPED_TRACE(name);
            ASSERT_EQ(FITS_update_string_keyword(id, name.c_str(), placeholder.c_str()), 1) << FITS_last_errdetail();
            ASSERT_EQ(FITS_update_string_keyword(id, name.c_str(), value.c_str()), 1) << FITS_last_errdetail();
            names.push_back(name);
            values.push_back(value);
        }
    }
    std::vector<char> text(1024);
    std::vector<std::string> args = {path("strings.fits")};
    std::string expected_astropy;
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        ASSERT_EQ(FITS_read_string_keyword(id, names[k].c_str(), text.data(), static_cast<int>(text.size())), 1);
        const std::string stored = without_trailing_blanks(values[k]);
        EXPECT_EQ(std::string(text.data()), stored);
        const size_t quoted = stored.size() + static_cast<size_t>(std::count(stored.begin(), stored.end(), '\''));
        if (quoted > 68 && (stored.back() == '&' || stored.find("''") != std::string::npos)) continue;
        args.push_back(names[k]);
        expected_astropy += stored + "|\n";
    }
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fitsverify_warnings(path("strings.fits")), "");
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "h = fits.getheader(sys.argv[1])\n"
                                 "for name in sys.argv[2:]: print(h[name] + '|')",
                                 args),
              expected_astropy);
}

// A value with a character FITS does not allow in a string is refused, and
// nothing is written: not its first card, not the LONGSTRN card.
TEST_F(CardsTest, StringValuesWithUnprintableCharactersAreRefused) {
    FITS_ID id = new_primary("unprintable.fits");
    ASSERT_EQ(FITS_update_string_keyword(id, "OLD", "kept"), 1);
    ASSERT_EQ(FITS_close_file(id), 1);
    const std::string before = bytes("unprintable.fits");
    id = open("unprintable.fits", 1);
    for (const std::string& value : {std::string("tab\there"), std::string("new\nline"), std::string("del\x7f"),
                                     std::string("\x80"), std::string("\xc3\xa9t\xc3\xa9"),
                                     std::string(150, 'x') + "\x01" + std::string(50, 'y')}) {
        for (const char* name : {"OLD", "NEW", "LONGKEYWORDNAME"}) {
            SCOPED_TRACE(std::string(name) + " = a value of " + std::to_string(value.size()) + " characters");
            EXPECT_EQ(FITS_update_string_keyword(id, name, value.c_str()), -1);
            EXPECT_EQ(FITS_err(), BAD_KEYCHAR);
            EXPECT_NE(std::string(FITS_last_errdetail()).find("not printable"), std::string::npos);
        }
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("unprintable.fits"), before);
}

// The first long string of a header brings the LONGSTRN card and its
// comments that announce the convention, once; a header of short strings
// has none.  fitsverify has no warning for any of them.
TEST_F(CardsTest, LongStringsAnnounceTheConventionOncePerHeader) {
    FITS_ID id = new_primary("longstrn.fits");
    const std::string long_value(200, 'v');
    ASSERT_EQ(FITS_update_string_keyword(id, "FIRST", long_value.c_str()), 1);
    ASSERT_EQ(FITS_update_string_keyword(id, "SECOND", long_value.c_str()), 1);
    ASSERT_EQ(FITS_update_string_keyword(id, "FIRST", (long_value + "w").c_str()), 1);
    int no_axes[1] = {0};
    for (int hdu = 1; hdu <= 2; ++hdu) {
        ASSERT_EQ(FITS_open_img_extension(id, 8, 0, no_axes), 1);
        for (const char* card : {"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                                 "NAXIS   =                    0", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1"})
            ASSERT_EQ(FITS_write_keyword(id, card), 1);
        ASSERT_EQ(FITS_update_string_keyword(id, "TEXT", hdu == 1 ? long_value.c_str() : "short"), 1);
    }
    ASSERT_EQ(FITS_close_file(id), 1);

    EXPECT_EQ(fitsverify_warnings(path("longstrn.fits")), "");
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "for hdu in fits.open(sys.argv[1]):\n"
                                 "    h = hdu.header\n"
                                 "    print(list(h.keys()).count('LONGSTRN'), h.get('LONGSTRN'), len(h['TEXT'] "
                                 "if 'TEXT' in h else h['FIRST']))",
                                 {path("longstrn.fits")}),
              "1 OGIP 1.0 201\n1 OGIP 1.0 200\n0 None 5\n");
}

// The structural keywords CFITSIO trusts when it parses a header are refused,
// through every card write, with CFITSIO's status for the keyword when it
// holds a value CFITSIO cannot take; the header stays as it was.
TEST_F(CardsTest, StructuralCardsCfitsioCannotTakeAreRefused) {
    const std::string text59(59, 's');
    const struct {
        const char* what;
        std::function<int(FITS_ID)> call;
        int status;
        const char* keyword;
    } cases[] = {
        {"GCOUNT = -5", [](FITS_ID id) { return FITS_write_keyword(id, "GCOUNT  =                   -5"); },
         BAD_GCOUNT, "GCOUNT"},
        {"GCOUNT = -5 (int)", [](FITS_ID id) { return FITS_update_int_keyword(id, "GCOUNT", -5); }, BAD_GCOUNT,
         "GCOUNT"},
        {"NAXIS2 = 59-character string",
         [&](FITS_ID id) { return FITS_update_string_keyword(id, "NAXIS2", text59.c_str()); }, BAD_NAXES,
         "NAXIS2"},
        {"NAXIS2 = 59-character string (card)",
         [&](FITS_ID id) { return FITS_update_keyword(id, ("NAXIS2  = '" + text59 + "'").c_str()); }, BAD_NAXES,
         "NAXIS2"},
        {"NAXIS1 = 60-digit integer",
         [](FITS_ID id) { return FITS_add_keyword(id, ("NAXIS1  = " + std::string(60, '9')).c_str()); }, BAD_NAXES,
         "NAXIS1"},
        {"NAXIS1 = 1.5", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS1  =                  1.5"); },
         BAD_NAXES, "NAXIS1"},
        {"NAXIS1 = 12abc", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS1  = 12abc"); }, BAD_NAXES,
         "NAXIS1"},
        {"naxis1 = -1", [](FITS_ID id) { return FITS_write_keyword(id, "naxis1  = -1"); }, BAD_NAXES, "NAXIS1"},
        {"NAXIS3 = -1 (int)", [](FITS_ID id) { return FITS_update_int_keyword(id, "NAXIS3", -1); }, BAD_NAXES,
         "NAXIS3"},
        {"NAXIS1 = 2.0 (float)", [](FITS_ID id) { return FITS_update_float_keyword(id, "NAXIS1", 2.0f); },
         BAD_NAXES, "NAXIS1"},
        {"NAXIS1 with no value", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS1"); }, BAD_NAXES, "NAXIS1"},
        {"BITPIX = 7", [](FITS_ID id) { return FITS_update_keyword(id, "BITPIX  =                    7"); },
         BAD_BITPIX, "BITPIX"},
        {"BITPIX = 8.0 (double)", [](FITS_ID id) { return FITS_update_double_keyword(id, "BITPIX", 8.0); },
         BAD_BITPIX, "BITPIX"},
        {"BITPIX = '16'", [](FITS_ID id) { return FITS_update_string_keyword(id, "BITPIX", "16"); }, BAD_BITPIX,
         "BITPIX"},
        {"NAXIS = 1000", [](FITS_ID id) { return FITS_update_int_keyword(id, "NAXIS", 1000); }, BAD_NAXIS,
         "NAXIS"},
        {"NAXIS = -1", [](FITS_ID id) { return FITS_update_keyword(id, "NAXIS   = -1"); }, BAD_NAXIS, "NAXIS"},
        {"NAXIS = T", [](FITS_ID id) { return FITS_update_bool_keyword(id, "NAXIS", 1); }, BAD_NAXIS, "NAXIS"},
        {"PCOUNT = -1", [](FITS_ID id) { return FITS_write_keyword(id, "PCOUNT  =                   -1"); },
         BAD_PCOUNT, "PCOUNT"},
        {"TFIELDS = 1000", [](FITS_ID id) { return FITS_write_keyword(id, "TFIELDS =                 1000"); },
         BAD_TFIELDS, "TFIELDS"},
        {"TFORM1 = 5", [](FITS_ID id) { return FITS_write_keyword(id, "TFORM1  =                    5"); },
         BAD_TFORM, "TFORM1"},
        {"TFORM2 = 'Z'", [](FITS_ID id) { return FITS_update_string_keyword(id, "TFORM2", "Z"); }, BAD_TFORM,
         "TFORM2"},
        {"TFORM3 = repeat beyond 64 bits",
         [](FITS_ID id) { return FITS_update_string_keyword(id, "TFORM3", "99999999999999999999J"); }, BAD_TFORM,
         "TFORM3"},
        {"TFORM4 = cell beyond 64 bits of bits",
         [](FITS_ID id) { return FITS_update_string_keyword(id, "TFORM4", "1000000000000000000M"); }, BAD_TFORM,
         "TFORM4"},
        {"TBCOL1 = 0", [](FITS_ID id) { return FITS_write_keyword(id, "TBCOL1  =                    0"); },
         BAD_TBCOL, "TBCOL1"},
        {"THEAP = -1", [](FITS_ID id) { return FITS_update_int_keyword(id, "THEAP", -1); }, BAD_HEAP_PTR, "THEAP"},
        {"SIMPLE = 1", [](FITS_ID id) { return FITS_update_keyword(id, "SIMPLE  =                    1"); },
         BAD_SIMPLE, "SIMPLE"},
        {"SIMPLE = 1 (int)", [](FITS_ID id) { return FITS_update_int_keyword(id, "SIMPLE", 1); }, BAD_SIMPLE,
         "SIMPLE"},
        {"XTENSION = 5", [](FITS_ID id) { return FITS_write_keyword(id, "XTENSION=                    5"); },
         UNKNOWN_EXT, "XTENSION"},
        // CFITSIO's header reader takes a HIERARCH card for the keyword after
        // "HIERARCH ", in any case and between any blanks.
        {"HIERARCH GCOUNT = -1000", [](FITS_ID id) { return FITS_write_keyword(id, "HIERARCH GCOUNT = -1000"); },
         BAD_GCOUNT, "GCOUNT"},
        {"hierarch pcount = -100000",
         [](FITS_ID id) { return FITS_add_keyword(id, "hierarch pcount = -100000"); }, BAD_PCOUNT, "PCOUNT"},
        {"HIERARCH NAXIS1 = -1 among blanks",
         [](FITS_ID id) { return FITS_update_keyword(id, "HIERARCH    NAXIS1    =   -1"); }, BAD_NAXES, "NAXIS1"},
        {"HIERARCH XTENSION = 5 (card)", [](FITS_ID id) { return FITS_write_keyword(id, "HIERARCH XTENSION = 5"); },
         UNKNOWN_EXT, "XTENSION"},
        {"HIERARCH PCOUNT = -100000 (int)",
         [](FITS_ID id) { return FITS_update_int_keyword(id, "HIERARCH PCOUNT", -100000); }, BAD_PCOUNT, "PCOUNT"},
        {"hierarch gcount = -1 (int) among blanks",
         [](FITS_ID id) { return FITS_update_int_keyword(id, "  hierarch   gcount  ", -1); }, BAD_GCOUNT, "GCOUNT"},
        {"HIERARCH BITPIX = T", [](FITS_ID id) { return FITS_update_bool_keyword(id, "HIERARCH BITPIX", 1); },
         BAD_BITPIX, "BITPIX"},
        {"HIERARCH NAXIS2 = 2.0 (double)",
         [](FITS_ID id) { return FITS_update_double_keyword(id, "HIERARCH NAXIS2", 2.0); }, BAD_NAXES, "NAXIS2"},
        {"HIERARCH TFORM1 = 'Z'",
         [](FITS_ID id) { return FITS_update_string_keyword(id, "HIERARCH TFORM1", "Z"); }, BAD_TFORM, "TFORM1"},
    };
    FITS_ID id = new_primary("structural.fits");
    ASSERT_EQ(FITS_close_file(id), 1);
    const std::string before = bytes("structural.fits");
    id = open("structural.fits", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(id), -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_NE(std::string(FITS_last_errdetail()).find(std::string("keyword ") + c.keyword), std::string::npos)
            << FITS_last_errdetail();
    }
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("structural.fits"), before);

    // The handle's own refusals come first, as for every other card.
    id = open("structural.fits", 0);
    EXPECT_EQ(FITS_write_keyword(id, "GCOUNT  =                   -5"), -1);
    EXPECT_EQ(FITS_err(), READONLY_FILE);
    EXPECT_EQ(FITS_update_int_keyword(id, "GCOUNT", -5), -1);
    EXPECT_EQ(FITS_err(), READONLY_FILE);
    ASSERT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(FITS_write_keyword(id, "GCOUNT  =                   -5"), -1);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
}

// A length or count is refused when, with the other sizes the header already
// declares, the data would count more bits than 64 bits hold: |BITPIX| x
// GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn), and THEAP + PCOUNT bytes.  A
// value that replaces its keyword's card is counted instead of the old one.
// The header declares more data than a disk holds, which CFITSIO would pad
// at the close: the steps run in a child under a file-size limit, and the
// header is made empty of data before the close.
TEST_F(CardsTest, SizesBeyond64BitsOfBitsAreRefused) {
    const struct {
        const char* what;
        std::function<int(FITS_ID)> call;
        int status;  // 0: the write succeeds
    } steps[] = {
        {"NAXIS = 2", [](FITS_ID id) { return FITS_update_int_keyword(id, "NAXIS", 2); }, 0},
        {"NAXIS1 = 2^32", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS1  =           4294967296"); }, 0},
        // 2^32 x 2^26 pixels of 16 bits make 2^62 bits; twice as many overflow.
        {"NAXIS2 = 2^27", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS2  =            134217728"); },
         BAD_NAXES},
        {"NAXIS2 = 2^26", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS2  =             67108864"); }, 0},
        {"NAXIS2 = 2^27 replacing 2^26",
         [](FITS_ID id) { return FITS_update_keyword(id, "NAXIS2  =            134217728"); }, BAD_NAXES},
        {"NAXIS2 = 2^25 replacing 2^26",  // counted with the old NAXIS2 it would overflow
         [](FITS_ID id) { return FITS_update_keyword(id, "NAXIS2  =             33554432"); }, 0},
        {"BITPIX = 64", [](FITS_ID id) { return FITS_update_int_keyword(id, "BITPIX", 64); }, BAD_BITPIX},
        {"GCOUNT = 4", [](FITS_ID id) { return FITS_update_int_keyword(id, "GCOUNT", 4); }, BAD_GCOUNT},
        {"HIERARCH GCOUNT = 4", [](FITS_ID id) { return FITS_write_keyword(id, "HIERARCH GCOUNT = 4"); },
         BAD_GCOUNT},
        {"GCOUNT = 2", [](FITS_ID id) { return FITS_update_int_keyword(id, "GCOUNT", 2); }, 0},
        {"PCOUNT = 2^63 - 1",
         [](FITS_ID id) { return FITS_write_keyword(id, "PCOUNT  =  9223372036854775807"); }, BAD_PCOUNT},
        {"PCOUNT = 0", [](FITS_ID id) { return FITS_update_int_keyword(id, "PCOUNT", 0); }, 0},
        // An axis beyond NAXIS is no part of the data until NAXIS takes it in.
        {"NAXIS3 = 4", [](FITS_ID id) { return FITS_write_keyword(id, "NAXIS3  =                    4"); }, 0},
        {"NAXIS = 3", [](FITS_ID id) { return FITS_update_int_keyword(id, "NAXIS", 3); }, BAD_NAXIS},
        {"THEAP = 2 x 10^18", [](FITS_ID id) { return FITS_write_keyword(id, "THEAP   =  2000000000000000000"); },
         BAD_HEAP_PTR},
        {"THEAP = 10^18", [](FITS_ID id) { return FITS_write_keyword(id, "THEAP   =  1000000000000000000"); }, 0},
        {"PCOUNT = 2 x 10^17 after THEAP",
         [](FITS_ID id) { return FITS_update_int_keyword(id, "PCOUNT", 200000000); }, 0},
        {"PCOUNT = 2 x 10^17 after THEAP",
         [](FITS_ID id) { return FITS_write_keyword(id, "PCOUNT  =   200000000000000000"); }, BAD_PCOUNT},
    };
    FITS_ID id = new_primary("sizes.fits");  // BITPIX 16, NAXIS 0
    ASSERT_EQ(FITS_close_file(id), 1);
    const std::string name = path("sizes.fits");
    std::string failures;
    int rc = fits_test::in_limited_child(1 << 20, [&] {
        FITS_ID child = -1;
        if (FITS_open_file(&child, name.c_str(), 1) != 1) return 91;
        int failed = 0;
        for (const auto& s : steps) {
            ++failed;
            const int result = s.call(child);
            if (result != (s.status == 0 ? 1 : -1) || FITS_err() != s.status) {
                std::printf("step %d (%s): %d, status %d: %s\n", failed, s.what, result, FITS_err(),
                            FITS_last_errdetail());
                return failed;
            }
            if (s.status != 0 && std::string(FITS_last_errdetail()).find("more bits than 64 bits") == std::string::npos)
                return failed;
        }
        if (FITS_update_int_keyword(child, "NAXIS", 0) != 1 || FITS_update_int_keyword(child, "PCOUNT", 0) != 1)
            return 92;
        return FITS_close_file(child) == 1 ? 0 : 93;
    });
    EXPECT_EQ(rc, 0) << "the step that failed, or the child's own failure";
}

// Correct structural cards pass unchanged, whatever card write brings them:
// every BITPIX, empty axes and groups, a variable-length column, and TFORM
// codes judged by the table type the header's XTENSION declares.
TEST_F(CardsTest, CorrectStructuralCardsAreWritten) {
    FITS_ID id = open("correct.fits", 2);
    for (const char* card : {"SIMPLE  =                    F", "BITPIX  =                  -64",
                             "NAXIS   =                    2", "NAXIS1  =                    0",
                             "NAXIS2  =                    0", "PCOUNT  =                    0",
                             "GCOUNT  =                    0", "TFORM1  = 'F8.2    '", "TFORM2  = '1PE(5)  '"})
        EXPECT_EQ(FITS_write_keyword(id, card), 1) << card;  // before a table type, either parser will do
    for (int bitpix : {8, 16, 32, 64, -32, -64}) EXPECT_EQ(FITS_update_int_keyword(id, "BITPIX", bitpix), 1);
    EXPECT_EQ(FITS_update_bool_keyword(id, "SIMPLE", 1), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "NAXIS", 999), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "NAXIS", 2), 1);

    const struct {
        const char* xtension;
        const char* good;
        const char* bad;
    } tables[] = {{"'BINTABLE'", "'1PE(5)'", "'F8.2'"}, {"'TABLE   '", "'F8.2'", "'1J'"}};
    int no_axes[1] = {0};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.xtension);
        ASSERT_EQ(FITS_open_img_extension(id, 8, 0, no_axes), 1);
        EXPECT_EQ(FITS_write_keyword(id, (std::string("XTENSION= ") + t.xtension).c_str()), 1);
        for (const char* card : {"BITPIX  =                    8", "NAXIS   =                    2",
                                 "NAXIS1  =                    8", "NAXIS2  =                    0",
                                 "PCOUNT  =                    0", "GCOUNT  =                    1",
                                 "TFIELDS =                    1", "TBCOL1  =                    1"})
            EXPECT_EQ(FITS_write_keyword(id, card), 1) << card;
        EXPECT_EQ(FITS_write_keyword(id, (std::string("TFORM1  = ") + t.bad).c_str()), -1);
        EXPECT_EQ(FITS_err(), BAD_TFORM);
        EXPECT_EQ(FITS_write_keyword(id, (std::string("TFORM1  = ") + t.good).c_str()), 1);
    }
    // CFITSIO reads these cards under a name that is no structural keyword:
    // "HIERARCH PCOUNT", "GCOUNT X", and a commentary card.
    EXPECT_EQ(FITS_write_keyword(id, "HIERARCH HIERARCH PCOUNT = -5"), 1);
    EXPECT_EQ(FITS_update_int_keyword(id, "HIERARCH GCOUNT X", -5), 1);
    EXPECT_EQ(FITS_write_keyword(id, "HISTORY PCOUNT = -5"), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
}

// GCOUNT = -5 under 10000 pixels gives data of negative size, and the next
// HDU made CFITSIO overflow a stack buffer while it filled the old one (the
// process aborted).  Refused, the header goes on and the file is valid.  The
// writes run in a child, so that a regression ends the child alone.
TEST_F(CardsTest, NegativeGcountIsRefusedAndTheNextHduFollows) {
    const std::string name = path("gcount.fits");
    int rc = fits_test::in_child([&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, name.c_str(), 2) != 1) return 90;
        int axes[1] = {10000};
        if (FITS_open_img_extension(id, 8, 1, axes) != 1) return 91;
        for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                 "NAXIS   =                    1", "NAXIS1  =                10000"})
            if (FITS_write_keyword(id, card) != 1) return 92;
        const bool refused = FITS_write_keyword(id, "GCOUNT  =                   -5") == -1 && FITS_err() == BAD_GCOUNT;
        if (FITS_write_keyword(id, "EXTEND  =                    T") != 1) return 93;
        int no_axes[1] = {0};
        if (FITS_open_img_extension(id, 8, 0, no_axes) != 1) return 2;
        for (const char* card : {"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                                 "NAXIS   =                    0", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1"})
            if (FITS_write_keyword(id, card) != 1) return 94;
        if (FITS_close_file(id) != 1) return 3;
        return refused ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (rc > 128 ? "the process ended on signal " + std::to_string(rc - 128) : "");
    EXPECT_EQ(fits_test::fitsverify_errors(name), "");
}

// NAXIS2 updated to a string of 59 characters, after rows were written, made
// CFITSIO overflow the message buffer of its integer conversion when the next
// HDU followed the table (the process aborted).  Refused, the table keeps
// its rows, which CFITSIO counts into NAXIS2.  The writes run in a child, as
// above.
TEST_F(CardsTest, TableRowCountAsLongStringIsRefusedAndTheTableKeepsItsRows) {
    const std::string name = path("naxis2.fits");
    int rc = fits_test::in_child([&] {
        FITS_ID id = -1;
        if (FITS_open_file(&id, name.c_str(), 2) != 1) return 90;
        int no_axes[1] = {0};
        if (FITS_open_img_extension(id, 8, 0, no_axes) != 1) return 91;
        for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                 "NAXIS   =                    0", "EXTEND  =                    T"})
            if (FITS_write_keyword(id, card) != 1) return 92;
        char tform[1][25] = {"1J"};
        if (FITS_open_new_table(id, 2, 1, tform) != 1) return 93;
        for (const char* card : {"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                 "NAXIS   =                    2", "NAXIS1  =                    4",
                                 "NAXIS2  =                    0", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1", "TFIELDS =                    1",
                                 "TTYPE1  = 'VALUE   '", "TFORM1  = '1J      '"})
            if (FITS_write_keyword(id, card) != 1) return 94;
        bool wrote = true;
        for (int v : {11, 22}) wrote = FITS_write_table(id, &v) == 1 && wrote;
        const bool refused = FITS_update_string_keyword(id, "NAXIS2", std::string(59, '7').c_str()) == -1 &&
                             FITS_err() == BAD_NAXES;
        if (FITS_open_img_extension(id, 8, 0, no_axes) != 1) return 3;
        for (const char* card : {"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                                 "NAXIS   =                    0", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1"})
            if (FITS_write_keyword(id, card) != 1) return 95;
        if (FITS_close_file(id) != 1) return 4;
        return refused && wrote ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (rc > 128 ? "the process ended on signal " + std::to_string(rc - 128) : "");
    EXPECT_EQ(fits_test::fitsverify_errors(name), "");
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "print(list(fits.getdata(sys.argv[1], 1).field(0)))",
                                 {name}),
              "[11, 22]\n");
}
