"""Granules as xarray Datasets: lazily indexed arrays and the "l2swath" engine."""

from __future__ import annotations

import os
import threading
from typing import Any, Iterable, Optional

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from ._granule import Granule


class _LineBlocks:
    """Reads blocks of lines of one granule for all its arrays. The last
    block is kept: loading a Dataset asks every variable for the same lines,
    and they come from one pass over the file."""

    def __init__(self, granule: Granule) -> None:
        self.granule = granule
        self.lock = threading.Lock()
        self._key: Optional[tuple[int, int]] = None
        self._block: dict[str, np.ndarray] = {}

    def get(self, name: str, first: int, last: int) -> np.ndarray:
        """Lines [first, last) of one variable; the kept block itself, which
        callers index and copy, never hand out."""
        with self.lock:
            if (first, last) != self._key:
                self._block = self.granule.read(slice(first, last))
                self._key = (first, last)
            return self._block[name]


def _line_span(k: Any, n: int) -> tuple[int, int, Any]:
    """The lines [first, last) that the line key ``k`` (an integer, a slice
    or an integer array) takes, and the key into a block of those lines."""
    if isinstance(k, slice):
        r = range(*k.indices(n))
        if not r:
            return 0, 0, slice(0, 0)
        if r.step > 0:
            return r[0], r[-1] + 1, slice(0, r[-1] + 1 - r[0], r.step)
        return r[-1], r[0] + 1, slice(r[0] - r[-1], None, r.step)
    a = np.asarray(k)
    if not a.size:
        return 0, 0, a.astype(np.intp)
    if a.dtype.kind not in "iu":
        raise IndexError(f"line index of type {a.dtype} is not an integer")
    a = np.where(a < 0, a + n, a)
    if a.min() < 0 or a.max() >= n:
        raise IndexError(f"line index {k} is out of bounds for {n} lines")
    first = int(a.min())
    return first, int(a.max()) + 1, (int(a) - first if a.ndim == 0 else a - first)


class _Lines(BackendArray):
    """One variable of a granule; indexing reads only the lines asked for."""

    def __init__(self, blocks: _LineBlocks, name: str, shape: tuple[int, ...], dtype: Any) -> None:
        self.blocks = blocks
        self.name = name
        self.shape = shape
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        # The lines are read here and the key applied to them as NumPy would:
        # xarray's own split of a slice with a negative step into a read and
        # a reversal picks the wrong lines for steps below -1.
        parts = key.tuple
        first, last, local = _line_span(parts[0] if parts else slice(None), self.shape[0])
        block = self.blocks.get(self.name, first, last)
        picked = indexing.NumpyIndexingAdapter(block)[type(key)((local,) + tuple(parts[1:]))]
        # A copy: the block is kept for the next variable and the caller may
        # write into what it gets.
        return np.array(picked)


def _flag_attrs(g: Granule) -> dict[str, Any]:
    names = list(g._flag_table)
    bits = np.array(list(g._flag_table.values()), dtype=np.uint32)
    return {"long_name": "Level-2 processing flags", "flag_masks": bits, "flag_meanings": " ".join(names)}


def dataset_of(g: Granule) -> xr.Dataset:
    """The Dataset of an open granule: dimensions (line, pixel[, wavelength or
    wavelength_3d]), latitude/longitude and per-line time as coordinates,
    NaN for bad values."""
    blocks = _LineBlocks(g)

    def lazy(name: str, shape: tuple[int, ...], dtype: Any) -> Any:
        return indexing.LazilyIndexedArray(_Lines(blocks, name, shape, dtype))

    data_vars: dict[str, Any] = {}
    coords: dict[str, Any] = {}
    for name, p in g.products.items():
        attrs = {k: v for k, v in (("units", p.units), ("long_name", p.long_name)) if v}
        if p.values_per_pixel > 1:
            dim = p.wavelength_dim or f"{name}_values"
            if p.wavelengths is not None and dim not in coords:
                coords[dim] = xr.Variable(dim, np.array(p.wavelengths, dtype=np.int32), {"units": "nm"})
            shape = (g.lines, g.pixels, p.values_per_pixel)
            data_vars[name] = xr.Variable(("line", "pixel", dim), lazy(name, shape, np.float32), attrs)
        else:
            if p.wavelengths and len(p.wavelengths) == 1:
                attrs["wavelength"] = int(p.wavelengths[0])
            data_vars[name] = xr.Variable(("line", "pixel"), lazy(name, (g.lines, g.pixels), np.float32), attrs)
    if g.has_flags:
        data_vars["l2_flags"] = xr.Variable(("line", "pixel"), lazy("l2_flags", (g.lines, g.pixels), np.uint32),
                                            _flag_attrs(g))
    if g.geolocation:
        coords["latitude"] = xr.Variable(("line", "pixel"), lazy("latitude", (g.lines, g.pixels), np.float32),
                                         {"units": "degrees_north", "standard_name": "latitude"})
        coords["longitude"] = xr.Variable(("line", "pixel"), lazy("longitude", (g.lines, g.pixels), np.float32),
                                          {"units": "degrees_east", "standard_name": "longitude"})
    if len(g._info["line_years"]):
        coords["time"] = xr.Variable("line", g.line_times, {"standard_name": "time"})
    attrs = {
        "source_file": os.path.basename(g.path),
        "geolocation": g.scheme,
        "time_coverage_start": str(g.start_time),
        "time_coverage_end": str(g.end_time),
        "orbit": g.orbit,
    }
    if g.data_type:
        attrs["data_type"] = g.data_type
    ds = xr.Dataset(data_vars, coords=coords, attrs=attrs)
    return ds


class Backend(BackendEntrypoint):
    """xarray engine: ``xr.open_dataset(path, engine=l2swath.Backend)`` (or
    ``engine="l2swath"`` when the package is installed). Extra arguments:
    ``products`` (names, per-wavelength names as ``Rrs_443``) and
    ``geolocation``."""

    description = "Level-2 swath granules (HDF4, netCDF4) through the l2swath reader"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "products", "geolocation")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Optional[Iterable[str]] = None,
                     products: Any = None, geolocation: bool = True) -> xr.Dataset:
        g = Granule(os.fspath(filename_or_obj), products=products, geolocation=geolocation)
        try:
            ds = dataset_of(g)
            if drop_variables:
                ds = ds.drop_vars(list(drop_variables), errors="ignore")
        except BaseException:
            g.close()
            raise
        ds.set_close(g.close)
        return ds

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        # Level-2 granules are ordinary netCDF4/HDF4 files: only an explicit
        # engine choice should route them here.
        return False
