"""The astropy side of the benchmark: run_bench.py starts this with an
interpreter that imports astropy, and fits_bench sends it one line per pass,
"WORKLOAD PATH", over a pipe.  It does that workload's work on the file and
answers with the seconds it took (or "error" and the reason), so that its
passes are timed in the same blocks as the C++ ones.

  astropy_peer.py IMAGE_SIDE TABLE_ROWS LARGE_TABLE_ROWS CARDS

The pixels, cells and cards are those fits_bench makes; astropy writes them
with its own header layout, so its files are not compared byte for byte.
"""

import os
import sys
import time
import warnings

import numpy as np
from astropy.io import fits


def image_pixels(side, short):
    k = np.arange(side * side, dtype=np.int64)
    if short:
        return (k * 7 % 65536 - 32768).astype(np.int16).reshape(side, side)
    return (np.sin(k * 1e-3) * 1e4).astype(np.float32).reshape(side, side)


def table_columns(rows):
    r = np.arange(rows, dtype=np.int64)
    ints = (r * 37 - 1000000).astype(np.int32)
    floats = (r.astype(np.float32) * np.float32(0.25) - np.float32(3.5)).astype(np.float32)
    names = np.array([b"src%07d" % (i % 10000000) for i in range(rows)], dtype="S10")
    flags = (r % 3 != 0)
    return fits.ColDefs([fits.Column(name="ID", format="1J", array=ints),
                         fits.Column(name="FLUX", format="1E", array=floats),
                         fits.Column(name="NAME", format="10A", array=names),
                         fits.Column(name="FLAG", format="1L", array=flags)])


def header_cards(count):
    cards = []
    for k in range(3, count):
        kind = k % 5
        if kind == 0:
            cards.append(("I%07d" % k, 37 * k - 5000, "an integer value"))
        elif kind == 1:
            cards.append(("R%07d" % k, k * 1.000123e-3, "a real value"))
        elif kind == 2:
            cards.append(("S%07d" % k, "text of card %07d" % k, "a string value"))
        elif kind == 3:
            cards.append(("L%07d" % k, bool(k % 2), "a logical value"))
        else:
            cards.append(("COMMENT", "commentary card %d of the benchmark header" % k))
    return cards


class Work:
    def __init__(self, side, rows, large_rows, cards):
        self.side, self.rows, self.large_rows, self.ncards = side, rows, large_rows, cards
        self.cache = {}

    def made(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def run(self, workload, path):
        if workload == "image_whole_write":
            data = self.made("float", lambda: image_pixels(self.side, False))
            fits.PrimaryHDU(data).writeto(path, overwrite=True)
        elif workload == "image_rows_write":
            data = self.made("short", lambda: image_pixels(self.side, True))
            fits.PrimaryHDU(data).writeto(path, overwrite=True)
        elif workload in ("image_whole_read", "image_rows_read"):
            with fits.open(path, memmap=False) as h:
                native = h[0].data.astype(h[0].data.dtype.newbyteorder("="))
            return native.shape
        elif workload in ("table_rows_write", "table_rows_large_write"):
            rows = self.rows if workload == "table_rows_write" else self.large_rows
            cols = self.made(workload, lambda: table_columns(rows))
            fits.BinTableHDU.from_columns(cols).writeto(path, overwrite=True)
        elif workload in ("table_rows_read", "table_rows_large_read"):
            with fits.open(path, memmap=False) as h:
                d = h[1].data
                out = [np.asarray(d[name]).astype(d[name].dtype.newbyteorder("=")) for name in ("ID", "FLUX")]
                out.append([s.rstrip() for s in d["NAME"]])
                out.append(np.asarray(d["FLAG"]))
            return len(out)
        elif workload == "header_cards":
            cards = self.made("cards", lambda: header_cards(self.ncards))
            header = fits.Header()
            for c in cards:
                header.append(c)
            fits.PrimaryHDU(header=header).writeto(path, overwrite=True)
            with fits.open(path) as h:
                walked = [c.image for c in h[0].header.cards]
            with fits.open(path, mode="update") as h:
                header = h[0].header
                for k in range(len(header) - 1, 2, -1):
                    del header[k]
            return len(walked)
        else:
            raise ValueError("no workload " + workload)


def main():
    warnings.simplefilter("ignore")
    work = Work(*(int(a) for a in sys.argv[1:5]))
    out = sys.stdout
    for line in sys.stdin:
        workload, path = line.split()
        try:
            start = time.perf_counter()
            work.run(workload, path)
            out.write("%.9f\n" % (time.perf_counter() - start))
        except Exception as e:  # the reason goes back to fits_bench
            out.write("error %s\n" % str(e).replace("\n", " "))
        out.flush()


if __name__ == "__main__":
    main()
