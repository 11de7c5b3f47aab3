"""Many granules on a distributed.LocalCluster: stats against the command, bin against one run."""

import json
import math

import numpy as np
import pytest

import l2swath
from conftest import run_tool, tool

distributed = pytest.importorskip("distributed")
import l2swath.dask as l2dask  # noqa: E402

PRODUCTS = "chlor_a,sst,Rrs_443"
MASK = "LAND,CLDICE"


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def granules(tmp_path_factory):
    root = tmp_path_factory.mktemp("many")
    paths = []
    for i in range(40):
        p = str(root / f"g{i:02d}.nc")
        run_tool("sample", p, "--lines", "30", "--pixels", "25", "--geographic",
                 "--start-lat", str(-60 + 3 * i), "--start-time", f"2024-03-05T{i % 24:02d}:00:00Z")
        paths.append(p)
    return paths


def close(a, b):
    if a is None or b is None:
        return a is b
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-300)


def same_products(mine, theirs):
    assert [p["product"] for p in mine] == [p["product"] for p in theirs]
    for a, b in zip(mine, theirs):
        for key in ("units", "values", "valid", "nan", "fill", "inf", "masked", "out_of_range", "min", "max"):
            assert a[key] == b[key], (a["product"], key)
        for key in ("mean", "std"):
            assert close(a[key], b[key]), (a["product"], key, a[key], b[key])


def test_stats_equals_the_command(client, granules):
    got = l2dask.stats(granules, PRODUCTS, mask=MASK, client=client)
    run = run_tool("stats", *granules, "-p", PRODUCTS, "--mask", MASK, "--json", "--total", check=False)
    assert run.returncode == 0, "l2swath stats --json --total: " + run.stderr
    want = json.loads(run.stdout)
    assert [g["file"] for g in got["granules"]] == [g["file"] for g in want["granules"]]
    for mine, theirs in zip(got["granules"], want["granules"]):
        assert (mine["status"], mine["mask"]) == (theirs["status"], theirs["mask"])
        same_products(mine["products"], theirs["products"])
    assert (got["total"]["granules"], got["total"]["failed"]) == (want["total"]["granules"],
                                                                  want["total"]["failed"])
    same_products(got["total"]["products"], want["total"]["products"])


def test_stats_reports_a_failed_granule(client, granules, bad_granule):
    paths = granules[:3] + [bad_granule] + granules[3:5]
    got = l2dask.stats(paths, "chlor_a", client=client)
    status = [g["status"] for g in got["granules"]]
    assert status == ["ok", "ok", "ok", "failed", "ok", "ok"]
    failed = got["granules"][3]
    assert failed["file"] == bad_granule and "as netCDF4" in failed["error"] and failed["products"] == []
    assert (got["total"]["granules"], got["total"]["failed"]) == (5, 1)
    alone = l2dask.stats(granules[:3] + granules[3:5], "chlor_a", client=client)
    assert got["total"]["products"] == alone["total"]["products"]
    # The total is the pairwise merge of the granules: exact counts, extremes.
    per = [g["products"][0] for g in alone["granules"]]
    t = alone["total"]["products"][0]
    assert t["valid"] == sum(p["valid"] for p in per) and t["min"] == min(p["min"] for p in per)
    allv = np.concatenate([l2swath.open(p, "chlor_a").read()["chlor_a"].ravel() for p in granules[:5]])
    allv = allv[~np.isnan(allv)].astype(np.float64)
    assert math.isclose(t["mean"], allv.mean(), rel_tol=1e-12)
    assert math.isclose(t["std"], allv.std(), rel_tol=1e-12)


def test_read_many(client, granules):
    futures = client.compute(l2dask.read_many(granules[:3], ["chlor_a"]))
    dss = [f.result() for f in futures]
    for path, ds in zip(granules[:3], dss):
        with l2swath.open(path, "chlor_a") as g:
            assert np.array_equal(ds["chlor_a"].values, g.read()["chlor_a"], equal_nan=True)


