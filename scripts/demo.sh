#!/bin/sh
# demo.sh <build dir>: runs the demo in a private network namespace (the
# simulated tracker listens on an abstract local socket only); it writes
# demo-eye.gif into the current folder.
set -eu
dir=$1
exec "$(dirname "$0")/netns-run" "$dir/demo/kavri-demo" "$dir/sim/tracker/kavri-sim-tracker"
