// image_workloads.cpp: image_whole, a square TFLOAT image written whole with
// FITS_write_image after its header cards and read back whole with
// FITS_read_image; image_rows, a square TSHORT image written and read one row per
// call with FITS_write_image_row and FITS_read_image_row.  The raw side makes
// the CFITSIO calls the library makes for each.

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench.h"
#include "fits_public.h"

namespace bench {
namespace {

// The pixels written and the buffer they are read back into, made by the
// first prepare, so that passes only use them.
template <typename T>
class Pixels {
public:
    // Only the side length is stored here; source() and target() point at no pixels until make()
    // has run, so each user calls make() first.
    explicit Pixels(long side) : side_(side) {}
    long side() const { return side_; }
    long count() const { return side_ * side_; }
    T* source() { return source_.data(); }
    T* target() { return target_.data(); }
    // The comparison is of bytes, so floats must come back bit for bit. A mismatch records the
    // failure and leaves the target as it was read.
    bool read_back() {
        if (std::memcmp(source_.data(), target_.data(), source_.size() * sizeof(T)) != 0)
            return fail("the pixels read differ from the pixels written");
        // Clearing the target keeps one pass's pixels from satisfying the next check: a later read
        // that delivered nothing would then be compared as zeros.
        std::memset(target_.data(), 0, target_.size() * sizeof(T));
        return true;
    }

    // Every prepare may call this, because a filled source makes it return at once. The pixels
    // therefore stay the same through the run, which the read workloads need, as their input file
    // is written only once.
    void make() {
        if (!source_.empty()) return;
        source_.resize(static_cast<size_t>(count()));
        target_.resize(static_cast<size_t>(count()));
        for (long k = 0; k < count(); ++k) {
            // The pattern is chosen by the width of T: four-byte types get a sine of amplitude
            // 10000, others an integer ramp. The ramp covers the whole range of a short: k = 0
            // gives -32768, and k = 9363 gives 65541 % 65536 - 32768 = -32763. As 7 is odd, 65536
            // pixels pass before a value repeats.
            if constexpr (sizeof(T) == sizeof(float))
                source_[k] = static_cast<T>(std::sin(k * 1e-3) * 1e4);
            else
                source_[k] = static_cast<T>(k * 7 % 65536 - 32768);
        }
    }

private:
    long side_;
    std::vector<T> source_, target_;
};

// The header cards of a primary image HDU of `side` x `side` pixels.
std::vector<std::string> image_cards(int bitpix, long side) {
    char card[FLEN_CARD];
    std::vector<std::string> cards = {"SIMPLE  =                    T / conforms to FITS"};
    // The value is right-justified in 20 places after the 10 characters of keyword and "= ", so it
    // ends in column 30, as FITS fixed format wants. The cards must also stay in this order, since
    // the standard fixes the sequence SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2.
    std::snprintf(card, sizeof card, "BITPIX  = %20d / bits per pixel", bitpix);
    cards.push_back(card);
    cards.push_back("NAXIS   =                    2 / two axes");
    std::snprintf(card, sizeof card, "NAXIS1  = %20ld / pixels in a row", side);
    cards.push_back(card);
    std::snprintf(card, sizeof card, "NAXIS2  = %20ld / rows", side);
    cards.push_back(card);
    return cards;
}

bool library_cards(FITS_ID id, const std::vector<std::string>& cards) {
    for (const std::string& c : cards)
        if (FITS_write_keyword(id, c.c_str()) != 1) return library_failure("FITS_write_keyword");
    return true;
}

// Both sides write a file that the library's create has deleted first;
// CFITSIO's "!" does that for the raw side.
std::string replacing(const std::string& path) { return "!" + path; }

bool raw_done(fitsfile* f, int status, const char* what) {
    // The close gets a status of its own, so that an error from the earlier calls remains the one
    // reported; a close error counts only when nothing failed before it. A null f means that the
    // open or create failed and there is nothing to close.
    int close_status = 0;
    if (f != nullptr) fits_close_file(f, &close_status);
    if (status == 0) status = close_status;
    return status == 0 || raw_failure(what, status);
}

// ---- image_whole: the whole image ---------------------------------------------------------

bool library_write_whole(const std::string& path, Pixels<float>& px, const std::vector<std::string>& cards) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 2) != 1) return library_failure("FITS_open_file");
    int naxes[2] = {static_cast<int>(px.side()), static_cast<int>(px.side())};
    // Each step runs only while ok holds. A call that does not return 1 goes on to
    // library_failure, which records the reason and gives false, so the steps after it are
    // skipped.
    bool ok = FITS_open_img_extension(id, FLOAT_IMG, 2, naxes) == 1 || library_failure("FITS_open_img_extension");
    ok = ok && library_cards(id, cards);
    ok = ok && (FITS_write_image(id, px.source()) == 1 || library_failure("FITS_write_image"));
    // The file is closed whatever happened before, but a failed close is reported only when ok
    // still holds; otherwise it would overwrite the text of the first failure.
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// The calls of FITS_open_img_extension, the cards, and FITS_write_image,
// which switches the scaling off first.
bool raw_write_whole(const std::string& path, Pixels<float>& px, const std::vector<std::string>& cards) {
    // The calls below go unchecked because CFITSIO routines do nothing when they are entered with
    // a nonzero status. The first error thus passes through to raw_done, which closes the file and
    // reports it.
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, replacing(path).c_str(), &status);
    fits_create_hdu(f, &status);
    for (const std::string& c : cards) fits_write_record(f, c.c_str(), &status);
    // This has to come after the cards, which define the image whose scaling is set, and before
    // the pixels, which it affects.
    fits_set_bscale(f, 1.0, 0.0, &status);
    fits_write_img(f, TFLOAT, 1, px.count(), px.source(), &status);
    return raw_done(f, status, "write whole image");
}

