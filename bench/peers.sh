#!/usr/bin/env bash
# The big netCDF granule decoded by peer readers, timed in the same run as
# `l2swath stats` on it, and `l2swath stats -j N` over 64 small granules.
#   bench/peers.sh BUILD_DIR [ROUNDS]
# Peers: xarray with netCDF4 (mask_and_scale, every variable of
# "geophysical_data" and "navigation_data" loaded) and gdal_translate of each
# product and of latitude and longitude, unscaled to 32-bit floats into memory.
# Rounds are interleaved; each figure is the median of its rounds.
set -euo pipefail

build=${1:?usage: peers.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
tool=$build/l2swath
granules=$build/bench/l2_bench_granules
py=/usr/bin/python3  # Debian's interpreter, where python3-xarray lives

for f in "$tool" "$granules"; do
  [ -x "$f" ] || { echo "peers.sh: $f is missing; build with -DL2SWATH_BENCH=ON" >&2; exit 1; }
done
"$granules" >/dev/null
data=$build/bench/data
big=$data/big_v1.nc
small=$data/small_v1.nc

have_xarray=1
"$py" -c 'import xarray, netCDF4' 2>/dev/null || { have_xarray=0; echo "peers.sh: xarray/netCDF4 not importable by $py (scripts/install-deps --bench)" >&2; }
have_gdal=1
command -v gdal_translate >/dev/null || { have_gdal=0; echo "peers.sh: gdal_translate not found (scripts/install-deps --bench)" >&2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/xr.py" <<'EOF'
import sys, time
t0 = time.perf_counter()
import xarray as xr
t1 = time.perf_counter()
for grp in ("geophysical_data", "navigation_data"):
    with xr.open_dataset(sys.argv[1], group=grp, mask_and_scale=True, engine="netcdf4") as ds:
        ds.load()
t2 = time.perf_counter()
print(f"{t1 - t0:.6f} {t2 - t1:.6f}")
EOF

# The variables that gdal_translate reads, one process each.
gdal_vars=()
for v in $("$tool" info "$big" 2>/dev/null | awk '$1 ~ /^(chlor_a|Kd_490|sst|aot_869|angstrom|par|cloud_frac|prod_[0-9]+|Rrs)$/ {print $1}'); do
  gdal_vars+=("geophysical_data/$v")
done
[ ${#gdal_vars[@]} -gt 0 ] || gdal_vars=(geophysical_data/chlor_a geophysical_data/Kd_490 geophysical_data/sst
  geophysical_data/aot_869 geophysical_data/angstrom geophysical_data/par geophysical_data/cloud_frac
  $(for k in 01 02 03 04 05 06 07 08 09; do echo geophysical_data/prod_$k; done) geophysical_data/Rrs)
gdal_vars+=(navigation_data/longitude navigation_data/latitude)

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/stats" >"$work/xr_total" >"$work/xr_decode" >"$work/gdal"
for ((r = 1; r <= rounds; ++r)); do
  t0=$(now); "$tool" stats "$big" >/dev/null; t1=$(now)
  elapsed "$t0" "$t1" >>"$work/stats"; echo >>"$work/stats"
  if [ $have_xarray = 1 ]; then
    t0=$(now); out=$("$py" "$work/xr.py" "$big"); t1=$(now)
    elapsed "$t0" "$t1" >>"$work/xr_total"; echo >>"$work/xr_total"
    echo "$out" | awk '{ print $2 }' >>"$work/xr_decode"
  fi
  if [ $have_gdal = 1 ]; then
    t0=$(now)
    for v in "${gdal_vars[@]}"; do
      gdal_translate -q -of MEM -ot Float32 -unscale "NETCDF:\"$big\":$v" "$work/mem" 2>/dev/null
    done
    t1=$(now)
    elapsed "$t0" "$t1" >>"$work/gdal"; echo >>"$work/gdal"
  fi
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
stats=$(median <"$work/stats")
echo "peers on $(basename "$big") (2030 x 1354), median of $rounds rounds, seconds:"
printf "  %-44s %8.3f\n" "l2swath stats (every product, all lines)" "$stats"
if [ $have_xarray = 1 ]; then
  xt=$(median <"$work/xr_total"); xd=$(median <"$work/xr_decode")
  printf "  %-44s %8.3f   stats/peer %s\n" "xarray: whole process" "$xt" "$(ratio "$stats" "$xt")"
  printf "  %-44s %8.3f   stats/peer %s\n" "xarray: open + load only (after imports)" "$xd" "$(ratio "$stats" "$xd")"
fi
if [ $have_gdal = 1 ]; then
  g=$(median <"$work/gdal")
  printf "  %-44s %8.3f   stats/peer %s\n" "gdal_translate of ${#gdal_vars[@]} variables" "$g" "$(ratio "$stats" "$g")"
fi

# Scaling of the worker pool over 64 copies of the small granule.
mkdir -p "$work/small"
for k in $(seq -w 1 64); do cp "$small" "$work/small/g$k.nc"; done
cores=$(nproc)
jobs_list="1 2 4 8"
[ "$cores" -gt 8 ] && jobs_list="$jobs_list $cores"
echo "l2swath stats -j N over 64 granules of 100 x 100 (median of $rounds rounds):"
declare -A took
for j in $jobs_list; do : >"$work/j$j"; done
for ((r = 1; r <= rounds; ++r)); do
  for j in $jobs_list; do
    t0=$(now); "$tool" stats -j "$j" "$work"/small/g*.nc >/dev/null; t1=$(now)
    elapsed "$t0" "$t1" >>"$work/j$j"; echo >>"$work/j$j"
  done
done
for j in $jobs_list; do
  took[$j]=$(median <"$work/j$j")
  printf "  -j %-3s %8.3f s   speed-up %s\n" "$j" "${took[$j]}" "$(ratio "${took[1]}" "${took[$j]}")"
done
