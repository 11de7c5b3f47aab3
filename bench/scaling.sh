#!/usr/bin/env bash
# Scaling of the tool's worker pool: `l2swath stats -j N` over 256 granules
# of 400 x 1354 and over 256 of 100 x 100, and `l2swath bin -j N` over 64 of
# 400 x 1354, each against -j 1 in the same round.
#   bench/scaling.sh BUILD_DIR [ROUNDS]
# The granules are eight distinct ones of each size (written once into
# BUILD_DIR/bench/data/scaling), each named 32 (or 8) times through symbolic
# links, so that the set costs eight files of disk. Rounds alternate the
# order of the two sides; each figure is the median of its rounds.
set -euo pipefail

build=${1:?usage: scaling.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
tool=$build/l2swath
[ -x "$tool" ] || { echo "scaling.sh: $tool is missing" >&2; exit 1; }
data=$build/bench/data/scaling
mkdir -p "$data"
data=$(cd "$data" && pwd)  # the links name their granules by absolute paths

# Eight granules of a size, then `copies` names of each in dir.
granule_set() {  # name lines pixels copies
  local name=$1 lines=$2 pixels=$3 copies=$4 dir=$data/$1
  mkdir -p "$dir"
  for k in 1 2 3 4 5 6 7 8; do
    local g=$data/${name}_$k.nc
    [ -s "$g" ] || "$tool" sample "$g" --lines "$lines" --pixels "$pixels" \
      --start-lat $((k * 8 - 40)) --start-time "2024-03-0${k}T10:00:00Z" >/dev/null
    for c in $(seq -w 1 "$copies"); do ln -sf "$g" "$dir/g${k}_$c.nc"; done
  done
}
granule_set mid 400 1354 32
granule_set small 100 100 32
mkdir -p "$data/mid64"
for k in 1 2 3 4 5 6 7 8; do
  for c in 1 2 3 4 5 6 7 8; do ln -sf "$data/mid_$k.nc" "$data/mid64/g${k}_$c.nc"; done
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f x", a / b }'; }

# One case: a command over a set with -j 1 and -j N, interleaved.
scale() {  # label jobs target command...
  local label=$1 jobs=$2 target=$3
  shift 3
  : >"$out/one"
  : >"$out/many"
  for ((r = 1; r <= rounds; ++r)); do
    for side in $([ $((r % 2)) = 1 ] && echo "one many" || echo "many one"); do
      local j=1
      [ "$side" = many ] && j=$jobs
      local t0 t1
      t0=$(now)
      "$@" -j "$j" >/dev/null 2>&1 || { echo "scaling.sh: $label -j $j failed" >&2; exit 1; }
      t1=$(now)
      elapsed "$t0" "$t1" >>"$out/$side"
    done
  done
  local one many
  one=$(median <"$out/one")
  many=$(median <"$out/many")
  printf "  %-44s -j 1 %7.2f s  -j %-3s %7.2f s  speed-up %-8s (target %s)\n" "$label" "$one" "$jobs" "$many" \
    "$(ratio "$one" "$many")" "$target"
}

cores=$(nproc)
echo "l2swath worker scaling on $cores cores (load average $(cut -d' ' -f1 /proc/loadavg) at the start;" \
  "median of $rounds rounds):"
# One decode thread per worker on both sides: the figures are the workers'
# scaling (by default -j 1 alone would decode on every core).
scale "stats, 256 granules of 400 x 1354" 8 "6.5 x" "$tool" stats --threads 1 "$data"/mid/g*.nc
scale "stats, 256 granules of 400 x 1354" "$cores" "10 x at 15" "$tool" stats --threads 1 "$data"/mid/g*.nc
scale "stats, 256 granules of 100 x 100" 8 "5 x" "$tool" stats --threads 1 "$data"/small/g*.nc
scale "bin -p chlor_a,sst, 64 granules of 400 x 1354" 8 "5 x" "$tool" bin --threads 1 -p chlor_a,sst \
  -o "$out/binned.nc" "$data"/mid64/g*.nc
