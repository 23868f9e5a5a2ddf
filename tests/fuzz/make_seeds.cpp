// make_fits_seeds DIR: writes the fuzzer's seed corpus with raw CFITSIO:
// small valid files that between them reach every read path of the library.

#include <fitsio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int failures = 0;

// A file created in `dir`, closed when the writer goes; a CFITSIO failure is
// reported and counted.
class Seed {
public:
    Seed(const std::string& dir, const std::string& name) : name_(name) {
        fits_create_file(&f_, ("!" + dir + "/" + name).c_str(), &status_);
    }
    ~Seed() {
        if (f_ != nullptr) fits_close_file(f_, &status_);
        if (status_ != 0) {
            char text[FLEN_STATUS];
            fits_get_errstatus(status_, text);
            std::fprintf(stderr, "%s: CFITSIO status %d, %s\n", name_.c_str(), status_, text);
            ++failures;
        }
    }
    fitsfile* f() { return f_; }
    int* st() { return &status_; }

private:
    std::string name_;
    fitsfile* f_ = nullptr;
    int status_ = 0;
};

void image(const std::string& dir, const std::string& name, int bitpix, std::vector<long> axes,
           int compression = 0) {
    Seed s(dir, name);
    if (compression != 0) {
        // A compressed image is an extension behind an empty primary HDU.
        fits_create_img(s.f(), BYTE_IMG, 0, nullptr, s.st());
        long tile[2] = {axes[0], axes[1] / 2};  // two tiles
        fits_set_compression_type(s.f(), compression, s.st());
        fits_set_tile_dim(s.f(), 2, tile, s.st());
    }
    fits_create_img(s.f(), bitpix, static_cast<int>(axes.size()), axes.data(), s.st());
    long long count = 1;
    for (long a : axes) count *= a;
    std::vector<double> pixels(static_cast<size_t>(count));
    for (long long i = 0; i < count; ++i) pixels[static_cast<size_t>(i)] = static_cast<double>((i * 7) % 100);
    if (compression == 0) {
        fits_write_img(s.f(), TDOUBLE, 1, count, pixels.data(), s.st());
    } else {
        // CFITSIO compresses integer images only from integer pixels.
        std::vector<short> shorts(pixels.begin(), pixels.end());
        fits_write_img(s.f(), TSHORT, 1, count, shorts.data(), s.st());
    }
    fits_write_key_str(s.f(), "OBJECT", "seed image", "what this is", s.st());
}

void binary_table(const std::string& dir) {
    Seed s(dir, "table_all_columns.fits");
    fits_create_img(s.f(), BYTE_IMG, 0, nullptr, s.st());
    const char* names[] = {"S", "L", "B", "I", "J", "K", "E", "D", "SCALED", "U", "C", "M", "X", "VB", "VA"};
    const char* forms[] = {"20A", "1L", "1B", "1I", "1J", "1K", "1E", "1D", "1I", "1I", "1C", "1M", "8X",
                           "1PB(4)", "1PA(12)"};
    constexpr int NCOLS = 15, NROWS = 4;
    fits_create_tbl(s.f(), BINARY_TBL, NROWS, NCOLS, const_cast<char**>(names), const_cast<char**>(forms), nullptr,
                    "ALLTYPES", s.st());
    double scale = 0.5, zero = 32768;
    fits_write_key(s.f(), TDOUBLE, "TSCAL9", &scale, nullptr, s.st());
    fits_write_key(s.f(), TDOUBLE, "TZERO10", &zero, nullptr, s.st());
    fits_write_key_str(s.f(), "TDISP5", "I8", nullptr, s.st());
    fits_set_hdustruc(s.f(), s.st());
    for (int row = 1; row <= NROWS; ++row) {
        char text[21];
        std::snprintf(text, sizeof text, "row %d", row);
        char* strings[] = {text};
        char flag = row % 2;
        double v = row * 1.5;
        double c[2] = {v, -v};
        unsigned char bytes[4] = {1, 2, 3, 4};
        char vtext[] = "varlen";
        char* vstrings[] = {vtext};
        fits_write_col(s.f(), TSTRING, 1, row, 1, 1, strings, s.st());
        fits_write_col(s.f(), TLOGICAL, 2, row, 1, 1, &flag, s.st());
        for (int col = 3; col <= 10; ++col) fits_write_col(s.f(), TDOUBLE, col, row, 1, 1, &v, s.st());
        fits_write_col(s.f(), TCOMPLEX, 11, row, 1, 1, c, s.st());
        fits_write_col(s.f(), TDBLCOMPLEX, 12, row, 1, 1, c, s.st());
        fits_write_col(s.f(), TBYTE, 13, row, 1, 1, bytes, s.st());
        fits_write_col(s.f(), TBYTE, 14, row, 1, row, bytes, s.st());
        fits_write_col(s.f(), TSTRING, 15, row, 1, 1, vstrings, s.st());
    }
}

