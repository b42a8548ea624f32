#!/bin/sh
set -eu
dir=$1
if [ -x "$dir/demo/kavri-demo" ]; then
  exec ./scripts/netns-run "$dir/demo/kavri-demo"
fi
echo "The library and its tests are built in $dir; the demo is not there yet."
