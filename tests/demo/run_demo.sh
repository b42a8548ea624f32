#!/bin/sh
# run_demo.sh DEMO SIM PYTHON3: runs the demo without a terminal in a folder of
# its own and checks what a user is promised: the tracker, the calibration
# result, the first sample's latency, a summary with no sample lost, and a GIF
# another decoder reads.
set -eu
demo=$1; sim=$2; python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! "$demo" "$sim" < /dev/null > out.txt 2> err.txt; then
  echo "the demo failed:"; cat out.txt err.txt; exit 1
fi
for want in "address           kavri-ktp://demo" "serial number     KS1-SIM-000001" \
            "Calibration (5 points): success" "samples lost                                  0" \
            "first sample latency " "samples written in the 10 s" "kavri-demo: done"; do
  grep -qF "$want" out.txt || { echo "missing from the output: $want"; cat out.txt; exit 1; }
done
# No terminal, no progress line.
if grep -q ' s .*samples/s' out.txt; then echo "a progress line without a terminal"; cat out.txt; exit 1; fi
"$python" - <<'PY'
from PIL import Image
with Image.open("demo-eye.gif") as im:
    im.load()
    assert im.format == "GIF", im.format
    assert im.size[0] > 0 and im.size[1] > 0, im.size
    print("demo-eye.gif:", im.size, im.mode)
PY
