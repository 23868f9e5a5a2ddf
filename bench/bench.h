// bench.h: what the benchmark's workloads share.  Each workload is one pass
// over a file, made once through the library and once through the same
// sequence of raw CFITSIO calls, so that the two can be compared on the same
// machine at the same moment.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// The sizes of a run: the full ones the results are quoted for, or tiny
// ones that show within a second that every workload still works.
struct Sizes {
    long image_side;  // pixels per row, and rows, of the images
    long table_rows;  // rows of the table
    long table_rows_large;  // rows of the larger table
    int cards;        // cards of the header
    int many_cards;   // cards of the larger header, for the growth of deletes
};

Sizes full_sizes();
Sizes tiny_sizes();

enum class Side { library, raw };
const char* side_name(Side side);

// One workload.  `prepare` makes the state a pass starts from and is not
// measured; `pass` is what is measured; `check` confirms, unmeasured, what
// the pass delivered.  A workload without a library side (`library_pass`
// false) is shown for comparison only.
struct Workload {
    std::string name;     // benchmark name, e.g. "image_whole_write"
    std::string title;    // row of the results table
    double amount;        // units one pass moves
    std::string unit;     // "MB", "rows" or "cards": throughput is amount per second
    bool library_pass;    // false: raw side only
    std::string same_as;  // workload whose raw side wrote the file this one's passes
                          // must write byte for byte; empty: the passes write none
    std::function<void(Side)> prepare;
    std::function<bool(Side)> pass;   // false: a call failed, see failure_text()
    std::function<bool(Side)> check;  // false: wrong data, see failure_text()
};

// A further pass a workload is compared with, timed in the same blocks as
// its library and raw passes: other raw CFITSIO calls, astropy, or the
// physical floor.  `pass` gives the seconds its work took (the astropy worker
// times its own work), or a negative value when it failed, with the reason
// in failure_text().
struct Peer {
    std::string name;  // the counters' id: "columns", "blocks", "astropy", "floor", "floor_swap"
    std::function<double()> pass;
};

// Adds `peer` to workload `workload`; peers_of gives them in that order.
void add_peer(const std::string& workload, Peer peer);
const std::vector<Peer>& peers_of(const std::string& workload);

// A peer whose pass is `work`, timed here.
Peer timed_peer(const std::string& name, std::function<bool()> work);

// The physical floor: the bytes of file `reference` (the raw side's output
// of a write workload, or a read workload's input) written to `output` or
// read from `input` with plain write and read in pieces of 1 MiB.  With
// `swap`, the bytes of HDU `hdu` (CFITSIO's number, from 1) are also turned
// between big-endian and native order on the way, field by field of
// `fields` (a width in bytes to reverse; a negative one is copied), as a
// writer must swap native values and a reader must swap them back.
Peer write_floor(const std::string& name, const std::string& reference, const std::string& output, int hdu,
                 std::vector<int> fields, bool swap);
Peer read_floor(const std::string& name, const std::string& input, int hdu, std::vector<int> fields, bool swap);

// The astropy worker that run_bench.py starts, when it gave its pipes: a
// peer that asks it to do workload `workload` on file `path`.  False when
// there is no worker.
void use_astropy_worker(int to, int from);
bool astropy_available();
Peer astropy_peer(const std::string& workload, const std::string& path);

// Records why a pass or check failed; gives false, for `return fail(...)`.
bool fail(const std::string& what);
// The library's status text and detail, recorded as the failure of `what`.
bool library_failure(const char* what);
// CFITSIO's text for `status`, recorded as the failure of `what`.
bool raw_failure(const char* what, int status);
const std::string& failure_text();

// The path of `name` inside the run's scratch directory.
std::string scratch_path(const std::string& name);
// The output of workload `name` on `side`: "<dir>/<name>-lib.fits" or "-raw".
std::string output_path(const std::string& name, Side side);

// The families' workloads, appended to `list`; the peers of each family's
// workloads, added once the workloads are listed.
void add_header_workloads(std::vector<Workload>& list, const Sizes& sizes);
void add_image_workloads(std::vector<Workload>& list, const Sizes& sizes);
void add_table_workloads(std::vector<Workload>& list, const Sizes& sizes);
void add_image_peers(const Sizes& sizes);
void add_table_peers(const Sizes& sizes);
void add_header_peers(const Sizes& sizes);

}  // namespace bench
