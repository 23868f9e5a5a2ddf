// Opening, creating and closing files, and the handle table behind them.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

using fits_test::header_block;
using fits_test::RawFile;
namespace fs = std::filesystem;

namespace {

class OpenCloseTest : public fits_test::FitsTest {
protected:
    // A valid FITS file with an empty primary HDU and one keyword, written
    // with raw CFITSIO.
    void make_fits(const std::string& name) {
        RawFile raw(path(name));
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
        int value = 42;
        fits_write_key(raw.fptr(), TINT, "ANSWER", &value, "kept", raw.status());
    }

    // Gives a new file its primary header: CFITSIO cannot close a file
    // created with none.
    void write_primary(FITS_ID id) {
        for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                 "NAXIS   =                    0"})
            EXPECT_EQ(FITS_write_keyword(id, card), 1);
    }


    bool exists(const std::string& name) const { return fs::exists(path(name)); }
};

// An empty primary HDU whose header says WHO = `who`.
std::string marked_fits(const std::string& who) {
    return header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                         "NAXIS   =                    0", "WHO     = '" + who + "'"});
}

}  // namespace

TEST_F(OpenCloseTest, HandsOutLowestFreeHandleAndRunsOutAt100) {
    make_fits("keep.fits");
    const std::string kept = bytes("keep.fits");
    std::vector<FITS_ID> ids;
    for (int i = 0; i < 100; ++i) {
        ids.push_back(open("f" + std::to_string(i) + ".fits", 2));
        ASSERT_EQ(ids.back(), i);
        write_primary(ids.back());
    }

    // With no handle free, nothing on disk is opened, created or deleted.
    FITS_ID id = -5;
    EXPECT_EQ(FITS_open_file(&id, path("keep.fits").c_str(), 2), -1);
    EXPECT_EQ(FITS_err(), TOO_MANY_FILES);
    EXPECT_EQ(FITS_open_file(&id, path("new.fits").c_str(), 1), -1);
    EXPECT_EQ(FITS_err(), TOO_MANY_FILES);
    EXPECT_EQ(id, -5);
    EXPECT_EQ(bytes("keep.fits"), kept);
    EXPECT_FALSE(exists("new.fits"));

    ASSERT_EQ(FITS_close_file(7), 1);
    EXPECT_EQ(open("keep.fits", 0), 7);
    for (FITS_ID i : ids) EXPECT_EQ(FITS_close_file(i), 1);
}

// What each mode does with a name that exists or not.
TEST_F(OpenCloseTest, ModeDecidesBetweenOpeningAndCreating) {
    const struct {
        int mode;
        bool exists;
        int result;
        int status;
        const char* after;  // "kept", "created", "replaced" or "absent"
    } cases[] = {
        {0, true, 1, 0, "kept"},          {1, true, 1, 0, "kept"},
        {5, true, 1, 0, "kept"},          {0, false, -1, FILE_NOT_OPENED, "absent"},
        {1, false, 1, 0, "created"},      {2, false, 1, 0, "created"},
        {2, true, 1, 0, "replaced"},      {-1, false, 1, 0, "created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.exists ? " on an existing file" : " on a new name"));
        const std::string name = "m" + std::to_string(c.mode) + (c.exists ? "e" : "n") + ".fits";
        if (c.exists) make_fits(name);
        const std::string before = c.exists ? bytes(name) : "";
        FITS_ID id = -5;
        EXPECT_EQ(FITS_open_file(&id, path(name).c_str(), c.mode), c.result);
        EXPECT_EQ(FITS_err(), c.status);
        const std::string after = c.after;
        if (c.result == 1) {
            track(id);
            if (after != "kept") write_primary(id);
            EXPECT_EQ(FITS_close_file(id), 1);
        } else {
            EXPECT_EQ(id, -5);
        }
        if (after == "absent") {
            EXPECT_FALSE(exists(name));
        } else if (after == "kept") {
            EXPECT_EQ(bytes(name), before);
        } else if (after == "created") {
            EXPECT_TRUE(exists(name));
        } else {
            EXPECT_TRUE(exists(name));
            EXPECT_EQ(bytes(name).find("ANSWER"), std::string::npos);
        }
    }
}

// Every mode but 0 opens an existing file for writing: what is written there
// reaches the disk.
TEST_F(OpenCloseTest, EveryModeButZeroWritesAnExistingFile) {
    std::vector<std::string> files;
    for (int mode : {1, 5, -1, 3, INT_MIN}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string name = "w" + std::to_string(mode) + ".fits";
        make_fits(name);
        FITS_ID id = -5;
        ASSERT_EQ(FITS_open_file(&id, path(name).c_str(), mode), 1);
        track(id);
        EXPECT_EQ(FITS_update_int_keyword(id, "TESTK", mode), 1);
        EXPECT_EQ(FITS_close_file(id), 1);
        files.push_back(path(name));
    }
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "print(*[fits.getheader(f)['TESTK'] for f in sys.argv[1:]])",
                                 files),
              "1 5 -1 3 " + std::to_string(INT_MIN) + "\n");
}

