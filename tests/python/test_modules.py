"""Both extension modules: what they offer, what their shared objects export
for C callers, and the import failure without NumPy's C interface."""

import ctypes
import subprocess
import sys
import textwrap

import pytest

from conftest import MAIN_MODULE, MODULE_DIR, READER_MODULE

SHARED_METHODS = [
    "GetNumChannels",
    "ValidateSignals",
    "OpenDataFile",
    "GetMeasurementTimeBounds",
    "SetActiveMask",
    "JumpBeforeTimestamp",
    "JumpAfterTimestamp",
    "GetNextRecord",
    "GetNextChangedRecord",
    "GetNextValidRecord",
    "SetCursorsToStart",
    "CloseDataFile",
]

# The main module's own methods; each appears once its C function is built.
MAIN_ONLY_METHODS = [
    "CreateDatabase",
    "CreateDatabaseForSignals",
    "GetChannels",
    "GetChannelStatistics",
    "OutputHitsToFile",
]

# C functions both shared objects export (the sequential-reading functions and
# validation, each file-taking one with its wide twin).
SHARED_EXPORTS = [
    "OpenDataFile", "OpenDataFileW", "GetNumChannels", "GetNumChannelsW", "SetActiveMask",
    "JumpAfterTimestamp", "JumpBeforeTimestamp", "SetCursorsToStart", "GetNextRecord",
    "GetNextChangedRecord", "GetNextValidRecord", "CloseDataFile", "GetMeasurementTimeBounds",
    "ValidateSignals", "ValidateSignalsW",
]


def public_names(module):
    """The module's functions in method-table order (the module dictionary
    keeps insertion order)."""
    return [name for name in vars(module) if not name.startswith("__")]


def test_reader_module_has_exactly_the_twelve_shared_methods(reader_module):
    assert public_names(reader_module) == SHARED_METHODS
    assert not hasattr(reader_module, "CreateDatabase")


def test_main_module_has_the_shared_methods_then_its_own(main_module):
    names = public_names(main_module)
    assert names[:12] == SHARED_METHODS
    assert names[12:] == [name for name in MAIN_ONLY_METHODS if name in names]


def test_methods_are_builtins_without_documentation(module):
    assert module.__doc__ is None
    for method in SHARED_METHODS:
        function = getattr(module, method)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__doc__ is None


def test_shared_object_exports_the_c_functions(module):
    name = module.__name__
    library = ctypes.CDLL(module.__file__)
    missing = [symbol for symbol in SHARED_EXPORTS if not hasattr(library, symbol)]
    assert missing == [], f"{name} does not export {missing}"
    assert hasattr(library, f"PyInit_{name}")
    other = READER_MODULE if name == MAIN_MODULE else MAIN_MODULE
    assert not hasattr(library, f"PyInit_{other}")
    if name == READER_MODULE:
        # Conversion and export belong to the main module alone.
        assert not any(hasattr(library, f) for f in ("CreateDatabase", "CreateDatabaseW", "ExportToMdf"))


# What the main module may export besides the shared functions: conversion,
# channel lists, export and hit extraction with their wide twins, and the
# flags a C host may set.
MAIN_EXPORTS = [
    "CreateDatabase", "CreateDatabaseW", "CreateDatabaseForSignals", "CreateDatabaseForSignalsW",
    "GetChannels", "GetChannelsW", "GetChannelStatistics", "GetChannelStatisticsW",
    "ExportToMdf", "ExportToMdfW", "ExportToMdfForceRate", "ExportToMdfForceRateW",
    "OutputHitsToFile", "OutputHitsToFileW",
    "g_bUseLocalTime", "Exp_ShowProgress", "_ZN12CArbitration18m_bUseMessageBytesE",
]


def exported_symbols(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    return {line.split()[-1] for line in listing.stdout.splitlines() if line.strip()}


def test_shared_object_exports_nothing_internal(module):
    name = module.__name__
    allowed = set(SHARED_EXPORTS) | {f"PyInit_{name}"}
    if name == MAIN_MODULE:
        allowed |= set(MAIN_EXPORTS)
    exported = exported_symbols(module.__file__)
    assert exported - allowed == set()
    assert set(SHARED_EXPORTS) <= exported


def test_modules_loaded_globally_keep_their_own_state(seqdb, tmp_path):
    """Loaded with RTLD_GLOBAL, as some scientific stacks load extensions,
    each module still has its own registry of open files (its own state
    throughout): neither knows the other's file, and both exit cleanly with
    their files open."""
    program = textwrap.dedent(
        f"""
        import ctypes, json, os, sys
        sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
        sys.path.insert(0, {str(MODULE_DIR)!r})
        import {MAIN_MODULE} as main, {READER_MODULE} as reader
        script = json.dumps({{"Channels": [{{"name": "EngineSpeed"}}]}})
        files = {{}}
        for module in (main, reader):
            opened = module.OpenDataFile(sys.argv[1], script)
            # Open until the process ends: nothing gives this reference back.
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(opened))
            files[module] = opened[1]
        print([[module.GetMeasurementTimeBounds(files[owner])[0] for owner in (main, reader)]
               for module in (main, reader)], flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", program, str(seqdb)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[1, 0], [0, 1]]"


def test_exported_c_functions_work_for_c_callers(main_module):
    library = ctypes.CDLL(main_module.__file__)
    library.GetNumChannels.restype = ctypes.c_int
    library.GetNumChannels.argtypes = [ctypes.c_char_p]
    library.GetNumChannelsW.restype = ctypes.c_int
    library.GetNumChannelsW.argtypes = [ctypes.c_wchar_p]
    script = '{"Channels": [{"name": "a"}, {"name": "b"}]}'
    assert library.GetNumChannels(script.encode()) == 2
    assert library.GetNumChannelsW(script) == 2


@pytest.mark.parametrize("name", [MAIN_MODULE, READER_MODULE])
@pytest.mark.parametrize(
    "block_numpy",
    [
        "sys.modules['numpy'] = None",
        # A package named numpy that is not NumPy, first on the path.
        "fake = pathlib.Path(sys.argv[1]) / 'numpy'; fake.mkdir(); (fake / '__init__.py').write_text('')\n"
        "sys.path.insert(0, sys.argv[1])",
    ],
    ids=["numpy-blocked", "fake-numpy"],
)
def test_import_fails_without_numpy_c_interface(name, block_numpy, tmp_path):
    program = textwrap.dedent(
        f"""
        import pathlib, sys
        sys.path.insert(0, {str(MODULE_DIR)!r})
        {{block}}
        try:
            import {name}
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("imported")
        """
    ).replace("{block}", block_numpy)
    done = subprocess.run([sys.executable, "-c", program, str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ImportError: numpy.core.multiarray failed to import"
    # NumPy's own error goes to standard error first.
    assert "ModuleNotFoundError: No module named 'numpy.core'" in done.stderr
