"""A refused granule raises; the process and the next granule are unaffected."""

import pickle

import numpy as np
import pytest

import l2swath


def test_bad_granule_raises_and_next_reads(sample, bad_granule):
    good = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    with l2swath.open(good) as g:
        before = g.read()
    with pytest.raises(l2swath.GranuleError) as err:
        l2swath.open(bad_granule)
    e = err.value
    assert isinstance(e, OSError)
    assert e.path == bad_granule and e.filename == bad_granule
    assert 'could not open "' + bad_granule + '" as netCDF4' in e.message
    assert str(e).startswith(bad_granule + ": ")
    again = pickle.loads(pickle.dumps(e))
    assert (again.message, again.path) == (e.message, e.path)
    with l2swath.open(good) as g:
        after = g.read()
    for k in before:
        assert np.array_equal(before[k], after[k], equal_nan=k != "time")


@pytest.mark.parametrize("products, text", [
    ("no_such_product", "no_such_product"),
    ("Rrs_999", "no wavelength 999"),
])
def test_refused_products(sample, products, text):
    path = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    with pytest.raises(l2swath.GranuleError, match=text):
        l2swath.open(path, products=products)
    with l2swath.open(path, products="chlor_a") as g:
        assert g.read()["chlor_a"].shape == (60, 40)


def test_closed_granule(sample):
    g = l2swath.open(sample("nc_full.nc", "--lines", "60", "--pixels", "40"))
    g.close()
    g.close()
    assert g.closed
    with pytest.raises(ValueError, match="closed"):
        g.read()