// A name with CFITSIO's extended syntax is a name the probe does not find:
// it is never taken to mean another file, which stays as it was.
TEST_F(OpenCloseTest, ExtendedSyntaxNamesNeverTouchAnotherFile) {
    make_fits("x.fits");
    const std::string before = bytes("x.fits");
    FITS_ID id = -5;
    EXPECT_EQ(FITS_open_file(&id, path("x.fits[1]").c_str(), 0), -1);
    EXPECT_EQ(FITS_err(), FILE_NOT_OPENED);
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        EXPECT_EQ(FITS_open_file(&id, path("x.fits[1]").c_str(), mode), 1);
        track(id);
        write_primary(id);
        EXPECT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(bytes("x.fits"), before);
    }
    EXPECT_TRUE(exists("x.fits[1]"));
    // The file of that literal name is the one opened.
    EXPECT_EQ(FITS_open_file(&id, path("x.fits[1]").c_str(), 0), 1);
    track(id);
    int naxis = -1;
    EXPECT_EQ(FITS_read_int_keyword(id, "NAXIS", &naxis), 1);
    EXPECT_EQ(naxis, 0);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("x.fits"), before);
}

// Names longer than any CFITSIO takes fail with a status in every mode.
TEST_F(OpenCloseTest, OverlongNamesFailWithAStatus) {
    const std::string name = path(std::string(3000, 'n') + ".fits");
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        FITS_ID id = -5;
        EXPECT_EQ(FITS_open_file(&id, name.c_str(), mode), -1);
        EXPECT_NE(FITS_err(), 0);
        EXPECT_EQ(id, -5);
    }
}

TEST_F(OpenCloseTest, RefusesNullArguments) {
    FITS_ID id = -5;
    EXPECT_EQ(FITS_open_file(nullptr, path("a.fits").c_str(), 2), -1);
    EXPECT_EQ(FITS_err(), NULL_INPUT_PTR);
    EXPECT_EQ(FITS_open_file(&id, nullptr, 2), -1);
    EXPECT_EQ(FITS_err(), NULL_INPUT_PTR);
    EXPECT_EQ(id, -5);
    EXPECT_FALSE(exists("a.fits"));
}

