"""l2swath: Level-2 swath granules (HDF4 or netCDF4) through the l2swath reader.

    import l2swath
    with l2swath.open("granule.nc", products=["chlor_a", "Rrs_443"]) as g:
        v = g.read()                       # dict of float32 arrays, latitude, longitude, l2_flags, time
        bad = l2swath.mask(v["l2_flags"], "LAND,CLDICE", flag_names=g.flag_names)
    ds = xr.open_dataset("granule.nc", engine=l2swath.Backend)   # lazily indexed

Values are bit for bit what the reader's ``readL2`` gives (NaN for bad
values); float products' own "_FillValue"/"missing_value" also become NaN.
A granule the reader refuses raises :class:`GranuleError`. Many granules:
:mod:`l2swath.dask`.
"""

from __future__ import annotations

from ._errors import GranuleError
from ._flags import mask
from ._granule import Granule, ProductInfo, open

__all__ = ["Backend", "Granule", "GranuleError", "ProductInfo", "mask", "open"]
__version__ = "0.1.0"


def __getattr__(name: str):
    # xarray is needed only for Datasets.
    if name == "Backend":
        from ._xarray import Backend

        return Backend
    raise AttributeError(f"module 'l2swath' has no attribute {name!r}")