bool library_read_whole(const std::string& path, Pixels<float>& px) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 0) != 1) return library_failure("FITS_open_file");
    // The library is given HDU 0 where the raw side moves to HDU 1: both mean the primary image.
    // FITS_read_image is told no size, so the target must already hold the whole image, as it does
    // for an input written from the same Pixels.
    bool ok = FITS_open_old_img(id, 0) == 1 || library_failure("FITS_open_old_img");
    ok = ok && (FITS_read_image(id, px.target()) == 1 || library_failure("FITS_read_image"));
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// The calls of FITS_open_old_img (move, dimensions, sizes, type) and of
// FITS_read_image.
bool raw_read_whole(const std::string& path, Pixels<float>& px) {
    fitsfile* f = nullptr;
    int status = 0, hdutype = IMAGE_HDU, naxis = 0, bitpix = 0, anynul = 0;
    LONGLONG naxes[2] = {0, 0};
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 1, &hdutype, &status);
    fits_get_img_dim(f, &naxis, &status);
    // naxis tells CFITSIO how many sizes to store, so naxes needs room for every axis of the
    // image: two, as image_cards writes.
    fits_get_img_sizell(f, naxis, naxes, &status);
    // Nothing here uses bitpix; the call is made so that the raw side does the same work as the
    // library.
    fits_get_img_type(f, &bitpix, &status);
    // The pixel count comes from the file's own axes, so the input must have the side px was made
    // for. The null pointer for the null value turns off the check for undefined pixels.
    fits_read_img(f, TFLOAT, 1, naxes[0] * naxes[1], nullptr, px.target(), &anynul, &status);
    return raw_done(f, status, "read whole image");
}

// ---- image_rows: one row per call ----------------------------------------------------------