// A directory is never opened, deleted or replaced, whoever asks.
TEST_F(OpenCloseTest, RefusesDirectoriesInEveryMode) {
    fs::create_directory(path("empty"));
    fs::create_directory(path("full"));
    std::ofstream(path("full/inside.txt")) << "data";
    const struct {
        int mode;
        int status;
    } cases[] = {{0, FILE_NOT_OPENED}, {1, FILE_NOT_OPENED}, {2, FILE_NOT_CLOSED}};
    for (const char* dir : {"empty", "full"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(dir) + " in mode " + std::to_string(c.mode));
            FITS_ID id = -5;
            EXPECT_EQ(FITS_open_file(&id, path(dir).c_str(), c.mode), -1);
            EXPECT_EQ(FITS_err(), c.status);
            EXPECT_TRUE(fs::is_directory(path(dir)));
        }
    }
    EXPECT_TRUE(exists("full/inside.txt"));

    // A directory the caller cannot read: the probe fails, yet it is neither
    // opened nor replaced by a new file.
    ASSERT_EQ(chmod(path("empty").c_str(), 0311), 0);
    for (const auto& c : {cases[0], cases[1], cases[2]}) {
        SCOPED_TRACE("unreadable directory in mode " + std::to_string(c.mode));
        const int expected = c.mode == 2 ? FILE_NOT_CREATED : FILE_NOT_OPENED;
        const std::string dir = path("empty");
        int rc = fits_test::as_unprivileged_user([&] {
            FITS_ID id = -5;
            if (FITS_open_file(&id, dir.c_str(), c.mode) != -1) return 1;
            return FITS_err() == expected ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

// A file that exists but cannot be read is left in place by modes 0 and 1.
TEST_F(OpenCloseTest, LeavesUnreadableFileInPlace) {
    make_fits("secret.fits");
    const std::string before = bytes("secret.fits");
    ASSERT_EQ(chmod(path("secret.fits").c_str(), 0600), 0);
    const std::string name = path("secret.fits");
    for (int mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        int rc = fits_test::as_unprivileged_user([&] {
            FITS_ID id = -5;
            if (FITS_open_file(&id, name.c_str(), mode) != -1) return 1;
            return FITS_err() == FILE_NOT_OPENED ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(bytes("secret.fits"), before);
    }
}

// A failed CFITSIO close still frees the handle: CFITSIO has released the
// file.  An emptied header cannot be closed.
TEST_F(OpenCloseTest, FailedCloseFreesTheHandle) {
    FITS_ID id = open("broken.fits", 2);
    ASSERT_EQ(FITS_write_keyword(id, "SIMPLE  =                    T"), 1);
    ASSERT_EQ(FITS_write_keyword(id, "BITPIX  =                    8"), 1);
    ASSERT_EQ(FITS_write_keyword(id, "NAXIS   =                    0"), 1);
    int count = 0;
    ASSERT_EQ(FITS_delete_keywords(id, &count), 1);
    EXPECT_EQ(FITS_close_file(id), -1);
    EXPECT_NE(FITS_err(), 0);
    EXPECT_EQ(FITS_close_file(id), -1);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    EXPECT_EQ(open("again.fits", 2), id);
}

// A file created and closed with nothing written closes as CFITSIO closes
// it: with UNKNOWN_REC, the handle freed, a block of END alone left behind.
TEST_F(OpenCloseTest, NewFileClosedUnwrittenFailsWithUnknownRec) {
    FITS_ID id = open("empty.fits", 2);
    EXPECT_EQ(FITS_close_file(id), -1);
    EXPECT_EQ(FITS_err(), UNKNOWN_REC);
    EXPECT_EQ(FITS_close_file(id), -1);
    EXPECT_EQ(FITS_err(), BAD_FILEPTR);
    const std::string left = bytes("empty.fits");
    EXPECT_EQ(left, "END" + std::string(2877, ' '));
}

TEST_F(OpenCloseTest, ClosingWithoutTableChangesNothing) {
    make_fits("plain.fits");
    const std::string before = bytes("plain.fits");
    FITS_ID id = open("plain.fits", 1);
    EXPECT_EQ(FITS_close_table(id), 1);
    EXPECT_EQ(FITS_close_file(id), 1);
    EXPECT_EQ(bytes("plain.fits"), before);
}

// Names that CFITSIO's own parsing would take for another path, or for no
// file at all, act on exactly the path they name, in every mode, whether it
// exists or not: a leading '~' (a home directory to CFITSIO, and a crash for
// a user who does not exist), leading and trailing blanks (which CFITSIO
// drops), "+n" (an HDU number), "Stdin" (standard input), ".imh" (an IRAF
// header).  The file each could be taken for stays as it was.  Every open
// runs in a child, from the test's directory, with $HOME a directory of it.
TEST_F(OpenCloseTest, NamesActOnExactlyThePathTheyName) {
    for (const char* dir : {"home", "~", "~nosuchuser"}) fs::create_directory(path(dir));
    const struct {
        const char* name;
        const char* other;  // the file CFITSIO could take the name for, if any
    } kinds[] = {
        {"~/x.fits", "home/x.fits"}, {"~nosuchuser/x.fits", nullptr}, {" s.fits", "s.fits"},
        {"t.fits ", "t.fits"},       {"u.fits+12345", "u.fits"},      {"Stdin.fits", nullptr},
        {"v.imh", nullptr},
    };
    const std::string home = path("home");
    for (const auto& k : kinds) {
        for (bool there : {true, false}) {
            for (int mode : {0, 1, 2}) {
                SCOPED_TRACE("\"" + std::string(k.name) + "\" in mode " + std::to_string(mode) +
                             (there ? ", the file there" : ", no file there"));
                if (there)
                    write_bytes(k.name, marked_fits("literal"));
                else
                    fs::remove(path(k.name));
                if (k.other != nullptr) write_bytes(k.other, marked_fits("other"));
                const std::string before = there ? bytes(k.name) : "";
                const bool creates = mode == 2 || (mode == 1 && !there);
                int rc = fits_test::in_child([&] {
                    if (chdir(dir_.c_str()) != 0 || setenv("HOME", home.c_str(), 1) != 0 ||
                        std::freopen("/dev/null", "r", stdin) == nullptr)
                        return 90;
                    FITS_ID id = -5;
                    int opened = FITS_open_file(&id, k.name, mode);
                    if (mode == 0 && !there) return opened == -1 && FITS_err() == FILE_NOT_OPENED && id == -5 ? 0 : 1;
                    if (opened != 1) return 2;
                    if (creates) {
                        for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                                                 "NAXIS   =                    0", "WHO     = 'new'"})
                            if (FITS_write_keyword(id, card) != 1) return 3;
                    } else {
                        char who[FLEN_VALUE] = "";
                        if (FITS_read_string_keyword(id, "WHO", who, sizeof who) != 1) return 4;
                        if (std::strcmp(who, "literal") != 0) return 5;
                        if (mode == 1 && FITS_update_int_keyword(id, "MARK", 1) != 1) return 6;
                    }
                    return FITS_close_file(id) == 1 ? 0 : 7;
                });
                EXPECT_EQ(rc, 0);
                if (k.other != nullptr) {
                    EXPECT_TRUE(bytes(k.other) == marked_fits("other")) << "the other file changed";
                }
                if (mode == 0) {
                    EXPECT_EQ(exists(k.name), there);
                    EXPECT_TRUE((there ? bytes(k.name) : "") == before) << "the file changed";
                    continue;
                }
                const std::string after = bytes(k.name);
                if (creates) {
                    EXPECT_NE(after.find("WHO     = 'new'"), std::string::npos);
                } else {
                    EXPECT_NE(after.find("WHO     = 'literal'"), std::string::npos);
                    EXPECT_NE(after.find("MARK    ="), std::string::npos);
                }
                // fitsverify reads names in CFITSIO's syntax: it checks a copy.
                fs::copy_file(path(k.name), path("check.fits"), fs::copy_options::overwrite_existing);
                EXPECT_EQ(fits_test::fitsverify_errors(path("check.fits")), "");
            }
        }
    }
}

// A relative name whose ".." follows a symbolic link names the file the
// system finds there, never another open file whose name reads the same once
// "." and ".." are struck out as text (CFITSIO would share that file, and
// write to it), whichever of the two is opened first.  The opens run in a
// child, from the test's directory.
TEST_F(OpenCloseTest, ParentStepsAfterALinkNeverReachAnotherOpenFile) {
    fs::create_directories(path("real/sub"));
    fs::create_directory_symlink(path("real/sub"), path("lnk"));
    write_bytes("x.fits", marked_fits("here"));
    write_bytes("real/x.fits", marked_fits("there"));
    for (bool here_first : {true, false}) {
        SCOPED_TRACE(here_first ? "x.fits opened first" : "lnk/../x.fits opened first");
        int rc = fits_test::in_child([&] {
            if (chdir(dir_.c_str()) != 0) return 90;
            const char* here = "x.fits";
            const char* there = "lnk/../x.fits";  // real/x.fits
            FITS_ID first = -1, second = -1;
            if (FITS_open_file(&first, here_first ? here : there, 1) != 1) return 1;
            if (FITS_open_file(&second, here_first ? there : here, 1) != 1) return 2;
            char who[FLEN_VALUE] = "";
            if (FITS_read_string_keyword(second, "WHO", who, sizeof who) != 1) return 3;
            if (std::strcmp(who, here_first ? "there" : "here") != 0) return 4;
            if (FITS_update_int_keyword(second, "MARK", here_first ? 2 : 1) != 1) return 5;
            return FITS_close_file(second) == 1 && FITS_close_file(first) == 1 ? 0 : 6;
        });
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "print(*[(fits.getval(f, 'WHO'), fits.getval(f, 'MARK')) for f in sys.argv[1:]])",
                                 {path("x.fits"), path("real/x.fits")}),
              "('here', 1) ('there', 2)\n");
}

// A name that, made literal for CFITSIO, is longer than CFITSIO takes is
// refused before anything on disk is touched: mode 2 does not delete the
// existing file first.
TEST_F(OpenCloseTest, NamesTooLongForCFITSIOAreRefusedBeforeAnyDeletion) {
    // " d/dd.../f.fits", 1023 characters; with "./" ahead it has 1025.
    std::string dirs = " d";
    while (dirs.size() < 1023 - 200 - 8) dirs += "/" + std::string(200, 'd');
    const std::string name = dirs + "/" + std::string(1023 - dirs.size() - 1 - 5, 'f') + ".fits";
    ASSERT_EQ(name.size(), 1023u);
    fs::create_directories(path(dirs));
    write_bytes(name, marked_fits("literal"));
    const struct {
        int mode;
        int status;
    } cases[] = {{0, FILE_NOT_OPENED}, {1, FILE_NOT_OPENED}, {2, FILE_NOT_CREATED}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        int rc = fits_test::in_child([&] {
            if (chdir(dir_.c_str()) != 0) return 90;
            FITS_ID id = -5;
            if (FITS_open_file(&id, name.c_str(), c.mode) != -1 || id != -5) return 1;
            return FITS_err() == c.status ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(bytes(name) == marked_fits("literal")) << "the file changed";
    }
}

// An existing file that holds less than its headers declare is refused by
// every mode that opens it for writing, with END_OF_FILE and nothing
// written: CFITSIO would pad the declared data with zeros at the close,
// exabytes for a damaged header.  Mode 0 reads such a file as before.  The
// opens run in a child whose files may not grow past 1 MiB.
TEST_F(OpenCloseTest, WritableOpensRefuseFilesShorterThanTheirHeadersDeclare) {
    const std::string primary = header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                                              "NAXIS   =                    0", "EXTEND  =                    T"});
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a primary of 7.7e18 bytes",
         header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                       "NAXIS   =                    2", "NAXIS1  =           2000000000",
                       "NAXIS2  =           3850000000"})},
        {"an extension of terabytes after a whole primary",
         primary + header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                   64",
                                 "NAXIS   =                    2", "NAXIS1  =                  100",
                                 "NAXIS2  =        1000000000000", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1"})},
        {"an image cut a block short",
         header_block({"SIMPLE  =                    T", "BITPIX  =                   16",
                       "NAXIS   =                    1", "NAXIS1  =                 2000"}) +
             std::string(2880, '\0')},
    };
    for (const auto& c : cases) {
        write_bytes("short.fits", c.bytes);
        const std::string name = path("short.fits");
        for (int mode : {1, 7, 0}) {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
            int rc = fits_test::in_limited_child(1 << 20, [&] {
                FITS_ID id = -5;
                int opened = FITS_open_file(&id, name.c_str(), mode);
                if (mode == 0) return opened == 1 && FITS_close_file(id) == 1 ? 0 : 1;
                if (opened != -1) {
                    FITS_close_file(id);
                    return 2;
                }
                if (id != -5 || FITS_err() != END_OF_FILE) return 3;
                const char* words = "the file holds less data than its headers declare";
                if (std::strncmp(FITS_last_errdetail(), words, std::strlen(words)) != 0) return 4;
                // The refused open holds no handle.
                if (FITS_open_file(&id, name.c_str(), 0) != 1 || id != 0) return 5;
                return FITS_close_file(id) == 1 ? 0 : 6;
            });
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(bytes("short.fits") == c.bytes) << "the file changed, to " << bytes("short.fits").size() << " bytes";
        }
    }
}

