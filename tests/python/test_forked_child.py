"""A forked child never reads a database without locks of its own.

SQLite's record of the locks a process holds on a file is copied into a
forked child, the locks themselves are not: a child reading a database its
parent had open would count itself into the copy and take no lock, and
another program's commit would change the rows under its walk. The child
refuses such a database (a fresh open, or a data file it inherited) with a
line, and reads every other database with locks of its own.

Each scenario is a script run in its own interpreter under a watchdog; the
walked table spans many small pages, so that a walk reads most of them after
the other program's change."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import FIXTURE_TOOL, MAIN_MODULE, MARKER, MODULE_DIR, READER_MODULE, end_session, run_tool

WATCHDOG_S = 30.0

SCRIPT = json.dumps({"Channels": [{"name": "EngineSpeed", "message_name": "EngineData", "network_name": "HS CAN"}]})

# Another program's change of every value the walk reads; in a WAL database
# a checkpoint follows, which copies the change into the database file
# unless a reader's lock keeps it out.
CHANGE = "UPDATE MessageData0001 SET Signal1 = Signal1 + 100000"
CHECKPOINT = "; PRAGMA wal_checkpoint(TRUNCATE)"

PRELUDE = """
import ctypes, json, os, sqlite3, subprocess, sys
sys.path.insert(0, {module_dir!r})
import {module} as module
DB, OTHER, SCRIPT, TOOL, CHANGE, RESULT = {db!r}, {other!r}, {script!r}, {tool!r}, {change!r}, {result!r}
MARKER = 1.7976931348623157e308


def open_db(path):
    return module.OpenDataFile(path, SCRIPT)[1]


def walk(values, limit=None):
    records = []
    while limit is None or len(records) < limit:
        t = module.GetNextRecord(values)
        if t == MARKER:
            break
        records.append([t] + list(values))
    return records


def walk_alone(path):
    start, values, _ = module.OpenDataFile(path, SCRIPT)
    records = walk(values)
    module.CloseDataFile(values)
    return start, records


START, REFERENCE = walk_alone(DB)


def walk_during_change(values):
    '''Walks values' file to its end while another program changes every
    value of its table once the walk is under way.'''
    records = walk(values, 100)
    writer = subprocess.run([TOOL, "write", DB, CHANGE], capture_output=True).returncode
    records += walk(values)
    return {{"steps": len(records), "mixed": records != REFERENCE[:len(records)], "writer": writer}}


def child_after(let_go):
    '''Forks. The parent lets go of whatever it held (let_go()), so that only
    a lock the child takes itself can keep the writer out, waits for the
    child and exits with its status; the child returns once the parent has
    let go.'''
    read, write = os.pipe()
    pid = os.fork()
    if pid:
        let_go()
        os.write(write, b"x")
        _, status = os.waitpid(pid, 0)
        os._exit(os.waitstatus_to_exitcode(status))
    os.read(read, 1)


def report(**seen):
    with open(RESULT, "w") as out:
        json.dump(seen, out)
    sys.stdout.flush()
    os._exit(0)
"""


def run_scenario(body, module, db, other, tmp_path, change=CHANGE):
    """Runs PRELUDE + body in a session of its own under the watchdog;
    answers what the child reported and the lines printed."""
    result = tmp_path / "result.json"
    source = PRELUDE.format(module_dir=str(MODULE_DIR), module=module, db=str(db), other=str(other),
                            script=SCRIPT, tool=str(FIXTURE_TOOL), change=change, result=str(result))
    path = tmp_path / "scenario.py"
    path.write_text(source + textwrap.dedent(body))
    process = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=WATCHDOG_S)
    except subprocess.TimeoutExpired:
        end_session(process)
        out, err = process.communicate()
        pytest.fail(f"no end within {WATCHDOG_S} s\nstdout:\n{out.decode()}\nstderr:\n{err.decode()}")
    finally:
        end_session(process)
    assert process.returncode == 0 and result.exists(), f"status {process.returncode}\n{err.decode()}"
    return json.loads(result.read_text()), out.decode().splitlines()


def held_line(db):
    return (f"Database {db} was open in the parent process when this process was forked, so this process "
            "cannot lock it: have the parent open it only after the fork, or not at all, or use the spawn "
            "start method")


def walked_database(tmp_path, journal):
    """A signal database of 2000 EngineData records (the demo MDF file
    converted) on 1 KiB pages in the given journal mode, and a copy of it."""
    mdf = tmp_path / "demo.mf4"
    run_tool("demo", mdf)
    db = tmp_path / "walked.db"
    # The conversion runs in a process of its own: this one never has the
    # file open.
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(MODULE_DIR)!r}); "
                    f"import {MAIN_MODULE} as m; sys.exit(m.CreateDatabase({str(mdf)!r}, {str(db)!r}) != 1)"],
                   check=True, capture_output=True)
    with sqlite3.connect(db, isolation_level=None) as conn:
        conn.execute("PRAGMA page_size = 1024")
        conn.execute("VACUUM")
        conn.execute(f"PRAGMA journal_mode = {journal}")
    conn.close()
    other = tmp_path / "other.db"
    shutil.copyfile(db, other)
    return db, other


# The scenario of a row: the parent holds something (hold), forks and lets
# it go (let_go); the child then reads (child).
WALK = """
{hold}
def let_go():
    {let_go}
