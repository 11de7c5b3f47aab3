#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a C program against it,
# once with pkg-config and once through find_package(l2swath).
set -euo pipefail
src=$1; bin=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$bin" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -n1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/c_prog" "$src/tests/c_api/c_program.c" \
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
