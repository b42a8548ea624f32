#!/bin/sh
set -eu
dir=$1
found=0
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