bool library_write_rows(const std::string& path, Pixels<short>& px, const std::vector<std::string>& cards) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 2) != 1) return library_failure("FITS_open_file");
    int side = static_cast<int>(px.side());
    // The width is given in pixels but the row size in bytes: 4096 pixels of a short make 8192.
    bool ok = FITS_open_new_image(id, side, side * static_cast<int>(sizeof(short))) == 1 ||
              library_failure("FITS_open_new_image");
    ok = ok && library_cards(id, cards);
    const short* row = px.source();
    // The call names no row, so rows must be passed in order from the first; the pointer moves on
    // by one row of pixels each time. The cast is there because the library's parameter is not
    // const.
    for (int r = 0; ok && r < side; ++r, row += side)
        ok = FITS_write_image_row(id, const_cast<short*>(row)) == 1 || library_failure("FITS_write_image_row");
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// Each row: the scaling switched off, with whatever it reports dropped, and
// the row written from its first pixel (1, r).
bool raw_write_rows(const std::string& path, Pixels<short>& px, const std::vector<std::string>& cards) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, replacing(path).c_str(), &status);
    fits_create_hdu(f, &status);
    for (const std::string& c : cards) fits_write_record(f, c.c_str(), &status);
    if (status != 0) return raw_done(f, status, "write image rows");
    short* row = px.source();
    for (long r = 1; r <= px.side() && status == 0; ++r, row += px.side()) {
        fits_set_bscale(f, 1.0, 0.0, &status);
        // A status left set would turn the write below into a no-op and end the loop. The message
        // stack is emptied as well, because raw_failure prints all that is on it and would blame a
        // later error on these messages.
        if (status != 0) {
            fits_clear_errmsg();
            status = 0;
        }
        // CFITSIO counts pixels from 1 and takes the fastest axis first, so {1, 2} is the start of
        // the second row, pixel 4097 of an image 4096 wide.
        LONGLONG first[2] = {1, r};
        fits_write_pixll(f, TSHORT, first, px.side(), row, &status);
    }
    return raw_done(f, status, "write image rows");
}

bool library_read_rows(const std::string& path, Pixels<short>& px) {
    FITS_ID id;
    if (FITS_open_file(&id, path.c_str(), 0) != 1) return library_failure("FITS_open_file");
    int nrows = 0, rowsize = 0;
    bool ok = FITS_open_old_image(id, 0, &nrows, &rowsize) == 1 || library_failure("FITS_open_old_image");
    // The library reports the row size in bytes, while the pointer below moves in pixels: 8192
    // bytes are 4096 shorts.
    long pixels = rowsize / static_cast<long>(sizeof(short));
    short* row = px.target();
    for (int r = 0; ok && r < nrows; ++r, row += pixels)
        ok = FITS_read_image_row(id, row) == 1 || library_failure("FITS_read_image_row");
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// The calls of FITS_open_old_image, then each row read from (1, r).
bool raw_read_rows(const std::string& path, Pixels<short>& px) {
    fitsfile* f = nullptr;
    int status = 0, hdutype = IMAGE_HDU, naxis = 0, bitpix = 0;
    LONGLONG naxes[2] = {0, 0};
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 1, &hdutype, &status);
    fits_get_img_dim(f, &naxis, &status);
    fits_get_img_sizell(f, naxis, naxes, &status);
    fits_get_img_type(f, &bitpix, &status);
    short* row = px.target();
    // Both the number of rows and the step through the target come from the file's axes, so the
    // file must have the side that px was made for.
    for (LONGLONG r = 1; r <= naxes[1] && status == 0; ++r, row += naxes[0]) {
        LONGLONG first[2] = {1, r};
        fits_read_pixll(f, TSHORT, first, naxes[0], nullptr, row, nullptr, &status);
    }
    return raw_done(f, status, "read image rows");
}

// A read workload's input, written once by the raw side of its write.
void ensure_input(const std::string& path, const std::function<bool()>& write) {
    // Prepare runs before every pass, but only the first one writes the file; library, raw side
    // and peers then read the same bytes. An existing file is taken as it is, which works because
    // each run has a new scratch directory.
    if (std::FILE* probe = std::fopen(path.c_str(), "r")) {
        std::fclose(probe);
        return;
    }
    write();
}

// ---- Peers: CFITSIO's byte-level reads, astropy, the floor ----------------------------