// Files that hold all their data open for writing as before: one of several
// HDUs, and one whose last block lacks only its fill, which the close adds.
TEST_F(OpenCloseTest, WritableOpensTakeFilesThatHoldTheirData) {
    {
        RawFile raw(path("several.fits"));
        long axes[2] = {30, 40};
        std::vector<short> pixels(30 * 40, 7);
        fits_create_img(raw.fptr(), SHORT_IMG, 2, axes, raw.status());
        fits_write_img(raw.fptr(), TSHORT, 1, 30 * 40, pixels.data(), raw.status());
        char* ttype[] = {const_cast<char*>("N")};
        char* tform[] = {const_cast<char*>("1J")};
        fits_create_tbl(raw.fptr(), BINARY_TBL, 3, 1, ttype, tform, nullptr, "T", raw.status());
        int n[3] = {1, 2, 3};
        fits_write_col(raw.fptr(), TINT, 1, 1, 1, 3, n, raw.status());
        fits_create_img(raw.fptr(), BYTE_IMG, 0, nullptr, raw.status());
    }
    write_bytes("unfilled.fits",
                header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                              "NAXIS   =                    1", "NAXIS1  =                   10"}) +
                    "0123456789");
    for (const char* name : {"several.fits", "unfilled.fits"}) {
        SCOPED_TRACE(name);
        FITS_ID id = open(name, 1);
        EXPECT_EQ(FITS_update_int_keyword(id, "MARK", 1), 1);
        EXPECT_EQ(FITS_close_file(id), 1);
        EXPECT_EQ(fits_test::fitsverify_errors(path(name)), "");
    }
    EXPECT_EQ(bytes("unfilled.fits").size(), 2u * 2880);
    EXPECT_EQ(fits_test::astropy("import sys\nfrom astropy.io import fits\n"
                                 "a = fits.open(sys.argv[1]); b = fits.open(sys.argv[2])\n"
                                 "print(len(a), a[0].header['MARK'], a[1].data['N'].tolist(), a[0].data.sum())\n"
                                 "print(b[0].header['MARK'], bytes(b[0].data).decode())",
                                 {path("several.fits"), path("unfilled.fits")}),
              "3 1 [1, 2, 3] 8400\n1 0123456789\n");
}

