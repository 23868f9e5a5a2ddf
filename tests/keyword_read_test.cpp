// Reading keywords by name and walking a header.

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::raw_header_file;
using fits_test::RawFile;

namespace {

// A header of exactly three records.
const std::vector<std::string> THREE = {
    "SIMPLE  =                    T",
    "BITPIX  =                    8",
    "NAXIS   =                    0",
};

// The typed reads, by the name a case table gives them.
enum class Read { Int, Bool, Float, Double, String };

const char* read_name(Read read) {
    switch (read) {
        case Read::Int: return "int";
        case Read::Bool: return "bool";
        case Read::Float: return "float";
        case Read::Double: return "double";
        case Read::String: return "string";
    }
    return "?";
}

// What one typed read returned and left.
struct ReadResult {
    int exit_code;  // of the child that read, when read in one
    int rc;
    int status;
    int int_value;
    float float_value;
    double double_value;
    char text[FLEN_VALUE + 9];  // the string read's buffer, one terminator spare
};

// Reads keyword `key` of handle `id` with the typed read `read`.
ReadResult typed_read(FITS_ID id, const char* key, Read read) {
    ReadResult r{};
    r.int_value = -99;
    switch (read) {
        case Read::Int: r.rc = FITS_read_int_keyword(id, key, &r.int_value); break;
        case Read::Bool: r.rc = FITS_read_bool_keyword(id, key, &r.int_value); break;
        case Read::Float: r.rc = FITS_read_float_keyword(id, key, &r.float_value); break;
        case Read::Double: r.rc = FITS_read_double_keyword(id, key, &r.double_value); break;
        case Read::String: r.rc = FITS_read_string_keyword(id, key, r.text, FLEN_VALUE); break;
    }
    r.status = FITS_err();
    return r;
}

class KeywordReadTest : public fits_test::FitsTest {
protected:
    void SetUp() override {
        FitsTest::SetUp();
        // The end-of-walk flag outlives every test.  On a header with no
        // records the walk gives "END" and "" by turns, and "" clears it.
        FITS_ID empty = open("empty.fits", 2);
        char card[FLEN_CARD];
        FITS_read_next_keyword(empty, card);
        if (std::strcmp(card, "END") == 0) FITS_read_next_keyword(empty, card);
        EXPECT_STREQ(card, "");
    }

    std::string first(FITS_ID id) {
        char card[FLEN_CARD] = "unset";
        EXPECT_EQ(FITS_read_first_keyword(id, card), 1);
        return card;
    }

    std::string next(FITS_ID id) {
        char card[FLEN_CARD] = "unset";
        EXPECT_EQ(FITS_read_next_keyword(id, card), 1);
        return card;
    }

