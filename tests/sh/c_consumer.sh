#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds C programs against it,
# once with pkg-config and once through find_package(l2swath). A program with
# wrong functions of its own under the library's internal names reads
# granules of every geolocation scheme exactly as the tool does.
set -euo pipefail
src=$1; bin=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$bin" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -n1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=(-std=c99 -Wall -Wextra -Werror -pedantic)
cc "${cflags[@]}" -o "$tmp/c_prog" "$src/tests/c_api/c_program.c" \
   $(pkg-config --cflags --libs l2swath) -Wl,-rpath,"$libdir"
"$tmp/c_prog"
mkdir "$tmp/proj"
cat > "$tmp/proj/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(l2swath REQUIRED)
add_executable(c_prog $src/tests/c_api/c_program.c)
target_link_libraries(c_prog PRIVATE l2swath::l2swath)
CM
cmake -S "$tmp/proj" -B "$tmp/proj/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/proj/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/proj/build/c_prog"

cc "${cflags[@]}" -o "$tmp/c_interpose" "$src/tests/c_api/c_interpose.c" \
   $(pkg-config --cflags --libs l2swath) -lm -Wl,--export-dynamic -Wl,-rpath,"$libdir"
for format in netcdf hdf4; do
  for geo in full control navigation; do
    g="$tmp/$geo.$format"
    "$bin/l2swath" sample "$g" --format "$format" --geolocation "$geo" --lines 24 --pixels 17 >/dev/null
    "$bin/l2swath" dump "$g" -p chlor_a --csv >"$tmp/want.csv"
    status=0
    "$tmp/c_interpose" "$g" >"$tmp/got.csv" || status=$?
    if [ $status -ne 0 ] || ! cmp -s "$tmp/want.csv" "$tmp/got.csv"; then
      echo "c_consumer: $format/$geo: the interposer ended with $status or read differently:" >&2
      diff "$tmp/want.csv" "$tmp/got.csv" | head -n 5 >&2
      exit 1
    fi
  done
done
echo "c interposer ok"
