// Faults from outside the caller's control: damaged and foreign files,
// directories and permissions, exhausted handles and descriptors, a full
// disk and failing allocations.  Each ends in -1 with a status that says
// why, never in a signal or a leak.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "verdict.h"

namespace fs = std::filesystem;
using fits_test::astropy;
using fits_test::binary_table_cards;
using fits_test::file_bytes;
using fits_test::FitsTest;
using fits_test::header_block;
using fits_test::RawFile;
using fits_test::write_cards;
using fits_test::write_file;

namespace {

constexpr int IMAGE_SIDE = 100;  // the sample's primary image is IMAGE_SIDE x IMAGE_SIDE shorts
constexpr int SAMPLE_ROWS = 300;
constexpr int SAMPLE_TEXT = 20;  // width of the sample table's string column

const std::vector<std::string> EMPTY_PRIMARY = {"SIMPLE  =                    T", "BITPIX  =                    8",
                                                "NAXIS   =                    0", "EXTEND  =                    T"};

// Open file descriptors of this process.
int open_descriptors() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

class FaultsTest : public FitsTest {
protected:
    // A primary image of IMAGE_SIDE x IMAGE_SIDE shorts and a binary table of
    // SAMPLE_ROWS rows (1J, 20A), written with raw CFITSIO.
    std::string write_sample(const std::string& name) {
        RawFile raw(path(name));
        long naxes[2] = {IMAGE_SIDE, IMAGE_SIDE};
        std::vector<short> pixels(IMAGE_SIDE * IMAGE_SIDE);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<short>(i % 1000);
        fits_create_img(raw.fptr(), SHORT_IMG, 2, naxes, raw.status());
        fits_write_img(raw.fptr(), TSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), raw.status());
        char* ttype[] = {const_cast<char*>("N"), const_cast<char*>("NAME")};
        char* tform[] = {const_cast<char*>("1J"), const_cast<char*>("20A")};
        fits_create_tbl(raw.fptr(), BINARY_TBL, SAMPLE_ROWS, 2, ttype, tform, nullptr, "SAMPLE", raw.status());
        std::vector<int> n(SAMPLE_ROWS);
        for (int i = 0; i < SAMPLE_ROWS; ++i) n[i] = i + 1;
        fits_write_col(raw.fptr(), TINT, 1, 1, 1, SAMPLE_ROWS, n.data(), raw.status());
        return path(name);
    }
};

// ---- Damaged and foreign files ----------------------------------------------

// Files cut short anywhere, empty or not FITS at all: the open or the first
// read that meets the damage fails with CFITSIO's status, and every handle
// that was opened closes with 1.
TEST_F(FaultsTest, TruncatedAndForeignFilesFailWithCFITSIOStatus) {
    const std::string whole = file_bytes(write_sample("whole.fits"));
    const long table_data = 2880 + 20160 + 2880;  // primary header, image data, table header
    std::string text;
    while (text.size() < 3 * 2880) text += "These lines are text, not FITS.\n";
    const struct {
        const char* what;
        std::string bytes;
        const char* fails;  // the first call to fail
        int status;
    } cases[] = {
        {"an empty file", "", "FITS_open_file", END_OF_FILE},
        {"a text file", text, "FITS_open_file", UNKNOWN_REC},
        {"a cut inside the primary header", whole.substr(0, 1000), "FITS_open_file", READ_ERROR},
        {"a cut right after the primary header", whole.substr(0, 2880), "FITS_read_image", READ_ERROR},
        {"a cut inside the image data", whole.substr(0, 2880 + 5000), "FITS_read_image", READ_ERROR},
        {"a cut inside the table data", whole.substr(0, table_data + 1000), "FITS_read_table", READ_ERROR},
        {"one byte short", whole.substr(0, whole.size() - 1), "FITS_read_table", READ_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("cut.fits"), c.bytes);
        FITS_ID id = -5;
        int opened = FITS_open_file(&id, path("cut.fits").c_str(), 0);
        std::string failed = opened == 1 ? "" : "FITS_open_file";
        int status = FITS_err();
        if (opened == 1) {
            auto note = [&](const char* op, int result) {
                EXPECT_TRUE(result == 1 || result == -1) << op << " returned " << result;
                if (result != 1 && failed.empty()) {
                    failed = op;
                    status = FITS_err();
                }
            };
            std::vector<short> pixels(IMAGE_SIDE * IMAGE_SIDE);
            note("FITS_open_old_img", FITS_open_old_img(id, 0));
            note("FITS_read_image", FITS_read_image(id, pixels.data()));
            int nrows = 0, ncols = 0;
            if (failed.empty()) note("FITS_open_old_table", FITS_open_old_table(id, 1, &nrows, &ncols));
            int n = 0;
            char name[SAMPLE_TEXT + 1];
            for (int row = 1; row <= nrows && failed.empty(); ++row) {
                note("FITS_read_table", FITS_read_table(id, &n, name));
                if (failed.empty()) {
                    EXPECT_EQ(n, row);
                }
            }
            EXPECT_EQ(FITS_close_file(id), 1);
        } else {
            EXPECT_EQ(id, -5);
        }
        EXPECT_EQ(failed, c.fails);
        EXPECT_EQ(status, c.status);
    }
}

