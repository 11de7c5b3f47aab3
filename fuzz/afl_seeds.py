#!/usr/bin/env python3
"""Writes the afl_reader seeds for damaged data sets into fuzz/corpus/afl_reader.

Each seed is the harness's input: a baseline granule (format and scheme byte,
lines, pixels, bands, 3-D wavelengths, control points, products) followed by
4-byte edits (op, target, two arguments, sometimes more bytes). The layout is
read by baseline() and edit() in afl_reader.cpp; keep the two in step.
"""
import os

HDF4, NC = 1, 0
FULL, CONTROL, NAVIGATION = 0, 1, 2
REOPEN = 0x80
INT32, FLOAT32, FLOAT64, INT64 = 4, 6, 7, 8  # indices into the harness's numeric_types

# Edit ops.
RETYPE, DUPLICATE, PER_LINE, GEOLOCATION, COLUMNS, NAV_ROWS, WIDE_FILL, BAD_TIME, REPLACE = (
    1, 16, 17, 18, 19, 20, 21, 22, 23)
# Index of "l2_flags" among the variables of a full-array granule.
L2_FLAGS = 12


def granule(fmt, scheme, products=((0, FLOAT32, 0),), flags=0):
    """4 lines of 6 pixels, 2 bands, 2 3-D wavelengths, 3 control points."""
    out = [fmt | scheme << 1 | flags, 4, 5, 1, 1, 2, len(products)]
    for name, typ, shape in products:
        out += [name << 4 | typ, shape]
    return out


def edit(op, target=0, a=0, b=0, *more):
    return [op, target, a, b, *more]


SEEDS = {
    # A second "l2_flags" of 64 bits after the first (HDF4 has no 64-bit integers).
    "hdf4_duplicate_flags": granule(HDF4, FULL) + edit(DUPLICATE, 0, 0, 1, FLOAT64),
    # "cntl_pt_cols" at the root as well, wider and of the input's bytes.
    "nc_duplicate_columns_root": granule(NC, CONTROL) + edit(DUPLICATE, 0, 4, 0x06, 2, 1),
    # "l2_flags" of 2 lines in a 4-line granule.
    "nc_flags_fewer_lines": granule(NC, FULL) + edit(PER_LINE, 0, 0, 0, 2),
    # "pixnum" wider than the line, "eng_qual" narrower.
    "hdf4_per_line_shapes": granule(HDF4, FULL) + edit(PER_LINE, 0, 4, 2, 1) + edit(PER_LINE, 0, 1, 1, 2),
    # Latitude of 1 line, longitude of 4.
    "nc_latitude_fewer_lines": granule(NC, FULL) + edit(GEOLOCATION, 0, 0, 0, 1),
    # Latitude float64, longitude float32.
    "hdf4_latitude_double": granule(HDF4, FULL) + edit(GEOLOCATION, 0, 2, 0),
    # Control-point columns with one repeated.
    "hdf4_columns_repeated": granule(HDF4, CONTROL) + edit(COLUMNS, 0, 1, 1),
    # Control-point columns with a 0.
    "nc_columns_zero": granule(NC, CONTROL) + edit(COLUMNS, 0, 3, 1),
    # "orb_vec" of 1 line.
    "nc_navigation_rows_short": granule(NC, NAVIGATION) + edit(NAV_ROWS, 0, 0, 0, 1),
    # A 32-bit product with "_FillValue" 70000.
    "nc_fill_70000": granule(NC, FULL, products=((0, INT32, 0),)) + edit(WIDE_FILL, 0, 0, 0),
    # "time_coverage_start" of "garbage".
    "nc_time_garbage": granule(NC, FULL) + edit(BAD_TIME, 0, 0, 1),
    # Replaced before reopen by a file whose latitude is float64.
    "hdf4_replaced_latitude_double": granule(HDF4, FULL, flags=REOPEN) + edit(REPLACE) +
                                     edit(GEOLOCATION, 0, 2, 0),
    # Replaced before reopen by a file whose "l2_flags" has 2 of the 4 lines.
    "nc_replaced_flags_fewer_lines": granule(NC, CONTROL) + edit(REPLACE) + edit(PER_LINE, 0, 0, 0, 2),
    # Replaced before reopen by a file whose "l2_flags" is 64-bit.
    "nc_replaced_flags_64": granule(NC, FULL) + edit(REPLACE) + edit(RETYPE, L2_FLAGS, INT64),
}

if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "afl_reader")
    for name, data in SEEDS.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(bytes(data))
