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


@pytest.mark.parametrize("key", [
    (slice(40, 10, -3),),
    (slice(None, None, -7),),
    (slice(-2, -30, -5), slice(35, 2, -4)),
    (-1,),
    (-60, slice(None, None, -1)),
    (np.array([5, -1, 2]),),
    (slice(30, 10),),
])
def test_indexing_is_numpy_indexing(path, key):
    with l2swath.open(path) as g:
        full = g.read()
        ds = g.to_xarray()
        for name in ("chlor_a", "latitude", "l2_flags"):
            assert np.array_equal(ds[name].values[key], full[name][key], equal_nan=name != "l2_flags")
            assert np.array_equal(ds[name][key].values, full[name][key], equal_nan=name != "l2_flags"), name
        waves = key + (slice(None),) * (2 - len(key)) + (slice(None, None, -2),)
        assert np.array_equal(ds["Rrs"][waves].values, full["Rrs"][waves], equal_nan=True)
        with pytest.raises(IndexError):
            ds["chlor_a"][60].values


def test_values_handed_out_are_the_callers(path):
    # Every variable of a Dataset comes from one block of lines kept for the
    # next variable: what one caller changes must not reach the next one.
    with l2swath.open(path) as g:
        ds = g.to_xarray()
        want = g.read(slice(10, 20))
        first = ds["chlor_a"][10:20].values
        first[:] = 7
        loaded = ds.isel(line=slice(10, 20)).load()
        loaded["latitude"].values[:] = 0
        assert np.array_equal(ds["chlor_a"][10:20].values, want["chlor_a"], equal_nan=True)
        assert np.array_equal(ds["latitude"][10:20].values, want["latitude"])


@pytest.mark.parametrize("content", ["text", "plain netCDF"])
def test_engine_on_a_file_that_is_no_granule(tmp_path, content):
    other = str(tmp_path / "other.nc")
    if content == "text":
        with open(other, "w") as f:
            f.write("not a granule\n")
    else:
        xr.Dataset({"a": ("x", np.arange(3.0))}).to_netcdf(other)
    with pytest.raises(l2swath.GranuleError) as err:
        xr.open_dataset(other, engine=l2swath.Backend)
    assert err.value.path == other