// The pixels of the primary image read as bytes with fits_read_ext, `piece`
// pixels at a time, and swapped into native order: what a read that took
// the image writes' idea would do.
template <typename T>
bool raw_read_bytes(const std::string& path, Pixels<T>& px, long piece) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    std::vector<unsigned char> buffer(static_cast<size_t>(piece) * sizeof(T));
    unsigned char* to = reinterpret_cast<unsigned char*>(px.target());
    // at counts pixels, and the last piece may be short. With pieces of 262144 pixels, a 4096 x
    // 4096 image takes 64 reads, while a 16 x 16 one takes a single read of 256 pixels.
    for (long at = 0; at < px.count() && status == 0; at += piece) {
        long n = std::min(piece, px.count() - at);
        // The offset is in bytes from the start of the current HDU's data, not of the file. A
        // newly opened file stands at its primary HDU, so no move is needed.
        fits_read_ext(f, static_cast<LONGLONG>(at) * sizeof(T), static_cast<LONGLONG>(n) * sizeof(T), buffer.data(),
                      &status);
        // FITS stores values big-endian, so reversing each pixel's bytes gives native order on a
        // little-endian machine: the stored pair 01 02 becomes 02 01 in memory.
        for (long i = 0; i < n; ++i)
            for (size_t b = 0; b < sizeof(T); ++b)
                to[(at + i) * sizeof(T) + b] = buffer[static_cast<size_t>(i) * sizeof(T) + sizeof(T) - 1 - b];
    }
    return raw_done(f, status, "read image bytes");
}

}  // namespace

void add_image_peers(const Sizes& sizes) {
    // The peers have buffers of their own, apart from those of add_image_workloads, so their reads
    // never touch the target that a workload's check compares.
    auto whole = std::make_shared<Pixels<float>>(sizes.image_side);
    auto rows = std::make_shared<Pixels<short>>(sizes.image_side);
    const long side = sizes.image_side;
    for (const char* name : {"image_whole_write", "image_rows_write"}) {
        const std::vector<int> fields = {std::string(name) == "image_whole_write" ? 4 : 2};
        // This is only a path for now, as no pass has run yet. In each block the raw pass comes
        // before the peers, so the file is there when a floor pass needs it.
        const std::string reference = output_path(name, Side::raw);
        add_peer(name, write_floor("floor", reference, scratch_path(std::string(name) + "-floor.fits"), 1, fields,
                                   false));
        // Both floors are given the same output path. The "-floor" and "-astropy" files are not
        // among those compare_outputs looks at, so they need not match the raw side's file.
        add_peer(name, write_floor("floor_swap", reference, scratch_path(std::string(name) + "-floor.fits"), 1,
                                   fields, true));
        if (astropy_available())
            add_peer(name, astropy_peer(name, scratch_path(std::string(name) + "-astropy.fits")));
    }
    // These two names must match those in add_image_workloads, whose prepares write the files; the
    // peers only read them.
    const std::string whole_input = scratch_path("image_whole_read-input.fits");
    const std::string rows_input = scratch_path("image_rows_read-input.fits");
    // A peer has no prepare, so its work calls make() itself; after the first call that returns at
    // once. The piece of 2^20 / 4 = 262144 floats is 1 MiB.
    add_peer("image_whole_read", timed_peer("bytes", [whole, whole_input] {
                 whole->make();
                 return raw_read_bytes(whole_input, *whole, (1 << 20) / 4);
             }));
    // Here a piece is one row, so this peer makes as many read calls as the row-by-row passes it
    // is compared with.
    add_peer("image_rows_read", timed_peer("bytes", [rows, rows_input, side] {
                 rows->make();
                 return raw_read_bytes(rows_input, *rows, side);
             }));
    // The field width is the pixel size in bytes, 4 for TFLOAT here and 2 for TSHORT below; it is
    // the unit in which the swapping floor reverses bytes.
    add_peer("image_whole_read", read_floor("floor", whole_input, 1, {4}, false));
    add_peer("image_whole_read", read_floor("floor_swap", whole_input, 1, {4}, true));
    add_peer("image_rows_read", read_floor("floor", rows_input, 1, {2}, false));
    add_peer("image_rows_read", read_floor("floor_swap", rows_input, 1, {2}, true));
    if (astropy_available()) {
        add_peer("image_whole_read", astropy_peer("image_whole_read", whole_input));
        add_peer("image_rows_read", astropy_peer("image_rows_read", rows_input));
    }
}

