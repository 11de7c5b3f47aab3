"""A refused granule raises; the process and the next granule are unaffected."""

import pickle
import subprocess
import sys

import numpy as np
import pytest

import l2swath


def _in_fresh_interpreter(script, *args, timeout=None):
    """Runs script in another Python: what it does to its process stays there."""
    return subprocess.run([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)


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


def test_granule_gone_after_the_reader_opened_it(sample, tmp_path):
    # The package looks at the file again (types, attributes) after the
    # reader has opened it: a granule moved away in between must raise, not
    # end the interpreter.
    import shutil

    path = str(tmp_path / "moved.nc")
    shutil.copy(sample("nc_full.nc", "--lines", "60", "--pixels", "40"), path)
    script = ("import os, sys, l2swath\n"
              "from l2swath import _l2swath\n"
              "opened = _l2swath.Handle\n"
              "def open_then_move(path, products=None):\n"
              "    h = opened(path, products)\n"
              "    os.rename(path, path + '.away')\n"
              "    return h\n"
              "_l2swath.Handle = open_then_move\n"
              "try:\n"
              "    l2swath.open(sys.argv[1])\n"
              "except l2swath.GranuleError as e:\n"
              "    print(e.path == sys.argv[1], 'could not open' in e.message)\n"
              "_l2swath.Handle = opened\n"
              "with l2swath.open(sys.argv[1] + '.away', 'chlor_a') as g:\n"
              "    print(g.read()['chlor_a'].shape)\n")
    run = _in_fresh_interpreter(script, path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "True True\n(60, 40)\n", "")


def test_collecting_granules_while_opening_one(sample):
    # Granules in reference cycles are closed by the garbage collector, which
    # may run at any allocation of the next open: that open must not hold the
    # reader while it makes Python objects, or the close waits for it forever.

    path = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    script = ("import gc, sys, l2swath\n"
              "class Holder: pass\n"
              "for n in range(1, 400, 3):\n"
              "    gc.disable(); gc.collect()\n"
              "    h = Holder(); h.me = h; h.g = l2swath.open(sys.argv[1], 'chlor_a')\n"
              "    del h\n"
              "    gc.set_threshold(n); gc.enable()\n"
              "    l2swath.open(sys.argv[1]).close()\n"
              "print('done')\n")
    run = _in_fresh_interpreter(script, path, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "done\n", "")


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

    path = sample("nc_full.nc", "--lines", "60", "--pixels", "40")
    script = ("import sys, threading, l2swath\n"
              "def work():\n"
              "    with l2swath.open(sys.argv[1], 'sst') as g:\n"
              "        g.read()\n"
              "work()\n"
              "t = threading.Thread(target=work); t.start(); t.join()\n")
    run = _in_fresh_interpreter(script, path)
    assert (run.returncode, run.stderr) == (0, "")