// An existing file with an HDU of data of negative size (a negative GCOUNT,
// PCOUNT or THEAP) is refused by every mode that opens it for writing, with
// NEG_BYTES, a detail naming the HDU, and nothing written: CFITSIO writes
// the fill of such data before their start, over the header, or aborts the
// process at the close.  Mode 0 reads such a file.  The opens run in a child
// whose files may not grow past 1 MiB.
TEST_F(OpenCloseTest, WritableOpensRefuseDataOfNegativeSize) {
    const std::string primary = header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                                              "NAXIS   =                    0", "EXTEND  =                    T"});
    const struct {
        const char* what;
        std::string bytes;
        int hdu;
    } cases[] = {
        {"random groups of a GCOUNT of -2147483647",
         header_block({"SIMPLE  =                    T", "BITPIX  =                   16",
                       "NAXIS   =                    2", "NAXIS1  =                    0",
                       "NAXIS2  =                   10", "GROUPS  =                    T",
                       "PCOUNT  =                    0", "GCOUNT  =          -2147483647"}),
         0},
        {"an image extension of a GCOUNT of -2147483647",
         primary + header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                   16",
                                 "NAXIS   =                    2", "NAXIS1  =                   10",
                                 "NAXIS2  =                   10", "PCOUNT  =                    0",
                                 "GCOUNT  =          -2147483647"}),
         1},
        {"random groups of -10 bytes, less than a block",
         header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                       "NAXIS   =                    2", "NAXIS1  =                    0",
                       "NAXIS2  =                   10", "GROUPS  =                    T",
                       "PCOUNT  =                    0", "GCOUNT  =                   -1"}),
         0},
        {"a primary of -100 bytes, less than a block",
         header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                       "NAXIS   =                    1", "NAXIS1  =                  100",
                       "GCOUNT  =                   -1"}),
         0},
        {"an image extension of a PCOUNT of -20 over 10 pixels",
         primary + header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                                 "NAXIS   =                    1", "NAXIS1  =                   10",
                                 "PCOUNT  =                  -20", "GCOUNT  =                    1"}),
         1},
        {"a binary table whose heap starts 100 bytes before its data",
         primary + header_block({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                 "NAXIS   =                    2", "NAXIS1  =                    4",
                                 "NAXIS2  =                    0", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1", "TFIELDS =                    1",
                                 "TFORM1  = '1J      '", "THEAP   =                 -100"}),
         1},
    };
    for (const auto& c : cases) {
        write_bytes("negative.fits", c.bytes);
        const std::string name = path("negative.fits");
        const std::string detail = "the data of HDU " + std::to_string(c.hdu) + " have a negative size";
        for (int mode : {1, 7, 0}) {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
            int rc = fits_test::in_limited_child(1 << 20, [&] {
                FITS_ID id = -5;
                int opened = FITS_open_file(&id, name.c_str(), mode);
                if (mode == 0) return opened == 1 && FITS_close_file(id) == 1 ? 0 : 1;
                if (opened != -1) {
                    FITS_close_file(id);
                    return 2;
                }
                if (id != -5 || FITS_err() != NEG_BYTES) return 3;
                if (FITS_last_errdetail() != detail) return 4;
                // The refused open holds no handle.
                if (FITS_open_file(&id, name.c_str(), 0) != 1 || id != 0) return 5;
                return FITS_close_file(id) == 1 ? 0 : 6;
            });
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(bytes("negative.fits") == c.bytes) << "the file changed";
        }
    }
}

