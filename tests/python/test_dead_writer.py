"""A database whose writer was killed in its transaction reads as it was
before that transaction: the reading calls have SQLite roll back the journal
the writer left, instead of refusing the file."""

import json
import os
import shutil
import signal
import sqlite3

import pytest

SCRIPT = json.dumps({"Channels": [
    {"name": "EngineSpeed", "message_name": "EngineData", "network_name": "HS CAN"},
    {"name": "VehSpeed", "message_name": "ABS_1", "network_name": "HS CAN"},
]})


def kill_writer_in_transaction(db):
    """Leaves at db what a writer killed in its transaction leaves: a file
    holding part of the transaction (the channel names changed) and the hot
    journal beside it. The writer is a forked child, killed with SIGKILL, so
    its locks die with it."""
    pid = os.fork()
    if pid == 0:
        try:
            con = sqlite3.connect(str(db), isolation_level=None)
            con.execute("PRAGMA journal_mode = DELETE")
            # A cache of two pages: the filler pushes the changed pages out
            # into the file, the journal synced before them.
            con.execute("PRAGMA cache_size = 2")
            con.execute("BEGIN")
            con.execute("UPDATE Channels SET Name = Name || '_half_written'")
            con.execute("CREATE TABLE Filler (b BLOB)")
            for _ in range(5):
                con.execute("INSERT INTO Filler VALUES (zeroblob(60000))")
        finally:
            os.kill(os.getpid(), signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    # The file itself holds the half-written names, the journal what undoes them.
    with sqlite3.connect(f"file:{db}?immutable=1", uri=True) as raw:
        assert raw.execute("SELECT count(*) FROM Channels WHERE Name LIKE '%_half_written'").fetchone()[0] > 0
    assert os.path.getsize(f"{db}-journal") > 0


def read_all(module, db, out):
    start, values, _ = module.OpenDataFile(str(db), SCRIPT)
    records = [list(values)]
    while len(values) and module.GetNextRecord(values) != 1.7976931348623157e308:
        records.append(list(values))
    module.CloseDataFile(values)
    return start, records


def validate(module, db, out):
    path = out / "validated.json"
    path.unlink(missing_ok=True)
    return module.ValidateSignals(str(db), SCRIPT, str(path)), path.read_text() if path.exists() else None


@pytest.mark.parametrize("reader", [read_all, validate], ids=["OpenDataFile", "ValidateSignals"])
def test_killed_writers_database_reads_as_before_its_transaction(module, reader, seqdb, tmp_path, capfd):
    db = tmp_path / "dead_writer.db"
    shutil.copyfile(seqdb, db)
    intact = reader(module, db, tmp_path)
    assert intact[0] != 0, "the intact database reads"
    kill_writer_in_transaction(db)
    capfd.readouterr()

    assert reader(module, db, tmp_path) == intact
    assert capfd.readouterr().out == ""
    assert not os.path.exists(f"{db}-journal")
    assert db.read_bytes() == seqdb.read_bytes()