    // Reads `key` of `file` with `read` in a child process that opens the
    // file itself, so that an abort inside the read ends the child only.
    ReadResult read_in_child(const std::string& file, const char* key, Read read) {
        void* shared = mmap(nullptr, sizeof(ReadResult), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(shared, MAP_FAILED);
        if (shared == MAP_FAILED) return ReadResult{};
        auto* out = static_cast<ReadResult*>(shared);
        *out = ReadResult{};
        out->exit_code = fits_test::in_child([&] {
            FITS_ID id = -1;
            if (FITS_open_file(&id, path(file).c_str(), 0) != 1) return 3;
            *out = typed_read(id, key, read);
            return 0;
        });
        ReadResult r = *out;
        munmap(shared, sizeof(ReadResult));
        return r;
    }

    // CFITSIO's own integer read of `key` in `file`, for value texts short
    // enough that it reads them safely.
    ReadResult cfitsio_int_read(const std::string& file, const char* key) {
        ReadResult r{};
        r.int_value = -99;
        fitsfile* f = nullptr;
        int status = 0;
        fits_open_file(&f, path(file).c_str(), READONLY, &status);
        EXPECT_EQ(status, 0);
        fits_read_key(f, TINT, key, &r.int_value, nullptr, &status);
        r.status = status;
        r.rc = status == 0 ? 1 : -1;
        status = 0;
        fits_close_file(f, &status);
        return r;
    }
};

}  // namespace

// ---- Typed reads ------------------------------------------------------------

TEST_F(KeywordReadTest, TypedReadsConvertOrGiveCfitsioStatus) {
    raw_header_file(path("typed.fits"), {
        "SIMPLE  =                    T",
        "BITPIX  =                    8",
        "NAXIS   =                    0",
        "INTKEY  =                   42 / an integer",
        "NEGFLT  =                 -2.7",
        "BIGINT  =           3000000000",
        "HUGE    =              1.5D300",
        "NUMSTR  = '123'",
        "WORDS   = 'abc'",
        "CPLX    =           (1.0, 2.0)",
        "FALSEKEY=                    F",
        "UNDEF   =",
    });
    FITS_ID id = open("typed.fits", 0);
    const struct {
        Read read;
        const char* key;
        int rc;
        int status;
        double value;
    } cases[] = {
        {Read::Int, "INTKEY", 1, 0, 42},
        {Read::Int, "NEGFLT", 1, 0, -2},  // truncated toward zero
        {Read::Int, "NUMSTR", 1, 0, 123},
        {Read::Int, "BIGINT", -1, NUM_OVERFLOW, 0},
        {Read::Int, "WORDS", -1, BAD_C2D, 0},
        {Read::Int, "CPLX", -1, BAD_INTKEY, 0},
        {Read::Int, "UNDEF", -1, VALUE_UNDEFINED, 0},
        {Read::Int, "MISSING", -1, KEY_NO_EXIST, 0},
        {Read::Bool, "SIMPLE", 1, 0, 1},
        {Read::Bool, "FALSEKEY", 1, 0, 0},
        {Read::Bool, "WORDS", -1, BAD_LOGICALKEY, 0},
        {Read::Float, "NEGFLT", 1, 0, -2.7f},
        {Read::Float, "INTKEY", 1, 0, 42},
        {Read::Float, "NUMSTR", 1, 0, 123},
        {Read::Float, "HUGE", -1, NUM_OVERFLOW, 0},
        {Read::Float, "WORDS", -1, BAD_C2F, 0},
        {Read::Double, "HUGE", 1, 0, 1.5e300},
        {Read::Double, "NUMSTR", 1, 0, 123},
        {Read::Double, "CPLX", -1, BAD_DOUBLEKEY, 0},
        {Read::Double, "UNDEF", -1, VALUE_UNDEFINED, 0},
        {Read::Double, "MISSING", -1, KEY_NO_EXIST, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(read_name(c.read)) + " read of " + c.key);
        ReadResult r = typed_read(id, c.key, c.read);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.status, c.status);
        if (c.rc != 1) continue;
        if (c.read == Read::Float)
            EXPECT_FLOAT_EQ(r.float_value, static_cast<float>(c.value));
        else if (c.read == Read::Double)
            EXPECT_DOUBLE_EQ(r.double_value, c.value);
        else
            EXPECT_EQ(r.int_value, static_cast<int>(c.value));
    }
}

