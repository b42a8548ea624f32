#!/bin/sh
# build.sh <dir> <sanitizers> [cmake flags...]
set -eu
dir=$1; san=$2; shift 2
cmake -S . -B "$dir" -G Ninja -DKAVRI_SANITIZE="$san" "$@" >/dev/null
cmake --build "$dir" -j "${KAVRI_JOBS:-$(nproc)}"