// A header whose axes claim terabytes is opened without allocating them;
// reads and copies of its missing data fail at the end of the file.
TEST_F(FaultsTest, AxesClaimingTerabytesFailAtTheEndOfTheFile) {
    write_file(path("huge.fits"),
               header_block({"SIMPLE  =                    T", "BITPIX  =                   64",
                             "NAXIS   =                    2", "NAXIS1  =                  100",
                             "NAXIS2  =           2000000000"}));
    FITS_ID id = open("huge.fits", 0);
    EXPECT_EQ(FITS_open_old_img(id, 0), 1);
    int nrows = 0, colsize = 0;
    EXPECT_EQ(FITS_open_old_image(id, 0, &nrows, &colsize), 1);
    EXPECT_EQ(colsize, 200);
    std::vector<long long> row(100);
    EXPECT_EQ(FITS_read_image_row(id, row.data()), -1);
    EXPECT_EQ(FITS_err(), END_OF_FILE);

    // CFITSIO copies the data block by block and goes on through all of
    // them after the first read fails; the copy runs in a child that is
    // stopped if it does not end in time.
    const std::string copy = path("copy.fits");
    int rc = fits_test::in_child([&] {
        alarm(10);
        FITS_ID dst = -1;
        if (FITS_open_file(&dst, copy.c_str(), 2) != 1) return 90;
        if (FITS_copy_hduno(id, 0, dst) != -1) return 91;
        return FITS_err() == END_OF_FILE ? 0 : 92;
    });
    EXPECT_EQ(rc, 0) << (rc == 128 + SIGALRM ? "FITS_copy_hduno did not end within 10 s" : "");
    EXPECT_EQ(FITS_close_file(id), 1);
}

// A keyword that a damaged header holds twice, a short value first and a
// long text after it that is no number: each integer read answers for one
// card, as a header holding that card alone would, and nothing aborts.
TEST_F(FaultsTest, RepeatedKeywordWithLongTextReadsAsIntWithoutAbort) {
    const std::string long_text = "DUP     = 'a long string value that does not convert to a number'";
    const std::vector<std::string> start = {"SIMPLE  =                    T", "BITPIX  =                    8",
                                            "NAXIS   =                    0"};
    std::vector<std::string> alone = start, twice = start;
    alone.push_back(long_text);
    twice.push_back("DUP     =                    1");
    twice.push_back(long_text);
    write_file(path("alone.fits"), header_block(alone));
    write_file(path("twice.fits"), header_block(twice));

    FITS_ID id = open("alone.fits", 0);
    int value = -7;
    const int expected_result = FITS_read_int_keyword(id, "DUP", &value);
    const int expected_status = FITS_err();
    ASSERT_EQ(expected_result, -1);
    EXPECT_EQ(FITS_close_file(id), 1);

    // CFITSIO's integer conversion of the long text aborts the process, so
    // the reads run in a child.
    const std::string twice_path = path("twice.fits");
    int rc = fits_test::in_child([&] {
        FITS_ID dup = -1;
        if (FITS_open_file(&dup, twice_path.c_str(), 0) != 1) return 90;
        int n = -7;
        if (FITS_read_int_keyword(dup, "DUP", &n) != 1 || n != 1) return 91;
        if (FITS_read_int_keyword(dup, "DUP", &n) != expected_result || FITS_err() != expected_status) return 92;
        return FITS_close_file(dup) == 1 ? 0 : 93;
    });
    EXPECT_EQ(rc, 0) << (rc == 128 + SIGABRT ? "the process aborted inside CFITSIO's integer conversion" : "");
}

