#!/bin/sh
# run_c_program.sh SIM PROGRAM EMBEDDED [listed]: starts the simulated tracker
# beside the C program, in the test's own network namespace, and runs the
# program on it; with "listed" the program runs in a fresh directory whose
# "eyetrackers.txt" lists the tracker. The tracker is stopped by its pid.
set -eu
sim=$1; program=$2; embedded=$3; listed=${4:-}
url=kavri-ktp://c-program
work=$(mktemp -d)
out="$work/sim.out"
"$sim" --listen "$url" --calibration-blob parsed > "$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# Its first line says that it listens; give it 10 s.
tries=0
until grep -q listening "$out"; do
  if ! kill -0 "$pid" 2>/dev/null; then cat "$out"; exit 1; fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1000 ]; then echo "the simulated tracker never listened"; exit 1; fi
  sleep 0.01
done
if [ "$listed" = listed ]; then
  echo "$url" > "$work/eyetrackers.txt"
  cd "$work"
fi
"$program" "$url" "$embedded"