// CFITSIO's conversion refuses subnormal doubles with NUM_OVERFLOW, which
// the double update writes and astropy reads: the float and double reads
// take them (as a float they underflow to a zero of their sign, as other
// doubles below the float range do).  Values out of range, a text that
// underflows past the subnormals and one with junk after the number keep
// their refusal; of two cards of one name the first is read.
TEST_F(KeywordReadTest, SubnormalValuesReadWhileOverflowsStayRefused) {
    raw_header_file(path("subnormal.fits"), {
        "SIMPLE  =                    T",
        "BITPIX  =                    8",
        "NAXIS   =                    0",
        "TINY    =               5E-324",
        "TINYD   =               5D-324",
        "NEGTINY =            -4.9E-324",
        "SUBMAX  = 2.2250738585072009E-308",
        "STRTINY = '5E-324'",
        "DMIN    = 2.2250738585072014E-308",
        "FSUB    =              1.4E-45",
        "HUGE    =               1E+999",
        "UNDER   =               1E-400",
        "TRAIL   =              5E-324x",
        "DUP     =               5E-324",
        "DUP     =               1E-400",
        "DUP2    =               1E-400",
        "DUP2    =               5E-324",
    });
    const double tiny = std::numeric_limits<double>::denorm_min();
    const struct {
        Read read;
        const char* key;
        int status;
        double value;  // as a float for the float read
    } cases[] = {
        {Read::Double, "TINY", 0, tiny},
        {Read::Double, "TINYD", 0, tiny},
        {Read::Double, "NEGTINY", 0, -tiny},
        {Read::Double, "SUBMAX", 0, std::nextafter(DBL_MIN, 0.0)},
        {Read::Double, "STRTINY", 0, tiny},
        {Read::Double, "DMIN", 0, DBL_MIN},
        {Read::Double, "HUGE", NUM_OVERFLOW, 0},
        {Read::Double, "UNDER", NUM_OVERFLOW, 0},
        {Read::Double, "TRAIL", NUM_OVERFLOW, 0},
        {Read::Double, "DUP", 0, tiny},
        {Read::Double, "DUP2", NUM_OVERFLOW, 0},
        {Read::Float, "TINY", 0, 0.0},
        {Read::Float, "NEGTINY", 0, -0.0},
        {Read::Float, "SUBMAX", 0, 0.0},
        {Read::Float, "FSUB", 0, std::numeric_limits<float>::denorm_min()},
        {Read::Float, "HUGE", NUM_OVERFLOW, 0},
        {Read::Float, "UNDER", NUM_OVERFLOW, 0},
        {Read::Float, "DUP", 0, 0.0},
    };
    FITS_ID id = open("subnormal.fits", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(read_name(c.read)) + " read of " + c.key);
        ReadResult r = typed_read(id, c.key, c.read);
        EXPECT_EQ(r.rc, c.status == 0 ? 1 : -1);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 0) {
            EXPECT_NE(std::string(FITS_last_errdetail()), "");
            continue;
        }
        EXPECT_STREQ(FITS_last_errdetail(), "");
        if (c.read == Read::Float) {
            float expected = static_cast<float>(c.value);
            EXPECT_EQ(std::memcmp(&r.float_value, &expected, sizeof expected), 0) << r.float_value;
        } else {
            EXPECT_EQ(std::memcmp(&r.double_value, &c.value, sizeof c.value), 0) << r.double_value;
        }
    }
    // A later failure's detail is its own.
    double value = 0.0;
    ASSERT_EQ(FITS_read_double_keyword(id, "TINY", &value), 1);
    ASSERT_EQ(FITS_read_double_keyword(id, "HUGE", &value), -1);
    EXPECT_EQ(std::string(FITS_last_errdetail()).find("5E-324"), std::string::npos) << FITS_last_errdetail();
    EXPECT_NE(std::string(FITS_last_errdetail()).find("1E+999"), std::string::npos) << FITS_last_errdetail();
}

// The copy fills the caller's buffer up to maxchar - 1 with the value and
// zeros, ends it with a terminator, and touches nothing beyond.
TEST_F(KeywordReadTest, StringReadCopiesAtMostMaxcharMinusOne) {
    raw_header_file(path("strings.fits"), {
        "SIMPLE  =                    T",
        "BITPIX  =                    8",
        "NAXIS   =                    0",
        "SEVEN   = 'abcdefg'",
        "QUOTE   = 'it''s'",
        "NUMBER  =                   42",
        "AMP     = 'abc&'",
        "UNDEF   =",
    });
    FITS_ID id = open("strings.fits", 0);
    const struct {
        const char* key;
        int maxchar;
        int rc;
        int status;
        const char* text;
    } cases[] = {
        {"SEVEN", 5, 1, 0, "abcd"},
        {"SEVEN", 8, 1, 0, "abcdefg"},
        {"SEVEN", 12, 1, 0, "abcdefg"},
        {"SEVEN", 1, 1, 0, ""},
        {"QUOTE", 12, 1, 0, "it's"},
        {"NUMBER", 12, 1, 0, "42"},
        {"AMP", 12, 1, 0, "abc&"},  // no CONTINUE card follows
        {"UNDEF", 12, -1, VALUE_UNDEFINED, ""},
        {"MISSING", 12, -1, KEY_NO_EXIST, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " into " + std::to_string(c.maxchar) + " bytes");
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(FITS_read_string_keyword(id, c.key, buf, c.maxchar), c.rc);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_STREQ(buf, c.text);
        for (int i = static_cast<int>(std::strlen(c.text)); i < c.maxchar; ++i) EXPECT_EQ(buf[i], '\0') << i;
        for (int i = c.maxchar; i < static_cast<int>(sizeof buf); ++i) EXPECT_EQ(buf[i], '#') << i;
    }
}