void ascii_table(const std::string& dir) {
    Seed s(dir, "table_ascii.fits");
    fits_create_img(s.f(), BYTE_IMG, 0, nullptr, s.st());
    const char* names[] = {"NAME", "N", "F", "E", "D"};
    const char* forms[] = {"A10", "I6", "F12.5", "E15.7", "D25.17"};
    constexpr int NROWS = 3;
    fits_create_tbl(s.f(), ASCII_TBL, NROWS, 5, const_cast<char**>(names), const_cast<char**>(forms), nullptr,
                    "ASCII", s.st());
    for (int row = 1; row <= NROWS; ++row) {
        char text[11];
        std::snprintf(text, sizeof text, "r%d", row);
        char* strings[] = {text};
        double v = row / 3.0;
        fits_write_col(s.f(), TSTRING, 1, row, 1, 1, strings, s.st());
        for (int col = 2; col <= 5; ++col) fits_write_col(s.f(), TDOUBLE, col, row, 1, 1, &v, s.st());
    }
}

void extensions_with_long_strings(const std::string& dir) {
    Seed s(dir, "extensions_long_strings.fits");
    fits_create_img(s.f(), BYTE_IMG, 0, nullptr, s.st());
    std::string text;
    for (int i = 0; i < 12; ++i) text += "a long string value that spans several cards ";
    fits_write_key_longwarn(s.f(), s.st());
    fits_write_key_longstr(s.f(), "LONGSTR", text.c_str(), "continued", s.st());
    for (int ext = 1; ext <= 3; ++ext) {
        long axes[2] = {4L * ext, 3};
        fits_create_img(s.f(), SHORT_IMG, 2, axes, s.st());
        short pixels[36] = {};
        for (int i = 0; i < 12 * ext; ++i) pixels[i] = static_cast<short>(i - 6);
        fits_write_img(s.f(), TSHORT, 1, 12 * ext, pixels, s.st());
        fits_write_key_str(s.f(), "EXTNAME", "SCI", nullptr, s.st());
        fits_write_key(s.f(), TINT, "EXTVER", &ext, nullptr, s.st());
        fits_write_key_longstr(s.f(), "HISTORYX", text.c_str(), nullptr, s.st());
        fits_write_comment(s.f(), "a comment card", s.st());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (int bitpix : {BYTE_IMG, SHORT_IMG, LONG_IMG, LONGLONG_IMG, FLOAT_IMG, DOUBLE_IMG})
        image(dir, "image_bitpix" + std::to_string(bitpix) + ".fits", bitpix, {7, 5});
    image(dir, "image_1d.fits", SHORT_IMG, {11});
    image(dir, "image_3d.fits", FLOAT_IMG, {4, 3, 2});
    for (int type : {RICE_1, GZIP_1, GZIP_2, HCOMPRESS_1, PLIO_1})
        image(dir, "image_compressed" + std::to_string(type) + ".fits", SHORT_IMG, {16, 8}, type);
    binary_table(dir);
    ascii_table(dir);
    extensions_with_long_strings(dir);
    return failures == 0 ? 0 : 1;
}