void add_image_workloads(std::vector<Workload>& list, const Sizes& sizes) {
    // The workloads' functions outlive this call, so they share ownership of the pixels and cards.
    // A write workload and its read workload use the same Pixels, so the input file holds just the
    // pixels that read_back compares with.
    auto whole = std::make_shared<Pixels<float>>(sizes.image_side);
    auto rows = std::make_shared<Pixels<short>>(sizes.image_side);
    auto float_cards = std::make_shared<std::vector<std::string>>(image_cards(FLOAT_IMG, sizes.image_side));
    auto short_cards = std::make_shared<std::vector<std::string>>(image_cards(SHORT_IMG, sizes.image_side));
    std::string n = std::to_string(sizes.image_side);
    // The amounts are decimal megabytes of pixel data, without headers: 4096 x 4096 floats are
    // 67.108864 MB, and the same number of shorts half that.
    double whole_mb = sizes.image_side * sizes.image_side * sizeof(float) / 1e6;
    double rows_mb = sizes.image_side * sizes.image_side * sizeof(short) / 1e6;
    // The write workloads check nothing after a pass; their files are compared byte for byte in
    // compare_outputs, once all measurements are done.
    auto ok = [](Side) { return true; };

    list.push_back({"image_whole_write", "whole image " + n + "x" + n + " TFLOAT: write", whole_mb, "MB",
                    true, "image_whole_write", [whole](Side) { whole->make(); },
                    [whole, float_cards](Side s) {
                        // Each side has its own file, so the last one written by each is still
                        // there for compare_outputs.
                        std::string path = output_path("image_whole_write", s);
                        return s == Side::library ? library_write_whole(path, *whole, *float_cards)
                                                  : raw_write_whole(path, *whole, *float_cards);
                    },
                    ok});

    std::string whole_input = scratch_path("image_whole_read-input.fits");
    list.push_back({"image_whole_read", "whole image " + n + "x" + n + " TFLOAT: read", whole_mb, "MB", true,
                    "",
                    [whole, float_cards, whole_input](Side) {
                        // The pixels must exist before the input is written from them. The
                        // function given to ensure_input may capture by reference, because it is
                        // called before ensure_input returns and is not kept.
                        whole->make();
                        ensure_input(whole_input, [&] { return raw_write_whole(whole_input, *whole, *float_cards); });
                    },
                    [whole, whole_input](Side s) {
                        // Both sides read into the same target, which read_back clears after each
                        // good pass, so neither can be credited with the other's pixels.
                        return s == Side::library ? library_read_whole(whole_input, *whole)
                                                  : raw_read_whole(whole_input, *whole);
                    },
                    [whole](Side) { return whole->read_back(); }});

    list.push_back({"image_rows_write", "image rows " + n + "x" + n + " TSHORT: write", rows_mb, "MB", true,
                    "image_rows_write", [rows](Side) { rows->make(); },
                    [rows, short_cards](Side s) {
                        std::string path = output_path("image_rows_write", s);
                        return s == Side::library ? library_write_rows(path, *rows, *short_cards)
                                                  : raw_write_rows(path, *rows, *short_cards);
                    },
                    ok});

    std::string rows_input = scratch_path("image_rows_read-input.fits");
    list.push_back({"image_rows_read", "image rows " + n + "x" + n + " TSHORT: read", rows_mb, "MB", true, "",
                    [rows, short_cards, rows_input](Side) {
                        // As for the whole image, the pixels come first because raw_write_rows
                        // takes the file's contents from them.
                        rows->make();
                        ensure_input(rows_input, [&] { return raw_write_rows(rows_input, *rows, *short_cards); });
                    },
                    [rows, rows_input](Side s) {
                        return s == Side::library ? library_read_rows(rows_input, *rows)
                                                  : raw_read_rows(rows_input, *rows);
                    },
                    [rows](Side) { return rows->read_back(); }});
}

}  // namespace bench