def binned(path):
    netCDF4 = pytest.importorskip("netCDF4")
    out = {}
    with netCDF4.Dataset(path) as ds:
        groups = [ds] + list(ds.groups.values())
        for grp in groups:
            for name, var in grp.variables.items():
                out[name] = np.asarray(var[:])
    return out


def test_bin_equals_one_run(client, granules, bad_granule, tmp_path):
    nc = [p for p in granules if p.endswith(".nc")][:12]
    one = str(tmp_path / "one.nc")
    run_tool("bin", *nc, "-p", "chlor_a", "--rows", "360", "--mask", MASK, "-o", one)
    # A refused granule alone in the last batch: named in a warning, the rest binned.
    with pytest.warns(RuntimeWarning, match="not_a_granule.nc"):
        out = l2dask.bin(nc + [bad_granule], "chlor_a", str(tmp_path / "dask.nc"), rows=360, mask=MASK,
                         batch=2, split_every=2, tool=tool(), client=client)
    a, b = binned(one), binned(out)
    assert sorted(a) == sorted(b)
    for name in a:
        if a[name].dtype.kind in "fc":
            assert np.allclose(a[name], b[name], rtol=1e-12, atol=0), name
        else:
            assert np.array_equal(a[name], b[name]), name


def test_overlapping_calls_with_other_arguments(client, granules):
    # Two calls in flight at once on one client, over the same granules with
    # other masks: each must get its own results, not the other's tasks.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(2) as pool:
        plain = pool.submit(l2dask.stats, granules, "chlor_a", None, client)
        masked = pool.submit(l2dask.stats, granules, "chlor_a", "LAND", client)
        plain, masked = plain.result(), masked.result()
    assert plain["total"]["products"][0]["masked"] == 0
    assert masked["total"]["products"][0]["masked"] > 0


def test_bin_refuses_what_the_command_refuses(client, granules, tmp_path):
    import glob
    import os
    import shutil

    folder = tmp_path / "with space"
    folder.mkdir()
    inputs = [str(folder / f"g {i}.nc") for i in range(2)]
    for src, dst in zip(granules, inputs):
        shutil.copy(src, dst)
    before = open(inputs[1], "rb").read()
    os.symlink(inputs[1], str(folder / "link.nc"))
    new = str(folder / "new.nc")
    for paths, output, text in [(inputs, inputs[1], "is also an input"),
                                (inputs, str(folder / "link.nc"), "is also an input"),
                                (inputs, os.path.relpath(inputs[1]), "is also an input"),
                                (inputs + inputs[:1], new, "g 0.nc is given twice")]:
        with pytest.raises(ValueError, match=text):
            l2dask.bin(paths, "chlor_a", output, rows=180, tool=tool(), client=client)
    assert not os.path.exists(new)
    assert open(inputs[1], "rb").read() == before
    assert glob.glob(str(folder / "l2swath-bin-*")) == []
    # A new output among inputs with spaces in their names is binned.
    out = l2dask.bin(inputs, "chlor_a", str(folder / "out put.nc"), rows=180, tool=tool(), client=client)
    assert binned(out)["bin"].size > 0


def test_bin_with_a_workdir_on_another_file_system(client, granules, tmp_path):
    import os
    import tempfile

    shm = "/dev/shm"
    if not os.access(shm, os.W_OK) or os.stat(shm).st_dev == os.stat(str(tmp_path)).st_dev:
        pytest.skip("no second file system to work in")
    work = tempfile.mkdtemp(dir=shm)
    try:
        out = l2dask.bin(granules[:3], "chlor_a", str(tmp_path / "out.nc"), rows=180, batch=2, tool=tool(),
                         workdir=work, client=client)
        assert binned(out)["bin"].size > 0
        assert os.listdir(work) == [] and os.listdir(str(tmp_path)) == ["out.nc"]
    finally:
        os.rmdir(work)
