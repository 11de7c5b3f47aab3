"""Granules: open, describe, read lines."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any, Iterable, Optional, Sequence, Union

import numpy as np

from . import _l2swath
from ._errors import GranuleError
from ._flags import flag_table, mask as _mask, split_names

# DS_* type codes of the access layer -> NumPy type names.
_TYPES = {1: "int8", 2: "char", 3: "int16", 4: "int32", 5: "float32", 6: "float64", 7: "uint8",
          8: "uint16", 9: "uint32", 10: "int64", 11: "uint64"}
_SCHEMES = {_l2swath.GEOLOC_FULL: "full", _l2swath.GEOLOC_CONTROL: "control",
            _l2swath.GEOLOC_NAVIGATION: "navigation"}
_PER_WAVELENGTH = re.compile(r"^(.+)_([0-9]{1,9})$")

Lines = Union[slice, int, range]


def _datetime(year: Any, day: Any, msec: Any) -> np.ndarray:
    """Year, day of year and millisecond of day as datetime64[ms]."""
    y = np.asarray(year, dtype=np.int64)
    d = np.asarray(day, dtype=np.int64)
    ms = np.asarray(msec, dtype=np.int64)
    base = (y - 1970).astype("datetime64[Y]").astype("datetime64[ms]")
    return base + ((d - 1) * 86400000 + ms).astype("timedelta64[ms]")


@dataclass(frozen=True)
class ProductInfo:
    """What the granule says about one product (a column of the reader's record)."""

    name: str
    """The name as requested (``Rrs_443`` for one wavelength of ``Rrs``)."""
    variable: str
    """The data set read (``Rrs``)."""
    type: str
    """Stored type ("int16", "float32", ...)."""
    scale: float
    offset: float
    fill: Optional[float]
    """Stored fill value ("_FillValue", or HDF4's "bad_value_scaled")."""
    units: Optional[str]
    long_name: Optional[str]
    values_per_pixel: int
    """Values per pixel of the array returned (1 for a single wavelength)."""
    wavelengths: Optional[tuple[int, ...]]
    """Wavelengths (nm) of the values per pixel, or the one wavelength taken."""
    wavelength_dim: Optional[str] = None
    attributes: dict[str, Any] = field(default_factory=dict, repr=False)

    @property
    def float_fills(self) -> tuple[float, ...]:
        """Values that mean "missing" in a float product, compared after the
        reader's conversion to float32 (its own "_FillValue"/"missing_value")."""
        if self.type not in ("float32", "float64"):
            return ()
        out = []
        for key in ("_FillValue", "missing_value"):
            if key in self.attributes:
                out.extend(float(np.float32(v)) for v in self.attributes[key])
        return tuple(out)


class Granule:
    """An open Level-2 granule; use as a context manager.

    ``products``: names (a list or a comma-separated text) of the file's data
    sets or per-wavelength names (``Rrs_443``); None opens every product.
    Per-wavelength names are resolved per granule: the package reads the 3D
    product and takes the slice of that granule's own wavelength list, so
    granules whose wavelengths differ (or are in another order) each give the
    wavelength asked for; the reader's once-per-process mapper is not used.
    """

    def __init__(self, path: Union[str, bytes, os.PathLike], products: Union[None, str, Sequence[str]] = None,
                 geolocation: bool = True) -> None:
        self.path = os.fsdecode(path)
        self.geolocation = geolocation
        self._handle: Optional[Any] = None
        wanted = None if products is None else split_names(products)
        file_products = _l2swath.product_list(self.path)
        plist: Optional[list[str]] = None
        slices: list[tuple[str, str, Optional[int]]] = []  # name, variable, wavelength
        if wanted is not None:
            plist = []
            for n in wanted:
                var, wl = n, None
                m = _PER_WAVELENGTH.match(n)
                if file_products is not None and n not in file_products and m and m.group(1) in file_products:
                    var, wl = m.group(1), int(m.group(2))
                if var not in plist:
                    plist.append(var)
                slices.append((n, var, wl))
        self._handle = _l2swath.Handle(self.path, None if plist is None else ",".join(plist))
        try:
            self._setup(slices if wanted is not None else None)
        except BaseException:
            self.close()
            raise

    # ---- set-up ----------------------------------------------------------
    def _setup(self, slices: Optional[list[tuple[str, str, Optional[int]]]]) -> None:
        info = self._handle.info()
        self._info = info
        self.lines: int = info["lines"]
        self.pixels: int = info["pixels"]
        self.scheme: str = _SCHEMES.get(info["geoloc_mode"], str(info["geoloc_mode"]))
        self.start_time = _datetime(*info["start"])
        self.end_time = _datetime(*info["end"])
        self.orbit: int = info["orbit"]
        self.data_type: str = info["data_type"]
        self.tilts: list[tuple[int, int, int]] = list(info["tilts"])
        self.flag_names: list[str] = split_names(info["flag_names"] or "")
        self.has_flags: bool = info["has_flags"]
        self.band_wavelengths = tuple(int(w) for w in info["band_wavelengths"])
        self.wave3d_wavelengths = tuple(int(w) for w in info["wave3d_wavelengths"])
        self._record = [(str(n), int(v)) for n, v in info["products"]]
        desc = _l2swath.describe(self.path, [n for n, _ in self._record] + ["l2_flags", "wavelength",
                                                                           "wavelength_3d"])
        if not self.band_wavelengths and not self.wave3d_wavelengths:
            # HDF4 records carry no wavelength lists: take the file's own tables.
            self.band_wavelengths = tuple(desc.get("wavelength", {}).get("values", ()))
            self.wave3d_wavelengths = tuple(desc.get("wavelength_3d", {}).get("values", ()))
        flags = desc.get("l2_flags", {}).get("attributes", {})
        masks = flags.get("flag_masks")
        meanings = flags.get("flag_meanings")
        if masks is not None and meanings is not None and len(masks[1]) == len(meanings.split()):
            self.flag_masks: Optional[list[int]] = [int(v) & 0xFFFFFFFF for v in masks[1]]
            self._flag_table = flag_table(meanings.split(), self.flag_masks, meanings.split())
        else:
            self.flag_masks = None
            self._flag_table = flag_table(self.flag_names)
        if slices is None:
            slices = [(n, n, None) for n, _ in self._record]
        record_index = {n: i for i, (n, _) in enumerate(self._record)}
        self.products: dict[str, ProductInfo] = {}
        self._columns: dict[str, tuple[int, Optional[int]]] = {}  # name -> record index, slice
        for name, var, wl in slices:
            i = record_index.get(var)
            if i is None:
                raise GranuleError(f'product "{var}" is not in the reader\'s record', self.path)
            vpp = max(1, self._record[i][1])
            d = desc.get(var, {"type": 0, "shape": [], "attributes": {}})
            attrs = {k: (v[1] if isinstance(v, tuple) else v) for k, v in d["attributes"].items()}
            waves, wdim = self._wavelengths_of(d, vpp)
            k = None
            if wl is not None:
                if waves is not None and vpp == 1 and wl != waves[0]:
                    raise GranuleError(f'product "{name}": the reader gives only the first slice of {var} '
                                       f'({waves[0]} nm) in this granule', self.path)
                if waves is None or wl not in waves:
                    raise GranuleError(f'product "{name}": {var} has no wavelength {wl} in this granule',
                                       self.path)
                k = waves.index(wl)
            hdf4 = d.get("dims") is None
            scale = attrs.get("slope" if hdf4 else "scale_factor", [1.0])[0] or 1.0
            offset = attrs.get("intercept" if hdf4 else "add_offset", [0.0])[0]
            fill = attrs.get("bad_value_scaled" if hdf4 else "_FillValue")
            self.products[name] = ProductInfo(
                name=name, variable=var, type=_TYPES.get(d["type"], str(d["type"])), scale=float(scale),
                offset=float(offset), fill=None if fill is None else float(fill[0]),
                units=attrs.get("units"), long_name=attrs.get("long_name"),
                values_per_pixel=1 if k is not None else vpp,
                wavelengths=(wl,) if k is not None else (tuple(waves) if waves is not None else None),
                wavelength_dim=wdim, attributes=attrs)
            self._columns[name] = (i, k)

    def _wavelengths_of(self, d: dict, vpp: int) -> tuple[Optional[list[int]], Optional[str]]:
        """The wavelengths of a 3D product's values per pixel, and their
        dimension; one value per pixel of a 3D product is its first slice."""
        shape = d.get("shape", [])
        if len(shape) != 3:
            return None, None
        dims = d.get("dims")
        if dims is not None:
            wave3d = "wavelength_3d" in dims
        else:  # HDF4 names no dimensions: tell the lists by length
            wave3d = shape[2] == len(self.wave3d_wavelengths) > 0
        waves = list(self.wave3d_wavelengths if wave3d else self.band_wavelengths)[:shape[2]]
        if len(waves) != shape[2] or vpp not in (1, shape[2]):
            return None, None
        return waves[:vpp], ("wavelength_3d" if wave3d else "wavelength")

    # ---- context manager -------------------------------------------------
    def __enter__(self) -> "Granule":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Closes the granule and frees its record (idempotent)."""
        if self._handle is not None:
            self._handle.close()

    @property
    def closed(self) -> bool:
        return self._handle is None or not self._handle.is_open

    @property
    def lines_read(self) -> int:
        """Lines read through the reader so far (a diagnostic of lazy access)."""
        return self._handle.lines_read

    @property
    def line_times(self) -> np.ndarray:
        """Scan time of every line (datetime64[ms])."""
        i = self._info
        return _datetime(i["line_years"], i["line_days"], i["line_msecs"])

    @property
    def metadata(self) -> dict[str, Any]:
        """The granule's metadata record (readL2meta) as a dict."""
        return self._handle.metadata()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.lines} x {self.pixels}, {self.scheme}"
        return f"<l2swath.Granule {self.path} ({state}): {', '.join(self.products)}>"

    def mask(self, flags: Any, names: Union[str, Iterable[str]]) -> Any:
        """True where ``flags`` (this granule's "l2_flags") has any of the named flags."""
        return _mask(flags, names, flag_names=list(self._flag_table), flag_masks=list(self._flag_table.values()))

    # ---- reads -----------------------------------------------------------
    def _line_span(self, lines: Lines) -> tuple[int, int, int]:
        if isinstance(lines, (int, np.integer)):
            i = int(lines) + (self.lines if lines < 0 else 0)
            if not 0 <= i < self.lines:
                raise IndexError(f"line {lines} outside 0:{self.lines}")
            return i, i + 1, 1
        if isinstance(lines, range):
            lines = slice(lines.start, lines.stop, lines.step)
        start, stop, step = lines.indices(self.lines)
        if step < 0:
            raise IndexError("lines must run forward")
        return start, max(start, stop), step

    def read(self, lines: Lines = slice(None), products: Union[None, str, Sequence[str]] = None, *,
             mask_fill: bool = True) -> dict[str, np.ndarray]:
        """Reads lines through ``readL2`` (row marks on, so its caches serve
        the run) and returns a dict of arrays: one float32 array per product
        (lines x pixels, or lines x pixels x values per pixel; NaN for bad
        values, and for a float product's own "_FillValue"/"missing_value"),
        ``latitude``/``longitude`` (float32; NaN on lines whose control-point
        geolocation failed; left out when opened with geolocation=False),
        ``l2_flags`` (uint32, when the granule has flags) and ``time`` (per
        line, datetime64[ms]). The GIL is released while lines are read.
        ``mask_fill=False`` leaves the float fill values as they are."""
        start, stop, step = self._line_span(lines)
        names = list(self.products) if products is None else split_names(products)
        for n in names:
            if n not in self.products:
                raise KeyError(f"{n!r} is not a product of this open granule ({', '.join(self.products)})")
        n = stop - start
        indices = sorted({self._columns[p][0] for p in names})
        raw = [np.empty((n, self.pixels, max(1, self._record[i][1])), dtype=np.float32) for i in indices]
        lat = lon = None
        if self.geolocation:
            lat = np.empty((n, self.pixels), dtype=np.float32)
            lon = np.empty((n, self.pixels), dtype=np.float32)
        flags = np.empty((n, self.pixels), dtype=np.uint32) if self.has_flags else None
        failed = self._handle.read(start, stop, indices, raw, lat, lon, flags).astype(bool)
        pick = slice(None, None, step)
        out: dict[str, np.ndarray] = {}
        by_index = dict(zip(indices, raw))
        for p in names:
            i, k = self._columns[p]
            a = by_index[i][pick]
            a = a[:, :, k] if k is not None else (a[:, :, 0] if a.shape[2] == 1 else a)
            fills = self.products[p].float_fills if mask_fill else ()
            if fills:  # the buffers are ours: mark in place
                for f in fills:
                    a[a == np.float32(f)] = np.nan
            out[p] = np.ascontiguousarray(a)
        if lat is not None:
            if failed.any():
                lat[failed] = np.nan
                lon[failed] = np.nan
            out["latitude"] = lat[pick]
            out["longitude"] = lon[pick]
        if flags is not None:
            out["l2_flags"] = flags[pick]
        i = self._info
        if len(i["line_years"]):
            out["time"] = _datetime(i["line_years"][start:stop:step], i["line_days"][start:stop:step],
                                    i["line_msecs"][start:stop:step])
        return out

    def read_raw(self, lines: Lines = slice(None)) -> dict[str, np.ndarray]:
        """The record's buffers as ``readL2`` fills them, per record product
        (lines x pixels x values per pixel), with latitude, longitude and the
        flags: no fill handling, no slicing. For checks against the C reader."""
        start, stop, _ = self._line_span(lines)
        n = stop - start
        indices = list(range(len(self._record)))
        raw = [np.empty((n, self.pixels, max(1, v)), dtype=np.float32) for _, v in self._record]
        lat = np.empty((n, self.pixels), dtype=np.float32)
        lon = np.empty((n, self.pixels), dtype=np.float32)
        flags = np.empty((n, self.pixels), dtype=np.uint32) if self.has_flags else None
        self._handle.read(start, stop, indices, raw, lat, lon, flags)
        out = {name: a for (name, _), a in zip(self._record, raw)}
        out["latitude"], out["longitude"] = lat, lon
        if flags is not None:
            out["l2_flags"] = flags
        return out

    def to_xarray(self) -> Any:
        """A lazily indexed xarray Dataset of this granule (reads happen when
        values are asked for, only the lines asked for; the granule must stay
        open until then, or call ``.load()`` first)."""
        from ._xarray import dataset_of

        return dataset_of(self)


def open(path: str, products: Union[None, str, Sequence[str]] = None, geolocation: bool = True) -> Granule:
    """Opens a granule (HDF4 or netCDF4); see :class:`Granule`."""
    return Granule(path, products=products, geolocation=geolocation)