child_after(let_go)
{child}
"""

OPEN_DB = "held = open_db(DB)"
CLOSE_HELD = "module.CloseDataFile(held)"
WALK_OWN_OPEN = """
mine = open_db(DB)
report(opened=len(mine) > 0, **walk_during_change(mine))
"""

# hold, let_go, child, and whether the child must refuse the database.
WALKS = {
    "child opens a database its parent had open": (OPEN_DB, CLOSE_HELD, WALK_OWN_OPEN, "refused"),
    "child walks a data file it inherited": (OPEN_DB, CLOSE_HELD, """
seen = walk_during_change(held)
others = [module.SetCursorsToStart(held), module.JumpBeforeTimestamp(held, 5.0),
          module.JumpAfterTimestamp(held, 5.0), module.GetNextChangedRecord(held),
          module.GetNextValidRecord(held), module.SetActiveMask(held, "1"),
          module.GetMeasurementTimeBounds(held)[0]]
report(opened=True, others=others, start=START, closed=module.CloseDataFile(held), **seen)
""", "refused"),
    "child opens a database its parent had open through Python's sqlite3": (
        "held = sqlite3.connect(DB, isolation_level=None)\n"
        "held.execute('BEGIN')\n"
        "held.execute('SELECT count(*) FROM MessageData0001').fetchone()",
        "held.execute('COMMIT'); held.close()", WALK_OWN_OPEN, "refused"),
    "child opens a database its parent never opened": ("held = open_db(OTHER)", CLOSE_HELD, WALK_OWN_OPEN, "read"),
    "child opens a database again once it closed the file it inherited": (
        OPEN_DB, CLOSE_HELD, CLOSE_HELD + "\n" + WALK_OWN_OPEN, "read"),
}


@pytest.mark.parametrize("name", WALKS)
@pytest.mark.parametrize("module", [MAIN_MODULE, READER_MODULE])
@pytest.mark.parametrize("journal", ["delete", "wal"])
def test_forked_child_never_reads_without_locks(name, module, journal, tmp_path):
    db, other = walked_database(tmp_path, journal)
    hold, let_go, child, verdict = WALKS[name]
    seen, lines = run_scenario(WALK.format(hold=hold, let_go=let_go, child=child), module, db, other, tmp_path,
                               change=CHANGE + (CHECKPOINT if journal == "wal" else ""))
    assert not seen["mixed"], f"the walk read another program's change: {seen}"
    if verdict == "refused":
        assert seen["steps"] == 0 and lines.count(held_line(db)) == 1, (seen, lines)
        if seen["opened"]:
            # Every call but the close answers as a failed read (a start
            # still its first record time, which needs no read); the close
            # frees the file.
            assert seen["others"] == [seen["start"], -MARKER, MARKER, MARKER, MARKER, 0, 0], seen
            assert seen["closed"] == 1
        else:
            assert f"File does not have enough signals for script {SCRIPT}" in lines
    else:
        # Read whole, with a lock of its own: in rollback mode the writer
        # stays out while the walk reads; in WAL mode it commits, and the
        # walk goes on reading the state it started in.
        assert seen["opened"] and seen["steps"] == 1999, seen
        assert seen["writer"] == (5 if journal == "delete" else 0), seen
        assert not any("forked" in line for line in lines), lines


# The other entry points that open a database, each called in a child whose
# parent had the database open: the call, its answer, whether its output is
# written, and its line after the refusal.
ENTRY_POINTS = {
    "ValidateSignals": ("module.ValidateSignals(DB, SCRIPT, OUT)", 0, False,
                        "File does not have enough signals for script {out}"),
    # The file is skipped; the output holds the other files' hits (none).
    "OutputHitsToFile": ("module.OutputHitsToFile(json.dumps({'Channels': json.loads(SCRIPT)['Channels'], "
                         "'HitList': [{'FilenameAndPath': DB, 'Hits': [{'StartTime': 1, 'EndTime': 2}]}]}), OUT)",
                         0, True, "File does not have enough signals for script {db}"),
    "ExportToMdf": ("ctypes.CDLL(module.__file__).ExportToMdf(DB.encode(), OUT.encode())", 0, False,
                    "SQLITE_CANTOPEN error from: {db}"),
}


@pytest.mark.parametrize("name, module", [("ValidateSignals", MAIN_MODULE), ("ValidateSignals", READER_MODULE),
                                          ("OutputHitsToFile", MAIN_MODULE), ("ExportToMdf", MAIN_MODULE)])
def test_forked_child_refuses_its_parents_database_at_every_entry_point(name, module, tmp_path):
    call, answer, written, next_line = ENTRY_POINTS[name]
    db, other = walked_database(tmp_path, "delete")
    out = tmp_path / "out.mf4"
    seen, lines = run_scenario(WALK.format(hold=f"OUT = {str(out)!r}\n{OPEN_DB}", let_go=CLOSE_HELD,
                                           child=f"report(answer={call}, written=os.path.exists(OUT))"),
                               module, db, other, tmp_path)
    assert (seen["answer"], seen["written"]) == (answer, written)
    assert held_line(db) in lines, lines
    assert lines[lines.index(held_line(db)) + 1] == next_line.format(out=out, db=db), lines
