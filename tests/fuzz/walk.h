// The library's read paths over one file, taken as a caller meeting an
// unknown and possibly damaged file takes them.  The fuzz target, the walk of
// damaged files and the replay of fuzz regressions share this walk.
#pragma once

#include <string>

namespace fits_walk {

// What a walk saw.  A walk never stops at a failing call: every result is
// judged and the walk goes on with the next read.
struct Findings {
    int calls = 0;         // library calls made
    int hdus = 0;          // HDUs the walk reached
    int faults = 0;        // results that break the interface's promises
    std::string details;   // one line for each of the first faults
};

// Walks the file `input` through every read path of the library: opened
// read-only, then HDU by HDU from number 0 until no HDU is reached: the header
// walk to its end, typed reads of the first keywords and of NAXIS, BITPIX,
// EXTNAME and TFIELDS, both image opens and, for images of bounded size, the
// whole-image, first-plane, unsigned and row reads; the table open and, for
// tables of bounded width, row and raw-row reads; copies of the header and
// of the HDU into a scratch file when its data lie within the file; the
// close; then the throwing variants of the keyword reads and of the image and
// table opens over the same HDUs.  `workdir` is a directory the walk may write: it
// keeps a scratch file and a private copy of the input there, which CFITSIO
// reads directly to size the buffers.
Findings walk_file(const std::string& input, const std::string& workdir);

}  // namespace fits_walk
