"""The export functions are C-only: reached here through ctypes on the main
module's shared library. A database converted from an MDF file is exported
back to MDF 4 and converted again into the same rows."""

import ctypes
import sqlite3

from conftest import MAIN_MODULE, READER_MODULE, import_module


def library(name):
    return ctypes.CDLL(import_module(name).__file__)


def export_functions(lib):
    lib.ExportToMdf.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.ExportToMdf.restype = ctypes.c_int
    lib.ExportToMdfW.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    lib.ExportToMdfW.restype = ctypes.c_int
    lib.ExportToMdfForceRate.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_double]
    lib.ExportToMdfForceRate.restype = ctypes.c_int
    return lib


def data_rows(db):
    with sqlite3.connect(db) as conn:
        names = [r[0] for r in conn.execute("SELECT Name FROM Channels WHERE ID > 0 ORDER BY ID")]
        tables = [r[0] for r in conn.execute("SELECT DataTableName FROM Messages ORDER BY ID")]
        start = conn.execute("SELECT MIN(MinTime) FROM Messages").fetchone()[0]
        rows = [[(round(r[0] - start, 6),) + r[1:] for r in conn.execute(f"SELECT * FROM {t}")] for t in tables]
    return names, rows


def test_export_round_trip_through_ctypes(main_module, validation_mdf, tmp_path):
    db = tmp_path / "first.db"
    assert main_module.CreateDatabase(str(validation_mdf), str(db)) == 1
    lib = export_functions(library(MAIN_MODULE))

    out = tmp_path / "back.mf4"
    assert lib.ExportToMdf(str(db).encode(), str(out).encode()) == 1
    again = tmp_path / "again.db"
    assert main_module.CreateDatabase(str(out), str(again)) == 1
    assert data_rows(again) == data_rows(db)

    # The wide form, and the resampled shape: one data group.
    wide = tmp_path / "wide.mf4"
    assert lib.ExportToMdfW(str(db), str(wide)) == 1
    wide_db = tmp_path / "wide.db"
    assert main_module.CreateDatabase(str(wide), str(wide_db)) == 1
    assert data_rows(wide_db) == data_rows(db)
    rate = tmp_path / "rate.mf4"
    assert lib.ExportToMdfForceRate(str(db).encode(), str(rate).encode(), 0.5) == 1
    resampled = tmp_path / "rate.db"
    assert main_module.CreateDatabase(str(rate), str(resampled)) == 1
    with sqlite3.connect(resampled) as conn:
        # One group of samples; the comments still name each channel's message.
        counts = {r[0] for r in conn.execute("SELECT MessageCount FROM Messages")}
    assert len(counts) == 1 and counts.pop() > 0


def test_missing_database_answers_zero_and_creates_nothing(tmp_path, capfd):
    lib = export_functions(library(MAIN_MODULE))
    missing = tmp_path / "missing.db"
    assert lib.ExportToMdf(str(missing).encode(), str(tmp_path / "out.mf4").encode()) == 0
    assert capfd.readouterr().out.startswith(f"SQLITE_CANTOPEN error from: {missing}")
    assert list(tmp_path.iterdir()) == []


def test_reader_module_does_not_export(tmp_path):
    lib = library(READER_MODULE)
    for name in ("ExportToMdf", "ExportToMdfW", "ExportToMdfForceRate", "ExportToMdfForceRateW"):
        assert not hasattr(lib, name), name
