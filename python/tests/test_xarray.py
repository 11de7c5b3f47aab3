"""Datasets: round trip through netCDF, the engine, lazy line reads."""

import numpy as np
import pytest
import xarray as xr

import l2swath


@pytest.fixture
def path(sample):
    return sample("nc_full.nc", "--lines", "60", "--pixels", "40")


def test_round_trip_through_netcdf(path, tmp_path):
    out = str(tmp_path / "copy.nc")
    with l2swath.open(path) as g:
        ds = g.to_xarray()
        direct = g.read()
        ds.to_netcdf(out)
    assert ds["Rrs"].dims == ("line", "pixel", "wavelength_3d")
    assert ds["Lt"].dims == ("line", "pixel", "wavelength")
    assert ds["chlor_a"].attrs["units"] == "mg m^-3"
    assert ds["l2_flags"].attrs["flag_meanings"].split()[:2] == ["ATMFAIL", "LAND"]
    with xr.open_dataset(out) as back:
        for name in ("chlor_a", "sst", "Rrs", "Lt", "l2_flags", "latitude", "longitude"):
            assert np.array_equal(back[name].values, direct[name], equal_nan=True), name
        assert np.array_equal(back["time"].values, direct["time"].astype("datetime64[ns]"))
        assert back["l2_flags"].attrs["flag_masks"].tolist() == ds["l2_flags"].attrs["flag_masks"].tolist()
        assert list(back["wavelength_3d"].values) == list(ds["wavelength_3d"].values)


@pytest.mark.parametrize("engine", [l2swath.Backend, "l2swath"])
def test_engine(path, engine):
    with xr.open_dataset(path, engine=engine, products=["chlor_a", "Rrs_443"]) as ds:
        assert set(ds.data_vars) == {"chlor_a", "Rrs_443", "l2_flags"}
        with l2swath.open(path, products="Rrs_443") as g:
            assert np.array_equal(ds["Rrs_443"].values, g.read()["Rrs_443"], equal_nan=True)


def test_lazy_indexing_reads_only_the_lines_asked_for(path):
    with l2swath.open(path) as g:
        ds = g.to_xarray()
        assert g.lines_read == 0
        part = ds["chlor_a"][10:20].values
        assert g.lines_read == 10
        one = ds["sst"].isel(line=42, pixel=slice(3, 9)).values
        assert g.lines_read == 11
        full = g.read()
        assert np.array_equal(part, full["chlor_a"][10:20], equal_nan=True)
        assert np.array_equal(one, full["sst"][42, 3:9], equal_nan=True)
        before = g.lines_read
        ds.isel(line=slice(0, 5)).load()  # every variable from one pass over the lines
        assert g.lines_read == before + 5
