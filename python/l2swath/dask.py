"""Many granules on Dask: delayed Datasets, statistics and Level-3 binning.

Every task opens its granules in the worker that runs it. Run it on a
``dask.distributed`` client whose workers are processes (the reader's state,
its row-group caches and its 10000 file indices are per process); without a
client the local process scheduler is used. See docs/scaling.md.
"""

from __future__ import annotations

import contextlib
import errno
import math
import os
import shutil
import subprocess
import tempfile
import warnings
from typing import Any, Optional, Sequence, Union

import dask
import numpy as np
from dask import delayed

from ._errors import GranuleError, short_message
from ._flags import bits_of, split_names
from ._granule import Granule

__all__ = ["read_many", "stats", "bin", "find_tool"]

Names = Union[None, str, Sequence[str]]

_LINES_PER_BLOCK = 512  # lines read at a time by stats: bounds a task's memory


def _compute(obj: Any, client: Any) -> Any:
    if client is not None:
        return client.compute(obj).result()
    return dask.compute(obj, scheduler="processes")[0]


def _tree(parts: list, combine: Any, split_every: int) -> Any:
    """Reduces delayed parts in a tree of fan-in split_every."""
    if split_every < 2:
        raise ValueError("split_every must be at least 2")
    level = list(parts)
    while len(level) > 1:
        level = [delayed(combine, pure=True)(*level[i:i + split_every]) for i in range(0, len(level), split_every)]
    return level[0]


# ---- read_many ----------------------------------------------------------

def _load(path: str, products: Names, geolocation: bool) -> Any:
    with Granule(path, products=products, geolocation=geolocation) as g:
        return g.to_xarray().load()


def read_many(paths: Sequence[str], products: Names = None, *, geolocation: bool = True) -> list:
    """One delayed, loaded ``xarray.Dataset`` per granule (compute them with
    ``dask.compute`` or a client). A refused granule raises GranuleError
    when its Dataset is computed."""
    # Not pure: a file of the same name may have been rewritten since.
    return [delayed(_load, pure=False)(str(p), products, geolocation) for p in paths]


# ---- stats --------------------------------------------------------------

_COUNTS = ("values", "valid", "nan", "fill", "inf", "masked", "out_of_range")


class _Moments:
    """Counts, exact extremes and (count, mean, M2) of one product; merged
    with Chan's pairwise formula, so any order of merging agrees to rounding."""

    __slots__ = _COUNTS + ("min", "max", "mean", "m2")

    def __init__(self) -> None:
        for c in _COUNTS:
            setattr(self, c, 0)
        self.min = math.inf
        self.max = -math.inf
        self.mean = 0.0
        self.m2 = 0.0

    def add_valid(self, x: np.ndarray) -> None:
        if x.size == 0:
            return
        other = _Moments()
        other.valid = int(x.size)
        other.mean = float(x.mean())
        other.m2 = float(np.square(x - other.mean).sum())
        other.min = float(x.min())
        other.max = float(x.max())
        self._merge_moments(other)

    def _merge_moments(self, o: "_Moments") -> None:
        na, nb = self.valid, o.valid
        if nb == 0:
            return
        if na == 0:
            self.mean, self.m2 = o.mean, o.m2
        else:
            n = na + nb
            delta = o.mean - self.mean
            self.mean += delta * nb / n
            self.m2 += o.m2 + delta * delta * na * nb / n
        self.valid = na + nb
        self.min = min(self.min, o.min)
        self.max = max(self.max, o.max)

    def merge(self, o: "_Moments") -> None:
        self._merge_moments(o)
        for c in _COUNTS:
            if c != "valid":
                setattr(self, c, getattr(self, c) + getattr(o, c))

    def as_dict(self, name: str, units: Optional[str]) -> dict:
        have = self.valid > 0
        d: dict[str, Any] = {"product": name, "units": units}
        for c in _COUNTS:
            d[c] = int(getattr(self, c))
        d["min"] = self.min if have else None
        d["max"] = self.max if have else None
        d["mean"] = self.mean if have else None
        d["std"] = math.sqrt(max(0.0, self.m2 / self.valid)) if have else None
        return d

    def __getstate__(self) -> tuple:
        return tuple(getattr(self, s) for s in self.__slots__)

    def __setstate__(self, state: tuple) -> None:
        for s, v in zip(self.__slots__, state):
            setattr(self, s, v)


