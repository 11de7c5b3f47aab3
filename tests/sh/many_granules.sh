#!/usr/bin/env bash
# One call of the tool over more granules than the reader takes in one
# process (10000 file indices): the workers are replaced in time, and every
# granule is summarised. Run by `make longrun`.
#   tests/sh/many_granules.sh BUILD_DIR [COUNT] [JOBS]
set -euo pipefail
bin=$1; count=${2:-20000}; jobs=${3:-1}  # one worker: it must be replaced in time
tool=$(cd "$bin" && pwd)/l2swath
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
"$tool" sample tiny.nc --lines 2 --pixels 2 >/dev/null
for ((k = 1; k <= count; ++k)); do ln -s tiny.nc "g$k.nc"; done
# Short names keep the argument list small; the shell sorts them.
"$tool" stats -p sst -j "$jobs" g*.nc >out.txt 2>err.txt || { echo "many_granules: exit $?" >&2; head err.txt >&2; exit 1; }
blocks=$(grep -c '^g[0-9]*\.nc$' out.txt)
[ "$blocks" -eq "$count" ] || { echo "many_granules: $blocks of $count granules summarised" >&2; exit 1; }
[ ! -s err.txt ] || { echo "many_granules: stderr not empty:" >&2; head err.txt >&2; exit 1; }
echo "many_granules ok ($count granules, -j $jobs)"
