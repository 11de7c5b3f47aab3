#!/usr/bin/env bash
# The installed shared library's dynamic symbol table holds the interface
# functions and nothing else: compared with tests/sh/exports.txt.
set -euo pipefail
src=$1; bin=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$bin" --prefix "$tmp/prefix" >/dev/null
lib=$(ls "$tmp"/prefix/lib*/libl2swath.so | head -n1)
# Names without their parameter lists (the C++ functions are demangled).
nm -D --defined-only -C "$lib" | sed -e 's/^[0-9a-f]* [A-Za-z] //' -e 's/(.*//' | sort -u >"$tmp/got"
grep -v '^#' "$src/tests/sh/exports.txt" | sort -u >"$tmp/want"
if ! diff "$tmp/want" "$tmp/got" >"$tmp/diff"; then
  echo "exports: the library's dynamic symbols differ from tests/sh/exports.txt (< missing, > extra):" >&2
  cat "$tmp/diff" >&2
  exit 1
fi
echo "exports ok ($(wc -l <"$tmp/got") symbols)"
