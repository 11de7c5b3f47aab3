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


def test_reads_in_other_threads_print_nothing(sample):
    # HDF5 keeps its error-printing switch per thread: netCDF-C turns it off in
    # the thread that first used it only, and its probes of optional
    # attributes then print error stacks from every other thread.
    import subprocess
    import sys

    path = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    script = ("import sys, threading, l2swath\n"
              "def work():\n"
              "    with l2swath.open(sys.argv[1], 'sst') as g:\n"
              "        g.read()\n"
              "work()\n"
              "t = threading.Thread(target=work); t.start(); t.join()\n")
    run = subprocess.run([sys.executable, "-c", script, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, check=True)
    assert run.stderr == ""