// ---- Wide string columns ------------------------------------------------------

// A 2000-character string column makes the round trip whole; a column wider
// than CFITSIO can convert (28800 characters) fails with COL_TOO_WIDE both
// ways, and the file still closes.
TEST_F(FaultsTest, WideStringColumnsRoundTripOrFailWithColTooWide) {
    const struct {
        int width;
        int status;
    } cases[] = {{2000, 0}, {28800, COL_TOO_WIDE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "A");
        const std::string name = "wide" + std::to_string(c.width) + ".fits";
        const std::string tform = std::to_string(c.width) + "A";
        std::string text(static_cast<size_t>(c.width), ' ');
        for (int i = 0; i < c.width; ++i) text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);

        FITS_ID id = open(name, 2);
        write_cards(id, EMPTY_PRIMARY);
        char tforms[1][25];
        std::snprintf(tforms[0], sizeof tforms[0], "%s", tform.c_str());
        ASSERT_EQ(FITS_open_new_table(id, 1, 1, tforms), 1);
        write_cards(id, binary_table_cards({tform}, c.width, 1));
        EXPECT_EQ(FITS_write_table(id, text.data()), c.status == 0 ? 1 : -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(FITS_close_file(id), 1);

        id = open(name, 0);
        int nrows = 0, ncols = 0;
        ASSERT_EQ(FITS_open_old_table(id, 1, &nrows, &ncols), 1);
        std::vector<char> cell(static_cast<size_t>(c.width) + 1, '?');
        EXPECT_EQ(FITS_read_table(id, cell.data()), c.status == 0 ? 1 : -1);
        EXPECT_EQ(FITS_err(), c.status);
        EXPECT_EQ(FITS_close_file(id), 1);
        if (c.status == 0) {
            EXPECT_EQ(std::string(cell.data()), text);
            EXPECT_EQ(fits_test::fitsverify_errors(path(name)), "");
            EXPECT_EQ(astropy("import sys\nfrom astropy.io import fits\n"
                              "print(fits.getdata(sys.argv[1], 1)['C1'][0] == sys.argv[2])",
                              {path(name), text}),
                      "True\n");
        }
    }
}

// ---- Directories and permissions ----------------------------------------------

// A directory that an unprivileged user can read is neither opened nor
// replaced in any mode; it stays with what it holds.
TEST_F(FaultsTest, DirectoriesResistAnUnprivilegedUserInEveryMode) {
    fs::create_directory(path("empty"));
    fs::create_directory(path("full"));
    write_file(path("full/inside.txt"), "data");
    const struct {
        int mode;
        int status;
    } cases[] = {{0, FILE_NOT_OPENED}, {1, FILE_NOT_OPENED}, {2, FILE_NOT_CLOSED}};
    for (const char* dir : {"empty", "full"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(dir) + " in mode " + std::to_string(c.mode));
            const std::string name = path(dir);
            int rc = fits_test::as_unprivileged_user([&] {
                FITS_ID id = -5;
                if (FITS_open_file(&id, name.c_str(), c.mode) != -1 || id != -5) return 1;
                return FITS_err() == c.status ? 0 : 2;
            });
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(fs::is_directory(name));
        }
    }
    EXPECT_EQ(file_bytes(path("full/inside.txt")), "data");
}

