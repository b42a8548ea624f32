#!/bin/sh
# build.sh <dir> <sanitizers> [cmake flags...]
# CI builds (CI set) treat compiler warnings as errors. Configure's progress
# lines go to <dir>/configure.log; its warnings and errors stay on the screen.
set -eu
dir=$1; san=$2; shift 2
if [ -n "${CI:-}" ]; then set -- -DKAVRI_WERROR=ON "$@"; fi
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DKAVRI_SANITIZE="$san" "$@" > "$dir/configure.log"
cmake --build "$dir" -j "${KAVRI_JOBS:-$(nproc)}"