// A value written with the long-string convention spans CONTINUE cards;
// the string read takes all of it before the maxchar rule cuts it.
TEST_F(KeywordReadTest, StringReadTakesContinuedValueWhole) {
    std::string value;
    for (int i = 0; value.size() < 150; ++i) value += " part" + std::to_string(i);
    {
        RawFile raw(path("long.fits"));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        fits_write_key_longstr(raw.fptr(), "LONGSTR", value.c_str(), "spans cards", raw.status());
        fits_write_key_str(raw.fptr(), "AFTER", "x", nullptr, raw.status());
    }
    FITS_ID id = open("long.fits", 0);
    char card[FLEN_CARD];
    ASSERT_EQ(FITS_read_keyword(id, "CONTINUE", card), 1) << "the value is not continued";

    std::vector<char> buf(400, '#');
    EXPECT_EQ(FITS_read_string_keyword(id, "LONGSTR", buf.data(), 300), 1);
    EXPECT_EQ(std::string(buf.data()), value);
    EXPECT_EQ(buf[299], '\0');

    std::fill(buf.begin(), buf.end(), '#');
    EXPECT_EQ(FITS_read_string_keyword(id, "LONGSTR", buf.data(), 100), 1);
    EXPECT_EQ(std::string(buf.data()), value.substr(0, 99));
    EXPECT_EQ(buf[100], '#');

    // The keyword after the continued value is found as usual.
    EXPECT_EQ(FITS_read_string_keyword(id, "AFTER", buf.data(), 10), 1);
    EXPECT_STREQ(buf.data(), "x");
}

TEST_F(KeywordReadTest, ReadKeywordCopiesWholeCardOrNothing) {
    raw_header_file(path("cards.fits"), {
        "SIMPLE  =                    T",
        "BITPIX  =                    8",
        "NAXIS   =                    0",
        "OBSERVER= 'Ada'                / who observed",
        "COMMENT a comment card",
    });
    FITS_ID id = open("cards.fits", 0);
    char card[FLEN_CARD];
    EXPECT_EQ(FITS_read_keyword(id, "OBSERVER", card), 1);
    EXPECT_STREQ(card, "OBSERVER= 'Ada'                / who observed");
    EXPECT_EQ(FITS_read_keyword(id, "COMMENT", card), 1);
    EXPECT_STREQ(card, "COMMENT a comment card");
    // CFITSIO leaves the last card it searched; the caller gets nothing.
    std::strcpy(card, "unset");
    EXPECT_EQ(FITS_read_keyword(id, "MISSING", card), -1);
    EXPECT_EQ(FITS_err(), KEY_NO_EXIST);
    EXPECT_STREQ(card, "");
}

// ---- Long value texts ---------------------------------------------------------