// The size check of a writable open is skipped only for a file that CFITSIO
// shares with a writable handle, whose data may wait in that handle's
// buffers: a read-only handle on the file, or one of a hard or symbolic
// link to it, leaves a truncated file refused.  The opens run in a child,
// from the test's directory, whose files may not grow past 1 MiB.
TEST_F(OpenCloseTest, WritableOpensJudgeFilesOpenOnlyReadOnlyOrUnderAnotherName) {
    const std::string big = header_block({"SIMPLE  =                    T", "BITPIX  =                    8",
                                          "NAXIS   =                    1", "NAXIS1  =        1000000000000"});
    write_bytes("big.fits", big);
    fs::create_symlink("big.fits", path("soft.fits"));
    fs::create_hard_link(path("big.fits"), path("hard.fits"));
    const struct {
        const char* read_only;  // the name a mode-0 handle has open
        const char* writable;   // the name then opened in mode 1
    } cases[] = {
        {"big.fits", "soft.fits"},
        {"big.fits", "hard.fits"},
        {"soft.fits", "big.fits"},
        {"hard.fits", "soft.fits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writable) + " with " + c.read_only + " open read-only");
        int rc = fits_test::in_limited_child(1 << 20, [&] {
            if (chdir(dir_.c_str()) != 0) return 90;
            FITS_ID reader = -5, writer = -5;
            if (FITS_open_file(&reader, c.read_only, 0) != 1) return 1;
            int opened = FITS_open_file(&writer, c.writable, 1);
            if (opened == 1) FITS_close_file(writer);
            if (opened != -1 || writer != -5) return 2;
            if (FITS_err() != END_OF_FILE) return 3;
            const char* words = "the file holds less data than its headers declare";
            if (std::strncmp(FITS_last_errdetail(), words, std::strlen(words)) != 0) return 4;
            return FITS_close_file(reader) == 1 ? 0 : 5;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(bytes("big.fits") == big) << "the file changed, to " << bytes("big.fits").size() << " bytes";
    }
}

// A binary table whose THEAP makes CFITSIO count its data to another end
// than FITS does (NAXIS1 x NAXIS2 + PCOUNT, the gap before the heap counted
// in PCOUNT) is refused by every mode that opens the file for writing, with
// a status and detail that say so, and nothing written: CFITSIO would write
// the data's fill at THEAP + PCOUNT, over the heap, over the next HDU's
// header, or as a block after the last HDU where readers look for the next
// header.  A heap after a gap within the data is no damage (FILE_NOT_OPENED);
// a heap starting inside the rows or past the data is (BAD_HEAP_PTR).  Mode
// 0 reads every such file.  The opens run in a child whose files may not
// grow past 1 MiB.
TEST_F(OpenCloseTest, WritableOpensRefuseTablesWhoseHeapCFITSIOMisplaces) {
    std::ifstream gap_in(FITS_TEST_DATA_DIR "/theap-gap.fits", std::ios::binary);
    const std::string gap((std::istreambuf_iterator<char>(gap_in)), std::istreambuf_iterator<char>());
    const std::string theap_card = "THEAP   =                 8640";
    ASSERT_NE(gap.find(theap_card), std::string::npos);
    auto with_theap = [&](const char* value) {
        std::string damaged = gap;
        damaged.replace(damaged.find(theap_card), theap_card.size(),
                        "THEAP   = " + std::string(20 - std::strlen(value), ' ') + value);
        return damaged;
    };
    const std::string after =
        header_block({"XTENSION= 'IMAGE   '", "BITPIX  =                   16", "NAXIS   =                    1",
                      "NAXIS1  =                   10", "PCOUNT  =                    0",
                      "GCOUNT  =                    1", "EXTNAME = 'AFTER   '"}) +
        std::string(2880, '\x01');
    const std::string after_gap =
        "HDU 1 is a binary table whose heap starts after a gap (THEAP = 8640, beyond the 6000 bytes of its rows)";
    const struct {
        const char* what;
        std::string bytes;
        int status;
        std::string detail;  // its start
    } cases[] = {
        {"a heap after a gap, in the last HDU", gap, FILE_NOT_OPENED, after_gap},
        {"a heap after a gap, before another HDU", gap + after, FILE_NOT_OPENED, after_gap},
        {"THEAP past the data", with_theap("99999"), BAD_HEAP_PTR,
         "THEAP = 99999 puts the heap of HDU 1 outside the table's data"},
        {"THEAP inside the rows", with_theap("100"), BAD_HEAP_PTR,
         "THEAP = 100 puts the heap of HDU 1 outside the table's data"},
        {"THEAP inside the rows, the data's blocks counted alike", with_theap("5000"), BAD_HEAP_PTR,
         "THEAP = 5000 puts the heap of HDU 1 outside the table's data"},
    };
    for (const auto& c : cases) {
        write_bytes("heap.fits", c.bytes);
        const std::string name = path("heap.fits");
        for (int mode : {1, 7, 0}) {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
            int rc = fits_test::in_limited_child(1 << 20, [&] {
                FITS_ID id = -5;
                int opened = FITS_open_file(&id, name.c_str(), mode);
                if (mode == 0) return opened == 1 && FITS_close_file(id) == 1 ? 0 : 1;
                if (opened != -1) {
                    int nrows = 0, ncols = 0;
                    FITS_open_old_table(id, 1, &nrows, &ncols);  // CFITSIO writes the fill when it leaves the table
                    FITS_close_file(id);
                    return 2;
                }
                if (id != -5 || FITS_err() != c.status) return 3;
                if (std::string(FITS_last_errdetail()).compare(0, c.detail.size(), c.detail) != 0) return 4;
                return 0;
            });
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(bytes("heap.fits") == c.bytes) << "the file changed, to " << bytes("heap.fits").size() << " bytes";
        }
    }
}
