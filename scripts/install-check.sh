#!/bin/sh
# install-check.sh <build dir>: installs the build into a temporary prefix and
# builds the C99 programs of tests/install against the installed files only, once
# through CMake's find_package and once through pkg-config; each runs against the
# installed library, found by its SONAME, in a private network namespace: the
# consumer alone, the README's example (find_and_stream.c) beside the simulated
# tracker. Checks first that the README shows that example as it is, and last
# that the library exports the C API functions its headers declare and nothing
# else.
set -eu
dir=$(cd "$1" && pwd)
src=$(pwd)/tests/install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# The README shows the example as it is built here, indented as a code block.
sed 's/^\(.\)/    \1/' "$src/find_and_stream.c" > "$work/example.txt"
python3 -c 'import sys; sys.exit(open(sys.argv[1]).read() not in open(sys.argv[2]).read())' \
  "$work/example.txt" README.md || { echo "install-check: README.md does not show tests/install/find_and_stream.c as it is"; exit 1; }
cmake --install "$dir" --prefix "$prefix" > "$work/install.log"
libdir=$(dirname "$(find "$prefix" -name 'libkavri_research.so' | head -1)")
[ -n "$libdir" ] || { echo "install-check: no library installed"; exit 1; }

cmake -S "$src" -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH_USE_ORIGIN=OFF -DCMAKE_SKIP_BUILD_RPATH=ON > "$work/consumer.log"
cmake --build "$work/cmake-consumer" >> "$work/consumer.log" || { cat "$work/consumer.log"; exit 1; }

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
for program in consumer find_and_stream; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror -pedantic -o "$work/pkg-config-$program" "$src/$program.c" \
    $(pkg-config --cflags --libs kavri_research)
done

# Runs a program beside the simulated tracker, once the tracker listens.
cat > "$work/with-sim" <<'EOF'
sim=$1 listening=$2
shift 2
"$sim" --listen kavri-ktp://install-check --gaze-hz 120 > "$listening" &
pid=$!
tries=0
until grep -q listening "$listening"; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] && kill -0 "$pid" 2> /dev/null || { echo "the simulated tracker did not start"; exit 1; }
  sleep 0.05
done
"$@"
rc=$?
kill "$pid"
wait "$pid"
exit "$rc"
EOF
sim=$dir/sim/tracker/kavri-sim-tracker
[ -x "$sim" ] || { echo "install-check: no simulated tracker in $dir"; exit 1; }

soname=$(readelf -d "$libdir/libkavri_research.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
for program in "$work/cmake-consumer/consumer" "$work/pkg-config-consumer" \
  "$work/cmake-consumer/find_and_stream" "$work/pkg-config-find_and_stream"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libkavri_research[^]]*\)\]/\1/p')
  if [ "$needed" != "$soname" ]; then
    echo "install-check: $program needs '$needed', the library's SONAME is '$soname'"; exit 1
  fi
  case "$program" in
    *find_and_stream) set -- sh "$work/with-sim" "$sim" "$work/sim.out" "$program" ;;
    *) set -- "$program" ;;
  esac
  LD_LIBRARY_PATH=$libdir ./scripts/netns-run "$@" > "$work/run.out" 2> "$work/run.log" ||
    { echo "install-check: $program failed"; cat "$work/run.out" "$work/run.log"; exit 1; }
done

# Every exported symbol is a function that an installed header declares.
headers=$(find "$prefix/include" -name '*.h')
nm -D --defined-only "$libdir/libkavri_research.so" > "$work/exports"
bad=0
while read -r _ type name; do
  case "$type" in
    T) ;;
    *) echo "install-check: exported $type symbol $name"; bad=1; continue ;;
  esac
  # shellcheck disable=SC2086
  grep -qE "(^|[^A-Za-z0-9_])$name[[:space:]]*\(" $headers || { echo "install-check: exported but not declared: $name"; bad=1; }
done < "$work/exports"
[ -s "$work/exports" ] || { echo "install-check: the library exports nothing"; bad=1; }
[ "$bad" = 0 ] || exit 1
echo "install-check: $(wc -l < "$work/exports") exported C functions; each program built both ways and ran"
