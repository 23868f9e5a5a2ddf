#!/usr/bin/env bash
# Runs the example programs on a sample file they make.
#   demo.sh BIN_DIR OUT_DIR [file.fits]
set -euo pipefail
bin=$1
out=$2
mkdir -p "$out"

echo "== write_header: a primary header written card by card, then read back"
"$bin/write_header" "$out/header.fits"
echo
echo "== fitsverify"
fitsverify -q "$out/header.fits"
echo
echo "The files are in $out"