// CFITSIO's integer read aborts the process on a value text of 29 or more
// characters that does not convert.  Every typed read of such values, each
// in a child, returns instead; the int read fails as CFITSIO fails on a short
// value of the same kind.
TEST_F(KeywordReadTest, LongValueTextsNeverAbortAnyTypedRead) {
    std::vector<std::string> cards = THREE;
    cards.push_back("WORD    = 'abc'");
    cards.push_back("BIG     = 3000000000");
    std::vector<std::string> strings, integers;
    for (int n = 27; n <= 68; ++n) {  // value texts of 29 to 70 characters
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
        strings.push_back(s);
        char card[FLEN_CARD];
        std::snprintf(card, sizeof card, "S%-7d= '%s'", n, s.c_str());
        cards.push_back(card);
    }
    for (int n = 27; n <= 70; ++n) {
        std::string d;
        for (int i = 0; i < n; ++i) d += static_cast<char>('1' + i % 9);
        integers.push_back(d);
        char card[FLEN_CARD];
        std::snprintf(card, sizeof card, "I%-7d= %s", n, d.c_str());
        cards.push_back(card);
    }
    raw_header_file(path("long.fits"), cards);
    ReadResult short_string = cfitsio_int_read("long.fits", "WORD");
    ReadResult short_integer = cfitsio_int_read("long.fits", "BIG");
    ASSERT_EQ(short_string.status, BAD_C2D);
    ASSERT_EQ(short_integer.status, NUM_OVERFLOW);

    const Read reads[] = {Read::Int, Read::Bool, Read::Float, Read::Double, Read::String};
    for (const std::string& s : strings) {
        std::string key = "S" + std::to_string(s.size());
        for (Read read : reads) {
            SCOPED_TRACE(std::string(read_name(read)) + " read of a string of " + std::to_string(s.size()));
            ReadResult r = read_in_child("long.fits", key.c_str(), read);
            ASSERT_EQ(r.exit_code, 0) << "the read did not return";
            switch (read) {
                case Read::Int:
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.status, short_string.status);
                    EXPECT_EQ(r.int_value, -99);
                    break;
                case Read::Bool:
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.status, BAD_LOGICALKEY);
                    break;
                case Read::Float:
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.status, BAD_C2F);
                    break;
                case Read::Double:
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.status, BAD_C2D);
                    break;
                case Read::String:
                    EXPECT_EQ(r.rc, 1);
                    EXPECT_EQ(std::string(r.text), s);
                    break;
            }
        }
    }
    for (const std::string& d : integers) {
        std::string key = "I" + std::to_string(d.size());
        double number = std::strtod(d.c_str(), nullptr);
        for (Read read : reads) {
            SCOPED_TRACE(std::string(read_name(read)) + " read of an integer of " + std::to_string(d.size()) +
                         " digits");
            ReadResult r = read_in_child("long.fits", key.c_str(), read);
            ASSERT_EQ(r.exit_code, 0) << "the read did not return";
            switch (read) {
                case Read::Int:
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.status, short_integer.status);
                    EXPECT_EQ(r.int_value, -99);
                    break;
                case Read::Bool:
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.status, NUM_OVERFLOW);
                    break;
                case Read::Float:
                    if (number <= FLT_MAX) {
                        EXPECT_EQ(r.rc, 1);
                        EXPECT_FLOAT_EQ(r.float_value, static_cast<float>(number));
                    } else {
                        EXPECT_EQ(r.rc, -1);
                        EXPECT_EQ(r.status, NUM_OVERFLOW);
                    }
                    break;
                case Read::Double:
                    EXPECT_EQ(r.rc, 1);
                    EXPECT_DOUBLE_EQ(r.double_value, number);
                    break;
                case Read::String:
                    EXPECT_EQ(r.rc, 1);
                    EXPECT_EQ(std::string(r.text), d);
                    break;
            }
        }
    }
}