def _columns(g: Granule) -> list[tuple[str, str, Optional[int]]]:
    """(column name, product, value index): 3D products give one column per
    wavelength, named as the ``l2swath`` command names them."""
    out = []
    for name, p in g.products.items():
        if p.values_per_pixel == 1:
            # A whole 3D product read at one value per pixel is its first slice: say which.
            first = p.wavelengths is not None and p.name == p.variable
            out.append((f"{name}_{p.wavelengths[0]}" if first else name, name, None))
            continue
        for k in range(p.values_per_pixel):
            suffix = f"_{p.wavelengths[k]}" if p.wavelengths else f"[{k}]"
            out.append((name + suffix, name, k))
    return out


def _granule_stats(path: str, products: Names, mask: list[str]) -> tuple:
    try:
        with Granule(path, products=products, geolocation=False) as g:
            bits = np.uint32(bits_of(g._flag_table, mask) if mask and g.has_flags else 0)
            cols = _columns(g)
            acc = {c: _Moments() for c, _, _ in cols}
            for first in range(0, g.lines, _LINES_PER_BLOCK):
                block = g.read(slice(first, min(g.lines, first + _LINES_PER_BLOCK)), mask_fill=False)
                masked = (block["l2_flags"] & bits) != 0 if bits else None
                for col, prod, k in cols:
                    v = block[prod] if k is None else block[prod][:, :, k]
                    a = acc[col]
                    a.values += v.size
                    left = np.ones(v.shape, dtype=bool)
                    if masked is not None:
                        a.masked += int(np.count_nonzero(masked))
                        left &= ~masked
                    nan = np.isnan(v) & left
                    a.nan += int(np.count_nonzero(nan))
                    left &= ~nan
                    for f in g.products[prod].float_fills:
                        fill = (v == np.float32(f)) & left
                        a.fill += int(np.count_nonzero(fill))
                        left &= ~fill
                    inf = np.isinf(v) & left
                    a.inf += int(np.count_nonzero(inf))
                    left &= ~inf
                    a.add_valid(v[left].astype(np.float64))
            units = {c: g.products[p].units for c, p, _ in cols}
            entry = {"file": path, "status": "ok", "mask": list(mask),
                     "products": [acc[c].as_dict(c, units[c]) for c, _, _ in cols]}
            return [entry], {c: (acc[c], units[c]) for c, _, _ in cols}, 0
    except GranuleError as e:
        entry = {"file": path, "status": "failed", "error": short_message(e.message), "mask": list(mask),
                 "products": []}
        return [entry], {}, 1


def _merge_stats(*parts: tuple) -> tuple:
    entries: list = []
    total: dict = {}
    failed = 0
    for e, acc, f in parts:
        entries.extend(e)
        failed += f
        for name, (m, units) in acc.items():
            if name in total:
                total[name][0].merge(m)
            else:
                copy = _Moments()
                copy.__setstate__(m.__getstate__())
                total[name] = (copy, units)
    return entries, total, failed


def stats(paths: Sequence[str], products: Names = None, mask: Names = None, client: Any = None, *,
          total: bool = True, split_every: int = 8) -> dict:
    """Per-granule and total statistics, as ``l2swath stats --json [--total]``
    prints them: ``{"granules": [G, ...], "total": T}``. Each granule is a
    task; the partial results are merged in a tree (fan-in split_every). A
    granule that fails is reported with its status and message; the total
    covers the others ("granules" counts those, "failed" the rest). ``products`` None: every product of each granule."""
    mask_names = split_names(mask) if mask is not None else []
    parts = [delayed(_granule_stats, pure=False)(str(p), products, mask_names) for p in paths]
    if not parts:
        raise ValueError("no granules given")
    entries, acc, failed = _compute(_tree(parts, _merge_stats, split_every), client)
    out: dict[str, Any] = {"granules": entries}
    if total:
        out["total"] = {"granules": len(entries) - failed, "failed": failed,
                        "products": [m.as_dict(name, units) for name, (m, units) in acc.items()]}
    return out


# ---- bin ----------------------------------------------------------------

def find_tool() -> str:
    """The ``l2swath`` command: the one installed with this package (PREFIX/bin
    next to PREFIX/lib/.../site-packages), else the one on PATH."""
    here = os.path.dirname(os.path.abspath(__file__))
    up = here
    for _ in range(5):
        up = os.path.dirname(up)
        cand = os.path.join(up, "bin", "l2swath")
        if os.access(cand, os.X_OK):
            return cand
    found = shutil.which("l2swath")
    if not found:
        raise FileNotFoundError("no l2swath command next to the package or on PATH; pass tool=")
    return found


def _run(cmd: list[str]) -> tuple[int, str]:
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr


