#!/usr/bin/env python3
"""Prints the benchmark cases against their baselines from Google Benchmark
JSON files: summary.py RESULTS_DIR [--real] (bench_read.json, bench_slice.json,
bench_open.json, bench_memory.json, bench_inflate.json, bench_bin.json).

Each case is timed in pairs with its baseline and reports its own ratio per
repetition; the table shows the medians. Ratios are of CPU time by default:
every case is single-threaded, and on a shared machine the wall time also
holds the waits for a free core. --real takes the wall time instead; the
other ratio is printed beside it."""
import json
import os
import sys


def load(path):
    """Median real time (ms) and counters of every benchmark in one file."""
    out = {}
    if not os.path.exists(path):
        return out
    with open(path) as f:
        data = json.load(f)
    plain = {}
    for b in data.get("benchmarks", []):
        name = b["run_name"].split("/iterations:")[0]
        unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rec = {"ms": b[TIME] * unit, "real_ms": b["real_time"] * unit, "cpu_ms": b["cpu_time"] * unit,
               "counters": {k: v for k, v in b.items() if k not in KNOWN}}
        if b.get("aggregate_name") == "median":
            out[name] = rec
        elif b.get("run_type") == "iteration":
            plain.setdefault(name, []).append(rec)
    for name, recs in plain.items():  # single repetitions report no aggregates
        if name not in out:
            recs.sort(key=lambda r: r["ms"])
            out[name] = recs[len(recs) // 2]
    return out


TIME = "cpu_time"
KNOWN = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
         "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
         "aggregate_name", "aggregate_unit"}


def main():
    global TIME
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if "--real" in sys.argv:
        TIME = "real_time"
    d = args[0]
    r = {}
    for f in ("bench_read", "bench_slice", "bench_open", "bench_memory", "bench_inflate", "bench_bin"):
        r.update(load(os.path.join(d, f + ".json")))

    rows = []

    def pair(case, name, base, target, wall=False):
        """A case timed in pairs with its baseline (bench/paired.h); wall: judged by
        wall time whatever the default (cases that decode on several threads)."""
        if name not in r or "ratio_cpu" not in r[name]["counters"]:
            return
        c = r[name]["counters"]
        q = c["ratio_cpu"] if TIME == "cpu_time" and not wall else c["ratio_wall"]
        verdict = "-" if target is None else ("met" if q <= target else "MISSED")
        rows.append((case, name, base, c["case_ms"], c["base_ms"], q, "-" if target is None else "<= %.2f" % target,
                     verdict, c["ratio_cpu"] if wall or TIME != "cpu_time" else c["ratio_wall"]))

    # Both formats go through our chunk decoder (one decode thread).
    pair("1", "all_marks/netcdf", "limit/netcdf", 0.40)
    pair("1", "all_marks/hdf4", "limit/hdf4", 0.45)
    pair("2", "all/netcdf", "limit/netcdf", 0.45)
    pair("2", "all/hdf4", "limit/hdf4", 0.45)
    # 8 decode threads: wall-time ratios (the other column is then CPU).
    pair("1t8", "all_marks/netcdf/threads8", "limit/netcdf", 0.12, wall=True)
    pair("2t8", "all/netcdf/threads8", "limit/netcdf", 0.15, wall=True)
    pair("1t8", "all_marks/hdf4/threads8", "limit/hdf4", 0.15, wall=True)
    pair("2t8", "all/hdf4/threads8", "limit/hdf4", 0.15, wall=True)
    for fmt in ("netcdf", "hdf4"):
        pair("3", "every4_marks/" + fmt, "limit/" + fmt, None)
        pair("3", "every4/" + fmt, "limit/" + fmt, None)
    pair("4", "slice_marks/netcdf", "slice_limit/netcdf", None)
    pair("4", "slice/netcdf", "slice_limit/netcdf", None)
    pair("5", "open_close_free/netcdf", "bare_open/netcdf", 1.20)
    # Binning 16 granules against their statistics (the tool, children's CPU included).
    pair("7", "bin_centre/netcdf", "stats/netcdf", 1.30)
    pair("7", "bin_area/netcdf", "stats/netcdf", 2.50)
    # The floor: the same chunks inflated alone, by each inflater.
    for inflater in ("libdeflate", "isal", "zlib"):
        pair("floor", "floor_%s/netcdf" % inflater, "limit/netcdf", None)
    pair("floor", "floor_libdeflate/hdf4", "limit/hdf4", None)

    kind, other = ("CPU", "wall") if TIME == "cpu_time" else ("wall", "CPU")
    print("medians over repetitions; each case timed in pairs with its baseline; ratios of %s time" % kind)
    print("case  %-24s %-20s %11s %11s %7s  %-8s %-7s %s" % ("benchmark", "baseline", "case ms", "base ms",
                                                              "ratio", "target", "", other + " ratio"))
    for c, n, b, t, bt, q, tg, v, o in rows:
        print("%-5s %-24s %-20s %11.3f %11.3f %7.3f  %-8s %-7s %.3f" % (c, n, b, t, bt, q, tg, v, o))
    if "open_close_free/hdf4" in r:
        print("      %-24s %-20s %11.3f" % ("open_close_free/hdf4", "(context)", r["open_close_free/hdf4"]["ms"]))

    res = r.get("resident/netcdf")
    if res:
        c = res["counters"]
        print("5     resident memory: first open (creates the registries) %+.0f KiB, each later open %+.1f KiB"
              % (c.get("first_open_KiB", 0), c.get("per_later_open_KiB", 0)))
    for fmt in ("netcdf", "hdf4"):
        m = r.get("memory_all_marks/" + fmt)
        lim = r.get("memory_limit/" + fmt)
        if m:
            c = m["counters"]
            line = ("6     %-7s peak RSS %.1f MiB, row-group buffers %.1f MiB: peak/buffers %.3f, "
                    "(peak - start)/buffers %.3f" % (fmt, c["peak_MiB"], c["rowgroup_MiB"],
                                                    c["peak_per_rowgroup"], c["growth_per_rowgroup"]))
            if lim:
                line += "; limit's peak %.1f MiB" % lim["counters"]["peak_MiB"]
            print(line)
        plain, threaded = r.get("memory_no_marks/" + fmt), r.get("memory_no_marks/%s/threads8" % fmt)
        if plain:
            line = "6     %-7s peak RSS without row marks %.1f MiB" % (fmt, plain["counters"]["peak_MiB"])
            if threaded:
                line += ", with 8 decode threads %.1f MiB" % threaded["counters"]["peak_MiB"]
            print(line)


if __name__ == "__main__":
    main()
