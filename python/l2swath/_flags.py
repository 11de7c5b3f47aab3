"""Quality-flag masks."""

from __future__ import annotations

from typing import Any, Iterable, Mapping, Sequence, Union

import numpy as np

FLAG_WORD_BITS = 32


def split_names(names: Union[str, Iterable[str]]) -> list[str]:
    """A comma-separated text or a sequence of names, as a list of names."""
    if isinstance(names, str):
        items = names.split(",")
    else:
        items = list(names)
    return [n.strip() for n in items if n.strip()]


def flag_table(flag_names: Sequence[str], flag_masks: Sequence[int] | None = None,
               flag_meanings: Sequence[str] | None = None) -> dict[str, int]:
    """Flag name -> bit mask: from "flag_masks" (with "flag_meanings") when the
    file has them, else bit k for the k-th name of the reader's flag list."""
    table: dict[str, int] = {}
    if flag_masks is not None and flag_meanings is not None and len(flag_masks) == len(flag_meanings):
        for name, bits in zip(flag_meanings, flag_masks):
            table.setdefault(name.upper(), int(bits) & 0xFFFFFFFF)
        return table
    for k, name in enumerate(list(flag_names)[:FLAG_WORD_BITS]):
        table.setdefault(name.upper(), 1 << k)
    return table


def bits_of(table: Mapping[str, int], names: Union[str, Iterable[str]]) -> int:
    """The mask of the named flags (any case); an unknown name is a ValueError."""
    mask = 0
    for n in split_names(names):
        bits = table.get(n.upper())
        if bits is None:
            raise ValueError(f"no flag {n!r}; the flags are {', '.join(table)}")
        mask |= bits
    return mask


def mask(flags: Any, names: Union[str, Iterable[str]], *, flag_names: Sequence[str] | None = None,
         flag_masks: Sequence[int] | None = None) -> Any:
    """True where a pixel has any of the named flags.

    ``flags`` is the "l2_flags" of a read (a NumPy array: give ``flag_names``,
    e.g. ``granule.flag_names``, and ``flag_masks`` when the file has them) or
    the ``l2_flags`` variable of a Dataset (its "flag_masks"/"flag_meanings"
    attributes are used). Returns an array (or DataArray) of booleans.
    """
    attrs = getattr(flags, "attrs", None)
    if flag_names is None and attrs is not None and "flag_meanings" in attrs:
        meanings = str(attrs["flag_meanings"]).split()
        table = flag_table(meanings, attrs.get("flag_masks"), meanings)
    elif flag_names is not None:
        names_list = split_names(flag_names) if isinstance(flag_names, str) else list(flag_names)
        table = flag_table(names_list, flag_masks, names_list if flag_masks is not None else None)
    else:
        raise ValueError("mask() needs flag_names for a plain array of flags")
    bits = np.uint32(bits_of(table, names))
    if hasattr(flags, "dtype") and hasattr(flags, "attrs"):
        return (flags.astype(np.uint32) & bits) != 0
    return (np.asarray(flags).astype(np.uint32, copy=False) & bits) != 0
