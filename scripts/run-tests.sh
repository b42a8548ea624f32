#!/bin/sh
# run-tests.sh <dir> [ctest flags...]
set -eu
dir=$1; shift
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" -j "${KAVRI_JOBS:-$(nproc)}" --output-on-failure --no-tests=error "$@"
