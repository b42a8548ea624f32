#!/bin/sh
# fuzz.sh <dir> <seconds>: builds the libFuzzer targets with clang under ASan+UBSan
# and runs each for a bounded time, all in parallel; any finding fails.
set -eu
dir=$1; secs=$2
werror=""
if [ -n "${CI:-}" ]; then werror=-DKAVRI_WERROR=ON; fi
mkdir -p "$dir"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKAVRI_BUILD_FUZZ=ON -DKAVRI_BUILD_TESTS=OFF \
  -DKAVRI_BUILD_BENCH=OFF -DKAVRI_SANITIZE="address,undefined" $werror > "$dir/configure.log"
cmake --build "$dir" -j "${KAVRI_JOBS:-$(nproc)}"
pids=""
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  ( "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" $seeds > "$dir/$name.log" 2>&1 || { echo "FUZZ FINDING in $name:"; tail -50 "$dir/$name.log"; exit 1; } ) &
  pids="$pids $!"
done
rc=0
for p in $pids; do wait "$p" || rc=1; done
[ -z "$pids" ] && echo "no fuzz targets built"
exit $rc
