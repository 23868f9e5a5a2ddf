// make_sequence_seeds FITS_SEEDS OUT: writes the seed corpus of the sequence
// fuzz target into OUT: a handful of programs (reading every HDU, creating
// images and tables, writing cards, handles valid and not), each followed by
// the marker and one of the FITS files in FITS_SEEDS (the read walk's seeds).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sequence.h"

namespace fs = std::filesystem;
using namespace fits_sequence;

namespace {

// The bytes of a program, argument by argument, in the decoder's forms.
class Encoder {
public:
    Encoder& op(Op o) { return byte(o); }
    Encoder& byte(int b) {
        bytes_.push_back(static_cast<uint8_t>(b));
        return *this;
    }
    // Handle slots: 0 the main file, 1 the new file, 2 to 5 files the
    // program opened; INVALID a handle of no file.
    static constexpr int INVALID = SPECIAL_BYTE;
    Encoder& handle(int slot) { return byte(slot); }
    Encoder& small(int n) { return byte(n); }
    Encoder& number(int32_t v) {
        byte(0xFF);
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) byte(static_cast<int>((u >> (8 * i)) & 0xFF));
        return *this;
    }
    Encoder& text(const std::string& s) {
        byte(0xFF).byte(static_cast<int>(s.size()));
        for (char c : s) byte(static_cast<unsigned char>(c));
        return *this;
    }
    // A string value of `n` copies of a pattern character (0: quotes, 1: '&', 2: blanks, 3: 'a').
    Encoder& repeated(int pattern, int n) { return byte(128 + pattern).byte(n & 0xFF).byte(n >> 8); }
    // The index of a BITPIX in the decoder's table: 8, 16, 32, 64, -32, -64.
    Encoder& bitpix_index(int i) { return byte(i); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

constexpr int MAIN = 0, NEW = 1, OPENED = 2;
constexpr int NO_NULL = 0xFF;  // a null_at byte past every cell

// Every read of the first HDUs of the main file.
Encoder read_everything() {
    Encoder e;
    for (int hdu = 0; hdu < 4; ++hdu) {
        e.op(OP_OPEN_OLD_IMG).handle(MAIN).small(hdu);
        e.op(OP_READ_IMAGE).handle(MAIN).byte(0);
        e.op(OP_READ_IMG_EXTENSION).handle(MAIN).byte(0);
        e.op(OP_READ_USHORT).handle(MAIN).byte(0);
        e.op(OP_OPEN_OLD_IMAGE).handle(MAIN).small(hdu);
        e.op(OP_READ_IMAGE_ROW).handle(MAIN).byte(3).byte(0);
        e.op(OP_OPEN_OLD_TABLE).handle(MAIN).small(hdu);
        e.op(OP_READ_TABLE).handle(MAIN).byte(3).byte(0).byte(NO_NULL);
        e.op(OP_READ_ROW).handle(MAIN).byte(0);
        e.op(OP_READ_FIRST).handle(MAIN);
        e.op(OP_HEADER_WALK).handle(MAIN).byte(39);
    }
    return e;
}

// Images created in the new file, written, read back and copied.
Encoder new_images() {
    Encoder e;
    e.op(OP_IMAGE_WITH_HEADER).handle(NEW).byte(1).bitpix_index(1).byte(2).byte(5).byte(4);
    e.op(OP_WRITE_IMAGE).handle(NEW).byte(7);
    e.op(OP_READ_IMAGE).handle(NEW).byte(0);
    e.op(OP_OPEN_OLD_IMAGE).handle(NEW).small(0);
    e.op(OP_WRITE_IMAGE_ROW).handle(NEW).byte(3).byte(9);
    e.op(OP_READ_IMAGE_ROW).handle(NEW).byte(3).byte(0);
    e.op(OP_IMAGE_WITH_HEADER).handle(NEW).byte(0).bitpix_index(4).byte(3).byte(3).byte(2).byte(2);
    e.op(OP_WRITE_IMAGE).handle(NEW).byte(1);
    e.op(OP_WRITE_IMG_EXTENSION).handle(NEW).byte(3).byte(3).byte(4).byte(0).byte(1);
    e.op(OP_READ_IMG_EXTENSION).handle(NEW).byte(0);
    e.op(OP_IMAGE_WITH_HEADER).handle(NEW).byte(2).byte(4).byte(6);
    e.op(OP_WRITE_IMAGE_ROW).handle(NEW).byte(3).byte(5);
    e.op(OP_READ_USHORT).handle(NEW).byte(0);
    e.op(OP_COPY_HDUNO).handle(NEW).handle(MAIN).small(1);
    e.op(OP_COPY_HEADER).handle(MAIN).handle(NEW).small(0);
    e.op(OP_WRITE_PRIMARY).handle(NEW).bitpix_index(2).byte(3).byte(2).byte(3).byte(7);
    e.op(OP_OPEN_OLD_IMG).handle(NEW).small(2);
    e.op(OP_READ_IMAGE).handle(NEW).byte(0);
    e.op(OP_CLOSE_FILE).handle(NEW);
    return e;
}

// A binary table created behind an empty primary HDU, rows written and read.
Encoder new_table() {
    Encoder e;
    e.op(OP_IMAGE_WITH_HEADER).handle(NEW).byte(1).bitpix_index(0).byte(0).byte(0);
    e.op(OP_TABLE_WITH_HEADER).handle(NEW).small(3).byte(5).text("1J").text("20A").text("1E").text("1L").text("1D");
    e.op(OP_WRITE_TABLE).handle(NEW).byte(3).byte(0).byte(NO_NULL).byte(2);
    e.op(OP_MOVE_TO_ROW).handle(NEW).small(0);
    e.op(OP_READ_TABLE).handle(NEW).byte(3).byte(0).byte(NO_NULL);
    e.op(OP_WRITE_ROW).handle(NEW).byte(1);
    e.op(OP_READ_ROW).handle(NEW).byte(0);
    e.op(OP_CLEAR_TSCALE).handle(NEW).small(1);
    e.op(OP_COPY_HDUNO).handle(NEW).handle(MAIN).small(1);
    e.op(OP_CLOSE_TABLE).handle(NEW);
    e.op(OP_OPEN_OLD_TABLE).handle(NEW).small(1);
    e.op(OP_TABLE_WITH_HEADER).handle(MAIN).small(2).byte(2).text("1I").text("8A");
    e.op(OP_WRITE_TABLE).handle(MAIN).byte(2).byte(1).byte(NO_NULL).byte(1);
    e.op(OP_THROWING).handle(MAIN).byte(7).byte(2).byte(0).byte(NO_NULL).byte(3);
    e.op(OP_CLOSE_FILE).handle(MAIN);
    return e;
}

// Cards of every kind written, updated, read back and deleted.
Encoder cards() {
    Encoder e;
    e.op(OP_UPDATE_STRING).handle(MAIN).text("LONGSTR").repeated(3, 200);
    e.op(OP_UPDATE_STRING).handle(MAIN).text("QUOTES").repeated(0, 10);
    e.op(OP_READ_STRING).handle(MAIN).text("LONGSTR").byte(7);
    e.op(OP_UPDATE_STRING).handle(MAIN).text("HIERARCH ESO OBS NAME").repeated(1, 60);
    e.op(OP_UPDATE_KEYWORD).handle(MAIN).text("HIERARCH ESO DET CHIP2 GAIN = 9.9");
    e.op(OP_WRITE_KEYWORD).handle(MAIN).text("COMMENT a comment written twice");
    e.op(OP_UPDATE_KEYWORD).handle(MAIN).text("COMMENT a comment written twice");
    e.op(OP_UPDATE_KEYWORD).handle(MAIN).text("CONTINUE  'end'");
    e.op(OP_ADD_KEYWORD).handle(MAIN).text("END");
    e.op(OP_UPDATE_INT).handle(MAIN).text("EXTVER").number(3);
    e.op(OP_UPDATE_BOOL).handle(MAIN).text("FLAG").number(1);
    e.op(OP_UPDATE_FLOAT).handle(MAIN).text("GAIN").byte(1);
    e.op(OP_UPDATE_DOUBLE).handle(MAIN).text("EXPTIME").byte(7);
    e.op(OP_READ_INT).handle(MAIN).text("EXTVER");
    e.op(OP_READ_BOOL).handle(MAIN).text("FLAG");
    e.op(OP_READ_FLOAT).handle(MAIN).text("GAIN");
    e.op(OP_READ_DOUBLE).handle(MAIN).text("EXPTIME");
    e.op(OP_READ_KEYWORD).handle(MAIN).text("HIERARCH ESO DET CHIP2 GAIN");
    e.op(OP_READ_FIRST).handle(MAIN);
    e.op(OP_HEADER_WALK).handle(MAIN).byte(39);
    e.op(OP_STATUS_TEXTS).number(202);
    e.op(OP_THROWING).handle(MAIN).byte(3).text("NOSUCHKEY");
    e.op(OP_THROWING).handle(MAIN).byte(4).text("LONGSTR").byte(4);
    e.op(OP_DELETE_KEYWORDS).handle(NEW);
    e.op(OP_IMAGE_WITH_HEADER).handle(NEW).byte(1).bitpix_index(1).byte(1).byte(6);
    e.op(OP_DELETE_KEYWORDS).handle(NEW);
    e.op(OP_COPY_HDU).handle(MAIN).handle(NEW).text("SCI").small(1);
    return e;
}

// Handles opened, shared, closed and invalid.
Encoder handles() {
    Encoder e;
    e.op(OP_OPEN_FILE).byte(0).byte(0).byte(5);  // the main file again, read-only
    e.op(OP_COPY_HDUNO).handle(MAIN).handle(OPENED).small(0);
    e.op(OP_COPY_HDUNO).handle(OPENED).handle(NEW).small(0);
    e.op(OP_WRITE_KEYWORD).handle(OPENED).text("COMMENT through a read-only handle");
    e.op(OP_CLOSE_FILE).handle(OPENED);
    e.op(OP_READ_FIRST).handle(OPENED);
    e.op(OP_OPEN_FILE).byte(2).byte(2).byte(5);  // a new file of its own
    e.op(OP_COPY_HDUNO).handle(MAIN).handle(OPENED + 1).small(0);
    e.op(OP_COPY_HEADER).handle(MAIN).handle(MAIN).small(0);
    e.op(OP_OPEN_FILE).byte(5).byte(1).byte(5);  // a name with brackets
    e.op(OP_OPEN_FILE).byte(4).byte(2).byte(5);  // a directory
    e.op(OP_OPEN_FILE).byte(3).byte(0).byte(0);  // a null handle pointer
    e.op(OP_CLOSE_FILE).handle(Encoder::INVALID);
    e.op(OP_READ_IMAGE).handle(Encoder::INVALID + 1).byte(0);
    e.op(OP_PRERR).number(104);
    e.op(OP_THROWING).handle(MAIN).byte(0).small(5);
    e.op(OP_READ_FIRST).handle(MAIN);
    return e;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int written = 0;

bool write_seed(const fs::path& out, const std::string& name, const Encoder& program,
                const std::vector<uint8_t>& file) {
    std::ofstream f(out / (name + ".seq"), std::ios::binary | std::ios::trunc);
    const std::vector<uint8_t>& p = program.bytes();
    f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    f.write(FILE_MARKER, sizeof FILE_MARKER - 1);
    f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ++written;
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FITS_SEEDS OUT\n", argv[0]);
        return 2;
    }
    const fs::path in = argv[1], out = argv[2];
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(in))
        if (entry.path().extension() == ".fits") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no FITS files in %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    const struct {
        const char* name;
        Encoder program;
        size_t every;  // one FITS file in this many
    } programs[] = {
        {"read", read_everything(), 1}, {"images", new_images(), 4}, {"table", new_table(), 4},
        {"cards", cards(), 3},          {"handles", handles(), 5},
    };
    for (const auto& prog : programs)
        for (size_t i = 0; i < files.size(); i += prog.every)
            ok = write_seed(out, std::string(prog.name) + "_" + files[i].stem().string(), prog.program,
                            read_file(files[i])) &&
                 ok;
    ok = write_seed(out, "no_file", handles(), {}) && ok;
    std::printf("%d seeds written to %s\n", written, argv[2]);
    return ok ? 0 : 1;
}