// A file the user may read but not write opens read-only, and refuses to
// open read-write, unchanged.
TEST_F(FaultsTest, ReadOnlyFileRefusesReadWriteOpenForUnprivilegedUser) {
    const std::string name = write_sample("locked.fits");
    ASSERT_EQ(chmod(name.c_str(), 0644), 0);
    const std::string before = file_bytes(name);
    int rc = fits_test::as_unprivileged_user([&] {
        FITS_ID id = -5;
        if (FITS_open_file(&id, name.c_str(), 1) != -1 || id != -5) return 1;
        if (FITS_err() != FILE_NOT_OPENED) return 2;
        if (FITS_open_file(&id, name.c_str(), 0) != 1) return 3;
        return FITS_close_file(id) == 1 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(file_bytes(name), before);
}

// ---- Handles and descriptors --------------------------------------------------

// When the process runs out of file descriptors the open fails with
// FILE_NOT_OPENED and holds no handle.
TEST_F(FaultsTest, OpenWithoutDescriptorsFailsAndHoldsNoHandle) {
    std::vector<std::string> names;
    for (int i = 0; i < 80; ++i) names.push_back(write_sample("d" + std::to_string(i) + ".fits"));
    int rc = fits_test::in_child([&] {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
        limit.rlim_cur = 64;  // the hard limit stays, as valgrind demands
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
        std::vector<FITS_ID> ids;
        for (const std::string& name : names) {
            FITS_ID id = -5;
            if (FITS_open_file(&id, name.c_str(), 0) == 1) {
                if (id != static_cast<FITS_ID>(ids.size())) return 91;
                ids.push_back(id);
                continue;
            }
            if (id != -5) return 92;
            if (FITS_err() != FILE_NOT_OPENED) return 93;
            // The handle the open would have had is free, and the next one
            // after a close is the one freed.
            FITS_ID next = static_cast<FITS_ID>(ids.size());
            if (FITS_close_file(next) != -1 || FITS_err() != BAD_FILEPTR) return 94;
            if (FITS_close_file(ids[0]) != 1) return 95;
            if (FITS_open_file(&id, name.c_str(), 0) != 1 || id != ids[0]) return 96;
            for (FITS_ID open_id : ids)
                if (FITS_close_file(open_id) != 1) return 97;
            return 0;
        }
        return 98;  // the limit was never met
    });
    EXPECT_EQ(rc, 0);
}

// Opening and closing one file many times, in every mode, leaves no
// descriptor open.
TEST_F(FaultsTest, RepeatedOpenAndCloseLeaveNoDescriptor) {
    write_sample("again.fits");
    const int before = open_descriptors();
    for (int i = 0; i < 150; ++i) {
        FITS_ID id = -5;
        ASSERT_EQ(FITS_open_file(&id, path("again.fits").c_str(), i % 2), 1);
        ASSERT_EQ(FITS_close_file(id), 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// ---- A full disk --------------------------------------------------------------

// A 64 KiB file system of its own, mounted over a directory of the test.
class FullDiskTest : public FaultsTest {
protected:
    void SetUp() override {
        FaultsTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a 64 KiB file system needs root; the disk-full tests are skipped";
        disk_ = path("disk");
        fs::create_directory(disk_);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                         << "); the disk-full tests are skipped";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount(disk_.c_str());
        FaultsTest::TearDown();
    }

    // Checks the outcome of writes that met the full disk: at least one call
    // failed, each with WRITE_ERROR, and the close fails with WRITE_ERROR and
    // frees the handle.
    void expect_full_disk_close(FITS_ID id, int failures, int other_statuses) {
        EXPECT_GT(failures, 0) << "no write met the full disk";
        EXPECT_EQ(other_statuses, 0) << "writes that failed with a status other than WRITE_ERROR";
        EXPECT_EQ(FITS_close_file(id), -1);
        EXPECT_EQ(FITS_err(), WRITE_ERROR);
        EXPECT_EQ(FITS_close_file(id), -1);
        EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    }

    std::string disk_;
    bool mounted_ = false;
};

// 20,000 rows do not fit: the calls that meet the full disk fail with
// WRITE_ERROR, the close too, and every row that reached the disk holds what
// was written.
TEST_F(FullDiskTest, TableRowsFailWithWriteErrorAndStoredRowsStayIntact) {
    constexpr int ROWS = 20000, ROW_BYTES = 28;
    const std::string file = disk_ + "/rows.fits";
    FITS_ID id = -1;
    ASSERT_EQ(FITS_open_file(&id, file.c_str(), 2), 1);
    track(id);
    write_cards(id, EMPTY_PRIMARY);
    char tform[3][25] = {"1J", "1D", "16A"};
    ASSERT_EQ(FITS_open_new_table(id, ROWS, 3, tform), 1);
    write_cards(id, binary_table_cards({"1J", "1D", "16A"}, ROW_BYTES, ROWS));
    int failures = 0, other = 0;
    for (int row = 1; row <= ROWS; ++row) {
        int n = row;
        double half = row * 0.5;
        char name[17];
        std::snprintf(name, sizeof name, "row%d", row);
        int result = FITS_write_table(id, &n, &half, name);
        ASSERT_TRUE(result == 1 || result == -1);
        if (result == -1) {
            ++failures;
            if (FITS_err() != WRITE_ERROR) ++other;
        }
    }
    expect_full_disk_close(id, failures, other);

    std::string out = astropy(R"(
import sys, warnings, numpy as np
from astropy.io import fits
warnings.simplefilter('ignore')
with fits.open(sys.argv[1]) as h:
    start = h[1].fileinfo()['datLoc']
    print(h[1].header['NAXIS2'], h[1].columns.formats)
raw = np.fromfile(sys.argv[1], dtype=np.uint8)[start:]
n = len(raw) // 28
rows = np.frombuffer(raw[:n * 28].tobytes(), dtype=[('n', '>i4'), ('half', '>f8'), ('name', 'S16')])
bad = [i + 1 for i, r in enumerate(rows)
       if r['n'] != i + 1 or r['half'] != (i + 1) * 0.5 or r['name'].rstrip() != b'row%d' % (i + 1)]
print(n > 0, bad[:5])
)",
                         {file});
    EXPECT_EQ(out, "20000 ['1J', '1D', '16A']\nTrue []\n");
}

// The same rows written one cell a call (FITS_PUBLIC_PER_CELL=1 at the
// open) and in blocks meet the full disk alike: calls fail with WRITE_ERROR
// and the close too.  A block's failed write names the rows it lost.
TEST_F(FullDiskTest, RowsWrittenInBlocksOrPerCellMeetTheFullDiskAlike) {
    constexpr int ROWS = 20000, ROW_BYTES = 28;
    for (bool per_cell : {true, false}) {
        SCOPED_TRACE(per_cell ? "per cell" : "in blocks");
        const std::string file = disk_ + "/rows.fits";
        fs::remove(file);
        if (per_cell) setenv("FITS_PUBLIC_PER_CELL", "1", 1);
        FITS_ID id = -1;
        ASSERT_EQ(FITS_open_file(&id, file.c_str(), 2), 1);
        unsetenv("FITS_PUBLIC_PER_CELL");
        track(id);
        write_cards(id, EMPTY_PRIMARY);
        char tform[3][25] = {"1J", "1D", "16A"};
        ASSERT_EQ(FITS_open_new_table(id, ROWS, 3, tform), 1);
        write_cards(id, binary_table_cards({"1J", "1D", "16A"}, ROW_BYTES, ROWS));
        int failures = 0, other = 0;
        std::string first_detail;
        for (int row = 1; row <= ROWS; ++row) {
            int n = row;
            double half = row * 0.5;
            char name[17];
            std::snprintf(name, sizeof name, "row%d", row);
            if (FITS_write_table(id, &n, &half, name) == 1) continue;
            if (failures++ == 0) first_detail = FITS_last_errdetail();
            if (FITS_err() != WRITE_ERROR) ++other;
        }
        if (!per_cell) {
            EXPECT_NE(first_detail.find("of the table in HDU 1 of handle " + std::to_string(id) + " failed"),
                      std::string::npos)
                << first_detail;
        }
        expect_full_disk_close(id, failures, other);
    }
}

// An image four times the disk: the row writes that meet the full disk fail
// with WRITE_ERROR, the close too, and the rows stored hold what was written.
TEST_F(FullDiskTest, ImageRowsFailWithWriteErrorAndStoredRowsStayIntact) {
    constexpr int SIDE = 256;  // 256 x 256 32-bit pixels
    const std::string file = disk_ + "/image.fits";
    FITS_ID id = -1;
    ASSERT_EQ(FITS_open_file(&id, file.c_str(), 2), 1);
    track(id);
    int dims[2] = {SIDE, SIDE};
    ASSERT_EQ(FITS_open_img_extension(id, 32, 2, dims), 1);
    write_cards(id, {"SIMPLE  =                    T", "BITPIX  =                   32",
                     "NAXIS   =                    2", "NAXIS1  =                  256",
                     "NAXIS2  =                  256"});
    ASSERT_EQ(FITS_open_old_image(id, 0, &dims[0], &dims[1]), 1);
    std::vector<int> row(SIDE);
    int failures = 0, other = 0;
    for (int r = 1; r <= SIDE; ++r) {
        for (int x = 0; x < SIDE; ++x) row[x] = r * 1000 + x;
        int result = FITS_write_image_row(id, row.data());
        ASSERT_TRUE(result == 1 || result == -1);
        if (result == -1) {
            ++failures;
            if (FITS_err() != WRITE_ERROR) ++other;
        }
    }
    expect_full_disk_close(id, failures, other);

    std::string out = astropy(R"(
import sys, warnings, numpy as np
from astropy.io import fits
warnings.simplefilter('ignore')
with fits.open(sys.argv[1]) as h:
    start = h[0].fileinfo()['datLoc']
    print(h[0].header['NAXIS1'], h[0].header['NAXIS2'])
raw = np.fromfile(sys.argv[1], dtype=np.uint8)[start:]
rows = len(raw) // (256 * 4)
pixels = np.frombuffer(raw[:rows * 256 * 4].tobytes(), dtype='>i4').reshape(rows, 256)
want = (np.arange(1, rows + 1)[:, None] * 1000 + np.arange(256)[None, :])
print(rows > 0, bool((pixels == want).all()))
)",
                         {file});
    EXPECT_EQ(out, "256 256\nTrue True\n");
}

// A whole image a little larger than the 64 KiB of room, written into
// `file`, beside a small image in `other` that fits.  Run in a child: 0 when
// the write fails with WRITE_ERROR and so does the close, although CFITSIO's
// own close, which counts the failed blocks as stored, finds nothing left to
// write at this size; `other`, whose write only kept the status in the
// register, closes with 1.  Another code says which call answered otherwise.
int write_image_past_the_room(const std::string& file, const std::string& other) {
    FITS_ID small = -1, big = -1;
    int two[2] = {2, 2};
    int pixels[4] = {1, 2, 3, 4};
    if (FITS_open_file(&small, other.c_str(), 2) != 1 || FITS_open_img_extension(small, 32, 2, two) != 1) return 10;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                   32",
                             "NAXIS   =                    2", "NAXIS1  =                    2",
                             "NAXIS2  =                    2"})
        if (FITS_write_keyword(small, card) != 1) return 11;
    if (FITS_write_image(small, pixels) != 1) return 12;

    constexpr int SIDE = 140;  // 140 x 140 32-bit pixels, 77 KiB
    int dims[2] = {SIDE, SIDE};
    if (FITS_open_file(&big, file.c_str(), 2) != 1 || FITS_open_img_extension(big, 32, 2, dims) != 1) return 20;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                   32",
                             "NAXIS   =                    2", "NAXIS1  =                  140",
                             "NAXIS2  =                  140"})
        if (FITS_write_keyword(big, card) != 1) return 21;
    std::vector<int> image(SIDE * SIDE, 5);
    if (FITS_write_image(big, image.data()) != -1 || FITS_err() != WRITE_ERROR) return 22;
    // The whole-image write keeps the status it finds: nothing reaches the file.
    if (FITS_write_image(small, pixels) != -1 || FITS_err() != WRITE_ERROR) return 23;
    int naxis = 0;
    if (FITS_read_int_keyword(big, "NAXIS", &naxis) != 1) return 24;

    if (FITS_close_file(big) != -1 || FITS_err() != WRITE_ERROR) return 25;
    if (FITS_close_file(big) != -1 || FITS_err() != BAD_FILEPTR) return 26;
    return FITS_close_file(small) == 1 ? 0 : 27;
}

