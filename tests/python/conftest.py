"""Shared fixtures of the Python tests.

The modules and the fixture tool come from a CMake build directory:
TLB_BUILD_DIR, or <repo>/build. The fixture files are written by the C++
fixture tool (tests/tools), so no test re-implements MDF or database writing.
"""

import importlib
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("TLB_BUILD_DIR", REPO / "build")).resolve()
MODULE_DIR = BUILD_DIR / "modules"
FIXTURE_TOOL = BUILD_DIR / "tests" / "tools" / "tlb_fixture_tool"
TESTDATA_DIR = (REPO.parent / "shared" / "testdata" / "mdf").resolve()

MAIN_MODULE = "_TandrelInterface"
READER_MODULE = "_zel_fennodb_parser"

# The no-value marker: a missing value, the end of the data, or an array that
# belongs to no open data file.
MARKER = 1.7976931348623157e308

# Start of the fixture database's measurement (seconds since 2007-01-01).
S = 400000000.0


def import_module(name):
    if not MODULE_DIR.is_dir():
        pytest.fail(f"no built modules in {MODULE_DIR}; build first or set TLB_BUILD_DIR")
    if str(MODULE_DIR) not in sys.path:
        sys.path.insert(0, str(MODULE_DIR))
    return importlib.import_module(name)


@pytest.fixture(scope="session")
def main_module():
    return import_module(MAIN_MODULE)


@pytest.fixture(scope="session")
def reader_module():
    return import_module(READER_MODULE)


@pytest.fixture(scope="session", params=[MAIN_MODULE, READER_MODULE])
def module(request):
    """Each of the two modules in turn, for the methods they share."""
    return import_module(request.param)


def end_session(process):
    """Kills whatever is left of the session process leads (one started with
    start_new_session=True), the children a scenario forked included."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_tool(*args):
    if not FIXTURE_TOOL.is_file():
        pytest.fail(f"fixture tool missing: {FIXTURE_TOOL}")
    done = subprocess.run([str(FIXTURE_TOOL), *map(str, args)], capture_output=True)
    if done.returncode != 0:
        pytest.fail(f"tlb_fixture_tool {' '.join(map(str, args))} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout


@pytest.fixture(scope="session")
def seqdb(tmp_path_factory):
    """The sequential-reading database (contents in tlb_fixture_tool.cpp):
    EngineData/HS CAN: EngineSpeed, Throttle (0.5 * raw + 1), rows at S, S+10
    (Throttle NULL), S+20, S+25, S+30; ABS_1/HS CAN: VehSpeed at S, S+15;
    Body/LS CAN: DoorOpen at S+5; Idle/LS CAN: IdleRequest and VehSpeed,
    without rows."""
    path = tmp_path_factory.mktemp("seqdb") / "fixture.db"
    run_tool("seqdb", path)
    return path


@pytest.fixture(scope="session", params=[3, 4], ids=["mdf3", "mdf4"])
def validation_mdf(request, tmp_path_factory):
    """The validation MDF file in both versions: group 1 VehSpeed
    (ABS_1 | HS CAN) and EngineSpeed (EngineData | HS CAN), group 2 Temp
    without comment, group 3 VehSpeed (ABS_2 | LS CAN)."""
    suffix = ".mdf" if request.param == 3 else ".mf4"
    path = tmp_path_factory.mktemp("mdf") / f"validation{suffix}"
    run_tool("mdf", request.param, path)
    return path


def mdf_channels(path, numbers_only=False):
    """The channels of an MDF file in walk order as (name, comment, group
    number, is time channel), names and comments as raw bytes; with
    numbers_only, without the channels whose values are no numbers (which
    no database stores)."""
    channels = []
    for line in run_tool("channels", path).decode("ascii").splitlines():
        name, comment, group, is_time, holds_number = line.split("\t")
        if numbers_only and holds_number != "1":
            continue
        channels.append((bytes.fromhex(name), bytes.fromhex(comment), int(group), is_time == "1"))
    return channels


def require_testdata():
    """The real sample files: a failure under CI=true when missing, a skip elsewhere."""
    if TESTDATA_DIR.is_dir():
        return TESTDATA_DIR
    if os.environ.get("CI") == "true":
        pytest.fail(f"sample MDF files missing under CI: {TESTDATA_DIR}")
    pytest.skip(f"sample MDF files not found: {TESTDATA_DIR}")


def sample_files():
    if not TESTDATA_DIR.is_dir():
        return []
    suffixes = {".mdf", ".mf4", ".dat"}
    return sorted(p for p in TESTDATA_DIR.rglob("*") if p.is_file() and p.suffix.lower() in suffixes)