// A long value text read as int gives what CFITSIO gives for a short text of
// the same kind: the same value, or the same status.  Texts of 28 characters,
// which still go to CFITSIO's own read, return as well.
TEST_F(KeywordReadTest, LongIntTextsReadAsCfitsioReadsShortOnesOfTheirKind) {
    const struct {
        const char* what;
        const char* long_text;
        const char* short_text;
    } cases[] = {
        {"leading zeros", "0000000000000000000000000000042", "42"},
        {"fraction, truncated toward zero", "-00000000000000000000000042.9", "-42.9"},
        {"the largest int", "2147483647.900000000000000000", "2147483647.9"},
        {"above the largest int", "2147483648.000000000000000000", "2147483648.0"},
        {"the smallest int", "-2147483648.90000000000000000", "-2147483648.9"},
        {"below the smallest int", "-2147483649.00000000000000000", "-2147483649.0"},
        {"exponent", "1.0000000000000000000000000D+05", "1.0D+05"},
        {"exponent beyond int", "1.0000000000000000000000000E+30", "1.0E+30"},
        {"complex", "(1.000000000000000, 2.00000000000000)", "(1.0, 2.0)"},
        {"complex of 28 characters", "(1.00000000000, 2.000000000)", "(1.0, 2.0)"},
        {"number in a string", "'                           42'", "'42'"},
        {"fraction in a string", "'                        -42.7'", "'-42.7'"},
        {"NaN in a string", "'                          NaN'", "'NaN'"},
        {"word in a string", "'abcdefghijklmnopqrstuvwxyz0123'", "'abc'"},
        {"integer with trailing junk", "0000000000000000000000000012X", "12X"},
        {"integer of 28 with trailing junk", "000000000000000000000000012X", "12X"},
        {"long integer with trailing junk", "123456789012345678901234567890X", "12345678901234567890X"},
        {"largest long with trailing junk", "000000000009223372036854775807X", "9223372036854775807X"},
        {"hexadecimal", "0x0000000000000000000000000010", "0x10"},
        {"lower-case exponent", "0000000000000000000000000001e5", "1e5"},
        {"fraction with trailing junk", "1.2345678901234567890123456789X", "1.2X"},
        {"unquoted NaN", "NaNNaNNaNNaNNaNNaNNaNNaNNaNNaN", "NaN"},
        {"logical-looking word", "FALSEFALSEFALSEFALSEFALSEFALSE", "FALSE"},
    };
    std::vector<std::string> cards = THREE;
    int i = 0;
    for (const auto& c : cases) {
        char card[FLEN_CARD];
        std::snprintf(card, sizeof card, "LONG%-4d= %s", i, c.long_text);
        cards.push_back(card);
        std::snprintf(card, sizeof card, "SHORT%-3d= %s", i, c.short_text);
        cards.push_back(card);
        ++i;
    }
    raw_header_file(path("kinds.fits"), cards);
    i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.long_text);
        ASSERT_GE(std::strlen(c.long_text), 28u);
        ASSERT_LT(std::strlen(c.short_text), 28u);
        std::string long_key = "LONG" + std::to_string(i), short_key = "SHORT" + std::to_string(i);
        ++i;
        ReadResult expected = cfitsio_int_read("kinds.fits", short_key.c_str());
        ReadResult r = read_in_child("kinds.fits", long_key.c_str(), Read::Int);
        ASSERT_EQ(r.exit_code, 0) << "the read did not return";
        EXPECT_EQ(r.rc, expected.rc);
        EXPECT_EQ(r.status, expected.status);
        EXPECT_EQ(r.int_value, expected.int_value);
    }
}

// ---- Header walk ------------------------------------------------------------

// Records 1 to n, then "END", "", "END", "" ... for as long as the caller
// asks, every call a success.
TEST_F(KeywordReadTest, WalkEndsWithEndThenEmptyOverAndOver) {
    raw_header_file(path("three.fits"), THREE);
    FITS_ID id = open("three.fits", 0);
    EXPECT_EQ(first(id), THREE[0]);
    EXPECT_EQ(next(id), THREE[1]);
    EXPECT_EQ(next(id), THREE[2]);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(next(id), "END");
        EXPECT_EQ(FITS_err(), 0);
        EXPECT_EQ(next(id), "");
        EXPECT_EQ(FITS_err(), 0);
    }
}

