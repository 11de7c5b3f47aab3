"""Fixtures: sample granules written by the l2swath command of the build."""

import os
import subprocess

import pytest


def tool() -> str:
    path = os.environ.get("L2SWATH_TOOL")
    if not path:
        pytest.fail("L2SWATH_TOOL is not set (CTest sets it to the build's l2swath)")
    return path


def run_tool(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run([tool(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=check)


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """sample(name, *options) -> path of a granule written once per session."""
    root = tmp_path_factory.mktemp("granules")
    made = {}

    def make(name: str, *options: str) -> str:
        if name not in made:
            path = str(root / name)
            run_tool("sample", path, *options)
            made[name] = path
        return made[name]

    return make


SCHEMES = [(fmt, geo) for fmt in ("netcdf", "hdf4") for geo in ("full", "control", "navigation")]


@pytest.fixture
def bad_granule(tmp_path):
    path = tmp_path / "not_a_granule.nc"
    path.write_bytes(b"this is not netCDF")
    return str(path)
