"""The Python package against xarray + netCDF4, and l2swath.dask.stats scaling.

    PYTHONPATH=BUILD/python/pkg python3 bench/bench_python.py BUILD [--rounds N]

1. The big granule (BUILD/bench/data/big_v1.nc): Granule.read() of every
   product, latitude, longitude and the flags, against xr.open_dataset(...,
   mask_and_scale=True).load() of the same variables (its two groups). Rounds
   interleaved, after a warm-up of each; medians; imports not timed.
2. l2swath.dask.stats over 64 granules of 400 x 1354 on a LocalCluster of 8
   worker processes against 1 (cluster start not timed).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def read_case(big: str, rounds: int) -> None:
    import xarray as xr

    import l2swath

    def package() -> None:
        with l2swath.open(big) as g:
            g.read()

    def peer() -> None:
        for grp in ("geophysical_data", "navigation_data"):
            with xr.open_dataset(big, group=grp, mask_and_scale=True, engine="netcdf4") as ds:
                ds.load()

    package()
    peer()
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(timed(package))
        theirs.append(timed(peer))
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"read of every product of {os.path.basename(big)}, median of {rounds} rounds:")
    print(f"  {'l2swath Granule.read()':44s} {a:8.3f} s")
    print(f"  {'xarray open_dataset(mask_and_scale).load()':44s} {b:8.3f} s   speed-up {b / a:.2f} (target 1.5)")


def dask_case(tool: str, rounds: int) -> None:
    import distributed

    import l2swath.dask

    with tempfile.TemporaryDirectory() as work:
        paths = []
        for i in range(64):
            p = os.path.join(work, f"g{i:02d}.nc")
            subprocess.run([tool, "sample", p, "--lines", "400", "--pixels", "1354", "--geographic",
                            "--start-lat", str(-60 + 2 * i)], check=True, stdout=subprocess.DEVNULL)
            paths.append(p)
        took = {}
        for n in (1, 8):
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=50) as cluster, \
                    distributed.Client(cluster) as client:
                l2swath.dask.stats(paths[:n], "chlor_a,sst,Rrs_443", client=client)  # warm the workers
                took[n] = statistics.median(
                    timed(lambda: l2swath.dask.stats(paths, "chlor_a,sst,Rrs_443", mask="LAND,CLDICE",
                                                     client=client)) for _ in range(rounds))
        print(f"l2swath.dask.stats over 64 granules of 400 x 1354, median of {rounds} rounds:")
        for n in (1, 8):
            print(f"  {n} worker{'s' if n > 1 else ' '} {took[n]:8.3f} s   speed-up {took[1] / took[n]:.2f}"
                  + (" (target 5)" if n > 1 else ""))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    read_case(os.path.join(args.build, "bench", "data", "big_v1.nc"), args.rounds)
    dask_case(os.path.join(args.build, "l2swath"), args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