// The image on a full disk.
TEST_F(FullDiskTest, FailedImageWriteFailsTheCloseToo) {
    const std::string file = disk_ + "/image.fits", other = path("other.fits");
    EXPECT_EQ(fits_test::in_child([&] { return write_image_past_the_room(file, other); }), 0);
    EXPECT_NE(fits_test::fitsverify_errors(file), "");
    EXPECT_EQ(fits_test::fitsverify_errors(other), "");
}

// The image under a file-size limit, which fails a write (EFBIG) as a full
// disk does.
TEST_F(FaultsTest, FailedImageWriteUnderAFileSizeLimitFailsTheCloseToo) {
    const std::string file = path("image.fits"), other = path("other.fits");
    int rc = fits_test::in_limited_child(64 * 1024, [&] { return write_image_past_the_room(file, other); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(fits_test::fitsverify_errors(file), "");
    EXPECT_EQ(fits_test::fitsverify_errors(other), "");
}

// ---- Failing allocations --------------------------------------------------------

// A workload that writes an image and a table, reads them back and copies
// them, run once for every allocation it makes, with that allocation
// failing: every call answers 1 or -1, a -1 leaves a status, a read that
// succeeds after writes that succeeded gives what was written, and nothing
// allocated stays held after the closes.  CFITSIO itself uses some of its
// allocations unchecked; a death inside CFITSIO is listed, not failed.
TEST_F(FaultsTest, EveryFailedAllocationLeavesAStatusAndNothingHeld) {
    auto run = [&](long fail_at) {
        const std::string dir = path("alloc" + std::to_string(fail_at));
        fs::create_directory(dir);
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The allocator comes before a sanitizer's runtime, which would
        // refuse to start behind it; it counts the blocks still held itself,
        // where the leak checker would also count the loader's.
        std::string asan_options =
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0";
        fits_walk::Verdict v = fits_walk::run_judged(
            {ALLOC_WORKLOAD, dir}, {std::string("LD_PRELOAD=") + FAIL_MALLOC,
                                    "FAIL_MALLOC_AT=" + std::to_string(fail_at), asan_options});
        fs::remove_all(dir);
        return v;
    };
    fits_walk::Verdict counted = run(0);
    ASSERT_EQ(counted.outcome, fits_walk::Outcome::clean) << counted.log;
    long allocations = 0, held = -1;
    ASSERT_EQ(std::sscanf(counted.log.c_str(), "allocations %ld, held %ld", &allocations, &held), 2) << counted.log;
    ASSERT_GT(allocations, 0);
    EXPECT_EQ(held, 0);

    // The failure points run side by side, a few at a time.
    const long batch = std::max(2u, std::thread::hardware_concurrency());
    for (long first = 1; first <= allocations; first += batch) {
        std::vector<std::future<fits_walk::Verdict>> runs;
        for (long k = first; k < first + batch && k <= allocations; ++k)
            runs.push_back(std::async(std::launch::async, run, k));
        for (long k = first; k < first + batch && k <= allocations; ++k) {
            fits_walk::Verdict v = runs[static_cast<size_t>(k - first)].get();
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations) + " failing");
            if (v.outcome == fits_walk::Outcome::cfitsio) {
                std::cout << "[ note     ] allocation " << k << ": " << v.signature
                          << " inside CFITSIO, which uses the null it got\n             " << v.frame << "\n";
                continue;
            }
            EXPECT_EQ(v.outcome, fits_walk::Outcome::clean)
                << fits_walk::outcome_name(v.outcome) << ", exit " << v.exit_code << "\n" << v.log;
        }
    }
}

}  // namespace