def _bin_batch(tool: str, files: list[str], args: list[str], out: str) -> tuple[Optional[str], list[str]]:
    status, err = _run([tool, "bin", *files, *args, "-o", out])
    problems = [line for line in err.splitlines() if line.strip()]
    if status != 0 and not os.path.exists(out):
        if status == 1 and len(files) > 0:
            return None, problems  # every granule of the batch refused
        raise RuntimeError(f"l2swath bin failed (status {status}): {err.strip()}")
    return out, problems


def _merge_bins(tool: str, out: str, *parts: tuple) -> tuple[Optional[str], list[str]]:
    files = [p for p, _ in parts if p is not None]
    problems = [m for _, ms in parts for m in ms]
    if not files:
        return None, problems
    if len(files) == 1:
        os.replace(files[0], out)
        return out, problems
    status, err = _run([tool, "bin", "--merge", *files, "-o", out])
    if status != 0:
        raise RuntimeError(f"l2swath bin --merge failed (status {status}): {err.strip()}")
    for f in files:
        os.remove(f)
    return out, problems


def _move_into_place(src: str, dst: str) -> None:
    """Renames src to dst; from another file system (a shared workdir) it is
    copied next to dst first, so that dst is still replaced whole."""
    try:
        os.replace(src, dst)
        return
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
    fd, tmp = tempfile.mkstemp(prefix=".l2swath-bin-", dir=os.path.dirname(dst))
    try:
        with os.fdopen(fd, "wb") as out, open(src, "rb") as part:
            shutil.copyfileobj(part, out)
            out.flush()
            os.fsync(out.fileno())
        shutil.copymode(src, tmp)
        os.replace(tmp, dst)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)
        raise


def _refuse_input_as_output(output: str, paths: Sequence[str]) -> None:
    """The partial grids are written elsewhere, so the command cannot see
    that the output is a granule: the result would replace it."""
    try:
        out = os.stat(output)
    except FileNotFoundError:
        return  # a new file is no input
    for p in paths:
        try:
            st = os.stat(p)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (out.st_dev, out.st_ino):
            raise ValueError(f"{output} is also an input")


def bin(paths: Sequence[str], products: Union[str, Sequence[str]], output: str, *, rows: Optional[int] = None,
        mask: Names = None, area: bool = False, valid_range: bool = False, batch: int = 1,
        split_every: int = 8, tool: Optional[str] = None, workdir: Optional[str] = None,
        client: Any = None) -> str:
    """Bins granules into ``output`` as one ``l2swath bin`` run would: each
    task runs ``l2swath bin`` over ``batch`` granules into a partial grid,
    and the partial grids are merged with ``l2swath bin --merge`` in a tree
    (merging is associative and commutative). ``workdir`` holds the partial
    files (default: next to ``output``; on several machines a directory that
    all workers share). Granules the command refuses are skipped and named in
    a warning. Returns ``output``."""
    tool = tool or find_tool()
    if batch < 1:
        raise ValueError("batch must be at least 1")
    plist = products if isinstance(products, str) else ",".join(products)
    args = ["-p", plist]
    if rows is not None:
        args += ["--rows", str(rows)]
    if mask is not None:
        args += ["--mask", ",".join(split_names(mask))]
    if area:
        args.append("--area")
    if valid_range:
        args.append("--valid-range")
    output = os.path.abspath(output)
    files = [str(p) for p in paths]
    if not files:
        raise ValueError("no granules given")
    # As the command refuses them: in other batches a granule would count twice.
    twice = next((p for i, p in enumerate(files) if p in files[:i]), None)
    if twice is not None:
        raise ValueError(f"{twice} is given twice")
    _refuse_input_as_output(output, files)
    work = tempfile.mkdtemp(prefix="l2swath-bin-", dir=workdir or os.path.dirname(output))
    try:
        level = [delayed(_bin_batch, pure=True)(tool, files[i:i + batch], args,
                                                os.path.join(work, f"part-{i}.nc"))
                 for i in range(0, len(files), batch)]
        depth = 0
        while len(level) > 1:
            level = [delayed(_merge_bins, pure=True)(tool, os.path.join(work, f"merge-{depth}-{i}.nc"),
                                                     *level[i:i + split_every])
                     for i in range(0, len(level), split_every)]
            depth += 1
        result, problems = _compute(level[0], client)
        if result is None:
            raise GranuleError("; ".join(problems) or "no granule could be binned", files[0])
        _move_into_place(result, output)
        if problems:
            warnings.warn("l2swath bin: " + "; ".join(problems), RuntimeWarning, stacklevel=2)
        return output
    finally:
        shutil.rmtree(work, ignore_errors=True)
