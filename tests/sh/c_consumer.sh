#!/usr/bin/env bash
# Installs the library and the tool into a scratch prefix and builds C
# programs against it, once with pkg-config and once through
# find_package(l2swath). A program with wrong functions of its own under the
# library's internal names reads granules of every geolocation scheme exactly
# as the installed tool does.
set -euo pipefail
src=$1; bin=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$bin" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -n1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
tool="$tmp/prefix/bin/l2swath"

# The installed tool runs without help from the environment, also from a
# prefix moved elsewhere, and is the version of the installed package.
mv "$tmp/prefix" "$tmp/moved"
env -u LD_LIBRARY_PATH "$tmp/moved/bin/l2swath" --help >/dev/null
mv "$tmp/moved" "$tmp/prefix"
runpath=$(readelf -d "$tool" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
rel=${libdir#"$tmp/prefix/"}
if [ "$runpath" != "\$ORIGIN/../${rel%/}" ]; then
  echo "c_consumer: the installed tool's run path is \"$runpath\", not relative to it" >&2
  exit 1
fi
version=$("$tool" --version)
if [ "$version" != "l2swath $(pkg-config --modversion l2swath)" ]; then
  echo "c_consumer: the installed tool says \"$version\"; the package is $(pkg-config --modversion l2swath)" >&2
  exit 1
fi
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
    "$tool" sample "$g" --format "$format" --geolocation "$geo" --lines 24 --pixels 17 >/dev/null
    "$tool" dump "$g" -p chlor_a --csv >"$tmp/want.csv"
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
