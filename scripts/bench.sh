#!/bin/sh
# bench.sh <build dir>: the end-to-end table first, then the Google Benchmark
# programs; each in a private network namespace, as they open fixed local sockets.
set -eu
dir=$1
run="$(dirname "$0")/netns-run"
found=0
if [ -x "$dir/bench/bench_end_to_end" ]; then
  found=1
  "$run" "$dir/bench/bench_end_to_end"
fi
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = bench_end_to_end ] && continue
  found=1
  "$run" "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
