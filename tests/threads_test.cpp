// Threads: many threads, each working on its own files at the same time,
// and threads racing for the handles.

#include <fitsio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fits_public.h"
#include "test_support.h"

namespace {

using fits_test::FitsTest;
using fits_test::RawFile;

constexpr int WORKERS = 12;
constexpr int ROUNDS = 8;
constexpr int WIDTH = 48;    // pixels in an image row
constexpr int HEIGHT = 20;   // image rows
constexpr int ROWS = 3000;   // table rows
constexpr int NAME_CHARS = 8;

// A card in fixed format: the keyword, "= " and the value right-aligned in
// columns 11 to 30.
std::string card(const char* name, const std::string& value) {
    char text[81];
    std::snprintf(text, sizeof text, "%-8.8s= %20s", name, value.c_str());
    return text;
}

// The values thread `t` writes in round `r`, told apart from those of every
// other thread and round.
short pixel(int t, int r, int i) { return static_cast<short>((t * 131 + r * 17 + i) % 30000); }
int cell_int(int t, int r, int row) { return t * 1000000 + r * 100000 + row; }
double cell_double(int t, int r, int row) { return t + r * 0.5 + row * 0.25; }
std::string cell_name(int t, int r, int row) {
    char text[NAME_CHARS + 1];
    std::snprintf(text, sizeof text, "%02d%d%05d", t, r, row);
    return text;
}

// What one worker found wrong first, empty when nothing.  Each worker keeps
// its own, and the test reads them once the threads have ended.
struct Verdict {
    std::string failure;
    bool check(bool ok, const std::string& what) {
        if (!ok && failure.empty())
            failure = what + ": status " + std::to_string(FITS_err()) + " " + FITS_last_errmsg() + "\n" +
                      FITS_last_errdetail();
        return ok;
    }
};

// Writes round `r` of thread `t` into `file`: a primary image with its
// cards, then a binary table of ROWS rows.
bool write_file(int t, int r, const std::string& file, Verdict& v) {
    FITS_ID id = -1;
    if (!v.check(FITS_open_file(&id, file.c_str(), 2) == 1, "create " + file)) return false;
    int naxes[2] = {WIDTH, HEIGHT};
    bool ok = v.check(FITS_open_img_extension(id, 16, 2, naxes) == 1, "append the image");
    for (const std::string& c : {card("SIMPLE", "T"), card("BITPIX", "16"), card("NAXIS", "2"),
                                 card("NAXIS1", std::to_string(WIDTH)), card("NAXIS2", std::to_string(HEIGHT)),
                                 card("EXTEND", "T")})
        ok = ok && v.check(FITS_write_keyword(id, c.c_str()) == 1, c);
    ok = ok && v.check(FITS_update_int_keyword(id, "THREAD", t) == 1, "THREAD");
    ok = ok && v.check(FITS_update_int_keyword(id, "ROUND", r) == 1, "ROUND");
    std::vector<short> image(WIDTH * HEIGHT);
    for (int i = 0; i < WIDTH * HEIGHT; ++i) image[i] = pixel(t, r, i);
    ok = ok && v.check(FITS_write_image(id, image.data()) == 1, "write the image");

    char tform[3][25] = {"1J", "1D", "8A"};
    ok = ok && v.check(FITS_open_new_table(id, ROWS, 3, tform) == 1, "append the table");
    for (const std::string& c :
         {card("XTENSION", "'BINTABLE'"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "20"),
          card("NAXIS2", std::to_string(ROWS)), card("PCOUNT", "0"), card("GCOUNT", "1"), card("TFIELDS", "3"),
          card("TFORM1", "'1J'"), card("TFORM2", "'1D'"), card("TFORM3", "'8A'")})
        ok = ok && v.check(FITS_write_keyword(id, c.c_str()) == 1, c);
    for (int row = 1; ok && row <= ROWS; ++row) {
        int n = cell_int(t, r, row);
        double d = cell_double(t, r, row);
        std::string name = cell_name(t, r, row);
        ok = v.check(FITS_write_table(id, &n, &d, name.data()) == 1, "write row " + std::to_string(row));
    }
    return v.check(FITS_close_file(id) == 1, "close " + file) && ok;
}

// Reads round `r` of thread `t` back from `file` and checks every value,
// the walk over the primary header and a refusal's status among them.
bool read_file(int t, int r, const std::string& file, Verdict& v) {
    FITS_ID id = -1;
    if (!v.check(FITS_open_file(&id, file.c_str(), 0) == 1, "open " + file)) return false;
    int thread = -1, round = -1, missing = 0;
    bool ok = v.check(FITS_read_int_keyword(id, "THREAD", &thread) == 1 && thread == t, "THREAD") &&
              v.check(FITS_read_int_keyword(id, "ROUND", &round) == 1 && round == r, "ROUND");
    // A failure of this thread's own stays in its register, whatever the
    // other threads' calls do meanwhile.
    ok = ok && v.check(FITS_read_int_keyword(id, "NOSUCH", &missing) == -1 && FITS_err() == KEY_NO_EXIST,
                       "read a missing keyword");

    // The walk delivers the eight cards, then "END", then the empty string.
    char keyword[81];
    int delivered = 1;
    ok = ok && v.check(FITS_read_first_keyword(id, keyword) == 1, "start the walk");
    for (; ok && delivered < 20 && std::strcmp(keyword, "END") != 0; ++delivered) FITS_read_next_keyword(id, keyword);
    ok = ok && v.check(delivered == 9, "the walk's length, " + std::to_string(delivered));
    ok = ok && v.check(FITS_read_next_keyword(id, keyword) == 1 && keyword[0] == '\0', "the walk past END");

    int nrows = 0, colsize = 0;
    ok = ok && v.check(FITS_open_old_img(id, 0) == 1, "open the image");
    std::vector<short> image(WIDTH * HEIGHT, -1);
    ok = ok && v.check(FITS_read_image(id, image.data()) == 1, "read the image");
    for (int i = 0; ok && i < WIDTH * HEIGHT; ++i)
        ok = v.check(image[i] == pixel(t, r, i), "pixel " + std::to_string(i));
    ok = ok && v.check(FITS_open_old_image(id, 0, &nrows, &colsize) == 1 && nrows == HEIGHT && colsize == 2 * WIDTH,
                       "the image's rows");

    int ncols = 0;
    ok = ok && v.check(FITS_open_old_table(id, 1, &nrows, &ncols) == 1 && nrows == ROWS && ncols == 3,
                       "open the table");
    for (int row = 1; ok && row <= ROWS; ++row) {
        int n = 0;
        double d = 0;
        char name[NAME_CHARS + 1] = "";
        ok = v.check(FITS_read_table(id, &n, &d, name) == 1, "read row " + std::to_string(row)) &&
             v.check(n == cell_int(t, r, row) && d == cell_double(t, r, row) && name == cell_name(t, r, row),
                     "the cells of row " + std::to_string(row));
    }
    return v.check(FITS_close_file(id) == 1, "close " + file) && ok;
}

class ThreadsTest : public FitsTest {};

// Threads that each create, write, close, reopen and read their own files,
// all at once, read back every value they wrote, and each sees the status of
// its own calls.
TEST_F(ThreadsTest, ThreadsOnTheirOwnFilesReadBackWhatTheyWrote) {
    std::vector<Verdict> verdicts(WORKERS);
    std::vector<std::thread> workers;
    for (int t = 0; t < WORKERS; ++t) {
        workers.emplace_back([this, t, &verdicts] {
            for (int r = 0; r < ROUNDS; ++r) {
                std::string file = path("t" + std::to_string(t) + "_" + std::to_string(r % 2) + ".fits");
                if (!write_file(t, r, file, verdicts[t]) || !read_file(t, r, file, verdicts[t])) return;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < WORKERS; ++t) EXPECT_EQ(verdicts[t].failure, "") << "thread " << t;
}

// Threads racing to open and close files never hold the same handle at
// once.  Each thread tries to hold seven at a time, more than the 100
// handles for all of them: an open that finds none free fails with
// TOO_MANY_FILES, and afterwards all 100 are free again.
TEST_F(ThreadsTest, RacingOpensNeverShareAHandle) {
    constexpr int RACERS = 16, HELD = 7, LOOPS = 60;
    std::vector<std::string> files;
    for (int t = 0; t < RACERS; ++t) {
        files.push_back(path("r" + std::to_string(t) + ".fits"));
        RawFile raw(files.back());
        long axes[1] = {4};
        fits_create_img(raw.fptr(), SHORT_IMG, 1, axes, raw.status());
    }
    std::atomic<int> holder[100];
    for (std::atomic<int>& h : holder) h = -1;
    std::atomic<int> shared{0}, out_of_range{0}, other_failures{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < RACERS; ++t) {
        racers.emplace_back([&, t] {
            for (int loop = 0; loop < LOOPS; ++loop) {
                FITS_ID mine[HELD];
                int n = 0;
                for (int k = 0; k < HELD; ++k) {
                    FITS_ID id = -1;
                    if (FITS_open_file(&id, files[t].c_str(), 0) != 1) {
                        if (FITS_err() != TOO_MANY_FILES) ++other_failures;
                        continue;
                    }
                    if (id < 0 || id >= 100) {
                        ++out_of_range;
                        continue;
                    }
                    int was = -1;
                    if (!holder[id].compare_exchange_strong(was, t)) ++shared;
                    mine[n++] = id;
                }
                // Each handle read through, then given back: marked free
                // before the close frees it, so that no other thread's open
                // can be counted while it still holds the handle.
                for (int k = 0; k < n; ++k) {
                    int naxis1 = 0;
                    if (FITS_read_int_keyword(mine[k], "NAXIS1", &naxis1) != 1 || naxis1 != 4) ++other_failures;
                    holder[mine[k]] = -1;
                    if (FITS_close_file(mine[k]) != 1) ++other_failures;
                }
            }
        });
    }
    for (std::thread& r : racers) r.join();
    EXPECT_EQ(shared, 0);
    EXPECT_EQ(out_of_range, 0);
    EXPECT_EQ(other_failures, 0);
    for (int k = 0; k < 100; ++k) open("r0.fits", 0);
    FITS_ID id = -1;
    EXPECT_EQ(FITS_open_file(&id, files[0].c_str(), 0), -1);
    EXPECT_EQ(FITS_err(), TOO_MANY_FILES);
}

}  // namespace
