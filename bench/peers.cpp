// peers.cpp: what a workload is compared with besides its raw side: further
// raw CFITSIO calls, astropy (a worker process run_bench.py starts), and the
// physical floor, the same bytes moved with plain write and read.

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "bench.h"

namespace bench {
namespace {

std::map<std::string, std::vector<Peer>> all_peers;
int astropy_to = -1, astropy_from = -1;  // the worker's pipes; -1: none

constexpr size_t PIECE = size_t{1} << 20;

// The bytes of file `path`, or false with the failure recorded.
bool load(const std::string& path, std::vector<unsigned char>* bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail("cannot read " + path);
    bytes->clear();
    unsigned char piece[65536];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) bytes->insert(bytes->end(), piece, piece + n);
    std::fclose(f);
    return true;
}

// Where the data of HDU `hdu` of `path` start and end.
bool data_range(const std::string& path, int hdu, size_t* start, size_t* end) {
    fitsfile* f = nullptr;
    int status = 0;
    LONGLONG head = 0, data = 0, next = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, hdu, nullptr, &status);
    fits_get_hduaddrll(f, &head, &data, &next, &status);
    int close_status = 0;
    if (f != nullptr) fits_close_file(f, &close_status);
    if (status != 0) return raw_failure("the floor's data range", status);
    *start = static_cast<size_t>(data);
    *end = static_cast<size_t>(next);
    return true;
}

// Turns `n` bytes from `from` into `to` between big-endian and native
// order, field by field of `fields`, record after record; a partial record
// at the end is copied.
void swap_fields(const unsigned char* from, unsigned char* to, size_t n, const std::vector<int>& fields) {
    size_t record = 0;
    for (int w : fields) record += static_cast<size_t>(std::abs(w));
    size_t whole = n / record * record;
    if (fields.size() == 1 && fields[0] == 4) {
        for (size_t i = 0; i < whole; i += 4) {
            uint32_t v;
            std::memcpy(&v, from + i, 4);
            v = __builtin_bswap32(v);
            std::memcpy(to + i, &v, 4);
        }
    } else if (fields.size() == 1 && fields[0] == 2) {
        for (size_t i = 0; i < whole; i += 2) {
            uint16_t v;
            std::memcpy(&v, from + i, 2);
            v = __builtin_bswap16(v);
            std::memcpy(to + i, &v, 2);
        }
    } else {
        for (size_t i = 0; i < whole; i += record) {
            size_t at = i;
            for (int w : fields) {
                if (w > 0)
                    for (int b = 0; b < w; ++b) to[at + b] = from[at + w - 1 - b];
                else
                    std::memcpy(to + at, from + at, static_cast<size_t>(-w));
                at += static_cast<size_t>(std::abs(w));
            }
        }
    }
    if (n > whole) std::memcpy(to + whole, from + whole, n - whole);
}

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd, p, std::min(n, PIECE));
        if (done <= 0) return false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// What a floor keeps between its passes: the reference bytes, their data
// range, the data in native order, and the piece it swaps through.
struct FloorState {
    std::vector<unsigned char> bytes, native, piece;
    size_t start = 0, end = 0;
    bool loaded = false;
};

bool load_floor(FloorState& st, const std::string& reference, int hdu, const std::vector<int>& fields) {
    if (st.loaded) return true;
    if (!load(reference, &st.bytes) || !data_range(reference, hdu, &st.start, &st.end)) return false;
    st.end = std::min(st.end, st.bytes.size());
    st.native.resize(st.end - st.start);
    swap_fields(st.bytes.data() + st.start, st.native.data(), st.end - st.start, fields);
    st.piece.resize(PIECE);
    st.loaded = true;
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

void add_peer(const std::string& workload, Peer peer) { all_peers[workload].push_back(std::move(peer)); }

const std::vector<Peer>& peers_of(const std::string& workload) {
    static const std::vector<Peer> none;
    auto it = all_peers.find(workload);
    return it == all_peers.end() ? none : it->second;
}

Peer timed_peer(const std::string& name, std::function<bool()> work) {
    return {name, [work] {
                auto start = std::chrono::steady_clock::now();
                bool ok = work();
                double t = seconds_since(start);
                return ok ? t : -1.0;
            }};
}

Peer write_floor(const std::string& name, const std::string& reference, const std::string& output, int hdu,
                 std::vector<int> fields, bool swap) {
    auto st = std::make_shared<FloorState>();
    return {name, [=] {
                if (!load_floor(*st, reference, hdu, fields)) return -1.0;
                // The file is replaced as both sides replace theirs: removed,
                // then created.
                auto start = std::chrono::steady_clock::now();
                ::unlink(output.c_str());
                int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) return fail("cannot create " + output), -1.0;
                bool ok = true;
                if (!swap) {
                    ok = write_all(fd, st->bytes.data(), st->bytes.size());
                } else {
                    ok = write_all(fd, st->bytes.data(), st->start);
                    for (size_t at = st->start; ok && at < st->end; at += PIECE) {
                        size_t n = std::min(PIECE, st->end - at);
                        swap_fields(st->native.data() + (at - st->start), st->piece.data(), n, fields);
                        ok = write_all(fd, st->piece.data(), n);
                    }
                    ok = ok && write_all(fd, st->bytes.data() + st->end, st->bytes.size() - st->end);
                }
                ok = ::close(fd) == 0 && ok;
                double t = seconds_since(start);
                return ok ? t : (fail("the floor's write to " + output + " failed"), -1.0);
            }};
}

Peer read_floor(const std::string& name, const std::string& input, int hdu, std::vector<int> fields, bool swap) {
    auto st = std::make_shared<FloorState>();
    return {name, [=] {
                if (!load_floor(*st, input, hdu, fields)) return -1.0;
                auto start = std::chrono::steady_clock::now();
                int fd = ::open(input.c_str(), O_RDONLY);
                if (fd < 0) return fail("cannot open " + input), -1.0;
                // The bytes before the data, then the data a piece at a time,
                // swapped into native order when asked.
                bool ok = read_exact(fd, reinterpret_cast<char*>(st->bytes.data()), st->start);
                for (size_t at = st->start; ok && at < st->end; at += PIECE) {
                    size_t n = std::min(PIECE, st->end - at);
                    unsigned char* into = swap ? st->piece.data() : st->native.data() + (at - st->start);
                    ok = read_exact(fd, reinterpret_cast<char*>(into), n);
                    if (ok && swap) swap_fields(st->piece.data(), st->native.data() + (at - st->start), n, fields);
                }
                ::close(fd);
                double t = seconds_since(start);
                return ok ? t : (fail("the floor's read of " + input + " failed"), -1.0);
            }};
}

void use_astropy_worker(int to, int from) {
    astropy_to = to;
    astropy_from = from;
}

bool astropy_available() { return astropy_to >= 0 && astropy_from >= 0; }

// The worker reads "WORKLOAD PATH" lines and answers each with the seconds
// its work took, or "error" and the reason.
Peer astropy_peer(const std::string& workload, const std::string& path) {
    return {"astropy", [workload, path] {
                std::string request = workload + " " + path + "\n";
                if (!write_all(astropy_to, reinterpret_cast<const unsigned char*>(request.data()), request.size()))
                    return fail("the astropy worker is gone"), -1.0;
                std::string answer;
                char c = 0;
                while (read_exact(astropy_from, &c, 1) && c != '\n') answer += c;
                char* end = nullptr;
                double t = std::strtod(answer.c_str(), &end);
                if (answer.empty() || end == answer.c_str()) return fail("astropy: " + answer), -1.0;
                return t;
            }};
}

}  // namespace bench
