#!/bin/sh
# run_research_program.sh SIM PROGRAM EMBEDDED: starts the simulated tracker in
# the test's own network namespace, lists it in "eyetrackers.txt" of a fresh
# working directory, runs the C program there and stops the tracker by its pid.
set -eu
sim=$1; program=$2; embedded=$3
url=kavri-ktp://research-c-program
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
echo "$url" > "$work/eyetrackers.txt"
cd "$work"
"$program" "$url" "$embedded"