// A blank record arrives as two blanks, so that only the end of the walk
// gives the empty string; record 1 is delivered as it stands.
TEST_F(KeywordReadTest, BlankRecordAfterTheFirstArrivesAsTwoBlanks) {
    raw_header_file(path("blank.fits"), {THREE[0], THREE[1], THREE[2], "", "COMMENT after the blank"});
    FITS_ID id = open("blank.fits", 0);
    EXPECT_EQ(first(id), THREE[0]);
    EXPECT_EQ(next(id), THREE[1]);
    EXPECT_EQ(next(id), THREE[2]);
    EXPECT_EQ(next(id), "  ");
    EXPECT_EQ(next(id), "COMMENT after the blank");
    EXPECT_EQ(next(id), "END");
    EXPECT_EQ(next(id), "");

    // No valid file starts with a blank record: this header is built in a
    // new file and never read from disk.
    FITS_ID made = open("blank_first.fits", 2);
    ASSERT_EQ(FITS_write_keyword(made, ""), 1);
    ASSERT_EQ(FITS_write_keyword(made, "COMMENT second"), 1);
    EXPECT_EQ(first(made), "");
    EXPECT_EQ(next(made), "COMMENT second");
    EXPECT_EQ(next(made), "END");
    EXPECT_EQ(next(made), "");
}

// The walk position of a slot that never walked is 0, so a walk begun with
// FITS_read_next_keyword delivers record 1 first.
TEST_F(KeywordReadTest, WalkWithoutFirstOnFreshSlotStartsAtRecordOne) {
    // Tests of this file walk on low slots only; each run of this test takes
    // a higher slot than the last, which no walk has used.
    static int fresh_slot = 50;
    if (fresh_slot >= 100) GTEST_SKIP() << "no slot left that never walked";
    raw_header_file(path("three.fits"), THREE);
    FITS_ID id = -1;
    while (id < fresh_slot) {
        id = open("three.fits", 0);
        ASSERT_GE(id, 0);
    }
    ASSERT_EQ(id, fresh_slot);
    ++fresh_slot;
    EXPECT_EQ(next(id), THREE[0]);
    EXPECT_EQ(next(id), THREE[1]);
    EXPECT_EQ(next(id), THREE[2]);
    EXPECT_EQ(next(id), "END");
    EXPECT_EQ(next(id), "");
}

// One end flag serves all handles: the "" that follows "END" goes to
// whichever handle asks next, and each handle keeps its own position.
TEST_F(KeywordReadTest, EndFlagIsSharedAcrossHandles) {
    raw_header_file(path("a.fits"), THREE);
    raw_header_file(path("b.fits"), {THREE[0], THREE[1], THREE[2], "COMMENT only in b"});
    FITS_ID a = open("a.fits", 0);
    FITS_ID b = open("b.fits", 0);
    EXPECT_EQ(first(b), THREE[0]);
    EXPECT_EQ(first(a), THREE[0]);
    EXPECT_EQ(next(a), THREE[1]);
    EXPECT_EQ(next(a), THREE[2]);
    EXPECT_EQ(next(a), "END");
    EXPECT_EQ(next(b), "");  // a's end, delivered to b; b does not move
    EXPECT_EQ(next(b), THREE[1]);
    EXPECT_EQ(next(a), "END");  // a is still past its last record
    EXPECT_EQ(next(a), "");
    EXPECT_EQ(next(b), THREE[2]);
    EXPECT_EQ(next(b), "COMMENT only in b");
    EXPECT_EQ(next(b), "END");
    EXPECT_EQ(next(b), "");
}

// FITS_read_first_keyword leaves the flag set after "END": the restarted
// walk delivers "" before it goes on with record 2.
TEST_F(KeywordReadTest, WalkRestartedAfterEndDeliversEmptyFirst) {
    raw_header_file(path("three.fits"), THREE);
    FITS_ID id = open("three.fits", 0);
    EXPECT_EQ(first(id), THREE[0]);
    EXPECT_EQ(next(id), THREE[1]);
    EXPECT_EQ(next(id), THREE[2]);
    EXPECT_EQ(next(id), "END");
    EXPECT_EQ(first(id), THREE[0]);
    EXPECT_EQ(next(id), "");
    EXPECT_EQ(next(id), THREE[1]);
    EXPECT_EQ(next(id), THREE[2]);
    EXPECT_EQ(next(id), "END");
    EXPECT_EQ(next(id), "");
}
