#!/usr/bin/env bash
# Runs the example programs on sample files they make, checks every file
# with fitsverify and says where the files are.  With a file argument, says
# what that file holds and lists its headers instead.
#
#   demo.sh BIN_DIR OUT_DIR [file.fits]
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BIN_DIR OUT_DIR [file.fits]" >&2
    exit 2
fi
bin=$1
out=$2

step() { printf '\n== %s\n' "$*"; }

# fitsverify's verdict on each file; the demo fails on an invalid one.
verify() {
    local f status=0
    for f in "$@"; do
        if fitsverify -q "$f"; then :; else status=1; fi
    done
    return $status
}

if [ $# -eq 3 ]; then
    file=$3
    if [ ! -f "$file" ]; then
        echo "demo: no file $file" >&2
        exit 1
    fi
    step "fits_info: what $file holds, one line per HDU"
    "$bin/fits_info" "$file"
    step "list_headers: every card of every HDU of $file"
    "$bin/list_headers" "$file"
    step "fitsverify"
    # A file of someone else's may break a rule of the standard; say so and
    # go on, the listing above is what was asked for.
    fitsverify -q "$file" || echo "(fitsverify found problems in $file: run fitsverify on it for the report)"
    exit 0
fi

mkdir -p "$out"
sample=$out/sample.fits

step "write_header: a primary header written card by card, then read back"
"$bin/write_header" "$out/header.fits"

step "write_table: a primary image and a binary table of stars"
"$bin/write_table" "$sample"

step "read_table: the table read back row by row"
"$bin/read_table" "$sample"

step "describe_table: the table read through cells sized from its column descriptions"
"$bin/describe_table" "$sample"

step "fits_info: what the sample holds, one line per HDU"
"$bin/fits_info" "$sample"

step "list_headers: every card of every HDU of the sample"
"$bin/list_headers" "$sample"

step "copy_headers: every header of the sample copied card by card"
"$bin/copy_headers" "$sample" "$out/headers_copy.fits"
# The copy's cards are the original's, HDU for HDU (the last line of each
# listing names its file).
if cmp -s <("$bin/list_headers" "$sample" | sed '$d') <("$bin/list_headers" "$out/headers_copy.fits" | sed '$d'); then
    echo "the copy's headers are card for card those of the sample"
else
    echo "demo: the copy's headers differ from the sample's" >&2
    exit 1
fi

step "image_rows: an image written row by row and read back whole"
"$bin/image_rows" "$out/image.fits"

step "fitsverify"
verify "$out/header.fits" "$sample" "$out/headers_copy.fits" "$out/image.fits"

step "The files are in $out"
ls -l "$out"
echo
echo "Open them with any FITS viewer, or list one with:"
echo "  ./build.sh demo $sample"
