"""Granule.read against the C reader, bit for bit."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import l2swath
from conftest import SCHEMES


# Reads every sample granule, in one fresh interpreter, as the C reader would
# in one process: the reader keeps per-process state (the values per pixel of
# an HDF4 3D product follow the last netCDF4 granule's bands), so both sides
# read the same granules in the same order.
_PACKAGE_SIDE = """
import sys, numpy as np, l2swath
out = {}
for n, path in enumerate(sys.argv[2:]):
    with l2swath.open(path) as g:
        raw, values = g.read_raw(), g.read()
        out[f"{n}:record"] = np.array([v for _, v in g._record])
        for k, v in raw.items():
            out[f"{n}:raw:{k}"] = v
        for k, v in values.items():
            out[f"{n}:read:{k}"] = v
        for k, p in g.products.items():
            out[f"{n}:fills:{k}"] = np.array(p.float_fills, dtype=np.float32)
        out[f"{n}:times"] = np.array([g.start_time, g.end_time])
np.savez(sys.argv[1], **out)
"""


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32).reshape(a.shape[0], -1)


def test_read_is_the_c_reader_bit_for_bit(sample, tmp_path):
    paths = [sample(f"{fmt}_{geo}.{'nc' if fmt == 'netcdf' else 'hdf'}", "--format", fmt, "--geolocation", geo,
                    "--lines", "120", "--pixels", "70") for fmt, geo in SCHEMES]
    saved = str(tmp_path / "package.npz")
    subprocess.run([sys.executable, "-c", _PACKAGE_SIDE, saved, *paths], check=True)
    got = np.load(saved)
    c_side = np.frombuffer(subprocess.run([os.environ["L2SWATH_RAW_LINES"], *paths], stdout=subprocess.PIPE,
                                          check=True).stdout, dtype=np.uint32)
    at = 0
    for n, path in enumerate(paths):
        with l2swath.open(path) as g:
            names = [name for name, _ in g._record]
            lines, pixels, has_flags = g.lines, g.pixels, g.has_flags
        vpp = got[f"{n}:record"]
        widths = [pixels * max(1, int(v)) for v in vpp] + [pixels, pixels] + ([pixels] if has_flags else [])
        size = lines * sum(widths)
        words = c_side[at:at + size].reshape(lines, sum(widths))
        at += size
        col = 0
        for name, w in zip(names + ["latitude", "longitude", "l2_flags"], widths):
            assert np.array_equal(bits(got[f"{n}:raw:{name}"]), words[:, col:col + w]), (path, name)
            col += w
        # The read products are the record's values; only a float product's own
        # fill value turns into NaN (NaN patterns and payloads otherwise kept).
        for name in names:
            raw = got[f"{n}:raw:{name}"]
            read = got[f"{n}:read:{name}"]
            raw = raw.reshape(read.shape)
            fill = np.zeros(raw.shape, dtype=bool)
            for f in got[f"{n}:fills:{name}"]:
                fill |= raw == f
            assert np.array_equal(bits(read[~fill][None, :]), bits(raw[~fill][None, :])), (path, name)
            assert np.isnan(read[fill]).all()
        assert got[f"{n}:read:l2_flags"].dtype == np.uint32
        times = got[f"{n}:read:time"]
        assert times.dtype == np.dtype("datetime64[ms]")
        assert (times[0], times[-1]) == tuple(got[f"{n}:times"])
    assert at == c_side.size


def test_lines_products_and_wavelengths(sample):
    path = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    with l2swath.open(path) as whole:
        everything = whole.read()
        rrs_waves = list(whole.products["Rrs"].wavelengths)
    with l2swath.open(path, products="chlor_a,Rrs_443,Rrs") as g:
        assert list(g.products) == ["chlor_a", "Rrs_443", "Rrs"]
        assert g.products["Rrs_443"].variable == "Rrs" and g.products["Rrs_443"].wavelengths == (443,)
        part = g.read(slice(10, 30, 3), products=["Rrs_443", "chlor_a"])
        k = rrs_waves.index(443)
        assert np.array_equal(part["Rrs_443"], everything["Rrs"][10:30:3, :, k], equal_nan=True)
        assert np.array_equal(part["chlor_a"], everything["chlor_a"][10:30:3], equal_nan=True)
        assert np.array_equal(g.read(-1)["latitude"], everything["latitude"][-1:])
        assert set(part) == {"Rrs_443", "chlor_a", "latitude", "longitude", "l2_flags", "time"}
        with pytest.raises(KeyError):
            g.read(products="sst")


def test_float_fill_value_is_nan(sample, tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    path = str(tmp_path / "fill.nc")
    import shutil

    shutil.copy(sample("nc_full.nc", "--lines", "60", "--pixels", "40"), path)
    with l2swath.open(path, products="chlor_a") as g:
        before = g.read()["chlor_a"]
    # A float product whose own "_FillValue" is a number: values equal to it
    # (as float32) are missing, others are untouched.
    with netCDF4.Dataset(path, "a") as ds:
        var = ds["geophysical_data"]["chlor_a"]
        var.set_auto_mask(False)
        data = var[:]
        data[3, 4:9] = np.float32(-999.0)
        var.setncattr("missing_value", np.float32(-999.0))
        var[:] = data
    with l2swath.open(path, products="chlor_a") as g:
        after = g.read()["chlor_a"]
        assert g.products["chlor_a"].float_fills[-1] == np.float32(-999.0)
        assert g.read(mask_fill=False)["chlor_a"][3, 5] == np.float32(-999.0)
    assert np.isnan(after[3, 4:9]).all()
    keep = np.ones(after.shape, dtype=bool)
    keep[3, 4:9] = False
    assert np.array_equal(after[keep], before[keep], equal_nan=True)


def test_attributes(sample):
    with l2swath.open(sample("nc_full.nc", "--lines", "60", "--pixels", "40")) as g:
        assert (g.lines, g.pixels, g.scheme) == (60, 40, "full")
        p = g.products["sst"]
        assert (p.type, p.units, p.values_per_pixel) == ("int16", "degree_C", 1)
        assert p.scale == pytest.approx(0.005) and p.fill == -32767
        assert g.products["Rrs"].values_per_pixel == len(g.products["Rrs"].wavelengths) > 1
        assert g.flag_names[:2] == ["ATMFAIL", "LAND"]
        assert g.metadata["title"]
        assert g.tilts and g.start_time < g.end_time


@pytest.mark.parametrize("names, flags, expected", [
    ("LAND", [0, 2, 3, 512], [False, True, True, False]),
    ("land,CldIce", [0, 2, 512, 1], [False, True, True, False]),
    (["ATMFAIL"], [1, 3, 2], [True, True, False]),
])
def test_mask_by_position(names, flags, expected):
    names_list = ["ATMFAIL", "LAND", "PRODWARN", "HIGLINT", "HILT", "HISATZEN", "COASTZ", "SPARE", "STRAYLIGHT",
                  "CLDICE"]
    got = l2swath.mask(np.array(flags, dtype=np.uint32), names, flag_names=names_list)
    assert got.tolist() == expected


def test_mask_by_flag_masks_and_unknown_names():
    got = l2swath.mask(np.array([1, 4, 6], dtype=np.uint32), "ice", flag_names=["LAND", "ICE"], flag_masks=[2, 4])
    assert got.tolist() == [False, True, True]
    with pytest.raises(ValueError, match="no flag 'CLOUD'"):
        l2swath.mask(np.zeros(2, dtype=np.uint32), "CLOUD", flag_names=["LAND"])


def test_hdf4_wavelengths_come_from_the_file(sample):
    path = sample("hdf4_full.hdf", "--format", "hdf4", "--lines", "120", "--pixels", "70")
    with l2swath.open(path) as g:
        rrs = g.products["Rrs"]
        # One value per pixel (the first slice) in a process that has opened no
        # netCDF4 granule, every wavelength after one: both are named.
        assert rrs.wavelengths in ((412,), (412, 443, 469, 488, 531, 547, 555, 645, 667, 678))
        assert rrs.values_per_pixel == len(rrs.wavelengths)
        assert g.products["Lt"].wavelengths[0] == 412
        ds = g.to_xarray()
        if rrs.values_per_pixel > 1:
            assert ds["Rrs"].dims == ("line", "pixel", "wavelength_3d")
        else:
            assert ds["Rrs"].attrs["wavelength"] == 412


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path])
def test_path_forms(sample, form):
    path = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    with l2swath.open(form(path), "chlor_a") as g:
        assert g.path == path and g.read()["chlor_a"].shape == (60, 40)


def test_texts_that_are_not_utf8(sample, tmp_path):
    # Older granules carry Latin-1 texts ("°C"): they are shown with U+FFFD
    # for the bytes that are not UTF-8, as netCDF4-python shows them.
    netCDF4 = pytest.importorskip("netCDF4")
    import shutil

    path = str(tmp_path / "latin1.nc")
    shutil.copy(sample("nc_full.nc", "--lines", "60", "--pixels", "40"), path)
    with netCDF4.Dataset(path, "a") as ds:
        ds["geophysical_data"]["sst"].setncattr("units", b"\xb0C")  # NC_CHAR bytes
        ds.setncattr("title", b"Caf\xe9 L2")
    with l2swath.open(path) as g:
        assert g.products["sst"].units == "\ufffdC"
        assert g.metadata["title"] == "Caf\ufffd L2"
        assert g.read(slice(0, 2))["sst"].shape == (2, 40)
